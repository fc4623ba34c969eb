#include "vorn/analysis/dad.h"

#include "vorn/errors.h"
#include "vorn/reader/reader.h"

#include <algorithm>
#include <bit>
#include <emmintrin.h>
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

// The first position k in [a, b) of the highest y[k] above `floor`, b when no
// value is above it: what a running maximum finds that takes a value only when
// it is strictly higher (the first of equal values wins, NaN is never taken).
// Found in two vectorised passes instead of one chain of dependent
// comparisons: the highest value M (MAXPD(y, m) is exactly `y > m ? y : m`,
// NaN y included), then the first position whose value equals M (equal
// values, -0.0 and 0.0 among them, are the ones the running maximum would not
// replace).
std::size_t first_highest(const double *y, std::size_t a, std::size_t b, double floor) {
    __m128d m0 = _mm_set1_pd(floor), m1 = m0, m2 = m0, m3 = m0;
    std::size_t k = a;
    for (; k + 8 <= b; k += 8) {
        m0 = _mm_max_pd(_mm_loadu_pd(y + k), m0);
        m1 = _mm_max_pd(_mm_loadu_pd(y + k + 2), m1);
        m2 = _mm_max_pd(_mm_loadu_pd(y + k + 4), m2);
        m3 = _mm_max_pd(_mm_loadu_pd(y + k + 6), m3);
    }
    double lanes[8];
    _mm_storeu_pd(lanes, m0);
    _mm_storeu_pd(lanes + 2, m1);
    _mm_storeu_pd(lanes + 4, m2);
    _mm_storeu_pd(lanes + 6, m3);
    double m = floor;
    for (double v : lanes) m = v > m ? v : m;
    for (; k < b; ++k) m = y[k] > m ? y[k] : m;
    if (!(m > floor)) return b;
    const __m128d mm = _mm_set1_pd(m);
    for (k = a; k + 4 <= b; k += 4) {
        const int mask = _mm_movemask_pd(_mm_cmpeq_pd(_mm_loadu_pd(y + k), mm)) |
                         (_mm_movemask_pd(_mm_cmpeq_pd(_mm_loadu_pd(y + k + 2), mm)) << 2);
        if (mask) return k + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    for (; k < b; ++k)
        if (y[k] == m) return k;
    return b;  // not reached: m is one of the values
}

// Moves the reader to the spectrum record at `position`, after checking that
// the position lies inside the file.
void seek_spectrum_record(Reader &reader, int64_t position) {
    reader.seek_record(position, "Spectrum");
}

}  // namespace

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
                    // A zero-width window takes the interpolated value, also
                    // on the sample that closes the interval (x[j] < x[j + 1]
                    // here, so the line is defined).
                    return {interpolate(x, y, j, max), min};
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

namespace {

// --- the chromatogram over a wavelength axis ---------------------------------
//
// Which step of the scan runs at each sample depends on the wavelengths and
// the window alone, never on the intensities. Over a function's axis every
// spectrum therefore takes the same path: it is worked out once per call (a
// plan), and each spectrum then only does the arithmetic of its steps, in the
// same order and with the same operations as window_mean.

struct Step {
    enum Type { kInside, kStartInMiddle, kIntervals, kEndInInterval, kLast } type;
    std::size_t a = 0;  // the interval (the sample for kLast)
    std::size_t b = 0;  // kIntervals: the intervals a .. b - 1
    double divisor = 0.0;       // kEndInInterval, kLast: the covered width
    bool take_first = false;    // kLast: the area is replaced by the first sample
};

struct Plan {
    enum Kind { kMiss, kSample, kSteps } kind = kMiss;
    std::size_t sample = 0;  // kSample: the sample the window covers alone
    std::vector<Step> steps;
    // The samples the steps read: lo .. hi - 1 (none for kMiss).
    std::size_t lo = 0, hi = 0;

