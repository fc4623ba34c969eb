// Names for the properties a module binds. nanobind makes each property from
// getter and setter functions that carry no name, so the property has none
// either, and the interpreter's own messages about it say nothing useful
// ("property '' of 'Measurement' object has no setter"). name_property
// gives a property of the module's classes the name it is bound under, as a
// class body gives its properties theirs (property.__set_name__); every
// module does it once loaded (support/module.h). walk_module visits what a
// module defines.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <algorithm>
#include <vector>

namespace vorn::py {

namespace nb = nanobind;

namespace detail {

// The (name, value) pairs of a mapping, as a new list: naming a property
// changes nothing in the dict, but the walk must not depend on that.
inline nb::object mapping_items(nb::handle mapping) {
    nb::object items = nb::steal(PyMapping_Items(mapping.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    return items;
}

// True when `property` has no name: its own is unset and its getter's is
// empty (or missing).
inline bool unnamed(nb::handle property) {
    PyObject *name = nullptr;
    if (PyObject_GetOptionalAttrString(property.ptr(), "__name__", &name) < 0) {
        // A getter without a usable __name__: the property has no name.
        PyErr_Clear();
        return true;
    }
    if (!name) return true;
    const bool empty = PyUnicode_Check(name) && PyUnicode_GetLength(name) == 0;
    Py_DECREF(name);
    return empty;
}

// Calls visit(owner, key, value) for each entry of `cls`'s own dict, then for
// those of the classes bound inside it (QelFileReader._Stream).
template <class Visit>
void walk_class(nb::handle cls, std::vector<PyObject *> &seen, Visit &visit) {
    if (std::find(seen.begin(), seen.end(), cls.ptr()) != seen.end()) return;
    seen.push_back(cls.ptr());
    nb::object dict = nb::steal(PyObject_GetAttrString(cls.ptr(), "__dict__"));
    if (!dict.is_valid()) throw nb::python_error();
    const nb::object items = mapping_items(dict);
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(items.ptr(), i);  // `items` holds it
        nb::handle key = PyTuple_GET_ITEM(item, 0), value = PyTuple_GET_ITEM(item, 1);
        visit(cls, key, value);
        if (PyType_Check(value.ptr()) && value.attr("__module__").equal(cls.attr("__module__")))
            walk_class(value, seen, visit);
    }
}

}  // namespace detail

// Calls visit(owner, key, value) for each entry of the namespace of `m` and
// of each class that `m` defines (those in its namespace whose __module__ is
// the module's name, and the classes nested in them), each class once.
// Classes that the module takes from another module are that module's.
template <class Visit>
void walk_module(nb::handle m, Visit &&visit) {
    const nb::object module_name = m.attr("__name__");
    std::vector<PyObject *> seen;
    const nb::object items = detail::mapping_items(m.attr("__dict__"));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(items.ptr(), i);  // `items` holds it
        nb::handle key = PyTuple_GET_ITEM(item, 0), value = PyTuple_GET_ITEM(item, 1);
        visit(m, key, value);
        if (PyType_Check(value.ptr()) && value.attr("__module__").equal(module_name))
            detail::walk_class(value, seen, visit);
    }
}

// Names `value` `key` when it is an unnamed property of the class `owner`:
// one step of walk_module's visit (support/module.h calls it for every
// module once its classes are made).
inline void name_property(nb::handle owner, nb::handle key, nb::handle value) {
    if (PyType_Check(owner.ptr()) && PyObject_TypeCheck(value.ptr(), &PyProperty_Type) && detail::unnamed(value))
        value.attr("__set_name__")(owner, key);
}

}  // namespace vorn::py
