// The spectrum of an analysis nearest to a retention time, for the MS and
// the diode-array analyses alike.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

namespace vorn::analysis {

// The search over an analysis's spectra, offered in order with their
// positions (a spectrum without a retention time is not offered), walking
// the analysis's own records: nothing is copied. Distances compare strictly
// from the largest finite double down, so the first of equally near spectra
// wins, a spectrum at an infinite distance is never chosen and a NaN target
// finds none.
class NearestRetentionTime {
public:
    explicit NearestRetentionTime(double target) : target_(target) {}
    void offer(std::size_t position, double retention_time) {
        const double diff = std::fabs(retention_time - target_);
        if (diff < min_diff_) {
            min_diff_ = diff;
            found_ = position;
        }
    }
    // The position of the nearest spectrum offered; nothing when none
    // qualifies.
    std::optional<std::size_t> found() const { return found_; }

private:
    double target_;
    double min_diff_ = std::numeric_limits<double>::max();
    std::optional<std::size_t> found_;
};

}  // namespace vorn::analysis
