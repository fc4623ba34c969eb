/*
 * Groups spectrum descriptions by their condition key, lists the condition classes reached in
 * order of first appearance, and picks spectra by class and retention-time window. Stored
 * chromatograms come from the values kept with each spectrum, so no record is read. Extracted-ion
 * chromatograms take two steps: select_xic builds a row-major table of take flags, one row of
 * window flags per selected spectrum, and extract_ion_chromatograms then decodes each spectrum
 * record once and sums its intensities inside every m/z window whose flag is set. The class
 * indices stored on the spectra index the per-class tables passed in, so those tables must cover
 * every class that occurs.
 */
#include "vorn/analysis/spectrum_chromatograms.h"

#include "vorn/decode/decoders.h"
#include "vorn/errors.h"
#include "vorn/reader/reader.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <type_traits>
#include <unordered_map>

namespace vorn::analysis {

namespace {

// The classes of the spectra at position_of(0) .. position_of(count - 1),
// each once, in order of first appearance.
template <class PositionOf>
std::vector<uint32_t> classes_reached(std::span<const ChromatogramSpectrum> spectra, std::size_t count,
                                      PositionOf position_of, std::size_t class_count) {
    std::vector<uint32_t> out;
    // seen is indexed by condition_class, so every class reached must be below class_count.
    std::vector<uint8_t> seen(class_count, 0);
    for (std::size_t j = 0; j < count; ++j) {
        const uint32_t c = spectra[position_of(j)].condition_class;
        if (seen[c]) continue;
        seen[c] = 1;
        out.push_back(c);
    }
    return out;
}

// The terms of the key's hash and NaN test, field by field.
std::size_t mix(std::size_t h, std::size_t term) { return h ^ (term + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

template <class T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
std::size_t hash_term(T v) {
    // Integers and enums are hashed through long long, so equal values of different integral types
    // give the same term.
    return std::hash<long long>{}(static_cast<long long>(v));
}
// Zero is hashed as +0.0, so -0.0 and 0.0, which compare equal, give the same term.
std::size_t hash_term(double v) { return std::hash<double>{}(v == 0 ? 0.0 : v); }  // -0.0 == 0.0
std::size_t hash_term(const StoredRange &r) { return mix(hash_term(r.min), hash_term(r.max)); }
template <class T>
std::size_t hash_term(const std::optional<T> &v) {
    // An absent value hashes to 0; a present one is mixed with 1 first to set it apart from
    // absent.
    return v ? mix(1, hash_term(*v)) : 0;
}

template <class T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
bool nan_in(T) {
    return false;
}
bool nan_in(double v) { return std::isnan(v); }
// A range holds NaN when either bound does.
bool nan_in(const StoredRange &r) { return std::isnan(r.min) || std::isnan(r.max); }
template <class T>
bool nan_in(const std::optional<T> &v) {
    // An absent optional holds no NaN.
    return v && nan_in(*v);
}

}  // namespace

bool SpectrumConditionKey::has_nan() const {
    // Folds nan_in over every field that fields() exposes; condition_groups uses the answer to
    // keep such keys out of its map.
    return std::apply([](const auto &...field) { return (nan_in(field) || ...); }, fields());
}

std::size_t SpectrumConditionKeyHash::operator()(const SpectrumConditionKey &key) const noexcept {
    return std::apply(
        [](const auto &...field) {
            // Mixes each field's term in the order fields() lists them, so the hash depends on
            // that order.
            std::size_t h = 0;
            ((h = mix(h, hash_term(field))), ...);
            return h;
        },
        key.fields());
}

SpectrumConditionKey spectrum_condition_key(const InternalSpectrumDescription &d) {
    // The predicate tells the key builder whether a supplemental property of that name is present.
    return spectrum_condition_key(
        d, [&](std::string_view name) { return d.supplemental_properties.find(name) != nullptr; });
}

ConditionGroups condition_groups(std::span<const InternalSpectrumDescription *const> descriptions) {
    ConditionGroups out;
    out.group_of.resize(descriptions.size());
    std::unordered_map<SpectrumConditionKey, uint32_t, SpectrumConditionKeyHash> groups;
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        SpectrumConditionKey key = spectrum_condition_key(*descriptions[i]);
        // A new group's number is the count of groups so far, since out.first gets one description
        // index per group.
        const auto next = static_cast<uint32_t>(out.first.size());
        // A key holding NaN gets a group of its own and never enters the map, so two such
        // descriptions never share a group.
        if (key.has_nan()) {
            out.first.push_back(i);
            out.group_of[i] = next;
            continue;
        }
        // try_emplace keeps the first group of a repeated key; keys A, B, A give group_of 0, 1, 0
        // and first 0, 1.
        auto [it, added] = groups.try_emplace(std::move(key), next);
        if (added) out.first.push_back(i);
        out.group_of[i] = it->second;
    }
    return out;
}

std::vector<uint32_t> classes_in_order(std::span<const ChromatogramSpectrum> spectra, std::size_t class_count) {
    // Every spectrum, in stored order.
    return classes_reached(spectra, spectra.size(), [](std::size_t j) { return j; }, class_count);
}

std::vector<uint32_t> classes_in_order(std::span<const ChromatogramSpectrum> spectra,
                                       std::span<const std::size_t> selected, std::size_t class_count) {
    // Only the selected spectra, in the order of `selected`.
    return classes_reached(spectra, selected.size(), [&](std::size_t j) { return selected[j]; }, class_count);
}

std::vector<std::size_t> select_spectra(std::span<const ChromatogramSpectrum> spectra,
                                        std::span<const uint8_t> class_taken, const std::optional<TimeWindow> &window) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < spectra.size(); ++i) {
        const ChromatogramSpectrum &s = spectra[i];
        // class_taken is indexed by condition class and must cover every class present.
        if (!class_taken[s.condition_class]) continue;
        if (window && !window->contains(s.retention_time)) continue;
        out.push_back(i);
    }
    return out;
}

