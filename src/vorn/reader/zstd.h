// Decompression of Zstandard frames through libzstd.
#pragma once

#include "vorn/reader/byte_buffer.h"

#include <cstdint>
#include <span>

struct ZSTD_DCtx_s;

namespace vorn {

// A decompression context kept between frames: making one costs more than
// decompressing a small frame. Made on first use; single-threaded.
class ZstdDecoder {
public:
    ZstdDecoder() = default;
    ~ZstdDecoder();
    ZstdDecoder(const ZstdDecoder &) = delete;
    ZstdDecoder &operator=(const ZstdDecoder &) = delete;

    // Decompresses one frame (or frames back to back) into `out`, replacing
    // its content. The frame is decompressed as a stream, so a frame with or
    // without a stored content size works alike; `out` grows as output is
    // produced (never sized from the frame header) and keeps its capacity,
    // so a later frame that fits is written in one pass. ZstdError for data
    // that does not decompress (including empty or truncated input);
    // std::bad_alloc when memory runs out. On failure `out` holds no
    // meaningful bytes. Only frames of the Zstandard format (and skippable
    // frames) are read: a frame of an older format is a ZstdError
    // "... Unknown frame descriptor".
    void decompress(std::span<const uint8_t> frame, ByteBuffer &out);

    // Frees the context's memory (a later call makes a new one).
    void release() noexcept;

private:
    ZSTD_DCtx_s *dctx_ = nullptr;
};

}  // namespace vorn
