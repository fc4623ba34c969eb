// What other binding modules need to share the Python side of the description
// records with vorn_data_access._internal._description. Header-only, so every
// module that includes it reaches the very same classes.
//
// The records of vorn/records/records.h are plain C++ data. Each record class
// of _description is bound on a RecordObject<T>, which holds the record and
// the Python objects made of it: the objects of its list, range and date-time
// fields, its supplemental dictionary and the objects of the nested records
// it holds. Another module reaches the record with record_in<T>(obj) (or the
// wrapper with nb::cast<RecordObject<T> &>(obj)) and makes new instances with
// new_record_object(record) (the module must have imported
// vorn_data_access._internal._description first).
#pragma once

#include "support/pyconvert.h"
#include "support/support.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::py {

// The object made of a nested record, and which record it was made of. A
// nested record's supplemental dictionary asked for before its object
// (through a quantitative analysis) waits here, and the object made later
// takes it as its own. The slot holds its record: while it lasts, no other
// record can take that address and be taken for it (a slot a read could not
// drop for want of memory is then never matched again).
struct ChildObject {
    std::shared_ptr<const void> record;
    nb::object object;
    nb::object dict;
};

// Where a record that no other record nests lives: in its object itself
// (one allocation less for each measurement of a file opened). Its
// `record` then points here and owns nothing.
template <class T>
struct RecordStorage {};
template <>
struct RecordStorage<vorn::MeasurementDescription> {
    vorn::MeasurementDescription value;
};

template <class T>
struct RecordObject : RecordStorage<T> {
    RecordObject() = default;
    explicit RecordObject(std::shared_ptr<T> held) : record(std::move(held)) {}
    // A record kept in the object itself.
    explicit RecordObject(T &&value)
        requires requires { RecordStorage<T>::value; }
        : RecordStorage<T>{std::move(value)}, record(std::shared_ptr<T>(), &this->value) {}

    std::shared_ptr<T> record;
    // name -> object made of a list, range or date-time field (a dict), once
    // one was asked for.
    nb::object fields;
    // The supplemental dictionary, once it was asked for.
    nb::object dict;
    // The objects of the nested records, in the order of nested_record().
    std::vector<ChildObject> children;
    // A spectrum description only: the ordinal as its factory was given it
    // when it is no plain integer, and the acquisition condition the
    // qualitative analysis gave it.
    nb::object index_object;
    nb::object acquisition_condition;

    // Whether the collector's clear emptied the wrapper. Its clear puts the
    // mark in `fields`, which nothing sets again afterwards (field_object and
    // read_record refuse a cleared wrapper), and empties `children`, which
    // cannot hold the mark: the children are read only while this is false.
    bool cleared() const noexcept { return is_cleared(fields); }
};

// ReferenceError for a wrapper the collector cleared.
template <class T>
void require_whole(const RecordObject<T> &w) {
    if (w.cleared()) raise_cleared();
}

using SpectrumDescriptionObject = RecordObject<vorn::InternalSpectrumDescription>;

template <class T>
RecordObject<T> &record_object(nb::handle obj) {
    return nb::cast<RecordObject<T> &>(obj);
}
template <class T>
T &record_in(nb::handle obj) {
    return *record_object<T>(obj).record;
}

// A new instance of the record's class holding `record`.
template <class T>
nb::object record_object_of(std::shared_ptr<T> record) {
    return make_instance(RecordObject<T>{std::move(record)});
}
template <class T>
nb::object new_record_object(T record) {
    if constexpr (requires { RecordStorage<T>::value; }) {
        nb::object obj = alloc_instance<RecordObject<T>>();
        construct_instance<RecordObject<T>>(obj, std::move(record));  // in place: `record` points into it
        return obj;
    } else {
        return record_object_of(std::make_shared<T>(std::move(record)));
    }
}

