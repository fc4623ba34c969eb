// vorn_data_access.qual: qualitative MS and diode-array analyses, their
// spectra and acquisition conditions.
//
// This file binds QualAnalysis and Spectrum and sets the module up; the
// diode-array share (bindings/qual_dad.cpp) and the condition classes
// (bindings/qual_conditions.cpp) are bound from their own sources.
//
// Every method that reads the file first takes what it needs of its Python
// inputs (options, ranges, conditions compared), then runs the core
// (vorn/analysis) with no Python code running, so that nothing can enter the
// file's reader from another thread halfway, and builds each result list once.
#include "description.h"
#include "index.h"
#include "qual_analysis.h"
#include "analysis_api.h"
#include "qual_conditions.h"
#include "qual_dad.h"
#include "support/pyconvert.h"
#include "support/support.h"
#include "support/trashcan.h"
#include "support/values.h"
#include "support/window.h"

#include "vorn/analysis/spectrum_chromatograms.h"
#include "vorn/decode/decoders.h"
#include "vorn/errors.h"
#include "vorn/index/spectrum_index_block.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"


#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using namespace vorn::py;

namespace {

// ---------------------------------------------------------------------------
// Spectrum

// SpectrumTypes with its members, made at module load, kept in the
// interpreter's state (support/kept.h).
KeptData<EnumCache> spectrum_types;

struct SpectrumObject {
    nb::object spectrum_index;  // SpectrumIndex, as the factory received it
    nb::object index;           // the index as the analysis handed it out
    nb::object points;          // list of SpectrumPoint once read; None before
};

// The SpectrumIndex a spectrum holds, or the AttributeError that reading one
// of its fields (`field`, its full private name) from another object raises;
// ReferenceError once the collector cleared the spectrum. The reference
// points into the object the spectrum's field holds.
SpectrumIndexRecord &index_record(const SpectrumObject &s, const char *field) {
    return record_behind<SpectrumIndexRecord>(s.spectrum_index, field);
}

// The description's object and record of the spectrum's SpectrumIndex
// (ReferenceError once the collector cleared the spectrum or its
// SpectrumIndex; a description the collector cleared keeps its record).
SpectrumDescriptionObject &description_object(const SpectrumObject &s) {
    return index_record(s, "_SpectrumIndex__spectrum_description").spectrum_description_object();
}
vorn::InternalSpectrumDescription &spectrum_description(const SpectrumObject &s) { return *description_object(s).record; }

// Decodes the spectrum record at `position` through the record's reader: the
// whole decode runs in C++, then the list is built. A position outside the
// file raises VornError "<what> position <p> is outside the file" rather than
// decode whatever follows the reader's previous read.
nb::list decode_spectrum(const SpectrumIndexRecord &rec, vorn::FilePosition position, const char *what) {
    vorn::Reader &reader = rec.cpp_reader();
    vorn::decode::Points points;
    reader.seek_record(position, what);
    vorn::decode::read_spectrum(reader, points);
    return make_spectrum_points(points.x.data(), points.y.data(), points.size());
}

nb::object spectrum_points(SpectrumObject &s) {
    nb::object points = or_none(s.points);
    if (!points.is_none()) return points;
    // Held: building the list runs Python.
    const nb::object spectrum_index = held(s.spectrum_index);
    SpectrumIndexRecord &rec = index_record(s, "_SpectrumIndex__reader");
    nb::list list = decode_spectrum(rec, rec.position, "Spectrum");
    // Stored only once the decode has returned, and not into a spectrum
    // cleared meanwhile.
    if (is_cleared(s.points)) raise_cleared();
    s.points = list;
    return list;
}

// Texts are made as Python strings: str() of an index may hold characters
// that have no UTF-8 form.
nb::str spectrum_text(SpectrumObject &s) {
    nb::object points = spectrum_points(s);
    const nb::object index = str_of(held(s.index));  // a caller's __str__ may run
    PyObject *text = PyUnicode_FromFormat("[%U] %zd points", index.ptr(), PyList_Size(points.ptr()));
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// The clear leaves the cleared mark in each field: a finaliser that still
// reaches the spectrum gets ReferenceError.
PyType_Slot spectrum_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse, (void *) traverse_fields<SpectrumObject, &SpectrumObject::spectrum_index, &SpectrumObject::index,
                                               &SpectrumObject::points>},
    {Py_tp_clear, (void *) clear_fields<SpectrumObject, &SpectrumObject::spectrum_index, &SpectrumObject::index,
                                        &SpectrumObject::points>},
    {0, nullptr},
};

nb::object make_spectrum(nb::handle spectrum_index, nb::handle index) {
    return make_instance(SpectrumObject{nb::borrow(spectrum_index), nb::borrow(index), nb::none()});
}

// ---------------------------------------------------------------------------
// QualAnalysis
//
// The analysis keeps its spectra as the core read them (position, profile
// position, description) and makes a spectrum's SpectrumIndex object, with
// its InternalSpectrumDescription object, the first time Python needs it (a
// spectrum handed out, the spectrum index list asked for). Opening an
// analysis therefore makes no Python object per spectrum, and the
// chromatograms read the descriptions where they are.
//
// A description is the analysis's own until its object is made; from then
// on the analysis shares it with that object (`shared`), so the collector may
// free the SpectrumIndex and its description object before the analysis, in
// any order, and the analysis still reads a live description.
//
// The collector's clear leaves the cleared mark in every object field of the
// analysis's state, and every method checks it first (whole()).

struct QualAnalysisObject {
    nb::object function_index;                 // FunctionIndex
    nb::object index;                          // as the factory received it
    nb::object reader;                         // QelFileReader
    nb::object unique_acquisition_conditions;  // list of AcquisitionCondition
    nb::object spectrum_index_list;            // made when first asked for

    std::deque<qual::SpectrumEntry> entries;                  // as read; descriptions move out when made
    std::vector<vorn::InternalSpectrumDescription *> descriptions;  // where each description is now
    // Per spectrum: the description its object holds, shared from the moment
    // it moved out of `entries` (empty before, while the entry holds it).
    std::vector<std::shared_ptr<const vorn::InternalSpectrumDescription>> shared;
    std::vector<nb::object> spectra;     // SpectrumIndex objects, empty until made
    // Description objects made for a spectrum whose SpectrumIndex is not yet
    // published (its condition being made).
    std::unordered_map<std::size_t, nb::object> pending;
    // Conditions: each spectrum's class (equal conditions share one), the
    // condition each class compares through, and the condition a spectrum's
    // description was given when its object was made (empty before: the
    // class's condition stands for it). Conditions stored in the function:
    // the class's condition is the stored one, which every description of
    // the class shares. Conditions made from the spectra: each description
    // gets its own when its object is made, and the class's condition is a
    // private one made like the class's first, which no caller can reach or
    // change.
    std::vector<uint32_t> condition_class;
    std::vector<nb::object> class_condition;
    std::vector<nb::object> conditions;
    bool from_spectra = false;
    // Counts the reads, so that work begun before a read again is not
    // finished into the new state.
    uint64_t generation = 0;