    void uses(std::size_t first, std::size_t last) {
        if (lo == hi) {
            lo = first;
            hi = last + 1;
        } else {
            lo = first < lo ? first : lo;
            hi = last + 1 > hi ? last + 1 : hi;
        }
    }
};

// The path window_mean takes over the wavelengths x[0 .. n - 1].
Plan plan_scan(const double *x, std::size_t n, double min, double max) {
    Plan plan;
    if (n == 0 || max < x[0] || min > x[n - 1]) return plan;
    if (n > 1 && (max == x[0] || min == x[n - 1])) {
        plan.kind = Plan::kSample;
        plan.sample = max == x[0] ? 0 : n - 1;
        plan.uses(plan.sample, plan.sample);
        return plan;
    }
    plan.kind = Plan::kSteps;
    bool start_in_middle = false;
    for (std::size_t j = 0;; ++j) {
        Step step;
        if (j == n - 1) {
            step.type = Step::kLast;
            step.a = j;
            if (start_in_middle) {
                step.divisor = x[j] - min;
            } else if (j == 0 || x[j] == x[0]) {
                step.take_first = true;
                plan.uses(0, 0);
            } else {
                step.divisor = x[j] - x[0];
            }
            plan.uses(j, j);
            plan.steps.push_back(step);
            return plan;
        }
        if (x[j + 1] < min) continue;
        if (x[j] < min && min <= x[j + 1]) {
            step.a = j;
            plan.uses(j, j + 1);
            if (max <= x[j + 1]) {
                step.type = Step::kInside;
                plan.steps.push_back(step);
                return plan;
            }
            step.type = Step::kStartInMiddle;
            start_in_middle = true;
            plan.steps.push_back(step);
            continue;
        }
        if (x[j] < max && max <= x[j + 1]) {
            step.type = Step::kEndInInterval;
            step.a = j;
            step.divisor = start_in_middle ? max - min : max - x[0];
            plan.uses(j, j + 1);
            plan.steps.push_back(step);
            return plan;
        }
        plan.uses(j, j + 1);
        if (!plan.steps.empty() && plan.steps.back().type == Step::kIntervals && plan.steps.back().b == j) {
            plan.steps.back().b = j + 1;
        } else {
            step.type = Step::kIntervals;
            step.a = j;
            step.b = j + 1;
            plan.steps.push_back(step);
        }
    }
}

// Spectra evaluated together: their running areas are independent sums, so
// adding them side by side keeps each sum in its own order while the adds of
// different spectra overlap.
constexpr std::size_t kBatch = 8;

struct Running {
    double ave = 0.0;
    double base = kLowest;
    double base_x = -1.0;
    bool done = false;
    WindowValue value;
};

// Runs the plan over kBatch spectra ys[s] (values over the axis x). dx holds
// x[j + 1] - x[j] for every interval.
void run_plan(const Plan &plan, const double *x, const double *dx, const double *const *ys, double min, double max,
              WindowValue *out) {
    if (plan.kind == Plan::kMiss) {
        for (std::size_t s = 0; s < kBatch; ++s) out[s] = {0.0, -1.0};
        return;
    }
    if (plan.kind == Plan::kSample) {
        for (std::size_t s = 0; s < kBatch; ++s) out[s] = {ys[s][plan.sample], x[plan.sample]};
        return;
    }
    Running r[kBatch];
    for (const Step &step : plan.steps) {
        const std::size_t j = step.a;
        switch (step.type) {
            case Step::kInside:
                for (std::size_t s = 0; s < kBatch; ++s) {
                    const double *y = ys[s];
                    if (min == max) {
                        out[s] = {interpolate(x, y, j, max), min};
                    } else {
                        const double v1 = interpolate(x, y, j, min);
                        const double v2 = interpolate(x, y, j, max);
                        const double mean = (v1 + v2) / 2;
                        const double bx = v1 == v2 ? (min + max) / 2 : v1 < v2 ? max : min;
                        out[s] = {mean, bx};
                    }
                }
                return;
            case Step::kStartInMiddle:
                for (std::size_t s = 0; s < kBatch; ++s) {
                    const double *y = ys[s];
                    const double v = interpolate(x, y, j, min);
                    r[s].ave = r[s].ave + (v + y[j + 1]) / 2 * (x[j + 1] - min);
                    r[s].base = v;
                    r[s].base_x = min;
                }
                break;
            case Step::kIntervals: {
                const std::size_t b = step.b;
                // The highest sample of each spectrum (the first of equal
                // ones), then the areas, each summed in ascending order.
                for (std::size_t s = 0; s < kBatch; ++s) {
                    const double *y = ys[s];
                    const std::size_t k = first_highest(y, j, b, r[s].base);
                    if (k != b) {
                        r[s].base = y[k];
                        r[s].base_x = x[k];
                    }
                }
                // Two spectra to a register, each lane doing the scalar
                // operations of its own spectrum: ave + (y0 + y1) / 2 * w
                // (a halving and a multiplication by 0.5 are the same
                // rounding of the same value).
                static_assert(kBatch == 8);
                const __m128d half = _mm_set1_pd(0.5);
                __m128d ave[4], prev[4];
                for (std::size_t p = 0; p < 4; ++p) {
                    ave[p] = _mm_set_pd(r[2 * p + 1].ave, r[2 * p].ave);
                    prev[p] = _mm_set_pd(ys[2 * p + 1][j], ys[2 * p][j]);
                }
                for (std::size_t k = j; k < b; ++k) {
                    const __m128d w = _mm_set1_pd(dx[k]);
                    for (std::size_t p = 0; p < 4; ++p) {
                        const __m128d next = _mm_set_pd(ys[2 * p + 1][k + 1], ys[2 * p][k + 1]);
                        const __m128d t = _mm_mul_pd(_mm_mul_pd(_mm_add_pd(prev[p], next), half), w);
                        ave[p] = _mm_add_pd(ave[p], t);
                        prev[p] = next;
                    }
                }
                for (std::size_t p = 0; p < 4; ++p) {
                    double pair[2];
                    _mm_storeu_pd(pair, ave[p]);
                    r[2 * p].ave = pair[0];
                    r[2 * p + 1].ave = pair[1];
                }
                break;
            }
            case Step::kEndInInterval:
                for (std::size_t s = 0; s < kBatch; ++s) {
                    const double *y = ys[s];
                    Running &q = r[s];
                    if (y[j] > q.base) {
                        q.base = y[j];
                        q.base_x = x[j];
                    }
                    const double v = interpolate(x, y, j, max);
                    double ave = q.ave + (v + y[j]) / 2 * (max - x[j]);
                    ave = ave / step.divisor;
                    if (v > q.base) {
                        q.base = v;
                        q.base_x = max;
                    }
                    out[s] = {ave, q.base_x};
                }
                return;
            case Step::kLast:
                for (std::size_t s = 0; s < kBatch; ++s) {
                    const double *y = ys[s];
                    Running &q = r[s];
                    const double ave = step.take_first ? y[0] : q.ave / step.divisor;
                    if (y[j] > q.base) {
                        q.base = y[j];
                        q.base_x = x[j];
                    }
                    out[s] = {ave, q.base_x};
                }
                return;
        }
    }
}

}  // namespace

