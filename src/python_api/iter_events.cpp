// IterEvents, the iterator of an Acquisition: one event at a time, by chunk and position, so that
// a step opens one chunk whatever the number of events before it.
#include "acquisition/cursor.h"
#include "python_api/acquisition_object.h"
#include "python_api/args.h"
#include "python_api/lazy_cell.h"
#include "python_api/parsing.h"
#include "python_api/py_acquisition.h"

namespace tavroacq::py {
namespace {

struct IterEventsObject {
  PyObject_HEAD
  PyObject* acq;  // an Acquisition object (strong reference)
  EventCursor cursor;  // the next event: its global index, chunk and position in the chunk
  bool busy;
};

LazyCell ITER_EVENTS_CLASS;

PyObject* iter_events_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* acq = nullptr;
    if (!bind_tuple_args("IterEvents()", {"acq"}, args, kwargs, &acq)) return nullptr;
    if (acquisition_handle(acq) == nullptr) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'Acquisition'", Py_TYPE(acq)->tp_name);
      return prefix_argument_error("acq");
    }
    return new_iterator(type, Ref::borrow(acq));
  });
}

void iter_events_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<IterEventsObject*>(self)->acq);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* iter_events_iter(PyObject* self) { return Ref::borrow(self).release(); }

// The next event, as acq[i] would give it for its global index i. The iterator remembers the
// chunk and position of that event, so a step opens one chunk whatever the number before it;
// for an acquisition that is only appended to this gives exactly acq[0], acq[1], ... The end of
// the data as it stands ends the iteration quietly and leaves the position where it is, so a
// later call picks up appended events. An event that exists but cannot be read or parsed raises
// what acq[i] raises, with its index in the cause, after the iterator has moved past it.
PyObject* iter_events_next(PyObject* self) {
  auto* it = reinterpret_cast<IterEventsObject*>(self);
  if (it->busy) return raise(PyExc_RuntimeError, "Already borrowed");
  it->busy = true;
  PyObject* event = guarded([&]() -> PyObject* {
    AcquisitionState& s = *state_of(it->acq);
    auto raw = it->cursor.next(s.handle);
    if (!raw) return raise_error(raw.error());  // its context names the event
    if (!*raw) return nullptr;                  // the end of the data, for now
    const EventPlace place = it->cursor.taken();
    return parse_to_dict(s.params, std::move(**raw), &s.handle, &place);
  });
  it->busy = false;
  return event;
}

PyType_Slot ITER_EVENTS_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Iterator over events in an acquisition")},
    {Py_tp_new, reinterpret_cast<void*>(iter_events_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_events_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(iter_events_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_events_next)},
    {0, nullptr},
};

PyType_Spec ITER_EVENTS_SPEC = {
    "tavroacq.IterEvents",
    sizeof(IterEventsObject),
    0,
    Py_TPFLAGS_DEFAULT,
    ITER_EVENTS_SLOTS,
};

}  // namespace

PyObject* new_iterator(PyTypeObject* type, Ref acq) {
  Ref it = Ref::steal(new_instance(type));
  if (!it) return nullptr;
  auto* obj = reinterpret_cast<IterEventsObject*>(it.get());
  obj->acq = acq.release();
  obj->cursor = EventCursor();
  obj->busy = false;
  return it.release();
}

PyObject* iter_events_class() {
  return ITER_EVENTS_CLASS.get([] { return PyType_FromSpec(&ITER_EVENTS_SPEC); });
}

}  // namespace tavroacq::py