    std::size_t size() const { return descriptions.size(); }
    vorn::InternalSpectrumDescription &description(std::size_t i) const { return *descriptions[i]; }
    vorn::FilePosition position(std::size_t i) const { return entries[i].position; }

    // Every field above, once: a read again, the collector's visit and the
    // clear all go through this list (swap_state, visit_objects), so a new
    // field is added here and nowhere else.
    auto fields() {
        return std::tie(function_index, index, reader, unique_acquisition_conditions, spectrum_index_list, entries,
                        descriptions, shared, spectra, pending, condition_class, class_condition, conditions,
                        from_spectra, generation);
    }
};

// Exchanges the whole state of two analyses. Nothing allocates and nothing is
// dropped (swapping a deque keeps its elements where they are, and the shared
// descriptions go with their pointers, so the description pointers stay
// valid): no Python code runs halfway.
void swap_state(QualAnalysisObject &a, QualAnalysisObject &b) noexcept {
    auto mine = a.fields(), theirs = b.fields();
    mine.swap(theirs);
}

// The Python objects of one field, for the collector: `visit` is called for
// each until one returns nonzero.
template <class Visit>
int visit_field(const nb::object &o, Visit &visit) {
    return visit(o);
}
template <class Visit>
int visit_field(const std::vector<nb::object> &objects, Visit &visit) {
    for (const nb::object &o : objects)
        if (int r = visit(o)) return r;
    return 0;
}
template <class Visit>
int visit_field(const std::unordered_map<std::size_t, nb::object> &objects, Visit &visit) {
    for (const auto &[i, o] : objects)
        if (int r = visit(o)) return r;
    return 0;
}
// Fields without Python objects of their own. A field of another type fails
// to compile here until it is given its visit above or listed below.
template <class T, class Visit>
int visit_field(const T &, Visit &) {
    static_assert(std::is_same_v<T, std::deque<qual::SpectrumEntry>> ||
                      std::is_same_v<T, std::vector<vorn::InternalSpectrumDescription *>> ||
                      std::is_same_v<T, std::vector<std::shared_ptr<const vorn::InternalSpectrumDescription>>> ||
                      std::is_same_v<T, std::vector<uint32_t>> || std::is_same_v<T, bool> ||
                      std::is_same_v<T, uint64_t>,
                  "a field of QualAnalysisObject whose Python objects the collector would not see");
    return 0;
}

// Calls `visit` for every Python object the analysis holds, until one call
// returns nonzero, and returns that.
template <class Visit>
int visit_objects(QualAnalysisObject &a, Visit &&visit) {
    return std::apply([&](auto &...field) {
        int r = 0;
        ((r = r ? r : visit_field(field, visit)), ...);
        return r;
    }, a.fields());
}

// The analysis, or ReferenceError once the collector cleared it: its clear
// leaves the mark in every object field at once.
template <class A>
A &whole(A &a) {
    if (is_cleared(a.function_index) || is_cleared(a.reader)) raise_cleared();
    return a;
}

FunctionIndexRecord &function_record(nb::handle function_index) {
    return record_behind<FunctionIndexRecord>(function_index, "_FunctionIndex__reader");
}

nb::object qual_description_object(const FunctionIndexRecord &f) {
    return qual_description_object(f.function_description_object());
}

// Whether the collector cleared the SpectrumIndex the analysis made for a
// spectrum.
bool made_index_cleared(const nb::object &spectrum_index) {
    return qual::index_cleared(*nb::inst_ptr<SpectrumIndexRecord>(spectrum_index));
}

// Makes the SpectrumIndex object of spectrum i (and its description object),
// once. The record is published only when it is complete: a condition made
// from the spectrum is already stored in its description, so no thread ever
// sees the spectrum without its condition. Making the objects and the
// condition may run Python (the collector, another thread taking its turn);
// meanwhile the description object waits in `pending` (the entry's
// description has moved into it), and a thread that comes for the same
// spectrum makes its condition from that same object. Whoever finishes first
// publishes; the others return what was published.
nb::object spectrum_index_object(QualAnalysisObject &a, std::size_t i) {
    for (;;) {
        whole(a);  // also after Python ran
        if (i >= a.spectra.size()) throw vorn::GeneralError("Index out of range");  // read again meanwhile
        if (a.spectra[i].is_valid()) {
            // One the collector cleared is not handed out again.
            if (made_index_cleared(a.spectra[i])) raise_cleared();
            return a.spectra[i];
        }
        const uint64_t generation = a.generation;
        auto changed = [&] { return a.generation != generation || i >= a.spectra.size() || a.spectra[i].is_valid(); };
        nb::object description;
        if (auto it = a.pending.find(i); it != a.pending.end()) {
            description = it->second;
        } else {
            description = alloc_instance<SpectrumDescriptionObject>();
            if (changed() || a.pending.count(i)) continue;
            auto slot = a.pending.try_emplace(i).first;  // may throw: before anything moves
            std::shared_ptr<vorn::InternalSpectrumDescription> held;
            try {
                held = std::make_shared<vorn::InternalSpectrumDescription>(std::move(a.entries[i].description));
            } catch (...) {
                a.pending.erase(slot);  // nothing moved: the allocation failed first
                throw;
            }
            a.descriptions[i] = held.get();  // from here on the object and the analysis share it
            a.shared[i] = held;
            construct_instance<SpectrumDescriptionObject>(description, SpectrumDescriptionObject{std::move(held)});
            slot->second = description;
        }
        nb::object record = alloc_instance<SpectrumIndexRecord>();
        nb::object condition = a.from_spectra ? qual::make_acquisition_condition(description)
                                              : a.class_condition[a.condition_class[i]];
        if (changed()) continue;
        // Published with no Python running from here on.
        auto *d = nb::inst_ptr<SpectrumDescriptionObject>(description);
        construct_instance<SpectrumIndexRecord>(record, a.reader, a.entries[i].position, description,
                                                a.entries[i].profile_position);
        nb::object previous = std::exchange(d->acquisition_condition, condition);  // none: a new object
        a.conditions[i] = std::move(condition);
        a.spectra[i] = record;
        a.pending.erase(i);  // the record holds the description
        return record;
    }
}

