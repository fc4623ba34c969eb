// Quantitative (SRM/SIM) and analog analyses: the chromatogram record of one
// function, read when the analysis is made, and the analyses' display texts.
//
// Errors (vorn/errors.h):
//   - read_function_chromatogram: VornError "Chromatogram position <p> is
//     outside the file" for a position below 0 or at or past the end of the
//     file (nothing is read, the reader does not move); otherwise the errors
//     of decode::read_chromatogram ("Vorn symbol error",
//     "ChromatogramPointCollection could not be read", "Chromatogram
//     compression option is not correct. Value = <n>", the reader's own
//     errors). A failure leaves the
//     reader reading the file (never inside a Zstandard block) and `out`
//     unchanged.
//   - the text functions throw nothing of their own.
#pragma once

#include "vorn/decode/decoders.h"
#include "vorn/reader/file_position.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

class Reader;
struct QuanDescription;

// Moves the reader to `position` and decodes the chromatogram record there,
// appending its points (retention time, intensity) to `out` in stored order.
void read_function_chromatogram(Reader &reader, FilePosition position, decode::Points &out);

// Writes a double as the display texts show numbers (the bindings pass the
// interpreter's own float text).
using NumberText = std::string (*)(double);

// "[<index>] SRM, <compound>, <q1> > <q3>" when the analysis type is exactly
// SRM; otherwise "[<index>] SIM, <compound>", followed by ", <extract value>"
// when one is stored and by " +/- <tolerance>" when both are. Absent values
// read "None". `index` is the analysis's index as text.
std::string quan_analysis_text(std::string_view index, const QuanDescription &description, NumberText number);

// "[<index>] <description>": the analog channel's description is the stored
// compound name ("None" when absent).
std::string analog_analysis_text(std::string_view index, const QuanDescription &description);

}  // namespace vorn