// The nested records a record holds, in a fixed order: a function
// description's qualitative and quantitative descriptions, a core
// condition's vendor and triple-quad records, a condition's core condition, a
// qualitative description's core conditions and then its conditions.
// nested_count gives their count; nested_record(record, i, visit) calls
// visit(shared_ptr) with record i (an empty pointer where the record holds
// none) and nothing when i is past the count, in constant time.
inline std::size_t nested_count(const vorn::FunctionDescription &) { return 2; }
template <class Visit>
void nested_record(const vorn::FunctionDescription &r, std::size_t i, Visit &&visit) {
    if (i == 0) visit(r.qual_description);
    if (i == 1) visit(r.quan_description);
}
inline std::size_t nested_count(const vorn::InternalAcquisitionCoreCondition &) { return 2; }
template <class Visit>
void nested_record(const vorn::InternalAcquisitionCoreCondition &r, std::size_t i, Visit &&visit) {
    if (i == 0) visit(r.vendor_specific_additional_condition);
    if (i == 1) visit(r.triple_q_scan_condition);
}
inline std::size_t nested_count(const vorn::InternalAcquisitionCondition &) { return 1; }
template <class Visit>
void nested_record(const vorn::InternalAcquisitionCondition &r, std::size_t i, Visit &&visit) {
    if (i == 0) visit(r.internal_acquisition_core_condition);
}
inline std::size_t core_count(const vorn::QualDescription &r) {
    return r.unique_acquisition_core_condition_list ? r.unique_acquisition_core_condition_list->size() : 0;
}
inline std::size_t nested_count(const vorn::QualDescription &r) {
    return core_count(r) + (r.unique_acquisition_condition_list ? r.unique_acquisition_condition_list->size() : 0);
}
template <class Visit>
void nested_record(const vorn::QualDescription &r, std::size_t i, Visit &&visit) {
    const std::size_t cores = core_count(r);
    if (i < cores)
        visit((*r.unique_acquisition_core_condition_list)[i]);
    else if (r.unique_acquisition_condition_list && i - cores < r.unique_acquisition_condition_list->size())
        visit((*r.unique_acquisition_condition_list)[i - cores]);
}
template <class T>
std::size_t nested_count(const T &) {
    return 0;
}
template <class T, class Visit>
void nested_record(const T &, std::size_t, Visit &&) {}

// Whether record i of `w` is still `record`.
template <class T>
bool holds_nested(const RecordObject<T> &w, std::size_t i, const void *record) {
    bool same = false;
    nested_record(*w.record, i, [&](const auto &p) { same = p.get() == record; });
    return same;
}

// Place i of w.children, made when missing. Called only once `w` holds a
// record at place i, so the children never outgrow the nested records.
template <class T>
ChildObject &child_slot(RecordObject<T> &w, std::size_t i) {
    if (w.children.size() <= i) w.children.resize(nested_count(*w.record));
    return w.children[i];
}

// The object of nested record i (see nested_record), or None when there is
// none: made the first time it is asked for, then the same object while the
// record holds the same nested record. A dictionary asked for before it
// (nested_supplemental_dict) becomes its own. No Python code runs between
// the look-up and the use of a record's lists.
template <class T>
nb::object child_object(RecordObject<T> &w, std::size_t i) {
    require_whole(w);
    std::shared_ptr<void> current;
    nb::object (*make)(std::shared_ptr<void>, nb::handle dict) = nullptr;
    nested_record(*w.record, i, [&](const auto &p) {
        using C = typename std::remove_cvref_t<decltype(p)>::element_type;
        if (!p) return;
        current = p;
        make = [](std::shared_ptr<void> v, nb::handle dict) {
            nb::object made = record_object_of(std::static_pointer_cast<C>(v));
            if (dict.is_valid()) nb::inst_ptr<RecordObject<C>>(made)->dict = nb::borrow(dict);
            return made;
        };
    });
    if (!current) return nb::none();
    nb::object waiting;
    if (i < w.children.size() && w.children[i].record == current) {
        if (w.children[i].object.is_valid()) return w.children[i].object;
        waiting = w.children[i].dict;
    }
    nb::object made = make(current, waiting);  // may run Python
    // Kept only while the record still holds that nested record (making the
    // object may have run code that read the record again).
    if (!holds_nested(w, i, current.get())) return made;
    ChildObject &c = child_slot(w, i);
    if (c.record == current && c.object.is_valid()) return c.object;
    if (c.record == current && c.dict.is_valid() && !c.dict.is(waiting)) return made;
    ChildObject old{current, made, {}};
    std::swap(c, old);  // what it replaces goes last
    return made;
}

