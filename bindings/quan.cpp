// vorn_data_access.quan: QuanAnalysis (one SRM transition or SIM channel of
// a mass-spectrometric detector) and AnalogAnalysis (one channel of any other
// detector). Each decodes its chromatogram once, when it is made, and keeps
// the point list; every other value is read, at each access, from the
// function's quantitative description. Nothing here touches the file after
// creation.
#include "description.h"
#include "index.h"
#include "analysis_api.h"
#include "support/pyconvert.h"
#include "support/support.h"
#include "support/trashcan.h"
#include "support/values.h"

#include "vorn/analysis/quan.h"
#include "vorn/decode/decoders.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"

#include <memory>
#include <string>
#include <utility>

namespace nb = nanobind;
using namespace vorn::py;

namespace {

// A QuanAnalysis or AnalogAnalysis holds its function's FunctionIndex, its
// index as its maker gave it, the file's QelFileReader and the point list of
// its chromatogram, decoded when it was made.
struct QuanAnalysisFields {
    nb::object function_index;  // FunctionIndex
    nb::object index;           // as the maker gave it
    nb::object reader;          // QelFileReader: the function index's
    nb::object chromatogram;    // list of ChromatogramPoint

    // The function index record; ReferenceError once the collector cleared
    // the analysis.
    FunctionIndexRecord &record() const { return nb::cast<FunctionIndexRecord &>(held(function_index)); }
};
// One C++ type per Python class.
struct QuanAnalysis : QuanAnalysisFields {};
struct AnalogAnalysis : QuanAnalysisFields {};

// The FunctionIndex behind `function_index`; any other object, and a
// FunctionIndex that __new__ made and nothing initialised, raises the
// AttributeError that asking it for the record's reader gives.
FunctionIndexRecord &function_index_record(nb::handle function_index) {
    return record_behind<FunctionIndexRecord>(function_index, "_FunctionIndex__reader");
}

// __read: the chromatogram record at the function's data position, decoded
// in C++ and made into one new list of ChromatogramPoint.
nb::object read_chromatogram_points(nb::handle reader, vorn::FilePosition position) {
    vorn::decode::Points points;
    vorn::read_function_chromatogram(nb::cast<vorn::Reader &>(reader), position, points);
    return make_chromatogram_points(points.x.data(), points.y.data(), points.size());
}

// __create_instance(function_index, index) of either class: the fields set
// from the function index, the chromatogram read; a failure of the read
// makes no object.
template <class Analysis>
nb::object make_quan_kind(nb::handle function_index, nb::handle index) {
    nb::object owner = nb::borrow(function_index);  // keeps the record alive during the read
    FunctionIndexRecord &record = function_index_record(owner);
    nb::object reader = held(record.reader);  // a cleared function index: ReferenceError
    nb::object points = read_chromatogram_points(reader, record.position);
    Analysis analysis;
    analysis.function_index = std::move(owner);
    analysis.index = nb::borrow(index);
    analysis.reader = std::move(reader);
    analysis.chromatogram = std::move(points);
    return make_instance(std::move(analysis));
}

// QuanAnalysis.__create_instance: one SRM transition or SIM channel.
nb::object make_quan_analysis(nb::handle function_index, nb::handle index) {
    return make_quan_kind<QuanAnalysis>(function_index, index);
}

// AnalogAnalysis.__create_instance: one analog channel.
nb::object make_analog_analysis(nb::handle function_index, nb::handle index) {
    return make_quan_kind<AnalogAnalysis>(function_index, index);
}

// Enumerations of common with their member caches; made at module load,
// kept in the interpreter's state (support/kept.h).
struct Enums {
    EnumCache quan_analysis, compound, polarity;
};
KeptData<Enums> enums;

// The function's quantitative description, kept alive by the returned
// pointer. A qualitative function has none: AttributeError as for the record
// field.
std::shared_ptr<vorn::QuanDescription> description_of(const QuanAnalysisFields &a) {
    std::shared_ptr<vorn::QuanDescription> d = a.record().function_description().quan_description;
    if (!d) no_attribute("FunctionDescription", "_FunctionDescription__quan_description");
    return d;
}

// The quantitative description's own dictionary, the one its object shows,
// shared by every analysis of the function. The object itself is made only
// when asked for. The function description is held while the dictionary is
// made (which may run Python code); one the collector cleared raises
// ReferenceError.
nb::object supplemental_of(const QuanAnalysisFields &a) {
    const nb::object description = held(a.record().description);
    return quan_supplemental_dict(record_object<vorn::FunctionDescription>(description));
}

// The analysis's index as str() writes it, in UTF-8. Taken before any
// reference into a record is held: str() of an index given to the factory
// may run Python (guarded: support/parking.h). A str may hold lone
// surrogates, which strict UTF-8 cannot carry: they pass as their three
// bytes and come back in display_text.
std::string index_text(const QuanAnalysisFields &a) {
    const nb::object index = held(a.index);  // a strong reference while str() runs
    const nb::object text = str_of(index);
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// A display text made of index_text and the description's texts (valid
// UTF-8) as a str, the index's lone surrogates included.
nb::str display_text(const std::string &text) {
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

PyType_Slot analysis_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse, (void *) traverse_fields<QuanAnalysisFields, &QuanAnalysisFields::function_index,
                                               &QuanAnalysisFields::index, &QuanAnalysisFields::reader,
                                               &QuanAnalysisFields::chromatogram>},
    {Py_tp_clear, (void *) clear_fields<QuanAnalysisFields, &QuanAnalysisFields::function_index,
                                         &QuanAnalysisFields::index, &QuanAnalysisFields::reader,
                                         &QuanAnalysisFields::chromatogram>},
    {0, nullptr},
};


// What both classes have: the factory, __read, the four private fields, and
// the first two public properties.
template <class Analysis>
nb::class_<Analysis> bind_analysis(nb::module_ &m, const char *name, nb::object (*make)(nb::handle, nb::handle),
                                   const char *doc) {
    const std::string p = std::string("_") + name + "__";
    nb::class_<Analysis> cls(m, name, nb::type_slots(analysis_slots), doc);
    free_through_trashcan<Analysis>();
    cls.def_static((p + "create_instance").c_str(), make, nb::arg("function_index").none(),
                    nb::arg("index").none())
        .def((p + "read").c_str(),
             [](Analysis &a) {
                 // The new list replaces the old one only once it is complete.
                 const vorn::FilePosition position = a.record().position;
                 const nb::object reader = held(a.reader);
                 nb::object points = read_chromatogram_points(reader, position);
                 a.chromatogram = std::move(points);
             })
        .def_prop_ro((p + "function_index").c_str(), [](const Analysis &a) { return or_none(a.function_index); })
        .def_prop_ro((p + "index").c_str(), [](const Analysis &a) { return or_none(a.index); })
        .def_prop_ro((p + "reader").c_str(), [](const Analysis &a) { return or_none(a.reader); })
        .def_prop_ro((p + "chromatogram").c_str(), [](const Analysis &a) { return or_none(a.chromatogram); })
        .def_prop_ro("index", [](const Analysis &a) { return or_none(a.index); },
                     "The analysis's index among the measurement's analyses of its kind, as passed to the\n"
                     "Measurement getter.")
        .def_prop_ro("chromatogram_points", [](const Analysis &a) { return or_none(a.chromatogram); },
                     "The chromatogram as a list of ChromatogramPoint (module common) in stored order:\n"
                     "retention time in minutes, intensity as stored. Read when the analysis was made; the\n"
                     "same list object at every access (empty when the file stores no points).");
    return cls;
}

}  // namespace

