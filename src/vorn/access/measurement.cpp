#include "vorn/access/measurement.h"

#include "vorn/errors.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"

#include <string>
#include <vector>

namespace vorn {

FunctionKind function_kind(const FunctionDescription &d) {
    constexpr uint8_t kMs = enum_value(EnumKind::DetectorTypes, "MS");
    if (d.is_qual.value_or(false)) {
        const bool ms = d.qual_description && d.qual_description->detector_type == kMs;
        return ms ? FunctionKind::Qual : FunctionKind::Dad;
    }
    const bool ms = d.quan_description && d.quan_description->detector_type == kMs;
    return ms ? FunctionKind::Quan : FunctionKind::Analog;
}

uint32_t read_function_index_block(Reader &reader, int64_t position,
                                   const std::function<void(Reader &, int64_t)> &read_function) {
    check_record_position(reader, position, "Function index block");
    reader.set_buffer(position);
    reader.confirm_vorn_symbol(Symbol::BEGIN_OF_FUNCTION_INDEX_BLOCK);
    const int64_t origin = reader.get_absolute_position();
    const uint32_t count = reader.read_uint16_or_32();
    const std::vector<int64_t> offsets = reader.read_int64_array();
    if (offsets.size() < count)
        throw VornError("Function index block holds " + std::to_string(offsets.size()) + " offsets for its " +
                        std::to_string(count) + " functions");
    reader.set_decompressed_buffer();
    {
        Reader::BlockFailureGuard guard(reader);
        for (uint32_t i = 0; i < count; ++i) {
            if (reader.local_position() >= static_cast<int64_t>(reader.common_buffer().size()))
                throw VornError("Function index block holds " + std::to_string(i) + " of its " +
                                std::to_string(count) + " function descriptions");
            read_function(reader, offset_position(origin, offsets[i]));
        }
    }
    reader.reset_decompressed_buffer();
    reader.confirm_vorn_symbol(Symbol::END_OF_FUNCTION_INDEX_BLOCK);
    return count;
}


std::string measurement_text(const MeasurementDescription &d, const AnalysisCounts &counts) {
    std::string out;
    if (d.sample_name && !d.sample_name->empty()) out += "[Sample Name] " + *d.sample_name + ", ";
    if (d.sample_id && !d.sample_id->empty()) out += "[Sample ID] " + *d.sample_id + ", ";
    out += "[#Qual] " + std::to_string(counts.qual) + ", ";
    out += "[#Quan] " + std::to_string(counts.quan) + ", ";
    out += "[#DAD] " + std::to_string(counts.dad) + ", ";
    out += "[#Analog] " + std::to_string(counts.analog);
    return out;
}

}  // namespace vorn
