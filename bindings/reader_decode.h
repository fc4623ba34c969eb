// The decoders of QelFileReader and the XicInfo class are bound from their own
// source; bindings/reader.cpp calls this after binding the reader itself.
//
// Other modules (qual) reach the same decoding in C++: take the reader with
// instance_of<vorn::Reader>(obj, "QelFileReader") (support/support.h; a
// TypeError for anything else), call vorn::decode
// (src/vorn/decode/decoders.h), and build the point list once with
// support/values.h. The inline helpers below walk a record for a list of
// XicInfo objects exactly as the bound methods do.
#pragma once

#include "support/values.h"
#include "support/window.h"
#include "vorn/decode/decoders.h"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <exception>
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
//
// Python code runs while the windows are set up (a range's min and max
// getters) and while the points are handed back (a point list's append),
// and it may empty the caller's list or replace a collector's fields. So the
// collectors are walked in a private tuple, which keeps every collector
// alive until the walk is over, and each field is read into a strong
// reference before anything is asked of it.
class XicWindows {
public:
    explicit XicWindows(nanobind::handle xic_arr) {
        namespace nb = nanobind;
        owners_ = sequence_snapshot(xic_arr, "xic_arr must be a sequence");
        const std::size_t n = owners_.size();
        infos_.reserve(n);
        windows_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            nb::handle item = PyTuple_GET_ITEM(owners_.ptr(), i);  // owners_ keeps it alive
            // What reading a collector's field from another object raises;
            // a collector never initialised is a TypeError.
            if (!nb::isinstance<XicInfo>(item)) no_attribute(item, "_XicInfo__is_break_to_read");
            XicInfo &info = instance_of<XicInfo>(item, "XicInfo");
            infos_.push_back(&info);
            decode::XicWindow &w = windows_[i];
            w.minimum_intensity = info.minimum_intensity;
            w.past = info.is_break_to_read;
            // A window already past takes no point and never looks at its range.
            if (w.past) continue;
            // A collector the garbage collector cleared raises ReferenceError
            // here, before the walk: found only when the points are handed
            // back, the collectors before it would already hold theirs.
            if (is_cleared(info.spectrum_point)) raise_cleared();
            const nb::object range = or_none(info.mz_range);
            const WindowBounds bounds = window_bounds(range);
            w.min = bounds.min;
            w.max = bounds.max;
        }
    }

    std::span<decode::XicWindow> windows() { return windows_; }

    // Stores the flags and hands the kept points to the collectors' lists.
    // Each point goes to the list the collector holds at that moment (an
    // append may replace it).
    void flush() {
        namespace nb = nanobind;
        nb::handle type = nb::type<SpectrumPoint>();
        for (std::size_t i = 0; i < windows_.size(); ++i) {
            decode::XicWindow &w = windows_[i];
            XicInfo &info = *infos_[i];  // owners_ keeps it alive
            info.is_break_to_read = w.past;
            const std::size_t n = std::min(w.xs.size(), w.ys.size());
            for (std::size_t k = 0; k < n; ++k) {
                nb::object point = make_instance(type, SpectrumPoint{w.xs[k], w.ys[k]});
                const nb::object list = or_none(info.spectrum_point);
                if (PyList_CheckExact(list.ptr())) {
                    if (PyList_Append(list.ptr(), point.ptr()) != 0) throw nb::python_error();
                } else {
                    call_method(list, "append", {point});  // a caller's append: guarded
                }
            }
            w.xs.clear();
            w.ys.clear();
        }
    }

    // Runs `walk` on the windows and flushes them whatever its outcome. A
    // failure of the walk is taken out of its handler before the flush,
    // which may run Python code (a caller's append): that must not run
    // while an exception is being handled, where the exit guard could not
    // catch the interpreter's unwind (support/parking.h).
    template <class Walk>
    void run(Walk &&walk) {
        std::exception_ptr failure;
        try {
            walk(windows());
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            flush();
            return;
        }
        try {
            flush();
        } catch (...) {
            // The walk's failure is the one reported.
        }
        std::rethrow_exception(failure);
    }

private:
    nanobind::tuple owners_;  // keeps the collectors alive during the walk
    std::vector<XicInfo *> infos_;
    std::vector<decode::XicWindow> windows_;
};

// A wavelength axis as doubles (each element converted as a double
// argument). The elements are converted from a private tuple: a __float__
// that changes the caller's list cannot pull an element from under the loop.
inline std::vector<double> wavelength_axis(nanobind::handle wavelength_arr) {
    namespace nb = nanobind;
    const nb::tuple items = sequence_snapshot(wavelength_arr, "wavelength_arr must be a sequence");
    std::vector<double> out(items.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = to_double(PyTuple_GET_ITEM(items.ptr(), i));
    return out;
}

}  // namespace vorn::py
