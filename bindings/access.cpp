// vorn_data_access.access: VornFile, the entry to reading a data file, and
// Measurement, one measurement with its metadata and its functions sorted by
// kind of analysis.
#include "description.h"
#include "index.h"
#include "qual_api.h"
#include "quan.h"
#include "support/property_names.h"
#include "support/pyconvert.h"
#include "support/support.h"
#include "support/trashcan.h"

#include "vorn/access/measurement.h"
#include "vorn/errors.h"
#include "vorn/index/function_index_block.h"
#include "vorn/index/jump_table.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"

#include <string>

namespace nb = nanobind;
using namespace vorn::py;

namespace {

struct VornFileObject {
    nb::object file_path;   // as the caller passed it
    nb::object reader;      // QelFileReader
    nb::object jump_table;  // JumpTable

    // Closes the file if it is still open; later reads that need the file
    // fail with the closed-file error, and the descriptor is never used again.
    void close() noexcept {
        if (!reader.is_valid()) return;
        try {
            nb::cast<vorn::Reader &>(reader).close();
        } catch (...) {
        }
    }
    ~VornFileObject() { close(); }

    JumpTableObject &table() const { return nb::cast<JumpTableObject &>(jump_table); }
};

// VornFile holds the path object its caller passed, so it takes part in
// garbage collection.
PyType_Slot file_slots[] = {
    {Py_tp_traverse, (void *) traverse_fields<VornFileObject, &VornFileObject::file_path, &VornFileObject::reader,
                                               &VornFileObject::jump_table>},
    {Py_tp_clear, (void *) none_fields<VornFileObject, &VornFileObject::file_path, &VornFileObject::reader,
                                        &VornFileObject::jump_table>},
    {0, nullptr},
};

struct MeasurementObject {
    nb::object measurement_index;  // MeasurementIndex
    nb::object index;              // the caller's index, as given
    nb::list qual_index_list;
    nb::list dad_index_list;
    nb::list quan_index_list;
    nb::list analog_index_list;

    MeasurementIndexRecord &record() const { return nb::cast<MeasurementIndexRecord &>(measurement_index); }
    vorn::AnalysisCounts counts() const {
        return {nb::len(qual_index_list), nb::len(dad_index_list), nb::len(quan_index_list),
                nb::len(analog_index_list)};
    }
};

// Measurement holds the index its caller passed, so it takes part in garbage
// collection. Its lists are the collector's to clear.
PyType_Slot measurement_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse,
     (void *) traverse_fields<MeasurementObject, &MeasurementObject::measurement_index, &MeasurementObject::index,
                              &MeasurementObject::qual_index_list, &MeasurementObject::dad_index_list,
                              &MeasurementObject::quan_index_list, &MeasurementObject::analog_index_list>},
    {Py_tp_clear,
     (void *) none_fields<MeasurementObject, &MeasurementObject::measurement_index, &MeasurementObject::index>},
    {0, nullptr},
};

// Measurement.__read: the function index block, each function sorted into
// the list of its kind.
void read_measurement(MeasurementObject &m, nb::handle reader) {
    vorn::Reader &r = instance_of<vorn::Reader>(reader, "QelFileReader");
    vorn::read_function_index_block(r, m.record().position, [&](vorn::Reader &, int64_t position) {
        nb::object function_index = make_function_index(reader, position);
        auto &rec = nb::cast<FunctionIndexRecord &>(function_index);
        switch (vorn::function_kind(rec.function_description())) {
            case vorn::FunctionKind::Qual: m.qual_index_list.append(function_index); break;
            case vorn::FunctionKind::Dad: m.dad_index_list.append(function_index); break;
            case vorn::FunctionKind::Quan: m.quan_index_list.append(function_index); break;
            case vorn::FunctionKind::Analog: m.analog_index_list.append(function_index); break;
        }
    });
}

