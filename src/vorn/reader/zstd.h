// Decompression of Zstandard frames through libzstd.
#pragma once

#include "vorn/reader/byte_buffer.h"

#include <cstdint>
#include <span>

struct ZSTD_DCtx_s;

namespace vorn {

// A decompression context kept between frames: making one costs more than
// decompressing a small frame. Made on first use; single-threaded.
//
// What a frame decodes to is a function of its bytes alone, never of the
// frames decoded before nor of those after it:
//   - the headers of every frame and block are walked first. A window of
//     4 GiB or more (libzstd: "Frame requires too much memory for
//     decoding"), a block larger than the frame's block maximum (the smaller
//     of its window and 128 KiB) or whose literals alone are more, a block of
//     the reserved type, a frame cut short, a stated content size that its
//     blocks cannot hold, bytes that are not a frame: ZstdError, before
//     anything is allocated;
//   - the output is sized from the headers (the stated content size, else
//     what the blocks can regenerate at most), allocated once, and every
//     frame is decoded straight into it, block by block. A window below
//     4 GiB costs no memory of its own;
//   - a block's matches may reach back the frame's window from the start of
//     the block, and no further (libzstd sees history a block at a time):
//     one that reaches further is a ZstdError, whatever it would find there;
//   - a block that decompresses to more than the block maximum, and a frame
//     that decompresses to more than its stated content size, are ZstdErrors
//     named by that fault, whatever follows the frame;
//   - a frame that states its content size decodes to exactly that many
//     bytes or is a ZstdError, whatever its last block ("... less than its
//     stated content size" when the last block is empty, libzstd's "Data
//     corruption detected" when it holds data); libzstd checks the rest.
class ZstdDecoder {
public:
    ZstdDecoder() = default;
    ~ZstdDecoder();
    ZstdDecoder(const ZstdDecoder &) = delete;
    ZstdDecoder &operator=(const ZstdDecoder &) = delete;

    // Decompresses one frame (or frames back to back, skippable frames passed
    // over) into `out`, replacing its content; `out` keeps its storage when it
    // is large enough. ZstdError "Zstandard data could not be decompressed:
    // <reason>" for data that does not decompress (including empty or
    // truncated input, and frames of the formats before the standard one:
    // "... Unknown frame descriptor"); std::bad_alloc when memory runs out.
    // On failure `out` holds no meaningful bytes.
    void decompress(std::span<const uint8_t> data, ByteBuffer &out);

    // Frees the context's memory (a later call makes a new one).
    void release() noexcept;

private:
    ZSTD_DCtx_s *dctx_ = nullptr;
};

}  // namespace vorn
