// What other binding modules need to share the Python side of the description
// records with vorn_data_access._internal._description: the objects attached
// to a record (its supplemental dictionary, a spectrum description's
// acquisition condition) and the read that keeps them in step. Header-only, so every module that includes it
// reaches the very same objects.
//
// The record classes themselves are bound by _description directly on the
// structs of vorn/records/records.h; another module casts to them with
// nb::cast<vorn::InternalSpectrumDescription &>(obj) and makes new instances
// with make_instance(std::move(record)) (support/support.h; the module must have
// imported vorn_data_access._internal._description first).
#pragma once

#include "support/support.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"

#include <tuple>
#include <utility>
#include <vector>

namespace vorn::py {

// Holds a new reference to `object` (None included) for the core. The
// reference is released when the last holder goes, which happens with the
// interpreter lock held (the records live inside Python objects or in calls
// from Python).
inline vorn::Attached attach_object(nb::handle object) {
    Py_INCREF(object.ptr());
    return vorn::Attached(reinterpret_cast<vorn::AttachedObject *>(object.ptr()),
                          [](vorn::AttachedObject *p) { Py_DECREF(reinterpret_cast<PyObject *>(p)); });
}

// As attach_object, with None (or no object) held as nothing.
inline vorn::Attached attach(nb::handle object) {
    if (!object.is_valid() || object.is_none()) return {};
    return attach_object(object);
}

// The attached object, or None.
inline nb::object attached(const vorn::Attached &slot) {
    if (!slot) return nb::none();
    return nb::borrow(reinterpret_cast<PyObject *>(slot.get()));
}

// Stores the record's supplemental entries into `dict`. The texts are made
// first: storing into a dict the caller holds may run the __eq__ of a key the
// caller put there, and that code may read the record again, which replaces
// the entries this would otherwise still be walking.
inline void store_entries(nb::handle dict, const vorn::SupplementalProperties &props) {
    std::vector<std::pair<nb::object, nb::object>> texts;
    texts.reserve(props.entries.size());
    for (const auto &[key, value] : props.entries)
        texts.emplace_back(new_str(key), new_str(value));
    for (const auto &[key, value] : texts)
        if (PyObject_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// The record's supplemental dictionary: made from the entries the first time
// it is asked for, then the same dict object every time (callers get the
// record's own dict, not a copy).
inline nb::object supplemental_dict(vorn::SupplementalProperties &props) {
    if (props.python_dict) return attached(props.python_dict);
    nb::dict d = new_dict();
    store_entries(d, props);
    props.python_dict = attach(d);
    return d;
}

// What a read of `record` replaces and that may hold Python objects: the
// objects made of its fields (the read drops them: the fields read get new
// ones) and the nested records the read makes anew (with the objects they
// hold). The caller holds these across the core read and drops them
// afterwards, so the last reference to a Python object never goes, and no
// finaliser runs, in the middle of a core read.
template <class T>
auto held_across_read(T &record) {
    if constexpr (requires { record.qual_description; })
        return std::make_tuple(record.qual_description, record.quan_description);
    else if constexpr (requires { record.unique_acquisition_condition_list; })
        return std::make_tuple(record.python_fields, record.unique_acquisition_core_condition_list,
                               record.unique_acquisition_condition_list);
    else if constexpr (requires { record.triple_q_scan_condition; })
        return std::make_tuple(record.python_fields, record.vendor_specific_additional_condition,
                               record.triple_q_scan_condition);
    else if constexpr (requires { record.python_fields; })
        return record.python_fields;
    else
        return 0;
}

// Runs `read`, which reads `record` in place, so that a dictionary Python took
// from the record before the read gets the entries the read stored and stays
// the record's dictionary. What was read before a failure stays, the
// dictionary included. Every read of a record that Python may already hold
// goes through here. What the read replaces goes only after it has returned.
template <class T, class Read>
void read_keeping_dict(T &record, Read &&read) {
    const auto replaced = held_across_read(record);
    auto update = [&] {
        if constexpr (requires { record.supplemental_properties; }) {
            const vorn::SupplementalProperties &props = record.supplemental_properties;
            if (props.python_dict) store_entries(attached(props.python_dict), props);
        }
    };
    try {
        read();
    } catch (...) {
        update();
        throw;
    }
    update();
}

// Reads a description record in place from the reader's cursor. A record
// whose layout depends on the format version gets the version the reader
// holds.
template <class T>
void read_description(vorn::Reader &reader, T &record) {
    read_keeping_dict(record, [&] {
        if constexpr (requires { vorn::read_into(reader, record, reader.format_version()); })
            vorn::read_into(reader, record, reader.format_version());
        else
            vorn::read_into(reader, record);
    });
}

// The Python object made of one of a record's list, range or date-time fields:
// `make` builds it on the first access and the record's `python_fields` keeps
// it, so every later access returns that same object (callers get the
// record's own list or range, not a copy). `slot` is the record's
// python_fields; the field must be present.
template <class Make>
nb::object field_object(vorn::Attached &slot, const char *key, Make &&make) {
    if (!slot) slot = attach(new_dict());
    // A strong reference: make() may run Python code that reads the record
    // again, which drops the record's hold on this dict.
    const nb::object fields = attached(slot);
    PyObject *hit = nullptr;
    if (PyDict_GetItemStringRef(fields.ptr(), key, &hit) < 0) throw nb::python_error();
    if (hit) return nb::steal(hit);
    nb::object value = make();
    if (PyDict_SetItemString(fields.ptr(), key, value.ptr()) != 0) throw nb::python_error();
    return value;
}

// The record classes, resolved at the load of a module that uses them (after
// it imported _description).
inline void resolve_description_types() {
    resolve_types<vorn::MeasurementDescription, vorn::FunctionDescription, vorn::QualDescription,
                  vorn::QuanDescription, vorn::InternalSpectrumDescription, vorn::InternalAcquisitionCondition,
                  vorn::InternalAcquisitionCoreCondition, vorn::VendorSpecificAdditionalCondition,
                  vorn::TripleQScanCondition>();
}

// A spectrum description's acquisition condition (None until the qualitative
// analysis stores one), and storing it.
inline nb::object acquisition_condition(const vorn::InternalSpectrumDescription &d) {
    return attached(d.acquisition_condition);
}
inline void set_acquisition_condition(vorn::InternalSpectrumDescription &d, nb::handle condition) {
    d.acquisition_condition = attach(condition);
}

}  // namespace vorn::py
