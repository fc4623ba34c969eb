// The bounds of a window (an m/z or wavelength extraction window, a
// retention-time window), read the one way every binding reads them.
#pragma once

#include "support/values.h"

namespace vorn::py {

struct WindowBounds {
    double min;
    double max;
};

inline bool is_range_class(nb::handle o) {
    return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject *>(nb::type<ValueRange>().ptr());
}

// A ValueRange itself, initialised, whose stored bounds C++ may read. A
// subclass is not: it may override min, max or contains_value.
inline bool is_plain_range(nb::handle o) { return is_range_class(o) && nb::inst_ready(o); }

// The window's bounds: a ValueRange's stored ones (TypeError for one that
// was never initialised); for any other object, a ValueRange subclass
// included, its `min` and then its `max`, each converted as a double argument
// (None, or an object without them, raises AttributeError). The caller holds
// `range`: the getters and conversions may run Python code (guarded:
// support/parking.h).
inline WindowBounds window_bounds(nb::handle range) {
    if (is_range_class(range)) {
        const ValueRange &r = instance_of<ValueRange>(range, "ValueRange");
        return {r.min, r.max};
    }
    const double min = to_double(get_attr(range, "min"));
    const double max = to_double(get_attr(range, "max"));
    return {min, max};
}

}  // namespace vorn::py
