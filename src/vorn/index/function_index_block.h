// A measurement's function index block: where each of its functions' data
// lies, and the functions' descriptions.
#pragma once

#include "vorn/reader/file_position.h"

#include <cstdint>
#include <functional>

namespace vorn {

class Reader;

// Reads the function index block at the absolute file offset `position`:
// begin symbol, function count, int64 offsets relative to the byte after the
// begin symbol, one Zstandard block of function descriptions back to back, end
// symbol. `read_function` is called once per function, in order, with the
// reader standing on that function's description (which it must consume) and
// the position of the function's data (origin + offset, exact; whoever
// reads the data checks it). Returns the count.
//   VornError for a position outside the file, for fewer offsets than
//   functions and for fewer descriptions than functions; otherwise the
//   reader's errors. A failure inside the compressed descriptions leaves the
//   reader back in the file.
uint32_t read_function_index_block(Reader &reader, int64_t position,
                                   const std::function<void(Reader &, FilePosition)> &read_function);

}  // namespace vorn
