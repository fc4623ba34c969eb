#include "vorn/decode/numbers.h"

#include <bit>
#include <cmath>
#include <vector>

namespace vorn::decode {

namespace {

// A small unsigned big integer (little-endian 64-bit limbs), enough for
// 10^p and the shifted operands of one division.
struct Big {
    std::vector<uint64_t> limbs;

    static Big from(u128 v) {
        Big b;
        b.limbs = {static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64)};
        b.trim();
        return b;
    }
    void trim() {
        while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    }
    bool zero() const { return limbs.empty(); }
    int bit_length() const {
        if (limbs.empty()) return 0;
        return static_cast<int>(limbs.size() * 64) - std::countl_zero(limbs.back());
    }
    void mul_small(uint64_t m) {
        u128 carry = 0;
        for (auto &l : limbs) {
            u128 v = static_cast<u128>(l) * m + carry;
            l = static_cast<uint64_t>(v);
            carry = v >> 64;
        }
        if (carry) limbs.push_back(static_cast<uint64_t>(carry));
    }
    void shift_left(int bits) {
        if (bits <= 0 || limbs.empty()) return;
        int whole = bits / 64, part = bits % 64;
        if (part) {
            uint64_t carry = 0;
            for (auto &l : limbs) {
                uint64_t next = l >> (64 - part);
                l = (l << part) | carry;
                carry = next;
            }
            if (carry) limbs.push_back(carry);
        }
        limbs.insert(limbs.begin(), static_cast<std::size_t>(whole), 0);
    }
    void shift_right_one() {
        for (std::size_t i = 0; i < limbs.size(); ++i) {
            limbs[i] >>= 1;
            if (i + 1 < limbs.size()) limbs[i] |= limbs[i + 1] << 63;
        }
        trim();
    }
    static int compare(const Big &a, const Big &b) {
        if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
        for (std::size_t i = a.limbs.size(); i-- > 0;) {
            if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
        }
        return 0;
    }
    // this -= b, requires this >= b.
    void subtract(const Big &b) {
        uint64_t borrow = 0;
        for (std::size_t i = 0; i < limbs.size(); ++i) {
            uint64_t bi = i < b.limbs.size() ? b.limbs[i] : 0;
            u128 d = static_cast<u128>(limbs[i]) - bi - borrow;
            limbs[i] = static_cast<uint64_t>(d);
            borrow = (d >> 64) ? 1 : 0;
        }
        trim();
    }
};

int bit_length_u128(u128 v) {
    uint64_t hi = static_cast<uint64_t>(v >> 64), lo = static_cast<uint64_t>(v);
    if (hi) return 128 - std::countl_zero(hi);
    if (lo) return 64 - std::countl_zero(lo);
    return 0;
}

}  // namespace

double quotient_to_double(u128 m, unsigned power, bool negative) {
    const double sign = negative ? -1.0 : 1.0;
    if (m == 0) return sign * 0.0;
    // m < 2^128 and 10^p > 2^(3.32 p): beyond p = 400 the quotient is far
    // below the smallest subnormal (2^-1074).
    if (power > 400) return sign * 0.0;

    Big num = Big::from(m);
    Big den = Big::from(1);
    for (unsigned i = 0; i < power; ++i) den.mul_small(10);

    // Scale so that the quotient q = floor(num * 2^k / den) has 66 or 67
    // bits: 53 for the significand, the rest for rounding, plus a sticky bit
    // from the remainder.
    int k = den.bit_length() - num.bit_length() + 66;
    if (k >= 0)
        num.shift_left(k);
    else
        den.shift_left(-k);
    // Restoring division, one quotient bit at a time (at most 68 bits).
    const int qbits = 68;
    Big d = den;
    d.shift_left(qbits - 1);
    u128 q = 0;
    for (int i = qbits - 1; i >= 0; --i) {
        if (Big::compare(num, d) >= 0) {
            num.subtract(d);
            q |= static_cast<u128>(1) << i;
        }
        d.shift_right_one();
    }
    const bool sticky = !num.zero();

    // value = q * 2^-k; keep 53 bits, or fewer where the result is subnormal.
    int bl = bit_length_u128(q);
    int drop = bl - 53;
    int subnormal_drop = k - 1074;  // bit index of 2^-1074 within q
    if (subnormal_drop > drop) drop = subnormal_drop;
    if (drop <= 0) return sign * std::ldexp(static_cast<double>(static_cast<uint64_t>(q)), -k);
    u128 mant, rem, half;
    if (drop >= 128) {
        mant = 0;
        rem = q;
        half = 0;  // 2^(drop-1) exceeds every q: never round up
    } else {
        mant = q >> drop;
        rem = q & ((static_cast<u128>(1) << drop) - 1);
        half = static_cast<u128>(1) << (drop - 1);
    }
    bool up;
    if (drop >= 128 || (drop - 1 >= bl))
        up = false;  // q < half
    else
        up = rem > half || (rem == half && (sticky || (mant & 1)));
    if (up) mant += 1;
    return sign * std::ldexp(static_cast<double>(static_cast<uint64_t>(mant)), drop - k);
}

}  // namespace vorn::decode
