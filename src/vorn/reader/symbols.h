// The 12-bit record symbols of the format. They open and close the file's
// blocks and records and name every stored encoding. VORN_SYMBOLS is the one
// list of their names and values: the C++ enumeration below, the check of a
// stored symbol and the Python enumeration VornSymbols (module _enum) are all
// made from it.
#pragma once

#include <cstdint>

// X(name, value) for every symbol, in the order the Python enumeration lists
// them.
#define VORN_SYMBOLS(X)                                    \
    X(NONE, 0)                                             \
    X(START_OF_VORN, 1)                                    \
    X(LIMIT_OF_VORN, 2)                                    \
    X(BEGIN_OF_VORN_DESCRIPTION, 3)                        \
    X(END_OF_VORN_DESCRIPTION, 4)                          \
    X(BEGIN_OF_CONVERSION_OPTION, 6)                       \
    X(END_OF_CONVERSION_OPTION, 7)                         \
    X(GLOBAL_JUMP_TABLE, 10)                               \
    X(BEGIN_OF_SPECTRUM, 13)                               \
    X(END_OF_SPECTRUM, 14)                                 \
    X(BEGIN_OF_CHROMATOGRAM, 15)                           \
    X(END_OF_CHROMATOGRAM, 16)                             \
    X(BEGIN_OF_MEASUREMENT_INDEX_BLOCK, 20)                \
    X(END_OF_MEASUREMENT_INDEX_BLOCK, 21)                  \
    X(BEGIN_OF_MEASUREMENT_DESCRIPTION, 22)                \
    X(END_OF_MEASUREMENT_DESCRIPTION, 23)                  \
    X(BEGIN_OF_FUNCTION_INDEX_BLOCK, 26)                   \
    X(END_OF_FUNCTION_INDEX_BLOCK, 27)                     \
    X(BEGIN_OF_FUNCTION_DESCRIPTION, 28)                   \
    X(END_OF_FUNCTION_DESCRIPTION, 29)                     \
    X(BEGIN_OF_SPECTRUM_DESCRIPTION, 30)                   \
    X(END_OF_SPECTRUM_DESCRIPTION, 31)                     \
    X(BEGIN_OF_SPECTRUM_INDEX_BLOCK, 32)                   \
    X(END_OF_SPECTRUM_INDEX_BLOCK, 33)                     \
    X(BEGIN_OF_ACQUISITION_CONDITION, 34)                  \
    X(END_OF_ACQUISITION_CONDITION, 35)                    \
    X(BEGIN_OF_ADDITIONAL_CONDITION, 36)                   \
    X(END_OF_ADDITIONAL_CONDITION, 37)                     \
    X(SPECTRUM_NO_COMPRESSION, 40)                         \
    X(SPECTRUM_ZSTD_COMPRESSION, 41)                       \
    X(SPECTRUM_MZ_AND_ZSTD_COMPRESSION, 42)                \
    X(SPECTRUM_BY_SCIEX_FORMAT, 43)                        \
    X(CHROMATOGRAM_NO_COMPRESSION, 45)                     \
    X(CHROMATOGRAM_ZSTD_COMPRESSION, 46)                   \
    X(CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION, 47)         \
    X(SPECTRUM_ZSTD_COMPRESSION_WITH_DOUBLE, 50)           \
    X(DAD_INTENSITIES_INSTEAD_OF_SPECTRUM, 51)             \
    X(SPECTRUM_ZSTD_EFFICIENT_COMPRESSION, 52)             \
    X(SPECTRUM_MZ_AND_ZSTD_EFFICIENT_COMPRESSION, 53)      \
    X(SPECTRUM_BY_SCIEX_FORMAT_EFFICIENT_COMPRESSION, 54)  \
    X(DAD_INTENSITIES_ZSTD_EFFICIENT_COMPRESSION, 55)      \
    X(SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION, 56)

namespace vorn {

enum class Symbol : uint16_t {
#define VORN_SYMBOL_ENUMERATOR(name, value) name = value,
    VORN_SYMBOLS(VORN_SYMBOL_ENUMERATOR)
#undef VORN_SYMBOL_ENUMERATOR
};

namespace detail {
// One bit per symbol value: every value is below 64.
constexpr uint64_t symbol_value_bits() {
    uint64_t bits = 0;
#define VORN_SYMBOL_BIT(name, value)                           \
    static_assert((value) < 64, "symbol values fit in 64 bits"); \
    bits |= uint64_t{1} << (value);
    VORN_SYMBOLS(VORN_SYMBOL_BIT)
#undef VORN_SYMBOL_BIT
    return bits;
}
}  // namespace detail

// True when v is the value of one of the symbols above.
constexpr bool is_symbol_value(uint32_t v) {
    return v < 64 && ((detail::symbol_value_bits() >> v) & 1u) != 0;
}

}  // namespace vorn
