// The spectrum-based chromatograms of a qualitative MS analysis: total-ion and
// base-peak chromatograms from values the spectrum descriptions already hold,
// and extracted-ion chromatograms of several m/z windows, decoding each
// spectrum record once for all of them.
//
// The selection of spectra (acquisition condition, retention-time windows) is
// made by the caller beforehand; these functions only compute.
//
// Errors (vorn/errors.h): extract_ion_chromatograms throws VornError
// "Spectrum position <p> is outside the file" for a record position outside
// the file, and the decoder's and reader's errors for a record it cannot
// read (vorn/decode/decoders.h); nothing is returned then. The others throw
// nothing but std::bad_alloc.
#pragma once

#include <cstdint>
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

// What a total-ion or base-peak chromatogram reads of one selected spectrum.
struct StoredSpectrumValues {
    int64_t spectrum_index;
    double retention_time;
    double total_ion;
    double base_peak_mz;
    double base_peak_intensity;
};

enum class StoredChromatogram { TotalIon, BasePeak };

// One point per spectrum, in order: the total ion current (or the base peak's
// intensity) with the base peak's m/z as base x.
std::vector<BasedPoint> stored_chromatogram(std::span<const StoredSpectrumValues> spectra, StoredChromatogram kind);

// One spectrum to decode for extracted-ion chromatograms.
struct XicSpectrum {
    int64_t position;  // absolute file offset of the spectrum record
    int64_t spectrum_index;
    double retention_time;
};

// One m/z window, both bounds inclusive.
struct MzWindow {
    double min;
    double max;
};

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