VORN_MODULE(quan, m, "vorn_data_access.common") {
    m.doc() =
        "Quantitative and analog analyses of a measurement, made by Measurement.get_quan_analysis\n"
        "and Measurement.get_analog_analysis.\n\n"
        "QuanAnalysis is one SRM transition or SIM channel of a mass spectrometer, with its compound\n"
        "data; AnalogAnalysis is one channel of any other detector. Each reads its chromatogram when\n"
        "it is made and keeps it, so it stays usable after its VornFile is closed or released. The\n"
        "module also holds QuanAnalysisTypes (from module common).";
    // The module stands on common alone: its enumerations and point type.
    nb::module_ common = nb::module_::import_("vorn_data_access.common");
    m.attr("QuanAnalysisTypes") = common.attr("QuanAnalysisTypes");
    enums.keep("quan.enums", Enums{EnumCache(common.attr("QuanAnalysisTypes")),
                                   EnumCache(common.attr("CompoundTypes")), EnumCache(common.attr("PolarityTypes"))});
    resolve_value_types();

    // ---------------------------------------------------------- QuanAnalysis
    nb::class_<QuanAnalysis> quan = bind_analysis<QuanAnalysis>(
        m, "QuanAnalysis", &make_quan_analysis,
        "One SRM transition or SIM channel of a measurement: its chromatogram and compound data.\n\n"
        "Made by Measurement.get_quan_analysis; calling QuanAnalysis() raises Exception. The\n"
        "chromatogram is read when the analysis is made; the other properties give what the file's\n"
        "description of the function stores (None where it stores nothing). str() is\n"
        "\"[index] SRM, <compound>, <q1> > <q3>\" for an SRM transition and\n"
        "\"[index] SIM, <compound>[, <extract value>[ +/- <tolerance>]]\" otherwise. It cannot be\n"
        "pickled or copied (TypeError).");
#define VORN_QUAN(name, field, convert, doc) \
    quan.def_prop_ro(#name, [](const QuanAnalysis &a) { return convert(description_of(a)->field); }, doc)
    VORN_QUAN(collision_energy, collision_energy, float_or_none, "The collision energy (float) as stored, or None.");
    VORN_QUAN(compound_name, compound_name, text_or_none, "The compound's name (str), or None.");
    VORN_QUAN(q1, q1, float_or_none, "The Q1 m/z of an SRM transition (float), or None.");
    VORN_QUAN(q3, q3, float_or_none, "The Q3 m/z of an SRM transition (float), or None.");
    VORN_QUAN(estimated_retention_time, estimated_retention_time, float_or_none,
              "The compound's expected retention time in minutes (float), or None.");
    VORN_QUAN(extract_value, extract_value, float_or_none, "The extracted m/z of a SIM channel (float), or None.");
    VORN_QUAN(extract_tolerance, extract_tolerance, float_or_none,
              "The tolerance around extract_value (float, m/z), or None.");
    VORN_QUAN(quan_analysis_type, quan_analysis_type, enums->quan_analysis.get,
              "The kind of analysis, a QuanAnalysisTypes value (SRM or SIM; NA when not stored).");
    VORN_QUAN(compound_type, compound_type, enums->compound.get,
              "The compound's role, a CompoundTypes value (ISTD, REFERENCE, BOTH; UNKNOWN when not stored).");
    VORN_QUAN(polarity, polarity_type, enums->polarity.get,
              "The ion polarity, a PolarityTypes value (NA when not stored).");
    VORN_QUAN(concentration, concentration, float_or_none, "The compound's concentration (float) as stored, or None.");
    quan.def_prop_ro("supplemental_properties", [](const QuanAnalysis &a) { return supplemental_of(a); },
              "Further properties as stored, a dict from str to str (empty when there are none); the\n"
              "description's own dict, shared by every analysis that the same Measurement object makes\n"
              "for the function.");
#undef VORN_QUAN
    auto quan_text = [](const QuanAnalysis &a) {
        const std::string index = index_text(a);
        return display_text(vorn::quan_analysis_text(index, *description_of(a), &float_text));
    };
    quan.def("__str__", quan_text).def("__repr__", quan_text);

    // -------------------------------------------------------- AnalogAnalysis
    nb::class_<AnalogAnalysis> analog = bind_analysis<AnalogAnalysis>(
        m, "AnalogAnalysis", &make_analog_analysis,
        "One analog channel (a detector other than a mass spectrometer) of a measurement: its\n"
        "chromatogram and its description text.\n\n"
        "Made by Measurement.get_analog_analysis; calling AnalogAnalysis() raises Exception. The\n"
        "chromatogram is read when the analysis is made. str() is \"[index] <description>\". It cannot\n"
        "be pickled or copied (TypeError).");
    analog
        .def_prop_ro("description",
                     [](const AnalogAnalysis &a) { return text_or_none(description_of(a)->compound_name); },
                     "The channel's description text (str), or None.")
        .def_prop_ro("supplemental_properties",
                     [](const AnalogAnalysis &a) { return supplemental_of(a); },
                     "Further properties as stored, a dict from str to str (empty when there are none); the\n"
                     "description's own dict, shared by every analysis that the same Measurement object\n"
                     "makes for the function.");
    auto analog_text = [](const AnalogAnalysis &a) {
        const std::string index = index_text(a);
        return display_text(vorn::analog_analysis_text(index, *description_of(a)));
    };
    analog.def("__str__", analog_text).def("__repr__", analog_text);

    // The factories that access calls from C++ (bindings/analysis_api.h); the
    // table lives as long as the process.
    static const QuanApi api{&factory_entry<&make_quan_analysis>, &factory_entry<&make_analog_analysis>};
    publish_api(m, api, kQuanApiCapsule);
}
