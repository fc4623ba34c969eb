// The value types bound by vorn_data_access.common, shared by every binding
// that creates them (ranges, points). A module that returns them imports
// `common` in its init so the types are registered.
#pragma once

#include "support/support.h"

#include <cstddef>
#include <cstdint>
#include <new>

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
inline double to_double(nb::handle h) {
    double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Conversion of a signed 32-bit integer argument through __int__.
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
        as_int = nb::steal(nm->nb_int(h.ptr()));
        if (!as_int.is_valid()) throw nb::python_error();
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

}  // namespace vorn::py
