// Copying and pickling of the value classes whose fields are Python objects
// that a caller may replace or leave unassigned (qual's conditions and
// ChromatogramFilterOption, the converter's option classes): their objects
// copy and pickle as the objects of a plain Python class with those fields do.
//
// An object reduces to
//     (copyreg.__newobj__, (type(self),), self.__getstate__())
// which is what the interpreter gives for a plain class: the copy is made
// through its class's __new__, without the constructor (a caller's subclass
// may take other arguments), then handed the state. The state is what a plain
// class's __dict__ would hold: each field under its private name
// ("_AcquisitionCondition__ms_level"), only those the object holds (a
// converter option that reads its class-wide default is not in it and stays
// so in the copy), together with what the instance's own __dict__ of a
// caller's subclass holds, paired with its __slots__ values as
// object.__getstate__ pairs them. copy.copy shares the field objects,
// copy.deepcopy copies them; both and pickle put the new object in their memo
// before its state is copied, so cycles through the fields are kept.
//
// Classes whose fields can never change after construction (ValueRange, the
// points) reduce to their constructor and its arguments instead.
#pragma once

#include "support/support.h"

#include <cstddef>

namespace vorn::py {

// What the reductions use, taken once when a module that binds such classes
// loads, and kept for the life of the process.
struct PicklingNames {
    PyObject *newobj = nullptr;           // copyreg.__newobj__
    PyObject *object_getstate = nullptr;  // object.__getstate__
    PyObject *getstate = nullptr;         // the name "__getstate__", interned
};
inline PicklingNames pickling;

inline void load_pickling() {
    if (pickling.newobj) return;
    nb::object newobj = import_module("copyreg").attr("__newobj__");
    nb::object object_getstate = nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)).attr("__getstate__");
    PyObject *name = PyUnicode_InternFromString("__getstate__");
    if (!name) throw nb::python_error();
    pickling = {newobj.release().ptr(), object_getstate.release().ptr(), name};
}

// __reduce__: (copyreg.__newobj__, (type(self),), self.__getstate__()). The
// state is asked through the object, so that a subclass's own __getstate__
// decides it; a state of None is handed on as an empty dict, so that
// __setstate__ always runs (it completes an object that __new__ left
// unconstructed).
inline nb::object reduce_to_state(nb::handle self) {
    nb::object state = nb::steal(PyObject_CallMethodNoArgs(self.ptr(), pickling.getstate));
    if (!state.is_valid()) throw nb::python_error();
    if (state.is_none()) state = new_dict();
    nb::object cls = nb::borrow(self.type());
    PyObject *args = PyTuple_Pack(1, cls.ptr());
    if (!args) throw nb::python_error();
    nb::object held = nb::steal(args);
    PyObject *r = PyTuple_Pack(3, pickling.newobj, args, state.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// __getstate__: the `count` fields (names[i], the private names, interned;
// values[i], held by the caller, an invalid handle for a field the object
// does not hold), merged with what object.__getstate__ gives for `self` (None
// for our classes; the instance's __dict__, and its __slots__ values, for a
// caller's subclass). A field wins over an entry of the same name in the
// instance's __dict__, as reading the attribute does.
inline nb::object plain_state(nb::handle self, PyObject *const *names, const nb::object *values, std::size_t count) {
    // Python code may run here (a subclass's slot names are looked up).
    nb::object extra = nb::steal(PyObject_CallOneArg(pickling.object_getstate, self.ptr()));
    if (!extra.is_valid()) throw nb::python_error();
    nb::object instance_dict = extra, slots;
    if (PyTuple_CheckExact(extra.ptr()) && PyTuple_GET_SIZE(extra.ptr()) == 2) {
        instance_dict = nb::borrow(PyTuple_GET_ITEM(extra.ptr(), 0));
        slots = nb::borrow(PyTuple_GET_ITEM(extra.ptr(), 1));
    }
    nb::dict state = new_dict();
    for (std::size_t i = 0; i < count; ++i)
        if (values[i].is_valid() && PyDict_SetItem(state.ptr(), names[i], values[i].ptr()) != 0)
            throw nb::python_error();
    if (!instance_dict.is_none() && PyDict_Merge(state.ptr(), instance_dict.ptr(), 0) != 0) throw nb::python_error();
    if (!slots.is_valid()) return std::move(state);
    PyObject *pair = PyTuple_Pack(2, state.ptr(), slots.ptr());
    if (!pair) throw nb::python_error();
    return nb::steal(pair);
}

// __setstate__: takes a state as plain_state gives it (or as a plain class's
// object.__getstate__ gives it): a dict, or a pair (dict or None, dict of
// slot values or None). values[0..count) hold the fields the object holds now
// and receive those the state names; `store()` then stores all of them at
// once. Other names of the dict go into the instance's own __dict__ and slot
// values are set as attributes, as pickle does for an object without
// __setstate__. Every check is made, and the state's items are taken, before
// anything changes: a state the object cannot take (not a dict, names that
// need a __dict__ the object does not have) raises and leaves it as it was.
template <class Store>
void apply_plain_state(nb::handle self, nb::handle state, PyObject *const *names, nb::object *values,
                       std::size_t count, Store &&store) {
    nb::handle dict = state, slots = nb::none();
    if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
        dict = PyTuple_GET_ITEM(state.ptr(), 0);
        slots = PyTuple_GET_ITEM(state.ptr(), 1);
    }
    nb::object held = nb::borrow(state);  // keeps the pair's items alive
    auto items_of = [](nb::handle d, const char *what) -> nb::object {
        if (d.is_none()) return new_list();
        if (!PyDict_Check(d.ptr())) {
            PyErr_Format(PyExc_TypeError, "%s must be a dict or None, not %.200s", what, Py_TYPE(d.ptr())->tp_name);
            throw nb::python_error();
        }
        // A list of (key, value) pairs that holds each: what the walks below
        // use cannot be pulled away by Python code they run.
        PyObject *items = PyDict_Items(d.ptr());
        if (!items) throw nb::python_error();
        return nb::steal(items);
    };
    nb::object items = items_of(dict, "the state");
    nb::object slot_items = items_of(slots, "the state's slot values");

    nb::list others = new_list();
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.ptr()); ++k) {
        PyObject *pair = PyList_GET_ITEM(items.ptr(), k);
        PyObject *key = PyTuple_GET_ITEM(pair, 0);
        std::size_t i = 0;
        // str keys compared by their text (no Python code runs).
        while (i < count && !(key == names[i] || (PyUnicode_Check(key) && PyUnicode_Compare(key, names[i]) == 0)))
            ++i;
        if (i < count) {
            values[i] = nb::borrow(PyTuple_GET_ITEM(pair, 1));
        } else if (PyList_Append(others.ptr(), pair) != 0) {
            throw nb::python_error();
        }
    }
    nb::object instance_dict;
    if (PyList_GET_SIZE(others.ptr()) > 0) {
        instance_dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
        if (!instance_dict.is_valid()) throw nb::python_error();
    }

    store();
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(others.ptr()); ++k) {
        PyObject *pair = PyList_GET_ITEM(others.ptr(), k);
        if (PyDict_SetItem(instance_dict.ptr(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) != 0)
            throw nb::python_error();
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(slot_items.ptr()); ++k) {
        PyObject *pair = PyList_GET_ITEM(slot_items.ptr(), k);
        if (PyObject_SetAttr(self.ptr(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) != 0)
            throw nb::python_error();
    }
}

}  // namespace vorn::py
