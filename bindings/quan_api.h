// The C++ entry points of vorn_data_access.quan that other binding modules
// call: the factories of its two analyses, published by quan when it loads
// and taken by access when it loads (support/module_api.h).
#pragma once

#include "support/module_api.h"

namespace vorn::py {

struct QuanApi {
    Factory make_quan_analysis;    // QuanAnalysis.__create_instance(function_index, index)
    Factory make_analog_analysis;  // AnalogAnalysis.__create_instance(function_index, index)
};

inline constexpr const char *kQuanApiCapsule = "vorn_data_access.quan._api";

}  // namespace vorn::py
