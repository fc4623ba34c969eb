/*
 * Finds the position of the retention time nearest a target, skipping absent entries; the strict
 * comparison keeps the first of equally near ones, and a NaN target or only infinite distances
 * find nothing.
 */
#include "vorn/analysis/nearest_spectrum.h"

#include <cmath>
#include <limits>

namespace vorn::analysis {

std::optional<std::size_t> nearest_retention_time(std::span<const std::optional<double>> retention_times,
                                                  double target) {
    double min_diff = std::numeric_limits<double>::max();
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < retention_times.size(); ++i) {
        if (!retention_times[i]) continue;
        const double diff = std::fabs(*retention_times[i] - target);
        if (diff < min_diff) {
            min_diff = diff;
            found = i;
        }
    }
    return found;
}

}  // namespace vorn::analysis
