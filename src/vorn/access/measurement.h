// The sorting of a measurement's functions into the four kinds of analysis,
// and the measurement's display text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn {

struct FunctionDescription;
struct MeasurementDescription;

// The four kinds of analysis a function is offered as.
enum class FunctionKind { Qual, Dad, Quan, Analog };

// Qualitative functions are MS analyses when their detector is MS and DAD
// analyses otherwise; the other functions are SRM/SIM analyses when their
// detector is MS and analog analyses otherwise.
FunctionKind function_kind(const FunctionDescription &description);

// Analyses of each kind in a measurement.
struct AnalysisCounts {
    size_t qual = 0, dad = 0, quan = 0, analog = 0;
};

// "[Sample Name] S1, [Sample ID] A7, [#Qual] 2, [#Quan] 0, [#DAD] 1, [#Analog] 0":
// name and ID only when stored and not empty; the counts always.
std::string measurement_text(const MeasurementDescription &description, const AnalysisCounts &counts);

}  // namespace vorn