// Conditions stored in the function: one per record, in stored order, each
// made from the qualitative description's object of that record (`qd`); each
// spectrum holds the one its description's index selects (negative indexes
// count from the end, as list indexing does).
void stored_conditions(QualAnalysisObject &st, RecordObject<vorn::QualDescription> &qd,
                       const vorn::ConditionList &stored) {
    nb::list unique = new_list();
    for (std::size_t j = 0; j < stored.size(); ++j) {
        // The description's object, unless code run meanwhile read the
        // description again: then an object of the record read before.
        nb::object record = qual_condition_object(qd, j);
        if (record.is_none() || record_object<vorn::InternalAcquisitionCondition>(record).record != stored[j])
            record = stored[j] ? record_object_of(stored[j]) : nb::none();
        // A record whose core was never linked reads as an empty core.
        nb::object c = record.is_none()
                           ? qual::make_acquisition_condition(nb::none())
                           : qual::make_acquisition_condition(record_object<vorn::InternalAcquisitionCondition>(record));
        unique.append(c);
        st.class_condition.push_back(std::move(c));
    }
    const int64_t m = static_cast<int64_t>(st.class_condition.size());
    for (qual::SpectrumEntry &e : st.entries) {
        int64_t k = e.description.acquisition_condition_index;
        if (k < 0) k += m;
        if (k < 0 || k >= m) throw vorn::IndexError("list index out of range");
        st.condition_class.push_back(static_cast<uint32_t>(k));
    }
    st.unique_acquisition_conditions = std::move(unique);
}

// Conditions made from the spectra. Spectra are grouped by their key in C++;
// the first spectrum of each group has its condition made now (the others
// get theirs when their objects are made), and those conditions collapse by
// their own hash and equality, first seen first, into the classes (each
// class compares through a private condition made like its first). The
// unique list, of those first conditions, is then sorted, stably, by
// (ms_level, polarity value, (collision energy is not None, collision
// energy)).
void derived_conditions(QualAnalysisObject &st) {
    const auto [group_of, group_first] = vorn::analysis::condition_groups(
        std::span<const vorn::InternalSpectrumDescription *const>(st.descriptions.data(), st.descriptions.size()));
    // The groups' first spectra, made now, in spectrum order.
    nb::dict seen = new_dict();
    std::vector<nb::object> first_condition;  // per class: the unique list's object
    std::vector<uint32_t> class_of_group(group_first.size());
    for (std::size_t g = 0; g < group_first.size(); ++g) {
        const std::size_t i = group_first[g];
        nb::object record = spectrum_index_object(st, i);
        nb::object c = or_none(nb::cast<SpectrumIndexRecord &>(record).spectrum_description_object().acquisition_condition);
        nb::object next = nb::int_(st.class_condition.size());
        // Hashes and compares the conditions through their slots, whose
        // calls of a field's own code are guarded; guarded here all the same
        // for any other object that a description may hold.
        PyObject *found = nullptr, *d = seen.ptr(), *key = c.ptr(), *value = next.ptr();
        if (parked_at_exit([&] { return PyDict_SetDefaultRef(d, key, value, &found); }) < 0) throw nb::python_error();
        nb::object klass = nb::steal(found);
        const auto k = static_cast<uint32_t>(PyLong_AsSize_t(klass.ptr()));
        if (k == st.class_condition.size()) {
            nb::handle description = nb::cast<SpectrumIndexRecord &>(record).description;
            nb::object reference = qual::make_acquisition_condition(description);
            first_condition.push_back(c);
            st.class_condition.push_back(std::move(reference));
        }
        class_of_group[g] = k;
    }
    st.condition_class.resize(st.entries.size());
    for (std::size_t i = 0; i < st.entries.size(); ++i) st.condition_class[i] = class_of_group[group_of[i]];
    const std::size_t m = st.class_condition.size();
    nb::list keyed = new_list();
    for (std::size_t k = 0; k < m; ++k)
        keyed.append(nb::make_tuple(qual::condition_order_key(first_condition[k]), nb::int_(k)));
    // Keys of ints, floats, bools and None compare in C; the sort is guarded
    // all the same, for keys read from another object through its attributes.
    PyObject *list = keyed.ptr();
    if (parked_at_exit([&] { return PyList_Sort(list); }) != 0) throw nb::python_error();
    nb::list unique = new_list();
    for (std::size_t j = 0; j < m; ++j) {
        const auto k = nb::cast<std::size_t>(nb::handle(PyTuple_GET_ITEM(PyList_GET_ITEM(keyed.ptr(), j), 1)));
        unique.append(first_condition[k]);
    }
    st.unique_acquisition_conditions = std::move(unique);
}

// Reads the block and builds the conditions into a new state, then gives it
// to the analysis at once: a failed read leaves the analysis as it was.
void read_analysis(QualAnalysisObject &a) {
    const FunctionIndexRecord &f = function_record(whole(a).function_index);
    const nb::object qd_object = qual_description_object(f);
    RecordObject<vorn::QualDescription> &qd_wrapper = record_object<vorn::QualDescription>(qd_object);
    const std::shared_ptr<vorn::QualDescription> qd_record = qd_wrapper.record;
    const vorn::QualDescription &qd = *qd_record;
    QualAnalysisObject st{};
    st.function_index = a.function_index;
    st.index = a.index;
    st.reader = a.reader;
    st.entries = qual::read_spectrum_entries(f.reader, f.position);
    const std::size_t n = st.entries.size();
    st.descriptions.reserve(n);
    for (qual::SpectrumEntry &e : st.entries) st.descriptions.push_back(&e.description);
    st.shared.resize(n);
    st.spectra.resize(n);
    st.conditions.resize(n);
    st.condition_class.reserve(n);
    st.from_spectra = !qd.unique_acquisition_condition_list;
    if (st.from_spectra) {
        derived_conditions(st);
    } else {
        const vorn::ConditionList stored = *qd.unique_acquisition_condition_list;  // the count taken once
        stored_conditions(st, qd_wrapper, stored);
    }
    // The old state goes only when the analysis holds the whole new one
    // (dropping it may run Python). An analysis the collector cleared
    // meanwhile stays cleared.
    whole(a);
    st.generation = a.generation + 1;
    swap_state(a, st);
}

nb::object make_analysis(nb::handle function_index, nb::handle index) {
    nb::object reader = nb::borrow(function_record(function_index).reader);
    QualAnalysisObject a;
    a.function_index = nb::borrow(function_index);
    a.index = nb::borrow(index);
    a.reader = std::move(reader);
    a.unique_acquisition_conditions = nb::none();
    nb::object obj = make_instance(std::move(a));
    read_analysis(nb::cast<QualAnalysisObject &>(obj));
    return obj;
}

// The spectrum index list, made whole the first time it is asked for.
// Making the objects may run Python; when the analysis is read again
// meanwhile, the list is begun again, so that it never mixes the records of
// two reads.
nb::object spectrum_index_list(QualAnalysisObject &a) {
    while (!whole(a).spectrum_index_list.is_valid()) {
        const uint64_t generation = a.generation;
        nb::list list = new_list();
        for (std::size_t i = 0; i < a.size() && a.generation == generation; ++i)
            list.append(spectrum_index_object(a, i));
        if (a.generation == generation && !a.spectrum_index_list.is_valid()) a.spectrum_index_list = std::move(list);
    }
    return held(a.spectrum_index_list);
}

