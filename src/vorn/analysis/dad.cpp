#include "vorn/analysis/dad.h"

#include "vorn/analysis/spectrum_index_block.h"
#include "vorn/errors.h"
#include "vorn/reader/reader.h"
#include "vorn/reader/symbols.h"

#include <limits>

namespace vorn::analysis {

namespace {

constexpr double kLowest = -std::numeric_limits<double>::max();  // -1.7976931348623157e308

// The straight line between samples j and j + 1 at wavelength w, evaluated in
// the order the chromatogram defines: (I1 - I0) / (x1 - x0) * (w - x0) + I0.
// Callers only use it where x[j] < x[j + 1].
inline double interpolate(const double *x, const double *y, std::size_t j, double w) {
    return y[j] + (y[j + 1] - y[j]) / (x[j + 1] - x[j]) * (w - x[j]);
}

// Reads the DAD spectrum record at the cursor into `intensities` as the
// record pairs them with an axis of n wavelengths: exactly n values, 0 where
// the record stores fewer, the rest dropped (what decode::read_dad_spectrum
// pairs with the axis, without copying the axis for every spectrum).
void read_dad_values(Reader &reader, std::size_t n, std::vector<double> &intensities) {
    intensities.clear();
    reader.confirm_vorn_symbol(Symbol::BEGIN_OF_SPECTRUM);
    const unsigned k = reader.read_tiny_uint();
    for (unsigned s = 0; s < k; ++s) decode::get_dad_intensities(reader, intensities);
    reader.confirm_vorn_symbol(Symbol::END_OF_SPECTRUM);
    intensities.resize(n, 0.0);
}

}  // namespace

void seek_spectrum_record(Reader &reader, int64_t position) {
    check_record_position(reader, position, "Spectrum");
    reader.set_buffer(position);
}

WindowValue window_mean(const double *x, const double *y, std::size_t n, double min, double max) {
    if (n == 0 || max < x[0] || min > x[n - 1]) return {0.0, -1.0};
    if (n > 1) {
        // Windows that cover one end sample only: no width to divide by.
        if (max == x[0]) return {y[0], x[0]};
        if (min == x[n - 1]) return {y[n - 1], x[n - 1]};
    }

    bool start_in_middle = false;
    double ave = 0.0;
    double base_x = -1.0;
    double base = kLowest;
    for (std::size_t j = 0;; ++j) {
        // The last sample: divide the area by the covered width.
        if (j == n - 1) {
            if (start_in_middle) {
                ave = ave / (x[j] - min);  // x[n-1] != min here
            } else if (j == 0) {
                ave = y[0];
            } else if (x[j] == x[0]) {
                ave = y[0];  // every wavelength repeats the first: no width
            } else {
                ave = ave / (x[j] - x[0]);
            }
            if (y[j] > base) {
                base = y[j];
                base_x = x[j];
            }
            return {ave, base_x};
        }
        // An interval before the window.
        if (x[j + 1] < min) continue;
        // The interval where the window starts.
        if (x[j] < min && min <= x[j + 1]) {
            if (max <= x[j + 1]) {
                // The whole window lies in this interval.
                if (min == max) {
                    // A zero-width window on a sample takes the sample itself.
                    const double v = max == x[j + 1] ? y[j + 1] : interpolate(x, y, j, max);
                    return {v, min};
                }
                const double v1 = interpolate(x, y, j, min);
                const double v2 = interpolate(x, y, j, max);
                const double mean = (v1 + v2) / 2;
                const double bx = v1 == v2 ? (min + max) / 2 : v1 < v2 ? max : min;
                return {mean, bx};
            }
            const double v = interpolate(x, y, j, min);
            ave = ave + (v + y[j + 1]) / 2 * (x[j + 1] - min);
            start_in_middle = true;
            base = v;
            base_x = min;
            continue;
        }
        // Any other interval (x[j] >= min).
        if (y[j] > base) {
            base = y[j];
            base_x = x[j];
        }
        if (x[j] < max && max <= x[j + 1]) {
            // The window ends in this interval.
            const double v = interpolate(x, y, j, max);
            ave = ave + (v + y[j]) / 2 * (max - x[j]);
            ave = start_in_middle ? ave / (max - min) : ave / (max - x[0]);
            if (v > base) {
                base = v;
                base_x = max;
            }
            return {ave, base_x};
        }
        ave = ave + (y[j] + y[j + 1]) / 2 * (x[j + 1] - x[j]);
    }
}

WindowValue max_plot_value(std::span<const double> xs, std::span<const double> ys, double min, double max,
                           double tolerance) {
    const std::size_t n = xs.size();
    double base_peak = kLowest;
    double base_x = kLowest;
    for (std::size_t k = 0; k < n; ++k) {
        if (xs[k] < min) continue;
        if (xs[k] > max) break;
        if (ys[k] > base_peak) {
            base_peak = ys[k];
            base_x = xs[k];
        }
    }
    if (base_x == kLowest) return {0.0, -1.0};
    const double lo = base_x - tolerance;
    const double hi = base_x + tolerance;
    double sum = 0.0;
    int64_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (xs[k] < lo) continue;
        if (xs[k] > hi) break;
        sum += ys[k];
        ++count;
    }
    if (count > 0) return {sum / static_cast<double>(count), base_x};
    return {0.0, base_x};
}

bool dad_chromatogram(Reader &reader, std::span<const TimedSpectrum> spectra, const std::vector<double> *axis,
                      const Window *window, std::vector<WindowValue> &out) {
    out.clear();
    out.reserve(spectra.size());
    decode::Points points;            // a spectrum record's own points
    std::vector<double> intensities;  // a DAD record's values, one per wavelength
    for (const TimedSpectrum &s : spectra) {
        seek_spectrum_record(reader, s.position);
        const double *xs, *ys;
        std::size_t n;
        if (axis) {
            read_dad_values(reader, axis->size(), intensities);
            xs = axis->data();
            ys = intensities.data();
            n = axis->size();
        } else {
            points.clear();
            decode::read_spectrum(reader, points);
            xs = points.x.data();
            ys = points.y.data();
            n = points.size();
        }
        if (!window) {
            out.clear();
            return false;
        }
        out.push_back(window_mean(xs, ys, n, window->min, window->max));
    }
    return true;
}

void dad_max_plot(Reader &reader, std::span<const TimedSpectrum> spectra, const std::vector<double> *axis,
                  Window window, double tolerance, std::vector<WindowValue> &out) {
    out.clear();
    out.reserve(spectra.size());
    // The collection window: the caller's widened by the tolerance on both
    // sides, its bounds in order (the second first unless the first is lower).
    const double lo = window.min - tolerance, hi = window.max + tolerance;
    decode::XicWindow collector;
    collector.min = lo < hi ? lo : hi;
    collector.max = lo < hi ? hi : lo;
    collector.minimum_intensity = kLowest;
    std::span<decode::XicWindow> windows(&collector, 1);
    for (const TimedSpectrum &s : spectra) {
        seek_spectrum_record(reader, s.position);
        collector.past = false;
        collector.xs.clear();
        collector.ys.clear();
        if (axis)
            decode::read_dad_spectrum_for_multiple_xic(reader, windows, *axis);
        else
            decode::read_spectrum_for_multiple_xic(reader, windows);
        out.push_back(max_plot_value(collector.xs, collector.ys, window.min, window.max, tolerance));
    }
}

}  // namespace vorn::analysis
