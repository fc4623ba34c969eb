// vorn_data_access._internal._index: the file header and jump table, the
// stored conversion options and the index records through which every later
// read finds its data. The records hold the file's QelFileReader object and
// their description objects; the reading is done by the core (vorn/index).
#include "index.h"

#include "description.h"
#include "support/pyconvert.h"
#include "support/support.h"
#include "support/trashcan.h"
#include "support/values.h"
#include "vorn/errors.h"
#include "vorn/index/conversion_options.h"
#include "vorn/index/index_records.h"
#include "vorn/index/jump_table.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"

#include <cstring>
#include <string>
#include <utility>

namespace nb = nanobind;
using namespace vorn::py;

namespace {

// The index records hold the reader a caller handed in, so they take part in
// garbage collection.
template <class Record>
PyType_Slot record_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse, (void *) traverse_fields<Record, &Record::reader, &Record::description>},
    {Py_tp_clear, (void *) clear_fields<Record, &Record::reader, &Record::description>},
    {0, nullptr},
};

// A caller may store any object as the table's conversion options, the table
// itself included: the collector sees the table's objects.
PyType_Slot jump_table_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse, (void *) traverse_fields<JumpTableObject, &JumpTableObject::conversion_options,
                                               &JumpTableObject::measurement_index_list>},
    {Py_tp_clear, (void *) clear_fields<JumpTableObject, &JumpTableObject::conversion_options,
                                        &JumpTableObject::measurement_index_list>},
    {0, nullptr},
};

}  // namespace

