/*
 * Reads a function index block through the shared IndexBlock frame: the frame seeks the block and
 * checks its begin symbol, this code reads the count and the offsets, then each description is
 * handed to the caller with its data position.
 */
#include "vorn/index/function_index_block.h"

#include "vorn/errors.h"
#include "vorn/index/index_block.h"

#include <vector>

namespace vorn {

namespace {

constexpr IndexBlockKind kFunctionIndexBlock{"Function index block", "Function index block",
                                             Symbol::BEGIN_OF_FUNCTION_INDEX_BLOCK,
                                             Symbol::END_OF_FUNCTION_INDEX_BLOCK};

}  // namespace

uint32_t read_function_index_block(Reader &reader, int64_t position,
                                   const std::function<void(Reader &, FilePosition)> &read_function) {
    const IndexBlock block(reader, position, kFunctionIndexBlock);
    const uint32_t count = reader.read_uint16_or_32();
    const std::vector<int64_t> offsets = reader.read_int64_array();
    // A shorter offset array would make offsets[i] read past its end in the description loop
    // below.
    if (offsets.size() < count) throw VornError(block.holds(offsets.size(), "offsets for its", count, "functions"));
    block.read_descriptions(count, "function descriptions",
                            [&](uint32_t i) { read_function(reader, block.position(offsets[i])); });
    return count;
}

}  // namespace vorn
