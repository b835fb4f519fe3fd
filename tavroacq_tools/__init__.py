"""Tools around the tavroacq module, in pure Python: `tavroacq_tools.dask` spreads an export over a
dask.distributed cluster. Each submodule imports its own libraries when it is first used; a
missing one raises ImportError naming the extra to install."""
