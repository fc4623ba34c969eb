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
#include "support/property_names.h"
#include "support/pyconvert.h"
#include "support/support.h"
#include "support/trashcan.h"
#include "support/values.h"
#include "support/window.h"

#include "vorn/analysis/spectrum_chromatograms.h"
#include "vorn/analysis/spectrum_index_block.h"
#include "vorn/decode/decoders.h"
#include "vorn/errors.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"


#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using namespace vorn::py;

namespace {

// ---------------------------------------------------------------------------
// Spectrum

// SpectrumTypes with its members, made at module load and kept for the life
// of the process.
EnumCache *spectrum_types = nullptr;

struct SpectrumObject {
    nb::object spectrum_index;  // SpectrumIndex, as the factory received it
    nb::object index;           // the index as the analysis handed it out
    nb::object points;          // list of SpectrumPoint once read; None before
};

// The SpectrumIndex a spectrum holds, or the AttributeError that reading one
// of its fields (`field`, its full private name) from another object raises.
SpectrumIndexRecord &index_record(nb::handle spectrum_index, const char *field) {
    return record_behind<SpectrumIndexRecord>(spectrum_index, field);
}

vorn::InternalSpectrumDescription &spectrum_description(const SpectrumObject &s) {
    return index_record(s.spectrum_index, "_SpectrumIndex__spectrum_description").spectrum_description();
}

// Decodes the spectrum record at `position` through the record's reader: the
// whole decode runs in C++, then the list is built. A position outside the
// file raises VornError "<what> position <p> is outside the file" rather than
// decode whatever follows the reader's previous read.
nb::list decode_spectrum(SpectrumIndexRecord &rec, int64_t position, const char *what) {
    vorn::Reader &reader = rec.cpp_reader();
    vorn::decode::Points points;
    qual::seek_record(reader, position, what);
    vorn::decode::read_spectrum(reader, points);
    return make_spectrum_points(points.x.data(), points.y.data(), points.size());
}

nb::object spectrum_points(SpectrumObject &s) {
    if (!s.points.is_valid() || s.points.is_none()) {
        SpectrumIndexRecord &rec = index_record(s.spectrum_index, "_SpectrumIndex__reader");
        // Stored only once the decode has returned.
        s.points = decode_spectrum(rec, rec.position, "Spectrum");
    }
    return s.points;
}

// Texts are made as Python strings: str() of an index may hold characters
// that have no UTF-8 form.
nb::object spectrum_text(SpectrumObject &s) {
    nb::object points = spectrum_points(s);
    nb::str index = nb::str(s.index);
    PyObject *text = PyUnicode_FromFormat("[%U] %zd points", index.ptr(), PyList_Size(points.ptr()));
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// Cleared to None, never a hole: a finalizer that still reaches the spectrum
// gets Python errors, not a null object.
PyType_Slot spectrum_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse, (void *) traverse_fields<SpectrumObject, &SpectrumObject::spectrum_index, &SpectrumObject::index,
                                               &SpectrumObject::points>},
    {Py_tp_clear, (void *) none_fields<SpectrumObject, &SpectrumObject::spectrum_index, &SpectrumObject::index,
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

struct QualAnalysisObject {
    nb::object function_index;                 // FunctionIndex
    nb::object index;                          // as the factory received it
    nb::object reader;                         // QelFileReader
    nb::object unique_acquisition_conditions;  // list of AcquisitionCondition
    nb::object spectrum_index_list;            // made when first asked for

    std::deque<qual::SpectrumEntry> entries;                  // as read; descriptions move out when made
    std::vector<vorn::InternalSpectrumDescription *> descriptions;  // where each description is now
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
    int64_t position(std::size_t i) const { return entries[i].position; }
};

FunctionIndexRecord &function_record(nb::handle function_index) {
    return record_behind<FunctionIndexRecord>(function_index, "_FunctionIndex__reader");
}

vorn::QualDescription &qual_description(const FunctionIndexRecord &f) {
    vorn::FunctionDescription &d = f.function_description();
    if (!d.qual_description) no_attribute("FunctionDescription", "_FunctionDescription__qual_description");
    return *d.qual_description;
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
        if (i >= a.spectra.size()) throw vorn::GeneralError("Index out of range");  // read again meanwhile
        if (a.spectra[i].is_valid()) return a.spectra[i];
        const uint64_t generation = a.generation;
        auto changed = [&] { return a.generation != generation || i >= a.spectra.size() || a.spectra[i].is_valid(); };
        nb::object description;
        if (auto it = a.pending.find(i); it != a.pending.end()) {
            description = it->second;
        } else {
            description = alloc_instance<vorn::InternalSpectrumDescription>();
            if (changed() || a.pending.count(i)) continue;
            auto slot = a.pending.try_emplace(i).first;  // may throw: before anything moves
            a.descriptions[i] = &construct_instance<vorn::InternalSpectrumDescription>(
                description, std::move(a.entries[i].description));  // from here on the object holds it
            slot->second = description;
        }
        nb::object record = alloc_instance<SpectrumIndexRecord>();
        nb::object condition = a.from_spectra ? qual::make_acquisition_condition(description)
                                              : a.class_condition[a.condition_class[i]];
        if (changed()) continue;
        // Published with no Python running from here on.
        auto *d = nb::inst_ptr<vorn::InternalSpectrumDescription>(description);
        construct_instance<SpectrumIndexRecord>(record, a.reader, a.entries[i].position, description,
                                                a.entries[i].profile_position);
        if (a.from_spectra) set_acquisition_condition(*d, condition);
        a.conditions[i] = std::move(condition);
        a.spectra[i] = record;
        a.pending.erase(i);  // the record holds the description
        return record;
    }
}

// What decides the condition a spectrum description gives: spectra whose keys
// are equal give equal conditions (and hashes). A key holding NaN is equal to
// no other.
struct ConditionKey {
    uint16_t ms_level = 1;
    uint8_t polarity = 0;
    int8_t profile = -1;  // is_profile_spectrum_measured: -1 absent, 0, 1
    int8_t vendor = -1;   // the first vendor key among the supplemental keys; -1 none
    bool cone_stored = false;
    std::optional<double> collision_energy, precursor_value;
    std::optional<vorn::StoredRange> mass_range, precursor_range;
    double cone = 0;

