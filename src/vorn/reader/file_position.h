// A position in the file as the format computes it: an absolute offset
// stored in the file, or the origin of an index block plus an offset stored
// in the block. The sum is exact, as on unbounded integers: two int64 values
// can add up to more than an int64 holds (such a position lies outside every
// file), and whatever names the position, an error message or a record's
// property, gives that exact value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

class FilePosition {
public:
    // An absolute offset (implicit: every stored absolute offset is one).
    constexpr FilePosition(int64_t absolute = 0) noexcept : origin_(absolute) {}
    // origin + offset.
    constexpr FilePosition(int64_t origin, int64_t offset) noexcept : origin_(origin), offset_(offset) {}

    // The exact value.
    constexpr __int128 value() const noexcept { return static_cast<__int128>(origin_) + offset_; }
    // The value as an int64; none when it does not fit one (no offset inside
    // a file is such a value).
    constexpr std::optional<int64_t> as_int64() const noexcept {
        int64_t sum = 0;
        if (__builtin_add_overflow(origin_, offset_, &sum)) return std::nullopt;
        return sum;
    }
    // The exact value in decimal: "-5", "9223372036854776008".
    std::string text() const;

    friend constexpr bool operator==(const FilePosition &a, const FilePosition &b) noexcept {
        return a.value() == b.value();
    }

private:
    int64_t origin_ = 0;
    int64_t offset_ = 0;
};

}  // namespace vorn
