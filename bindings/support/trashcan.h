// Freeing a deep chain of objects without running out of C stack: each object
// of the chain frees the next one from inside its own deallocation, so a
// million objects, each holding the one before, would nest a million
// deallocations. The interpreter's own containers free through its trashcan,
// which past a certain depth puts the object aside and frees it once the
// stack has unwound; the types here that hold objects a caller handed in do
// the same.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <stdexcept>
#include <string>

namespace vorn::py {

namespace nb = nanobind;

// Runs `body`, which frees `self`, inside the trashcan. `dealloc` is the
// tp_dealloc that calls this: when an instance of a subclass made in Python
// is freed, the subclass's own deallocation already stands in the trashcan
// and calls this one as its base's, and the object is never put aside twice.
// The object must be tracked by the collector's type (the trashcan links put
// aside objects through the collector's header) and is untracked first, as
// the trashcan requires.
template <class Body>
void trashcan_dealloc(PyObject *self, destructor dealloc, Body &&body) noexcept {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, dealloc)
    body();
    Py_TRASHCAN_END
}

namespace detail {

// The deallocation nanobind gave the class bound to T, and the one that runs
// it inside the trashcan.
template <class T>
inline destructor bound_dealloc = nullptr;

template <class T>
void bound_trashcan_dealloc(PyObject *self) {
    trashcan_dealloc(self, &bound_trashcan_dealloc<T>, [self] { bound_dealloc<T>(self); });
}

}  // namespace detail

// Makes the class bound to T free its instances through the trashcan, keeping
// nanobind's own deallocation for the work. Called once the class is made;
// the class must take part in garbage collection (have a traverse slot).
template <class T>
void free_through_trashcan() {
    auto *tp = reinterpret_cast<PyTypeObject *>(nb::type<T>().ptr());
    if (!tp) throw std::logic_error("free_through_trashcan: the class is not bound");
    if (!PyType_IS_GC(tp))
        throw std::logic_error(std::string("free_through_trashcan: ") + tp->tp_name +
                               " does not take part in garbage collection");
    if (tp->tp_dealloc == &detail::bound_trashcan_dealloc<T>) return;
    detail::bound_dealloc<T> = tp->tp_dealloc;
    tp->tp_dealloc = &detail::bound_trashcan_dealloc<T>;
}

}  // namespace vorn::py
