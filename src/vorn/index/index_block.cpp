/*
 * The shared index block frame: the constructor seeks the block and records its origin, holds
 * builds the shortage errors, and read_descriptions walks the decompressed descriptions before
 * checking the end symbol.
 */
#include "vorn/index/index_block.h"

#include "vorn/errors.h"

namespace vorn {

IndexBlock::IndexBlock(Reader &reader, FilePosition position, const IndexBlockKind &kind)
    : reader_(reader), kind_(kind) {
    reader.seek_record(position, kind.position_name);
    reader.confirm_vorn_symbol(kind.begin);
    // The origin is taken only after the begin symbol, because stored offsets count from the byte
    // that follows it.
    origin_ = reader.get_absolute_position();
}

std::string IndexBlock::holds(std::size_t have, const char *middle, uint32_t count, const char *noun) const {
    return std::string(kind_.name) + " holds " + std::to_string(have) + " " + middle + " " + std::to_string(count) +
           " " + noun;
}

void IndexBlock::read_descriptions(uint32_t count, const char *noun, const std::function<void(uint32_t)> &read,
                                   const std::function<void(uint32_t)> &check,
                                   const std::function<void()> &finish) const {
    reader_.set_decompressed_buffer();
    {
        Reader::BlockFailureGuard guard(reader_);
        for (uint32_t i = 0; i < count; ++i) {
            if (check) check(i);
            if (reader_.local_position() >= static_cast<int64_t>(reader_.common_buffer().size()))
                throw VornError(holds(i, "of its", count, noun));
            read(i);
        }
        if (finish) finish();
    }
    // Leaving the decompressed buffer first makes the end symbol come from the file, just after
    // the Zstandard block.
    reader_.reset_decompressed_buffer();
    reader_.confirm_vorn_symbol(kind_.end);
}

}  // namespace vorn
