"""Tools around the tavroacq module, in pure Python: `tavroacq_tools.cli` is the `tavroacq`
command (also `python -m tavroacq_tools`), `tavroacq_tools.plot` draws an event's waveforms with
matplotlib, and `tavroacq_tools.dask` spreads an export over a dask.distributed cluster. Each
submodule imports its own libraries when it is first used; a missing optional one raises
ImportError naming the extra to install."""
