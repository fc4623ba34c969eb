// vorn_data_access.common: the public enumerations, ValueRange and the point
// types in which results reach callers.
#include "support/enums.h"
#include "support/signature.h"
#include "support/support.h"
#include "support/values.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace vorn::py;

// Binds ValueRange and the three point classes; each keeps plain doubles (and an int32 spectrum
// index), has only read-only properties here, and rebuilds through its own __init__ when copied or
// pickled, so every new instance passes through the same argument conversions.
VORN_MODULE(common, m, "enum") {
    // The enumeration members and numbers quoted in this text are not checked against
    // kPublicEnums, which creates them below; a change to that table must be copied here by hand.
    m.doc() =
        "Values that the other modules hand out: ranges, points and the public enumerations.\n\n"
        "ValueRange is a closed interval (m/z, wavelength or retention-time windows).\n"
        "SpectrumPoint is a point of a spectrum: x is the m/z for MS spectra, the wavelength in nm\n"
        "for diode-array spectra. ChromatogramPoint is a point of a stored chromatogram and\n"
        "SpectrumBasedChromatogramPoint a point of a chromatogram computed from spectra; their\n"
        "retention times are in minutes. Intensities are as the file stores them.\n\n"
        "Enumerations (standard enum classes):\n"
        "  CompoundTypes (Flag): UNKNOWN, ISTD, REFERENCE, BOTH -- a transition's compound role\n"
        "      (QuanAnalysis.compound_type).\n"
        "  InstrumentManufacturers (Enum): NA, GENERIC, AGILENT, BRUKER, SCIEX, SHIMADZU,\n"
        "      THERMOFISHER, WATERS -- the instrument's maker (Measurement.instrument_manufacturer).\n"
        "  PolarityTypes (Flag): NA, POSITIVE, NEGATIVE, BOTH -- ion polarity.\n"
        "  QuanAnalysisTypes (Flag): NA, SRM, SIM, ALL (255, not SRM | SIM) -- the kind of a\n"
        "      quantitative analysis, and the converter option of that name.\n"
        "  SpectrumTypes (Flag): NA, CENTROID, PROFILE, UNKNOWN (4), BOTH (CENTROID | PROFILE).\n"
        "  AnalysisTypes (Flag): NA, QUAL, QUAN, DAD, ANALOG, ALL -- the kinds of analysis a\n"
        "      conversion produces (ConvertOptions.desired_analysis_type).\n"
        "Members are not integers: PolarityTypes.POSITIVE == 1 is False.";
    // inspect.signature() for the functions of every module of the package:
    // each public module imports this one or exception first.
    expose_signatures();
    // The enumerations go onto m before any class is bound, so they already exist when the classes
    // below are added to the module.
    create_enums(m, kPublicEnums);

    nb::class_<ValueRange>(
        m, "ValueRange",
        "A closed interval of two floats, min <= max (unless a bound is NaN): an m/z, wavelength (nm)\n"
        "or retention-time (minutes) window.\n\n"
        "ValueRange(value1, value2) takes the bounds in either order. Ranges are equal when both\n"
        "bounds are equal (exactly), and hashable; str() is \"<min> to <max>\" with five decimals.\n"
        "A range never changes; it pickles and copies (copy.copy, copy.deepcopy) with both bounds.")
        .def(
            "__init__",
            [](ValueRange *self, nb::handle value1, nb::handle value2) {
                // Both arguments are converted before the placement new, so a TypeError or
                // OverflowError from either leaves self unconstructed rather than half-built.
                double v1 = to_double(value1);
                double v2 = to_double(value2);
                // ValueRange::ordered takes the bounds in either order, so ValueRange(5.0, 2.0)
                // and ValueRange(2.0, 5.0) give the same min 2.0 and max 5.0.
                new (self) ValueRange(ValueRange::ordered(v1, v2));
            },
            "value1"_a.none(), "value2"_a.none(),
            nb::sig("def __init__(self, value1: float, value2: float) -> None"),
            "The range between two numbers, in either order.\n\n"
            "Raises TypeError for an argument that is not a number, OverflowError for an int too large\n"
            "for a float.")
        .def_prop_ro("min", [](const ValueRange &r) { return r.min; }, "The lower bound (float).")
        .def_prop_ro("max", [](const ValueRange &r) { return r.max; }, "The upper bound (float).")
        // The stored bounds under their class-private names; a range never
        // changes, so they are read-only like min and max.
        .def_prop_ro("_ValueRange__min", [](const ValueRange &r) { return r.min; })
        .def_prop_ro("_ValueRange__max", [](const ValueRange &r) { return r.max; })
        .def(
            "contains_value",
            [](const ValueRange &r, nb::handle value) {
                // The value goes through the same to_double as the constructor, so an int, a float
                // and a non-number behave here as they do in __init__.
                double v = to_double(value);
                // Both ends are inclusive: for 1.0 to 2.0, 2.0 gives True and 2.0000001 gives
                // False. Any comparison with NaN is false, so a NaN value, or a range with a NaN
                // bound, contains nothing.
                return r.min <= v && v <= r.max;
            },
            "value"_a.none(), nb::sig("def contains_value(self, value: float) -> bool"),
            "Whether min <= value <= max (both ends included; False for NaN).\n\n"
            "Raises TypeError for a value that is not a number, OverflowError for an int too large\n"
            "for a float.")
        .def(
            "__eq__",
            [](const ValueRange &r, nb::handle other) {
                // A non-ValueRange, or a ValueRange whose __init__ never finished, gives False
                // instead of raising. Since False is not NotImplemented, Python never tries the
                // other object's reflected __eq__.
                if (!nb::isinstance<ValueRange>(other) || !nb::inst_ready(other)) return false;
                const ValueRange &o = nb::cast<const ValueRange &>(other);
                // Bounds are compared with double !=, so 0.0 equals -0.0. A range with a NaN bound
                // is unequal even to itself, because NaN != NaN.
                if (r.min != o.min) return false;
                if (r.max != o.max) return false;
                return true;
            },
            "other"_a.none(), nb::sig("def __eq__(self, other: object) -> bool"),
            "Whether other is a ValueRange with the same min and max; False for any other object.")
        .def("__hash__",
             [](nb::handle self) {
                 // The handle form lets instance_of check that self is an initialised ValueRange
                 // before its bounds are read. range_hash gets the object as well as the two
                 // bounds that __eq__ compares.
                 const ValueRange &r = instance_of<ValueRange>(self, "ValueRange");
                 return range_hash(r.min, r.max, self.ptr()).result();
             },
             nb::sig("def __hash__(self) -> int"), "A hash of min and max, consistent with ==.")
        // Copying and pickling rebuild the range through its constructor. The
        // bounds go back as (max, min): the constructor then keeps them as they
        // are in every case, equal bounds, 0.0 / -0.0 and NaN included.
        .def("__reduce__",
             [](nb::handle self) {
                 // The instance check runs before the bounds are read, so reducing an object that
                 // was never initialised raises instead of reading unset storage.
                 const ValueRange &r = instance_of<ValueRange>(self, "ValueRange");
                 // For 1.5 to 4.0 this gives (ValueRange, (4.0, 1.5)), and copying calls
                 // ValueRange(4.0, 1.5). self.type() rebuilds a subclass instance as that
                 // subclass, not as ValueRange.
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

    // No __eq__ or __hash__ is defined for this class, so two points with equal x and intensity
    // are different keys and compare unequal.
    nb::class_<SpectrumPoint>(
        m, "SpectrumPoint",
        "One point of a spectrum: x is the m/z for MS spectra and the wavelength in nm for\n"
        "diode-array spectra; intensity is as the file stores it. Points compare by identity;\n"
        "str() is \"<x>, <intensity>\". A point pickles and copies (copy.copy, copy.deepcopy) with\n"
        "both values.")
        .def(
            "__init__",
            [](SpectrumPoint *self, nb::handle x, nb::handle intensity) {
                // The conversions run in parameter order: x first, then intensity. A bad x
                // therefore raises before intensity is looked at.
                double a = to_double(x);
                double b = to_double(intensity);
                // Brace initialisation fills fields in the struct's declared order, so {a, b} must
                // follow the order x, intensity in SpectrumPoint.
                new (self) SpectrumPoint{a, b};
            },
            "x"_a.none(), "intensity"_a.none(), nb::sig("def __init__(self, x: float, intensity: float) -> None"),
            "A point from two numbers. Raises TypeError for an argument that is not a number.")
        .def_prop_ro("x", [](const SpectrumPoint &p) { return p.x; },
                     "The m/z (MS) or the wavelength in nm (diode array), a float.")
        .def_prop_ro("intensity", [](const SpectrumPoint &p) { return p.intensity; },
                     "The intensity at x (float), as the file stores it.")
        .def_prop_ro("_SpectrumPoint__x", [](const SpectrumPoint &p) { return p.x; })
        .def_prop_ro("_SpectrumPoint__intensity", [](const SpectrumPoint &p) { return p.intensity; })
        .def("__reduce__",
             [](nb::handle self) {
                 // Reducing checks self first, as ValueRange's __reduce__ does, so an
                 // uninitialised point raises instead of exposing unset fields.
                 const SpectrumPoint &p = instance_of<SpectrumPoint>(self, "SpectrumPoint");
                 // The argument tuple follows __init__'s parameter order (x, intensity); swapping
                 // it would exchange the two values in every copy.
                 return nb::make_tuple(self.type(), nb::make_tuple(p.x, p.intensity));
             })
        .def("__str__", [=](const SpectrumPoint &p) { return point_text(p.x, p.intensity); })
        .def("__repr__", [=](const SpectrumPoint &p) { return point_text(p.x, p.intensity); });

    // This class is built like SpectrumPoint, with retention_time in place of x, and also compares
    // by identity.
    nb::class_<ChromatogramPoint>(
        m, "ChromatogramPoint",
        "One point of a stored chromatogram (of a QuanAnalysis or AnalogAnalysis): retention time\n"
        "in minutes and intensity as the file stores it. Points compare by identity; str() is\n"
        "\"<retention_time>, <intensity>\". A point pickles and copies (copy.copy, copy.deepcopy) with\n"
        "both values.")
        .def(
            "__init__",
            [](ChromatogramPoint *self, nb::handle retention_time, nb::handle intensity) {
                // As with SpectrumPoint, both values are converted before anything is constructed.
                double a = to_double(retention_time);
                double b = to_double(intensity);
                // {a, b} depends on ChromatogramPoint declaring retention_time before intensity.
                new (self) ChromatogramPoint{a, b};
            },
            "retention_time"_a.none(), "intensity"_a.none(),
            nb::sig("def __init__(self, retention_time: float, intensity: float) -> None"),
            "A point from two numbers. Raises TypeError for an argument that is not a number.")
        .def_prop_ro("retention_time", [](const ChromatogramPoint &p) { return p.retention_time; },
                     "The retention time in minutes (float).")
        .def_prop_ro("intensity", [](const ChromatogramPoint &p) { return p.intensity; },
                     "The intensity at that time (float), as the file stores it.")
        .def_prop_ro("_ChromatogramPoint__retention_time", [](const ChromatogramPoint &p) { return p.retention_time; })
        .def_prop_ro("_ChromatogramPoint__intensity", [](const ChromatogramPoint &p) { return p.intensity; })
        .def("__reduce__",
             [](nb::handle self) {
                 // The instance check comes before the fields are read, so an uninitialised object
                 // raises here.
                 const ChromatogramPoint &p = instance_of<ChromatogramPoint>(self, "ChromatogramPoint");
                 // The order (retention_time, intensity) matches the constructor's parameters,
                 // which unpickling calls positionally.
                 return nb::make_tuple(self.type(), nb::make_tuple(p.retention_time, p.intensity));
             })
        .def("__str__", [=](const ChromatogramPoint &p) { return point_text(p.retention_time, p.intensity); })
        .def("__repr__", [=](const ChromatogramPoint &p) { return point_text(p.retention_time, p.intensity); });

    // Serves both __str__ and __repr__ and is passed by value into both bindings. The index is
    // printed with std::to_string in plain decimal, so spectrum_index -1 begins the text with
    // "[-1] ". The three doubles go through float_text, as in point_text.
    auto based_text = [](const SpectrumBasedChromatogramPoint &p) {
        std::string text = "[";
        text += std::to_string(p.spectrum_index);
        text += "] ";
        text += float_text(p.retention_time);
        text += ", ";
        text += float_text(p.intensity);
        text += ", [Base X] ";
        text += float_text(p.base_x);
        return text;
    };
    // The Python property is base_x_value, while the C++ field, the __init__ parameter and the
    // private name all use base_x. Renaming either side means changing all four places.
    nb::class_<SpectrumBasedChromatogramPoint>(
        m, "SpectrumBasedChromatogramPoint",
        "One point of a chromatogram computed from spectra (TIC, BPC, XIC, DAD chromatogram, max\n"
        "plot): the index of the spectrum it comes from, that spectrum's retention time in minutes,\n"
        "the computed intensity, and base_x_value, an x (m/z, or wavelength in nm) that depends on\n"
        "the chromatogram: see base_x_value. Points compare by identity; str() is\n"
        "\"[<spectrum_index>] <retention_time>, <intensity>, [Base X] <base_x_value>\". A point\n"
        "pickles and copies (copy.copy, copy.deepcopy) with its four values.")
        .def(
            "__init__",
            [](SpectrumBasedChromatogramPoint *self, nb::handle spectrum_index, nb::handle retention_time,
               nb::handle intensity, nb::handle base_x) {
                // The index is converted first, so an out-of-range or non-numeric index raises
                // before any double is converted.
                int32_t i = to_int32(spectrum_index);
                double rt = to_double(retention_time);
                double in = to_double(intensity);
                double bx = to_double(base_x);
                // Aggregate initialisation depends on the struct declaring spectrum_index,
                // retention_time, intensity, base_x in this order.
                new (self) SpectrumBasedChromatogramPoint{i, rt, in, bx};
            },
            "spectrum_index"_a.none(), "retention_time"_a.none(), "intensity"_a.none(), "base_x"_a.none(),
            nb::sig("def __init__(self, spectrum_index: int, retention_time: float, intensity: float, "
                    "base_x: float) -> None"),
            "A point from its four values; spectrum_index is converted as int() converts a number (a\n"
            "float is truncated) and must fit in a signed 32-bit integer (OverflowError otherwise).\n"
            "Raises TypeError for a value that is not a number (a str included).")
        .def_prop_ro("spectrum_index", [](const SpectrumBasedChromatogramPoint &p) { return p.spectrum_index; },
                     "The index (int) of the source spectrum in its analysis.")
        .def_prop_ro("retention_time", [](const SpectrumBasedChromatogramPoint &p) { return p.retention_time; },
                     "The source spectrum's retention time in minutes (float).")
        .def_prop_ro("intensity", [](const SpectrumBasedChromatogramPoint &p) { return p.intensity; },
                     "The chromatogram's value for that spectrum (float).")
        .def_prop_ro("base_x_value", [](const SpectrumBasedChromatogramPoint &p) { return p.base_x; },
                     "An x of the source spectrum (float), which the chromatogram chooses:\n"
                     "- TIC and BPC: the m/z of the spectrum's base peak as its description stores it\n"
                     "  (0.0 where it stores none);\n"
                     "- XIC: the m/z of the most intense point inside the m/z window (the first of equally\n"
                     "  intense ones), not the spectrum's base peak (0.0 when the window holds no point);\n"
                     "- DAD chromatogram: the wavelength (nm) where the spectrum, drawn as straight lines\n"
                     "  between its points, is highest in the window, a window end included (-1.0 when\n"
                     "  the spectrum does not reach the window); see DADAnalysis.get_chromatogram;\n"
                     "- max plot: the wavelength of the spectrum's highest point in the window (-1.0 when\n"
                     "  the window holds no point).")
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
                 // The instance check runs before any of the four fields is read, so reducing an
                 // uninitialised point raises.
                 const auto &p = instance_of<SpectrumBasedChromatogramPoint>(self, "SpectrumBasedChromatogramPoint");
                 // The tuple order matches __init__'s four parameters. The int32 index goes back
                 // as an int and passes through to_int32 again when the copy is made.
                 return nb::make_tuple(self.type(),
                                       nb::make_tuple(p.spectrum_index, p.retention_time, p.intensity, p.base_x));
             })
        .def("__str__", based_text)
        .def("__repr__", based_text);

    // This runs only after every class in the module is bound, on the __reduce__ attribute as
    // looked up on the ValueRange class.
    check_bound_method_allocation(nb::type<ValueRange>().attr("__reduce__"));
}
