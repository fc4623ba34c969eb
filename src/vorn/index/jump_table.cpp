#include "vorn/index/jump_table.h"

#include "vorn/errors.h"
#include "vorn/index/index_block.h"
#include "vorn/reader/reader.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vorn {

namespace {

constexpr char kHeaderText[] = "#!Vorn@QEL;";

constexpr IndexBlockKind kMeasurementIndexBlock{"Measurement index block", "Measurement index",
                                                Symbol::BEGIN_OF_MEASUREMENT_INDEX_BLOCK,
                                                Symbol::END_OF_MEASUREMENT_INDEX_BLOCK};

}  // namespace

std::string version_text(int64_t major, int64_t minor, int64_t revision) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision);
}

void JumpTable::read_header(Reader &reader, const Md5Function &md5) {
    reader.confirm_vorn_symbol(Symbol::START_OF_VORN);
    reader.confirm_vorn_symbol(Symbol::BEGIN_OF_VORN_DESCRIPTION);
    if (reader.read_string() != kHeaderText) throw VornError("Vorn header is not correct");

    major_version = reader.read_mini_uint();
    minor_version = reader.read_mini_uint();
    revision_version = reader.read_uint16();
    // The revision is not compared: any 3.6.x is read.
    if (major_version > current_major || (major_version == current_major && minor_version > current_minor))
        throw VersionError("Unsupported Version: " + version_text(major_version, minor_version, revision_version) +
                           ". Please update Vorn API.");
    reader.set_version(major_version, minor_version, revision_version);

    const bool v3_1 = format_at_least(major_version, minor_version, 3, 1);
    const bool v3_3 = format_at_least(major_version, minor_version, 3, 3);

    const uint16_t option = reader.read_uint16();
    if (v3_3) {
        major_lib_version = reader.read_mini_uint();
        minor_lib_version = reader.read_mini_uint();
        revision_lib_version = reader.read_uint16();
    }
    // User info: absent before format 3.1, which is not the same as empty.
    std::optional<std::vector<uint8_t>> user_info;
    if (v3_1) {
        const uint16_t preserved_size = reader.read_uint16();
        auto bytes = reader.get_bytes(preserved_size);
        user_info.emplace(bytes.begin(), bytes.end());
    }
    if (v3_3) {
        conversion_options.emplace();
        conversion_options->read(reader);
    }

    if (option & 1) {
        if (!user_info) throw VornError("File is corrupted");
        reader.read_uint16();  // stored, never used
        const int64_t start = reader.read_mini_uint();
        const int64_t size = reader.read_uint32();
        auto stored = reader.get_bytes(16);
        const std::vector<uint8_t> stored_hash(stored.begin(), stored.end());

        // The digest covers the bytes of the range that exist: a range that
        // reaches past the end of the file gives the bytes up to the end (the
        // reader holds only those, never the length the range claims). A
        // start outside the file does not move the reader, so the range is
        // then read from the byte after the stored digest.
        const int64_t file_size = reader.get_file_channel_size();
        const int64_t current = reader.get_absolute_position();
        std::span<const uint8_t> range;
        if (size > 0) {
            reader.set_buffer(start, size);
            range = reader.get_bytes(size);
        }
        // The range is a view of the reader's window: digest it before the
        // reader moves on.
        Md5Digest digest = md5(*user_info, range);
        // Back to the byte after the digest. When the file ends there, a move
        // would be ignored and reading would go on after the protected range;
        // put the cursor at the end instead, so the missing closing symbol is
        // reported as any other cut is.
        if (current < file_size)
            reader.set_buffer(current);
        else
            reader.set_local_position(current - reader.origin_of_local_position());

        const int64_t shift = 10 + major_version + minor_version + revision_version;
        if (shift > 255) throw ValueError("bytes must be in range(0, 256)");
        for (auto &b : digest) b = static_cast<uint8_t>((b + shift) % 256);
        if (stored_hash.size() != digest.size() ||
            !std::equal(digest.begin(), digest.end(), stored_hash.begin()))
            throw VornError("File is corrupted");
    }

    reader.confirm_vorn_symbol(Symbol::END_OF_VORN_DESCRIPTION);

    // From format 3.3 on the jump table is the last 20 bytes of the file;
    // before, it follows the header.
    if (v3_3) reader.set_buffer(reader.get_file_channel_size() - 20, 64);
    jump_table_position = reader.get_absolute_position();
    reader.confirm_vorn_symbol(Symbol::GLOBAL_JUMP_TABLE);
    measurement_index_position = reader.read_int64();
    user_def_bytes_position = reader.read_int64();
}

uint32_t JumpTable::read_measurement_index(Reader &reader, const std::function<void(Reader &)> &read_entry) const {
    const IndexBlock block(reader, measurement_index_position.value_or(-1), kMeasurementIndexBlock);
    const uint32_t count = reader.read_uint16_or_32();
    block.read_descriptions(count, "entries", [&](uint32_t) { read_entry(reader); });
    reader.confirm_vorn_symbol(Symbol::LIMIT_OF_VORN);
    return count;
}

}  // namespace vorn
