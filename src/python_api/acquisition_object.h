// The Python Acquisition object as the binding's files share it: the state an instance holds, its
// construction from an opened handle, and the IterEvents iterator the class hands out.
#pragma once

#include "acquisition.h"
#include "metadata/metadata.h"
#include "python_api/exceptions.h"
#include "python_api/py.h"

namespace tavroacq::py {

// What a Python Acquisition holds, fixed at construction.
struct AcquisitionState {
  tavroacq::Acquisition handle;
  Params params;
  Ref metadata;  // what yaml.safe_load returned for metadata.yml
  bool trust_pickles = false;  // the auxiliary files unpickle without restriction
};

struct AcquisitionObject {
  PyObject_HEAD
  AcquisitionState* state;
};

// The receiver's state; raises the internal error when the object was never constructed (a
// subclass that bypassed the constructor).
inline AcquisitionState* state_of(PyObject* self) {
  auto* state = reinterpret_cast<AcquisitionObject*>(self)->state;
  if (state == nullptr) throw InternalFailure("Acquisition object was not initialized");
  return state;
}

// A new object of `type` holding `state`.
PyObject* wrap(PyTypeObject* type, AcquisitionState state);

// Construction from an opened handle: the metadata text goes to yaml.safe_load for Python and is
// deserialized again for the parameters; both readers must accept it.
PyObject* construct(PyTypeObject* type, tavroacq::Acquisition handle, bool trust_pickles);

// The IterEvents class (borrowed), created on first use.
PyObject* iter_events_class();

// An iterator of class `type` at the first event of `acq` (an Acquisition object).
PyObject* new_iterator(PyTypeObject* type, Ref acq);

}  // namespace tavroacq::py
