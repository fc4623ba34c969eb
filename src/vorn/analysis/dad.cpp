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

// True when x[0 .. n - 1] ascend strictly (no NaN among them).
bool strictly_ascending(const double *x, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (!(x[i] < x[i + 1])) return false;
    return true;
}

// --- the chromatogram ----------------------------------------------------------
//
// Which step of the scan runs at each sample depends on the wavelengths and
// the window alone, never on the intensities. The scan is therefore worked
// out first (a plan) and then run over the intensities, each step doing its
// arithmetic in the scan's order. Over a function's axis every spectrum takes
// the same path: one plan serves the whole call and several spectra run it
// side by side. A spectrum with wavelengths of its own runs its own plan
// alone (window_mean).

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

// The path of the scan over the wavelengths x[0 .. n - 1] and the window
// [min, max]: the intervals before the window are passed over; the interval
// where the window starts, every interval after it and the one where the
// window ends each add a trapezoid to the area, until the window ends or the
// last sample is reached. `plan` is made anew (its steps keep their storage).
void plan_scan(Plan &plan, const double *x, std::size_t n, double min, double max) {
    plan.kind = Plan::kMiss;
    plan.sample = plan.lo = plan.hi = 0;
    plan.steps.clear();
    if (n == 0 || max < x[0] || min > x[n - 1]) return;
    // A window that ends at the first wavelength, or starts at the last one
    // and ends after it, covers one end sample only: no width to divide by.
    // A zero-width window on the last of strictly ascending wavelengths is
    // not one of them: it lies in the last interval, and the scan gives that
    // interval's line there. (Over repeated or unordered wavelengths the
    // window still takes the last sample.)
    if (n > 1 && (max == x[0] || (min == x[n - 1] && !(min == max && strictly_ascending(x, n))))) {
        plan.kind = Plan::kSample;
        plan.sample = max == x[0] ? 0 : n - 1;
        plan.uses(plan.sample, plan.sample);
        return;
    }
    plan.kind = Plan::kSteps;
    bool start_in_middle = false;
    for (std::size_t j = 0;;) {
        Step step;
        // The last sample: divide the area by the covered width.
        if (j == n - 1) {
            step.type = Step::kLast;
            step.a = j;
            if (start_in_middle) {
                step.divisor = x[j] - min;  // x[n-1] != min here
            } else if (j == 0 || x[j] == x[0]) {
                // One sample, or every wavelength repeats the first: no width.
                step.take_first = true;
                plan.uses(0, 0);
            } else {
                step.divisor = x[j] - x[0];
            }
            plan.uses(j, j);
            plan.steps.push_back(step);
            return;
        }
        // Intervals before the window.
        if (x[j + 1] < min) {
            do ++j;
            while (j + 1 < n && x[j + 1] < min);
            continue;
        }
        // The interval where the window starts.
        if (x[j] < min && min <= x[j + 1]) {
            step.a = j;
            plan.uses(j, j + 1);
            if (max <= x[j + 1]) {
                // The whole window lies in this interval.
                step.type = Step::kInside;
                plan.steps.push_back(step);
                return;
            }
            step.type = Step::kStartInMiddle;
            start_in_middle = true;
            plan.steps.push_back(step);
            ++j;
            continue;
        }
        // The interval where the window ends (x[j] >= min).
        if (x[j] < max && max <= x[j + 1]) {
            step.type = Step::kEndInInterval;
            step.a = j;
            step.divisor = start_in_middle ? max - min : max - x[0];
            plan.uses(j, j + 1);
            plan.steps.push_back(step);
            return;
        }
        // Intervals the window covers whole: this one and those after it
        // that none of the tests above takes (made on two intervals at a
        // time; the last interval alone fills both lanes).
        const __m128d vmin = _mm_set1_pd(min), vmax = _mm_set1_pd(max);
        std::size_t e = j + 1;
        while (e + 1 < n) {
            const bool two = e + 2 < n;
            const __m128d x0 = two ? _mm_loadu_pd(x + e) : _mm_set1_pd(x[e]);
            const __m128d x1 = two ? _mm_loadu_pd(x + e + 1) : _mm_set1_pd(x[e + 1]);
            const __m128d taken = _mm_or_pd(
                _mm_cmplt_pd(x1, vmin),
                _mm_or_pd(_mm_and_pd(_mm_cmplt_pd(x0, vmin), _mm_cmple_pd(vmin, x1)),
                          _mm_and_pd(_mm_cmplt_pd(x0, vmax), _mm_cmple_pd(vmax, x1))));
            if (const int mask = _mm_movemask_pd(taken)) {
                e += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
                break;
            }
            e += two ? 2 : 1;
        }
        step.type = Step::kIntervals;
        step.a = j;
        step.b = e;
        plan.uses(j, e);
        plan.steps.push_back(step);
        j = e;
    }
}

// Spectra evaluated together over an axis: their running areas are
// independent sums, so adding them side by side keeps each sum in its own
// order while the adds of different spectra overlap.
constexpr std::size_t kBatch = 8;

