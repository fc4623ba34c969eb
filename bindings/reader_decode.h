// The decoders of QelFileReader and the XicInfo class are bound from their own
// source; bindings/reader.cpp calls this after binding the reader itself.
//
// Other modules (qual) reach the same decoding in C++: take the reader with
// nb::cast<vorn::Reader &>, call vorn::decode (src/vorn/decode/decoders.h),
// and build the point list once with support/values.h. XicInfo objects are
// reached with nb::cast<vorn::py::XicInfo &>; the inline helpers below walk a
// record for a list of them exactly as the bound methods do.
#pragma once

#include "support/values.h"
#include "vorn/decode/decoders.h"

#include <nanobind/nanobind.h>

#include <vector>

namespace vorn {
class Reader;
}

namespace vorn::py {

void bind_reader_decoders(nanobind::module_ &m, nanobind::class_<vorn::Reader> &reader_class);

// Collector of one extraction window (class XicInfo of _reader). The window
// and the two lists are the Python objects the package gave it.
struct XicInfo {
    bool is_break_to_read = false;
    nanobind::object mz_range;
    double minimum_intensity = -1.7976931348623157e308;
    nanobind::object spectrum_point;  // list of SpectrumPoint
    nanobind::object xic;             // list the caller fills
};

// The C++ windows of a sequence of XicInfo objects, and the way back: the
// walk's points are appended to each collector's point list and its past
// flag stored, also when the walk failed halfway.
class XicWindows {
public:
    explicit XicWindows(nanobind::handle xic_arr) {
        namespace nb = nanobind;
        nb::object seq = nb::steal(PySequence_Fast(xic_arr.ptr(), "xic_arr must be a sequence"));
        if (!seq.is_valid()) throw nb::python_error();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
        infos_.reserve(n);
        windows_.resize(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle item(items[i]);
            if (!nb::isinstance<XicInfo>(item)) {
                // What reading a collector's field from another object raises.
                PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '_XicInfo__is_break_to_read'",
                             Py_TYPE(item.ptr())->tp_name);
                throw nb::python_error();
            }
            XicInfo &info = nb::cast<XicInfo &>(item);
            infos_.push_back(&info);
            decode::XicWindow &w = windows_[i];
            w.minimum_intensity = info.minimum_intensity;
            w.past = info.is_break_to_read;
            // A window already past takes no point and never looks at its range.
            if (w.past) continue;
            nb::handle range = info.mz_range.is_valid() ? nb::handle(info.mz_range) : nb::none();
            if (nb::isinstance<ValueRange>(range)) {
                const ValueRange &r = nb::cast<const ValueRange &>(range);
                w.min = r.min;
                w.max = r.max;
            } else {
                w.min = to_double(range.attr("min"));
                w.max = to_double(range.attr("max"));
            }
        }
        owners_ = std::move(seq);
    }

    std::span<decode::XicWindow> windows() { return windows_; }

    // Stores the flags and hands the kept points to the collectors' lists.
    void flush() {
        namespace nb = nanobind;
        nb::handle type = nb::type<SpectrumPoint>();
        for (std::size_t i = 0; i < windows_.size(); ++i) {
            decode::XicWindow &w = windows_[i];
            XicInfo &info = *infos_[i];
            info.is_break_to_read = w.past;
            for (std::size_t k = 0; k < w.xs.size(); ++k) {
                nb::object point = make_instance<SpectrumPoint>(type, SpectrumPoint{w.xs[k], w.ys[k]});
                if (PyList_CheckExact(info.spectrum_point.ptr())) {
                    if (PyList_Append(info.spectrum_point.ptr(), point.ptr()) != 0) throw nb::python_error();
                } else {
                    info.spectrum_point.attr("append")(point);
                }
            }
            w.xs.clear();
            w.ys.clear();
        }
    }

    // Runs `walk` on the windows and flushes them whatever its outcome.
    template <class Walk>
    void run(Walk &&walk) {
        try {
            walk(windows());
        } catch (...) {
            try {
                flush();
            } catch (...) {
            }
            throw;
        }
        flush();
    }

private:
    nanobind::object owners_;  // keeps the collectors alive during the walk
    std::vector<XicInfo *> infos_;
    std::vector<decode::XicWindow> windows_;
};

// A wavelength axis as doubles (each element converted as a double argument).
inline std::vector<double> wavelength_axis(nanobind::handle wavelength_arr) {
    namespace nb = nanobind;
    nb::object seq = nb::steal(PySequence_Fast(wavelength_arr.ptr(), "wavelength_arr must be a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<double> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = to_double(items[i]);
    return out;
}

}  // namespace vorn::py
