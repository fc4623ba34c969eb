// The spectrum-based chromatograms of a qualitative MS analysis: total-ion and
// base-peak chromatograms from values the spectrum descriptions already hold,
// and extracted-ion chromatograms of several m/z windows, decoding each
// spectrum record once for all of them.
//
// The caller compares acquisition conditions (each class of equal conditions
// once) and hands over which classes a chromatogram takes; the selection of
// spectra by class and retention-time window is made here.
//
// Errors (vorn/errors.h): extract_ion_chromatograms throws VornError
// "Spectrum position <p> is outside the file" for a record position outside
// the file, and the decoder's and reader's errors for a record it cannot
// read (vorn/decode/decoders.h); nothing is returned then. The others throw
// nothing but std::bad_alloc, and expect class numbers below the class count
// their caller's lists are made for.
#pragma once

#include "vorn/reader/file_position.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
