// The failure-injection build of the binding (CMake option TAVROACQ_FAULT_INJECTION, for tests
// only). py.h includes this right after Python.h, so every file of the binding is covered as it is
// written: each call of the host functions listed below goes through fault::enter, which counts
// it, notes a call made while an exception is pending, and makes the armed N-th call fail as the
// host fails it (MemoryError set, the function's failure value returned) without calling it.
// tests/fault_injection.py arms it through the functions of fault_injection.cpp.
//
// A host function that can fail is listed with three lines: a forwarder that keeps the host's own
// spelling (PyPy's headers rename every function, CPython's turn some into other functions), then
// the macro in its place. One that cannot fail (or only reports a failure by raising nothing, and
// is then not to be used) goes into TAVROACQ_NOT_INJECTED; tests/python/test_fault_injection.py
// checks that every host function the binding calls is in one list or the other.
#pragma once

#include <type_traits>

namespace tavroacq::py::fault {

// Counts one call of the host function `function`; true when it is the armed one, and MemoryError
// is then pending.
bool enter(const char* function, const char* file, int line) noexcept;

// Picks the value a host function returns when it fails from that function's return type, so an
// injected failure looks the same to the caller as a real one. Pointer results (the object
// constructors, PyUnicode_AsUTF8) give nullptr. Any other type gives -1 cast to it: -1 for int
// statuses such as PyDict_SetItem, -1 as Py_ssize_t for PySequence_Size, -1.0 for
// PyFloat_AsDouble, and for PyLong_AsUnsignedLongLong the all-ones value that the C API documents
// as its error result.
template <class T>
T failure() noexcept {
  // The branch must be `if constexpr`: a plain `if` would still have to compile
  // static_cast<PyObject*>(-1), which is ill-formed, for every pointer type.
  if constexpr (std::is_pointer_v<T>) return nullptr;
  else return static_cast<T>(-1);
}

}  // namespace tavroacq::py::fault

// Defines tavroacq_host_<name> as a plain call of the host function. The macro body is expanded
// where TAVROACQ_FORWARD is used, which is before the same name is redefined below. So `name`
// inside it still means whatever the host's headers made of it, and the later injecting macro
// cannot recurse into itself. The decltype return type gives the exact host result type, which
// TAVROACQ_INJECT passes to failure(). Arguments are taken by value, which suits the pointers,
// integers and doubles these functions take.
#define TAVROACQ_FORWARD(name) \
  template <class... A>        \
  inline auto tavroacq_host_##name(A... a)->decltype(name(a...)) { return name(a...); }
// For the functions the host's headers define as macros of fixed arity.
#define TAVROACQ_FORWARD3(name)                                                          \
  template <class A, class B, class C>                                                 \
  inline auto tavroacq_host_##name(A a, B b, C c)->decltype(name(a, b, c)) { return name(a, b, c); }
// A fixed-arity twin of TAVROACQ_FORWARD for four-argument host macros such as PyRun_String. The
// preprocessor runs before templates, so in `name(a...)` the pack is a single macro argument. A
// function-like macro that expects four arguments would reject it; naming each parameter gives the
// macro its four.
#define TAVROACQ_FORWARD4(name)                                                                        \
  template <class A, class B, class C, class D>                                                        \
  inline auto tavroacq_host_##name(A a, B b, C c, D d)->decltype(name(a, b, c, d)) { return name(a, b, c, d); }