// After a read: the objects of nested records that the record no longer
// holds at their place go, once the walk is over. (child_object checks the
// record of every object it hands out, so one that stays is never wrong.)
template <class T>
void drop_replaced_children(RecordObject<T> &w) {
    if (w.children.empty()) return;
    std::vector<ChildObject> old;
    try {
        old.reserve(w.children.size());
    } catch (const std::bad_alloc &) {
        return;
    }
    const std::size_t count = std::min(nested_count(*w.record), w.children.size());
    for (std::size_t k = 0; k < count; ++k)
        nested_record(*w.record, k, [&](const auto &p) {
            if (w.children[k].record != p) old.push_back(std::exchange(w.children[k], {}));
        });
    for (std::size_t k = count; k < w.children.size(); ++k) old.push_back(std::exchange(w.children[k], {}));
    w.children.resize(count);
}

// Stores the record's supplemental entries into `dict`. The texts are made
// first: storing into a dict the caller holds may run the __eq__ of a key the
// caller put there (guarded: support/parking.h), and that code may read the
// record again, which replaces the entries this would otherwise still be
// walking.
inline void store_entries(nb::handle dict, const vorn::SupplementalProperties &props) {
    std::vector<std::pair<nb::object, nb::object>> texts;
    texts.reserve(props.entries.size());
    for (const auto &[key, value] : props.entries)
        texts.emplace_back(new_str(key), new_str(value));
    PyObject *d = dict.ptr();
    for (const auto &[key, value] : texts) {
        PyObject *k = key.ptr(), *v = value.ptr();
        if (parked_at_exit([&] { return PyObject_SetItem(d, k, v); }) != 0) throw nb::python_error();
    }
}

// The record's supplemental dictionary: made from the entries the first time
// it is asked for, then the same dict object every time (callers get the
// record's own dict, not a copy).
template <class T>
nb::object supplemental_dict(RecordObject<T> &w) {
    if (w.dict.is_valid()) return held(w.dict);
    // Held: storing may run Python that reads the record again.
    const std::shared_ptr<T> record = w.record;
    nb::dict d = new_dict();
    store_entries(d, record->supplemental_properties);
    if (w.dict.is_valid()) return held(w.dict);
    w.dict = d;
    return d;
}

// The supplemental dictionary of nested record i of `w`, a C, without making
// the nested record's object: the object's own dict when it has one;
// otherwise a dict made now, which waits in w's child slot and becomes the
// object's own when the object is made (child_object). None when w holds no
// C at place i.
template <class C, class T>
nb::object nested_supplemental_dict(RecordObject<T> &w, std::size_t i) {
    require_whole(w);
    std::shared_ptr<C> current;
    nested_record(*w.record, i, [&](const auto &p) {
        if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(p)>::element_type, C>) current = p;
    });
    if (!current) return nb::none();
    // The object or dict the slot holds for that record. An object there was
    // made by child_object as a C.
    auto waiting = [&]() -> nb::object {
        if (i >= w.children.size() || w.children[i].record != current) return {};
        const ChildObject &c = w.children[i];
        if (c.object.is_valid()) {
            const nb::object child = c.object;  // held: making its dict may run Python
            return supplemental_dict(*nb::inst_ptr<RecordObject<C>>(child));
        }
        return c.dict;
    };
    if (nb::object d = waiting(); d.is_valid()) return d;
    nb::dict d = new_dict();
    store_entries(d, current->supplemental_properties);  // may run Python
    if (!holds_nested(w, i, current.get())) return d;
    if (nb::object again = waiting(); again.is_valid()) return again;
    ChildObject old{current, {}, d};
    std::swap(child_slot(w, i), old);  // what it replaces goes last
    return d;
}

