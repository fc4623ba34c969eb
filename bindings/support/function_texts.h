// A function's __doc__ and __nb_signature__, rendered once.
//
// nanobind renders both texts of a function anew on each request, in a buffer
// whose failed allocation ends the process; help() and inspect.signature()
// ask for them. So every module, once loaded (VORN_MODULE, support/module.h),
// records both texts of each function it defines (in its namespace and its
// classes, property accessors included) in one table of the interpreter.
// expose_signatures() (support/signature.h) then puts descriptors that read
// the table in place of nanobind's two in its function types, and sends the
// types' own attribute look-up of these names to them: no allocation at all.
// A function the table does not hold is rendered as before. (A failed
// allocation while a module loads can end the process in nanobind anyway.)
#pragma once

#include "support/kept.h"
#include "support/property_names.h"

#include <nanobind/nanobind.h>

#include <Python.h>

namespace vorn::py {

namespace function_texts_detail {

namespace nb = nanobind;

// The types of nanobind's functions and methods (not bound).
inline PyTypeObject *function_type() {
    static PyTypeObject *type = Py_TYPE(nb::cpp_function([] {}).ptr());
    return type;
}
inline PyTypeObject *method_type() {
    static PyTypeObject *type = Py_TYPE(nb::cpp_function([](nb::handle) {}, nb::is_method()).ptr());
    return type;
}

inline constexpr const char *kTableKey = "vorn_data_access.function_texts";

// The names the getters' look-ups use, made when they are installed: the
// look-ups then allocate nothing. Kept in the interpreter's state
// (support/kept.h): once it was emptied at exit, a function answers with
// nanobind's own texts.
struct Keys {
    nb::object table;  // kTableKey
    nb::object func;   // "__func__"
};
inline KeptData<Keys> keys;  // this library's, once it installed the getters
inline nb::object interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

// The table: function -> (__doc__, __nb_signature__), in the interpreter's
// dict; nullptr (no error set) when there is none.
inline PyObject *find_table() noexcept {
    const Keys *k = keys.find();
    if (!k) return nullptr;
    const nb::object key = k->table;  // held: the look-up may run code that releases the keys
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) return nullptr;
    PyObject *table = nullptr;
    if (PyDict_GetItemRef(state, key.ptr(), &table) < 0) PyErr_Clear();
    return table;
}

// The table, made when missing (or when another object stands in its place).
inline nb::object table() {
    const nb::object table_key = interned(kTableKey);
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter has no state dictionary");
        throw nb::python_error();
    }
    nb::object fresh = nb::steal(PyDict_New());
    if (!fresh.is_valid()) throw nb::python_error();
    PyObject *found = nullptr;
    if (PyDict_SetDefaultRef(state, table_key.ptr(), fresh.ptr(), &found) < 0) throw nb::python_error();
    nb::object table = nb::steal(found);
    if (PyDict_Check(table.ptr())) return table;
    // Something else was put in its place: a new table takes it.
    if (PyDict_SetItem(state, table_key.ptr(), fresh.ptr()) != 0) throw nb::python_error();
    return fresh;
}

inline bool is_function(nb::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    return type == function_type() || type == method_type();
}

// Records the texts of `function` (a nanobind function) unless the table
// holds them.
inline void record(nb::handle table, nb::handle function) {
    const int present = PyDict_Contains(table.ptr(), function.ptr());
    if (present < 0) throw nb::python_error();
    if (present) return;
    nb::object doc = function.attr("__doc__");
    nb::object signature = function.attr("__nb_signature__");
    nb::object entry = nb::steal(PyTuple_Pack(2, doc.ptr(), signature.ptr()));
    if (!entry.is_valid()) throw nb::python_error();
    if (PyDict_SetItem(table.ptr(), function.ptr(), entry.ptr()) != 0) throw nb::python_error();
}

// The recorded text `index` (0: __doc__, 1: __nb_signature__) of `function`,
// as a new reference; nullptr (no error set) when it has none. The table
// lies in the interpreter's state, where any caller can reach it and put
// anything in its place or in its entries: only a dict holding a pair counts,
// whose __doc__ is a str (or None) and whose __nb_signature__ a tuple (one
// entry per overload); anything else is no text, and the function answers
// with nanobind's own.
inline PyObject *recorded(PyObject *function, Py_ssize_t index) noexcept {
    PyObject *table = find_table();
    if (!table) return nullptr;
    PyObject *entry = nullptr;
    if (PyDict_Check(table) && PyDict_GetItemRef(table, function, &entry) < 0) PyErr_Clear();
    Py_DECREF(table);
    if (!entry) return nullptr;
    PyObject *text = nullptr;
    if (PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2) {
        PyObject *item = PyTuple_GET_ITEM(entry, index);
        if (index == 0 ? PyUnicode_Check(item) || item == Py_None : PyTuple_Check(item)) text = Py_NewRef(item);
    }
    Py_DECREF(entry);
    return text;
}