// Stands in for each listed host call at its call site, so __FILE__ and __LINE__ are those of the
// caller and #name is the host function's name as fault::enter records it. When enter returns
// false, the real call runs with its arguments. When it returns true, MemoryError is already
// pending and failure() is returned. In that branch __VA_ARGS__ appears only inside decltype,
// which is unevaluated, so neither the host function nor any side effect of its arguments runs.
// For example, after tavroacq_fault_arm(3), if the third listed call is PyDict_SetItem, it yields
// -1 and leaves the dict unchanged. Both operands of ?: have the forwarder's type, and the whole
// expression is parenthesized, so it fits anywhere the call did, as in `if (PyDict_SetItem(d, k,
// v) < 0)`.
#define TAVROACQ_INJECT(name, ...)                                                                    \
  (::tavroacq::py::fault::enter(#name, __FILE__, __LINE__)                                            \
       ? ::tavroacq::py::fault::failure<decltype(tavroacq_host_##name(__VA_ARGS__))>() \
       : tavroacq_host_##name(__VA_ARGS__))

// Host functions that are not injected: the error indicator itself, reference and type checks,
// releasing and re-taking the lock, buffers filled or released, functions that cannot fail, and
// numpy's.
#define TAVROACQ_NOT_INJECTED                                                                       \
  "PyErr_Clear PyErr_ExceptionMatches PyErr_Fetch PyErr_Format PyErr_NoMemory "                     \
  "PyErr_NormalizeException PyErr_Occurred PyErr_Restore PyErr_SetObject PyErr_SetString "          \
  "PyException_SetCause PyException_SetTraceback PyEval_GetBuiltins PyEval_RestoreThread "          \
  "PyEval_SaveThread PyGILState_Check PyGC_Disable PyGC_Enable PyBool_Check "                       \
  "PyBool_FromLong PyByteArray_Check PyBytes_AS_STRING PyBytes_AsString PyCallable_Check "          \
  "PyCapsule_GetPointer PyDict_Check PyDict_GET_SIZE PyDict_Next PyList_Check "                     \
  "PyList_SET_ITEM PyMemoryView_Check PyObject_CheckBuffer PyObject_GC_UnTrack "                    \
  "PyObject_GenericSetAttr PySequence_Check PySlice_AdjustIndices PySlice_Check "                   \
  "PyTuple_GET_ITEM PyTuple_GET_SIZE PyTuple_SET_ITEM PyType_IsSubtype PyUnicode_Check "            \
  "PyUnicode_CompareWithASCIIString PyBuffer_FillInfo PyBuffer_Release PyTraceMalloc_Track "        \
  "PyTuple_Check PySequence_Fast_GET_ITEM "                                                         \
  /* numpy's C API: macros of numpy's headers, which come after this one; its failures are */       \
  /* checked as any other's, but not injected */                                                    \
  "PyArray_SimpleNewFromData PyArray_SetBaseObject "                                                \
  "PyInit_tavroacq Py_DECREF Py_INCREF Py_TYPE Py_XDECREF Py_XINCREF Py_ssize_t"

// ---- objects made

TAVROACQ_FORWARD(Py_BuildValue)
#undef Py_BuildValue
#define Py_BuildValue(...) TAVROACQ_INJECT(Py_BuildValue, __VA_ARGS__)
TAVROACQ_FORWARD(PyByteArray_FromStringAndSize)
#undef PyByteArray_FromStringAndSize
#define PyByteArray_FromStringAndSize(...) TAVROACQ_INJECT(PyByteArray_FromStringAndSize, __VA_ARGS__)
TAVROACQ_FORWARD(PyBytes_FromObject)
#undef PyBytes_FromObject
#define PyBytes_FromObject(...) TAVROACQ_INJECT(PyBytes_FromObject, __VA_ARGS__)
TAVROACQ_FORWARD(PyBytes_FromStringAndSize)
#undef PyBytes_FromStringAndSize
#define PyBytes_FromStringAndSize(...) TAVROACQ_INJECT(PyBytes_FromStringAndSize, __VA_ARGS__)
TAVROACQ_FORWARD(PyCapsule_New)
#undef PyCapsule_New
#define PyCapsule_New(...) TAVROACQ_INJECT(PyCapsule_New, __VA_ARGS__)
TAVROACQ_FORWARD3(PyCFunction_NewEx)
#undef PyCFunction_NewEx
#define PyCFunction_NewEx(...) TAVROACQ_INJECT(PyCFunction_NewEx, __VA_ARGS__)
TAVROACQ_FORWARD(PyComplex_FromDoubles)
#undef PyComplex_FromDoubles
#define PyComplex_FromDoubles(...) TAVROACQ_INJECT(PyComplex_FromDoubles, __VA_ARGS__)
TAVROACQ_FORWARD(PyDict_Copy)
#undef PyDict_Copy
#define PyDict_Copy(...) TAVROACQ_INJECT(PyDict_Copy, __VA_ARGS__)
TAVROACQ_FORWARD(PyDict_New)
#undef PyDict_New
#define PyDict_New(...) TAVROACQ_INJECT(PyDict_New, __VA_ARGS__)
TAVROACQ_FORWARD(PyErr_NewExceptionWithDoc)
#undef PyErr_NewExceptionWithDoc
#define PyErr_NewExceptionWithDoc(...) TAVROACQ_INJECT(PyErr_NewExceptionWithDoc, __VA_ARGS__)
TAVROACQ_FORWARD(PyFloat_FromDouble)
#undef PyFloat_FromDouble
#define PyFloat_FromDouble(...) TAVROACQ_INJECT(PyFloat_FromDouble, __VA_ARGS__)
TAVROACQ_FORWARD(PyFrozenSet_New)
#undef PyFrozenSet_New
#define PyFrozenSet_New(...) TAVROACQ_INJECT(PyFrozenSet_New, __VA_ARGS__)
TAVROACQ_FORWARD(PyInstanceMethod_New)
#undef PyInstanceMethod_New
#define PyInstanceMethod_New(...) TAVROACQ_INJECT(PyInstanceMethod_New, __VA_ARGS__)
TAVROACQ_FORWARD(PyList_GetSlice)
#undef PyList_GetSlice
#define PyList_GetSlice(...) TAVROACQ_INJECT(PyList_GetSlice, __VA_ARGS__)
TAVROACQ_FORWARD(PyList_New)
#undef PyList_New
#define PyList_New(...) TAVROACQ_INJECT(PyList_New, __VA_ARGS__)
TAVROACQ_FORWARD(_PyLong_FromByteArray)
#undef _PyLong_FromByteArray
#define _PyLong_FromByteArray(...) TAVROACQ_INJECT(_PyLong_FromByteArray, __VA_ARGS__)
TAVROACQ_FORWARD(PyLong_FromLong)
#undef PyLong_FromLong
#define PyLong_FromLong(...) TAVROACQ_INJECT(PyLong_FromLong, __VA_ARGS__)
TAVROACQ_FORWARD(PyLong_FromLongLong)
#undef PyLong_FromLongLong
#define PyLong_FromLongLong(...) TAVROACQ_INJECT(PyLong_FromLongLong, __VA_ARGS__)
TAVROACQ_FORWARD(PyLong_FromSsize_t)
#undef PyLong_FromSsize_t
#define PyLong_FromSsize_t(...) TAVROACQ_INJECT(PyLong_FromSsize_t, __VA_ARGS__)
TAVROACQ_FORWARD(PyLong_FromString)
#undef PyLong_FromString
#define PyLong_FromString(...) TAVROACQ_INJECT(PyLong_FromString, __VA_ARGS__)
TAVROACQ_FORWARD(PyLong_FromUnsignedLongLong)
#undef PyLong_FromUnsignedLongLong
#define PyLong_FromUnsignedLongLong(...) TAVROACQ_INJECT(PyLong_FromUnsignedLongLong, __VA_ARGS__)
TAVROACQ_FORWARD(PyModule_Create)
#undef PyModule_Create
#define PyModule_Create(...) TAVROACQ_INJECT(PyModule_Create, __VA_ARGS__)
TAVROACQ_FORWARD(PySequence_GetSlice)
#undef PySequence_GetSlice
#define PySequence_GetSlice(...) TAVROACQ_INJECT(PySequence_GetSlice, __VA_ARGS__)
TAVROACQ_FORWARD(PySequence_List)
#undef PySequence_List
#define PySequence_List(...) TAVROACQ_INJECT(PySequence_List, __VA_ARGS__)
TAVROACQ_FORWARD(PySequence_Repeat)
#undef PySequence_Repeat
#define PySequence_Repeat(...) TAVROACQ_INJECT(PySequence_Repeat, __VA_ARGS__)
TAVROACQ_FORWARD(PySequence_Tuple)
#undef PySequence_Tuple
#define PySequence_Tuple(...) TAVROACQ_INJECT(PySequence_Tuple, __VA_ARGS__)
TAVROACQ_FORWARD(PySet_New)
#undef PySet_New
#define PySet_New(...) TAVROACQ_INJECT(PySet_New, __VA_ARGS__)
TAVROACQ_FORWARD(PySlice_New)
#undef PySlice_New
#define PySlice_New(...) TAVROACQ_INJECT(PySlice_New, __VA_ARGS__)
TAVROACQ_FORWARD(PyTuple_New)
#undef PyTuple_New
#define PyTuple_New(...) TAVROACQ_INJECT(PyTuple_New, __VA_ARGS__)
TAVROACQ_FORWARD(PyTuple_Pack)
#undef PyTuple_Pack
#define PyTuple_Pack(...) TAVROACQ_INJECT(PyTuple_Pack, __VA_ARGS__)
TAVROACQ_FORWARD(PyType_FromSpec)
#undef PyType_FromSpec
#define PyType_FromSpec(...) TAVROACQ_INJECT(PyType_FromSpec, __VA_ARGS__)
TAVROACQ_FORWARD(PyUnicode_DecodeFSDefaultAndSize)
#undef PyUnicode_DecodeFSDefaultAndSize
#define PyUnicode_DecodeFSDefaultAndSize(...) TAVROACQ_INJECT(PyUnicode_DecodeFSDefaultAndSize, __VA_ARGS__)
TAVROACQ_FORWARD(PyUnicode_DecodeUTF8)
#undef PyUnicode_DecodeUTF8
#define PyUnicode_DecodeUTF8(...) TAVROACQ_INJECT(PyUnicode_DecodeUTF8, __VA_ARGS__)
TAVROACQ_FORWARD(PyUnicode_FromFormat)
#undef PyUnicode_FromFormat
#define PyUnicode_FromFormat(...) TAVROACQ_INJECT(PyUnicode_FromFormat, __VA_ARGS__)
TAVROACQ_FORWARD(PyUnicode_FromString)
#undef PyUnicode_FromString
#define PyUnicode_FromString(...) TAVROACQ_INJECT(PyUnicode_FromString, __VA_ARGS__)
TAVROACQ_FORWARD(PyUnicode_FromStringAndSize)
#undef PyUnicode_FromStringAndSize
#define PyUnicode_FromStringAndSize(...) TAVROACQ_INJECT(PyUnicode_FromStringAndSize, __VA_ARGS__)
TAVROACQ_FORWARD(PyUnicode_InternFromString)
#undef PyUnicode_InternFromString
#define PyUnicode_InternFromString(...) TAVROACQ_INJECT(PyUnicode_InternFromString, __VA_ARGS__)

// ---- calls into Python, lookups and conversions that may run Python code or allocate

TAVROACQ_FORWARD3(Py_CompileString)
#undef Py_CompileString
#define Py_CompileString(...) TAVROACQ_INJECT(Py_CompileString, __VA_ARGS__)
TAVROACQ_FORWARD(PyBytes_AsStringAndSize)
#undef PyBytes_AsStringAndSize
#define PyBytes_AsStringAndSize(...) TAVROACQ_INJECT(PyBytes_AsStringAndSize, __VA_ARGS__)
TAVROACQ_FORWARD(PyDict_DelItemString)
#undef PyDict_DelItemString
#define PyDict_DelItemString(...) TAVROACQ_INJECT(PyDict_DelItemString, __VA_ARGS__)
TAVROACQ_FORWARD(PyDict_GetItemString)
#undef PyDict_GetItemString
#define PyDict_GetItemString(...) TAVROACQ_INJECT(PyDict_GetItemString, __VA_ARGS__)
TAVROACQ_FORWARD(PyDict_GetItemWithError)
#undef PyDict_GetItemWithError
#define PyDict_GetItemWithError(...) TAVROACQ_INJECT(PyDict_GetItemWithError, __VA_ARGS__)
TAVROACQ_FORWARD(PyDict_SetItem)
#undef PyDict_SetItem
#define PyDict_SetItem(...) TAVROACQ_INJECT(PyDict_SetItem, __VA_ARGS__)
TAVROACQ_FORWARD(PyDict_SetItemString)
#undef PyDict_SetItemString
#define PyDict_SetItemString(...) TAVROACQ_INJECT(PyDict_SetItemString, __VA_ARGS__)
TAVROACQ_FORWARD(PyDict_Update)
#undef PyDict_Update
#define PyDict_Update(...) TAVROACQ_INJECT(PyDict_Update, __VA_ARGS__)
TAVROACQ_FORWARD(PyErr_CheckSignals)
#undef PyErr_CheckSignals
#define PyErr_CheckSignals(...) TAVROACQ_INJECT(PyErr_CheckSignals, __VA_ARGS__)
TAVROACQ_FORWARD(PyErr_WarnEx)
#undef PyErr_WarnEx
#define PyErr_WarnEx(...) TAVROACQ_INJECT(PyErr_WarnEx, __VA_ARGS__)
TAVROACQ_FORWARD(PyEval_EvalCode)
#undef PyEval_EvalCode
#define PyEval_EvalCode(...) TAVROACQ_INJECT(PyEval_EvalCode, __VA_ARGS__)
TAVROACQ_FORWARD(PyFloat_AsDouble)
#undef PyFloat_AsDouble
#define PyFloat_AsDouble(...) TAVROACQ_INJECT(PyFloat_AsDouble, __VA_ARGS__)
TAVROACQ_FORWARD(PyImport_Import)
#undef PyImport_Import
#define PyImport_Import(...) TAVROACQ_INJECT(PyImport_Import, __VA_ARGS__)
TAVROACQ_FORWARD(PyImport_ImportModule)
#undef PyImport_ImportModule
#define PyImport_ImportModule(...) TAVROACQ_INJECT(PyImport_ImportModule, __VA_ARGS__)
TAVROACQ_FORWARD(PyList_Append)
#undef PyList_Append
#define PyList_Append(...) TAVROACQ_INJECT(PyList_Append, __VA_ARGS__)
TAVROACQ_FORWARD(PyLong_AsLong)
#undef PyLong_AsLong
#define PyLong_AsLong(...) TAVROACQ_INJECT(PyLong_AsLong, __VA_ARGS__)
TAVROACQ_FORWARD(PyLong_AsLongAndOverflow)
#undef PyLong_AsLongAndOverflow
#define PyLong_AsLongAndOverflow(...) TAVROACQ_INJECT(PyLong_AsLongAndOverflow, __VA_ARGS__)
TAVROACQ_FORWARD(PyLong_AsLongLong)
#undef PyLong_AsLongLong
#define PyLong_AsLongLong(...) TAVROACQ_INJECT(PyLong_AsLongLong, __VA_ARGS__)
TAVROACQ_FORWARD(PyLong_AsLongLongAndOverflow)
#undef PyLong_AsLongLongAndOverflow
#define PyLong_AsLongLongAndOverflow(...) TAVROACQ_INJECT(PyLong_AsLongLongAndOverflow, __VA_ARGS__)
TAVROACQ_FORWARD(PyLong_AsSsize_t)
#undef PyLong_AsSsize_t
#define PyLong_AsSsize_t(...) TAVROACQ_INJECT(PyLong_AsSsize_t, __VA_ARGS__)
TAVROACQ_FORWARD(PyLong_AsUnsignedLongLong)
#undef PyLong_AsUnsignedLongLong
#define PyLong_AsUnsignedLongLong(...) TAVROACQ_INJECT(PyLong_AsUnsignedLongLong, __VA_ARGS__)
TAVROACQ_FORWARD(PyMapping_SetItemString)
#undef PyMapping_SetItemString
#define PyMapping_SetItemString(...) TAVROACQ_INJECT(PyMapping_SetItemString, __VA_ARGS__)
TAVROACQ_FORWARD(PyModule_AddStringConstant)
#undef PyModule_AddStringConstant
#define PyModule_AddStringConstant(...) TAVROACQ_INJECT(PyModule_AddStringConstant, __VA_ARGS__)
TAVROACQ_FORWARD(PyNumber_AsSsize_t)
#undef PyNumber_AsSsize_t
#define PyNumber_AsSsize_t(...) TAVROACQ_INJECT(PyNumber_AsSsize_t, __VA_ARGS__)
TAVROACQ_FORWARD(PyNumber_Index)
#undef PyNumber_Index
#define PyNumber_Index(...) TAVROACQ_INJECT(PyNumber_Index, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_Call)
#undef PyObject_Call
#define PyObject_Call(...) TAVROACQ_INJECT(PyObject_Call, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_CallFunction)
#undef PyObject_CallFunction
#define PyObject_CallFunction(...) TAVROACQ_INJECT(PyObject_CallFunction, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_CallFunctionObjArgs)
#undef PyObject_CallFunctionObjArgs
#define PyObject_CallFunctionObjArgs(...) TAVROACQ_INJECT(PyObject_CallFunctionObjArgs, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_CallMethod)
#undef PyObject_CallMethod
#define PyObject_CallMethod(...) TAVROACQ_INJECT(PyObject_CallMethod, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_CallNoArgs)
#undef PyObject_CallNoArgs
#define PyObject_CallNoArgs(...) TAVROACQ_INJECT(PyObject_CallNoArgs, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_CallObject)
#undef PyObject_CallObject
#define PyObject_CallObject(...) TAVROACQ_INJECT(PyObject_CallObject, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_CallOneArg)
#undef PyObject_CallOneArg
#define PyObject_CallOneArg(...) TAVROACQ_INJECT(PyObject_CallOneArg, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_GetAttr)
#undef PyObject_GetAttr
#define PyObject_GetAttr(...) TAVROACQ_INJECT(PyObject_GetAttr, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_GetAttrString)
#undef PyObject_GetAttrString
#define PyObject_GetAttrString(...) TAVROACQ_INJECT(PyObject_GetAttrString, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_GetBuffer)
#undef PyObject_GetBuffer
#define PyObject_GetBuffer(...) TAVROACQ_INJECT(PyObject_GetBuffer, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_GetItem)
#undef PyObject_GetItem
#define PyObject_GetItem(...) TAVROACQ_INJECT(PyObject_GetItem, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_Hash)
#undef PyObject_Hash
#define PyObject_Hash(...) TAVROACQ_INJECT(PyObject_Hash, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_IsInstance)
#undef PyObject_IsInstance
#define PyObject_IsInstance(...) TAVROACQ_INJECT(PyObject_IsInstance, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_Repr)
#undef PyObject_Repr
#define PyObject_Repr(...) TAVROACQ_INJECT(PyObject_Repr, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_RichCompareBool)
#undef PyObject_RichCompareBool
#define PyObject_RichCompareBool(...) TAVROACQ_INJECT(PyObject_RichCompareBool, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_SetAttr)
#undef PyObject_SetAttr
#define PyObject_SetAttr(...) TAVROACQ_INJECT(PyObject_SetAttr, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_SetAttrString)
#undef PyObject_SetAttrString
#define PyObject_SetAttrString(...) TAVROACQ_INJECT(PyObject_SetAttrString, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_SetItem)
#undef PyObject_SetItem
#define PyObject_SetItem(...) TAVROACQ_INJECT(PyObject_SetItem, __VA_ARGS__)
TAVROACQ_FORWARD(PyObject_Str)
#undef PyObject_Str
#define PyObject_Str(...) TAVROACQ_INJECT(PyObject_Str, __VA_ARGS__)
TAVROACQ_FORWARD4(PyRun_String)
#undef PyRun_String
#define PyRun_String(...) TAVROACQ_INJECT(PyRun_String, __VA_ARGS__)
TAVROACQ_FORWARD(PySequence_GetItem)
#undef PySequence_GetItem
#define PySequence_GetItem(...) TAVROACQ_INJECT(PySequence_GetItem, __VA_ARGS__)
TAVROACQ_FORWARD(PySequence_Size)
#undef PySequence_Size
#define PySequence_Size(...) TAVROACQ_INJECT(PySequence_Size, __VA_ARGS__)
TAVROACQ_FORWARD(PySet_Add)
#undef PySet_Add
#define PySet_Add(...) TAVROACQ_INJECT(PySet_Add, __VA_ARGS__)
TAVROACQ_FORWARD(PySlice_Unpack)
#undef PySlice_Unpack
#define PySlice_Unpack(...) TAVROACQ_INJECT(PySlice_Unpack, __VA_ARGS__)
TAVROACQ_FORWARD(PyUnicode_AsUTF8)
#undef PyUnicode_AsUTF8
#define PyUnicode_AsUTF8(...) TAVROACQ_INJECT(PyUnicode_AsUTF8, __VA_ARGS__)
TAVROACQ_FORWARD(PyUnicode_AsUTF8AndSize)
#undef PyUnicode_AsUTF8AndSize
#define PyUnicode_AsUTF8AndSize(...) TAVROACQ_INJECT(PyUnicode_AsUTF8AndSize, __VA_ARGS__)
