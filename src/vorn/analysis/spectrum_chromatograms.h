// The spectrum-based chromatograms of a qualitative MS analysis: total-ion and
// base-peak chromatograms from values the spectrum descriptions already hold,
// and extracted-ion chromatograms of several m/z windows, decoding each
// spectrum record once for all of them.
//
// The caller compares acquisition conditions (each class of equal conditions
// once) and hands over which classes a chromatogram takes; the selection of
// spectra by class and retention-time window is made here. Where the function
// stores no conditions, a spectrum's condition is made from its description:
// what decides that condition is defined here (SpectrumConditionKey), and the
// spectra are grouped by it.
//
// Errors (vorn/errors.h): extract_ion_chromatograms throws VornError
// "Spectrum position <p> is outside the file" for a record position outside
// the file, and the decoder's and reader's errors for a record it cannot
// read (vorn/decode/decoders.h); nothing is returned then. The others throw
// nothing but std::bad_alloc, and expect class numbers below the class count
// their caller's lists are made for.
#pragma once

#include "vorn/reader/file_position.h"
#include "vorn/records/records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

namespace vorn {

class Reader;

namespace analysis {

// One point of a spectrum-based chromatogram.
struct BasedPoint {
    int64_t spectrum_index;
    double retention_time;
    double intensity;
    double base_x;
};

// A spectrum with a retention time, as the chromatograms read it: what its
// description stores (absent values as 0.0), where its record is, and the
// class of equal acquisition conditions it belongs to.
struct ChromatogramSpectrum {
    int64_t spectrum_index;
    double retention_time;
    double total_ion;
    double base_peak_mz;
    double base_peak_intensity;
    FilePosition position;  // where the spectrum record is
    uint32_t condition_class;
};

// The supplemental keys that give a condition made from a spectrum its
// vendor-specific condition, in the order they are looked for: the first one
// the description holds decides (FragmentorVoltage: AgilentMassHunterCondition,
// In-SourceCID: ThermoFisherRawFileReaderCondition, ConeVoltage:
// WatersMassLynxCondition), with the description's cone voltage as its value.
enum class VoltageKey : int8_t { None = -1, FragmentorVoltage, InSourceCid, ConeVoltage };
inline constexpr std::array<std::string_view, 3> voltage_key_names = {"FragmentorVoltage", "In-SourceCID",
                                                                      "ConeVoltage"};

// What decides the acquisition condition made from a spectrum's description:
// descriptions with equal keys give equal conditions (with equal hashes), and
// the condition's fields are made from the key. A key holding NaN is equal to
// no other key (has_nan()).
//
// fields() lists every field once: equality, hash and the NaN test are made
// from that list, so a field added there is compared and hashed alike.
struct SpectrumConditionKey {
    uint16_t ms_level = 1;  // 1 when the description stores none
    uint8_t polarity = 0;   // PolarityTypes
    int8_t profile = -1;    // is_profile_spectrum_measured: -1 not stored, 0 centroid, 1 profile
    VoltageKey vendor = VoltageKey::None;
    std::optional<double> collision_energy, precursor_value;
    std::optional<StoredRange> mass_range, precursor_range;
    std::optional<double> cone_voltage;  // with a vendor key only

