// AcquisitionCondition, the vendor-specific and scan condition classes and
// ChromatogramFilterOption.
//
// These are value classes whose fields are Python objects (the records' own
// numbers, ranges and enumeration members, or whatever a caller handed a
// constructor), compared with the interpreter's `!=` and hashed with its
// hash(). They are plain CPython heap types rather than nanobind classes, so
// that
//   - every object is complete from the moment it exists: tp_new fills every
//     field with its default before any constructor runs, so no method ever
//     meets a missing field. tp_clear leaves the package's cleared mark
//     (support/cleared.h) in every field, and every read of a field raises
//     ReferenceError for it (field_of and its slot-function forms), so that
//     a cleared condition neither prints, hashes nor compares as another
//     condition would;
//   - equality and hash sit in the type's own slots (no method dispatch): the
//     analyses compare and hash a condition per spectrum in every TIC, BPC and
//     XIC request. `__hash__()` still returns the exact unbounded 31-scheme
//     integer; the slot reduces the same value the way the interpreter reduces
//     any integer a `__hash__` returns.
//
// Fields of known exact types (float, ValueRange, the enumeration members, our
// own condition classes) are compared and hashed in C++; anything else goes
// through the interpreter, guarded (support/parking.h), as is every other
// call here that may run a caller's code (str(), a subclass's properties,
// the attributes a constructor reads). No borrowed pointer is held while
// Python code can run: fields are held by strong references and the
// additional-conditions list is snapshotted into a tuple before its items
// are touched.
#include "qual_conditions.h"

#include "description.h"
#include "support/pickling.h"
#include "support/pyconvert.h"
#include "support/trashcan.h"
#include "support/values.h"

#include "vorn/analysis/spectrum_chromatograms.h"
#include "vorn/records/records.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vorn::py::qual {

namespace {

// ---------------------------------------------------------------------------
// Object layout: the header and up to eight field slots; each class allocates
// only the slots it has.
constexpr int kMaxFields = 8;
static_assert(kMaxFields <= Hash31::max_terms, "a condition's hash must fit the 31-scheme accumulator");
struct ValueObject {
    PyObject_HEAD
    PyObject *field[kMaxFields];
};
inline PyObject **slots_of(PyObject *o) { return reinterpret_cast<ValueObject *>(o)->field; }

// Field i of `o`, held: a field's own code may run and re-initialise `o`.
// ReferenceError when the collector's clear emptied it.
nb::object field_of(PyObject *o, int i) {
    nb::object v = nb::borrow(slots_of(o)[i]);
    held(v);
    return v;
}

// The same for slot functions: an invalid handle, with ReferenceError set,
// for a cleared field.
nb::object field_or_error(PyObject *o, int i) noexcept {
    PyObject *v = slots_of(o)[i];
    if (!v || is_cleared(v)) {
        set_cleared();
        return nb::object();
    }
    return nb::borrow(v);
}

enum ClassId : int {
    ACQUISITION,
    AGILENT,
    SCIEX,
    SHIMADZU,
    THERMO,
    WATERS,
    PRECURSOR_SCAN,
    PRODUCT_SCAN,
    NEUTRAL_LOSS_SCAN,
    NEUTRAL_GAIN_SCAN,
    FILTER_OPTION,
    CLASS_COUNT
};

// AcquisitionCondition's slots, in the order of its equality and hash.
enum : int { MS_LEVEL, POLARITY, COLLISION_ENERGY, PRECURSOR_VALUE, SPECTRUM_TYPE, PRECURSOR_RANGE, MASS_RANGE,
             ADDITIONAL };
// ChromatogramFilterOption's slots.
enum : int { FILTER_CONDITION, FILTER_MZ_RANGE, FILTER_RT_RANGE };

struct ClassInfo {
    const char *name;
    const char *parameter;  // the constructor's one parameter (the filter option has three)
    int field_count;
    const char *fields[kMaxFields];  // property names, slot by slot
    int compared;                    // leading slots that equality and hash use
    // The class's table of properties, made with it and never freed: it
    // tells the class's objects by their type with no reference to the
    // class (which Shared holds, and releases at exit).
    const PyGetSetDef *getset = nullptr;
};

ClassInfo classes[CLASS_COUNT] = {
    {"AcquisitionCondition", "argument", 8,
     {"ms_level", "polarity", "collision_energy", "precursor_value", "original_measured_spectrum_type",
      "precursor_range", "mass_range", "additional_conditions"},
     8},
    {"AgilentMassHunterCondition", "argument", 1, {"fragmentor_voltage"}, 1},
    {"SCIEXAnalystCondition", "vendor_specific_additional_condition", 2, {"experiment_index", "dp"}, 2},
    {"ShimadzuIoModuleCondition", "vendor_specific_additional_condition", 1, {"event_no"}, 1},
    // The scan filter is shown but is left out of equality and hash.
    {"ThermoFisherRawFileReaderCondition", "argument", 2, {"sid", "scan_filter"}, 1},
    {"WatersMassLynxCondition", "argument", 2, {"function_number", "cone_voltage"}, 2},
    {"PrecursorIonScanCondition", "triple_q_scan_condition", 2, {"product_ion_mz", "q1_range"}, 2},
    {"ProductIonScanCondition", "triple_q_scan_condition", 2, {"precursor_ion_mz", "q3_range"}, 2},
    {"NeutralLossScanCondition", "triple_q_scan_condition", 3, {"neutral_loss_mz", "q1_range", "q3_range"}, 3},
    {"NeutralGainScanCondition", "triple_q_scan_condition", 3, {"neutral_gain_mz", "q1_range", "q3_range"}, 3},
    {"ChromatogramFilterOption", nullptr, 3, {"acquisition_condition", "extract_mz_range", "retention_time_range"},
     0},
};

// The class of ours that `tp` is (not a subclass of it), or CLASS_COUNT.
// `tp` is the type of a live object (or one of its bases).
ClassId class_id(PyTypeObject *tp) {
    for (int i = 0; i < CLASS_COUNT; ++i)
        if (classes[i].getset && tp->tp_getset == classes[i].getset) return static_cast<ClassId>(i);
    return CLASS_COUNT;
}

// Whether `o` is an object of the class `id` or of a subclass of it (ours
// cannot be combined in one class: each has a layout of its own).
bool is_of_class(PyObject *o, ClassId id) {
    for (PyTypeObject *tp = Py_TYPE(o); tp; tp = tp->tp_base)
        if (tp->tp_getset == classes[id].getset) return true;
    return false;
}

// The record fields that the SCIEX, Shimadzu and scan classes read by name
// from an argument that is not the record class itself.
enum RecordAttr : int { ORIGINAL_ID, CONE_VOLTAGE, TARGET_MZ, Q1_RANGE, Q3_RANGE, ATTR_COUNT };
const char *record_attr_names[ATTR_COUNT] = {
    "_VendorSpecificAdditionalCondition__original_id", "_VendorSpecificAdditionalCondition__cone_voltage",
    "_TripleQScanCondition__target_mz", "_TripleQScanCondition__q1_range", "_TripleQScanCondition__q3_range",
};

// ---------------------------------------------------------------------------
// What the module takes from its neighbours, and its own classes: made once
// at load and kept in the interpreter's state (support/kept.h), which
// releases it at exit. Every pointer here is borrowed from an object that
// Shared itself holds.
struct Shared {
    EnumCache polarity, spectrum_type;
    nb::object positive, negative, both;      // PolarityTypes
    nb::object profile, centroid, unknown;    // SpectrumTypes
    nb::object polarity_na, spectrum_type_na;
    // The classes that the module tells objects by: the two enumeration
    // classes (held by their caches), ValueRange and the record classes
    // (held in `held_types`).
    PyTypeObject *range_type = nullptr;
    PyTypeObject *polarity_type = nullptr, *spectrum_type_type = nullptr;
    PyTypeObject *acquisition_record = nullptr, *spectrum_description = nullptr, *vendor_record = nullptr,
                 *triple_q_record = nullptr;
    std::vector<nb::object> held_types;
    Py_hash_t empty_tuple_hash = 0;
    // The module's classes, by ClassId, for making their objects.
    std::array<nb::object, CLASS_COUNT> types;
};
KeptData<Shared> shared;

bool is_instance(PyObject *o, PyTypeObject *tp) { return Py_TYPE(o) == tp || PyType_IsSubtype(Py_TYPE(o), tp); }

// A bound record instance whose C++ object exists, or nullptr.
template <class T>
RecordObject<T> *record_of(PyObject *o, PyTypeObject *tp) {
    if (!is_instance(o, tp) || !nb::inst_ready(o)) return nullptr;
    return nb::inst_ptr<RecordObject<T>>(o);
}

// ---------------------------------------------------------------------------
// Field values made of stored values: the objects the records' own getters
// give (ranges through the record object's cache of field objects, so a
// condition holds the very ValueRange the record shows).

// The range is taken by value: making the object may run Python code that
// reads the record again. A record object whose cache the collector cleared
// raises ReferenceError.
nb::object range_field(nb::object &cache, const char *key, const std::optional<vorn::StoredRange> r) {
    if (!r) return nb::none();
    if (is_cleared(cache)) raise_cleared();
    return field_object(cache, key, [&] { return make_instance(ValueRange{r->min, r->max}); });
}

// ---------------------------------------------------------------------------
// Hashing: the 31 scheme (Hash31, support/support.h).

bool is_range(PyObject *o) { return Py_TYPE(o) == shared->range_type && nb::inst_ready(o); }
const ValueRange &range_of(PyObject *o) { return *nb::inst_ptr<ValueRange>(o); }

// hash(range) of an exact ValueRange, as its own __hash__ gives it.
Py_hash_t range_hash(PyObject *o) {
    const ValueRange &r = range_of(o);
    return vorn::py::range_hash(r.min, r.max, o).reduced();
}

// The hash term of one field (0 for None); -1 with a Python error set on
// failure. `v` is held by the caller.
Py_hash_t field_hash(PyObject *v) {
    if (v == Py_None) return 0;
    PyTypeObject *tp = Py_TYPE(v);
    if (tp == &PyFloat_Type) return hash_double(PyFloat_AS_DOUBLE(v), v);
    if (tp == &PyLong_Type || tp == &PyUnicode_Type) return PyObject_Hash(v);  // in C: no guard needed
    const Shared *s = shared.get_or_error();
    if (!s) return -1;
    if (tp == s->range_type && nb::inst_ready(v)) return range_hash(v);
    // A member hashes through a Python-level method: its hash as the cache
    // took it.
    const EnumCache *members = tp == s->polarity_type        ? &s->polarity
                               : tp == s->spectrum_type_type ? &s->spectrum_type
                                                             : nullptr;
    if (members)
        if (const long long value = members->value_of_member(v); value >= 0) return members->hash_of_value(value);
    return hash_of(v);  // a caller's __hash__ may run
}

// The hash term of the additional-conditions field: the hash of a tuple of
// its items. The list is copied into a tuple first, so that nothing an item's
// __hash__ does to the list can pull an item away while it is being hashed.
Py_hash_t list_hash(PyObject *v) {
    if (v == Py_None) return 0;
    if (PyList_CheckExact(v) && PyList_GET_SIZE(v) == 0) {
        const Shared *s = shared.get_or_error();
        return s ? s->empty_tuple_hash : -1;
    }
    if (!PyList_Check(v)) return hash_of(v);
    nb::object items = nb::steal(PyList_AsTuple(v));
    if (!items.is_valid()) return -1;
    return hash_of(items);  // the items' __hash__ may be a caller's
}

// The unbounded hash of a condition; nullopt with a Python error set on
// failure.
std::optional<Hash31> wide_hash(PyObject *self, ClassId id) {
    const ClassInfo &info = classes[id];
    // A field can hold an object that holds this one.
    if (Py_EnterRecursiveCall(" while hashing a condition")) return std::nullopt;
    std::optional<Hash31> acc = Hash31();
    for (int i = 0; i < info.compared; ++i) {
        nb::object field = field_or_error(self, i);  // held: a field's __hash__ may re-initialise self
        Py_hash_t term = -1;                          // a cleared field: the error is set
        if (field.is_valid())
            term = (id == ACQUISITION && i == ADDITIONAL) ? list_hash(field.ptr()) : field_hash(field.ptr());
        if (term == -1 && PyErr_Occurred()) {
            acc = std::nullopt;
            break;
        }
        acc->add(term);
    }
    Py_LeaveRecursiveCall();
    return acc;
}

// ---------------------------------------------------------------------------
// Equality: `other` of another class is unequal; otherwise the compared fields
// pairwise with the interpreter's `!=`, the first difference deciding.

int conditions_equal(PyObject *a, PyObject *b, ClassId id);

// 1 when `a != b` holds, 0 when not, -1 with a Python error set. Both are held
// by the caller.
int fields_differ(PyObject *a, PyObject *b) {
    PyTypeObject *tp = Py_TYPE(a);
    if (tp == Py_TYPE(b)) {
        if (tp == &PyFloat_Type) return PyFloat_AS_DOUBLE(a) != PyFloat_AS_DOUBLE(b);
        const Shared *s = shared.get_or_error();
        if (!s) return -1;
        // None, and the members of the two enumerations, which compare by
        // identity (the classes define no equality of their own).
        if (a == Py_None || tp == s->polarity_type || tp == s->spectrum_type_type) return a != b;
        if (tp == &PyLong_Type) {
            if (a == b) return 0;
            if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(a)) &&
                PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(b)))
                return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(a)) !=
                       PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(b));
        } else if (tp == s->range_type && nb::inst_ready(a) && nb::inst_ready(b)) {
            const ValueRange &x = range_of(a), &y = range_of(b);
            return x.min != y.min || x.max != y.max;
        } else if (ClassId id = class_id(tp); id != CLASS_COUNT && id != FILTER_OPTION) {
            int eq = conditions_equal(a, b, id);
            return eq < 0 ? -1 : !eq;
        }
    }
    return compared(a, b, Py_NE);  // a caller's __ne__ and __bool__ may run
}