// `left == right` as the == operator gives it (no identity shortcut), as a
// truth value. A caller's __eq__ and __bool__ may run.
bool equals(nb::handle left, nb::handle right) {
    const int t = compared(left, right, Py_EQ);
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// The spectra's current conditions sorted into classes, and what the
// chromatograms read of the spectra that have a retention time.
//
// A spectrum whose object was never made counts in its class: nobody could
// have reached its condition. A spectrum whose description now holds another
// object (stored there through the description's private name) forms a class
// of its own. With conditions made from the spectra, each spectrum has a
// condition object of its own, which a caller may have changed (its
// additional list, or the object initialised again): such a spectrum stays in
// its class only while its condition still equals the class's private
// reference condition, which no caller can reach; otherwise it forms a class
// of its own. Every class compares through that reference (with stored
// conditions, through the one object all its spectra share).
//
// Everything is taken from the analysis in one pass before any Python code
// runs: the comparisons may run Python (even another thread using this
// analysis), so nothing is read from the analysis after them. Every class
// keeps a strong reference to its condition, so comparing them cannot free
// one and reuse its address.
struct SpectraSnapshot {
    std::vector<nb::object> classes;  // the condition each class compares through
    std::vector<vorn::analysis::ChromatogramSpectrum> timed;
    nb::object reader;
};

// The condition the description of a SpectrumIndex the analysis made holds
// now (None when it holds none). Borrowed. ReferenceError when the collector
// cleared the SpectrumIndex or its description object: a chromatogram then
// fails rather than quietly leave that spectrum out. (The analysis stores a
// condition in every description it makes before publishing it, and a
// caller can only replace it, so a description without one was cleared.)
PyObject *description_condition(const nb::object &spectrum_index) {
    static PyTypeObject *const description_type =
        reinterpret_cast<PyTypeObject *>(nb::type<SpectrumDescriptionObject>().ptr());
    const SpectrumIndexRecord &rec = *nb::inst_ptr<SpectrumIndexRecord>(spectrum_index);
    if (qual::index_cleared(rec)) raise_cleared();
    PyObject *description = rec.description.ptr();
    if (!description || Py_TYPE(description) != description_type || !nb::inst_ready(description)) return Py_None;
    const auto &d = *nb::inst_ptr<SpectrumDescriptionObject>(description);
    if (!d.acquisition_condition.is_valid() || is_cleared(d.acquisition_condition) || is_cleared(d.index_object) ||
        is_cleared(d.fields))
        raise_cleared();
    return d.acquisition_condition.ptr();
}

SpectraSnapshot snapshot(const QualAnalysisObject &a) {
    SpectraSnapshot out{whole(a).class_condition, {}, a.reader};
    std::vector<uint32_t> class_of(a.size());
    struct Check {
        std::size_t spectrum;
        nb::object condition;
    };
    std::vector<Check> checks;  // materialised conditions made from the spectra
    std::unordered_map<PyObject *, uint32_t> other;
    for (std::size_t i = 0; i < a.size(); ++i) {
        class_of[i] = a.condition_class[i];
        // No object yet: nobody could have changed its condition.
        if (!a.spectra[i].is_valid() || !a.conditions[i].is_valid()) continue;
        PyObject *current = description_condition(a.spectra[i]);
        if (current == a.conditions[i].ptr()) {
            if (a.from_spectra) checks.push_back({i, a.conditions[i]});
            continue;
        }
        auto [it, added] = other.try_emplace(current, static_cast<uint32_t>(out.classes.size()));
        if (added) out.classes.push_back(nb::borrow(current));
        class_of[i] = it->second;
    }
    std::vector<std::size_t> timed_spectrum;  // each timed spectrum's position in the analysis
    for (std::size_t i = 0; i < a.size(); ++i) {
        const vorn::InternalSpectrumDescription &d = a.description(i);
        if (!d.retention_time) continue;
        out.timed.push_back({d.index, *d.retention_time, d.current_total_ion.value_or(0.0),
                             d.base_peak_mz.value_or(0.0), d.base_peak_intensity.value_or(0.0), a.position(i), 0});
        timed_spectrum.push_back(i);
    }
    // From here on Python may run.
    for (Check &c : checks) {
        const uint32_t k = class_of[c.spectrum];
        if (equals(c.condition, out.classes[k])) continue;
        class_of[c.spectrum] = static_cast<uint32_t>(out.classes.size());
        out.classes.push_back(std::move(c.condition));
    }
    for (std::size_t t = 0; t < out.timed.size(); ++t) out.timed[t].condition_class = class_of[timed_spectrum[t]];
    return out;
}


// A retention-time window as the chromatograms test it: a ValueRange is
// tested in C++, any other object (a subclass included) through its
// contains_value.
class RetentionWindow {
public:
    explicit RetentionWindow(nb::handle range) : range_(nb::borrow(range)) {
        if (range_.is_none()) {
            none_ = true;
        } else if (is_plain_range(range_)) {
            plain_ = true;
            bounds_ = window_bounds(range_);
        }
    }
    bool is_none() const { return none_; }
    // The window as the core tests it: a ValueRange's bounds; none for no
    // window and for a window that only its contains_value can answer.
    std::optional<vorn::analysis::TimeWindow> core_window() const {
        if (!plain_) return std::nullopt;
        return vorn::analysis::TimeWindow{bounds_.min, bounds_.max};
    }
    // True for a window that only its contains_value can answer.
    bool asks_python() const { return !none_ && !plain_; }
    bool contains(double rt) const {
        if (none_) return true;
        if (plain_) return bounds_.min <= rt && rt <= bounds_.max;
        // The caller's object's own code: guarded calls.
        const nb::object time = nb::float_(rt);
        const nb::object r = call(get_attr(range_, "contains_value"), {time});
        const int t = truth_of(r);
        if (t < 0) throw nb::python_error();
        return t != 0;
    }
    // The window's bounds (read through min and max for other objects).
    WindowBounds bounds() const { return plain_ ? bounds_ : window_bounds(range_); }

private:
    nb::object range_;
    bool none_ = false, plain_ = false;
    WindowBounds bounds_{0, 0};
};

int32_t point_index(int64_t index) {
    if (index < INT32_MIN || index > INT32_MAX) throw vorn::OverflowError("Python int too large to convert to C int");
    return static_cast<int32_t>(index);
}

nb::list based_points(const std::vector<vorn::analysis::BasedPoint> &points) {
    for (const auto &p : points) point_index(p.spectrum_index);
    return make_list<SpectrumBasedChromatogramPoint>(points.size(), [&](std::size_t i) {
        const auto &p = points[i];
        return SpectrumBasedChromatogramPoint{static_cast<int32_t>(p.spectrum_index), p.retention_time, p.intensity,
                                              p.base_x};
    });
}

// get_tic / get_bpc: spectra with a retention time, a condition equal to the
// argument (the stored condition on the left) and, when a window is given, a
// retention time inside it.
nb::list stored_chromatogram(const QualAnalysisObject &a, nb::handle condition, nb::handle retention_time_range,
                             vorn::analysis::StoredChromatogram kind) {
    namespace an = vorn::analysis;
    SpectraSnapshot snap = snapshot(a);  // ReferenceError for a cleared analysis
    RetentionWindow window(retention_time_range);
    // Each class that a spectrum reaches is compared with the argument once,
    // in the order the spectra first reach it.
    std::vector<uint8_t> taken(snap.classes.size(), 0);
    for (const uint32_t c : an::classes_in_order(snap.timed, snap.classes.size()))
        taken[c] = equals(snap.classes[c], condition) ? 1 : 0;
    std::vector<std::size_t> selected = an::select_spectra(snap.timed, taken, window.core_window());
    if (window.asks_python())
        std::erase_if(selected, [&](std::size_t i) { return !window.contains(snap.timed[i].retention_time); });
    return based_points(an::stored_chromatogram(snap.timed, selected, kind));
}

// One option of get_multiple_xic, its properties each read once.
struct OptionInputs {
    nb::object condition;
    nb::object mz_range;
    RetentionWindow window{nb::none()};
    vorn::analysis::MzWindow mz{0, 0};
    bool mz_read = false;
};

// The m/z window of an option, read from its extract_mz_range when the option
// first takes a spectrum: a ValueRange directly, another object through its
// min and max (None, or an object without them, raises AttributeError here).
void read_mz_window(OptionInputs &o) {
    if (o.mz_read) return;
    const WindowBounds bounds = window_bounds(o.mz_range);
    o.mz = {bounds.min, bounds.max};
    o.mz_read = true;
}

nb::list multiple_xic(const QualAnalysisObject &a, nb::handle options_arg) {
    namespace an = vorn::analysis;
    whole(a);
    if (options_arg.is_none()) throw vorn::GeneralError("chromatogram_filter_options is null or empty");
    // Any iterable: its iteration may run the caller's code.
    PyObject *given = options_arg.ptr();
    const nb::object options = checked_result(parked_at_exit([&] { return PySequence_Tuple(given); }));
    const std::size_t k = static_cast<std::size_t>(PyTuple_GET_SIZE(options.ptr()));
    if (k == 0) throw vorn::GeneralError("chromatogram_filter_options is null or empty");
    std::vector<OptionInputs> inputs(k);
    for (std::size_t w = 0; w < k; ++w) {
        nb::handle option(PyTuple_GET_ITEM(options.ptr(), w));
        if (option.is_none()) throw vorn::GeneralError("element of chromatogram_filter_options should not be null");
        inputs[w].condition = get_attr(option, "acquisition_condition");
        if (inputs[w].condition.is_none()) throw vorn::GeneralError("acquisition_condition should not be null");
    }
    // The set of the options' conditions and the covering retention-time
    // window (None as soon as one option has none).
    nb::object conditions = nb::steal(PySet_New(nullptr));
    if (!conditions.is_valid()) throw nb::python_error();
    for (auto &o : inputs) {
        PyObject *set = conditions.ptr(), *c = o.condition.ptr();
        // Hashes (and may compare) the caller's condition.
        if (parked_at_exit([&] { return PySet_Add(set, c); }) != 0) throw nb::python_error();
    }
    bool covering_none = false;
    for (std::size_t w = 0; w < k; ++w) {
        nb::handle option(PyTuple_GET_ITEM(options.ptr(), w));
        inputs[w].window = RetentionWindow(get_attr(option, "retention_time_range"));
        if (inputs[w].window.is_none()) covering_none = true;
    }
    std::optional<an::TimeWindow> covering;
    if (!covering_none) {
        std::vector<an::TimeWindow> bounds(k);
        for (std::size_t w = 0; w < k; ++w) {
            const WindowBounds b = inputs[w].window.bounds();
            bounds[w] = {b.min, b.max};
        }
        covering = an::covering_window(bounds);
    }
    for (std::size_t w = 0; w < k; ++w) {
        nb::handle option(PyTuple_GET_ITEM(options.ptr(), w));
        inputs[w].mz_range = get_attr(option, "extract_mz_range");
    }
    SpectraSnapshot snap = snapshot(a);

    // The spectra decoded: those of a class among the options' conditions
    // (each class that a spectrum reaches looked up once, in the order the
    // spectra first reach it) inside the covering window.
    const std::size_t nc = snap.classes.size();
    std::vector<uint8_t> in_set(nc, 0);
    for (const uint32_t c : an::classes_in_order(snap.timed, nc)) {
        // Compares with the options' conditions, which may be a caller's.
        PyObject *set = conditions.ptr(), *condition = snap.classes[c].ptr();
        const int r = parked_at_exit([&] { return PySet_Contains(set, condition); });
        if (r < 0) throw nb::python_error();
        in_set[c] = static_cast<uint8_t>(r);
    }
    const std::vector<std::size_t> selected = an::select_spectra(snap.timed, in_set, covering);
    // Which options take a point of each: every class of a decoded spectrum
    // compared with each option's condition once, then the windows that only
    // their contains_value can answer asked, and an option's m/z window read
    // when it first takes a point.
    std::vector<uint8_t> equal(nc * k, 0);
    for (const uint32_t c : an::classes_in_order(snap.timed, selected, nc))
        for (std::size_t w = 0; w < k; ++w) equal[c * k + w] = equals(inputs[w].condition, snap.classes[c]) ? 1 : 0;
    std::vector<std::optional<an::TimeWindow>> time_windows(k);
    for (std::size_t w = 0; w < k; ++w) time_windows[w] = inputs[w].window.core_window();
    an::XicSelection xic = an::select_xic(snap.timed, selected, equal, time_windows);
    for (std::size_t s = 0; s < xic.spectra.size(); ++s) {
        for (std::size_t w = 0; w < k; ++w) {
            uint8_t &take = xic.takes[s * k + w];
            if (take && inputs[w].window.asks_python())
                take = inputs[w].window.contains(xic.spectra[s].retention_time) ? 1 : 0;
            if (take) read_mz_window(inputs[w]);
        }
    }
    std::vector<an::MzWindow> windows(k);
    for (std::size_t w = 0; w < k; ++w) windows[w] = inputs[w].mz;
    for (const auto &s : xic.spectra) point_index(s.spectrum_index);

    vorn::Reader &reader = instance_of<vorn::Reader>(snap.reader, "QelFileReader");
    const auto lists = an::extract_ion_chromatograms(reader, xic.spectra, windows, xic.takes);
    return new_list(k, [&](std::size_t w) { return based_points(lists[w]).release().ptr(); });
}

nb::object spectrum_at(QualAnalysisObject &a, nb::handle index) {
    whole(a);
    const std::size_t i = checked_index<vorn::GeneralError>(index, [&] { return a.size(); });
    return make_spectrum(spectrum_index_object(a, i), index);
}

int analysis_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return visit_objects(*nb::inst_ptr<QualAnalysisObject>(self),
                         [&](const nb::object &o) { return vorn::py::visit_field(o, visit, arg); });
}

