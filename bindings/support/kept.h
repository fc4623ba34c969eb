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
//
// What a module uses on every value (the members of an enumeration, its own
// classes) is not looked up per use: it lies in C++ data reached through a
// static of the module, a KeptData, whose owner is kept in the state
// (below). The package's exception classes are kept in the state too, and
// the translators that raise them look them up (keep_exception_class,
// set_kept_error): nothing the C++ code holds waits for a module namespace,
// and no C++ destructor releases a Python object once the interpreter is
// gone.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <memory>
#include <utility>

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

// ---------------------------------------------------------------------------
// Exception classes. nanobind's nb::exception, a C++ static, would hold its
// class for good and release it after the interpreter is gone, and its
// translator keeps a pointer to the class: the class is made here instead
// (as nb::exception makes it: a direct subclass of Exception named
// "<module>.<name>", bound as the module's attribute `name`) and kept under
// `key`, where the module's translator looks it up (set_kept_error).
inline nb::object keep_exception_class(nb::module_ &m, const char *name, const char *key) {
    nb::object module_name = nb::steal(PyModule_GetNameObject(m.ptr()));
    if (!module_name.is_valid()) throw nb::python_error();
    nb::object full_name = nb::steal(PyUnicode_FromFormat("%U.%s", module_name.ptr(), name));
    if (!full_name.is_valid()) throw nb::python_error();
    const char *text = PyUnicode_AsUTF8(full_name.ptr());
    if (!text) throw nb::python_error();
    nb::object cls = nb::steal(PyErr_NewException(text, PyExc_Exception, nullptr));
    if (!cls.is_valid()) throw nb::python_error();
    if (PyObject_SetAttrString(m.ptr(), name, cls.ptr()) != 0) throw nb::python_error();
    keep(key, cls);
    return cls;
}

// The exception class kept under `key`: RuntimeError when none is (as
// kept()), TypeError when a caller put another object in its place.
inline nb::object kept_exception_class(const char *key) {
    nb::object cls = kept(key);
    if (!PyExceptionClass_Check(cls.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s is a '%.200s' object, not an exception class", key,
                     Py_TYPE(cls.ptr())->tp_name);
        throw nb::python_error();
    }
    return cls;
}

// Sets the exception kept under `key` with the message `text`, for a
// translator; the error of kept_exception_class stands in its place when
// there is none.
inline void set_kept_error(const char *key, const char *text) noexcept {
    try {
        PyErr_SetString(kept_exception_class(key).ptr(), text);
    } catch (nb::python_error &e) {
        e.restore();
    } catch (...) {
        PyErr_NoMemory();
    }
}

// ---------------------------------------------------------------------------
// KeptData<T>: a module's C++ data T holding Python objects (in nb::object
// members) that it uses on every value, such as the member objects of an
// enumeration that turn each stored number into its member. A static of
// the module, reached with no look-up: a use tests one pointer.
//
// The data's owner is a capsule kept in the interpreter's state under
// "vorn_data_access.<name>@<address of the static>": a copy of a library
// file has statics of its own, and each keeps its data under a key of its
// own. The state's clear at exit releases the capsule, whose destructor
// empties the static first and then releases the data; a use after that
// (a finaliser of the last collection) raises RuntimeError, as kept()
// does. A caller who takes the entry away, or puts another object in its
// place, releases the data the same way; one who holds the capsule keeps
// the data for as long.
//
// Releasing the data can run Python code, and Python code can release it:
// a user keeps no pointer or reference into it across Python code, and
// holds (with a reference of its own) any object of it that the code it
// runs uses, or goes through the static again afterwards.
template <class T>
class KeptData {
public:
    // The data; RuntimeError when it was released (or never kept).
    T &operator*() const {
        if (!data_) [[unlikely]] raise_gone();
        return *data_;
    }
    T *operator->() const { return &**this; }

    // The data, or nullptr with RuntimeError set: for a slot function.
    T *get_or_error() const noexcept {
        if (!data_) [[unlikely]] set_gone();
        return data_;
    }

    // The data, or nullptr (no error set) when it was released.
    T *find() const noexcept { return data_; }

    // Keeps `data`, made when the module loads, as this static's (releasing
    // what it kept before). `name` is a text that lives as long as the
    // library ("<module>.<what>").
    void keep(const char *name, std::unique_ptr<T> data) {
        nb::object key =
            nb::steal(PyUnicode_FromFormat("vorn_data_access.%s@%p", name, static_cast<const void *>(this)));
        if (!key.is_valid()) throw nb::python_error();
        nb::object capsule = nb::steal(PyCapsule_New(data.get(), kCapsuleName, release));
        if (!capsule.is_valid()) throw nb::python_error();
        T *kept_data = data.release();  // the capsule's from here on
        if (PyCapsule_SetContext(capsule.ptr(), this) != 0) throw nb::python_error();
        // Replacing an earlier capsule of this static releases it, and with
        // it the data it owns (its destructor empties the static).
        if (PyDict_SetItem(kept_detail::state(), key.ptr(), capsule.ptr()) != 0) throw nb::python_error();
        name_ = name;
        data_ = kept_data;
    }
    void keep(const char *name, T &&data) { keep(name, std::make_unique<T>(std::move(data))); }

private:
    static constexpr const char *kCapsuleName = "vorn_data_access.kept_data";

    // The capsule's destructor: the static no longer reaches the data
    // before the data's objects are released (which may run code that uses
    // the static).
    static void release(PyObject *capsule) noexcept {
        auto *owner = static_cast<KeptData *>(PyCapsule_GetContext(capsule));
        auto *data = static_cast<T *>(PyCapsule_GetPointer(capsule, kCapsuleName));
        if (owner && owner->data_ == data) owner->data_ = nullptr;
        delete data;
    }

    void set_gone() const noexcept {
        PyErr_Format(PyExc_RuntimeError, "vorn_data_access.%s is gone from the interpreter's state (emptied at exit)",
                     name_ ? name_ : "a module's data");
    }
    [[noreturn, gnu::cold, gnu::noinline]] void raise_gone() const {
        set_gone();
        throw nb::python_error();
    }

    T *data_ = nullptr;
    const char *name_ = nullptr;
};

}  // namespace vorn::py
