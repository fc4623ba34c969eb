// A measurement's function index block and the sorting of its functions into
// the four kinds of analysis, and the measurement's display text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vorn {

class Reader;
struct FunctionDescription;
struct MeasurementDescription;

// The four kinds of analysis a function is offered as.
enum class FunctionKind { Qual, Dad, Quan, Analog };

// Qualitative functions are MS analyses when their detector is MS and DAD
// analyses otherwise; the other functions are SRM/SIM analyses when their
// detector is MS and analog analyses otherwise.
FunctionKind function_kind(const FunctionDescription &description);

// Reads the function index block at the absolute file offset `position`:
// begin symbol, function count, int64 offsets relative to the byte after the
// begin symbol, one Zstandard block of function descriptions back to back, end
// symbol. `read_function` is called once per function, in order, with the
// reader standing on that function's description (which it must consume) and
// the absolute position of the function's data (origin + offset, wrapping as
// offset_position does; whoever reads the data checks it). Returns the count.
//   VornError for a position outside the file, for fewer offsets than
//   functions and for fewer descriptions than functions; otherwise the
//   reader's errors. A failure inside the compressed descriptions leaves the
//   reader back in the file.
uint32_t read_function_index_block(Reader &reader, int64_t position,
                                   const std::function<void(Reader &, int64_t)> &read_function);

// Analyses of each kind in a measurement.
struct AnalysisCounts {
    size_t qual = 0, dad = 0, quan = 0, analog = 0;
};

// "[Sample Name] S1, [Sample ID] A7, [#Qual] 2, [#Quan] 0, [#DAD] 1, [#Analog] 0":
// name and ID only when stored and not empty; the counts always.
std::string measurement_text(const MeasurementDescription &description, const AnalysisCounts &counts);

}  // namespace vorn
