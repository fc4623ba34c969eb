// Diode-array analyses: the chromatogram over a wavelength window and the max
// plot, computed over the spectrum records of one DAD function.
//
// Both operations take a snapshot of what they need from the analysis (the
// timed spectra and, when the function has one, its wavelength axis as
// doubles) and run over the Reader alone: nothing outside C++ runs while they
// move it.
//
// Errors (vorn/errors.h):
//   - VornError "Spectrum position <p> is outside the file" for a stored
//     record position below 0 or at or beyond the file's end (the reader
//     would otherwise ignore the move and decode whatever stands at its
//     cursor);
//   - the decoders' errors (vorn/decode/decoders.h) and the reader's own,
//     which leave the reader in the file state.
// A failure ends the operation; the caller drops what was computed before it.
#pragma once

#include "vorn/decode/decoders.h"
#include "vorn/reader/file_position.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorn {
class Reader;
}

namespace vorn::analysis {

// One spectrum of the analysis that has a retention time, in analysis order.
struct TimedSpectrum {
    FilePosition position;       // where the spectrum record is
    double retention_time = 0.0;
    int64_t index = 0;           // the spectrum's position in the analysis
};

// A point of a spectrum-based chromatogram: the value over the window and the
// wavelength the spectrum is highest at.
struct WindowValue {
    double intensity = 0.0;
    double base_x = -1.0;
};

// The mean intensity of one spectrum (points x[k], y[k], wavelengths
// ascending) over the wavelength window [min, max]: the trapezoid area over
// the covered part of the window divided by its width, and the wavelength of
// the highest value in it. (0.0, -1.0) when the window misses the spectrum.
//
// A zero-width window inside the spectrum gives the value of the straight
// line between the samples around it (on an inner sample, and on the last
// of strictly ascending wavelengths, the line of the interval that the
// sample closes, which may differ from the sample in its last bits). Where
// the covered part has no width to divide by, the value is the spectrum's
// own there: a window that ends exactly at the first wavelength gives the
// first sample, one that starts exactly at the last wavelength and ends
// after it gives the last sample, and so does a zero-width window there
// when the wavelengths are not strictly ascending.
// Repeated wavelengths are a step of zero width; no division by zero happens
// for any input.
// The chromatogram over an axis computes the same values, bit for bit: both
// run the one plan of the scan (dad.cpp), here with a batch of one spectrum.
WindowValue window_mean(const double *x, const double *y, std::size_t n, double min, double max);

// The DAD chromatogram: one value per timed spectrum, in order, each the
// window_mean of the spectrum. `axis` is the function's wavelength axis (each
// record then is a DAD record paired with it) or null (each record is a
// spectrum record with its own x values). Over an axis the scan's path is
// worked out once per call, only the intensities it reads are converted and
// several spectra run it side by side.
// Without a window (`window` null) the first timed spectrum is read and
// decoded and the call returns false with `out` empty, so that the caller
// can report the missing window where reading it would have failed; it
// returns true otherwise.
struct Window {
    double min = 0.0;
    double max = 0.0;
};
bool dad_chromatogram(Reader &reader, std::span<const TimedSpectrum> spectra, const std::vector<double> *axis,
                      const Window *window, std::vector<WindowValue> &out);

// The max plot: for each timed spectrum, the record's points are offered to
// one window [min - tolerance, max + tolerance] (bounds put in order) and the
// points it keeps give the value: the highest point inside [min, max] (the
// first of equal ones) and the mean of the kept points within `tolerance` of
// its wavelength; (0.0, -1.0) when no kept point lies inside [min, max]. Over
// a strictly ascending axis the record's values are used without a list of
// kept points, and only the intensities inside the window are converted;
// otherwise the record is walked with
// decode::read_dad_spectrum_for_multiple_xic (over any other axis) or
// decode::read_spectrum_for_multiple_xic (without an axis). Both ways give
// the value through one definition (max_plot_value in dad.cpp).
void dad_max_plot(Reader &reader, std::span<const TimedSpectrum> spectra, const std::vector<double> *axis,
                  Window window, double tolerance, std::vector<WindowValue> &out);

}  // namespace vorn::analysis