    auto fields() const {
        return std::tie(ms_level, polarity, profile, vendor, collision_energy, precursor_value, mass_range,
                        precursor_range, cone_voltage);
    }
    bool operator==(const SpectrumConditionKey &o) const { return fields() == o.fields(); }
    bool has_nan() const;
};

struct SpectrumConditionKeyHash {
    std::size_t operator()(const SpectrumConditionKey &key) const noexcept;
};

// The key of a description. `has_key(name)` tells whether the description
// holds the supplemental key `name` (by default its record's own properties;
// a caller that shows them elsewhere passes its own look-up, which may
// throw). The look-ups come first, the description's fields are read after
// them.
template <class HasKey>
SpectrumConditionKey spectrum_condition_key(const InternalSpectrumDescription &d, HasKey &&has_key) {
    SpectrumConditionKey k;
    for (std::size_t v = 0; v < voltage_key_names.size(); ++v) {
        if (has_key(voltage_key_names[v])) {
            k.vendor = static_cast<VoltageKey>(v);
            break;
        }
    }
    k.ms_level = d.ms_level.value_or(1);
    k.polarity = d.polarity;
    if (d.is_profile_spectrum_measured) k.profile = *d.is_profile_spectrum_measured ? 1 : 0;
    k.collision_energy = d.collision_energy;
    k.precursor_value = d.precursor_value;
    k.mass_range = d.mass_range;
    k.precursor_range = d.precursor_range;
    if (k.vendor != VoltageKey::None) k.cone_voltage = d.cone_voltage;
    return k;
}
SpectrumConditionKey spectrum_condition_key(const InternalSpectrumDescription &d);

// Spectra grouped by their keys: the spectra of one group give equal
// conditions. A key holding NaN makes a group of its own. Groups are numbered
// in the order their first spectra come.
struct ConditionGroups {
    std::vector<uint32_t> group_of;  // per spectrum, its group
    std::vector<std::size_t> first;  // per group, its first spectrum
};
ConditionGroups condition_groups(std::span<const InternalSpectrumDescription *const> descriptions);

// A retention-time window, both bounds inclusive (a NaN bound holds nothing).
struct TimeWindow {
    double min;
    double max;
    bool contains(double t) const { return min <= t && t <= max; }
};

// The condition classes of the spectra, each once, in the order in which the
// spectra first reach them: of every spectrum, or of those at `selected`.
// `class_count` bounds the class numbers.
std::vector<uint32_t> classes_in_order(std::span<const ChromatogramSpectrum> spectra, std::size_t class_count);
std::vector<uint32_t> classes_in_order(std::span<const ChromatogramSpectrum> spectra,
                                       std::span<const std::size_t> selected, std::size_t class_count);

// The spectra a chromatogram takes, as positions in `spectra`, in order: those
// of a class taken (class_taken[condition_class] != 0) whose retention time
// lies inside `window` when one is given.
std::vector<std::size_t> select_spectra(std::span<const ChromatogramSpectrum> spectra,
                                        std::span<const uint8_t> class_taken, const std::optional<TimeWindow> &window);

enum class StoredChromatogram { TotalIon, BasePeak };

// One point per selected spectrum, in order: the total ion current (or the
// base peak's intensity) with the base peak's m/z as base x.
std::vector<BasedPoint> stored_chromatogram(std::span<const ChromatogramSpectrum> spectra,
                                            std::span<const std::size_t> selected, StoredChromatogram kind);

// The smallest window that covers all of `windows` (at least one): the least
// minimum and the greatest maximum, by strict comparison from the first.
TimeWindow covering_window(std::span<const TimeWindow> windows);

// One spectrum to decode for extracted-ion chromatograms.
struct XicSpectrum {
    FilePosition position;  // where the spectrum record is
    int64_t spectrum_index;
    double retention_time;
};

// One m/z window, both bounds inclusive.
struct MzWindow {
    double min;
    double max;
};

// What the extracted-ion chromatograms of windows.size() options decode and
// take. The spectra at `selected` are decoded; option w takes a point of one
// when its condition equals the spectrum's class (class_option[class *
// windows.size() + w] != 0) and its retention-time window (windows[w]; none:
// every time) holds the spectrum's retention time. `takes` is laid out as
// extract_ion_chromatograms reads it.
struct XicSelection {
    std::vector<XicSpectrum> spectra;
    std::vector<uint8_t> takes;
};
XicSelection select_xic(std::span<const ChromatogramSpectrum> spectra, std::span<const std::size_t> selected,
                        std::span<const uint8_t> class_option, std::span<const std::optional<TimeWindow>> windows);

// Extracted-ion chromatograms. `takes` holds spectra.size() * windows.size()
// flags, row by row: takes[s * windows.size() + w] says whether window w
// takes a point of spectrum s. Each spectrum is decoded once (whole record,
// every encoding), also one that no window takes. For each taking window the
// points are walked from the first: points below the window are passed over,
// the first point above it ends the walk, every other point adds its
// intensity to the sum (in point order), and the most intense of them gives
// the base m/z (a running maximum from -DBL_MAX that takes only strictly
// greater intensities, so the first among equals wins; 0.0 when none is
// greater). Returns one list per window.
std::vector<std::vector<BasedPoint>> extract_ion_chromatograms(Reader &reader, std::span<const XicSpectrum> spectra,
                                                               std::span<const MzWindow> windows,
                                                               std::span<const uint8_t> takes);

}  // namespace analysis
}  // namespace vorn
