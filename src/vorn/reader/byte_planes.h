// Byte-plane integer arrays: n values stored as 4 (or 8) planes of n bytes,
// most significant plane first. `b` holds all planes; the caller has checked
// that they exist.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

inline int32_t plane_int32(const uint8_t *b, std::size_t n, std::size_t i) {
    const uint32_t v = (uint32_t{b[i]} << 24) | (uint32_t{b[n + i]} << 16) | (uint32_t{b[2 * n + i]} << 8) |
                       uint32_t{b[3 * n + i]};
    return static_cast<int32_t>(v);
}

inline int64_t plane_int64(const uint8_t *b, std::size_t n, std::size_t i) {
    uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k) v = (v << 8) | uint64_t{b[k * n + i]};
    return static_cast<int64_t>(v);
}

}  // namespace vorn
