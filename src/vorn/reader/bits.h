// Extraction of an unsigned bit field of fixed length from a byte or a byte
// string, bits counted from the most significant bit of the first byte. The
// tagged values keep small numbers in the low bits of their marker byte (and
// the byte after it): TinyUInt (6 bits), MiniUInt and symbols (12 bits),
// short and medium string lengths (6 and 11 bits).
#pragma once

#include <cstdint>
#include <span>

namespace vorn {

class IntegerBitConverter {
public:
    // Valid lengths are 1 to 63; others fail when a field is extracted.
    explicit IntegerBitConverter(int64_t length_of_bit_field) : length_(length_of_bit_field) {}

    int64_t length_of_bit_field() const { return length_; }

    // The field of length() bits starting at bit `offset` of one byte: every
    // bit position takes its bit from that same byte (position mod 8).
    // ValueError for a length below 1, OverflowError for 64 or more.
    int64_t get_int(uint8_t byte, int32_t offset) const;
    // The field starting at bit `offset` of a byte string. IndexError "index
    // out of range" when a bit lies outside the bytes (or before them).
    int64_t get_int(std::span<const uint8_t> bytes, int32_t offset) const;

    // The first factor 1 << (length - 1); throws as get_int does.
    int64_t first_factor() const;

private:
    int64_t length_;
};

}  // namespace vorn
