// Acquisition.arrays and Acquisition.iterate: batches of parsed events handed to Python as numpy
// arrays, an awkward array or a pandas data frame. Reading, parsing and laying out run in C++
// with the interpreter lock released; Python sees O(1) objects per field, never one per value.
// Acquisition.raw_events reads a range the same way and gives one dictionary per event.
#pragma once

#include "acquisition.h"
#include "metadata/metadata.h"
#include "python_api/py.h"

namespace tavroacq::py {

// arrays(entry_start=None, entry_stop=None, *, library="np", pedestals=False, errors="raise")
PyObject* arrays_call(const Acquisition& acquisition, const Params& params, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames);

// raw_events(entry_start=None, entry_stop=None): the raw events of the range as a list of
// raw_event's dictionaries, read with one chunk walk and few large reads.
PyObject* raw_events_call(const Acquisition& acquisition, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);

// iterate(step_size=1000, *, entry_start=None, entry_stop=None, library="np", pedestals=False,
//         errors="raise")
PyObject* iterate_call(const Acquisition& acquisition, const Params& params, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);

}  // namespace tavroacq::py
