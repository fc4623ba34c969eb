/*
 * Reads one spectrum index block at a record position. After the begin symbol it reads the
 * spectrum count, a profile flag and one or two offset arrays. It then enters the block's
 * decompressed buffer and passes each spectrum's record position and index to read_spectrum, in
 * index order. Profile positions follow through set_profile, only when the flag is set. Finally
 * the block is left, its end symbol is confirmed, and the stored count is returned.
 */
#include "vorn/analysis/spectrum_index_block.h"

#include "vorn/errors.h"
#include "vorn/reader/reader.h"

#include <string>
#include <vector>

namespace vorn {

uint32_t read_spectrum_index_block(
    Reader &reader, int64_t position,
    const std::function<void(Reader &, int64_t record_position, uint32_t index)> &read_spectrum,
    const std::function<void(uint32_t index, int64_t profile_position)> &set_profile) {
    check_record_position(reader, position, "Spectrum index block");
    reader.set_buffer(position);
    reader.confirm_vorn_symbol(Symbol::BEGIN_OF_SPECTRUM_INDEX_BLOCK);
    // Stored offsets are relative to this position, just after the begin symbol; offset_position
    // turns each one into a file position.
    const int64_t origin = reader.get_absolute_position();
    const uint32_t count = reader.read_uint32();
    const bool has_profile = reader.read_bool();
    // The arrays hold what the file holds: their size is bounded by the bytes
    // read, never by the stored count.
    const std::vector<int64_t> offsets = reader.read_int64_array();
    std::vector<int64_t> profile_offsets;
    if (has_profile) profile_offsets = reader.read_int64_array();
    reader.set_decompressed_buffer();
    {
        Reader::BlockFailureGuard guard(reader);
        for (uint32_t i = 0; i < count; ++i) {
            // Checked before offsets[i] is read, so a stored count above the array's length throws
            // IndexError at the first missing index.
            if (i >= offsets.size())
                throw IndexError("Spectrum index block holds " + std::to_string(offsets.size()) +
                                 " offsets for its " + std::to_string(count) + " spectra");
            // A buffer used up early throws; with count 3 and two descriptions read, the message
            // says "holds 2 of its 3".
            if (reader.local_position() >= static_cast<int64_t>(reader.common_buffer().size()))
                throw VornError("Spectrum index block holds " + std::to_string(i) + " of its " +
                                std::to_string(count) + " spectrum descriptions");
            read_spectrum(reader, offset_position(origin, offsets[i]), i);
        }
        if (has_profile) {
            if (profile_offsets.size() < count)
                throw IndexError("Spectrum index block holds " + std::to_string(profile_offsets.size()) +
                                 " profile offsets for its " + std::to_string(count) + " spectra");
            for (uint32_t i = 0; i < count; ++i) set_profile(i, offset_position(origin, profile_offsets[i]));
        }
    }
    reader.reset_decompressed_buffer();
    reader.confirm_vorn_symbol(Symbol::END_OF_SPECTRUM_INDEX_BLOCK);
    return count;
}

}  // namespace vorn