// Whether `o` is an object of one of our classes (or of a subclass) that the
// collector's clear emptied: an item the list comparison takes as equal to
// itself without reading it must still not pass for a whole condition.
bool cleared_item(PyObject *o) {
    for (PyTypeObject *tp = Py_TYPE(o); tp; tp = tp->tp_base) {
        const ClassId id = class_id(tp);
        if (id == CLASS_COUNT) continue;
        for (int i = 0; i < classes[id].field_count; ++i)
            if (is_cleared(slots_of(o)[i])) return true;
        return false;
    }
    return false;
}

// 1 when the two additional-condition lists differ, as list `!=` decides it:
// by length, then item by item, an item that is the same object in both
// counting as equal (ReferenceError when that item was cleared by the
// collector). Both lists are copied into tuples first.
int lists_differ(PyObject *a, PyObject *b) {
    if (!PyList_Check(a) || !PyList_Check(b)) return fields_differ(a, b);
    // One list: every item is the same object as itself. (A condition
    // compared with itself ends here.) Reading the items' fields runs no
    // Python code, so the list is walked as it is.
    if (a == b) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); ++i)
            if (cleared_item(PyList_GET_ITEM(a, i))) {
                set_cleared();
                return -1;
            }
        return 0;
    }
    if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return 1;
    if (PyList_GET_SIZE(a) == 0) return 0;
    nb::object ta = nb::steal(PyList_AsTuple(a));
    if (!ta.is_valid()) return -1;
    nb::object tb = nb::steal(PyList_AsTuple(b));
    if (!tb.is_valid()) return -1;
    Py_ssize_t n = PyTuple_GET_SIZE(ta.ptr());
    if (PyTuple_GET_SIZE(tb.ptr()) != n) return 1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Items are kept alive by the two tuples.
        PyObject *x = PyTuple_GET_ITEM(ta.ptr(), i), *y = PyTuple_GET_ITEM(tb.ptr(), i);
        if (x == y) {
            if (!cleared_item(x)) continue;
            set_cleared();
            return -1;
        }
        int eq;
        ClassId id = class_id(Py_TYPE(x));
        if (id != CLASS_COUNT && id != FILTER_OPTION && Py_TYPE(y) == Py_TYPE(x))
            eq = conditions_equal(x, y, id);
        else
            eq = parked_at_exit([&] { return PyObject_RichCompareBool(x, y, Py_EQ); });
        if (eq < 0) return -1;
        if (!eq) return 1;
    }
    return 0;
}