// Runs `read`, which reads the wrapper's record in place. Afterwards, whether
// it succeeded or not: a dictionary Python took from the record before the
// read gets the entries the read stored and stays the record's dictionary;
// the objects made of the fields go, unless `began` is given and says the
// read of the record itself never began (a read that fails before it keeps
// them); the objects of
// nested records the read replaced go. Nothing Python holds goes, and no
// finaliser runs, in the middle of the core read. Every read of a record that
// Python may already hold goes through here. A wrapper the collector cleared
// raises ReferenceError before anything is read: its dictionary and the
// objects of its fields are gone, and the read could not bring them up to
// date.
template <class T, class Read>
void read_record(RecordObject<T> &w, Read &&read, const bool *began = nullptr) {
    require_whole(w);
    const std::shared_ptr<T> record = w.record;
    auto update = [&] {
        nb::object fields;
        if ((!began || *began) && !w.cleared()) fields = std::exchange(w.fields, nb::object());
        if (!w.cleared()) drop_replaced_children(w);
        if constexpr (requires { record->supplemental_properties; }) {
            if (w.dict.is_valid() && !is_cleared(w.dict)) {
                const nb::object dict = w.dict;
                store_entries(dict, record->supplemental_properties);
            }
        }
    };
    // A failure is taken out of its handler before update() runs: storing
    // the entries may run Python code, which must not run while an
    // exception is being handled (the exit guard could not catch the
    // interpreter's unwind there: support/parking.h).
    std::exception_ptr failure;
    try {
        read(*record);
    } catch (...) {
        failure = std::current_exception();
    }
    update();
    if (failure) std::rethrow_exception(failure);
}

// Reads a description record in place from the reader's cursor. A record
// whose layout depends on the format version gets the version the reader
// holds.
template <class T>
void read_description(vorn::Reader &reader, RecordObject<T> &w) {
    read_record(w, [&](T &record) {
        if constexpr (requires { vorn::read_into(reader, record, reader.format_version()); })
            vorn::read_into(reader, record, reader.format_version());
        else
            vorn::read_into(reader, record);
    });
}

// The Python object made of one of a record's list, range or date-time fields:
// `make` builds it on the first access and the wrapper keeps it, so every
// later access returns that same object (callers get the record's own list or
// range, not a copy). The field must be present.
// A slot the collector cleared raises ReferenceError.
template <class Make>
nb::object field_object(nb::object &slot, const char *key, Make &&make) {
    if (is_cleared(slot)) raise_cleared();
    if (!slot.is_valid()) slot = new_dict();
    // A strong reference: make() may run Python code that reads the record
    // again, which drops the wrapper's hold on this dict.
    const nb::object fields = slot;
    PyObject *hit = nullptr;
    if (PyDict_GetItemStringRef(fields.ptr(), key, &hit) < 0) throw nb::python_error();
    if (hit) return nb::steal(hit);
    nb::object value = make();
    if (PyDict_SetItemString(fields.ptr(), key, value.ptr()) != 0) throw nb::python_error();
    return value;
}

// A measurement description's date and time (datetime.datetime), or None;
// the same object on every access, whichever class asks.
inline nb::object measurement_date_time(RecordObject<vorn::MeasurementDescription> &w) {
    const std::shared_ptr<vorn::MeasurementDescription> d = w.record;
    if (!d->measurement_date_time) return nb::none();
    return field_object(w.fields, "measurement_date_time", [&] { return datetime_object(*d->measurement_date_time); });
}

// The record classes, resolved at the load of a module that uses them (after
// it imported _description).
inline void resolve_description_types() {
    resolve_types<RecordObject<vorn::MeasurementDescription>, RecordObject<vorn::FunctionDescription>,
                  RecordObject<vorn::QualDescription>, RecordObject<vorn::QuanDescription>,
                  RecordObject<vorn::InternalSpectrumDescription>, RecordObject<vorn::InternalAcquisitionCondition>,
                  RecordObject<vorn::InternalAcquisitionCoreCondition>,
                  RecordObject<vorn::VendorSpecificAdditionalCondition>, RecordObject<vorn::TripleQScanCondition>>();
}

