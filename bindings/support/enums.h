// Where the package puts the enumerations of the core's table (vorn/enums.h):
// the public ones in vorn_data_access.common, the internal ones in
// vorn_data_access._internal._enum, each made by its module from the table.
#pragma once

#include "support.h"

#include "vorn/enums.h"

namespace vorn::py {

// In the order each module makes them.
inline constexpr vorn::EnumKind kPublicEnums[] = {
    vorn::EnumKind::CompoundTypes, vorn::EnumKind::InstrumentManufacturers, vorn::EnumKind::PolarityTypes,
    vorn::EnumKind::QuanAnalysisTypes, vorn::EnumKind::SpectrumTypes, vorn::EnumKind::AnalysisTypes,
};
inline constexpr vorn::EnumKind kInternalEnums[] = {
    vorn::EnumKind::VornSymbols,
    vorn::EnumKind::DetectorTypes,
    vorn::EnumKind::VendorSpecificAdditionalConditionTypes,
    vorn::EnumKind::TripleQScanTypes,
};

// The ValueError of a stored value that names no member of its
// enumeration is the one its class raises when called with the value. The
// exception module sets it while nanobind handles the core's exception,
// where no Python code may run: the interpreter's forced unwind of a thread
// it ends at exit cannot be caught while another exception is being
// handled, so that thread could not be parked there (support/parking.h).
// So the texts are made without calling the class: an enum.Enum's here, as
// the standard module words it; a flag enumeration's (which depends on its
// bits) taken from the class itself when its module makes it, for every
// value a record can store (0 to 63) that the class refuses, and kept in
// the interpreter's state (support/kept.h) as a tuple by value under the
// class's name.
inline constexpr const char *kEnumValueErrorsKey = "vorn_data_access.enum_value_errors";
inline constexpr int kStoredEnumValues = 64;

inline void keep_value_errors(vorn::EnumKind kind, nb::handle cls) {
    const vorn::EnumTable &table = vorn::enum_table(kind);
    if (!table.is_flag) return;
    nb::object texts = nb::steal(PyTuple_New(kStoredEnumValues));
    if (!texts.is_valid()) throw nb::python_error();
    for (int v = 0; v < kStoredEnumValues; ++v) {
        nb::object text = nb::none();
        if (!vorn::enum_value_is_valid(kind, v)) {
            nb::object value = nb::steal(PyLong_FromLong(v));
            if (!value.is_valid()) throw nb::python_error();
            nb::object member = nb::steal(PyObject_CallOneArg(cls.ptr(), value.ptr()));
            if (member.is_valid() || !PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
            nb::object error = nb::steal(PyErr_GetRaisedException());
            text = nb::steal(PyObject_Str(error.ptr()));
            if (!text.is_valid()) throw nb::python_error();
        }
        PyTuple_SET_ITEM(texts.ptr(), v, text.release().ptr());
    }
    nb::object errors = kept_or_keep(kEnumValueErrorsKey, [] { return nb::object(new_dict()); });
    if (!PyDict_Check(errors.ptr()) || PyDict_SetItemString(errors.ptr(), table.name, texts.ptr()) != 0)
        throw nb::python_error();
}

// Sets that ValueError for `value` of `kind`'s enumeration; `fallback` is
// the text of a flag value whose class's text is not kept (the state
// emptied at exit, or taken away). Runs no Python code.
inline void set_enum_value_error(vorn::EnumKind kind, int value, const char *fallback) noexcept {
    const vorn::EnumTable &table = vorn::enum_table(kind);
    if (!table.is_flag) {
        PyErr_Format(PyExc_ValueError, "%d is not a valid %s", value, table.name);
        return;
    }
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject *errors = nullptr, *texts = nullptr;
    if (state && PyDict_GetItemStringRef(state, kEnumValueErrorsKey, &errors) > 0 && PyDict_CheckExact(errors))
        PyDict_GetItemStringRef(errors, table.name, &texts);
    PyErr_Clear();
    Py_XDECREF(errors);
    PyObject *text = texts && PyTuple_CheckExact(texts) && value >= 0 && value < PyTuple_GET_SIZE(texts)
                         ? PyTuple_GET_ITEM(texts, value)
                         : nullptr;
    if (text && PyUnicode_CheckExact(text))
        PyErr_SetObject(PyExc_ValueError, text);
    else
        PyErr_SetString(PyExc_ValueError, fallback);
    Py_XDECREF(texts);
}

// Makes the enumeration classes of `kinds` in `module`.
template <size_t N>
void create_enums(nb::module_ &module, const vorn::EnumKind (&kinds)[N]) {
    for (vorn::EnumKind kind : kinds) {
        const EnumCache cache = EnumCache::create(module, vorn::enum_table(kind));
        keep_value_errors(kind, cache.cls());
    }
}

}  // namespace vorn::py
