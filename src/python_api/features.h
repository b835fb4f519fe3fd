// Pulse features for Python: Acquisition.features and Acquisition.iterate_features over the
// batches that Acquisition.arrays and Acquisition.iterate read, and the kernel on the caller's own
// arrays (the private module function behind tavroacq_tools.pulse_features). The kernel runs with
// the interpreter lock released and writes straight into the numpy arrays it returns.
#pragma once

#include "acquisition.h"
#include "metadata/metadata.h"
#include "python_api/py.h"

namespace tavroacq::py {

// features(entry_start=None, entry_stop=None, *, library="np", pedestals=False, polarity="positive",
//          baseline=(0, 16), fraction=0.5, threshold=None, integral=None)
PyObject* features_call(const Acquisition& acquisition, const Params& params, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames);

// iterate_features(step_size=1000, *, entry_start=None, entry_stop=None, library="np",
//                  pedestals=False, errors="raise", **settings)
PyObject* iterate_features_call(const Acquisition& acquisition, const Params& params, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames);

// _pulse_features(data, time, sample_counts, time_counts, *, max_value=None, polarity="positive",
//                 baseline=(0, 16), fraction=0.5, threshold=None, integral=None): a module
// attribute, not one of its public names.
extern PyMethodDef PULSE_FEATURES_DEF;

}  // namespace tavroacq::py