struct Running {
    double ave = 0.0;
    double base = kLowest;
    double base_x = -1.0;
};

// Runs the plan over B spectra ys[s] (values over the wavelengths x) and
// gives each one's value in out[s].
template <std::size_t B>
void run_plan(const Plan &plan, const double *x, const double *const *ys, double min, double max,
              WindowValue *out) {
    if (plan.kind == Plan::kMiss) {
        for (std::size_t s = 0; s < B; ++s) out[s] = {0.0, -1.0};
        return;
    }
    if (plan.kind == Plan::kSample) {
        for (std::size_t s = 0; s < B; ++s) out[s] = {ys[s][plan.sample], x[plan.sample]};
        return;
    }
    Running r[B];
    for (const Step &step : plan.steps) {
        const std::size_t j = step.a;
        switch (step.type) {
            case Step::kInside:
                for (std::size_t s = 0; s < B; ++s) {
                    const double *y = ys[s];
                    if (min == max) {
                        // A zero-width window takes the interpolated value,
                        // also on the sample that closes the interval
                        // (x[j] < x[j + 1] here, so the line is defined).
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
                for (std::size_t s = 0; s < B; ++s) {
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
                for (std::size_t s = 0; s < B; ++s) {
                    const double *y = ys[s];
                    const std::size_t k = first_highest(y, j, b, r[s].base);
                    if (k != b) {
                        r[s].base = y[k];
                        r[s].base_x = x[k];
                    }
                }
                // Two spectra to a register (an odd batch repeats its last
                // spectrum in the spare lane), each lane doing the scalar
                // operations of its own spectrum: ave + (y0 + y1) / 2 * w
                // (a halving and a multiplication by 0.5 are the same
                // rounding of the same value).
                constexpr std::size_t kPairs = (B + 1) / 2;
                const double *lane[2 * kPairs];
                for (std::size_t s = 0; s < 2 * kPairs; ++s) lane[s] = ys[s < B ? s : B - 1];
                const __m128d half = _mm_set1_pd(0.5);
                __m128d ave[kPairs], prev[kPairs];
                for (std::size_t p = 0; p < kPairs; ++p) {
                    ave[p] = _mm_set_pd(r[2 * p + 1 < B ? 2 * p + 1 : B - 1].ave, r[2 * p].ave);
                    prev[p] = _mm_set_pd(lane[2 * p + 1][j], lane[2 * p][j]);
                }
                for (std::size_t k = j; k < b; ++k) {
                    const __m128d w = _mm_set1_pd(x[k + 1] - x[k]);
                    for (std::size_t p = 0; p < kPairs; ++p) {
                        const __m128d next = _mm_set_pd(lane[2 * p + 1][k + 1], lane[2 * p][k + 1]);
                        const __m128d t = _mm_mul_pd(_mm_mul_pd(_mm_add_pd(prev[p], next), half), w);
                        ave[p] = _mm_add_pd(ave[p], t);
                        prev[p] = next;
                    }
                }
                for (std::size_t p = 0; p < kPairs; ++p) {
                    double pair[2];
                    _mm_storeu_pd(pair, ave[p]);
                    r[2 * p].ave = pair[0];
                    if (2 * p + 1 < B) r[2 * p + 1].ave = pair[1];
                }
                break;
            }
            case Step::kEndInInterval:
                for (std::size_t s = 0; s < B; ++s) {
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
                for (std::size_t s = 0; s < B; ++s) {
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

// --- the max plot ----------------------------------------------------------------
//
// One definition serves both ways a record is read: the points a walker kept
// (in the order kept, whatever the wavelengths), and the values over a
// strictly ascending axis read without a walk.

// The consecutive positions a .. b - 1.
struct Run {
    std::size_t a = 0;
    std::size_t b = 0;
};

// Where the base is looked for among the points at x[a .. b - 1], offered in
// that order: up to the first point above `max`, the points not below `min`
// (both bounds inclusive: a zero-width window [w, w] looks at the points at w
// alone; a NaN wavelength is inside every window), as runs of consecutive
// positions. It depends on the wavelengths alone.
void base_runs(const double *x, std::size_t a, std::size_t b, double min, double max, std::vector<Run> &runs) {
    runs.clear();
    std::size_t i = a;
    while (i < b && !(x[i] > max)) {
        if (x[i] < min) {
            ++i;
            continue;
        }
        const std::size_t first = i;
        while (i < b && !(x[i] < min) && !(x[i] > max)) ++i;
        runs.push_back({first, i});
    }
}

// The max plot value of the points (x[i], y[i]), i in a .. b - 1, offered in
// that order, whose base search looks at `runs` (base_runs).
//   - The base: the highest intensity in the runs above the lowest finite
//     value (never NaN nor -infinity), the first of equal ones. Without one,
//     and also for one at the lowest finite wavelength (which stands for
//     none), the value is (0.0, -1.0).
//   - The value: the mean of the intensities near the base's wavelength
//     (bx): of the points up to the first one above bx + tolerance, those not
//     below bx - tolerance (tested first, so a negative tolerance takes
//     none), an intensity of -infinity passed over (a walker never keeps
//     one); 0.0 when none is taken.
// `ascending`: the wavelengths ascend strictly, so the points below
// bx - tolerance come first and the mean starts at the first that is not.
WindowValue max_plot_value(const double *x, const double *y, std::size_t a, std::size_t b, std::span<const Run> runs,
                           double tolerance, bool ascending) {
    std::size_t k = b;
    double highest = kLowest;
    for (const Run &run : runs) {
        const std::size_t h = first_highest(y, run.a, run.b, highest);
        if (h != run.b) {
            k = h;
            highest = y[h];
        }
    }
    if (k == b || x[k] == kLowest) return {0.0, -1.0};
    const double base_x = x[k];
    const double lo = base_x - tolerance;
    const double hi = base_x + tolerance;
    std::size_t i = a;
    if (ascending) {
        i = k;
        while (i > a && !(x[i - 1] < lo)) --i;
    }
    double sum = 0.0;
    int64_t count = 0;
    for (; i < b; ++i) {
        if (x[i] < lo) continue;
        if (x[i] > hi) break;
        if (kLowest > y[i]) continue;
        sum += y[i];
        ++count;
    }
    if (count > 0) return {sum / static_cast<double>(count), base_x};
    return {0.0, base_x};
}

}  // namespace

WindowValue window_mean(const double *x, const double *y, std::size_t n, double min, double max) {
    thread_local Plan plan;  // reused between calls: its steps keep their storage
    plan_scan(plan, x, n, min, max);
    WindowValue value;
    run_plan<1>(plan, x, &y, min, max, &value);
    return value;
}

bool dad_chromatogram(Reader &reader, std::span<const TimedSpectrum> spectra, const std::vector<double> *axis,
                      const Window *window, std::vector<WindowValue> &out) {
    out.clear();
    out.reserve(spectra.size());
    if (!axis) {
        decode::Points points;  // a spectrum record's own points
        for (const TimedSpectrum &s : spectra) {
            reader.seek_record(s.position, "Spectrum");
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
            reader.seek_record(spectra[0].position, "Spectrum");
            decode::read_dad_values(reader, 0, 0, nullptr);
        }
        return false;
    }
    std::vector<double> values[kBatch];
    for (auto &v : values) v.resize(n);
    Plan plan;
    plan_scan(plan, x, n, window->min, window->max);
    // The records of one batch, each decoded into its own values (only the
    // samples the plan reads); a batch that the spectra do not fill is
    // completed with zeros and the values of the padding are dropped.
    const double *ys[kBatch];
    for (std::size_t s = 0; s < kBatch; ++s) ys[s] = values[s].data();
    WindowValue results[kBatch];
    for (std::size_t first = 0; first < spectra.size(); first += kBatch) {
        const std::size_t count = std::min(kBatch, spectra.size() - first);
        for (std::size_t s = 0; s < count; ++s) {
            reader.seek_record(spectra[first + s].position, "Spectrum");
            decode::read_dad_values(reader, plan.lo, plan.hi, values[s].data() + plan.lo);
        }
        for (std::size_t s = count; s < kBatch; ++s) std::fill(values[s].begin(), values[s].end(), 0.0);
        run_plan<kBatch>(plan, x, ys, window->min, window->max, results);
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
    const bool ascending = axis != nullptr && strictly_ascending(x, n);
    std::vector<Run> runs;
    if (ascending) {
        // Over strictly ascending wavelengths the collector's tests hold for
        // a run of positions: a walk offers it the points c0 .. c1 - 1 and it
        // keeps each of them but one of intensity -infinity (below its
        // minimum), which max_plot_value passes over as well. So only the
        // values there are read, and the base runs are found once.
        std::size_t c0 = 0;
        while (c0 < n && cmin > x[c0]) ++c0;
        std::size_t c1 = c0;
        while (c1 < n && !(cmax < x[c1])) ++c1;
        base_runs(x, c0, c1, window.min, window.max, runs);
        std::vector<double> values(n);
        for (const TimedSpectrum &s : spectra) {
            reader.seek_record(s.position, "Spectrum");
            decode::read_dad_values(reader, c0, c1, values.data() + c0);
            out.push_back(max_plot_value(x, values.data(), c0, c1, runs, tolerance, true));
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
        reader.seek_record(s.position, "Spectrum");
        collector.past = false;
        collector.xs.clear();
        collector.ys.clear();
        if (axis)
            decode::read_dad_spectrum_for_multiple_xic(reader, windows, *axis);
        else
            decode::read_spectrum_for_multiple_xic(reader, windows);
        const double *xs = collector.xs.data();
        base_runs(xs, 0, collector.xs.size(), window.min, window.max, runs);
        out.push_back(max_plot_value(xs, collector.ys.data(), 0, collector.xs.size(), runs, tolerance, false));
    }
}

}  // namespace vorn::analysis
