// The frame that the file's three index blocks share (the measurement index
// block, a measurement's function index block, a qualitative function's
// spectrum index block): a begin symbol at a stored position; the block's own
// fields, among them its entry count and int64 offsets counted from the byte
// after the begin symbol (the origin); one Zstandard block holding the
// entries' descriptions back to back; the end symbol. Each block's reader
// reads its own fields between these steps.
#pragma once

#include "vorn/reader/reader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vorn {

// What names and frames one kind of index block.
struct IndexBlockKind {
    const char *name;           // opens the block's error texts: "Function index block"
    const char *position_name;  // names the block in "<...> position <p> is outside the file"
    Symbol begin;
    Symbol end;
};

class IndexBlock {
public:
    // Moves the reader to the block at `position` (Reader::seek_record,
    // VornError when it lies outside the file) and reads the begin symbol;
    // the reader then stands on the block's own fields.
    IndexBlock(Reader &reader, FilePosition position, const IndexBlockKind &kind);

    // The position of an entry stored at `offset` from the origin (the exact
    // sum); whoever reads the entry checks it.
    FilePosition position(int64_t offset) const { return FilePosition(origin_, offset); }

    // "<name> holds <have> <middle> <count> <noun>": the text of every error
    // that says the block holds fewer of something than its count, e.g.
    // holds(2, "offsets for its", 3, "functions").
    std::string holds(std::size_t have, const char *middle, uint32_t count, const char *noun) const;

    // Reads the descriptions at the cursor and then the end symbol. For each
    // i = 0 .. count-1 in order: `check(i)` when given (checks of the block's
    // own fields that come first); VornError holds(i, "of its", count, noun)
    // when the block's data is used up (every description takes bytes, so a
    // count larger than the data ends here rather than in a long run of
    // failing reads); then `read(i)`, with the reader standing on description
    // i, which it must consume. `finish()`, when given, runs after the last
    // description, still inside the Zstandard block. A failure inside that
    // block returns the reader to the file state, just after the block.
    void read_descriptions(uint32_t count, const char *noun, const std::function<void(uint32_t)> &read,
                           const std::function<void(uint32_t)> &check = {},
                           const std::function<void()> &finish = {}) const;

private:
    Reader &reader_;
    IndexBlockKind kind_;
    int64_t origin_;
};

}  // namespace vorn
