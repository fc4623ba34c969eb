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
// frames decoded before nor of those after it, and so is the fault that
// refuses it:
//   - the headers of the frames and their blocks are walked first, frame by
//     frame. A window of 4 GiB or more (libzstd: "Frame requires too much
//     memory for decoding"), a block larger than the frame's block maximum
//     (the smaller of its window and 128 KiB) or whose literals alone are
//     more, a block of the reserved type, a frame cut short, a stated
//     content size that its blocks cannot hold, bytes that are not a frame
//     ("Unknown frame descriptor"): the frame's header fault, at which the
//     walk stops;
//   - the output is sized from the headers of the frames before that fault
//     (the stated content size, else what the blocks can regenerate at
//     most), allocated once, and those frames are decoded straight into it,
//     in order, block by block; the header fault is raised once they all
//     decode. Nothing is allocated for a frame past the first header fault,
//     nor at all when the first frame has one. A window below 4 GiB costs no
//     memory of its own;
//   - so a ZstdError names the first frame that does not decompress by the
//     text that this frame raises alone, whatever follows it (frames, valid
//     or damaged, bytes that are not a frame, a frame cut short) and
//     whatever frames that decompress precede it: the text of a fault in its
//     headers, or of a fault that shows while its blocks are decoded ("a
//     frame decompresses to less than its stated content size", libzstd's
//     "Data corruption detected", "Restored data doesn't match checksum",
//     ...). Bytes that are not a frame, and a frame cut short by the end of
//     the input, count as frames here: they raise "Unknown frame
//     descriptor", "frame is truncated" (or a fault of the headers before
//     the cut) when every frame before them decodes;
//   - a block's matches may reach back the frame's window from the start of
//     the block, and no further (libzstd sees history a block at a time):
//     one that reaches further is a ZstdError, whatever it would find there;
//   - a block that decompresses to more than the block maximum, and a frame
//     that decompresses to more than its stated content size, are ZstdErrors
//     named by that fault ("a block decompresses to more than the frame's
//     block maximum", "a frame decompresses to more than its stated content
//     size"), wherever the frame stands;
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
    // "... Unknown frame descriptor"), naming the first frame that does not
    // decompress as above; std::bad_alloc when memory runs out.
    // On failure `out` holds no meaningful bytes.
    void decompress(std::span<const uint8_t> data, ByteBuffer &out);

    // Frees the context's memory (a later call makes a new one).
    void release() noexcept;

private:
    ZSTD_DCtx_s *dctx_ = nullptr;
};

}  // namespace vorn