    bool has_nan() const {
        auto nan = [](const std::optional<double> &v) { return v && std::isnan(*v); };
        auto nan_range = [](const std::optional<vorn::StoredRange> &r) {
            return r && (std::isnan(r->min) || std::isnan(r->max));
        };
        return nan(collision_energy) || nan(precursor_value) || nan_range(mass_range) || nan_range(precursor_range) ||
               (vendor >= 0 && cone_stored && std::isnan(cone));
    }
    bool operator==(const ConditionKey &o) const {
        return ms_level == o.ms_level && polarity == o.polarity && profile == o.profile && vendor == o.vendor &&
               cone_stored == o.cone_stored && collision_energy == o.collision_energy &&
               precursor_value == o.precursor_value && mass_range == o.mass_range &&
               precursor_range == o.precursor_range && (vendor < 0 || !cone_stored || cone == o.cone);
    }
};

struct ConditionKeyHash {
    static size_t of(double v) { return std::hash<double>{}(v == 0 ? 0.0 : v); }  // -0.0 == 0.0
    size_t operator()(const ConditionKey &k) const {
        size_t h = k.ms_level * 31u + k.polarity;
        h = h * 31 + static_cast<size_t>(k.profile + 1) * 7 + static_cast<size_t>(k.vendor + 1);
        if (k.collision_energy) h = h * 31 + of(*k.collision_energy);
        if (k.precursor_value) h = h * 31 + of(*k.precursor_value);
        if (k.mass_range) h = h * 31 + of(k.mass_range->min) * 3 + of(k.mass_range->max);
        if (k.precursor_range) h = h * 31 + of(k.precursor_range->min) * 3 + of(k.precursor_range->max);
        return h;
    }
};

ConditionKey condition_key(const vorn::InternalSpectrumDescription &d) {
    ConditionKey k;
    k.ms_level = d.ms_level.value_or(1);
    k.polarity = d.polarity;
    if (d.is_profile_spectrum_measured) k.profile = *d.is_profile_spectrum_measured ? 1 : 0;
    k.collision_energy = d.collision_energy;
    k.precursor_value = d.precursor_value;
    k.mass_range = d.mass_range;
    k.precursor_range = d.precursor_range;
    static constexpr const char *vendor_keys[] = {"FragmentorVoltage", "In-SourceCID", "ConeVoltage"};
    for (int8_t v = 0; v < 3; ++v) {
        if (d.supplemental_properties.find(vendor_keys[v])) {
            k.vendor = v;
            break;
        }
    }
    if (k.vendor >= 0 && d.cone_voltage) {
        k.cone_stored = true;
        k.cone = *d.cone_voltage;
    }
    return k;
}

// Conditions stored in the function: one per record, in stored order; each
// spectrum holds the one its description's index selects (negative indexes
// count from the end, as list indexing does).
void stored_conditions(QualAnalysisObject &st, const vorn::ConditionList &stored) {
    nb::list unique = new_list();
    std::vector<vorn::Attached> holders;  // one per class, shared by its descriptions
    for (const auto &record : stored) {
        // A record whose core was never linked reads as an empty core. Made
        // from the C++ record: handing the record itself to Python would go
        // through nanobind's shared_ptr cast, which allocates where a failure
        // ends the process.
        nb::object c = record ? qual::make_acquisition_condition(*record)
                              : qual::make_acquisition_condition(nb::none());
        unique.append(c);
        holders.push_back(attach(c));
        st.class_condition.push_back(std::move(c));
    }
    const int64_t m = static_cast<int64_t>(st.class_condition.size());
    for (qual::SpectrumEntry &e : st.entries) {
        int64_t k = e.description.acquisition_condition_index;
        if (k < 0) k += m;
        if (k < 0 || k >= m) throw vorn::IndexError("list index out of range");
        e.description.acquisition_condition = holders[k];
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
    std::unordered_map<ConditionKey, uint32_t, ConditionKeyHash> groups;
    std::vector<std::size_t> group_first;  // first spectrum of each group
    std::vector<uint32_t> group_of(st.entries.size());
    for (std::size_t i = 0; i < st.entries.size(); ++i) {
        ConditionKey key = condition_key(st.entries[i].description);
        const auto next = static_cast<uint32_t>(group_first.size());
        if (key.has_nan()) {
            group_first.push_back(i);
            group_of[i] = next;
            continue;
        }
        auto [it, added] = groups.try_emplace(std::move(key), next);
        if (added) group_first.push_back(i);
        group_of[i] = it->second;
    }
    // The groups' first spectra, made now, in spectrum order.
    nb::dict seen = new_dict();
    std::vector<nb::object> first_condition;  // per class: the unique list's object
    std::vector<uint32_t> class_of_group(group_first.size());
    for (std::size_t g = 0; g < group_first.size(); ++g) {
        const std::size_t i = group_first[g];
        nb::object record = spectrum_index_object(st, i);
        auto &d = nb::cast<SpectrumIndexRecord &>(record).spectrum_description();
        nb::object c = attached(d.acquisition_condition);
        nb::object next = nb::int_(st.class_condition.size());
        PyObject *found = nullptr;
        if (PyDict_SetDefaultRef(seen.ptr(), c.ptr(), next.ptr(), &found) < 0) throw nb::python_error();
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
    for (std::size_t k = 0; k < m; ++k) {
        nb::handle c = first_condition[k];
        nb::object energy = c.attr("collision_energy");
        nb::object key = nb::make_tuple(c.attr("ms_level"), c.attr("polarity").attr("value"),
                                        nb::make_tuple(nb::bool_(!energy.is_none()), energy));
        keyed.append(nb::make_tuple(key, nb::int_(k)));
    }
    if (PyList_Sort(keyed.ptr()) != 0) throw nb::python_error();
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
    const FunctionIndexRecord &f = function_record(a.function_index);
    vorn::QualDescription &qd = qual_description(f);
    QualAnalysisObject st{};
    st.function_index = a.function_index;
    st.index = a.index;
    st.reader = a.reader;
    st.entries = qual::read_spectrum_entries(f.reader, f.position);
    const std::size_t n = st.entries.size();
    st.descriptions.reserve(n);
    for (qual::SpectrumEntry &e : st.entries) st.descriptions.push_back(&e.description);
    st.spectra.resize(n);
    st.conditions.resize(n);
    st.condition_class.reserve(n);
    st.from_spectra = !qd.unique_acquisition_condition_list;
    if (st.from_spectra) {
        derived_conditions(st);
    } else {
        const vorn::ConditionList stored = *qd.unique_acquisition_condition_list;  // the count taken once
        stored_conditions(st, stored);
    }
    // Swapping a deque keeps its elements where they are, so the description
    // pointers stay valid. The old state goes only when every field holds the
    // new one (dropping it may run Python).
    std::swap(a.entries, st.entries);
    std::swap(a.descriptions, st.descriptions);
    std::swap(a.spectra, st.spectra);
    std::swap(a.pending, st.pending);
    std::swap(a.conditions, st.conditions);
    std::swap(a.condition_class, st.condition_class);
    std::swap(a.class_condition, st.class_condition);
    std::swap(a.unique_acquisition_conditions, st.unique_acquisition_conditions);
    std::swap(a.spectrum_index_list, st.spectrum_index_list);
    a.from_spectra = st.from_spectra;
    ++a.generation;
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
    while (!a.spectrum_index_list.is_valid()) {
        const uint64_t generation = a.generation;
        nb::list list = new_list();
        for (std::size_t i = 0; i < a.size() && a.generation == generation; ++i)
            list.append(spectrum_index_object(a, i));
        if (a.generation == generation && !a.spectrum_index_list.is_valid()) a.spectrum_index_list = std::move(list);
    }
    return a.spectrum_index_list;
}

// `left == right` as the == operator gives it (no identity shortcut), as a
// truth value.
bool equals(nb::handle left, nb::handle right) {
    nb::object r = nb::steal(PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ));
    if (!r.is_valid()) throw nb::python_error();
    const int t = PyObject_IsTrue(r.ptr());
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
struct TimedSpectrum {
    int64_t index;
    double retention_time;
    double total_ion, base_peak_mz, base_peak_intensity;
    int64_t position;
    uint32_t condition_class;
    std::size_t spectrum;  // its position in the analysis
};

struct SpectraSnapshot {
    std::vector<nb::object> classes;  // the condition each class compares through
    std::vector<TimedSpectrum> timed;
    nb::object reader;
};

SpectraSnapshot snapshot(const QualAnalysisObject &a) {
    SpectraSnapshot out{a.class_condition, {}, a.reader};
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
        const vorn::Attached &slot = a.description(i).acquisition_condition;
        PyObject *current = slot ? reinterpret_cast<PyObject *>(slot.get()) : Py_None;
        if (current == a.conditions[i].ptr()) {
            if (a.from_spectra) checks.push_back({i, a.conditions[i]});
            continue;
        }
        auto [it, added] = other.try_emplace(current, static_cast<uint32_t>(out.classes.size()));
        if (added) out.classes.push_back(nb::borrow(current));
        class_of[i] = it->second;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const vorn::InternalSpectrumDescription &d = a.description(i);
        if (!d.retention_time) continue;
        out.timed.push_back({d.index, *d.retention_time, d.current_total_ion.value_or(0.0),
                             d.base_peak_mz.value_or(0.0), d.base_peak_intensity.value_or(0.0), a.position(i), 0, i});
    }
    // From here on Python may run.
    for (Check &c : checks) {
        const uint32_t k = class_of[c.spectrum];
        if (equals(c.condition, out.classes[k])) continue;
        class_of[c.spectrum] = static_cast<uint32_t>(out.classes.size());
        out.classes.push_back(std::move(c.condition));
    }
    for (TimedSpectrum &t : out.timed) t.condition_class = class_of[t.spectrum];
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
    bool contains(double rt) const {
        if (none_) return true;
        if (plain_) return bounds_.min <= rt && rt <= bounds_.max;
        nb::object r = range_.attr("contains_value")(nb::float_(rt));
        const int t = PyObject_IsTrue(r.ptr());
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
    SpectraSnapshot snap = snapshot(a);
    // Each class is compared with the argument once, when a spectrum first
    // needs it: 0 unknown, 1 equal, 2 unequal.
    std::vector<uint8_t> match(snap.classes.size(), 0);
    RetentionWindow window(retention_time_range);
    std::vector<vorn::analysis::StoredSpectrumValues> selected;
    for (const TimedSpectrum &t : snap.timed) {
        uint8_t &m = match[t.condition_class];
        if (m == 0) m = equals(snap.classes[t.condition_class], condition) ? 1 : 2;
        if (m != 1) continue;
        if (!window.contains(t.retention_time)) continue;
        selected.push_back({t.index, t.retention_time, t.total_ion, t.base_peak_mz, t.base_peak_intensity});
    }
    return based_points(vorn::analysis::stored_chromatogram(selected, kind));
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
    if (options_arg.is_none()) throw vorn::GeneralError("chromatogram_filter_options is null or empty");
    nb::object options = nb::steal(PySequence_Tuple(options_arg.ptr()));
    if (!options.is_valid()) throw nb::python_error();
    const std::size_t k = static_cast<std::size_t>(PyTuple_GET_SIZE(options.ptr()));
    if (k == 0) throw vorn::GeneralError("chromatogram_filter_options is null or empty");
    std::vector<OptionInputs> inputs(k);
    for (std::size_t w = 0; w < k; ++w) {
        nb::handle option(PyTuple_GET_ITEM(options.ptr(), w));
        if (option.is_none()) throw vorn::GeneralError("element of chromatogram_filter_options should not be null");
        inputs[w].condition = option.attr("acquisition_condition");
        if (inputs[w].condition.is_none()) throw vorn::GeneralError("acquisition_condition should not be null");
    }
    // The set of the options' conditions and the covering retention-time
    // window (None as soon as one option has none).
    nb::object conditions = nb::steal(PySet_New(nullptr));
    if (!conditions.is_valid()) throw nb::python_error();
    for (auto &o : inputs)
        if (PySet_Add(conditions.ptr(), o.condition.ptr()) != 0) throw nb::python_error();
    bool covering_none = false;
    for (std::size_t w = 0; w < k; ++w) {
        nb::handle option(PyTuple_GET_ITEM(options.ptr(), w));
        inputs[w].window = RetentionWindow(option.attr("retention_time_range"));
        if (inputs[w].window.is_none()) covering_none = true;
    }
    double covering_min = 0, covering_max = 0;
    if (!covering_none) {
        const WindowBounds first = inputs[0].window.bounds();
        covering_min = first.min;
        covering_max = first.max;
        for (std::size_t w = 1; w < k; ++w) {
            const auto [lo, hi] = inputs[w].window.bounds();
            if (lo < covering_min) covering_min = lo;
            if (hi > covering_max) covering_max = hi;
        }
    }
    for (std::size_t w = 0; w < k; ++w) {
        nb::handle option(PyTuple_GET_ITEM(options.ptr(), w));
        inputs[w].mz_range = option.attr("extract_mz_range");
    }
    SpectraSnapshot snap = snapshot(a);

    // Which spectra are decoded, and which options take a point of each.
    const std::size_t nc = snap.classes.size();
    std::vector<int8_t> in_set(nc, -1);
    std::vector<int8_t> equal(nc * k, -1);
    std::vector<vorn::analysis::XicSpectrum> spectra;
    std::vector<uint8_t> takes;
    for (const TimedSpectrum &t : snap.timed) {
        const double rt = t.retention_time;
        const uint32_t c = t.condition_class;
        if (in_set[c] < 0) {
            const int r = PySet_Contains(conditions.ptr(), snap.classes[c].ptr());
            if (r < 0) throw nb::python_error();
            in_set[c] = static_cast<int8_t>(r);
        }
        if (!in_set[c]) continue;
        if (!covering_none && !(covering_min <= rt && rt <= covering_max)) continue;
        spectra.push_back({t.position, t.index, rt});
        for (std::size_t w = 0; w < k; ++w) {
            int8_t &e = equal[c * k + w];
            if (e < 0) e = equals(inputs[w].condition, snap.classes[c]) ? 1 : 0;
            const bool take = e && inputs[w].window.contains(rt);
            if (take) read_mz_window(inputs[w]);
            takes.push_back(take ? 1 : 0);
        }
    }
    std::vector<vorn::analysis::MzWindow> windows(k);
    for (std::size_t w = 0; w < k; ++w) windows[w] = inputs[w].mz;
    for (const auto &s : spectra) point_index(s.spectrum_index);

    vorn::Reader &reader = instance_of<vorn::Reader>(snap.reader, "QelFileReader");
    const auto lists = vorn::analysis::extract_ion_chromatograms(reader, spectra, windows, takes);
    return new_list(k, [&](std::size_t w) { return based_points(lists[w]).release().ptr(); });
}

nb::object spectrum_at(QualAnalysisObject &a, nb::handle index) {
    const std::size_t i = checked_index<vorn::GeneralError>(index, [&] { return a.size(); });
    return make_spectrum(spectrum_index_object(a, i), index);
}

int analysis_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    auto *a = nb::inst_ptr<QualAnalysisObject>(self);
    Py_VISIT(a->function_index.ptr());
    Py_VISIT(a->index.ptr());
    Py_VISIT(a->reader.ptr());
    Py_VISIT(a->spectrum_index_list.ptr());
    Py_VISIT(a->unique_acquisition_conditions.ptr());
    for (const auto &c : a->class_condition) Py_VISIT(c.ptr());
    for (const auto &s : a->spectra) Py_VISIT(s.ptr());
    for (const auto &[i, d] : a->pending) Py_VISIT(d.ptr());
    for (const auto &c : a->conditions) Py_VISIT(c.ptr());
    return 0;
}

// Drops every Python object the analysis holds; the descriptions without an
// object go with the entries, so nothing points at a freed description.
int analysis_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    auto *a = nb::inst_ptr<QualAnalysisObject>(self);
    a->function_index = nb::none();
    a->index = nb::none();
    a->reader = nb::none();
    a->spectrum_index_list.reset();  // made again, empty, when asked for
    // A slot function: nothing here may throw. Out of memory, the
    // conditions read as None instead of an empty list.
    PyObject *empty = PyList_New(0);
    if (!empty) PyErr_Clear();
    a->unique_acquisition_conditions = empty ? nb::steal(empty) : nb::none();
    a->descriptions.clear();
    a->spectra.clear();
    a->pending.clear();
    a->conditions.clear();
    a->condition_class.clear();
    a->class_condition.clear();
    a->entries.clear();
    return 0;
}

PyType_Slot analysis_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse, (void *) analysis_traverse},
    {Py_tp_clear, (void *) analysis_clear},
    {0, nullptr},
};

