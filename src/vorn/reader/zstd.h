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
// frames decoded before:
//   - the headers of every frame and block are walked first. A block larger
//     than the frame's block maximum (the smaller of its window and 128 KiB),
//     a block of the reserved type, a frame cut short, a stated content size
//     that its blocks cannot hold, bytes that are not a frame: ZstdError,
//     before anything is allocated;
//   - the output is sized from the headers (the stated content size, else
//     what the blocks can regenerate at most), allocated once, and every
//     frame is decoded straight into it, block by block. Any window size is
//     accepted: no memory follows from it;
//   - a block's matches may reach back the frame's window from the start of
//     the block, and no further (libzstd sees history a block at a time):
//     one that reaches further is a ZstdError, whatever it would find there;
//   - libzstd checks the rest, a block that regenerates more than the block
//     maximum included.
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