// Equality of two objects of the condition class `id` (both instances of it).
int conditions_equal(PyObject *a, PyObject *b, ClassId id) {
    if (Py_EnterRecursiveCall(" while comparing conditions")) return -1;
    const ClassInfo &info = classes[id];
    int result = 1;
    for (int i = 0; i < info.compared; ++i) {
        // Held: a field's __ne__ may re-initialise either object.
        nb::object x = field_or_error(a, i);
        nb::object y = x.is_valid() ? field_or_error(b, i) : nb::object();
        int differ = -1;  // a cleared field: the error is set
        if (y.is_valid())
            differ = (id == ACQUISITION && i == ADDITIONAL) ? lists_differ(x.ptr(), y.ptr())
                                                            : fields_differ(x.ptr(), y.ptr());
        if (differ != 0) {
            result = differ < 0 ? -1 : 0;
            break;
        }
    }
    Py_LeaveRecursiveCall();
    return result;
}

// ---------------------------------------------------------------------------
// Display texts, built as Python strings from the values' str().

// Collects a text in UTF-8 and makes one str of it. A chunk that has no UTF-8
// form (a str() holding a lone surrogate) is kept as a str of its own, and
// the chunks are joined.
class Text {
public:
    Text &operator<<(const char *literal) {
        utf8_ += literal;
        return *this;
    }
    Text &operator<<(const nb::object &chunk) {
        Py_ssize_t n = 0;
        const char *p = PyUnicode_AsUTF8AndSize(chunk.ptr(), &n);
        if (p) {
            utf8_.append(p, static_cast<size_t>(n));
        } else {
            PyErr_Clear();
            flush();
            append(chunk);
        }
        return *this;
    }
    nb::object result() {
        if (!chunks_.is_valid()) return decode(utf8_);
        flush();
        nb::object sep = nb::steal(PyUnicode_FromStringAndSize("", 0));
        if (!sep.is_valid()) throw nb::python_error();
        PyObject *r = PyUnicode_Join(sep.ptr(), chunks_.ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }

private:
    static nb::object decode(const std::string &s) {
        PyObject *r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }
    void flush() {
        if (!utf8_.empty()) append(decode(utf8_));
        utf8_.clear();
    }
    void append(const nb::object &chunk) {
        if (!chunks_.is_valid()) chunks_ = nb::steal(PyList_New(0));
        if (!chunks_.is_valid()) throw nb::python_error();
        if (PyList_Append(chunks_.ptr(), chunk.ptr()) != 0) throw nb::python_error();
    }
    std::string utf8_;
    nb::object chunks_;  // made on the first chunk without a UTF-8 form
};

nb::object ascii(const std::string &s) {
    PyObject *r = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// str(v): floats and ranges in C++, everything else by the interpreter.
nb::object plain(PyObject *v) {
    if (PyFloat_CheckExact(v)) return ascii(float_text(PyFloat_AS_DOUBLE(v)));
    if (is_range(v)) {
        const ValueRange &r = range_of(v);
        return ascii(fixed5_text(r.min) + " to " + fixed5_text(r.max));
    }
    return str_of(v);
}

// The voltage text of the vendor conditions: str(v) without one final ".0".
nb::object trimmed(PyObject *v) {
    nb::object s = plain(v);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    if (n >= 2 && PyUnicode_READ_CHAR(s.ptr(), n - 2) == '.' && PyUnicode_READ_CHAR(s.ptr(), n - 1) == '0') {
        PyObject *cut = PyUnicode_Substring(s.ptr(), 0, n - 2);
        if (!cut) throw nb::python_error();
        return nb::steal(cut);
    }
    return s;
}

nb::object text_of(PyObject *self, ClassId id);

// str() of one item of the additional list: our own classes directly.
nb::object item_text(PyObject *v) {
    ClassId id = class_id(Py_TYPE(v));
    if (id != CLASS_COUNT) return text_of(v, id);
    return plain(v);
}

// The two-value vendor pattern: prefix alone, prefix with either value, or
// with both ("SCIEX|Analyst: [Experiment Index] 0, [DP] 80").
nb::object vendor_text(const char *prefix, const char *label1, PyObject *v1, nb::object (*text1)(PyObject *),
                       const char *label2, PyObject *v2, nb::object (*text2)(PyObject *)) {
    Text t;
    t << prefix;
    if (v1 && v2) {
        t << ": " << label1 << text1(v1) << ", " << label2 << text2(v2);
    } else if (v1) {
        t << ": " << label1 << text1(v1);
    } else if (v2) {
        t << ": " << label2 << text2(v2);
    }
    return t.result();
}

// A field's value, or nullptr when it is absent (None).
PyObject *present(PyObject *v) { return v == Py_None ? nullptr : v; }

nb::object text_of(PyObject *self, ClassId id) {
    // A text can hold the text of an object that holds this one.
    if (Py_EnterRecursiveCall(" while writing a condition's text")) throw nb::python_error();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    // Held for the whole text: str() of a value may re-initialise the object.
    // The text shows the values of the public properties: an object of a
    // caller's subclass, which may override them, is asked through them.
    nb::object f[kMaxFields];
    const bool exact = Py_TYPE(self)->tp_getset == classes[id].getset;
    for (int i = 0; i < classes[id].field_count; ++i) {
        if (exact) {
            f[i] = field_of(self, i);
        } else {
            f[i] = get_attr(self, classes[id].fields[i]);
        }
    }
    switch (id) {
    case ACQUISITION: {
        Text t;
        t << "MS" << plain(f[MS_LEVEL].ptr());
        PyObject *polarity = f[POLARITY].ptr();
        if (polarity == shared->positive.ptr())
            t << "+";
        else if (polarity == shared->negative.ptr())
            t << "-";
        else if (polarity == shared->both.ptr())
            t << "+/-";
        if (present(f[MASS_RANGE].ptr())) t << ", [Mass Range] " << plain(f[MASS_RANGE].ptr());
        if (present(f[COLLISION_ENERGY].ptr())) t << ", [Collision Energy] " << plain(f[COLLISION_ENERGY].ptr());
        if (present(f[PRECURSOR_VALUE].ptr())) t << ", [Precursor Value] " << plain(f[PRECURSOR_VALUE].ptr());
        if (present(f[PRECURSOR_RANGE].ptr())) t << ", [Precursor Range] " << plain(f[PRECURSOR_RANGE].ptr());
        PyObject *type = f[SPECTRUM_TYPE].ptr();
        if (type == shared->profile.ptr())
            t << ", [Original Measured Spectrum Type] Profile";
        else if (type == shared->centroid.ptr())
            t << ", [Original Measured Spectrum Type] Centroid";
        PyObject *list = f[ADDITIONAL].ptr();
        if (list != Py_None) {
            // Any iterable a caller stored: its iteration may run Python code.
            nb::object items = checked_result(parked_at_exit([&] { return PySequence_Tuple(list); }));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i)
                t << "; " << item_text(PyTuple_GET_ITEM(items.ptr(), i));  // kept alive by `items`
        }
        return t.result();
    }
    case AGILENT:
        return vendor_text("Agilent|MassHunter", "[Fragmentor Voltage] ", present(f[0].ptr()), trimmed, "", nullptr,
                           trimmed);
    case SCIEX:
        return vendor_text("SCIEX|Analyst", "[Experiment Index] ", present(f[0].ptr()), plain, "[DP] ",
                           present(f[1].ptr()), trimmed);
    case SHIMADZU:
        return vendor_text("Shimadzu|IoModule", "[Event Number] ", present(f[0].ptr()), plain, "", nullptr, plain);
    case THERMO: {
        // The empty scan filter counts as absent.
        PyObject *filter = present(f[1].ptr());
        if (filter && PyUnicode_Check(filter) && PyUnicode_GET_LENGTH(filter) == 0) filter = nullptr;
        if (filter && !PyUnicode_Check(filter)) {
            const nb::str empty = new_str("");
            PyObject *e = empty.ptr();
            const int eq = parked_at_exit([&] { return PyObject_RichCompareBool(filter, e, Py_EQ); });
            if (eq < 0) throw nb::python_error();
            if (eq) filter = nullptr;
        }
        return vendor_text("ThermoFisher|RawFileReader", "[SID] ", present(f[0].ptr()), trimmed, "[Scan Filter] ",
                           filter, plain);
    }
    case WATERS:
        return vendor_text("Waters|MassLynx", "[Function Number] ", present(f[0].ptr()), plain, "[Cone Voltage] ",
                           present(f[1].ptr()), trimmed);
    case PRECURSOR_SCAN:
    case PRODUCT_SCAN:
    case NEUTRAL_LOSS_SCAN:
    case NEUTRAL_GAIN_SCAN: {
        // Every field is shown after its label, None included.
        static constexpr const char *labels[][3] = {
            {"Precursor Ion Scan: [Product Ion m/z] ", ", [Q1 Range] "},
            {"Product Ion Scan: [Precursor Ion m/z] ", ", [Q3 Range] "},
            {"Neutral Loss Scan: [Neutral Loss m/z] ", ", [Q1 Range] ", ", [Q3 Range] "},
            {"Neutral Gain Scan: [Neutral Gain m/z] ", ", [Q1 Range] ", ", [Q3 Range] "},
        };
        Text t;
        for (int i = 0; i < classes[id].field_count; ++i) t << labels[id - PRECURSOR_SCAN][i] << plain(f[i].ptr());
        return t.result();
    }
    case FILTER_OPTION: {
        Text t;
        t << "[AcquisitionCondition] " << item_text(f[FILTER_CONDITION].ptr()) << ", [Extract m/z Range] "
          << item_text(f[FILTER_MZ_RANGE].ptr());
        if (f[FILTER_RT_RANGE].ptr() != Py_None)
            t << ", [Retention Time Range] " << item_text(f[FILTER_RT_RANGE].ptr());
        return t.result();
    }
    default:
        break;
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Construction. A constructor computes every new field value first and only
// then stores them all, so a failing constructor leaves the object as it was.

using Fields = std::array<nb::object, kMaxFields>;

// The old values are released only once every field holds its new value: a
// release may run a finaliser, which must not see a half-filled object.
void store(PyObject *self, ClassId id, Fields &values) {
    Fields old;
    for (int i = 0; i < classes[id].field_count; ++i) {
        old[i] = nb::steal(slots_of(self)[i]);
        slots_of(self)[i] = values[i].release().ptr();
    }
}

// Every field None.
Fields no_values(ClassId id) {
    Fields v;
    for (int i = 0; i < classes[id].field_count; ++i) v[i] = nb::none();
    return v;
}

// The defaults every object holds before a constructor fills it: None in
// every field, except that an AcquisitionCondition holds what a condition made
// from an empty stored condition holds (MS level 1, polarity NA, spectrum
// type NA, a new empty list), so that it compares, hashes and prints like one.
Fields defaults(ClassId id) {
    Fields v = no_values(id);
    if (id == ACQUISITION) {
        v[MS_LEVEL] = nb::int_(1);
        v[POLARITY] = shared->polarity_na;
        v[SPECTRUM_TYPE] = shared->spectrum_type_na;
        v[ADDITIONAL] = new_list();
    }
    return v;
}

// A new object of class `id` holding `values` (every field of the class set).
// The class is held for the allocation, which may run the collector.
nb::object new_object(ClassId id, Fields values) {
    const nb::object type = shared->types[id];
    auto *tp = reinterpret_cast<PyTypeObject *>(type.ptr());
    PyObject *o = tp->tp_alloc(tp, 0);
    if (!o) throw nb::python_error();
    store(o, id, values);
    return nb::steal(o);
}

nb::object attr(PyObject *o, RecordAttr name) { return get_attr(o, record_attr_names[name]); }

// Fields of a vendor-specific condition made from `argument`: a
// VendorSpecificAdditionalCondition record (`record`, when the caller has the
// C++ record at hand), a float (Agilent, Thermo Fisher, Waters only) or, for
// SCIEX and Shimadzu, any object with the record's fields. For the three
// classes that accept a float, any other argument (an integer included)
// leaves every field None.
Fields vendor_fields(ClassId id, PyObject *argument, const vorn::VendorSpecificAdditionalCondition *record) {
    Fields v = no_values(id);
    std::shared_ptr<vorn::VendorSpecificAdditionalCondition> held;  // the record, while Python runs
    if (!record && argument) {
        if (auto *w = record_of<vorn::VendorSpecificAdditionalCondition>(argument, shared->vendor_record))
            held = w->record;
        record = held.get();
    }
    nb::object original_id, cone_voltage, scan_info;
    bool takes_number = id == AGILENT || id == THERMO || id == WATERS;
    if (record) {
        original_id = int_or_none(record->original_id);
        cone_voltage = float_or_none(record->cone_voltage);
        scan_info = text_or_none(record->scan_info_string);
    } else if (takes_number) {
        if (PyFloat_Check(argument)) cone_voltage = nb::borrow(argument);
    } else {
        // Read in the class's own order; a missing field raises AttributeError.
        original_id = attr(argument, ORIGINAL_ID);
        if (id == SCIEX) cone_voltage = attr(argument, CONE_VOLTAGE);
    }
    auto set = [&](int slot, nb::object &value) {
        if (value.is_valid()) v[slot] = value;
    };
    switch (id) {
    case AGILENT: set(0, cone_voltage); break;
    case SCIEX: set(0, original_id); set(1, cone_voltage); break;
    case SHIMADZU: set(0, original_id); break;
    case THERMO: set(0, cone_voltage); set(1, scan_info); break;
    case WATERS: set(0, original_id); set(1, cone_voltage); break;
    default: break;
    }
    return v;
}

// Fields of a scan condition: the target m/z and the ranges its scan type
// reports, from a TripleQScanCondition record or any object with its fields.
Fields scan_fields(ClassId id, PyObject *argument, RecordObject<vorn::TripleQScanCondition> *record) {
    Fields v = no_values(id);
    if (!record && argument) record = record_of<vorn::TripleQScanCondition>(argument, shared->triple_q_record);
    bool q1 = id != PRODUCT_SCAN, q3 = id != PRECURSOR_SCAN;
    if (record) {
        const std::shared_ptr<vorn::TripleQScanCondition> r = record->record;
        v[0] = float_or_none(r->target_mz);
        if (q1) v[1] = range_field(record->fields, "q1_range", r->q1_range);
        if (q3) v[q1 ? 2 : 1] = range_field(record->fields, "q3_range", r->q3_range);
    } else {
        v[0] = attr(argument, TARGET_MZ);
        if (q1) v[1] = attr(argument, Q1_RANGE);
        if (q3) v[q1 ? 2 : 1] = attr(argument, Q3_RANGE);
    }
    return v;
}

// The vendor-specific condition of a stored record, chosen by the record's
// type (a record without a type gives none).
// The record is held here: a read of the core condition in place, which code
// run meanwhile may do, replaces the core's own pointer to it.
nb::object vendor_from_record(const std::shared_ptr<vorn::VendorSpecificAdditionalCondition> record) {
    if (!record || !record->type) return nb::object();
    static constexpr ClassId by_type[] = {AGILENT, SCIEX, SHIMADZU, THERMO, WATERS};
    if (*record->type >= std::size(by_type)) return nb::object();
    ClassId id = by_type[*record->type];
    return new_object(id, vendor_fields(id, nullptr, record.get()));
}

nb::object scan_from_record(RecordObject<vorn::TripleQScanCondition> *record) {
    if (!record || !record->record->type) return nb::object();
    static constexpr ClassId by_type[] = {PRECURSOR_SCAN, PRODUCT_SCAN, NEUTRAL_LOSS_SCAN, NEUTRAL_GAIN_SCAN};
    if (*record->record->type >= std::size(by_type)) return nb::object();
    ClassId id = by_type[*record->record->type];
    return new_object(id, scan_fields(id, nullptr, record));
}

// An AcquisitionCondition's fields from one stored unique condition. A
// condition whose core condition was never linked is read as an empty core:
// the values an empty core gives (MS level 1, NA polarity and spectrum type,
// nothing else, no additional condition).
Fields fields_from_stored(RecordObject<vorn::InternalAcquisitionCondition> &c) {
    Fields v;
    const std::shared_ptr<vorn::InternalAcquisitionCondition> record = c.record;
    // The core condition's object: its ranges are the ones the condition shows.
    const nb::object core_object = child_object(c, 0);
    RecordObject<vorn::InternalAcquisitionCoreCondition> empty{std::make_shared<vorn::InternalAcquisitionCoreCondition>()};
    RecordObject<vorn::InternalAcquisitionCoreCondition> &core_wrapper =
        core_object.is_none() ? empty : record_object<vorn::InternalAcquisitionCoreCondition>(core_object);
    const std::shared_ptr<vorn::InternalAcquisitionCoreCondition> held = core_wrapper.record;
    const vorn::InternalAcquisitionCoreCondition &core = *held;
    v[MS_LEVEL] = nb::int_(core.ms_level ? *core.ms_level : 1);
    v[POLARITY] = shared->polarity.get(core.polarity);
    v[COLLISION_ENERGY] = float_or_none(core.collision_energy);
    v[MASS_RANGE] = range_field(core_wrapper.fields, "mass_range", core.mass_range);
    v[SPECTRUM_TYPE] = shared->spectrum_type.get(core.original_measured_spectrum_type);
    v[PRECURSOR_RANGE] = range_field(c.fields, "precursor_range", record->precursor_range);
    v[PRECURSOR_VALUE] = float_or_none(record->precursor_value);
    nb::list additional = new_list();
    if (nb::object vendor = vendor_from_record(core.vendor_specific_additional_condition); vendor.is_valid())
        additional.append(vendor);
    const nb::object scan_record = core.triple_q_scan_condition ? child_object(core_wrapper, 1) : nb::none();
    if (nb::object scan = scan_from_record(scan_record.is_none() ? nullptr : &record_object<vorn::TripleQScanCondition>(scan_record));
        scan.is_valid())
        additional.append(scan);
    v[ADDITIONAL] = additional;
    return v;
}

bool has_key(SpectrumDescriptionObject &d, std::string_view key) {
    // The dictionary of a description the collector cleared is not known:
    // neither it nor the record can decide.
    if (is_cleared(d.dict)) raise_cleared();
    if (d.dict.is_valid()) {
        // Python has the record's dictionary, which may have changed since the
        // read: its keys decide (a key a caller put there may compare in
        // Python: guarded).
        const nb::object dict = d.dict;
        const nb::str name = new_str(key);
        PyObject *dp = dict.ptr(), *kp = name.ptr();
        const int r = parked_at_exit([&] { return PyDict_Contains(dp, kp); });
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    return d.record->supplemental_properties.find(key) != nullptr;
}

// The vendor-specific condition class a spectrum's voltage key gives.
ClassId voltage_class(vorn::analysis::VoltageKey key) {
    switch (key) {
    case vorn::analysis::VoltageKey::FragmentorVoltage: return AGILENT;
    case vorn::analysis::VoltageKey::InSourceCid: return THERMO;
    case vorn::analysis::VoltageKey::ConeVoltage: return WATERS;
    default: return CLASS_COUNT;
    }
}

// An AcquisitionCondition's fields from one spectrum description: those of
// its key (vorn::analysis::SpectrumConditionKey), which decides which spectra
// share a condition. The supplemental keys are looked for in the
// description's dict when Python has it (it may have changed since the
// read), else in the record. The ranges are the record's own range objects,
// as its getters show them.
Fields fields_from_spectrum(SpectrumDescriptionObject &w) {
    const std::shared_ptr<vorn::InternalSpectrumDescription> held = w.record;
    const vorn::InternalSpectrumDescription &d = *held;
    const vorn::analysis::SpectrumConditionKey key = vorn::analysis::spectrum_condition_key(
        d, [&](std::string_view name) { return has_key(w, name); });
    static_assert(std::tuple_size_v<decltype(key.fields())> == 9,
                  "every field of the key is made into the condition's fields below");
    Fields v;
    v[MS_LEVEL] = nb::int_(key.ms_level);
    v[POLARITY] = shared->polarity.get(key.polarity);
    v[COLLISION_ENERGY] = float_or_none(key.collision_energy);
    v[MASS_RANGE] = range_field(w.fields, "mass_range", d.mass_range);
    v[SPECTRUM_TYPE] = key.profile < 0 ? shared->unknown : key.profile ? shared->profile : shared->centroid;
    v[PRECURSOR_RANGE] = range_field(w.fields, "precursor_range", d.precursor_range);
    v[PRECURSOR_VALUE] = float_or_none(key.precursor_value);
    nb::list additional = new_list();
    if (const ClassId id = voltage_class(key.vendor); id != CLASS_COUNT) {
        // Without a stored cone voltage the description shows the integer 0,
        // of which the vendor classes take nothing (every field None).
        nb::object voltage =
            key.cone_voltage ? nb::object(nb::float_(*key.cone_voltage)) : nb::object(nb::int_(0));
        additional.append(new_object(id, vendor_fields(id, voltage.ptr(), nullptr)));
    }
    v[ADDITIONAL] = additional;
    return v;
}

Fields acquisition_fields(PyObject *argument) {
    if (auto *c = record_of<vorn::InternalAcquisitionCondition>(argument, shared->acquisition_record))
        return fields_from_stored(*c);
    if (auto *d = record_of<vorn::InternalSpectrumDescription>(argument, shared->spectrum_description))
        return fields_from_spectrum(*d);
    // Any other argument gives the condition of an empty stored condition
    // (see defaults()): the constructor refuses nothing, and the object still
    // compares, hashes and prints.
    return defaults(ACQUISITION);
}

// ---------------------------------------------------------------------------
// Argument parsing with the interpreter's own messages for a method
// `__init__(self, <names>...)`: the last `optional` parameters default to None.
bool parse_arguments(const char *cls, PyObject *args, PyObject *kwargs, const char *const *names, int count,
                     int optional, PyObject **out) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > count) {
        if (optional)
            PyErr_Format(PyExc_TypeError, "%s.__init__() takes from %d to %d positional arguments but %zd were given",
                         cls, count - optional + 1, count + 1, given + 1);
        else
            PyErr_Format(PyExc_TypeError, "%s.__init__() takes %d positional arguments but %zd were given", cls,
                         count + 1, given + 1);
        return false;
    }
    for (int i = 0; i < count; ++i) out[i] = i < given ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            int found = -1;
            for (int i = 0; i < count; ++i)
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0) found = i;
            if (found < 0) {
                PyErr_Format(PyExc_TypeError, "%s.__init__() got an unexpected keyword argument '%S'", cls, key);
                return false;
            }
            if (out[found]) {
                PyErr_Format(PyExc_TypeError, "%s.__init__() got multiple values for argument '%s'", cls,
                             names[found]);
                return false;
            }
            out[found] = value;
        }
    }
    std::vector<const char *> missing;
    for (int i = 0; i < count - optional; ++i)
        if (!out[i]) missing.push_back(names[i]);
    if (!missing.empty()) {
        std::string list;
        for (size_t i = 0; i < missing.size(); ++i) {
            if (i) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
            list += '\'';
            list += missing[i];
            list += '\'';
        }
        PyErr_Format(PyExc_TypeError, "%s.__init__() missing %zu required positional argument%s: %s", cls,
                     missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
        return false;
    }
    for (int i = count - optional; i < count; ++i)
        if (!out[i]) out[i] = Py_None;
    return true;
}