std::vector<BasedPoint> stored_chromatogram(std::span<const ChromatogramSpectrum> spectra,
                                            std::span<const std::size_t> selected, StoredChromatogram kind) {
    std::vector<BasedPoint> out;
    out.reserve(selected.size());
    for (const std::size_t i : selected) {
        const ChromatogramSpectrum &s = spectra[i];
        // Any kind but TotalIon takes the stored base-peak intensity.
        const double intensity = kind == StoredChromatogram::TotalIon ? s.total_ion : s.base_peak_intensity;
        out.push_back({s.spectrum_index, s.retention_time, intensity, s.base_peak_mz});
    }
    return out;
}

TimeWindow covering_window(std::span<const TimeWindow> windows) {
    // windows must not be empty, as windows[0] is read unchecked; [2, 5] and [4, 9] give [2, 9].
    TimeWindow out = windows[0];
    for (std::size_t w = 1; w < windows.size(); ++w) {
        if (windows[w].min < out.min) out.min = windows[w].min;
        if (windows[w].max > out.max) out.max = windows[w].max;
    }
    return out;
}

XicSelection select_xic(std::span<const ChromatogramSpectrum> spectra, std::span<const std::size_t> selected,
                        std::span<const uint8_t> class_option, std::span<const std::optional<TimeWindow>> windows) {
    // takes gets k flags per selected spectrum, in the order of out.spectra, which is the layout
    // extract_ion_chromatograms reads.
    const std::size_t k = windows.size();
    XicSelection out;
    out.spectra.reserve(selected.size());
    out.takes.reserve(selected.size() * k);
    for (const std::size_t i : selected) {
        const ChromatogramSpectrum &s = spectra[i];
        out.spectra.push_back({s.position, s.spectrum_index, s.retention_time});
        // class_option holds k flags per condition class, so the flags of class c start at c * k.
        const uint8_t *equal = class_option.data() + static_cast<std::size_t>(s.condition_class) * k;
        // A window is taken when its option flag for the class is set and the option has no time
        // window or its window contains the retention time.
        for (std::size_t w = 0; w < k; ++w)
            out.takes.push_back(equal[w] && (!windows[w] || windows[w]->contains(s.retention_time)) ? 1 : 0);
    }
    return out;
}

