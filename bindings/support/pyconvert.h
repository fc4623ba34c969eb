// Core values to the Python objects that callers see: optional texts and
// numbers (None when absent), lists of numbers, stored date-times as
// datetime.datetime, and stored enumeration values as members. Header-only,
// for any binding that shows values of the core.
#pragma once

#include "support/support.h"
#include "vorn/reader/datetime.h"

#include <datetime.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace vorn::py {

// A stored text (valid UTF-8, checked when it was read), or None.
inline nb::object text_or_none(const std::optional<std::string> &v) {
    if (!v) return nb::none();
    return new_str(*v);
}

// A stored double, or None.
inline nb::object float_or_none(const std::optional<double> &v) {
    return v ? nb::object(nb::float_(*v)) : nb::none();
}

// A stored flag, or None.
inline nb::object bool_or_none(const std::optional<bool> &v) {
    return v ? nb::object(nb::bool_(*v)) : nb::none();
}

// A stored integer, or None.
template <class I>
nb::object int_or_none(const std::optional<I> &v) {
    return v ? nb::object(nb::int_(*v)) : nb::none();
}

// A list of Python floats or ints made of C++ numbers.
template <class T>
nb::list number_list(const std::vector<T> &values) {
    return new_list(values.size(), [&](std::size_t i) {
        if constexpr (std::is_floating_point_v<T>)
            return PyFloat_FromDouble(values[i]);
        else
            return PyLong_FromLongLong(values[i]);
    });
}

// A stored list of numbers, or None.
template <class T>
nb::object number_list_or_none(const std::optional<std::vector<T>> &v) {
    return v ? nb::object(number_list(*v)) : nb::none();
}

// A stored enumeration value as the member of the class `cache` wraps, or
// None; a value that names no member raises the class's ValueError.
template <class I>
nb::object member_or_none(const EnumCache &cache, const std::optional<I> &v) {
    return v ? cache.get(static_cast<long long>(*v)) : nb::none();
}

// The local time zone class, dateutil.tz.tzlocal, imported on first use and
// kept for the life of the process (it must outlive interpreter teardown).
inline PyObject *tzlocal_class() {
    static PyObject *cls = nb::module_::import_("dateutil.tz").attr("tzlocal").inc_ref().ptr();
    return cls;
}

// The datetime module's C interface, imported once per module (the header's
// own PyDateTimeAPI is a separate variable in every source file).
inline PyDateTime_CAPI *datetime_api() {
    static PyDateTime_CAPI *api = [] {
        auto *p = static_cast<PyDateTime_CAPI *>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
        if (!p) throw nb::python_error();
        return p;
    }();
    return api;
}

// What datetime_object needs, loaded when a module that makes date-times
// loads: a first import inside a call could fail for want of memory as an
// ImportError.
inline void import_datetime_support() {
    datetime_api();
    tzlocal_class();
}

// A stored date-time as a datetime.datetime: naive, or carrying a new
// tzlocal() object when the stored value is marked as UTC (the calendar
// fields are kept as stored; nothing is converted).
inline nb::object datetime_object(const vorn::DateTime &stored) {
    // A copy: making the time zone runs Python code, which may read again
    // the record that holds `stored`.
    const vorn::DateTime dt = stored;
    PyDateTime_CAPI *api = datetime_api();
    nb::object tz;
    PyObject *tzinfo = Py_None;
    if (dt.utc) {
        tz = nb::steal(PyObject_CallNoArgs(tzlocal_class()));
        if (!tz.is_valid()) throw nb::python_error();
        tzinfo = tz.ptr();
    }
    PyObject *obj = api->DateTime_FromDateAndTime(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
                                                  dt.microsecond, tzinfo, api->DateTimeType);
    if (!obj) throw nb::python_error();
    return nb::steal(obj);
}

inline nb::object datetime_or_none(const std::optional<vorn::DateTime> &v) {
    return v ? datetime_object(*v) : nb::none();
}

}  // namespace vorn::py
