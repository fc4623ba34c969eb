// The description records of a data file: measurement, function, qualitative,
// quantitative and spectrum descriptions, and the acquisition conditions with
// their vendor-specific and triple-quadrupole sub-records.
//
// Each record is stored as a property list: an opening symbol, the record's
// leading values, a run of (property id, value) pairs while the next byte is a
// property id (0x00-0x37), the record's trailing values and a closing symbol.
// Properties may come in any order or be left out; an id a record does not know
// has its value skipped. The qualitative and quantitative descriptions have no
// symbols of their own: they sit between the function description's flag and
// its closing symbol.
//
// The structs are plain data. A field that may be absent is a std::optional (or
// a null shared_ptr for a nested record); enumeration values are stored as the
// small integers of the file, already checked against their enumeration.
#pragma once

#include "vorn/enums.h"
#include "vorn/reader/datetime.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn {

class Reader;
struct FormatVersion;

// A closed interval as stored: two doubles, the smaller one in `min` (the
// first branch only when first < second, so equal bounds and NaN take the
// second, as the Python ValueRange does).
struct StoredRange {
    double min = 0;
    double max = 0;
    static StoredRange ordered(double first, double second) {
        if (first < second) return {first, second};
        return {second, first};
    }
    friend bool operator==(const StoredRange &a, const StoredRange &b) {
        return !(a.min != b.min) && !(a.max != b.max);
    }
};

// Key/value texts in insertion order. Setting an existing key replaces its
// value in place; a new key goes at the end (the order of a Python dict).
// `entries` is read freely but changed only through set(), which keeps the key
// index in step: a stored text may hold very many keys, so finding a key must
// not mean walking all the entries before it.
struct SupplementalProperties {
    std::vector<std::pair<std::string, std::string>> entries;

    void set(std::string key, std::string value);
    const std::string *find(std::string_view key) const;
    // Merges one stored supplemental text: records separated by U+241E, key and
    // value by U+241F. Only records of exactly two parts add an entry.
    void merge_text(std::string_view text);

private:
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    // Key -> its position in `entries`.
    std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> positions_;
};

struct MeasurementDescription {
    std::optional<std::string> hash;
    std::optional<std::string> sample_name;
    std::optional<std::string> sample_id;
    std::optional<std::string> acquisition_method_file_name;
    std::optional<double> dilution_factor;
    std::optional<double> injection_volume;
    std::optional<std::string> original_file_path;
    std::optional<std::string> instrument_product_name;
    std::optional<std::string> measurement_user_name;
    std::optional<std::string> plate_code;
    std::optional<std::string> well_code;
    std::optional<DateTime> measurement_date_time;
    std::optional<uint8_t> instrument_manufacturer;  // InstrumentManufacturers
    std::optional<std::string> source_file_definition;
    SupplementalProperties supplemental_properties;
};

struct VendorSpecificAdditionalCondition {
    std::optional<uint8_t> type;  // VendorSpecificAdditionalConditionTypes
    std::optional<int32_t> original_id;
    std::optional<double> cone_voltage;
    std::optional<std::string> scan_info_string;
};

struct TripleQScanCondition {
    std::optional<uint8_t> type;  // TripleQScanTypes
    std::optional<double> target_mz;
    std::optional<StoredRange> q1_range;
    std::optional<StoredRange> q3_range;
};

struct InternalAcquisitionCoreCondition {
    std::optional<uint16_t> ms_level;
    uint8_t polarity = 0;  // PolarityTypes, default NA
    std::optional<double> collision_energy;
    std::optional<StoredRange> mass_range;
    uint8_t original_measured_spectrum_type = 0;  // SpectrumTypes, default NA
    std::shared_ptr<VendorSpecificAdditionalCondition> vendor_specific_additional_condition;
    std::shared_ptr<TripleQScanCondition> triple_q_scan_condition;
};

struct InternalAcquisitionCondition {
    int32_t internal_acquisition_core_condition_index = 0;
    std::optional<double> precursor_value;
    std::optional<StoredRange> precursor_range;
    std::optional<std::vector<int32_t>> product_indices;
    // Set by the qualitative description once both of its lists are read.
    std::shared_ptr<InternalAcquisitionCoreCondition> internal_acquisition_core_condition;
};

using CoreConditionList = std::vector<std::shared_ptr<InternalAcquisitionCoreCondition>>;
using ConditionList = std::vector<std::shared_ptr<InternalAcquisitionCondition>>;