nb::object analysis_text(const QualAnalysisObject &a) {
    nb::str index = nb::str(a.index);
    const std::size_t spectra = a.size();
    const Py_ssize_t conditions = PyObject_Length(a.unique_acquisition_conditions.ptr());
    if (conditions < 0) throw nb::python_error();
    PyObject *text =
        PyUnicode_FromFormat("[%U] %zu spectra, %zd spectrum conditions", index.ptr(), spectra, conditions);
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

}  // namespace

NB_MODULE(qual, m) {
    require_exceptions();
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
    spectrum_types = new EnumCache(common.attr("SpectrumTypes"));
    resolve_value_types();
    resolve_index_types();
    resolve_description_types();

    // ---------------------------------------------------------- QualAnalysis
    nb::class_<QualAnalysisObject> analysis(m, "QualAnalysis", nb::type_slots(analysis_slots));
    free_through_trashcan<QualAnalysisObject>();
    analysis
        .def_static("_QualAnalysis__create_instance", &make_analysis, "function_index"_a.none(), "index"_a.none())
        .def("_QualAnalysis__read", [](QualAnalysisObject &a) { read_analysis(a); })
        .def_prop_ro("_QualAnalysis__function_index", [](const QualAnalysisObject &a) { return a.function_index; })
        .def_prop_ro("_QualAnalysis__index", [](const QualAnalysisObject &a) { return a.index; })
        .def_prop_ro("_QualAnalysis__reader", [](const QualAnalysisObject &a) { return a.reader; })
        .def_prop_ro("_QualAnalysis__spectrum_index_list",
                     [](QualAnalysisObject &a) { return spectrum_index_list(a); })
        .def_prop_ro("_QualAnalysis__unique_acquisition_conditions",
                     [](const QualAnalysisObject &a) { return a.unique_acquisition_conditions; })
        .def_prop_ro("index", [](const QualAnalysisObject &a) { return a.index; })
        .def_prop_ro("supplemental_properties",
                     [](const QualAnalysisObject &a) {
                         return supplemental_dict(qual_description(function_record(a.function_index))
                                                      .supplemental_properties);
                     })
        .def_prop_ro("unique_acquisition_conditions",
                     [](const QualAnalysisObject &a) { return a.unique_acquisition_conditions; })
        .def("get_spectra_count", [](const QualAnalysisObject &a) { return a.size(); })
        .def("get_spectrum", &spectrum_at, "index"_a.none())
        .def(
            "find_nearest_spectrum",
            [](QualAnalysisObject &a, nb::handle retention_time) {
                const double target = to_double(retention_time);
                double min_diff = std::numeric_limits<double>::max();
                long long found = -1;
                for (std::size_t i = 0; i < a.size(); ++i) {
                    const auto &rt = a.description(i).retention_time;
                    if (!rt) continue;
                    const double diff = std::fabs(*rt - target);
                    if (diff < min_diff) {
                        min_diff = diff;
                        found = static_cast<long long>(i);
                    }
                }
                if (found < 0) throw vorn::GeneralError("Index out of range");
                return make_spectrum(spectrum_index_object(a, static_cast<std::size_t>(found)), nb::int_(found));
            },
            "retention_time"_a.none())
        .def(
            "get_tic",
            [](const QualAnalysisObject &a, nb::handle condition, nb::handle range) {
                return stored_chromatogram(a, condition, range, vorn::analysis::StoredChromatogram::TotalIon);
            },
            "acquisition_condition"_a.none(), "retention_time_range"_a.none() = nb::none())
        .def(
            "get_bpc",
            [](const QualAnalysisObject &a, nb::handle condition, nb::handle range) {
                return stored_chromatogram(a, condition, range, vorn::analysis::StoredChromatogram::BasePeak);
            },
            "acquisition_condition"_a.none(), "retention_time_range"_a.none() = nb::none())
        .def(
            "get_xic",
            [](const QualAnalysisObject &a, nb::handle option) -> nb::object {
                if (option.is_none()) throw vorn::GeneralError("chromatogram_filter_option is null");
                nb::list one = new_list();
                one.append(option);
                nb::list lists = multiple_xic(a, one);
                return lists[0];
            },
            "chromatogram_filter_option"_a.none())
        .def("get_multiple_xic", &multiple_xic, "chromatogram_filter_options"_a.none())
        .def("__str__", &analysis_text)
        .def("__repr__", &analysis_text);

    // -------------------------------------------------------------- Spectrum
    nb::class_<SpectrumObject> spectrum(m, "Spectrum", nb::type_slots(spectrum_slots));
    free_through_trashcan<SpectrumObject>();
    spectrum
        .def_static("_Spectrum__create_instance", &make_spectrum, "spectrum_index"_a.none(), "index"_a.none())
        .def_prop_ro("_Spectrum__spectrum_index", [](const SpectrumObject &s) { return s.spectrum_index; })
        .def_prop_ro("_Spectrum__index", [](const SpectrumObject &s) { return s.index; })
        .def_prop_ro("_Spectrum__spectrum_points", [](const SpectrumObject &s) { return s.points; })
        .def("get_spectrum_points", [](SpectrumObject &s) { return spectrum_points(s); })
        .def("get_profile_spectrum_points",
             [](SpectrumObject &s) {
                 SpectrumIndexRecord &rec = index_record(s.spectrum_index, "_SpectrumIndex__profile_position");
                 if (rec.profile_position == 0) throw vorn::GeneralError("No profile spectrum");
                 return decode_spectrum(rec, rec.profile_position, "Profile spectrum");
             })
        .def_prop_ro("index", [](const SpectrumObject &s) { return s.index; })
        .def_prop_ro("acquisition_condition",
                     [](const SpectrumObject &s) { return acquisition_condition(spectrum_description(s)); })
        .def_prop_ro("precursor_index",
                     [](const SpectrumObject &s) { return int_or_none(spectrum_description(s).precursor_index); })
        .def_prop_ro("retention_time",
                     [](const SpectrumObject &s) { return float_or_none(spectrum_description(s).retention_time); })
        // The description's own objects, as the description's private
        // names show them (the same list object every time).
        .def_prop_ro("product_indices",
                     [](const SpectrumObject &s) -> nb::object {
                         nb::object description = index_record(s.spectrum_index, "_SpectrumIndex__spectrum_description").description;
                         auto &d = nb::cast<vorn::InternalSpectrumDescription &>(description);
                         if (!d.product_indices) return nb::none();
                         return field_object(d.python_fields, "product_indices",
                                             [&] { return number_list_or_none(d.product_indices); });
                     })
        .def_prop_ro("spectrum_type",
                     [](const SpectrumObject &s) { return spectrum_types->get(spectrum_description(s).spectrum_type); })
        .def_prop_ro("supplemental_properties",
                     [](const SpectrumObject &s) {
                         return supplemental_dict(spectrum_description(s).supplemental_properties);
                     })
        .def("__str__", &spectrum_text)
        .def("__repr__", &spectrum_text);

    qual::bind_dad(m);
    qual::bind_conditions(m);

    // The factories that access calls from C++ (bindings/analysis_api.h); the
    // table lives as long as the process.
    static const QualApi api{&factory_entry<&make_analysis>, &factory_entry<&qual::make_dad_analysis>};
    publish_api(m, api, kQualApiCapsule);

    // Last: every property of the classes bound above gets its name.
    vorn::py::name_properties(m);
}