// A function description's qualitative and quantitative descriptions; a
// function without one raises AttributeError as the field does.
inline nb::object qual_description_object(RecordObject<vorn::FunctionDescription> &w) {
    if (!w.record->qual_description) no_attribute("FunctionDescription", "_FunctionDescription__qual_description");
    return child_object(w, 0);
}
inline nb::object quan_description_object(RecordObject<vorn::FunctionDescription> &w) {
    if (!w.record->quan_description) no_attribute("FunctionDescription", "_FunctionDescription__quan_description");
    return child_object(w, 1);
}

// The supplemental dictionary of a function's quantitative description,
// made without the description's object; AttributeError as for the field
// when the function has none.
inline nb::object quan_supplemental_dict(RecordObject<vorn::FunctionDescription> &w) {
    if (!w.record->quan_description) no_attribute("FunctionDescription", "_FunctionDescription__quan_description");
    return nested_supplemental_dict<vorn::QuanDescription>(w, 1);
}

// Condition j of a qualitative description's condition list. A linked
// condition shows as its core condition the very object of the description's
// core list.
inline nb::object qual_condition_object(RecordObject<vorn::QualDescription> &w, std::size_t j) {
    const std::shared_ptr<vorn::QualDescription> q = w.record;
    nb::object c = child_object(w, core_count(*q) + j);
    if (c.is_none()) return c;
    auto &cw = record_object<vorn::InternalAcquisitionCondition>(c);
    const std::shared_ptr<vorn::InternalAcquisitionCoreCondition> core = cw.record->internal_acquisition_core_condition;
    // A condition object the collector cleared takes no new child: its own
    // reads of its core condition raise ReferenceError.
    if (!core || cw.cleared() ||
        (!cw.children.empty() && cw.children[0].record == core && cw.children[0].object.is_valid()))
        return c;
    // The core list holds it at the place the condition's index names: the
    // read linked it from there. (A condition read again in place since, with
    // another index, is not found there; its core then shows an object of
    // its own.)
    const auto cores = static_cast<int64_t>(core_count(*q));
    int64_t k = cw.record->internal_acquisition_core_condition_index;
    if (k < 0) k += cores;
    if (k < 0 || k >= cores || (*q->unique_acquisition_core_condition_list)[static_cast<std::size_t>(k)] != core)
        return c;
    nb::object core_object = child_object(w, static_cast<std::size_t>(k));  // may run Python
    if (core_object.is_none() || record_object<vorn::InternalAcquisitionCoreCondition>(core_object).record != core ||
        cw.record->internal_acquisition_core_condition != core || cw.cleared())
        return c;
    if (cw.children.empty()) cw.children.resize(1);
    if (cw.children[0].record == core && cw.children[0].object.is_valid()) return c;
    ChildObject old{core, std::move(core_object), {}};
    std::swap(cw.children[0], old);
    return c;
}

// Sets a condition's core condition (None: no core condition). A condition
// the collector cleared raises ReferenceError and keeps its record as it is.
inline void set_core_condition(RecordObject<vorn::InternalAcquisitionCondition> &w,
                               RecordObject<vorn::InternalAcquisitionCoreCondition> *value) {
    require_whole(w);
    nb::object object = value ? nb::find(value) : nb::object();
    std::shared_ptr<vorn::InternalAcquisitionCoreCondition> core = value ? value->record : nullptr;
    if (w.children.empty()) w.children.resize(1);
    ChildObject old{core, std::move(object), {}};
    w.record->internal_acquisition_core_condition = std::move(core);
    std::swap(w.children[0], old);
}

// A spectrum description's acquisition condition (None until the qualitative
// analysis stores one).
inline nb::object acquisition_condition(const RecordObject<vorn::InternalSpectrumDescription> &d) {
    return or_none(d.acquisition_condition);
}

}  // namespace vorn::py
