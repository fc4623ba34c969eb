// vorn_data_access.common: the public enumerations, ValueRange and the point
// types in which results reach callers.
#include "support/enums.h"
#include "support/property_names.h"
#include "support/support.h"
#include "support/values.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace vorn::py;

NB_MODULE(common, m) {
    create_enums(m, kPublicEnums);

    nb::class_<ValueRange>(m, "ValueRange")
        .def(
            "__init__",
            [](ValueRange *self, nb::handle value1, nb::handle value2) {
                double v1 = to_double(value1);
                double v2 = to_double(value2);
                new (self) ValueRange(ValueRange::ordered(v1, v2));
            },
            "value1"_a.none(), "value2"_a.none())
        .def_prop_ro("min", [](const ValueRange &r) { return r.min; })
        .def_prop_ro("max", [](const ValueRange &r) { return r.max; })
        // The stored bounds under their class-private names; a range never
        // changes, so they are read-only like min and max.
        .def_prop_ro("_ValueRange__min", [](const ValueRange &r) { return r.min; })
        .def_prop_ro("_ValueRange__max", [](const ValueRange &r) { return r.max; })
        .def(
            "contains_value",
            [](const ValueRange &r, nb::handle value) {
                double v = to_double(value);
                return r.min <= v && v <= r.max;
            },
            "value"_a.none())
        .def(
            "__eq__",
            [](const ValueRange &r, nb::handle other) {
                if (!nb::isinstance<ValueRange>(other) || !nb::inst_ready(other)) return false;
                const ValueRange &o = nb::cast<const ValueRange &>(other);
                if (r.min != o.min) return false;
                if (r.max != o.max) return false;
                return true;
            },
            "other"_a.none())
        .def("__hash__",
             [](nb::handle self) {
                 const ValueRange &r = instance_of<ValueRange>(self, "ValueRange");
                 Hash31 h;
                 h.add(hash_double(r.min, self.ptr()));
                 h.add(hash_double(r.max, self.ptr()));
                 return h.result();
             })
        // Copying and pickling rebuild the range through its constructor. The
        // bounds go back as (max, min): the constructor then keeps them as they
        // are in every case, equal bounds, 0.0 / -0.0 and NaN included.
        .def("__reduce__",
             [](nb::handle self) {
                 const ValueRange &r = instance_of<ValueRange>(self, "ValueRange");
                 return nb::make_tuple(self.type(), nb::make_tuple(r.max, r.min));
             })
        .def("__str__", [](const ValueRange &r) { return fixed5_text(r.min) + " to " + fixed5_text(r.max); })
        .def("__repr__",
             [](const ValueRange &r) { return fixed5_text(r.min) + " to " + fixed5_text(r.max); });

    // Points hold plain doubles and a property makes its float when it is read.
    // Holding float objects instead would change only the identity of what a
    // property returns, and would double the cost of the point lists that the
    // decoders build (two more objects made and freed per point). Each field
    // is also shown under its class-private name, read-only as the point never
    // changes; the names are getters on the class, so a point stays as small
    // and as fast to make.
    auto point_text = [](double a, double b) { return float_text(a) + ", " + float_text(b); };

    nb::class_<SpectrumPoint>(m, "SpectrumPoint")
        .def(
            "__init__",
            [](SpectrumPoint *self, nb::handle x, nb::handle intensity) {
                double a = to_double(x);
                double b = to_double(intensity);
                new (self) SpectrumPoint{a, b};
            },
            "x"_a.none(), "intensity"_a.none())
        .def_prop_ro("x", [](const SpectrumPoint &p) { return p.x; })
        .def_prop_ro("intensity", [](const SpectrumPoint &p) { return p.intensity; })
        .def_prop_ro("_SpectrumPoint__x", [](const SpectrumPoint &p) { return p.x; })
        .def_prop_ro("_SpectrumPoint__intensity", [](const SpectrumPoint &p) { return p.intensity; })
        .def("__reduce__",
             [](nb::handle self) {
                 const SpectrumPoint &p = instance_of<SpectrumPoint>(self, "SpectrumPoint");
                 return nb::make_tuple(self.type(), nb::make_tuple(p.x, p.intensity));
             })
        .def("__str__", [=](const SpectrumPoint &p) { return point_text(p.x, p.intensity); })
        .def("__repr__", [=](const SpectrumPoint &p) { return point_text(p.x, p.intensity); });

    nb::class_<ChromatogramPoint>(m, "ChromatogramPoint")
        .def(
            "__init__",
            [](ChromatogramPoint *self, nb::handle retention_time, nb::handle intensity) {
                double a = to_double(retention_time);
                double b = to_double(intensity);
                new (self) ChromatogramPoint{a, b};
            },
            "retention_time"_a.none(), "intensity"_a.none())
        .def_prop_ro("retention_time", [](const ChromatogramPoint &p) { return p.retention_time; })
        .def_prop_ro("intensity", [](const ChromatogramPoint &p) { return p.intensity; })
        .def_prop_ro("_ChromatogramPoint__retention_time", [](const ChromatogramPoint &p) { return p.retention_time; })
        .def_prop_ro("_ChromatogramPoint__intensity", [](const ChromatogramPoint &p) { return p.intensity; })
        .def("__reduce__",
             [](nb::handle self) {
                 const ChromatogramPoint &p = instance_of<ChromatogramPoint>(self, "ChromatogramPoint");
                 return nb::make_tuple(self.type(), nb::make_tuple(p.retention_time, p.intensity));
             })
        .def("__str__", [=](const ChromatogramPoint &p) { return point_text(p.retention_time, p.intensity); })
        .def("__repr__", [=](const ChromatogramPoint &p) { return point_text(p.retention_time, p.intensity); });

    auto based_text = [](const SpectrumBasedChromatogramPoint &p) {
        return "[" + std::to_string(p.spectrum_index) + "] " + float_text(p.retention_time) + ", " +
               float_text(p.intensity) + ", [Base X] " + float_text(p.base_x);
    };
    nb::class_<SpectrumBasedChromatogramPoint>(m, "SpectrumBasedChromatogramPoint")
        .def(
            "__init__",
            [](SpectrumBasedChromatogramPoint *self, nb::handle spectrum_index, nb::handle retention_time,
               nb::handle intensity, nb::handle base_x) {
                int32_t i = to_int32(spectrum_index);
                double rt = to_double(retention_time);
                double in = to_double(intensity);
                double bx = to_double(base_x);
                new (self) SpectrumBasedChromatogramPoint{i, rt, in, bx};
            },
            "spectrum_index"_a.none(), "retention_time"_a.none(), "intensity"_a.none(), "base_x"_a.none())
        .def_prop_ro("spectrum_index", [](const SpectrumBasedChromatogramPoint &p) { return p.spectrum_index; })
        .def_prop_ro("retention_time", [](const SpectrumBasedChromatogramPoint &p) { return p.retention_time; })
        .def_prop_ro("intensity", [](const SpectrumBasedChromatogramPoint &p) { return p.intensity; })
        .def_prop_ro("base_x_value", [](const SpectrumBasedChromatogramPoint &p) { return p.base_x; })
        .def_prop_ro("_SpectrumBasedChromatogramPoint__spectrum_index",
                     [](const SpectrumBasedChromatogramPoint &p) { return p.spectrum_index; })
        .def_prop_ro("_SpectrumBasedChromatogramPoint__retention_time",
                     [](const SpectrumBasedChromatogramPoint &p) { return p.retention_time; })
        .def_prop_ro("_SpectrumBasedChromatogramPoint__intensity",
                     [](const SpectrumBasedChromatogramPoint &p) { return p.intensity; })
        .def_prop_ro("_SpectrumBasedChromatogramPoint__base_x",
                     [](const SpectrumBasedChromatogramPoint &p) { return p.base_x; })
        .def("__reduce__",
             [](nb::handle self) {
                 const auto &p = instance_of<SpectrumBasedChromatogramPoint>(self, "SpectrumBasedChromatogramPoint");
                 return nb::make_tuple(self.type(),
                                       nb::make_tuple(p.spectrum_index, p.retention_time, p.intensity, p.base_x));
             })
        .def("__str__", based_text)
        .def("__repr__", based_text);

    check_bound_method_allocation(nb::type<ValueRange>().attr("__reduce__"));
    // Last: every property of the classes bound above gets its name.
    vorn::py::name_properties(m);
}
