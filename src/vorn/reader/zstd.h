// Decompression of Zstandard frames through libzstd.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vorn {

// Decompresses one frame (or frames back to back) as a stream, so a frame
// with or without a stored content size works alike. The output grows as it
// is produced; nothing is sized from the frame header. ZstdError for data
// that does not decompress (including empty or truncated input);
// std::bad_alloc when memory runs out.
std::vector<uint8_t> zstd_decompress(std::span<const uint8_t> frame);

}  // namespace vorn
