/*
 * Classifies a function into one of four analysis kinds from its qualitative flag and detector
 * type, and joins a measurement's optional sample fields with its four counts into display text.
 */
#include "vorn/access/measurement.h"

#include "vorn/records/records.h"

#include <string>

namespace vorn {

FunctionKind function_kind(const FunctionDescription &d) {
    constexpr uint8_t kMs = enum_value(EnumKind::DetectorTypes, "MS");
    // An absent flag counts as quantitative, and an absent qual or quan description counts as not
    // MS.
    if (d.is_qual.value_or(false)) {
        const bool ms = d.qual_description && d.qual_description->detector_type == kMs;
        return ms ? FunctionKind::Qual : FunctionKind::Dad;
    }
    const bool ms = d.quan_description && d.quan_description->detector_type == kMs;
    return ms ? FunctionKind::Quan : FunctionKind::Analog;
}

std::string measurement_text(const MeasurementDescription &d, const AnalysisCounts &counts) {
    std::string out;
    // Each optional part ends in ", " because the counts always follow it.
    if (d.sample_name && !d.sample_name->empty()) out += "[Sample Name] " + *d.sample_name + ", ";
    if (d.sample_id && !d.sample_id->empty()) out += "[Sample ID] " + *d.sample_id + ", ";
    out += "[#Qual] " + std::to_string(counts.qual) + ", ";
    out += "[#Quan] " + std::to_string(counts.quan) + ", ";
    out += "[#DAD] " + std::to_string(counts.dad) + ", ";
    out += "[#Analog] " + std::to_string(counts.analog);
    return out;
}

}  // namespace vorn
