// Core values to the Python objects that callers see: optional texts and
// numbers (None when absent), lists of numbers, stored date-times as
// datetime.datetime, and stored enumeration values as members. Header-only,
// for any binding that shows values of the core.
#pragma once

#include "support/kept.h"
#include "support/support.h"
#include "vorn/reader/datetime.h"

#include <array>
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

// The classes that make date-times: datetime.datetime and the local time
// zone class, dateutil.tz.tzlocal, imported on first use and kept in the
// interpreter's state (support/kept.h), where every module that makes
// date-times finds the ones taken first. Date-times are made through the
// class, as datetime.datetime(...) makes them (the datetime module's C
// interface would be one more pointer kept in every module).
inline constexpr const char *kDateTimeClassKey = "vorn_data_access.datetime.datetime";
inline constexpr const char *kTzlocalClassKey = "vorn_data_access.dateutil.tz.tzlocal";

inline nb::object datetime_class() {
    return kept_or_keep(kDateTimeClassKey, [] { return get_attr(import_module("datetime"), "datetime"); });
}
inline nb::object tzlocal_class() {
    return kept_or_keep(kTzlocalClassKey, [] { return get_attr(import_module("dateutil.tz"), "tzlocal"); });
}

// What datetime_object needs, loaded when a module that makes date-times
// loads: a first import inside a call could fail for want of memory as an
// ImportError.
inline void import_datetime_support() {
    datetime_class();
    tzlocal_class();
}

// A stored date-time as a datetime.datetime: naive, or carrying a new
// tzlocal() object when the stored value is marked as UTC (the calendar
// fields are kept as stored; nothing is converted). tzlocal() is Python
// code, and both classes are what the interpreter's state holds: the calls
// are guarded (support/parking.h).
inline nb::object datetime_object(const vorn::DateTime &stored) {
    // A copy: making the time zone runs Python code, which may read again
    // the record that holds `stored`.
    const vorn::DateTime dt = stored;
    const nb::object cls = datetime_class();
    nb::object tz = nb::none();
    if (dt.utc) tz = call(tzlocal_class());
    const std::array<int32_t, 7> fields = {dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.microsecond};
    std::array<nb::object, 7> args;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        args[i] = nb::steal(PyLong_FromLong(fields[i]));
        if (!args[i].is_valid()) throw nb::python_error();
    }
    return call(cls, {args[0], args[1], args[2], args[3], args[4], args[5], args[6], tz});
}

inline nb::object datetime_or_none(const std::optional<vorn::DateTime> &v) {
    return v ? datetime_object(*v) : nb::none();
}

}  // namespace vorn::py
