// The C++ entry points of vorn_data_access.qual that other binding modules
// call: the factories of the two qualitative analyses, published by qual when
// it loads and taken by access when it loads (support/module_api.h).
#pragma once

#include "support/module_api.h"

namespace vorn::py {

struct QualApi {
    Factory make_qual_analysis;  // QualAnalysis.__create_instance(function_index, index)
    Factory make_dad_analysis;   // DADAnalysis.__create_instance(function_index, index)
};

inline constexpr const char *kQualApiCapsule = "vorn_data_access.qual._api";

}  // namespace vorn::py