// Which recorded text `name` asks for: 0, 1, or -1 for another name.
inline Py_ssize_t text_index(PyObject *name) noexcept {
    if (!PyUnicode_Check(name)) return -1;
    if (PyUnicode_EqualToUTF8(name, "__doc__")) return 0;
    if (PyUnicode_EqualToUTF8(name, "__nb_signature__")) return 1;
    return -1;
}

// What each of nanobind's function types had, and what takes its place. K:
// 0 and 1 for functions and methods, 2 for methods bound to an object (whose
// texts are those of their __func__). Both texts are descriptors in the
// type's dict (an attribute look-up that bypasses the type, as
// object.__getattribute__, meets them), and the type's own look-up answers
// __doc__ without asking its dict: it is sent there.
template <int K>
inline getattrofunc original_getattro = nullptr;
template <int K, int Index>
inline getter original_getter = nullptr;
template <int K, int Index>
inline PyGetSetDef text_def = {};

template <int K, int Index>
PyObject *text_getter(PyObject *self, void *) {
    PyObject *function = self;
    if constexpr (K == 2) {
        const Keys *k = keys.find();
        if (!k) return original_getter<K, Index>(self, nullptr);
        const nb::object func_key = k->func;  // held: the look-up may run code
        function = original_getattro<K>(self, func_key.ptr());
        if (!function) return nullptr;
    }
    PyObject *text = recorded(function, Index);
    if constexpr (K == 2) Py_DECREF(function);
    return text ? text : original_getter<K, Index>(self, nullptr);
}

template <int K>
PyObject *texts_getattro(PyObject *self, PyObject *name) {
    if (text_index(name) >= 0) return PyObject_GenericGetAttr(self, name);
    return original_getattro<K>(self, name);
}

// Puts text_getter in place of the getter that `type`'s dict holds under
// `name` (a type without one keeps what it has).
template <int K, int Index>
void take_over_getter(PyTypeObject *type, nb::handle dict, const char *name) {
    PyObject *descriptor = nullptr;
    if (PyDict_GetItemStringRef(dict.ptr(), name, &descriptor) < 0) throw nb::python_error();
    nb::object held = nb::steal(descriptor);
    if (!descriptor || !PyObject_TypeCheck(descriptor, &PyGetSetDescr_Type)) return;
    original_getter<K, Index> = reinterpret_cast<PyGetSetDescrObject *>(descriptor)->d_getset->get;
    text_def<K, Index> = {name, text_getter<K, Index>, nullptr, nullptr, nullptr};
    nb::object replacement = nb::steal(PyDescr_NewGetSet(type, &text_def<K, Index>));
    if (!replacement.is_valid()) throw nb::python_error();
    if (PyDict_SetItemString(dict.ptr(), name, replacement.ptr()) != 0) throw nb::python_error();
}

template <int K>
void take_over(PyTypeObject *type) {
    nb::object dict = nb::steal(PyType_GetDict(type));
    if (!dict.is_valid()) throw nb::python_error();
    take_over_getter<K, 0>(type, dict, "__doc__");
    take_over_getter<K, 1>(type, dict, "__nb_signature__");
    original_getattro<K> = type->tp_getattro;
    type->tp_getattro = texts_getattro<K>;
    PyType_Modified(type);
}

}  // namespace function_texts_detail

// The table that record_function_texts fills.
inline nb::object function_texts_table() { return function_texts_detail::table(); }

// Records the texts of `value` when it is a function, or of its accessors
// when it is a property: one step of walk_module's visit (support/module.h
// calls it for every module once loaded).
inline void record_function_texts(nb::handle texts, nb::handle value) {
    using namespace function_texts_detail;
    if (is_function(value)) {
        record(texts, value);
    } else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
        for (const char *accessor : {"fget", "fset"}) {
            nb::object f = value.attr(accessor);
            if (is_function(f)) record(texts, f);
        }
    }
}

// Answers __doc__ and __nb_signature__ of nanobind's functions, methods and
// bound methods (`bound`: its type) from the table. Once per process.
inline void serve_function_texts(PyTypeObject *bound) {
    using namespace function_texts_detail;
    keys.keep("function_texts.keys", Keys{interned(kTableKey), interned("__func__")});
    take_over<0>(function_type());
    if (method_type() != function_type()) take_over<1>(method_type());
    take_over<2>(bound);
}

}  // namespace vorn::py
