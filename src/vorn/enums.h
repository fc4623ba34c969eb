// The enumerations of the format: their names, their members in order, and
// whether their members combine as flags. This is the one table of them: the
// records check stored values against it and the bindings make the Python
// enumeration classes from it.
#pragma once

#include "vorn/reader/symbols.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vorn {

enum class EnumKind : uint8_t {
    VornSymbols,
    InstrumentManufacturers,
    DetectorTypes,
    PolarityTypes,
    SpectrumTypes,
    QuanAnalysisTypes,
    CompoundTypes,
    AnalysisTypes,
    VendorSpecificAdditionalConditionTypes,
    TripleQScanTypes,
};

struct EnumMember {
    const char *name;
    int value;
};

struct EnumTable {
    EnumKind kind;
    const char *name;
    // Flag enumerations take combinations of their members' bits, as the
    // standard module's enum.Flag does; the others take their members' values.
    bool is_flag;
    std::span<const EnumMember> members;
};

namespace detail {

inline constexpr EnumMember kSymbolMembers[] = {
#define VORN_SYMBOL_MEMBER(name, value) {#name, value},
    VORN_SYMBOLS(VORN_SYMBOL_MEMBER)
#undef VORN_SYMBOL_MEMBER
};
inline constexpr EnumMember kInstrumentManufacturers[] = {
    {"NA", 0},     {"GENERIC", 1},  {"AGILENT", 2},      {"BRUKER", 3},
    {"SCIEX", 4},  {"SHIMADZU", 5}, {"THERMOFISHER", 6}, {"WATERS", 7},
};
inline constexpr EnumMember kDetectorTypes[] = {{"NA", 0}, {"MS", 1}, {"DAD", 2}, {"ANALOG", 3}};
inline constexpr EnumMember kPolarityTypes[] = {{"NA", 0}, {"POSITIVE", 1}, {"NEGATIVE", 2}, {"BOTH", 1 | 2}};
inline constexpr EnumMember kSpectrumTypes[] = {
    {"NA", 0}, {"CENTROID", 1}, {"PROFILE", 2}, {"UNKNOWN", 4}, {"BOTH", 1 | 2},
};
inline constexpr EnumMember kQuanAnalysisTypes[] = {{"NA", 0}, {"SRM", 1}, {"SIM", 2}, {"ALL", 255}};
inline constexpr EnumMember kCompoundTypes[] = {{"UNKNOWN", 0}, {"ISTD", 1}, {"REFERENCE", 2}, {"BOTH", 1 | 2}};
inline constexpr EnumMember kAnalysisTypes[] = {
    {"NA", 0}, {"QUAL", 1}, {"QUAN", 2}, {"DAD", 4}, {"ANALOG", 8}, {"ALL", 1 | 2 | 4 | 8},
};
inline constexpr EnumMember kVendorSpecificAdditionalConditionTypes[] = {
    {"AGILENT_MASS_HUNTER", 0}, {"SCIEX_ANALYST", 1},    {"SHIMADZU_IO_MODULE", 2},
    {"THERMO_FISHER_RAW_FILE_READER", 3}, {"WATERS_MASS_LYNX", 4},
};
inline constexpr EnumMember kTripleQScanTypes[] = {
    {"PRECURSOR", 0}, {"PRODUCT", 1}, {"NEUTRAL_LOSS", 2}, {"NEUTRAL_GAIN", 3},
};

// Indexed by EnumKind.
inline constexpr EnumTable kEnumTables[] = {
    {EnumKind::VornSymbols, "VornSymbols", false, kSymbolMembers},
    {EnumKind::InstrumentManufacturers, "InstrumentManufacturers", false, kInstrumentManufacturers},
    {EnumKind::DetectorTypes, "DetectorTypes", false, kDetectorTypes},
    {EnumKind::PolarityTypes, "PolarityTypes", true, kPolarityTypes},
    {EnumKind::SpectrumTypes, "SpectrumTypes", true, kSpectrumTypes},
    {EnumKind::QuanAnalysisTypes, "QuanAnalysisTypes", true, kQuanAnalysisTypes},
    {EnumKind::CompoundTypes, "CompoundTypes", true, kCompoundTypes},
    {EnumKind::AnalysisTypes, "AnalysisTypes", true, kAnalysisTypes},
    {EnumKind::VendorSpecificAdditionalConditionTypes, "VendorSpecificAdditionalConditionTypes", false,
     kVendorSpecificAdditionalConditionTypes},
    {EnumKind::TripleQScanTypes, "TripleQScanTypes", false, kTripleQScanTypes},
};

constexpr bool tables_in_kind_order() {
    for (size_t i = 0; i < std::size(kEnumTables); ++i)
        if (static_cast<size_t>(kEnumTables[i].kind) != i) return false;
    return true;
}
static_assert(tables_in_kind_order());

constexpr bool is_single_bit(int v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace detail

constexpr const EnumTable &enum_table(EnumKind kind) { return detail::kEnumTables[static_cast<size_t>(kind)]; }

// The value of the member `name`, found while compiling: a name that is no
// member fails the build.
consteval int enum_value(EnumKind kind, std::string_view name) {
    for (const EnumMember &m : enum_table(kind).members)
        if (name == m.name) return m.value;
    throw "no such enumeration member";
}

// True when `value` is what the enumeration's own lookup accepts: a member's
// value, or for a flag enumeration a combination that enum.Flag (with its
// strict boundary) accepts. That is a value within the members' bits whose
// single-bit members, together with the multi-bit members it holds whole,
// account for all of it, or a value made only of bits that no single-bit
// member has and that no multi-bit member covers whole (a nameless value).
constexpr bool enum_value_is_valid(EnumKind kind, int value) {
    const EnumTable &t = enum_table(kind);
    for (const EnumMember &m : t.members)
        if (m.value == value) return true;
    if (!t.is_flag || value < 0) return false;
    int all = 0, singles = 0;
    for (const EnumMember &m : t.members) {
        all |= m.value;
        if (detail::is_single_bit(m.value)) singles |= m.value;
    }
    if ((value & ~all) != 0) return false;
    int combined = value & singles;
    if ((value & ~singles) != 0)
        for (const EnumMember &m : t.members)
            if (m.value != 0 && (m.value & value) == m.value) combined |= m.value;
    return combined == 0 || combined == value;
}

}  // namespace vorn