namespace {

// The sum and base m/z of one window over points (x ascending or not).
struct WindowSum {
    double sum;
    double base_x;
};

WindowSum window_sum(const double *x, const double *y, std::size_t n, bool ascending, MzWindow window) {
    // The base peak starts below every finite value and only a strictly greater one replaces it,
    // so the first of equal highest points wins; with no point in range the result is sum 0.0 and
    // base_x 0.0.
    double base_peak = -std::numeric_limits<double>::max();
    double base_x = 0.0;
    double sum = 0.0;
    std::size_t from = 0, to = n;
    if (ascending) {
        // Ascending x without NaN: the points below the window are a prefix and
        // the walk ends at the first point above it, so both ends are found by
        // bisection. The comparisons are those of the walk (a NaN bound
        // compares false everywhere, as in the walk).
        from = static_cast<std::size_t>(std::partition_point(x, x + n, [&](double v) { return v < window.min; }) - x);
        // The second bisection starts at `from`; x = 1, 2, 3, 4 with window [2, 3] gives from 1
        // and to 3, so points 2 and 3 are summed. With min above max, to equals from and nothing
        // is summed.
        to = static_cast<std::size_t>(std::partition_point(x + from, x + n, [&](double v) { return !(v > window.max); }) - x);
        for (std::size_t j = from; j < to; ++j) {
            sum += y[j];
            if (y[j] > base_peak) {
                base_peak = y[j];
                base_x = x[j];
            }
        }
        return {sum, base_x};
    }
    // Points below min are skipped, but the first point above max ends the walk, so a later point
    // inside the window is not counted.
    for (std::size_t j = 0; j < n; ++j) {
        if (x[j] < window.min) continue;
        if (x[j] > window.max) break;
        sum += y[j];
        if (y[j] > base_peak) {
            base_peak = y[j];
            base_x = x[j];
        }
    }
    return {sum, base_x};
}

// True when x is ascending (equal neighbours allowed) and holds no NaN.
bool ascending_without_nan(const double *x, std::size_t n) {
    // An empty list counts as ascending, and the bisections then find an empty range.
    if (n == 0) return true;
    // The pair test below rejects a NaN anywhere once there are two points; a single point is
    // checked here.
    if (std::isnan(x[0])) return false;
    for (std::size_t j = 1; j < n; ++j)
        if (!(x[j - 1] <= x[j])) return false;
    return true;
}

}  // namespace

std::vector<std::vector<BasedPoint>> extract_ion_chromatograms(Reader &reader, std::span<const XicSpectrum> spectra,
                                                               std::span<const MzWindow> windows,
                                                               std::span<const uint8_t> takes) {
    const std::size_t k = windows.size();
    // One chromatogram per m/z window, each with one point for every spectrum whose flag for that
    // window is set.
    std::vector<std::vector<BasedPoint>> out(k);
    decode::Points points;  // reused for every spectrum
    for (std::size_t s = 0; s < spectra.size(); ++s) {
        // Every spectrum given is decoded, also one that no window takes (a
        // spectrum between the retention-time windows of the options).
        const uint8_t *row = takes.data() + s * k;
        const XicSpectrum &spectrum = spectra[s];
        // The record is reached first, since read_spectrum decodes at the reader's cursor.
        reader.seek_record(spectrum.position, "Spectrum");
        // Cleared so each spectrum starts from an empty buffer while its storage is reused.
        points.clear();
        decode::read_spectrum(reader, points);
        const std::size_t n = points.size();
        // Checked once per spectrum, so every window uses the same choice between bisection and
        // the walk.
        const bool ascending = ascending_without_nan(points.x.data(), n);
        for (std::size_t w = 0; w < k; ++w) {
            if (!row[w]) continue;
            const WindowSum r = window_sum(points.x.data(), points.y.data(), n, ascending, windows[w]);
            // A taken window with no point inside it still gets a point, with sum 0.0 and base_x
            // 0.0.
            out[w].push_back({spectrum.spectrum_index, spectrum.retention_time, r.sum, r.base_x});
        }
    }
    return out;
}

}  // namespace vorn::analysis