bool dad_chromatogram(Reader &reader, std::span<const TimedSpectrum> spectra, const std::vector<double> *axis,
                      const Window *window, std::vector<WindowValue> &out) {
    out.clear();
    out.reserve(spectra.size());
    if (!axis) {
        decode::Points points;  // a spectrum record's own points
        for (const TimedSpectrum &s : spectra) {
            seek_spectrum_record(reader, s.position);
            points.clear();
            decode::read_spectrum(reader, points);
            if (!window) {
                out.clear();
                return false;
            }
            out.push_back(window_mean(points.x.data(), points.y.data(), points.size(), window->min, window->max));
        }
        return true;
    }
    const std::size_t n = axis->size();
    const double *x = axis->data();
    if (!window) {
        if (!spectra.empty()) {
            seek_spectrum_record(reader, spectra[0].position);
            decode::read_dad_values(reader, 0, 0, nullptr);
        }
        return false;
    }
    std::vector<double> values[kBatch];
    for (auto &v : values) v.resize(n);
    const Plan plan = plan_scan(x, n, window->min, window->max);
    std::vector<double> dx(n > 0 ? n - 1 : 0);
    for (std::size_t j = 0; j + 1 < n; ++j) dx[j] = x[j + 1] - x[j];
    // The records of one batch, each decoded into its own values (only the
    // samples the plan reads); a batch that the spectra do not fill is
    // completed with zeros and the values of the padding are dropped.
    const double *ys[kBatch];
    for (std::size_t s = 0; s < kBatch; ++s) ys[s] = values[s].data();
    WindowValue results[kBatch];
    for (std::size_t first = 0; first < spectra.size(); first += kBatch) {
        const std::size_t count = std::min(kBatch, spectra.size() - first);
        for (std::size_t s = 0; s < count; ++s) {
            seek_spectrum_record(reader, spectra[first + s].position);
            decode::read_dad_values(reader, plan.lo, plan.hi, values[s].data() + plan.lo);
        }
        for (std::size_t s = count; s < kBatch; ++s) std::fill(values[s].begin(), values[s].end(), 0.0);
        run_plan(plan, x, dx.data(), ys, window->min, window->max, results);
        out.insert(out.end(), results, results + count);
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
    const double cmin = lo < hi ? lo : hi;
    const double cmax = lo < hi ? hi : lo;
    const double *x = axis ? axis->data() : nullptr;
    const std::size_t n = axis ? axis->size() : 0;
    bool ascending = axis != nullptr;
    for (std::size_t i = 0; i + 1 < n; ++i) ascending = ascending && x[i] < x[i + 1];
    if (ascending) {
        std::vector<double> values(n);
        // Over strictly ascending wavelengths each test of the walks holds
        // for a run of positions, the same for every spectrum: the points
        // offered to the collector are c0 .. c1 - 1 and the base search looks
        // at b0 .. b1 - 1 of them. Only an intensity of -infinity (below the
        // collector's minimum) is not collected; it can never be the base, so
        // only the mean passes it over.
        std::size_t c0 = 0;
        while (c0 < n && cmin > x[c0]) ++c0;
        std::size_t c1 = c0;
        while (c1 < n && !(cmax < x[c1])) ++c1;
        std::size_t b0 = c0;
        while (b0 < c1 && x[b0] < window.min) ++b0;
        std::size_t b1 = b0;
        while (b1 < c1 && !(x[b1] > window.max)) ++b1;
        for (const TimedSpectrum &s : spectra) {
            seek_spectrum_record(reader, s.position);
            decode::read_dad_values(reader, c0, c1, values.data() + c0);
            const double *y = values.data();
            const std::size_t k = first_highest(y, b0, b1, kLowest);
            if (k == b1 || x[k] == kLowest) {
                out.push_back({0.0, -1.0});
                continue;
            }
            const double base_x = x[k];
            const double lo = base_x - tolerance;
            const double hi = base_x + tolerance;
            // The positions not below lo form a run to the end; the mean
            // ends at the first position above hi.
            std::size_t m0 = k;
            if (x[k] < lo) {
                while (m0 < c1 && x[m0] < lo) ++m0;
            } else {
                while (m0 > c0 && !(x[m0 - 1] < lo)) --m0;
            }
            double sum = 0.0;
            int64_t count = 0;
            for (std::size_t i = m0; i < c1 && !(x[i] > hi); ++i) {
                if (kLowest > y[i]) continue;
                sum += y[i];
                ++count;
            }
            out.push_back(count > 0 ? WindowValue{sum / static_cast<double>(count), base_x} : WindowValue{0.0, base_x});
        }
        return;
    }
    // Otherwise each record is walked (a DAD record over the axis, or a
    // spectrum record over its own x values) and the points it keeps give
    // max_plot_value.
    decode::XicWindow collector;
    collector.min = cmin;
    collector.max = cmax;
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
