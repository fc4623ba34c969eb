// MD5 (RFC 1321) of two byte ranges joined, for the header's integrity check
// in the fuzzer (the package itself takes its digest from Python).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace vorn_fuzz {

// Hashes `first` followed by `second` as one message, streaming both through a 64-byte buffer so
// they are never joined in memory; two empty spans hash the empty message.
inline std::array<uint8_t, 16> md5(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    static constexpr uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static constexpr uint8_t S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    auto block = [&](const uint8_t *p) {
        uint32_t m[16];
        // Words are assembled little-endian byte by byte, so the digest does not depend on the
        // host's byte order.
        for (int i = 0; i < 16; ++i)
            m[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
                   uint32_t{p[4 * i + 3]} << 24;
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            // Each run of 16 steps has its own mixing function and order of message words; for
            // example, step 20 takes word (5*20+1)%16 = 5.
            if (i < 16) f = (b & c) | (~b & d), g = i;
            else if (i < 32) f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
            else if (i < 48) f = b ^ c ^ d, g = (3 * i + 5) % 16;
            else f = c ^ (b | ~d), g = (7 * i) % 16;
            // Rotates the registers: (a, b, c, d) becomes (d, b + rotated sum, b, c).
            const uint32_t t = d;
            d = c;
            c = b;
            const uint32_t x = a + f + K[i] + m[g];
            b = b + (x << S[i] | x >> (32 - S[i]));
            a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d;
    };
    uint8_t buf[64];
    size_t fill = 0;
    uint64_t total = 0;
    auto feed = [&](std::span<const uint8_t> bytes) {
        for (uint8_t byte : bytes) {
            buf[fill++] = byte;
            if (fill == 64) block(buf), fill = 0;
        }
        total += bytes.size();
    };
    feed(first);
    feed(second);
    const uint64_t bits = total * 8;
    // The marker byte always goes in. If more than 56 bytes are then pending (60 left over gives
    // fill 61), the 8-byte length cannot fit, so an extra zero-filled block is hashed first; with
    // fill exactly 56 it fits.
    buf[fill++] = 0x80;
    if (fill > 56) {
        std::memset(buf + fill, 0, 64 - fill);
        block(buf);
        fill = 0;
    }
    std::memset(buf + fill, 0, 56 - fill);
    for (int i = 0; i < 8; ++i) buf[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
    block(buf);
    std::array<uint8_t, 16> out;
    // Each state word is written out little-endian, so out[5] is byte 1 of h[1].
    for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(h[i / 4] >> (8 * (i % 4)));
    return out;
}

}  // namespace vorn_fuzz
