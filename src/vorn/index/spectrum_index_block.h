// The spectrum index block of a qualitative function (MS or DAD): the list of
// its spectrum records and their descriptions. Both kinds of analysis read it
// through this one function.
#pragma once

#include "vorn/reader/file_position.h"

#include <cstdint>
#include <functional>

namespace vorn {

class Reader;

// Reads the spectrum index block at `position`:
// begin symbol; the absolute position right after it is the origin; a uint32
// spectrum count n; a boolean has-profile flag; an int64 array of record
// offsets; when has-profile, a second int64 array of profile offsets; one
// Zstandard block holding the n spectrum descriptions back to back; the end
// symbol.
//
// `read_spectrum` is called once per spectrum i = 0 .. n-1, in order, with the
// reader standing on that spectrum's description (which it must consume), the
// position of the spectrum record (origin + offset[i]) and i. Then, when the
// block has profile offsets, `set_profile` is called for every i with the
// profile position (origin + profile offset[i]). Returns n.
//
// Both sums are exact (FilePosition): one outside the file fails only when
// that record is read.
//
// Errors: VornError for a block position outside the file and for fewer
// descriptions than spectra; IndexError for fewer offsets (or profile
// offsets) than spectra (the offsets are checked where they are used:
// spectrum i's offset before its description is read, the profile offsets
// after the last description);
// otherwise the reader's errors and whatever the callbacks throw. Record
// positions are not checked against the file here: whoever reads a record
// does (see Reader::seek_record). A failure inside the compressed
// descriptions leaves the reader back in the file state. No allocation is
// sized by the stored count.
uint32_t read_spectrum_index_block(
    Reader &reader, FilePosition position,
    const std::function<void(Reader &, FilePosition record_position, uint32_t index)> &read_spectrum,
    const std::function<void(uint32_t index, FilePosition profile_position)> &set_profile);

}  // namespace vorn
