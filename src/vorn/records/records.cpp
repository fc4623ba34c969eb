// Reading of the description records from their property lists.
#include "vorn/records/records.h"

#include "vorn/errors.h"
#include "vorn/reader/reader.h"

#include <string>

namespace vorn {

// ---------------------------------------------------------------------------
// Supplemental properties

void SupplementalProperties::set(std::string key, std::string value) {
    // The map records entries.size(), the index the new entry gets below, and takes its own copy
    // of `key` here, before `key` is moved into entries; a repeated key keeps its first position
    // and only its value is replaced.
    auto [it, added] = positions_.try_emplace(key, entries.size());
    if (!added) {
        entries[it->second].second = std::move(value);
        return;
    }
    entries.emplace_back(std::move(key), std::move(value));
}

// Lookup goes through the index map and returns a pointer into entries, or nullptr for a key never
// set.
const std::string *SupplementalProperties::find(std::string_view key) const {
    auto it = positions_.find(key);
    return it == positions_.end() ? nullptr : &entries[it->second].second;
}

// Each record between record separators must hold exactly one unit separator to become a key and
// value; records with none or with more are skipped, and a later record with the same key replaces
// the earlier value through set(). Example: "a␟1␞b␟2␟3␞c" sets only a=1, because "b␟2␟3" has two
// unit separators and "c" has none. Empty text is one empty record and sets nothing; "␟x" sets the
// empty key.
void SupplementalProperties::merge_text(std::string_view text) {
    // U+241E SYMBOL FOR RECORD SEPARATOR and U+241F SYMBOL FOR UNIT SEPARATOR in
    // UTF-8. UTF-8 never matches a character inside another, so splitting the
    // bytes splits the characters.
    static constexpr std::string_view kRecordSeparator = "\xE2\x90\x9E";
    static constexpr std::string_view kUnitSeparator = "\xE2\x90\x9F";
    size_t start = 0;
    while (true) {
        size_t end = text.find(kRecordSeparator, start);
        // With no further separator, the record runs to the end of the text, so the last record is
        // handled like the others.
        std::string_view record = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        size_t unit = record.find(kUnitSeparator);
        if (unit != std::string_view::npos &&
            record.find(kUnitSeparator, unit + kUnitSeparator.size()) == std::string_view::npos) {
            set(std::string(record.substr(0, unit)), std::string(record.substr(unit + kUnitSeparator.size())));
        }
        // The loop ends only after the record that has no separator after it, so a trailing
        // separator yields one more empty record, which is skipped.
        if (end == std::string_view::npos) break;
        start = end + kRecordSeparator.size();
    }
}

// ---------------------------------------------------------------------------
// Property lists

namespace {

// Id of the supplemental-properties text in every record that has one.
constexpr uint8_t kSupplementalId = 55;

// The stored value is a tiny uint, which is checked against the values allowed for `kind`; an
// invalid value throws instead of being stored.
uint8_t read_enum(Reader &reader, EnumKind kind) {
    const uint8_t value = reader.read_tiny_uint();
    if (!enum_value_is_valid(kind, value)) throw InvalidEnumValue(kind, value);
    return value;
}

// Both bounds are read in their stored order before StoredRange::ordered receives them.
StoredRange read_range(Reader &reader) {
    double first = reader.read_double();
    double second = reader.read_double();
    return StoredRange::ordered(first, second);
}

// Runs the property loop: while a property id stands at the cursor, reads it
// and hands it to `on_property`, which reads the value of a known id and
// returns false for an unknown one, whose value is then skipped.
template <class OnProperty>
void read_properties(Reader &reader, OnProperty &&on_property) {
    // The loop stops at the first item that is_tiny_uint rejects, and the caller reads that item
    // next. Nothing stops an id from being repeated: a repeated plain property is read again and
    // overwrites the field, and a repeated supplemental text merges into what is already there.
    while (reader.is_tiny_uint()) {
        uint8_t id = reader.read_tiny_uint();
        // Skipping the value of an unknown id keeps the cursor on the next property, so ids that
        // this reader does not know do not end the record.
        if (!on_property(id)) reader.skip_object();
    }
}

// The two parts of the file-format version that a record's layout depends
// on; throws when a part is not known.
std::pair<int64_t, int64_t> known_version(const FormatVersion &version) {
    // Major is checked first, so when neither part is set the error names the major part.
    if (!version.major_version) throw VersionNotSet(VersionNotSet::Part::Major);
    if (!version.minor_version) throw VersionNotSet(VersionNotSet::Part::Minor);
    return {*version.major_version, *version.minor_version};
}

// Reads `count` records with `make` into a new list; a count of 0 or less
// gives an empty list. The list grows with what was actually read: every
// record takes bytes of the data, so a count larger than the data fails at its
// end instead of allocating for it.
template <class T, class Make>
std::vector<std::shared_ptr<T>> read_record_list(Reader &reader, Make &&make) {
    // A negative count runs the loop zero times. Each record is built by `make`, and its result is
    // moved into a new shared_ptr.
    int32_t count = reader.read_int32();
    std::vector<std::shared_ptr<T>> list;
    for (int32_t i = 0; i < count; ++i) list.push_back(std::make_shared<T>(make(reader)));
    return list;
}

}  // namespace

// The hash string stands between the begin symbol and the properties and is always read; it is not
// one of the numbered properties.
void read_into(Reader &reader, MeasurementDescription &out) {
    Reader::BlockFailureGuard guard(reader);
    reader.confirm_vorn_symbol(Symbol::BEGIN_OF_MEASUREMENT_DESCRIPTION);
    out.hash = reader.read_string();
    read_properties(reader, [&](uint8_t id) {
        switch (id) {
            case 1: out.sample_name = reader.read_string(); return true;
            case 2: out.sample_id = reader.read_string(); return true;
            case 3: out.acquisition_method_file_name = reader.read_string(); return true;
            case 4: out.dilution_factor = reader.read_double(); return true;
            case 5: out.injection_volume = reader.read_double(); return true;
            case 6: out.original_file_path = reader.read_string(); return true;
            case 7: out.instrument_product_name = reader.read_string(); return true;
            case 8: out.measurement_user_name = reader.read_string(); return true;
            case 9: out.plate_code = reader.read_string(); return true;
            case 10: out.well_code = reader.read_string(); return true;
            case 11: out.measurement_date_time = reader.read_datetime(); return true;
            case 12: out.instrument_manufacturer = read_enum(reader, EnumKind::InstrumentManufacturers); return true;
            case 13: out.source_file_definition = reader.read_string(); return true;
            case kSupplementalId: out.supplemental_properties.merge_text(reader.read_string()); return true;
            default: return false;
        }
    });
    reader.confirm_vorn_symbol(Symbol::END_OF_MEASUREMENT_DESCRIPTION);
}

// This record and TripleQScanCondition open with the same begin symbol. Which one is read is
// chosen by the property id in the core condition (6 or 7), not by the symbol.
void read_into(Reader &reader, VendorSpecificAdditionalCondition &out) {
    Reader::BlockFailureGuard guard(reader);
    reader.confirm_vorn_symbol(Symbol::BEGIN_OF_ADDITIONAL_CONDITION);
    read_properties(reader, [&](uint8_t id) {
        switch (id) {
            case 1: out.type = read_enum(reader, EnumKind::VendorSpecificAdditionalConditionTypes); return true;
            case 2: out.original_id = reader.read_int32(); return true;
            case 3: out.cone_voltage = reader.read_double(); return true;
            case 4: out.scan_info_string = reader.read_string(); return true;
            default: return false;
        }
    });
    reader.confirm_vorn_symbol(Symbol::END_OF_ADDITIONAL_CONDITION);
}

void read_into(Reader &reader, TripleQScanCondition &out) {
    Reader::BlockFailureGuard guard(reader);
    reader.confirm_vorn_symbol(Symbol::BEGIN_OF_ADDITIONAL_CONDITION);
    read_properties(reader, [&](uint8_t id) {
        switch (id) {
            case 1: out.type = read_enum(reader, EnumKind::TripleQScanTypes); return true;
            case 2: out.target_mz = reader.read_double(); return true;
            case 3: out.q1_range = read_range(reader); return true;
            case 4: out.q3_range = read_range(reader); return true;
            default: return false;
        }
    });
    reader.confirm_vorn_symbol(Symbol::END_OF_ADDITIONAL_CONDITION);
}

void read_into(Reader &reader, InternalAcquisitionCoreCondition &out) {
    Reader::BlockFailureGuard guard(reader);
    reader.confirm_vorn_symbol(Symbol::BEGIN_OF_ACQUISITION_CONDITION);
    read_properties(reader, [&](uint8_t id) {
        switch (id) {
            case 1: out.ms_level = reader.read_uint16(); return true;
            case 2: out.collision_energy = reader.read_double(); return true;
            case 3: out.polarity = read_enum(reader, EnumKind::PolarityTypes); return true;
            case 4: out.mass_range = read_range(reader); return true;
            case 5: out.original_measured_spectrum_type = read_enum(reader, EnumKind::SpectrumTypes); return true;
            case 6:
                // Stored in the field before it is read: a failure leaves the
                // partly read sub-record in place.
                out.vendor_specific_additional_condition = std::make_shared<VendorSpecificAdditionalCondition>();
                read_into(reader, *out.vendor_specific_additional_condition);
                return true;
            // This case works the same way as case 6: the new record is stored before it is read,
            // so a failure leaves it partly filled.
            case 7:
                out.triple_q_scan_condition = std::make_shared<TripleQScanCondition>();
                read_into(reader, *out.triple_q_scan_condition);
                return true;
            default: return false;
        }
    });
    reader.confirm_vorn_symbol(Symbol::END_OF_ACQUISITION_CONDITION);
}

// The core condition index is kept here as the raw stored number. link_core_conditions() resolves
// it to a record after both lists of the function are read.
void read_into(Reader &reader, InternalAcquisitionCondition &out) {
    Reader::BlockFailureGuard guard(reader);
    reader.confirm_vorn_symbol(Symbol::BEGIN_OF_ACQUISITION_CONDITION);
    read_properties(reader, [&](uint8_t id) {
        switch (id) {
            case 1: out.internal_acquisition_core_condition_index = reader.read_int32(); return true;
            case 2: out.precursor_value = reader.read_double(); return true;
            case 3: out.precursor_range = read_range(reader); return true;
            case 4: out.product_indices = reader.read_int32_array(); return true;
            default: return false;
        }
    });
    reader.confirm_vorn_symbol(Symbol::END_OF_ACQUISITION_CONDITION);
}

InternalAcquisitionCondition read_acquisition_condition(Reader &reader) {
    InternalAcquisitionCondition out;
    read_into(reader, out);
    return out;
}

InternalAcquisitionCoreCondition read_acquisition_core_condition(Reader &reader) {
    InternalAcquisitionCoreCondition out;
    read_into(reader, out);
    return out;
}

// Negative indices count from the end, as in Python. With 3 cores, k=-1 becomes 2, while k=-4
// (which becomes -1) and k=3 both throw IndexError. With no cores, any condition throws. Each
// condition shares the core record through the pointer instead of copying it.
void link_core_conditions(const CoreConditionList &cores, const ConditionList &conditions) {
    const int64_t m = static_cast<int64_t>(cores.size());
    for (const auto &condition : conditions) {
        int64_t k = condition->internal_acquisition_core_condition_index;
        if (k < 0) k += m;
        if (k < 0 || k >= m) throw IndexError("list index out of range");
        condition->internal_acquisition_core_condition = cores[static_cast<size_t>(k)];
    }
}

// This record has no begin or end symbol of its own; the function description's symbols frame it.
void read_into(Reader &reader, QualDescription &out) {
    Reader::BlockFailureGuard guard(reader);
    read_properties(reader, [&](uint8_t id) {
        switch (id) {
            case 1: out.wavelength_arr = reader.read_single_array(); return true;
            case 2: out.detector_type = read_enum(reader, EnumKind::DetectorTypes); return true;
            case 3:
                out.unique_acquisition_core_condition_list =
                    read_record_list<InternalAcquisitionCoreCondition>(reader, read_acquisition_core_condition);
                return true;
            case 4:
                out.unique_acquisition_condition_list =
                    read_record_list<InternalAcquisitionCondition>(reader, read_acquisition_condition);
                return true;
            case kSupplementalId: out.supplemental_properties.merge_text(reader.read_string()); return true;
            default: return false;
        }
    });
    // Linking waits until the loop is done, so the two lists may be stored in either order. If
    // only the condition list was read, its indices stay unresolved.
    if (out.unique_acquisition_core_condition_list && out.unique_acquisition_condition_list)
        link_core_conditions(*out.unique_acquisition_core_condition_list, *out.unique_acquisition_condition_list);
}

// known_version() runs on every call, so a missing version throws even for files whose layout
// would not need it. The flag is read for 3.0 to 3.5 and skipped for 3.6, 2.x or 4.x.
void read_into(Reader &reader, QuanDescription &out, const FormatVersion &version) {
    Reader::BlockFailureGuard guard(reader);
    // Files of format 3.0 to 3.5 store a flag in front of the properties that
    // nothing uses.
    auto [major, minor] = known_version(version);
    if (major == 3 && minor <= 5) reader.read_bool();
    read_properties(reader, [&](uint8_t id) {
        switch (id) {
            case 1: out.collision_energy = reader.read_double(); return true;
            case 2: out.compound_name = reader.read_string(); return true;
            case 3: out.q1 = reader.read_double(); return true;
            case 4: out.q3 = reader.read_double(); return true;
            case 5: out.estimated_retention_time = reader.read_double(); return true;
            case 6: out.extract_value = reader.read_double(); return true;
            case 7: out.extract_tolerance = reader.read_double(); return true;
            case 8: out.quan_analysis_type = read_enum(reader, EnumKind::QuanAnalysisTypes); return true;
            case 9: out.compound_type = read_enum(reader, EnumKind::CompoundTypes); return true;
            case 10: out.detector_type = read_enum(reader, EnumKind::DetectorTypes); return true;
            case 11: out.polarity_type = read_enum(reader, EnumKind::PolarityTypes); return true;
            case 12: out.concentration = reader.read_double(); return true;
            case 13: out.is_quan_transition = reader.read_bool(); return true;
            case kSupplementalId: out.supplemental_properties.merge_text(reader.read_string()); return true;
            default: return false;
        }
    });
    // The stored flag reaches callers only as this entry; it wins over an entry
    // of the same name in the supplemental text.
    if (out.is_quan_transition)
        out.supplemental_properties.set("IsQuanTransition", *out.is_quan_transition ? "True" : "False");
}

// The stored bool picks the branch. Only one of qual_description and quan_description is created,
// and the other stays null.
void read_into(Reader &reader, FunctionDescription &out, const FormatVersion &version) {
    Reader::BlockFailureGuard guard(reader);
    reader.confirm_vorn_symbol(Symbol::BEGIN_OF_FUNCTION_DESCRIPTION);
    out.is_qual = reader.read_bool();
    if (*out.is_qual) {
        out.qual_description = std::make_shared<QualDescription>();
        read_into(reader, *out.qual_description);
    } else {
        out.quan_description = std::make_shared<QuanDescription>();
        read_into(reader, *out.quan_description, version);
    }
    reader.confirm_vorn_symbol(Symbol::END_OF_FUNCTION_DESCRIPTION);
}

// This record is the only one here whose layout depends on the version after the property loop.
void read_into(Reader &reader, InternalSpectrumDescription &out, const FormatVersion &version) {
    Reader::BlockFailureGuard guard(reader);
    reader.confirm_vorn_symbol(Symbol::BEGIN_OF_SPECTRUM_DESCRIPTION);
    read_properties(reader, [&](uint8_t id) {
        switch (id) {
            case 1: out.cone_voltage = reader.read_double(); return true;
            case 2: out.precursor_index = reader.read_int32(); return true;
            case 3: out.ms_level = reader.read_uint16(); return true;
            case 4: out.retention_time = reader.read_double(); return true;
            case 5: out.collision_energy = reader.read_double(); return true;
            case 6: out.precursor_value = reader.read_double(); return true;
            case 7: out.product_indices = reader.read_int32_array(); return true;
            case 8: out.polarity = read_enum(reader, EnumKind::PolarityTypes); return true;
            case 9: out.spectrum_type = read_enum(reader, EnumKind::SpectrumTypes); return true;
            case 10: out.precursor_range = read_range(reader); return true;
            case 11: out.mass_range = read_range(reader); return true;
            case 12: out.is_profile_spectrum_measured = reader.read_bool(); return true;
            case 13: out.acquisition_condition_index = reader.read_int32(); return true;
            case kSupplementalId: out.supplemental_properties.merge_text(reader.read_string()); return true;
            default: return false;
        }
    });
    // The total ion and base peak block follows the properties and is read outside the loop, so it
    // has no id and cannot be skipped.
    out.has_total_ion_base_peak = reader.read_bool();
    if (out.has_total_ion_base_peak) {
        // Doubles from format 3.3 on, float32 values before.
        auto [major, minor] = known_version(version);
        // Example: 3.2 gives false (float32 values), while 3.3 and 4.0 give true (doubles).
        bool doubles = major > 3 || (major == 3 && minor > 2);
        auto number = [&] { return doubles ? reader.read_double() : reader.read_single(); };
        // The three values are read in this fixed order, each with the same width.
        out.current_total_ion = number();
        out.base_peak_mz = number();
        out.base_peak_intensity = number();
    }
    reader.confirm_vorn_symbol(Symbol::END_OF_SPECTRUM_DESCRIPTION);
}


// ---------------------------------------------------------------------------
// Equality: `!=` on every compared field, in hash order. A double compared
// with != is unequal to a NaN, itself included, as Python's float is.

namespace {

// Two empty values are equal, and an empty value never equals a present one. Two present values
// are compared with != as the section describes.
bool same(const std::optional<double> &a, const std::optional<double> &b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || !(*a != *b);
}
// Types other than double use their own ==, with the same rule for empty values.
template <class T>
bool same(const std::optional<T> &a, const std::optional<T> &b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}
// Two null records are equal and a null record never equals a present one. Otherwise the
// comparison recurses into the equal() overload for the record type.
template <class T>
bool same_record(const std::shared_ptr<T> &a, const std::shared_ptr<T> &b) {
    if (!a || !b) return !a && !b;
    return equal(*a, *b);
}

}  // namespace

bool equal(const VendorSpecificAdditionalCondition &a, const VendorSpecificAdditionalCondition &b) {
    // The scan info text takes no part.
    return same(a.type, b.type) && same(a.original_id, b.original_id) && same(a.cone_voltage, b.cone_voltage);
}

// The ranges are compared through StoredRange's own ==, and target_mz is compared by the double
// rule above.
bool equal(const TripleQScanCondition &a, const TripleQScanCondition &b) {
    return same(a.type, b.type) && same(a.target_mz, b.target_mz) && same(a.q1_range, b.q1_range) &&
           same(a.q3_range, b.q3_range);
}

// The sub-records take part through same_record(), so two core conditions differ when only one has
// a vendor-specific or triple-Q condition.
bool equal(const InternalAcquisitionCoreCondition &a, const InternalAcquisitionCoreCondition &b) {
    return same(a.ms_level, b.ms_level) && a.polarity == b.polarity &&
           same(a.collision_energy, b.collision_energy) && same(a.mass_range, b.mass_range) &&
           a.original_measured_spectrum_type == b.original_measured_spectrum_type &&
           same_record(a.vendor_specific_additional_condition, b.vendor_specific_additional_condition) &&
           same_record(a.triple_q_scan_condition, b.triple_q_scan_condition);
}

// The stored index and the linked core record are both compared. A linked condition therefore
// differs from an unlinked one with the same index, and two conditions with equal indices differ
// when they were linked to unequal cores.
bool equal(const InternalAcquisitionCondition &a, const InternalAcquisitionCondition &b) {
    return a.internal_acquisition_core_condition_index == b.internal_acquisition_core_condition_index &&
           same(a.precursor_value, b.precursor_value) && same(a.precursor_range, b.precursor_range) &&
           same(a.product_indices, b.product_indices) &&
           same_record(a.internal_acquisition_core_condition, b.internal_acquisition_core_condition);
}

}  // namespace vorn
