// Where the package puts the enumerations of the core's table (vorn/enums.h):
// the public ones in vorn_data_access.common, the internal ones in
// vorn_data_access._internal._enum, each made by its module from the table.
#pragma once

#include "support.h"

#include "vorn/enums.h"

namespace vorn::py {

// In the order each module makes them.
inline constexpr vorn::EnumKind kPublicEnums[] = {
    vorn::EnumKind::CompoundTypes, vorn::EnumKind::InstrumentManufacturers, vorn::EnumKind::PolarityTypes,
    vorn::EnumKind::QuanAnalysisTypes, vorn::EnumKind::SpectrumTypes, vorn::EnumKind::AnalysisTypes,
};
inline constexpr vorn::EnumKind kInternalEnums[] = {
    vorn::EnumKind::VornSymbols,
    vorn::EnumKind::DetectorTypes,
    vorn::EnumKind::VendorSpecificAdditionalConditionTypes,
    vorn::EnumKind::TripleQScanTypes,
};

// Makes the enumeration classes of `kinds` in `module`.
template <size_t N>
void create_enums(nb::module_ &module, const vorn::EnumKind (&kinds)[N]) {
    for (vorn::EnumKind kind : kinds) EnumCache::create(module, vorn::enum_table(kind));
}

// The package's class of an enumeration of the core (imports its module).
inline nb::object enum_class(vorn::EnumKind kind) {
    for (vorn::EnumKind k : kPublicEnums)
        if (k == kind) return import_module("vorn_data_access.common").attr(vorn::enum_table(kind).name);
    return import_module("vorn_data_access._internal._enum").attr(vorn::enum_table(kind).name);
}

}  // namespace vorn::py