// ---------------------------------------------------------------------------
// Type slots.

ClassId own_class(PyObject *self) {
    // The class of ours that `self` is an instance of (a caller's subclass
    // reaches the slots of its base).
    for (PyTypeObject *tp = Py_TYPE(self); tp; tp = tp->tp_base) {
        ClassId id = class_id(tp);
        if (id != CLASS_COUNT) return id;
    }
    return CLASS_COUNT;
}

PyObject *value_new(PyTypeObject *tp, PyObject *, PyObject *) {
    PyObject *o = tp->tp_alloc(tp, 0);
    if (!o) return nullptr;
    try {
        ClassId id = own_class(o);
        Fields v = defaults(id);
        store(o, id, v);
    } catch (...) {
        set_python_error();  // a slot function: no exception may leave
        Py_DECREF(o);
        return nullptr;
    }
    return o;
}

int value_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    ClassId id = own_class(self);
    const ClassInfo &info = classes[id];
    PyObject *arg[3];
    try {
        if (id == FILTER_OPTION) {
            if (!parse_arguments(info.name, args, kwargs, info.fields, 3, 1, arg)) return -1;
            // Stored as given, without tests: the condition, the m/z range and
            // the retention-time range.
            Fields v;
            for (int i = 0; i < 3; ++i) v[i] = nb::borrow(arg[i]);
            store(self, id, v);
            return 0;
        }
        if (!parse_arguments(info.name, args, kwargs, &info.parameter, 1, 0, arg)) return -1;
        nb::object argument = nb::borrow(arg[0]);  // held while Python code may run below
        Fields v = id == ACQUISITION                                 ? acquisition_fields(argument.ptr())
                   : id >= PRECURSOR_SCAN && id <= NEUTRAL_GAIN_SCAN ? scan_fields(id, argument.ptr(), nullptr)
                                                                     : vendor_fields(id, argument.ptr(), nullptr);
        store(self, id, v);
        return 0;
    } catch (...) {
        set_python_error();  // a slot function: no exception may leave
        return -1;
    }
}