// Drops every Python object the analysis holds: the analysis takes an empty
// state at once, with the cleared mark in every object field (every method
// then raises ReferenceError), and the old one, descriptions with and
// without an object alike, goes after, so nothing points at a freed
// description. The new generation tells work begun before (and resumed by
// Python code run from what the clear drops) that the state changed.
int analysis_clear(PyObject *self) noexcept {
    if (!nb::inst_ready(self)) return 0;
    auto *a = nb::inst_ptr<QualAnalysisObject>(self);
    try {
        QualAnalysisObject old{};  // an empty deque allocates
        old.function_index = cleared_mark();
        old.index = cleared_mark();
        old.reader = cleared_mark();
        old.unique_acquisition_conditions = cleared_mark();
        old.spectrum_index_list = cleared_mark();
        old.generation = a->generation + 1;
        swap_state(*a, old);
    } catch (...) {
        // Out of memory: the analysis keeps its state, and the collector
        // finds the cycle again next time.
    }
    return 0;
}

PyType_Slot analysis_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse, (void *) analysis_traverse},
    {Py_tp_clear, (void *) analysis_clear},
    {0, nullptr},
};

nb::str analysis_text(const QualAnalysisObject &a) {
    const nb::object index = str_of(whole(a).index);  // a caller's __str__ may run
    const std::size_t spectra = a.size();
    const Py_ssize_t conditions = PyObject_Length(held(a.unique_acquisition_conditions).ptr());
    if (conditions < 0) throw nb::python_error();
    PyObject *text =
        PyUnicode_FromFormat("[%U] %zu spectra, %zd spectrum conditions", index.ptr(), spectra, conditions);
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

}  // namespace