VORN_MODULE(_index, m, "vorn_data_access.exception", "vorn_data_access._internal._description",
            "vorn_data_access._internal._enum", "builtins", "hashlib") {
    require_exceptions();
    // Names the module stands on, imported by name.
    nb::module_ description = nb::module_::import_("vorn_data_access._internal._description");
    nb::module_ enums = nb::module_::import_("vorn_data_access._internal._enum");
    nb::module_ exception = nb::module_::import_("vorn_data_access.exception");
    // The description, enumeration and exception classes are re-exported under this module's own
    // names, so code that looks them up here gets the very objects the other modules define. The
    // records made below hold instances of these description classes.
    m.attr("MeasurementDescription") = description.attr("MeasurementDescription");
    m.attr("FunctionDescription") = description.attr("FunctionDescription");
    m.attr("InternalSpectrumDescription") = description.attr("InternalSpectrumDescription");
    m.attr("VornSymbols") = enums.attr("VornSymbols");
    m.attr("VornException") = exception.attr("VornException");
    m.attr("VornVersionException") = exception.attr("VornVersionException");
    // hashlib is exposed as a module attribute only. hashlib_md5 looks md5 up through
    // import_module and keeps it in the interpreter's state, not through this attribute.
    m.attr("hashlib") = nb::module_::import_("hashlib");
    // Runs after _description was imported above, because the description types it resolves are
    // registered by that module's load.
    resolve_description_types();

    // The conversion options class refuses construction from Python. Its instances come only from
    // _VornInternalConversionOptions__create_instance, which starts from default options.
    auto refused = nb::type_slots(refused_construction_slots);

    // ------------------------------------------------------------ JumpTable
    nb::class_<JumpTableObject> jump_table(m, "JumpTable", nb::type_slots(jump_table_slots));
    // Freeing goes through the trashcan helper because a table holds a list of records, each
    // holding further objects. Releasing a long chain then does not recurse once per level.
    free_through_trashcan<JumpTableObject>();
    // The current format version is stored as mangled class attributes, so code inside a class
    // named JumpTable reads it as self.__current_major and self.__current_minor.
    jump_table.attr("_JumpTable__current_major") = vorn::JumpTable::current_major;
    jump_table.attr("_JumpTable__current_minor") = vorn::JumpTable::current_minor;
    // _JumpTable__create_instance makes a table and reads the header, jump table and index block
    // from a reader standing at offset 0. _JumpTable__read does the same into an existing table,
    // and _JumpTable__read_measurement_index reads only the index block. The position and count
    // properties go through int_or_none, so a value the file never set reads as None.
    jump_table
        .def_static(
            "_JumpTable__create_instance",
            [](nb::handle reader) { return make_jump_table(reader); },
            nb::arg("reader"))
        .def(
            "_JumpTable__read", [](JumpTableObject &jt, nb::handle reader) { read_jump_table(jt, reader); },
            nb::arg("reader"))
        .def(
            "_JumpTable__read_measurement_index",
            [](JumpTableObject &jt, nb::handle reader) { read_measurement_index(jt, reader); }, nb::arg("reader"))
        .def_prop_ro("_JumpTable__major_version", [](const JumpTableObject &o) { return o.table.major_version; })
        .def_prop_ro("_JumpTable__minor_version", [](const JumpTableObject &o) { return o.table.minor_version; })
        .def_prop_ro("_JumpTable__revision_version",
                     [](const JumpTableObject &o) { return o.table.revision_version; })
        .def_prop_ro("_JumpTable__major_lib_version",
                     [](const JumpTableObject &o) { return o.table.major_lib_version; })
        .def_prop_ro("_JumpTable__minor_lib_version",
                     [](const JumpTableObject &o) { return o.table.minor_lib_version; })
        .def_prop_ro("_JumpTable__revision_lib_version",
                     [](const JumpTableObject &o) { return o.table.revision_lib_version; })
        .def_prop_ro("_JumpTable__jump_table_position",
                     [](const JumpTableObject &o) { return int_or_none(o.table.jump_table_position); })
        .def_prop_ro("_JumpTable__measurement_index_position",
                     [](const JumpTableObject &o) { return int_or_none(o.table.measurement_index_position); })
        .def_prop_ro("_JumpTable__user_def_bytes_position",
                     [](const JumpTableObject &o) { return int_or_none(o.table.user_def_bytes_position); })
        .def_prop_ro("_JumpTable__num_measurements",
                     [](const JumpTableObject &o) { return int_or_none(o.num_measurements); })
        .def_prop_ro("_JumpTable__measurement_index_list",
                     [](const JumpTableObject &o) { return or_none(o.measurement_index_list); });
    // The table's one public field: callers may replace it with any object or
    // delete it, which leaves it unset as in a file older than format 3.3.
    // One the collector cleared raises ReferenceError when read or deleted
    // (not the AttributeError of an unset one); setting it makes it whole.
    // The field takes its new value before the old one is released.
    jump_table.attr("conversion_options") = nb::module_::import_("builtins").attr("property")(
        nb::cpp_function([](const JumpTableObject &o) {
            // An unset field is a null object and raises AttributeError here. A field the
            // collector cleared still carries its mark, so it passes this check and held() raises
            // ReferenceError instead.
            if (!o.conversion_options.is_valid()) no_attribute("JumpTable", "conversion_options");
            return held(o.conversion_options);
        }),
        nb::cpp_function(
            [](JumpTableObject &o, nb::handle value) {
                // The old value stays alive in `old` until the setter returns, so its release,
                // which may run Python code, happens only once the field already holds the new
                // value. None is accepted as a value.
                const nb::object old = std::exchange(o.conversion_options, nb::borrow(value));
            },
            nb::arg("self"), nb::arg("value").none()),
        nb::cpp_function([](JumpTableObject &o) {
            // Deleting twice raises AttributeError the second time, because the first delete
            // leaves the field a null object.
            if (!o.conversion_options.is_valid()) no_attribute("JumpTable", "conversion_options");
            // Called only for its check: a cleared field raises ReferenceError here and stays
            // untouched, rather than being silently emptied.
            held(o.conversion_options);
            // The field becomes a null object, which reads as unset. The old value is released at
            // the end of the deleter, after the field is already empty.
            const nb::object old = std::exchange(o.conversion_options, nb::object());
        }));

    // ---------------------------------------------------- MeasurementIndex
    nb::class_<MeasurementIndexRecord>(m, "MeasurementIndex", nb::type_slots(record_slots<MeasurementIndexRecord>))
        .def_static("_MeasurementIndex__create_instance", &make_measurement_index, nb::arg("reader"))
        .def("_MeasurementIndex__read",
             [](MeasurementIndexRecord &rec) {
                 // A failure on the leading position keeps the objects made
                 // of the description's fields. The description and the
                 // reader as strong references: storing the entries into a
                 // dictionary Python holds may run Python code.
                 const nb::object description = held(rec.description), reader_object = held(rec.reader);
                 // Both casts work on the strong references taken above. The description record
                 // and the reader therefore outlive any Python code that storing the entries may
                 // run.
                 RecordObject<vorn::MeasurementDescription> &d = record_object<vorn::MeasurementDescription>(description);
                 vorn::Reader &reader = nb::cast<vorn::Reader &>(reader_object);
                 // The same flag goes to the entry reader and to read_record. read_record can then
                 // tell how far the entry reader had got when a failure arrives, and decide what
                 // it keeps.
                 bool begun = false;
                 read_record(d, [&](vorn::MeasurementDescription &record) {
                     // The position is stored only once the entry has been read in full. A failure
                     // leaves the record's earlier position in place.
                     rec.position = vorn::read_measurement_entry(reader, record, &begun);
                 }, &begun);
             })
        .def_prop_ro("_MeasurementIndex__reader", [](const MeasurementIndexRecord &r) { return held(r.reader); })
        .def_prop_ro("_MeasurementIndex__position", [](const MeasurementIndexRecord &r) { return r.position; })
        .def_prop_ro("_MeasurementIndex__measurement_description",
                     [](const MeasurementIndexRecord &r) { return held(r.description); });
    // Freeing goes through the trashcan helper, as for the jump table, so chains of records
    // release their objects without deep recursion.
    free_through_trashcan<MeasurementIndexRecord>();

    // ------------------------------------------------------- FunctionIndex
    nb::class_<FunctionIndexRecord>(m, "FunctionIndex", nb::type_slots(record_slots<FunctionIndexRecord>))
        .def_static(
            "_FunctionIndex__create_instance",
            [](nb::handle reader, Number<int64_t> position) { return make_function_index(reader, position.value); },
            nb::arg("reader"), nb::arg("position"))
        .def_prop_ro("_FunctionIndex__reader", [](const FunctionIndexRecord &r) { return held(r.reader); })
        .def_prop_ro("_FunctionIndex__position",
                     [](const FunctionIndexRecord &r) { return position_object(r.position); })
        .def_prop_ro("_FunctionIndex__function_description",
                     [](const FunctionIndexRecord &r) { return held(r.description); });
    // Freeing goes through the trashcan helper, as for the jump table and the measurement records.
    free_through_trashcan<FunctionIndexRecord>();

    // ------------------------------------------------------- SpectrumIndex
    nb::class_<SpectrumIndexRecord>(m, "SpectrumIndex", nb::type_slots(record_slots<SpectrumIndexRecord>))
        .def_static(
            "_SpectrumIndex__create_instance",
            [](nb::handle reader, Number<int64_t> position, Number<int64_t> index) {
                // The description is read at the reader's current position, not at `position`. The
                // profile position starts at 0, meaning none, until
                // _SpectrumIndex__set_profile_position sets it.
                return make_spectrum_index(reader, position, index);
            },
            nb::arg("reader"), nb::arg("position"), nb::arg("index"))
        .def(
            "_SpectrumIndex__set_profile_position",
            [](SpectrumIndexRecord &r, Number<int64_t> position) { r.profile_position = position.value; },
            nb::arg("position"))
        .def_prop_ro("_SpectrumIndex__reader", [](const SpectrumIndexRecord &r) { return held(r.reader); })
        .def_prop_ro("_SpectrumIndex__position",
                     [](const SpectrumIndexRecord &r) { return position_object(r.position); })
        .def_prop_ro("_SpectrumIndex__spectrum_description",
                     [](const SpectrumIndexRecord &r) { return held(r.description); })
        .def_prop_ro("_SpectrumIndex__profile_position",
                     [](const SpectrumIndexRecord &r) { return position_object(r.profile_position); });
    // Freeing goes through the trashcan helper, as for the other index records.
    free_through_trashcan<SpectrumIndexRecord>();

    // ------------------------------------------ VornInternalConversionOptions
    using Options = vorn::ConversionOptions;
// Defines a read-only property that returns the field as it is. For example,
// VORN_OPTION(keep_only_ms1) defines _VornInternalConversionOptions__keep_only_ms1.
#define VORN_OPTION(name) \
    def_prop_ro("_VornInternalConversionOptions__" #name, [](const Options &o) { return o.name; })
// Defines a read-only property for a field that may be unset: int_or_none turns an unset value
// into None and a set one into its int.
#define VORN_OPTIONAL(name) \
    def_prop_ro("_VornInternalConversionOptions__" #name, [](const Options &o) { return int_or_none(o.name); })
    // _VornInternalConversionOptions__read fills the options from the reader's current position.
    // instance_of refuses any object that is not a QelFileReader and names that class in its
    // error.
    nb::class_<Options>(m, "VornInternalConversionOptions", refused)
        .def_static("_VornInternalConversionOptions__create_instance",
                    [] { return make_instance(Options{}); })
        .def(
            "_VornInternalConversionOptions__read",
            [](Options &o, nb::handle reader) { o.read(instance_of<vorn::Reader>(reader, "QelFileReader")); },
            nb::arg("reader"))
        .VORN_OPTIONAL(desired_analysis_type_id)
        .VORN_OPTION(keep_only_ms1)
        .VORN_OPTION(keep_profile_spectra)
        .VORN_OPTIONAL(desired_quan_analysis_type_id)
        .VORN_OPTION(keep_last_ms_function_in_mse)
        .VORN_OPTION(mz_accuracy_power)
        .VORN_OPTION(rt_accuracy_power)
        .VORN_OPTION(ms_intensity_accuracy_power)
        .VORN_OPTION(dad_intensity_accuracy_power)
        .VORN_OPTION(analog_intensity_accuracy_power)
        .VORN_OPTION(use_specified_chromatogram_intensity_precision);
#undef VORN_OPTION
#undef VORN_OPTIONAL
}