int value_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    ClassId id = own_class(self);
    for (int i = 0; i < classes[id].field_count; ++i)
        if (!is_cleared(slots_of(self)[i])) Py_VISIT(slots_of(self)[i]);
    return 0;
}

// Breaking a reference cycle leaves the cleared mark in every field, never a
// hole: the field takes the mark before what it held is released (a
// finaliser that runs then finds the field cleared).
int value_clear(PyObject *self) {
    ClassId id = own_class(self);
    for (int i = 0; i < classes[id].field_count; ++i)
        Py_XSETREF(slots_of(self)[i], cleared_mark().release().ptr());
    return 0;
}

void value_dealloc(PyObject *self) {
    trashcan_dealloc(self, value_dealloc, [self] {
        PyTypeObject *tp = Py_TYPE(self);
        ClassId id = own_class(self);
        for (int i = 0; i < classes[id].field_count; ++i) Py_CLEAR(slots_of(self)[i]);
        tp->tp_free(self);
        Py_DECREF(tp);
    });
}

PyObject *value_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    ClassId id = own_class(self);
    int eq = is_of_class(other, id) ? conditions_equal(self, other, id) : 0;
    if (eq < 0) return nullptr;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

Py_hash_t value_hash(PyObject *self) {
    std::optional<Hash31> h = wide_hash(self, own_class(self));
    return h ? h->reduced() : -1;
}

