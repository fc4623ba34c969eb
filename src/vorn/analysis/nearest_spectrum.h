// The spectrum of an analysis nearest to a retention time, for the MS and
// the diode-array analyses alike.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace vorn::analysis {

// The position in `retention_times` (one per spectrum, in order; none for a
// spectrum without one) of the time nearest to `target`. Distances compare
// strictly from the largest finite double down, so the first of equally near
// spectra wins, a spectrum at an infinite distance is never chosen and a NaN
// target finds none. Nothing when no spectrum qualifies.
std::optional<std::size_t> nearest_retention_time(std::span<const std::optional<double>> retention_times,
                                                  double target);

}  // namespace vorn::analysis
