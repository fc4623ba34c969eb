/*
 * Reads a spectrum index block through the shared IndexBlock reader: the count, profile flag and
 * offset arrays are read in file order, then read_descriptions drives three callbacks per spectrum
 * and at the end. Stored offsets become positions against the block origin, and each count
 * mismatch is caught where the offset is first used.
 */
#include "vorn/index/spectrum_index_block.h"

#include "vorn/errors.h"
#include "vorn/index/index_block.h"

#include <vector>

namespace vorn {

namespace {

constexpr IndexBlockKind kSpectrumIndexBlock{"Spectrum index block", "Spectrum index block",
                                             Symbol::BEGIN_OF_SPECTRUM_INDEX_BLOCK,
                                             Symbol::END_OF_SPECTRUM_INDEX_BLOCK};

}  // namespace

uint32_t read_spectrum_index_block(
    Reader &reader, FilePosition position,
    const std::function<void(Reader &, FilePosition record_position, uint32_t index)> &read_spectrum,
    const std::function<void(uint32_t index, FilePosition profile_position)> &set_profile) {
    const IndexBlock block(reader, position, kSpectrumIndexBlock);
    const uint32_t count = reader.read_uint32();
    const bool has_profile = reader.read_bool();
    // The arrays hold what the file holds: their size is bounded by the bytes
    // read, never by the stored count.
    const std::vector<int64_t> offsets = reader.read_int64_array();
    std::vector<int64_t> profile_offsets;
    if (has_profile) profile_offsets = reader.read_int64_array();
    block.read_descriptions(
        count, "spectrum descriptions",
        [&](uint32_t i) { read_spectrum(reader, block.position(offsets[i]), i); },
        // Spectrum i's offset is checked before its description.
        [&](uint32_t i) {
            // Runs before the description callback for the same i, so a short offsets array raises
            // IndexError instead of indexing past the vector.
            if (i >= offsets.size())
                throw IndexError(block.holds(offsets.size(), "offsets for its", count, "spectra"));
        },
        [&] {
            if (!has_profile) return;
            // This check runs only after every description has been read and every read_spectrum
            // call has run; surplus profile offsets are ignored.
            if (profile_offsets.size() < count)
                throw IndexError(block.holds(profile_offsets.size(), "profile offsets for its", count, "spectra"));
            for (uint32_t i = 0; i < count; ++i) set_profile(i, block.position(profile_offsets[i]));
        });
    return count;
}

}  // namespace vorn
