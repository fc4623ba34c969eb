// Number kernels of the decoders: exact integer-to-double conversion,
// correctly rounded division by a power of ten, little-endian loads and the
// m/z calibrations that the reader core does not provide. Pure functions, no
// reader state. (The byte planes, the time-of-flight mass and the signed-code
// mapping are the reader's own: vorn/reader/byte_planes.h,
// Reader::get_sciex_mass and Reader::convert_compression_ready_int_to_int.)
#pragma once

#include "vorn/reader/byte_planes.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn::decode {

using i128 = __int128;
using u128 = unsigned __int128;

// Powers of ten that are exact doubles.
inline constexpr double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr int64_t kTwo53 = int64_t{1} << 53;

// The double nearest to m / 10^p (ties to even), negated when `negative`;
// exact for any 128-bit magnitude and any power. A quotient below the
// smallest subnormal gives a signed zero.
double quotient_to_double(u128 magnitude, unsigned power, bool negative);

// Exact conversion of an integer with |v| < 2^51, written so that loops of it
// vectorise: v is added into the significand of 2^52 + 2^51, which is then
// subtracted again (both steps exact).
inline constexpr int64_t kTwo51 = int64_t{1} << 51;
inline double small_int_to_double(int64_t v) {
    constexpr double magic = 6755399441055744.0;  // 2^52 + 2^51
    return std::bit_cast<double>(std::bit_cast<uint64_t>(magic) + static_cast<uint64_t>(v)) - magic;
}

// The nearest double to v (ties to even), for any 128-bit integer.
inline double int_to_double(i128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return static_cast<double>(static_cast<int64_t>(v));
    bool neg = v < 0;
    u128 m = neg ? -static_cast<u128>(v) : static_cast<u128>(v);
    return quotient_to_double(m, 0, neg);
}

// v / 10^p rounded once to the nearest double. A plain double division is
// exact-then-rounded only when both operands are exact doubles.
inline double div_pow10(int64_t v, unsigned p) {
    if (p <= 22 && v >= -kTwo53 && v <= kTwo53) return static_cast<double>(v) / kExactPow10[p];
    bool neg = v < 0;
    u128 m = neg ? -static_cast<u128>(static_cast<i128>(v)) : static_cast<u128>(v);
    return quotient_to_double(m, p, neg);
}
inline double div_pow10(i128 v, unsigned p) {
    if (v >= INT64_MIN && v <= INT64_MAX) return div_pow10(static_cast<int64_t>(v), p);
    bool neg = v < 0;
    u128 m = neg ? -static_cast<u128>(v) : static_cast<u128>(v);
    return quotient_to_double(m, p, neg);
}

// The byte-plane integer arrays of the reader core.
using vorn::plane_int32;
using vorn::plane_int64;

inline double load_float32(const uint8_t *p) {
    float f;
    std::memcpy(&f, p, 4);
    return static_cast<double>(f);
}
inline double load_float64(const uint8_t *p) {
    double d;
    std::memcpy(&d, p, 8);
    return d;
}
inline int32_t load_int32(const uint8_t *p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Quadratic bin calibration: ((a * i) * i + b * i) + c.
inline double quadratic_mass(double i, double a, double b, double c) {
    double q = a * i;
    q = q * i;
    double l = b * i;
    q = q + l;
    return q + c;
}

// The ten-coefficient time-of-flight calibration of one time value.
inline double agilent_mass(double t, const double c[10]) {
    double d = t - c[1];
    double e = c[0] * d;
    double q = e * e;
    double u = t;
    if (u < c[8]) u = c[8];
    if (c[9] < u) u = c[9];
    double v = 0.0;
    for (int j = 7; j >= 2; --j) {
        v = v * u + c[j];  // two roundings: contraction is disabled for the build
        v = v * u;
    }
    return q - v;
}

}  // namespace vorn::decode