struct QualDescription {
    std::optional<std::vector<double>> wavelength_arr;  // float32 values widened
    uint8_t detector_type = 0;                          // DetectorTypes, default NA
    std::optional<CoreConditionList> unique_acquisition_core_condition_list;
    std::optional<ConditionList> unique_acquisition_condition_list;
    SupplementalProperties supplemental_properties;
};

struct QuanDescription {
    std::optional<bool> is_quan_transition;
    std::optional<double> collision_energy;
    std::optional<std::string> compound_name;
    std::optional<double> q1;
    std::optional<double> q3;
    std::optional<double> estimated_retention_time;
    std::optional<double> extract_value;
    std::optional<double> extract_tolerance;
    uint8_t quan_analysis_type = 0;  // QuanAnalysisTypes, default NA
    uint8_t compound_type = 0;       // CompoundTypes, default UNKNOWN
    uint8_t detector_type = 0;       // DetectorTypes, default NA
    uint8_t polarity_type = 0;       // PolarityTypes, default NA
    std::optional<double> concentration;
    SupplementalProperties supplemental_properties;
};

// Holds exactly one of the two descriptions after a successful read.
struct FunctionDescription {
    std::optional<bool> is_qual;
    std::shared_ptr<QualDescription> qual_description;
    std::shared_ptr<QuanDescription> quan_description;
};

struct InternalSpectrumDescription {
    int64_t index = 0;
    // Absent cone voltage and tail numbers show as the integer 0.
    std::optional<double> cone_voltage;
    std::optional<int32_t> precursor_index;
    std::optional<uint16_t> ms_level;
    std::optional<double> retention_time;
    std::optional<double> collision_energy;
    std::optional<double> precursor_value;
    std::optional<std::vector<int32_t>> product_indices;
    uint8_t polarity = 0;       // PolarityTypes, default NA
    uint8_t spectrum_type = 0;  // SpectrumTypes, default NA
    std::optional<StoredRange> precursor_range;
    std::optional<StoredRange> mass_range;
    std::optional<bool> is_profile_spectrum_measured;
    int32_t acquisition_condition_index = 0;
    bool has_total_ion_base_peak = false;
    std::optional<double> current_total_ion;
    std::optional<double> base_peak_mz;
    std::optional<double> base_peak_intensity;
    SupplementalProperties supplemental_properties;
};

// Reading. Each reader consumes one record at the reader's cursor and fills
// `out` field by field; on failure the exception passes through and `out`
// keeps what was read before it. The value-returning forms read a fresh
// condition (the conditions' factories read as they make). A stored
// enumeration value that names no member throws vorn::InvalidEnumValue.
//
// The layout of the quantitative description (a leading flag before format
// 3.6) and of the spectrum description's tail (float32 values before 3.3)
// depends on the file's format version, which their callers pass in. The
// version is needed only where the stored record reaches such a part: an
// unknown part then throws vorn::VersionNotSet.
void read_into(Reader &reader, MeasurementDescription &out);
void read_into(Reader &reader, FunctionDescription &out, const FormatVersion &version);
void read_into(Reader &reader, QualDescription &out);
void read_into(Reader &reader, QuanDescription &out, const FormatVersion &version);
void read_into(Reader &reader, InternalSpectrumDescription &out, const FormatVersion &version);
void read_into(Reader &reader, InternalAcquisitionCondition &out);
void read_into(Reader &reader, InternalAcquisitionCoreCondition &out);
void read_into(Reader &reader, VendorSpecificAdditionalCondition &out);
void read_into(Reader &reader, TripleQScanCondition &out);

InternalAcquisitionCondition read_acquisition_condition(Reader &reader);
InternalAcquisitionCoreCondition read_acquisition_core_condition(Reader &reader);

// Links each condition to entry k of the core list (k counted from the end
// when negative). Throws vorn::IndexError for an index outside the list;
// conditions before it stay linked.
void link_core_conditions(const CoreConditionList &cores, const ConditionList &conditions);

// Field-by-field equality as the records define it: every compared field
// with `!=` semantics (a NaN is unequal to everything, itself included).
bool equal(const VendorSpecificAdditionalCondition &a, const VendorSpecificAdditionalCondition &b);
bool equal(const TripleQScanCondition &a, const TripleQScanCondition &b);
bool equal(const InternalAcquisitionCoreCondition &a, const InternalAcquisitionCoreCondition &b);
bool equal(const InternalAcquisitionCondition &a, const InternalAcquisitionCondition &b);

}  // namespace vorn
