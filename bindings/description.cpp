// vorn_data_access._internal._description: the nine description record
// classes, each bound on a RecordObject (description.h) that holds a core
// record. Every field is reached under its class-private name
// (`_MeasurementDescription__sample_name`); absent values
// show as the field's class default (None, an enumeration's NA member, the
// integer 0), and a field without a default raises AttributeError until set.
#include "description.h"
#include "support/pyconvert.h"
#include "support/support.h"
#include "support/trashcan.h"
#include "support/values.h"

#include "vorn/errors.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"


#include <string>

namespace nb = nanobind;
using namespace nb::literals;
using namespace vorn::py;

namespace {

// Enumeration classes of _enum and common, with their member caches. Made once
// at module load, kept in the interpreter's state (support/kept.h).
struct Enums {
    EnumCache detector, vendor, triple_q, manufacturer, polarity, spectrum, quan_analysis, compound;
};
KeptData<Enums> enums;

// --- field values to Python ---------------------------------------------------

// A field's value as Python shows it: None when absent.
nb::object py(const std::optional<std::string> &v) { return text_or_none(v); }
nb::object py(const std::optional<double> &v) { return float_or_none(v); }
nb::object py(const std::optional<int32_t> &v) { return int_or_none(v); }
nb::object py(const std::optional<uint16_t> &v) { return int_or_none(v); }
nb::object py(const std::optional<bool> &v) { return bool_or_none(v); }
nb::object py(const std::optional<vorn::StoredRange> &v) {
    if (!v) return nb::none();
    return make_instance(ValueRange{v->min, v->max});
}
nb::object py(const std::optional<std::vector<int32_t>> &v) { return number_list_or_none(v); }
nb::object py(const std::optional<std::vector<double>> &v) { return number_list_or_none(v); }
// A float field whose absence shows as the integer 0.
nb::object number_or_zero(const std::optional<double> &v) {
    return v ? nb::object(nb::float_(*v)) : nb::object(nb::int_(0));
}

// A qualitative description's core condition list or condition list, of the
// description's objects of its nested records.
nb::object record_list(RecordObject<vorn::QualDescription> &w, bool conditions) {
    const std::shared_ptr<vorn::QualDescription> q = w.record;
    const std::size_t n =
        conditions ? q->unique_acquisition_condition_list->size() : q->unique_acquisition_core_condition_list->size();
    std::vector<nb::object> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        items.push_back(conditions ? qual_condition_object(w, i) : child_object(w, i));
    return new_list(n, [&](std::size_t i) { return items[i].inc_ref().ptr(); });
}

// --- hashing -------------------------------------------------------------------
// Terms follow the runtime's hash() of the Python value each field shows; a
// float's NaN hashes by the identity of the record that holds it.

Py_hash_t int_term(long long v) { return v == -1 ? -2 : static_cast<Py_hash_t>(v); }
template <class I>
Py_hash_t term(const std::optional<I> &v) {
    return v ? int_term(*v) : 0;
}
Py_hash_t term(const std::optional<double> &v, const void *owner) {
    return v ? hash_double(*v, (PyObject *) owner) : 0;
}
Py_hash_t term(const std::optional<vorn::StoredRange> &v, const void *owner) {
    return v ? range_hash(v->min, v->max, (PyObject *) owner).reduced() : 0;
}
// A member's hash as the cache took it (an enumeration's __hash__ is Python
// code, which a hash of a record need not run).
Py_hash_t member_term(const EnumCache &cache, long long v) { return cache.hash_of_value(v); }
Py_hash_t member_term(const EnumCache &cache, const std::optional<uint8_t> &v) {
    return v ? member_term(cache, *v) : 0;
}
Py_hash_t tuple_term(const std::optional<std::vector<int32_t>> &v) {
    if (!v) return 0;
    nb::object t = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(v->size())));
    if (!t.is_valid()) throw nb::python_error();
    for (size_t i = 0; i < v->size(); ++i) {
        PyObject *x = PyLong_FromLong((*v)[i]);
        if (!x) throw nb::python_error();
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), x);
    }
    return nb::hash(t);
}