// __hash__(): the exact unbounded integer.
PyObject *value_hash_method(PyObject *self, PyObject *) {
    std::optional<Hash31> h = wide_hash(self, own_class(self));
    return h ? h->exact() : nullptr;
}

PyObject *value_str(PyObject *self) {
    try {
        return text_of(self, own_class(self)).release().ptr();
    } catch (...) {
        set_python_error();  // a slot function: no exception may leave
        return nullptr;
    }
}

PyObject *field_get(PyObject *self, void *closure) {
    return field_or_error(self, static_cast<int>(reinterpret_cast<intptr_t>(closure))).release().ptr();
}

int field_set(PyObject *self, PyObject *value, void *closure) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "property has no deleter");
        return -1;
    }
    Py_SETREF(slots_of(self)[reinterpret_cast<intptr_t>(closure)], Py_NewRef(value));
    return 0;
}

// ---------------------------------------------------------------------------
// Copying and pickling (support/pickling.h): every class, the filter option
// included, as a plain class's objects: made through __new__ (which fills
// the defaults), then given the fields under their private names.

// The private names of a class's fields as strs, slot by slot, made for
// each state (no str is held from one call to the next): `objects` holds
// them, `names` points at them.
struct PrivateNames {
    std::array<nb::object, kMaxFields> objects;
    PyObject *names[kMaxFields] = {};
};
PrivateNames private_names(ClassId id) {
    const ClassInfo &info = classes[id];
    PrivateNames out;
    for (int i = 0; i < info.field_count; ++i) {
        PyObject *name = PyUnicode_FromFormat("_%s__%s", info.name, info.fields[i]);
        if (!name) throw nb::python_error();
        PyUnicode_InternInPlace(&name);
        out.objects[i] = nb::steal(name);
        out.names[i] = name;
    }
    return out;
}

PyObject *value_reduce(PyObject *self, PyObject *) {
    try {
        return reduce_to_state(self).release().ptr();
    } catch (...) {
        set_python_error();  // a method of a plain type: no exception may leave
        return nullptr;
    }
}

PyObject *value_getstate(PyObject *self, PyObject *) {
    try {
        ClassId id = own_class(self);
        Fields values;  // held: making the state may run Python code that sets a field
        for (int i = 0; i < classes[id].field_count; ++i) values[i] = field_of(self, i);
        const PrivateNames names = private_names(id);
        return plain_state(self, names.names, values.data(), static_cast<std::size_t>(classes[id].field_count))
            .release()
            .ptr();
    } catch (...) {
        set_python_error();
        return nullptr;
    }
}

PyObject *value_setstate(PyObject *self, PyObject *state) {
    try {
        ClassId id = own_class(self);
        // A field the state does not name keeps what it holds (the cleared mark
        // of a cleared field included: it stays cleared).
        Fields values;
        for (int i = 0; i < classes[id].field_count; ++i) values[i] = nb::borrow(slots_of(self)[i]);
        const PrivateNames names = private_names(id);
        apply_plain_state(self, state, names.names, values.data(),
                          static_cast<std::size_t>(classes[id].field_count), [&] { store(self, id, values); });
        Py_RETURN_NONE;
    } catch (...) {
        set_python_error();
        return nullptr;
    }
}

#define VORN_PICKLING_METHODS                                                                                  \
    {"__reduce__", value_reduce, METH_NOARGS,                                                                  \
     "__reduce__($self, /)\n--\n\n"                                                                           \
     "Copying and pickling: (copyreg.__newobj__, (type(self),), self.__getstate__()). The copy is\n"           \
     "made through __new__, not the constructor, and given the state, as an object of a plain\n"               \
     "class is; copy.deepcopy and pickle copy the field objects, copy.copy shares them."},                     \
    {"__getstate__", value_getstate, METH_NOARGS,                                                              \
     "__getstate__($self, /)\n--\n\n"                                                                         \
     "The state that copying and pickling take: a dict of every field under its private name\n"                \
     "(\"_<Class>__<property>\"), with the entries of a subclass instance's own __dict__, paired\n"              \
     "with its __slots__ values when it has any."},                                                            \
    {"__setstate__", value_setstate, METH_O,                                                                   \
     "__setstate__($self, state, /)\n--\n\n"                                                                  \
     "Takes a state as __getstate__ gives it: the fields it names are replaced, its other names\n"             \
     "go into the instance's own __dict__. A state that is not a dict (or a pair of dicts) raises\n"           \
     "TypeError, other names on an object without a __dict__ AttributeError, before anything\n"                \
     "changes."}

