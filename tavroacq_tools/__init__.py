"""Tools around the tavroacq module, in pure Python: `tavroacq_tools.cli` is the `tavroacq`
command (also `python -m tavroacq_tools`), `tavroacq_tools.plot` draws an event's waveforms with
matplotlib, `tavroacq_tools.dask` spreads an export over a dask.distributed cluster,
`pulse_features` runs the pulse-feature kernel on the caller's own arrays and
`tavroacq_tools.spectra` histograms pulse features. Each submodule imports its own libraries when
it is first used; a missing optional one raises ImportError naming the extra to install."""

from tavroacq_tools.features import pulse_features

__all__ = ["pulse_features"]