nb::object make_measurement(nb::handle measurement_index, nb::handle index) {
    instance_of<MeasurementIndexRecord>(measurement_index, "MeasurementIndex");
    nb::object obj = nb::cast(MeasurementObject{nb::borrow(measurement_index), nb::borrow(index), {}, {}, {}, {}},
                              nb::rv_policy::move);
    auto &m = nb::cast<MeasurementObject &>(obj);
    read_measurement(m, m.record().reader);
    return obj;
}

// The path for opening: a str, or what os.fspath makes of a path object,
// in the file system's encoding as the os module encodes it (names that are
// no valid UTF-8 reach Python as lone surrogates and go back to their bytes).
std::string path_text(nb::handle file_path) {
    nb::object p = nb::steal(PyOS_FSPath(file_path.ptr()));
    if (!p.is_valid()) throw nb::python_error();
    if (!PyUnicode_Check(p.ptr())) throw vorn::TypeError("file_path must be a str or a path object naming one");
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(p.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    std::string path(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    if (path.find('\0') != std::string::npos) {
        // No file has such a name. The message is made here: the core's
        // message text would end at the null character.
        nb::object exc = nb::module_::import_("vorn_data_access.exception").attr("VornException");
        nb::object text = nb::steal(PyUnicode_Concat(nb::str("File not found: ").ptr(), p.ptr()));
        if (!text.is_valid()) throw nb::python_error();
        PyErr_SetObject(exc.ptr(), text.ptr());
        throw nb::python_error();
    }
    return path;
}

// The index-th FunctionIndex of one of a measurement's lists, for the
// analysis getters: the general exception "Index out of range" for an index
// below 0 or not below the list's length (negative indexes do not count from
// the end).
nb::object function_index_at(const nb::list &list, nb::handle index) {
    long long i = 0;
    const bool fits = index_value(index, i);  // may run __index__: nothing borrowed yet
    if (!fits || i < 0 || i >= static_cast<long long>(nb::len(list))) throw vorn::GeneralError("Index out of range");
    PyObject *item = PyList_GetItemRef(list.ptr(), static_cast<Py_ssize_t>(i));
    if (!item) throw nb::python_error();
    return nb::steal(item);
}

// InstrumentManufacturers of `common`, with its member cache; made at module
// load and kept for the life of the process.
EnumCache *manufacturers = nullptr;

// The factories of qual's analyses, taken from qual when this module loads.
const QualApi *qual_api = nullptr;

}  // namespace

NB_MODULE(access, m) {
    require_exceptions();
    // Everything the reading side is made of, loaded by name.
    m.attr("VornSymbols") = nb::module_::import_("vorn_data_access._internal._enum").attr("VornSymbols");
    nb::module_ index_module = nb::module_::import_("vorn_data_access._internal._index");
    m.attr("FunctionIndex") = index_module.attr("FunctionIndex");
    m.attr("JumpTable") = index_module.attr("JumpTable");
    m.attr("DetectorTypes") = nb::module_::import_("vorn_data_access._internal._description").attr("DetectorTypes");
    m.attr("QelFileReader") = nb::module_::import_("vorn_data_access._internal._reader").attr("QelFileReader");
    m.attr("VornException") = nb::module_::import_("vorn_data_access.exception").attr("VornException");
    nb::module_ qual_module = nb::module_::import_("vorn_data_access.qual");
    m.attr("QualAnalysis") = qual_module.attr("QualAnalysis");
    m.attr("DADAnalysis") = qual_module.attr("DADAnalysis");
    nb::module_ quan_module = nb::module_::import_("vorn_data_access.quan");
    m.attr("QuanAnalysis") = quan_module.attr("QuanAnalysis");
    m.attr("AnalogAnalysis") = quan_module.attr("AnalogAnalysis");
    qual_api = &load_qual_api();
    manufacturers = new EnumCache(nb::module_::import_("vorn_data_access.common").attr("InstrumentManufacturers"));

    // ------------------------------------------------------------- VornFile
    nb::class_<VornFileObject>(m, "VornFile", nb::type_slots(file_slots))
        .def(
            "__init__",
            [](VornFileObject *self, nb::object file_path) {
                // A failure after the reader exists drops the reader, which
                // closes the file.
                nb::object reader = nb::cast(new vorn::Reader(path_text(file_path)), nb::rv_policy::take_ownership);
                nb::object jump_table = make_jump_table(reader);
                new (self) VornFileObject{std::move(file_path), std::move(reader), std::move(jump_table)};
            },
            nb::arg("file_path"))
        .def("close", [](VornFileObject &f) { f.close(); })
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def(
            "__exit__",
            [](VornFileObject &f, nb::handle, nb::handle, nb::handle) {
                f.close();
                return nb::none();
            },
            nb::arg("ex_type").none(), nb::arg("ex_value").none(), nb::arg("trace").none())
        .def_prop_ro("file_path", [](const VornFileObject &f) { return f.file_path; })
        .def("__str__", [](const VornFileObject &f) { return nb::str(f.file_path); })
        .def("__repr__", [](const VornFileObject &f) { return nb::str(f.file_path); })
        .def("get_file_format_version",
             [](const VornFileObject &f) {
                 const auto &t = f.table().table;
                 return vorn::version_text(t.major_version, t.minor_version, t.revision_version);
             })
        .def("get_converter_version",
             [](const VornFileObject &f) {
                 const auto &t = f.table().table;
                 return vorn::version_text(t.major_lib_version, t.minor_lib_version, t.revision_lib_version);
             })
        .def("get_measurement_count", [](const VornFileObject &f) { return f.table().num_measurements.value_or(0); })
        .def(
            "get_measurement",
            [](const VornFileObject &f, nb::handle index) {
                const JumpTableObject &jt = f.table();
                long long i = 0;
                const bool fits = index_value(index, i);
                const long long n = jt.num_measurements.value_or(0);
                if (!fits || i < 0 || i >= n) throw vorn::VornError("Index out of range");
                // The list is the caller's to change: an index within the
                // stored count may still lie beyond what the list holds now.
                // The entry is taken as a strong reference, so nothing the
                // measurement's reading runs can free it.
                const nb::object list = jt.measurement_index_list;
                PyObject *entry = nullptr;
                if (list.is_valid() && PyList_Check(list.ptr())) {
                    entry = PyList_GetItemRef(list.ptr(), static_cast<Py_ssize_t>(i));
                    if (!entry) {
                        if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw nb::python_error();
                        PyErr_Clear();
                    }
                }
                if (!entry) throw vorn::VornError("Index out of range");
                return make_measurement(nb::steal(entry), index);
            },
            nb::arg("index"))
        .def_prop_ro("_VornFile__file_path", [](const VornFileObject &f) { return f.file_path; })
        .def_prop_ro("_VornFile__reader", [](const VornFileObject &f) { return f.reader; })
        .def_prop_ro("_VornFile__jump_table", [](const VornFileObject &f) { return f.jump_table; });
    free_through_trashcan<VornFileObject>();

    // ---------------------------------------------------------- Measurement
    nb::class_<MeasurementObject> measurement(m, "Measurement", nb::type_slots(measurement_slots));
    free_through_trashcan<MeasurementObject>();
    measurement
        .def_static("_Measurement__create_instance", &make_measurement, nb::arg("measurement_index"),
                    nb::arg("index"))
        .def(
            "_Measurement__read", [](MeasurementObject &self, nb::handle reader) { read_measurement(self, reader); },
            nb::arg("reader"))
        .def_prop_ro("_Measurement__measurement_index", [](const MeasurementObject &s) { return s.measurement_index; })
        .def_prop_ro("_Measurement__index", [](const MeasurementObject &s) { return s.index; })
        .def_prop_ro("_Measurement__qual_index_list", [](const MeasurementObject &s) { return s.qual_index_list; })
        .def_prop_ro("_Measurement__dad_index_list", [](const MeasurementObject &s) { return s.dad_index_list; })
        .def_prop_ro("_Measurement__quan_index_list", [](const MeasurementObject &s) { return s.quan_index_list; })
        .def_prop_ro("_Measurement__analog_index_list",
                     [](const MeasurementObject &s) { return s.analog_index_list; })
        .def("get_qual_analysis_count", [](const MeasurementObject &s) { return nb::len(s.qual_index_list); })
        .def("get_dad_analysis_count", [](const MeasurementObject &s) { return nb::len(s.dad_index_list); })
        .def("get_quan_analysis_count", [](const MeasurementObject &s) { return nb::len(s.quan_index_list); })
        .def("get_analog_analysis_count", [](const MeasurementObject &s) { return nb::len(s.analog_index_list); })
        .def_prop_ro("index", [](const MeasurementObject &s) { return s.index; })
        .def(
            "get_qual_analysis",
            [](const MeasurementObject &s, nb::handle index) {
                return qual_api_call(qual_api->make_qual_analysis, function_index_at(s.qual_index_list, index), index);
            },
            nb::arg("index"))
        .def(
            "get_dad_analysis",
            [](const MeasurementObject &s, nb::handle index) {
                return qual_api_call(qual_api->make_dad_analysis, function_index_at(s.dad_index_list, index), index);
            },
            nb::arg("index"));
    // Metadata: the fields of the measurement's description, converted here
    // as the description record shows them (the supplemental dictionary and
    // the date-time are the record's own objects).
#define VORN_METADATA(name, convert)                                  \
    measurement.def_prop_ro(#name, [](const MeasurementObject &s) {  \
        return convert(s.record().measurement_description().name); \
    })
    VORN_METADATA(hash, text_or_none);
    VORN_METADATA(sample_name, text_or_none);
    VORN_METADATA(sample_id, text_or_none);
    VORN_METADATA(acquisition_method_file_name, text_or_none);
    VORN_METADATA(dilution_factor, float_or_none);
    VORN_METADATA(injection_volume, float_or_none);
    VORN_METADATA(original_file_path, text_or_none);
    VORN_METADATA(instrument_product_name, text_or_none);
    VORN_METADATA(measurement_user_name, text_or_none);
    VORN_METADATA(plate_code, text_or_none);
    VORN_METADATA(well_code, text_or_none);
    // The record's own date-time object: made on first access (by either
    // side) and the same object afterwards.
    measurement.def_prop_ro("measurement_date_time", [](const MeasurementObject &s) -> nb::object {
        vorn::MeasurementDescription &d = s.record().measurement_description();
        if (!d.measurement_date_time) return nb::none();
        return field_object(d.python_fields, "measurement_date_time",
                            [&] { return datetime_object(*d.measurement_date_time); });
    });
    measurement.def_prop_ro("instrument_manufacturer", [](const MeasurementObject &s) {
        return member_or_none(*manufacturers, s.record().measurement_description().instrument_manufacturer);
    });
    VORN_METADATA(source_file_definition, text_or_none);
    VORN_METADATA(supplemental_properties, supplemental_dict);
#undef VORN_METADATA
    auto measurement_text = [](const MeasurementObject &s) {
        return vorn::measurement_text(s.record().measurement_description(), s.counts());
    };
    measurement.def("__str__", measurement_text).def("__repr__", measurement_text);

    // Quantitative and analog analyses: a new analysis, with its chromatogram
    // read, on every call.
    measurement
        .def(
            "get_quan_analysis",
            [](const MeasurementObject &s, nb::handle index) {
                return make_quan_analysis(function_index_at(s.quan_index_list, index), index);
            },
            nb::arg("index"))
        .def(
            "get_analog_analysis",
            [](const MeasurementObject &s, nb::handle index) {
                return make_analog_analysis(function_index_at(s.analog_index_list, index), index);
            },
            nb::arg("index"));

    // Last: every property of the classes bound above gets its name.
    vorn::py::name_properties(m);
}
