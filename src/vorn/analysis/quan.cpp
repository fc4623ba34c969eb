/*
 * Reads one function's chromatogram record and builds the display texts of quantitative and analog
 * analyses, each starting with the bracketed index and writing absent values as "None".
 */
#include "vorn/analysis/quan.h"

#include "vorn/reader/reader.h"
#include "vorn/records/records.h"

#include <optional>

namespace vorn {

void read_function_chromatogram(Reader &reader, FilePosition position, decode::Points &out) {
    // The seek comes first because read_chromatogram decodes whatever stands at the reader's
    // cursor.
    reader.seek_record(position, "Chromatogram");
    decode::read_chromatogram(reader, out);
}

namespace {

constexpr uint8_t kSrm = enum_value(EnumKind::QuanAnalysisTypes, "SRM");

std::string text(const std::optional<std::string> &v) { return v ? *v : std::string("None"); }
std::string text(const std::optional<double> &v, NumberText number) { return v ? number(*v) : std::string("None"); }

std::string head(std::string_view index) {
    std::string out = "[";
    out += index;
    out += "] ";
    return out;
}

}  // namespace

std::string quan_analysis_text(std::string_view index, const QuanDescription &d, NumberText number) {
    std::string out = head(index);
    // Only the exact SRM type code gives the SRM form; every other value falls through to the SIM
    // form.
    if (d.quan_analysis_type == kSrm)
        return out + "SRM, " + text(d.compound_name) + ", " + text(d.q1, number) + " > " + text(d.q3, number);
    out += "SIM, " + text(d.compound_name);
    if (d.extract_value) {
        out += ", " + number(*d.extract_value);
        // The tolerance is only written after an extract value, so a tolerance stored without a
        // value is not shown.
        if (d.extract_tolerance) out += " +/- " + number(*d.extract_tolerance);
    }
    return out;
}

std::string analog_analysis_text(std::string_view index, const QuanDescription &d) {
    return head(index) + text(d.compound_name);
}

}  // namespace vorn
