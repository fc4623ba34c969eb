// What the collector's clear leaves in an object, and how a field is read
// afterwards.
//
// The collector clears the objects of an unreachable cycle in an order of its
// own, and code of the same collection (a finaliser, a weak-reference
// callback) may reach a cleared object again and call it. A cleared object
// must then neither crash nor pass for a valid one: a field its clear emptied
// must not read as None or as "not made yet", or a computation over it (a
// TIC, a nearest search) would quietly leave it out.
//
// So a clear slot (clear_fields, or a slot of its own) puts the package's
// cleared mark in each field it empties: one private object, the same for
// every module of the package (the interpreter's state holds it; each module
// takes it when it is executed, support/module.h). The mark lies in static
// memory, an immortal bare object of the library that made it first: no
// reference to it is ever released, so no pointer to it can outlive it, and
// the interpreter's exit has nothing of it to free. A field is read through
//   - held(field): the object, or ReferenceError "the object was cleared by
//     the garbage collector" for a cleared (or never set) field;
//   - or_none(field): the same, but None for a field never set;
//   - is_cleared(field): whether the clear emptied it, for code that decides
//     by itself.
// The mark is never handed to Python: every read of a field that a clear
// empties goes through one of these.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace vorn::py {

namespace nb = nanobind;

namespace cleared_detail {
// This library's own mark: an object of the class `object`, immortal (as
// PyObject_HEAD_INIT makes a static object), never freed.
inline PyObject own_mark[1] = {PyObject_HEAD_INIT(&PyBaseObject_Type)};
inline PyObject *mark = nullptr;  // the package's, taken at this module's execution

// Whether `o` is a mark: a bare immortal object, which only a library of
// the package makes (a caller can put any object in the state).
inline bool is_mark(PyObject *o) noexcept { return Py_TYPE(o) == &PyBaseObject_Type && _Py_IsImmortal(o); }
}  // namespace cleared_detail

// Takes the package's cleared mark from the interpreter's state (put there by
// the first module executed, this library's own when none is), once per
// module. 0, or -1 with an error set: ImportError when another object took
// its place there.
inline int take_cleared_mark() noexcept {
    if (cleared_detail::mark) return 0;
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter has no state dictionary");
        return -1;
    }
    PyObject *key = PyUnicode_FromString("vorn_data_access.cleared");
    if (!key) return -1;
    PyObject *found = nullptr;
    const int r = PyDict_SetDefaultRef(state, key, cleared_detail::own_mark, &found);
    Py_DECREF(key);
    if (r < 0) return -1;
    const bool mark = cleared_detail::is_mark(found);
    // Immortal: the pointer stays valid without the reference.
    Py_DECREF(found);
    if (!mark) {
        PyErr_SetString(PyExc_ImportError,
                        "another object stands in the place of the package's cleared mark in the interpreter's "
                        "state (vorn_data_access.cleared)");
        return -1;
    }
    cleared_detail::mark = found;
    return 0;
}

// The mark, as a field holds it after a clear.
inline nb::object cleared_mark() { return nb::borrow(cleared_detail::mark); }

inline bool is_cleared(nb::handle field) noexcept {
    return cleared_detail::mark && field.ptr() == cleared_detail::mark;
}

// The error of a read of a field the collector's clear emptied. set_cleared
// only sets it.
inline void set_cleared() noexcept {
    PyErr_SetString(PyExc_ReferenceError, "the object was cleared by the garbage collector");
}
[[noreturn]] inline void raise_cleared() {
    set_cleared();
    throw nb::python_error();
}

// A field that is always set while the object is whole: the object it holds,
// or ReferenceError when the clear emptied it.
inline const nb::object &held(const nb::object &field) {
    if (!field.is_valid() || is_cleared(field)) raise_cleared();
    return field;
}

// A field that may be unset: None when unset, ReferenceError when cleared.
inline nb::object or_none(const nb::object &field) {
    if (is_cleared(field)) raise_cleared();
    return field.is_valid() ? field : nb::none();
}

// ---------------------------------------------------------------------------
// Traverse and clear slots of a bound C++ type T whose members `Fields`
// (pointers to members) hold Python objects: an nb::object, or an array of
// them. clear_fields puts the mark in each nb::object field, and empties any
// other field that can be moved from and default-made (a shared_ptr to state
// that holds objects).
//
// visit_field visits what one field holds (not the mark), for a traverse slot
// of a type's own.
inline int visit_field(const nb::object &o, visitproc visit, void *arg) {
    return o.is_valid() && !is_cleared(o) ? visit(o.ptr(), arg) : 0;
}
template <std::size_t N>
int visit_field(const std::array<nb::object, N> &objects, visitproc visit, void *arg) {
    for (const nb::object &o : objects)
        if (int result = visit_field(o, visit, arg)) return result;
    return 0;
}

namespace cleared_detail {
// The field takes its new value before what it held is released: releasing
// can run a finaliser that reaches this object again, and it must find the
// field cleared, not pointing at an object being freed.
// (An nb::list or nb::dict field is an nb::object too, and takes the mark.)
template <class F>
void clear_field(F &field) noexcept {
    if constexpr (std::is_base_of_v<nb::object, F>) {
        nb::object released = std::exchange(static_cast<nb::object &>(field), cleared_mark());
    } else {
        F released = std::move(field);
        field = F();
    }
}
template <std::size_t N>
void clear_field(std::array<nb::object, N> &objects) noexcept {
    for (nb::object &o : objects) clear_field(o);
}
}  // namespace cleared_detail

template <class T, auto... Fields>
int traverse_fields(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    T *object = nb::inst_ptr<T>(self);
    int result = 0;
    ((result = visit_field(object->*Fields, visit, arg)) || ...);
    return result;
}

template <class T, auto... Fields>
int clear_fields(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    T *object = nb::inst_ptr<T>(self);
    (cleared_detail::clear_field(object->*Fields), ...);
    return 0;
}

// Clears one field as clear_fields does, for a clear slot of a type's own.
inline void clear_field(nb::object &field) noexcept { cleared_detail::clear_field(field); }

}  // namespace vorn::py