VORN_MODULE(qual, m, "vorn_data_access.exception", "vorn_data_access._internal._enum",
            "vorn_data_access._internal._index", "vorn_data_access._internal._description",
            "vorn_data_access._internal._reader", "vorn_data_access.common", "copyreg", "sys") {
    require_exceptions();
    m.doc() =
        "Qualitative analyses of a measurement: mass-spectrometry (MS) spectra with the chromatograms\n"
        "computed from them, and diode-array (DAD) spectra.\n\n"
        "QualAnalysis (made by Measurement.get_qual_analysis) is one MS function: its Spectrum objects\n"
        "(points of m/z and intensity), each spectrum's AcquisitionCondition, the function's distinct\n"
        "conditions, and the TIC, BPC and XIC chromatograms of a condition; an XIC is asked for with a\n"
        "ChromatogramFilterOption. DADAnalysis (made by Measurement.get_dad_analysis) is one diode-array\n"
        "function: its DADSpectrum objects over the detector's wavelengths, the chromatogram over a\n"
        "wavelength window, and the max plot.\n\n"
        "AcquisitionCondition.additional_conditions holds the vendor-specific conditions\n"
        "(AgilentMassHunterCondition, SCIEXAnalystCondition, ShimadzuIoModuleCondition,\n"
        "ThermoFisherRawFileReaderCondition, WatersMassLynxCondition) and the triple-quadrupole scan\n"
        "conditions (PrecursorIonScanCondition, ProductIonScanCondition, NeutralLossScanCondition,\n"
        "NeutralGainScanCondition). The module also holds ValueRange, SpectrumBasedChromatogramPoint,\n"
        "PolarityTypes and SpectrumTypes (from module common).\n\n"
        "Units: retention times in minutes, wavelengths in nm; m/z values and intensities as the file\n"
        "stores them. Spectra are lists of SpectrumPoint and chromatograms lists of\n"
        "SpectrumBasedChromatogramPoint (module common).\n\n"
        "Errors: the general Exception (not VornException) for an index out of range (\"Index out of\n"
        "range\"), a spectrum without a profile spectrum (\"No profile spectrum\") and an XIC request\n"
        "without options or condition; VornException (module exception) for file content that cannot\n"
        "be read, and the other errors of a damaged file that module access names.";
    // What the module stands on, loaded by name.
    nb::module_ enums = import_module("vorn_data_access._internal._enum");
    nb::module_ index = import_module("vorn_data_access._internal._index");
    nb::module_ description = import_module("vorn_data_access._internal._description");
    nb::module_ reader = import_module("vorn_data_access._internal._reader");
    nb::module_ common = import_module("vorn_data_access.common");
    m.attr("VornSymbols") = enums.attr("VornSymbols");
    m.attr("SpectrumIndex") = index.attr("SpectrumIndex");
    for (const char *name : {"InternalAcquisitionCondition", "InternalSpectrumDescription",
                             "VendorSpecificAdditionalConditionTypes", "TripleQScanTypes",
                             "VendorSpecificAdditionalCondition"})
        m.attr(name) = description.attr(name);
    m.attr("XicInfo") = reader.attr("XicInfo");
    for (const char *name : {"SpectrumBasedChromatogramPoint", "ValueRange", "PolarityTypes", "SpectrumTypes"})
        m.attr(name) = common.attr(name);
    m.attr("sys") = import_module("sys");
    spectrum_types.keep("qual.SpectrumTypes", EnumCache(common.attr("SpectrumTypes")));
    resolve_value_types();
    resolve_index_types();
    resolve_description_types();

    // ---------------------------------------------------------- QualAnalysis
    nb::class_<QualAnalysisObject> analysis(
        m, "QualAnalysis", nb::type_slots(analysis_slots),
        "The qualitative MS analysis of one function of a measurement: its spectra, each with its\n"
        "acquisition condition, the function's distinct acquisition conditions, and the TIC, BPC and\n"
        "XIC chromatograms computed from the spectra.\n\n"
        "Made by Measurement.get_qual_analysis, which reads the descriptions of all the function's\n"
        "spectra at once; calling QualAnalysis() raises Exception. Spectra are counted from 0 in\n"
        "stored order. Retention times are in minutes; m/z values and intensities are as the file\n"
        "stores them. Spectrum points (and so the XIC) are read from the file when asked for;\n"
        "everything else answers from what the analysis read when made. str() is\n"
        "\"[index] <n> spectra, <m> spectrum conditions\". It cannot be pickled or copied (TypeError).\n\n"
        "Keep the VornFile it came from (or its with block) alive while reading points: once that\n"
        "VornFile is closed or released, only what its reader still holds reads (see VornFile.close),\n"
        "and get_xic, get_multiple_xic and the spectra's point reads raise ValueError\n"
        "\"read of closed file: the VornFile it was read from was closed or released\" where they need\n"
        "the file.");
    free_through_trashcan<QualAnalysisObject>();
    analysis
        .def_static("_QualAnalysis__create_instance", &make_analysis, "function_index"_a.none(), "index"_a.none())
        .def("_QualAnalysis__read", [](QualAnalysisObject &a) { read_analysis(a); })
        .def_prop_ro("_QualAnalysis__function_index",
                     [](const QualAnalysisObject &a) { return held(whole(a).function_index); })
        .def_prop_ro("_QualAnalysis__index", [](const QualAnalysisObject &a) { return held(whole(a).index); })
        .def_prop_ro("_QualAnalysis__reader", [](const QualAnalysisObject &a) { return held(whole(a).reader); })
        .def_prop_ro("_QualAnalysis__spectrum_index_list",
                     [](QualAnalysisObject &a) { return spectrum_index_list(a); })
        .def_prop_ro("_QualAnalysis__unique_acquisition_conditions",
                     [](const QualAnalysisObject &a) { return held(whole(a).unique_acquisition_conditions); })
        .def_prop_ro("index", [](const QualAnalysisObject &a) { return held(whole(a).index); },
                     "The analysis's index among the measurement's qualitative MS analyses, as passed to\n"
                     "Measurement.get_qual_analysis.")
        .def_prop_ro("supplemental_properties",
                     [](const QualAnalysisObject &a) {
                         const nb::object d = qual_description_object(function_record(whole(a).function_index));
                         return supplemental_dict(record_object<vorn::QualDescription>(d));
                     },
                     "The function's further properties as stored, a dict from str to str (empty when there\n"
                     "are none); the description's own dict, shared by every analysis that the same\n"
                     "Measurement object makes for the function.")
        .def_prop_ro("unique_acquisition_conditions",
                     [](const QualAnalysisObject &a) { return held(whole(a).unique_acquisition_conditions); },
                     "The function's distinct acquisition conditions, a list of AcquisitionCondition (the\n"
                     "same list object at every access); pass one to get_tic, get_bpc or a\n"
                     "ChromatogramFilterOption.\n\n"
                     "Where the file stores the function's conditions, the list is those, in stored order\n"
                     "(also one that no spectrum uses), and each spectrum's acquisition_condition is one of\n"
                     "these objects. Otherwise it holds the spectra's conditions, equal ones once, sorted by\n"
                     "MS level, polarity value and collision energy (conditions without one first).")
        .def("get_spectra_count", [](const QualAnalysisObject &a) { return whole(a).size(); },
             nb::sig("def get_spectra_count(self) -> int"), "The number of spectra in the analysis.")
        .def("get_spectrum", &spectrum_at, "index"_a.none(), nb::sig("def get_spectrum(self, index: int) -> Spectrum"),
             "A new Spectrum for the index-th spectrum, counted from 0 (negative indexes do not count\n"
             "from the end); its points are read from the file when first asked for.\n\n"
             "Raises Exception \"Index out of range\" unless 0 <= index < get_spectra_count(), and\n"
             "TypeError for an index that is not an integer.")
        .def(
            "find_nearest_spectrum",
            [](QualAnalysisObject &a, nb::handle retention_time) {
                qual::NearestSpectrum search(retention_time);
                // Converted before the search: converting may run Python that
                // reads the analysis again. The search then walks the
                // analysis's own descriptions with no Python running.
                for (std::size_t i = 0; i < whole(a).size(); ++i) {
                    if (a.description(i).retention_time) {
                        search.convert();
                        break;
                    }
                }
                whole(a);
                for (std::size_t i = 0; i < a.size(); ++i) search.offer(i, a.description(i).retention_time);
                const long long found = search.position();
                if (found < 0) throw vorn::GeneralError("Index out of range");
                return make_spectrum(spectrum_index_object(a, static_cast<std::size_t>(found)), nb::int_(found));
            },
            "retention_time"_a.none(), nb::sig("def find_nearest_spectrum(self, retention_time: float) -> Spectrum"),
            NEAREST_SPECTRUM_DOC("Spectrum"))
        .def(
            "get_tic",
            [](const QualAnalysisObject &a, nb::handle condition, nb::handle range) {
                return stored_chromatogram(a, condition, range, vorn::analysis::StoredChromatogram::TotalIon);
            },
            "acquisition_condition"_a.none(), "retention_time_range"_a.none() = nb::none(),
            nb::sig("def get_tic(self, acquisition_condition: AcquisitionCondition, "
                    "retention_time_range: ValueRange | None = None) -> list[SpectrumBasedChromatogramPoint]"),
            "The total-ion chromatogram (TIC) of the spectra acquired under acquisition_condition.\n\n"
            "A new list of SpectrumBasedChromatogramPoint (module common), one per spectrum in\n"
            "spectrum order that has a retention time, a condition equal to acquisition_condition\n"
            "(one of unique_acquisition_conditions, or an equal one) and, when retention_time_range\n"
            "(minutes) is given, a retention time inside it (bounds included). Each point holds the\n"
            "spectrum's index, its retention time, the total ion current stored in its description and\n"
            "the m/z of its stored base peak (0.0 where the file stores none). Reads no spectrum\n"
            "points; a condition that matches no spectrum (None included) gives an empty list.")
        .def(
            "get_bpc",
            [](const QualAnalysisObject &a, nb::handle condition, nb::handle range) {
                return stored_chromatogram(a, condition, range, vorn::analysis::StoredChromatogram::BasePeak);
            },
            "acquisition_condition"_a.none(), "retention_time_range"_a.none() = nb::none(),
            nb::sig("def get_bpc(self, acquisition_condition: AcquisitionCondition, "
                    "retention_time_range: ValueRange | None = None) -> list[SpectrumBasedChromatogramPoint]"),
            "The base-peak chromatogram (BPC) of the spectra acquired under acquisition_condition.\n\n"
            "The spectra are chosen as by get_tic; each point's intensity is the base peak's intensity\n"
            "and its base_x_value the base peak's m/z, both as stored in the spectrum's description\n"
            "(0.0 where the file stores none). Reads no spectrum points.")
        .def(
            "get_xic",
            [](const QualAnalysisObject &a, nb::handle option) -> nb::object {
                whole(a);
                if (option.is_none()) throw vorn::GeneralError("chromatogram_filter_option is null");
                nb::list one = new_list();
                one.append(option);
                nb::list lists = multiple_xic(a, one);
                return lists[0];
            },
            "chromatogram_filter_option"_a.none(),
            nb::sig("def get_xic(self, chromatogram_filter_option: ChromatogramFilterOption) "
                    "-> list[SpectrumBasedChromatogramPoint]"),
            "The extracted-ion chromatogram (XIC) of one ChromatogramFilterOption: the list that\n"
            "get_multiple_xic([chromatogram_filter_option]) gives for it.\n\n"
            "Raises Exception \"chromatogram_filter_option is null\" for None, and what\n"
            "get_multiple_xic raises.")
        .def("get_multiple_xic", &multiple_xic, "chromatogram_filter_options"_a.none(),
             nb::sig("def get_multiple_xic(self, chromatogram_filter_options: Iterable[ChromatogramFilterOption]) "
                     "-> list[list[SpectrumBasedChromatogramPoint]]"),
             "Extracted-ion chromatograms (XIC) of several ChromatogramFilterOption at once, each\n"
             "spectrum's points read from the file once for all of them.\n\n"
             "Takes an iterable of options and returns a list holding one new list of\n"
             "SpectrumBasedChromatogramPoint (module common) per option, in option order. An option's\n"
             "list has one point per spectrum, in spectrum order, that has a retention time, a\n"
             "condition equal to the option's acquisition_condition and, when the option has a\n"
             "retention_time_range (minutes), a retention time inside it. The point holds the\n"
             "spectrum's index and retention time, the sum of the intensities of its points whose m/z\n"
             "lies in extract_mz_range, and as base_x_value the m/z of the most intense of them (the\n"
             "first of equally intense ones); a spectrum with no point in the window gives 0.0 and 0.0.\n"
             "Window bounds are included.\n\n"
             "Raises Exception \"chromatogram_filter_options is null or empty\" for None or no\n"
             "options, \"element of chromatogram_filter_options should not be null\" and\n"
             "\"acquisition_condition should not be null\" (checked in option order before anything is\n"
             "read); TypeError for a condition that cannot be hashed; VornException when a spectrum's\n"
             "content cannot be read.")
        .def("__str__", &analysis_text)
        .def("__repr__", &analysis_text);

    // -------------------------------------------------------------- Spectrum
    nb::class_<SpectrumObject> spectrum(
        m, "Spectrum", nb::type_slots(spectrum_slots),
        "One MS spectrum of a QualAnalysis: its metadata, from the spectrum's description that the\n"
        "analysis read, and its points, read from the file when first asked for.\n\n"
        "Made by QualAnalysis.get_spectrum and find_nearest_spectrum, a new object on every call;\n"
        "calling Spectrum() raises Exception. The properties answer without reading the file.\n"
        "str() is \"[index] <n> points\" and reads the points. It cannot be pickled or copied\n"
        "(TypeError).\n\n"
        "Keep the VornFile it came from (or its with block) alive while reading points: once that\n"
        "VornFile is closed or released, only what its reader still holds reads (see VornFile.close),\n"
        "and get_spectrum_points (until it has read once), get_profile_spectrum_points and str() raise\n"
        "ValueError \"read of closed file: the VornFile it was read from was closed or released\" where\n"
        "they need the file.");
    free_through_trashcan<SpectrumObject>();
    spectrum
        .def_static("_Spectrum__create_instance", &make_spectrum, "spectrum_index"_a.none(), "index"_a.none())
        .def_prop_ro("_Spectrum__spectrum_index", [](const SpectrumObject &s) { return held(s.spectrum_index); })
        .def_prop_ro("_Spectrum__index", [](const SpectrumObject &s) { return held(s.index); })
        .def_prop_ro("_Spectrum__spectrum_points", [](const SpectrumObject &s) { return or_none(s.points); })
        .def("get_spectrum_points", [](SpectrumObject &s) { return spectrum_points(s); },
             nb::sig("def get_spectrum_points(self) -> list[SpectrumPoint]"),
             "The spectrum's points, a list of SpectrumPoint (module common) in stored order: x is the\n"
             "m/z, intensity as stored. Read from the file on the first call; later calls return the\n"
             "same list object.\n\n"
             "Raises VornException when the spectrum's content cannot be read (a later call reads\n"
             "again).")
        .def("get_profile_spectrum_points",
             [](SpectrumObject &s) {
                 SpectrumIndexRecord &rec = index_record(s, "_SpectrumIndex__profile_position");
                 if (rec.profile_position == 0) throw vorn::GeneralError("No profile spectrum");
                 return decode_spectrum(rec, rec.profile_position, "Profile spectrum");
             },
             nb::sig("def get_profile_spectrum_points(self) -> list[SpectrumPoint]"),
             "The points of the spectrum's profile spectrum: a new list of SpectrumPoint (m/z,\n"
             "intensity as stored), read from the file on every call and not kept.\n\n"
             "Raises Exception \"No profile spectrum\" when the file stores none for this spectrum,\n"
             "VornException when its content cannot be read.")
        .def_prop_ro("index", [](const SpectrumObject &s) { return held(s.index); },
                     "The spectrum's position in its analysis, as passed to QualAnalysis.get_spectrum or\n"
                     "found by find_nearest_spectrum.")
        .def_prop_ro("acquisition_condition",
                     [](const SpectrumObject &s) { return acquisition_condition(description_object(s)); },
                     "The AcquisitionCondition under which the spectrum was acquired: one of the analysis's\n"
                     "unique_acquisition_conditions where the file stores the conditions, else a condition of\n"
                     "the spectrum's own, equal to one of them.")
        .def_prop_ro("precursor_index",
                     [](const SpectrumObject &s) { return int_or_none(spectrum_description(s).precursor_index); },
                     "The index of the precursor spectrum (int) as stored, or None.")
        .def_prop_ro("retention_time",
                     [](const SpectrumObject &s) { return float_or_none(spectrum_description(s).retention_time); },
                     "The retention time in minutes (float), or None when the file stores none.")
        // The description's own objects, as the description's private
        // names show them (the same list object every time).
        .def_prop_ro("product_indices",
                     [](const SpectrumObject &s) -> nb::object {
                         const SpectrumIndexRecord &rec = index_record(s, "_SpectrumIndex__spectrum_description");
                         SpectrumDescriptionObject &w = rec.spectrum_description_object();
                         const nb::object description = rec.description;  // held: making the list may run Python
                         const std::shared_ptr<vorn::InternalSpectrumDescription> d = w.record;
                         if (!d->product_indices) return nb::none();
                         return field_object(w.fields, "product_indices",
                                             [&] { return number_list_or_none(d->product_indices); });
                     },
                     "The indices of the product spectra (list of int) as stored, or None; the description's\n"
                     "own list, the same object at every access.")
        .def_prop_ro("spectrum_type",
                     [](const SpectrumObject &s) { return spectrum_types->get(spectrum_description(s).spectrum_type); },
                     "How the spectrum is stored, a SpectrumTypes member (module common) such as CENTROID\n"
                     "or PROFILE; NA when the file does not say.")
        .def_prop_ro("supplemental_properties",
                     [](const SpectrumObject &s) { return supplemental_dict(description_object(s)); },
                     "The spectrum's further properties as stored, a dict from str to str (empty when there\n"
                     "are none); the description's own dict, shared by every Spectrum of this spectrum from\n"
                     "the same analysis.")
        .def("__str__", &spectrum_text)
        .def("__repr__", &spectrum_text);

    qual::bind_dad(m);
    qual::bind_conditions(m);

    // The factories that access calls from C++ (bindings/analysis_api.h); the
    // table lives as long as the process.
    static const QualApi api{&factory_entry<&make_analysis>, &factory_entry<&qual::make_dad_analysis>};
    publish_api(m, api, kQualApiCapsule);
}
