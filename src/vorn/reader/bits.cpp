/*
 * Extracts unsigned bit fields most significant bit first: first_factor checks the length and
 * gives the weight of the field's first bit, and each get_int halves that weight per bit while
 * summing the bits found set.
 */
#include "vorn/reader/bits.h"

#include "vorn/errors.h"

namespace vorn {

int64_t IntegerBitConverter::first_factor() const {
    if (length_ < 1) throw ValueError("negative shift count");
    if (length_ > 63) throw OverflowError("bit field length does not fit a signed 64-bit integer");
    return int64_t{1} << (length_ - 1);
}

namespace {

// Floor division and non-negative remainder by 8, for negative offsets too.
inline int64_t div8(int64_t p) { return p >= 0 ? p / 8 : -((-p + 7) / 8); }
// For example, div8(-1) is -1 and mod8(-1) is 7, so bit -1 is the last bit of the byte before.
inline int64_t mod8(int64_t p) { return p - 8 * div8(p); }

}  // namespace

int64_t IntegerBitConverter::get_int(uint8_t byte, int32_t offset) const {
    int64_t factor = first_factor();
    int64_t result = 0;
    for (int64_t k = 0; k < length_; ++k) {
        int64_t pos = int64_t{offset} + k;
        // Only the bit within the byte is used, so a field runs on from bit 7 to bit 0: offset 6
        // with length 4 reads bits 6, 7, 0, 1.
        unsigned mask = 0x80u >> mod8(pos);
        if ((byte & mask) == mask) result += factor;
        factor >>= 1;
    }
    return result;
}

int64_t IntegerBitConverter::get_int(std::span<const uint8_t> bytes, int32_t offset) const {
    int64_t factor = first_factor();
    int64_t result = 0;
    for (int64_t k = 0; k < length_; ++k) {
        int64_t pos = int64_t{offset} + k;
        int64_t index = div8(pos);
        if (index < 0 || index >= static_cast<int64_t>(bytes.size()))
            throw IndexError("index out of range");
        unsigned mask = 0x80u >> mod8(pos);
        if ((bytes[index] & mask) == mask) result += factor;
        factor >>= 1;
    }
    return result;
}

}  // namespace vorn
