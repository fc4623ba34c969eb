// The factories of the analyses that access calls from C++: qual and quan
// each publish theirs when they load, access takes both when it loads
// (support/module_api.h).
#pragma once

#include "support/module_api.h"

namespace vorn::py {

// vorn_data_access.qual: QualAnalysis.__create_instance and
// DADAnalysis.__create_instance, each (function_index, index).
struct QualApi {
    Factory make_qual_analysis;
    Factory make_dad_analysis;
};
inline constexpr const char *kQualApiCapsule = "vorn_data_access.qual._api";

// vorn_data_access.quan: QuanAnalysis.__create_instance and
// AnalogAnalysis.__create_instance, each (function_index, index).
struct QuanApi {
    Factory make_quan_analysis;
    Factory make_analog_analysis;
};
inline constexpr const char *kQuanApiCapsule = "vorn_data_access.quan._api";

}  // namespace vorn::py
