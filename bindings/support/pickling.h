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

#include "support/kept.h"
#include "support/support.h"

#include <cstddef>
#include <vector>

namespace vorn::py {

// What the reductions use, copyreg.__newobj__ and object.__getstate__:
// taken when a module that binds such classes loads, kept in the
// interpreter's state (support/kept.h) and looked up for each reduction. A
// caller who replaced one there gets what the replacement does.
inline constexpr const char *kNewobjKey = "vorn_data_access.copyreg.__newobj__";
inline constexpr const char *kObjectGetstateKey = "vorn_data_access.object.__getstate__";

inline nb::object copyreg_newobj() {
    return kept_or_keep(kNewobjKey, [] { return get_attr(import_module("copyreg"), "__newobj__"); });
}
inline nb::object object_getstate() {
    return kept_or_keep(kObjectGetstateKey, [] {
        return nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)).attr("__getstate__");
    });
}

inline void load_pickling() {
    copyreg_newobj();
    object_getstate();
}

// __reduce__: (copyreg.__newobj__, (type(self),), self.__getstate__()). The
// state is asked through the object, so that a subclass's own __getstate__
// decides it; a state of None is handed on as an empty dict, so that
// __setstate__ always runs (it completes an object that __new__ left
// unconstructed). A subclass's __getstate__ is Python code: guarded
// (support/parking.h), as is every call below that may run a caller's code.
inline nb::object reduce_to_state(nb::handle self) {
    nb::object state = call_method(self, "__getstate__");
    if (state.is_none()) state = new_dict();
    nb::object cls = nb::borrow(self.type());
    PyObject *args = PyTuple_Pack(1, cls.ptr());
    if (!args) throw nb::python_error();
    nb::object held = nb::steal(args);
    const nb::object newobj = copyreg_newobj();
    PyObject *r = PyTuple_Pack(3, newobj.ptr(), args, state.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// __getstate__: the `count` fields (names[i], the private names, interned;
// values[i], held by the caller, an invalid handle for a field the object
// does not hold), merged with what object.__getstate__ gives for `self` (None
// for our classes; the instance's __dict__, and its __slots__ values, for a
// caller's subclass). A field wins over an entry of the same name in the
// instance's __dict__, as reading the attribute does. A field the
// collector's clear emptied raises ReferenceError: a state never carries the
// cleared mark.
inline nb::object plain_state(nb::handle self, PyObject *const *names, const nb::object *values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (is_cleared(values[i])) raise_cleared();
    // Python code may run here (a subclass's slot names are looked up).
    nb::object extra = call(object_getstate(), {self});
    nb::object instance_dict = extra, slots;
    if (PyTuple_CheckExact(extra.ptr()) && PyTuple_GET_SIZE(extra.ptr()) == 2) {
        instance_dict = nb::borrow(PyTuple_GET_ITEM(extra.ptr(), 0));
        slots = nb::borrow(PyTuple_GET_ITEM(extra.ptr(), 1));
    }
    nb::dict state = new_dict();
    for (std::size_t i = 0; i < count; ++i)
        if (values[i].is_valid() && PyDict_SetItem(state.ptr(), names[i], values[i].ptr()) != 0)
            throw nb::python_error();
    // The merge compares keys of equal hash: a key's __eq__ may run.
    PyObject *state_ptr = state.ptr(), *instance_ptr = instance_dict.ptr();
    if (!instance_dict.is_none() && parked_at_exit([&] { return PyDict_Merge(state_ptr, instance_ptr, 0); }) != 0)
        throw nb::python_error();
    if (!slots.is_valid()) return state;
    PyObject *pair = PyTuple_Pack(2, state.ptr(), slots.ptr());
    if (!pair) throw nb::python_error();
    return nb::steal(pair);
}

// __setstate__: takes a state as plain_state gives it (or as a plain class's
// object.__getstate__ gives it): a dict, or a pair (dict or None, dict of
// slot values or None). values[0..count) hold the fields the object holds now
// and receive those the state names; `store()` then stores all of them at
// once, and must not fail. Other names of the dict go into the instance's own
// __dict__, and the slot values are set through the slots' descriptors, as
// pickle does for an object without __setstate__.
//
// All or nothing: a state the object cannot take (not a dict, names that
// need a __dict__ the object does not have, a slot name that is not a str,
// a key that cannot be hashed, an allocation that fails) raises and leaves
// the object as it was. So every step that can fail comes first, on objects of this call's own: the state's
// items are taken, the slots' descriptors found and the values they hold now
// read, and the new __dict__ made as a copy of the present one with the
// state's names added. Then the object changes: the new __dict__ replaces
// the old one (an exchange of pointers), the slots are set (a slot's setter
// may fail: those set, and the failing one, are given back what they held,
// and the old __dict__ is put back), and last the fields are stored.
//
// Python code runs during these steps (a key's __hash__ and __eq__, a
// subclass's descriptor): every object used after it is held here, never
// borrowed from a container that code could change.
namespace pickling_detail {

// A slot the state sets: its descriptor, the value it gets, and the value it
// held before (invalid when it held none).
struct SlotChange {
    nb::object descriptor, value, old;
};

// A descriptor's get and set, a key stored into a dict and the report of an
// unraisable error: a subclass's descriptor, a key's __hash__ and __eq__ and
// the interpreter's unraisable hook may be Python code, run guarded
// (support/parking.h). Each returns what the C API returns.
inline PyObject *descriptor_get(PyObject *descriptor, PyObject *self, PyObject *type) {
    return parked_at_exit([&] { return Py_TYPE(descriptor)->tp_descr_get(descriptor, self, type); });
}
inline int descriptor_set(PyObject *descriptor, PyObject *self, PyObject *value) {
    return parked_at_exit([&] { return Py_TYPE(descriptor)->tp_descr_set(descriptor, self, value); });
}
inline int dict_set(PyObject *dict, PyObject *key, PyObject *value) {
    return parked_at_exit([&] { return PyDict_SetItem(dict, key, value); });
}
inline void write_unraisable(PyObject *obj) noexcept {
    parked_at_exit([&] { PyErr_WriteUnraisable(obj); });
}

inline nb::object items_of(nb::handle d, const char *what) {
    if (d.is_none()) return new_list();
    if (!PyDict_Check(d.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be a dict or None, not %.200s", what, Py_TYPE(d.ptr())->tp_name);
        throw nb::python_error();
    }
    // A list of (key, value) pairs that holds each: what the steps below use
    // cannot be pulled away by Python code they run.
    PyObject *items = PyDict_Items(d.ptr());
    if (!items) throw nb::python_error();
    return nb::steal(items);
}

// Gives one slot back what it held (empties it when it held nothing). With
// `unless_unchanged`, for a setter that failed, a slot that still holds what
// it held is left alone. A slot that cannot be given back is reported as
// unraisable. No error is left set.
inline void restore_slot(nb::handle self, const SlotChange &change, bool unless_unchanged) noexcept {
    PyObject *descriptor = change.descriptor.ptr();
    if (unless_unchanged) {
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
        Py_INCREF(type);  // held: the getter may change the object's class
        PyObject *now = descriptor_get(descriptor, self.ptr(), type);
        Py_DECREF(type);
        const bool empty = !now && PyErr_ExceptionMatches(PyExc_AttributeError);
        PyErr_Clear();
        const bool unchanged = now ? now == change.old.ptr() : empty && !change.old.is_valid();
        Py_XDECREF(now);
        if (unchanged) return;
    }
    if (descriptor_set(descriptor, self.ptr(), change.old.ptr()) == 0) return;
    // Emptying a slot that is empty already.
    if (!change.old.is_valid() && PyErr_ExceptionMatches(PyExc_AttributeError) && unless_unchanged) {
        PyErr_Clear();
        return;
    }
    write_unraisable(self.ptr());
}

}  // namespace pickling_detail

template <class Store>
void apply_plain_state(nb::handle self, nb::handle state, PyObject *const *names, nb::object *values,
                       std::size_t count, Store &&store) {
    using pickling_detail::SlotChange;
    nb::handle dict = state, slots = nb::none();
    if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
        dict = PyTuple_GET_ITEM(state.ptr(), 0);
        slots = PyTuple_GET_ITEM(state.ptr(), 1);
    }
    nb::object held = nb::borrow(state);  // keeps the pair's items alive
    nb::object items = pickling_detail::items_of(dict, "the state");
    nb::object slot_items = pickling_detail::items_of(slots, "the state's slot values");

    // The fields the state names, and its other names. No Python code runs
    // here: str keys are compared by their text, and `names` (borrowed from
    // the caller) are not used past this loop.
    nb::list others = new_list();
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.ptr()); ++k) {
        PyObject *pair = PyList_GET_ITEM(items.ptr(), k);
        PyObject *key = PyTuple_GET_ITEM(pair, 0);
        std::size_t i = 0;
        while (i < count && !(key == names[i] || (PyUnicode_Check(key) && PyUnicode_Compare(key, names[i]) == 0)))
            ++i;
        if (i < count) {
            values[i] = nb::borrow(PyTuple_GET_ITEM(pair, 1));
        } else if (PyList_Append(others.ptr(), pair) != 0) {
            throw nb::python_error();
        }
    }

    // Each slot name must be a str. One that names an attribute of the class
    // that an object's value can be read from and set through (a data
    // descriptor: a __slots__ member, or what a subclass put in its place) is
    // set through it; any other goes into the instance's __dict__. The name
    // is taken as a str of its own (a str subclass's __hash__ does not run),
    // and the descriptor is held from the moment it is found.
    const Py_ssize_t slot_count = PyList_GET_SIZE(slot_items.ptr());
    std::vector<SlotChange> changes;
    changes.reserve(static_cast<std::size_t>(slot_count));
    for (Py_ssize_t k = 0; k < slot_count; ++k) {
        PyObject *pair = PyList_GET_ITEM(slot_items.ptr(), k);
        PyObject *key = PyTuple_GET_ITEM(pair, 0);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "slot names must be str, not %.200s", Py_TYPE(key)->tp_name);
            throw nb::python_error();
        }
        nb::object name = nb::steal(PyUnicode_FromObject(key));
        if (!name.is_valid()) throw nb::python_error();
        PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr());
        if (!found || !Py_TYPE(found)->tp_descr_get || !Py_TYPE(found)->tp_descr_set) {
            // No slot of that name: as setattr() would, the value goes into
            // the instance's __dict__ (and an object without one refuses it
            // below, before anything changes).
            PyObject *entry = PyTuple_Pack(2, name.ptr(), PyTuple_GET_ITEM(pair, 1));
            if (!entry) throw nb::python_error();
            const int appended = PyList_Append(others.ptr(), entry);
            Py_DECREF(entry);
            if (appended != 0) throw nb::python_error();
            continue;
        }
        changes.push_back({nb::borrow(found), nb::borrow(PyTuple_GET_ITEM(pair, 1)), nb::object()});
    }

    // The instance's new __dict__: a copy of the present one with the
    // state's other names added. Their keys are hashed (and may be compared)
    // here, on a dict that no one else sees.
    nb::object old_dict, new_dict;
    if (PyList_GET_SIZE(others.ptr()) > 0) {
        old_dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
        if (!old_dict.is_valid()) throw nb::python_error();
        new_dict = nb::steal(PyDict_Copy(old_dict.ptr()));
        if (!new_dict.is_valid()) throw nb::python_error();
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(others.ptr()); ++k) {
            PyObject *pair = PyList_GET_ITEM(others.ptr(), k);
            if (pickling_detail::dict_set(new_dict.ptr(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) != 0)
                throw nb::python_error();
        }
    }

    // What each slot holds now, to give back if a later one cannot be set.
    for (SlotChange &change : changes) {
        PyObject *descriptor = change.descriptor.ptr();
        nb::object type = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
        PyObject *old = pickling_detail::descriptor_get(descriptor, self.ptr(), type.ptr());
        if (old) {
            change.old = nb::steal(old);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();  // an empty slot: given back empty
        } else {
            throw nb::python_error();
        }
    }

    // The object changes from here on. The old __dict__, held here, is not
    // released by the exchange.
    if (new_dict.is_valid() && PyObject_GenericSetDict(self.ptr(), new_dict.ptr(), nullptr) != 0)
        throw nb::python_error();
    for (std::size_t k = 0; k < changes.size(); ++k) {
        PyObject *descriptor = changes[k].descriptor.ptr();
        if (pickling_detail::descriptor_set(descriptor, self.ptr(), changes[k].value.ptr()) == 0) continue;
        // Everything set is given back, last first; the setter that failed
        // may have changed its slot before it raised.
        PyObject *raised = PyErr_GetRaisedException();
        pickling_detail::restore_slot(self, changes[k], true);
        while (k-- > 0) pickling_detail::restore_slot(self, changes[k], false);
        if (old_dict.is_valid() && PyObject_GenericSetDict(self.ptr(), old_dict.ptr(), nullptr) != 0)
            pickling_detail::write_unraisable(self.ptr());
        PyErr_SetRaisedException(raised);
        throw nb::python_error();
    }
    store();
}

}  // namespace vorn::py
