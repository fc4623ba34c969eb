// Python objects that the package's C++ code uses from one call to the next
// (a class's shared default, another library's class or function) are kept
// in the interpreter's state dict, each under a key of its own
// ("vorn_data_access.<module>.<name>"), and looked up there when used,
// rather than held by a C++ static.
//
// At exit the interpreter empties the namespaces of the modules that
// sys.modules holds then, and of no others, and the collector frees what
// the references it sees leave unreachable. An object held from a C++ static
// would outlive both: held for good, or released by something in a module
// namespace that is never emptied once the module was removed from
// sys.modules (and an object that reaches that namespace through its class
// and module makes a loop the collector cannot see). The state dict is
// emptied at exit whichever module objects remain, before the interpreter's
// last collection, and each reference in it is an ordinary one. A look-up
// after that (a finaliser that runs during the last collection) finds
// nothing and raises RuntimeError: no call is left with a freed object.
//
// A caller can reach the state dict (gc.get_objects()) and put anything
// under a key, or take it away: each user checks what it finds as it would
// check an object a caller hands in.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

namespace vorn::py {

namespace nb = nanobind;

namespace kept_detail {

// The interpreter's state dict (borrowed).
inline PyObject *state() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter has no state dictionary");
        throw nb::python_error();
    }
    return state;
}

}  // namespace kept_detail

// The object kept under `key`, or an invalid object when none is.
inline nb::object find_kept(const char *key) {
    PyObject *found = nullptr;
    if (PyDict_GetItemStringRef(kept_detail::state(), key, &found) < 0) throw nb::python_error();
    return nb::steal(found);
}

// The object kept under `key`; RuntimeError when none is (the interpreter
// is shutting down, or a caller took it away).
inline nb::object kept(const char *key) {
    nb::object found = find_kept(key);
    if (!found.is_valid()) {
        PyErr_Format(PyExc_RuntimeError, "%s is gone from the interpreter's state (emptied at exit)", key);
        throw nb::python_error();
    }
    return found;
}

// Keeps `value` under `key`, in place of what was kept there (the module
// that makes the object keeps it when it loads).
inline void keep(const char *key, nb::handle value) {
    if (PyDict_SetItemString(kept_detail::state(), key, value.ptr()) != 0) throw nb::python_error();
}

// The object kept under `key`, kept first from `make()` when none is (an
// object that one call or another makes first). Of two made at once, the
// first kept stays. Once the interpreter is shutting down nothing is made
// (the import it would take may not be possible): RuntimeError as kept().
template <class Make>
nb::object kept_or_keep(const char *key, Make &&make) {
    nb::object found = find_kept(key);
    if (found.is_valid()) return found;
    if (Py_IsFinalizing()) return kept(key);
    nb::object made = make();
    nb::object name = nb::steal(PyUnicode_FromString(key));
    if (!name.is_valid()) throw nb::python_error();
    PyObject *first = nullptr;
    if (PyDict_SetDefaultRef(kept_detail::state(), name.ptr(), made.ptr(), &first) < 0) throw nb::python_error();
    return nb::steal(first);
}

}  // namespace vorn::py