Hash31 hash_of(const vorn::VendorSpecificAdditionalCondition &c) {
    Hash31 h;
    h.add(member_term(enums->vendor, c.type));
    h.add(term(c.original_id));
    h.add(term(c.cone_voltage, &c));
    return h;
}
Hash31 hash_of(const vorn::TripleQScanCondition &c) {
    Hash31 h;
    h.add(member_term(enums->triple_q, c.type));
    h.add(term(c.target_mz, &c));
    h.add(term(c.q1_range, &c));
    h.add(term(c.q3_range, &c));
    return h;
}
// The nested records are held for the whole hash: the hash of a value that
// names no cached member is Python code, and it may read the record again or
// replace a nested record, which would free the one being hashed.
Hash31 hash_of(const vorn::InternalAcquisitionCoreCondition &c) {
    const auto vendor = c.vendor_specific_additional_condition;
    const auto triple_q = c.triple_q_scan_condition;
    Hash31 h;
    h.add(term(c.ms_level));
    h.add(member_term(enums->polarity, c.polarity));
    h.add(term(c.collision_energy, &c));
    h.add(term(c.mass_range, &c));
    h.add(member_term(enums->spectrum, c.original_measured_spectrum_type));
    h.add(vendor ? hash_of(*vendor).reduced() : 0);
    h.add(triple_q ? hash_of(*triple_q).reduced() : 0);
    return h;
}
Hash31 hash_of(const vorn::InternalAcquisitionCondition &c) {
    const auto core = c.internal_acquisition_core_condition;
    Hash31 h;
    // The core-condition index is added as its own value, not hashed.
    h.add(static_cast<Py_hash_t>(c.internal_acquisition_core_condition_index));
    h.add(term(c.precursor_value, &c));
    h.add(term(c.precursor_range, &c));
    h.add(tuple_term(c.product_indices));
    h.add(core ? hash_of(*core).reduced() : 0);
    return h;
}

// __hash__ and __eq__ of a condition class: the exact 31-scheme integer, and
// False for anything that is not an instance of the class.
template <class T>
void bind_comparison(nb::class_<RecordObject<T>> &cls) {
    cls.def("__hash__", [](const RecordObject<T> &self) { return hash_of(*self.record).result(); })
        .def(
            "__eq__",
            [](const RecordObject<T> &self, nb::handle other) {
                if (!nb::isinstance<RecordObject<T>>(other) || !nb::inst_ready(other)) return false;
                const std::shared_ptr<T> held = nb::cast<const RecordObject<T> &>(other).record;
                return vorn::equal(*self.record, *held);
            },
            "other"_a.none());
}

// --- garbage collection ----------------------------------------------------------
// Every record object holds Python objects: the objects made of its fields
// (lists a caller may fill), its supplemental dictionary (which a caller may
// store anything into), the objects of its nested records; a spectrum
// description also its ordinal as given and its acquisition condition. So
// every record class takes part in garbage collection, and frees through the
// trashcan.

template <class T>
int record_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    const auto *w = nb::inst_ptr<RecordObject<T>>(self);
    int r = 0;
    for (const ChildObject &c : w->children)
        if ((r = visit_field(c.object, visit, arg)) || (r = visit_field(c.dict, visit, arg))) return r;
    for (const nb::object *o : {&w->fields, &w->dict, &w->index_object, &w->acquisition_condition})
        if ((r = visit_field(*o, visit, arg))) return r;
    return 0;
}

// The record stays; the objects go, each field taking the cleared mark (a
// marked `fields` tells a cleared wrapper, see RecordObject::cleared). Every
// field is marked and the children leave the wrapper before anything is
// released: releasing may run a finaliser that reaches the wrapper, and it
// must find all of it cleared.
template <class T>
int record_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    auto *w = nb::inst_ptr<RecordObject<T>>(self);
    const std::vector<ChildObject> children = std::exchange(w->children, {});
    const nb::object fields = std::exchange(w->fields, cleared_mark());
    const nb::object dict = std::exchange(w->dict, cleared_mark());
    const nb::object index = std::exchange(w->index_object, cleared_mark());
    const nb::object condition = std::exchange(w->acquisition_condition, cleared_mark());
    return 0;
}

template <class T>
PyType_Slot record_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse, (void *) record_traverse<T>},
    {Py_tp_clear, (void *) record_clear<T>},
    {0, nullptr},
};

