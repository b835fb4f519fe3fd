// The Python class Acquisition (py_acquisition.cpp), its iterator IterEvents (iter_events.cpp) and
// the module functions list_acquisitions and is_acquisition (listing.cpp).
#pragma once

#include "acquisition.h"
#include "python_api/py.h"

namespace tavroacq::py {

// The core handle of a Python Acquisition instance (or of a subclass), or nullptr, with no
// exception set, when `obj` is not one.
const tavroacq::Acquisition* acquisition_handle(PyObject* obj);

}  // namespace tavroacq::py
