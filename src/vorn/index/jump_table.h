// The file header and the jump table: what a data file says about itself
// before its first measurement. Reading it checks the header text, refuses
// format versions newer than this package reads, verifies the integrity
// digest when the header carries one, and finds the measurement index block.
#pragma once

#include "vorn/index/conversion_options.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vorn {

class Reader;

// MD5 of the bytes of `first` followed by those of `second`. The header
// reader receives it from its caller so that the core needs no digest
// implementation of its own; the two parts are handed over where they lie, so
// that the protected range is not copied to be joined to the user info.
using Md5Digest = std::array<uint8_t, 16>;
using Md5Function = std::function<Md5Digest(std::span<const uint8_t> first, std::span<const uint8_t> second)>;

// "major.minor.revision" in decimal.
std::string version_text(int64_t major, int64_t minor, int64_t revision);

// True for format major.minor or later.
constexpr bool format_at_least(int64_t major, int64_t minor, int64_t want_major, int64_t want_minor) {
    return major > want_major || (major == want_major && minor >= want_minor);
}

struct JumpTable {
    // Newest format version that is read: 3.6, any revision.
    static constexpr int64_t current_major = 3;
    static constexpr int64_t current_minor = 6;

    int64_t major_version = 0;
    int64_t minor_version = 0;
    int64_t revision_version = 0;
    // Converter version; stored from format 3.3 on, else 0.0.0.
    int64_t major_lib_version = 0;
    int64_t minor_lib_version = 0;
    int64_t revision_lib_version = 0;
    // Stored from format 3.3 on.
    std::optional<ConversionOptions> conversion_options;
    std::optional<int64_t> jump_table_position;
    std::optional<int64_t> measurement_index_position;
    std::optional<int64_t> user_def_bytes_position;

    // Reads the header from file offset 0 and the jump table; leaves the
    // reader right after the jump table. Hands the format version to the
    // reader once it passed the version gate.
    //   VornError "Vorn header is not correct", "File is corrupted", or the
    //   reader's own errors; VersionError for a format newer than 3.6;
    //   ValueError when the digest shift does not fit in a byte.
    void read_header(Reader &reader, const Md5Function &md5);

    // Reads the measurement index block at measurement_index_position. The
    // block's entries lie back to back in one Zstandard block; `read_entry` is
    // called once per stored entry with the reader standing on it and must
    // consume exactly that entry. Returns the stored count.
    //   VornError when the position lies outside the file, or the reader's
    //   errors (an entry running past the block's data fails there).
    uint32_t read_measurement_index(Reader &reader, const std::function<void(Reader &)> &read_entry) const;
};

}  // namespace vorn