// The class of record T, named `name`.
template <class T>
nb::class_<RecordObject<T>> record_class(nb::module_ &m, const char *name) {
    nb::class_<RecordObject<T>> cls(m, name, nb::type_slots(record_slots<T>));
    free_through_trashcan<RecordObject<T>>();
    return cls;
}

}  // namespace

// A getter of a record field: `get` takes the record.
#define VORN_GET(Cls, name, get) \
    def_prop_ro("_" #Cls "__" #name, [](const RecordObject<vorn::Cls> &w) { return get(*w.record); })
#define VORN_FIELD(Cls, name) VORN_GET(Cls, name, [](const vorn::Cls &d) { return py(d.name); })
#define VORN_MEMBER_FIELD(Cls, name, cache) \
    VORN_GET(Cls, name, [](const vorn::Cls &d) { return member_or_none(enums->cache, d.name); })
// A list, range or date-time field: the same Python object on every access.
#define VORN_OBJECT_FIELD(Cls, name, make)                                                    \
    def_prop_ro("_" #Cls "__" #name, [](RecordObject<vorn::Cls> &w) -> nb::object {           \
        const std::shared_ptr<vorn::Cls> d = w.record;                                        \
        if (!d->name) return nb::none();                                                      \
        return field_object(w.fields, #name, [&] { return make(d->name); });                  \
    })
// Nested record i (see nested_record), or None.
#define VORN_RECORD_FIELD(Cls, name, i) \
    def_prop_ro("_" #Cls "__" #name, [](RecordObject<vorn::Cls> &w) { return child_object(w, i); })
#define VORN_SUPPLEMENTAL(Cls) \
    def_prop_ro("_" #Cls "__supplemental_properties", [](RecordObject<vorn::Cls> &w) { return supplemental_dict(w); })
#define VORN_READ(Cls)                                                                                   \
    def("_" #Cls "__read", [](RecordObject<vorn::Cls> &self, vorn::Reader &reader) { read_description(reader, self); }, \
        "reader"_a)
#define VORN_CLASS(Cls) record_class<vorn::Cls>(m, #Cls)

VORN_MODULE(_description, m, "vorn_data_access._internal._enum", "vorn_data_access.common", "datetime",
            "dateutil.tz") {
    // The module loads _enum and common only. The core failures it can raise
    // all come from reading a record, which needs a QelFileReader: the
    // reader's module has loaded vorn_data_access.exception, whose
    // translators turn them into their Python classes, before any reader
    // exists.

    // The names other modules take from here are the very classes of _enum and
    // common.
    nb::module_ enum_mod = import_module("vorn_data_access._internal._enum");
    nb::module_ common = import_module("vorn_data_access.common");
    resolve_value_types();
    import_datetime_support();
    for (const char *name : {"VornSymbols", "DetectorTypes", "VendorSpecificAdditionalConditionTypes", "TripleQScanTypes"})
        m.attr(name) = enum_mod.attr(name);
    for (const char *name : {"CompoundTypes", "InstrumentManufacturers", "PolarityTypes", "QuanAnalysisTypes",
                             "SpectrumTypes", "ValueRange"})
        m.attr(name) = common.attr(name);
    enums.keep("_description.enums",
               Enums{EnumCache(m.attr("DetectorTypes")),
                     EnumCache(m.attr("VendorSpecificAdditionalConditionTypes")),
                     EnumCache(m.attr("TripleQScanTypes")),
                     EnumCache(m.attr("InstrumentManufacturers")),
                     EnumCache(m.attr("PolarityTypes")),
                     EnumCache(m.attr("SpectrumTypes")),
                     EnumCache(m.attr("QuanAnalysisTypes")),
                     EnumCache(m.attr("CompoundTypes"))});

    // --- MeasurementDescription ---------------------------------------------------
    VORN_CLASS(MeasurementDescription)
        .def_static("_MeasurementDescription__create_instance",
                    [] { return new_record_object(vorn::MeasurementDescription{}); })
        .VORN_READ(MeasurementDescription)
        .VORN_FIELD(MeasurementDescription, hash)
        .VORN_FIELD(MeasurementDescription, sample_name)
        .VORN_FIELD(MeasurementDescription, sample_id)
        .VORN_FIELD(MeasurementDescription, acquisition_method_file_name)
        .VORN_FIELD(MeasurementDescription, dilution_factor)
        .VORN_FIELD(MeasurementDescription, injection_volume)
        .VORN_FIELD(MeasurementDescription, original_file_path)
        .VORN_FIELD(MeasurementDescription, instrument_product_name)
        .VORN_FIELD(MeasurementDescription, measurement_user_name)
        .VORN_FIELD(MeasurementDescription, plate_code)
        .VORN_FIELD(MeasurementDescription, well_code)
        .def_prop_ro("_MeasurementDescription__measurement_date_time",
                     [](RecordObject<vorn::MeasurementDescription> &w) { return measurement_date_time(w); })
        .VORN_MEMBER_FIELD(MeasurementDescription, instrument_manufacturer, manufacturer)
        .VORN_FIELD(MeasurementDescription, source_file_definition)
        .VORN_SUPPLEMENTAL(MeasurementDescription);

    // --- FunctionDescription ----------------------------------------------------
    // No field exists before the read; afterwards the description that the flag
    // selects does (a read of the other kind later adds that one and leaves the
    // first in place, as assigning the one field would).
    VORN_CLASS(FunctionDescription)
        .def_static("_FunctionDescription__create_instance",
                    [] { return new_record_object(vorn::FunctionDescription{}); })
        .VORN_READ(FunctionDescription)
        .VORN_GET(FunctionDescription, is_qual,
                  [](const vorn::FunctionDescription &d) {
                      if (!d.is_qual) no_attribute("FunctionDescription", "_FunctionDescription__is_qual");
                      return *d.is_qual;
                  })
        .def_prop_ro("_FunctionDescription__qual_description",
                     [](RecordObject<vorn::FunctionDescription> &w) { return qual_description_object(w); })
        .def_prop_ro("_FunctionDescription__quan_description",
                     [](RecordObject<vorn::FunctionDescription> &w) { return quan_description_object(w); });

    // --- QualDescription ----------------------------------------------------------
    VORN_CLASS(QualDescription)
        .def_static("_QualDescription__create_instance",
                    [] { return new_record_object(vorn::QualDescription{}); })
        .VORN_READ(QualDescription)
        .VORN_OBJECT_FIELD(QualDescription, wavelength_arr, py)
        .VORN_GET(QualDescription, detector_type,
                  [](const vorn::QualDescription &d) { return enums->detector.get(d.detector_type); })
        .def_prop_ro("_QualDescription__unique_acquisition_core_condition_list",
                     [](RecordObject<vorn::QualDescription> &w) -> nb::object {
                         if (!w.record->unique_acquisition_core_condition_list) return nb::none();
                         return field_object(w.fields, "unique_acquisition_core_condition_list",
                                             [&] { return record_list(w, false); });
                     })
        .def_prop_ro("_QualDescription__unique_acquisition_condition_list",
                     [](RecordObject<vorn::QualDescription> &w) -> nb::object {
                         if (!w.record->unique_acquisition_condition_list) return nb::none();
                         return field_object(w.fields, "unique_acquisition_condition_list",
                                             [&] { return record_list(w, true); });
                     })
        .VORN_SUPPLEMENTAL(QualDescription);

    // --- QuanDescription ----------------------------------------------------------
    VORN_CLASS(QuanDescription)
        .def_static("_QuanDescription__create_instance",
                    [] { return new_record_object(vorn::QuanDescription{}); })
        .VORN_READ(QuanDescription)
        .VORN_FIELD(QuanDescription, is_quan_transition)
        .VORN_FIELD(QuanDescription, collision_energy)
        .VORN_FIELD(QuanDescription, compound_name)
        .VORN_FIELD(QuanDescription, q1)
        .VORN_FIELD(QuanDescription, q3)
        .VORN_FIELD(QuanDescription, estimated_retention_time)
        .VORN_FIELD(QuanDescription, extract_value)
        .VORN_FIELD(QuanDescription, extract_tolerance)
        .VORN_GET(QuanDescription, quan_analysis_type, [](const vorn::QuanDescription &d) { return enums->quan_analysis.get(d.quan_analysis_type); })
        .VORN_GET(QuanDescription, compound_type, [](const vorn::QuanDescription &d) { return enums->compound.get(d.compound_type); })
        .VORN_GET(QuanDescription, detector_type, [](const vorn::QuanDescription &d) { return enums->detector.get(d.detector_type); })
        .VORN_GET(QuanDescription, polarity_type, [](const vorn::QuanDescription &d) { return enums->polarity.get(d.polarity_type); })
        .VORN_FIELD(QuanDescription, concentration)
        .VORN_SUPPLEMENTAL(QuanDescription);

    // --- InternalSpectrumDescription ----------------------------------------------
    VORN_CLASS(InternalSpectrumDescription)
        .def_static(
            "_InternalSpectrumDescription__create_instance",
            [](nb::handle index) {
                // The ordinal is stored as given: an int as its value, any
                // other object (True, a float, None) as itself.
                vorn::InternalSpectrumDescription d;
                long long value = 0;
                int overflow = 0;
                if (PyLong_CheckExact(index.ptr())) value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
                const bool plain = PyLong_CheckExact(index.ptr()) && !overflow;
                if (plain) d.index = value;
                nb::object obj = new_record_object(std::move(d));
                if (!plain) record_object<vorn::InternalSpectrumDescription>(obj).index_object = nb::borrow(index);
                return obj;
            },
            "index"_a.none())
        .VORN_READ(InternalSpectrumDescription)
        .def_prop_ro("_InternalSpectrumDescription__index",
                     [](const SpectrumDescriptionObject &w) -> nb::object {
                         if (w.index_object.is_valid()) return held(w.index_object);
                         return nb::int_(w.record->index);
                     })
        .VORN_GET(InternalSpectrumDescription, cone_voltage, [](const vorn::InternalSpectrumDescription &d) { return number_or_zero(d.cone_voltage); })
        .VORN_FIELD(InternalSpectrumDescription, precursor_index)
        .VORN_FIELD(InternalSpectrumDescription, ms_level)
        .VORN_FIELD(InternalSpectrumDescription, retention_time)
        .VORN_FIELD(InternalSpectrumDescription, collision_energy)
        .VORN_FIELD(InternalSpectrumDescription, precursor_value)
        .VORN_OBJECT_FIELD(InternalSpectrumDescription, product_indices, py)
        .VORN_GET(InternalSpectrumDescription, polarity, [](const vorn::InternalSpectrumDescription &d) { return enums->polarity.get(d.polarity); })
        .VORN_GET(InternalSpectrumDescription, spectrum_type, [](const vorn::InternalSpectrumDescription &d) { return enums->spectrum.get(d.spectrum_type); })
        .VORN_OBJECT_FIELD(InternalSpectrumDescription, precursor_range, py)
        .VORN_OBJECT_FIELD(InternalSpectrumDescription, mass_range, py)
        .VORN_FIELD(InternalSpectrumDescription, is_profile_spectrum_measured)
        .VORN_GET(InternalSpectrumDescription, acquisition_condition_index, [](const vorn::InternalSpectrumDescription &d) { return d.acquisition_condition_index; })
        .def_prop_rw(
            "_InternalSpectrumDescription__acquisition_condition",
            [](const SpectrumDescriptionObject &w) { return acquisition_condition(w); },
            [](SpectrumDescriptionObject &w, nb::handle value) {
                nb::object old = std::exchange(w.acquisition_condition, nb::borrow(value));
            },
            nb::for_setter("value"_a.none()))
        .VORN_GET(InternalSpectrumDescription, has_total_ion_base_peak, [](const vorn::InternalSpectrumDescription &d) { return d.has_total_ion_base_peak; })
        .VORN_GET(InternalSpectrumDescription, current_total_ion, [](const vorn::InternalSpectrumDescription &d) { return number_or_zero(d.current_total_ion); })
        .VORN_GET(InternalSpectrumDescription, base_peak_mz, [](const vorn::InternalSpectrumDescription &d) { return number_or_zero(d.base_peak_mz); })
        .VORN_GET(InternalSpectrumDescription, base_peak_intensity, [](const vorn::InternalSpectrumDescription &d) { return number_or_zero(d.base_peak_intensity); })
        .VORN_SUPPLEMENTAL(InternalSpectrumDescription);

    // --- InternalAcquisitionCondition ---------------------------------------------
    auto condition = VORN_CLASS(InternalAcquisitionCondition);
    condition
        .def_static(
            "_InternalAcquisitionCondition__create_instance",
            [](vorn::Reader &reader) {
                return new_record_object(vorn::read_acquisition_condition(reader));
            },
            "reader"_a)
        .VORN_READ(InternalAcquisitionCondition)
        .VORN_GET(InternalAcquisitionCondition, internal_acquisition_core_condition_index, [](const vorn::InternalAcquisitionCondition &d) {
                         return d.internal_acquisition_core_condition_index;
                     })
        .VORN_FIELD(InternalAcquisitionCondition, precursor_value)
        .VORN_OBJECT_FIELD(InternalAcquisitionCondition, precursor_range, py)
        .VORN_OBJECT_FIELD(InternalAcquisitionCondition, product_indices, py)
        .def_prop_rw(
            "_InternalAcquisitionCondition__internal_acquisition_core_condition",
            [](RecordObject<vorn::InternalAcquisitionCondition> &w) { return child_object(w, 0); },
            [](RecordObject<vorn::InternalAcquisitionCondition> &w, RecordObject<vorn::InternalAcquisitionCoreCondition> *value) {
                set_core_condition(w, value);
            },
            nb::for_setter("value"_a.none()));

    // --- InternalAcquisitionCoreCondition -----------------------------------------
    auto core = VORN_CLASS(InternalAcquisitionCoreCondition);
    core.def_static(
            "_InternalAcquisitionCoreCondition__create_instance",
            [](vorn::Reader &reader) {
                return new_record_object(vorn::read_acquisition_core_condition(reader));
            },
            "reader"_a)
        .VORN_READ(InternalAcquisitionCoreCondition)
        .VORN_FIELD(InternalAcquisitionCoreCondition, ms_level)
        .VORN_GET(InternalAcquisitionCoreCondition, polarity, [](const vorn::InternalAcquisitionCoreCondition &d) { return enums->polarity.get(d.polarity); })
        .VORN_FIELD(InternalAcquisitionCoreCondition, collision_energy)
        .VORN_OBJECT_FIELD(InternalAcquisitionCoreCondition, mass_range, py)
        .VORN_GET(InternalAcquisitionCoreCondition, original_measured_spectrum_type, [](const vorn::InternalAcquisitionCoreCondition &d) {
                         return enums->spectrum.get(d.original_measured_spectrum_type);
                     })
        .VORN_RECORD_FIELD(InternalAcquisitionCoreCondition, vendor_specific_additional_condition, 0)
        .VORN_RECORD_FIELD(InternalAcquisitionCoreCondition, triple_q_scan_condition, 1);

    // --- VendorSpecificAdditionalCondition ----------------------------------------
    auto vendor = VORN_CLASS(VendorSpecificAdditionalCondition);
    vendor
        .def_static("_VendorSpecificAdditionalCondition__create_instance",
                    [] { return new_record_object(vorn::VendorSpecificAdditionalCondition{}); })
        .VORN_READ(VendorSpecificAdditionalCondition)
        .VORN_MEMBER_FIELD(VendorSpecificAdditionalCondition, type, vendor)
        .VORN_FIELD(VendorSpecificAdditionalCondition, original_id)
        .VORN_FIELD(VendorSpecificAdditionalCondition, cone_voltage)
        .VORN_FIELD(VendorSpecificAdditionalCondition, scan_info_string);

    // --- TripleQScanCondition -----------------------------------------------------
    auto triple_q = VORN_CLASS(TripleQScanCondition);
    triple_q
        .def_static("_TripleQScanCondition__create_instance",
                    [] { return new_record_object(vorn::TripleQScanCondition{}); })
        .VORN_READ(TripleQScanCondition)
        .VORN_MEMBER_FIELD(TripleQScanCondition, type, triple_q)
        .VORN_FIELD(TripleQScanCondition, target_mz)
        .VORN_OBJECT_FIELD(TripleQScanCondition, q1_range, py)
        .VORN_OBJECT_FIELD(TripleQScanCondition, q3_range, py);

    bind_comparison(condition);
    bind_comparison(core);
    bind_comparison(vendor);
    bind_comparison(triple_q);

    // The classes' look-ups made now: a first one under exhausted memory would
    // end the process.
    resolve_description_types();
}