PyMethodDef option_methods[] = {
    VORN_PICKLING_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// A condition's methods: its unbounded hash and the copying and pickling.
PyMethodDef condition_methods[] = {
    // METH_COEXIST: the method stands in the class beside the hash slot, which
    // keeps computing the reduction of the same value directly.
    {"__hash__", value_hash_method, METH_NOARGS | METH_COEXIST,
     "__hash__($self, /)\n--\n\n"
     "The hash as an unbounded int: starting from 1, 31 * h + hash(field) (0 for None) over the\n"
     "fields that == compares, in order; hash() reduces it as it does any int."},
    VORN_PICKLING_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

#undef VORN_PICKLING_METHODS

// The docstrings: each class's, and its public properties' in slot order.
struct ClassDoc {
    const char *doc;
    const char *fields[kMaxFields];
};

#define VORN_VENDOR_CONSTRUCTOR                                                                       \
    "Made by the package as an item of AcquisitionCondition.additional_conditions, from the\n"         \
    "vendor-specific condition record of the file.\n\n"
#define VORN_SCAN_CONSTRUCTOR                                                                         \
    "Made by the package as an item of AcquisitionCondition.additional_conditions, from the\n"         \
    "triple-quadrupole scan record of the file; the constructor also takes any object with that\n"    \
    "record's fields (AttributeError otherwise). Equal when every property is; hashable.\n"
#define VORN_PICKLES "\nIt pickles and copies (copy.copy, copy.deepcopy) with all its fields, equal to the original."
#define VORN_Q1_RANGE "The Q1 m/z range, a ValueRange, or None."
#define VORN_Q3_RANGE "The Q3 m/z range, a ValueRange, or None."

const ClassDoc class_docs[CLASS_COUNT] = {
    {"The conditions under which spectra were acquired: MS level, polarity, collision energy,\n"
     "precursor m/z and range, mass range, the spectrum type measured, and further\n"
     "vendor-specific and scan conditions.\n\n"
     "The analyses make them: QualAnalysis.unique_acquisition_conditions lists a function's\n"
     "distinct conditions and Spectrum.acquisition_condition gives a spectrum's. Pass one to\n"
     "QualAnalysis.get_tic or get_bpc, or to a ChromatogramFilterOption, to take the spectra\n"
     "acquired under it. The constructor takes the package's stored-condition or\n"
     "spectrum-description record; any other argument gives MS level 1, polarity and spectrum\n"
     "type NA and nothing else.\n\n"
     "Conditions are equal when every property is (additional_conditions item by item), and\n"
     "hash consistently with ==. str() is, for example,\n"
     "\"MS2+, [Mass Range] 100.00000 to 1000.00000, [Collision Energy] 35.0\". A condition pickles\n"
     "and copies (copy.copy, copy.deepcopy) with all its fields, additional_conditions included,\n"
     "equal to the original.",
     {"The MS level (int): 1 for MS1, 2 for MS2 and so on; 1 when the file stores none.",
      "The ion polarity, a PolarityTypes member (module common); NA when not stored.",
      "The collision energy (float) as stored, or None.",
      "The precursor m/z (float), or None.",
      "How the instrument measured the spectra, a SpectrumTypes member (module common): for a\n"
      "condition the file stores, the member it stores (NA when it stores none); for one made from\n"
      "a spectrum, PROFILE or CENTROID, UNKNOWN when the spectrum's description does not say.",
      "The precursor m/z window, a ValueRange, or None.",
      "The m/z range of the scan, a ValueRange, or None.",
      "Further conditions, a list: at most one vendor-specific condition\n"
      "(AgilentMassHunterCondition, SCIEXAnalystCondition, ShimadzuIoModuleCondition,\n"
      "ThermoFisherRawFileReaderCondition or WatersMassLynxCondition), then at most one\n"
      "triple-quadrupole scan condition (PrecursorIonScanCondition, ProductIonScanCondition,\n"
      "NeutralLossScanCondition or NeutralGainScanCondition). The condition's own list, the same\n"
      "object at every access: changing it changes the condition's equality, hash and text."}},
    {"An Agilent MassHunter condition: the fragmentor voltage.\n\n" VORN_VENDOR_CONSTRUCTOR
     "The constructor takes that record or a float (the voltage); any other argument, an int\n"
     "included, leaves the voltage None. Equal when the voltages are; hashable. str() is\n"
     "\"Agilent|MassHunter: [Fragmentor Voltage] 120\", or \"Agilent|MassHunter\" without a voltage."
     VORN_PICKLES,
     {"The fragmentor voltage (float) as stored, or None."}},
    {"A SCIEX Analyst condition: the experiment index and the DP value.\n\n" VORN_VENDOR_CONSTRUCTOR
     "The constructor takes that record or any object with its fields (AttributeError\n"
     "otherwise). Equal when both properties are; hashable. str() is\n"
     "\"SCIEX|Analyst: [Experiment Index] 0, [DP] 80\", leaving out what is None." VORN_PICKLES,
     {"The experiment index (int), or None.", "The DP value (float) as stored, or None."}},
    {"A Shimadzu IoModule condition: the event number.\n\n" VORN_VENDOR_CONSTRUCTOR
     "The constructor takes that record or any object with its fields (AttributeError\n"
     "otherwise). Equal when the event numbers are; hashable. str() is\n"
     "\"Shimadzu|IoModule: [Event Number] 2\", or \"Shimadzu|IoModule\" without one." VORN_PICKLES,
     {"The event number (int), or None."}},
    {"A Thermo Fisher RawFileReader condition: the SID value and the scan filter.\n\n" VORN_VENDOR_CONSTRUCTOR
     "The constructor takes that record or a float (the SID, without a scan filter); any other\n"
     "argument, an int included, leaves both None. Equality and hash use sid alone: conditions that\n"
     "differ only in scan_filter are equal. str() is \"ThermoFisher|RawFileReader: [SID] 35, [Scan\n"
     "Filter] <filter>\", leaving out what is None (or an empty filter)." VORN_PICKLES,
     {"The SID value (float) as stored, or None.",
      "The scan filter text (str), or None; not part of equality and hash."}},
    {"A Waters MassLynx condition: the function number and the cone voltage.\n\n" VORN_VENDOR_CONSTRUCTOR
     "The constructor takes that record or a float (the cone voltage, without a function\n"
     "number); any other argument, an int included, leaves both None. Equal when both properties\n"
     "are; hashable. str() is \"Waters|MassLynx: [Function Number] 1, [Cone Voltage] 30\", leaving\n"
     "out what is None." VORN_PICKLES,
     {"The function number (int), or None.", "The cone voltage (float) as stored, or None."}},
    {"A triple-quadrupole precursor-ion scan: the product ion's m/z and the Q1 range.\n\n" VORN_SCAN_CONSTRUCTOR
     "str() is \"Precursor Ion Scan: [Product Ion m/z] <m/z>, [Q1 Range] <range>\" (None shown\n"
     "as None)." VORN_PICKLES,
     {"The product ion's m/z (float), or None.", VORN_Q1_RANGE}},
    {"A triple-quadrupole product-ion scan: the precursor ion's m/z and the Q3 range.\n\n" VORN_SCAN_CONSTRUCTOR
     "str() is \"Product Ion Scan: [Precursor Ion m/z] <m/z>, [Q3 Range] <range>\" (None shown\n"
     "as None)." VORN_PICKLES,
     {"The precursor ion's m/z (float), or None.", VORN_Q3_RANGE}},
    {"A triple-quadrupole neutral-loss scan: the neutral loss m/z and the Q1 and Q3 ranges.\n\n"
     VORN_SCAN_CONSTRUCTOR
     "str() is \"Neutral Loss Scan: [Neutral Loss m/z] <m/z>, [Q1 Range] <range>, [Q3 Range]\n"
     "<range>\" (None shown as None)." VORN_PICKLES,
     {"The neutral loss m/z (float), or None.", VORN_Q1_RANGE, VORN_Q3_RANGE}},
    {"A triple-quadrupole neutral-gain scan: the neutral gain m/z and the Q1 and Q3 ranges.\n\n"
     VORN_SCAN_CONSTRUCTOR
     "str() is \"Neutral Gain Scan: [Neutral Gain m/z] <m/z>, [Q1 Range] <range>, [Q3 Range]\n"
     "<range>\" (None shown as None)." VORN_PICKLES,
     {"The neutral gain m/z (float), or None.", VORN_Q1_RANGE, VORN_Q3_RANGE}},
    {"A request for an extracted-ion chromatogram (XIC), for QualAnalysis.get_xic and\n"
     "get_multiple_xic: the acquisition condition whose spectra are used, the m/z window whose\n"
     "intensities are summed, and optionally a retention-time window in minutes.\n\n"
     "The constructor stores its arguments as given, without checks, and the properties read and\n"
     "replace them. Take the condition from QualAnalysis.unique_acquisition_conditions or\n"
     "Spectrum.acquisition_condition and the windows as ValueRange (module common); window\n"
     "bounds are included. Options compare by identity. str() is\n"
     "\"[AcquisitionCondition] <condition>, [Extract m/z Range] <range>\", followed by\n"
     "\", [Retention Time Range] <range>\" when there is one. An option pickles and copies: copy.copy\n"
     "keeps the three objects it holds, pickle and copy.deepcopy copy them.",
     {"The AcquisitionCondition whose spectra the XIC takes. The XIC raises Exception\n"
      "\"acquisition_condition should not be null\" when it is None.",
      "The m/z window, a ValueRange: the intensities of a spectrum's points inside it are summed.",
      "The retention-time window in minutes, a ValueRange, or None for every retention time."}},
};

#undef VORN_VENDOR_CONSTRUCTOR
#undef VORN_SCAN_CONSTRUCTOR
#undef VORN_PICKLES
#undef VORN_Q1_RANGE
#undef VORN_Q3_RANGE

// The class's docstring after its constructor's text signature, which
// inspect.signature() reads from it.
std::string type_doc(ClassId id) {
    const ClassInfo &info = classes[id];
    std::string doc = info.name;
    doc += "(";
    if (id == FILTER_OPTION) {
        doc += info.fields[FILTER_CONDITION];
        doc += ", ";
        doc += info.fields[FILTER_MZ_RANGE];
        doc += ", ";
        doc += info.fields[FILTER_RT_RANGE];
        doc += "=None";
    } else {
        doc += info.parameter;
    }
    doc += ")\n--\n\n";
    doc += class_docs[id].doc;
    return doc;
}

// The class `id`, added to the module `m` (a new reference). Its names and
// getset table live for the life of the process, past the class's own.
nb::object make_type(nb::module_ &m, ClassId id) {
    ClassInfo &info = classes[id];
    auto *names = new std::vector<std::string>();
    auto *getset = new std::vector<PyGetSetDef>();
    names->reserve(2 * info.field_count + 1);
    for (int i = 0; i < info.field_count; ++i) {
        names->push_back(info.fields[i]);
        std::string private_name = "_";
        private_name += info.name;
        private_name += "__";
        private_name += info.fields[i];
        names->push_back(std::move(private_name));
    }
    for (int i = 0; i < info.field_count; ++i) {
        void *closure = reinterpret_cast<void *>(static_cast<intptr_t>(i));
        // The public property (read-write only on the filter option), and the
        // class-private field name, read-only.
        getset->push_back({(*names)[2 * i].c_str(), field_get, id == FILTER_OPTION ? field_set : nullptr,
                           class_docs[id].fields[i], closure});
        getset->push_back({(*names)[2 * i + 1].c_str(), field_get, nullptr, nullptr, closure});
    }
    getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    names->push_back("vorn_data_access.qual." + std::string(info.name));

    // The type keeps a copy of its docstring.
    const std::string doc = type_doc(id);
    std::vector<PyType_Slot> slots = {
        {Py_tp_doc, (void *) doc.c_str()},
        {Py_tp_new, (void *) value_new},
        {Py_tp_init, (void *) value_init},
        {Py_tp_dealloc, (void *) value_dealloc},
        {Py_tp_traverse, (void *) value_traverse},
        {Py_tp_clear, (void *) value_clear},
        {Py_tp_str, (void *) value_str},
        {Py_tp_repr, (void *) value_str},
        {Py_tp_getset, getset->data()},
    };
    if (id != FILTER_OPTION) {
        slots.push_back({Py_tp_richcompare, (void *) value_richcompare});
        slots.push_back({Py_tp_hash, (void *) value_hash});
        slots.push_back({Py_tp_methods, condition_methods});
    } else {
        slots.push_back({Py_tp_methods, option_methods});
    }
    slots.push_back({0, nullptr});
    PyType_Spec layout = {
        names->back().c_str(),
        static_cast<int>(offsetof(ValueObject, field) + info.field_count * sizeof(PyObject *)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
        slots.data(),
    };
    // Made without a module: a class that names its module keeps that
    // module (its namespace, every class and function in it) alive.
    nb::object type = nb::steal(PyType_FromSpec(&layout));
    if (!type.is_valid()) throw nb::python_error();
    if (PyModule_AddObjectRef(m.ptr(), info.name, type.ptr()) != 0) throw nb::python_error();
    info.getset = getset->data();
    return type;
}

}  // namespace

void bind_conditions(nb::module_ &m) {
    nb::module_ common = import_module("vorn_data_access.common");
    import_module("vorn_data_access._internal._enum");
    import_module("vorn_data_access._internal._description");

    auto s = std::make_unique<Shared>();
    s->polarity = EnumCache(common.attr("PolarityTypes"));
    s->spectrum_type = EnumCache(common.attr("SpectrumTypes"));
    using vorn::enum_value, vorn::EnumKind;
    auto member = [](const EnumCache &cache, long long value) { return cache.get(value); };
    s->polarity_na = member(s->polarity, enum_value(EnumKind::PolarityTypes, "NA"));
    s->positive = member(s->polarity, enum_value(EnumKind::PolarityTypes, "POSITIVE"));
    s->negative = member(s->polarity, enum_value(EnumKind::PolarityTypes, "NEGATIVE"));
    s->both = member(s->polarity, enum_value(EnumKind::PolarityTypes, "BOTH"));
    s->spectrum_type_na = member(s->spectrum_type, enum_value(EnumKind::SpectrumTypes, "NA"));
    s->centroid = member(s->spectrum_type, enum_value(EnumKind::SpectrumTypes, "CENTROID"));
    s->profile = member(s->spectrum_type, enum_value(EnumKind::SpectrumTypes, "PROFILE"));
    s->unknown = member(s->spectrum_type, enum_value(EnumKind::SpectrumTypes, "UNKNOWN"));
    s->polarity_type = reinterpret_cast<PyTypeObject *>(s->polarity.cls().ptr());
    s->spectrum_type_type = reinterpret_cast<PyTypeObject *>(s->spectrum_type.cls().ptr());
    auto bound = [&s](nb::handle type) {
        if (!type.is_valid()) throw std::runtime_error("qual: the record and range classes are not bound");
        s->held_types.push_back(nb::borrow(type));
        return reinterpret_cast<PyTypeObject *>(type.ptr());
    };
    s->range_type = bound(nb::type<ValueRange>());
    s->acquisition_record = bound(nb::type<RecordObject<vorn::InternalAcquisitionCondition>>());
    s->spectrum_description = bound(nb::type<RecordObject<vorn::InternalSpectrumDescription>>());
    s->vendor_record = bound(nb::type<RecordObject<vorn::VendorSpecificAdditionalCondition>>());
    s->triple_q_record = bound(nb::type<RecordObject<vorn::TripleQScanCondition>>());
    s->empty_tuple_hash = nb::hash(new_tuple());
    load_pickling();

    for (int id = 0; id < CLASS_COUNT; ++id) s->types[id] = make_type(m, static_cast<ClassId>(id));
    shared.keep("qual.conditions", std::move(s));
}

nb::object make_acquisition_condition(nb::handle argument) {
    return new_object(ACQUISITION, acquisition_fields(argument.ptr()));
}

nb::object make_acquisition_condition(RecordObject<vorn::InternalAcquisitionCondition> &stored) {
    return new_object(ACQUISITION, fields_from_stored(stored));
}

nb::object make_acquisition_condition(SpectrumDescriptionObject &description) {
    return new_object(ACQUISITION, fields_from_spectrum(description));
}

nb::object condition_order_key(nb::handle condition) {
    PyObject *c = condition.ptr();
    const bool exact = Py_TYPE(c)->tp_getset == classes[ACQUISITION].getset;
    const nb::object ms_level = exact ? field_of(c, MS_LEVEL) : get_attr(c, "ms_level");
    const nb::object polarity = exact ? field_of(c, POLARITY) : get_attr(c, "polarity");
    const nb::object energy = exact ? field_of(c, COLLISION_ENERGY) : get_attr(c, "collision_energy");
    const long long known = shared->polarity.value_of_member(polarity);
    const nb::object value = known >= 0 ? nb::object(nb::int_(known)) : get_attr(polarity, "value");
    return nb::make_tuple(ms_level, value, nb::make_tuple(nb::bool_(!energy.is_none()), energy));
}

}  // namespace vorn::py::qual
