// The value types bound by vorn_data_access.common, shared by every binding
// that creates them (ranges, points). A module that returns them imports
// `common` in its init so the types are registered.
#pragma once

#include "support/support.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace vorn::py {

struct ValueRange {
    double min;
    double max;
    // Bounds in either order: the first branch only when value1 < value2, so
    // equal bounds and NaN take the second.
    static ValueRange ordered(double value1, double value2) {
        if (value1 < value2) return {value1, value2};
        return {value2, value1};
    }
};

struct SpectrumPoint {
    double x;
    double intensity;
};

struct ChromatogramPoint {
    double retention_time;
    double intensity;
};

struct SpectrumBasedChromatogramPoint {
    int32_t spectrum_index;
    double retention_time;
    double intensity;
    double base_x;
};

// Builds a list of n bound instances; make(i) yields the i-th C++ value.
template <typename T, typename Make>
nb::list make_list(std::size_t n, Make &&make) {
    nb::handle type = nb::type<T>();
    return new_list(n, [&](std::size_t i) { return make_instance(type, make(i)).release().ptr(); });
}

inline nb::list make_spectrum_points(const double *x, const double *intensity, std::size_t n) {
    return make_list<SpectrumPoint>(n, [&](std::size_t i) { return SpectrumPoint{x[i], intensity[i]}; });
}
inline nb::list make_chromatogram_points(const double *rt, const double *intensity, std::size_t n) {
    return make_list<ChromatogramPoint>(
        n, [&](std::size_t i) { return ChromatogramPoint{rt[i], intensity[i]}; });
}

// The value types, resolved at the load of a module that makes them (after
// it imported `common`).
inline void resolve_value_types() {
    resolve_types<ValueRange, SpectrumPoint, ChromatogramPoint, SpectrumBasedChromatogramPoint>();
}

// The runtime's conversion of a number to a double (float, int rounded to
// nearest, __float__, __index__): TypeError / OverflowError as Python gives.
// A caller's __float__ or __index__ is Python code: guarded
// (support/parking.h).
inline double to_double(nb::handle h) {
    if (PyFloat_CheckExact(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
    return as_double(h);
}

// Conversion of a signed 32-bit integer argument through __int__ (Python
// code of the caller's: guarded).
inline int32_t to_int32(nb::handle h) {
    nb::object as_int;
    if (PyLong_Check(h.ptr())) {
        as_int = nb::borrow(h);
    } else {
        PyNumberMethods *nm = Py_TYPE(h.ptr())->tp_as_number;
        if (!nm || !nm->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            throw nb::python_error();
        }
        PyObject *o = h.ptr();
        as_int = checked_result(parked_at_exit([&] { return nm->nb_int(o); }));
        if (!PyLong_Check(as_int.ptr())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(as_int.ptr())->tp_name);
            throw nb::python_error();
        }
    }
    long long v = PyLong_AsLongLong(as_int.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        throw nb::python_error();
    }
    return static_cast<int32_t>(v);
}

// A number parameter of a bound function, of the C++ type T (an integer
// type, or double). nanobind would convert the argument itself, inside its
// dispatcher and outside any guard, and a caller's __index__ or __float__
// is Python code. Number<T> takes what nanobind takes for T (an int or an
// int subclass within T's range, a float or, where conversion is allowed,
// what __index__ / __float__ make of an object), refuses the same (the
// dispatcher's TypeError naming the accepted types, as for T) and shows as
// the same type ("int", "float") in the signature; the caller's method runs
// guarded (support/parking.h).
template <class T>
struct Number {
    static_assert(std::is_integral_v<T> || std::is_same_v<T, double>);
    T value{};
    operator T() const { return value; }
};

}  // namespace vorn::py

namespace nanobind::detail {

template <class T>
struct type_caster<vorn::py::Number<T>> {
    bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {
        PyObject *o = src.ptr();
        make_caster<T> plain;
        // What nanobind converts without running Python code: an int (or int
        // subclass, read as it is) or a float itself, and anything when no
        // conversion is allowed.
        const bool as_is = std::is_integral_v<T> ? PyLong_Check(o) : PyFloat_CheckExact(o);
        if (as_is || !(flags & cast_flags::convert)) {
            if (!plain.from_python(src, flags, cleanup)) return false;
            value.value = plain.value;
            return true;
        }
        if constexpr (std::is_integral_v<T>) {
            // As nanobind: an object without __index__ is refused at once, and
            // the int __index__ gives is converted as an int argument.
            PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
            if (!nm || !nm->nb_index) return false;
            PyObject *index = vorn::py::parked_at_exit([&] { return PyNumber_Index(o); });
            if (!index) {
                PyErr_Clear();
                return false;
            }
            const bool loaded = plain.from_python(index, flags, cleanup);
            Py_DECREF(index);
            if (!loaded) return false;
            value.value = plain.value;
            return true;
        } else {
            // float(), as nanobind converts a double argument (a float
            // subclass, an int, __float__, __index__).
            const double d = vorn::py::parked_at_exit([&] { return PyFloat_AsDouble(o); });
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            value.value = d;
            return true;
        }
    }

    static handle from_cpp(const vorn::py::Number<T> &n, rv_policy policy, cleanup_list *cleanup) noexcept {
        return make_caster<T>::from_cpp(n.value, policy, cleanup);
    }

    NB_TYPE_CASTER(vorn::py::Number<T>, const_name<std::is_integral_v<T>>("int", "float"))
};

}  // namespace nanobind::detail
