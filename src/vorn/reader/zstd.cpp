#include "vorn/reader/zstd.h"

#include "vorn/errors.h"

// The frame-header parser and the bufferless decoder, through which the
// output and the history of every block are the caller's to choose.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <new>
#include <string>

namespace vorn {

namespace {

[[noreturn]] void refuse(const char *reason) {
    throw ZstdError(std::string("Zstandard data could not be decompressed: ") + reason);
}

[[noreturn]] void refuse_code(size_t code) { refuse(ZSTD_getErrorName(code)); }

constexpr size_t kBlockHeaderBytes = 3;
constexpr size_t kChecksumBytes = 4;

// One frame as its headers describe it.
struct FrameExtent {
    size_t size = 0;            // its bytes in the input
    size_t content = 0;         // what it decompresses to at most
    unsigned long long window = 0;
    bool skippable = false;
};

// Walks the headers of the frame at the start of `data` (which runs to the
// end of the input) without decoding it. Only frames of the Zstandard format
// and skippable frames are taken: libzstd's decoders of the formats before
// it size their buffers from their own headers (tens of megabytes for a
// frame of a few bytes), and no writer of these files produces them.
FrameExtent walk_frame(std::span<const uint8_t> data) {
    ZSTD_frameHeader h;
    const size_t status = ZSTD_getFrameHeader(&h, data.data(), data.size());
    if (ZSTD_isError(status)) refuse_code(status);  // "Unknown frame descriptor" for other formats
    if (status > 0) refuse("frame is truncated");
    FrameExtent frame;
    if (h.frameType == ZSTD_skippableFrame) {
        // Its header (magic number and content size; libzstd leaves
        // headerSize 0 for it), then that many bytes.
        if (h.frameContentSize > data.size() - ZSTD_SKIPPABLEHEADERSIZE) refuse("frame is truncated");
        frame.size = ZSTD_SKIPPABLEHEADERSIZE + static_cast<size_t>(h.frameContentSize);
        frame.skippable = true;
        return frame;
    }
    // Each block: its header (last-block bit, type, Block_Size), then
    // Block_Size bytes (one byte for RLE). A raw or RLE block regenerates
    // Block_Size bytes, a compressed one at most the block maximum.
    const size_t maximum = h.blockSizeMax;
    size_t at = h.headerSize;
    unsigned long long bound = 0;
    for (bool last = false; !last;) {
        if (data.size() - at < kBlockHeaderBytes) refuse("frame is truncated");
        const uint32_t header = uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 | uint32_t{data[at + 2]} << 16;
        at += kBlockHeaderBytes;
        last = header & 1;
        const unsigned type = (header >> 1) & 3;
        const size_t size = header >> 3;
        if (type == 3) refuse("a block of the reserved type");
        if (size > maximum) refuse("a block is larger than the frame's block maximum");
        // A compressed block holds at least a literals header and a
        // sequences header.
        if (type == 2 && size < 2) refuse("a compressed block is too short");
        const size_t stored = type == 1 ? 1 : size;
        if (data.size() - at < stored) refuse("frame is truncated");
        at += stored;
        bound += type == 2 ? maximum : size;
    }
    if (h.checksumFlag) {
        if (data.size() - at < kChecksumBytes) refuse("frame is truncated");
        at += kChecksumBytes;
    }
    if (h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
        if (h.frameContentSize > bound) refuse("the stated content size is more than the frame's blocks hold");
        bound = h.frameContentSize;
    }
    frame.size = at;
    frame.content = static_cast<size_t>(bound);
    frame.window = h.windowSize;
    return frame;
}

// Decodes one frame whose headers walk_frame() accepted into `dst`, which
// has room for `capacity` bytes; returns the count written. A block is given
// the history of at most `window` bytes before its start: libzstd reads
// matches from the output in front of the block (prefixStart onwards) and
// from an earlier stretch that ZSTD_insertBlock() makes of the history when
// the output moves (checkContinuity). An empty insertion at the current
// prefix leaves that earlier stretch empty, and the insertion of the window
// before the block then makes the window the whole history.
size_t decode_frame(ZSTD_DCtx *dctx, std::span<const uint8_t> frame, unsigned long long window, uint8_t *dst,
                    size_t capacity) {
    const size_t begun = ZSTD_decompressBegin(dctx);
    if (ZSTD_isError(begun)) refuse_code(begun);
    const uint8_t *prefix = dst;
    size_t at = 0, written = 0;
    for (;;) {
        const size_t next = ZSTD_nextSrcSizeToDecompress(dctx);
        if (next == 0) break;
        if (next > frame.size() - at) refuse("frame is truncated");
        if (written > window && ZSTD_nextInputType(dctx) == ZSTDnit_blockHeader) {
            ZSTD_insertBlock(dctx, prefix, 0);
            prefix = dst + written - window;
            ZSTD_insertBlock(dctx, prefix, static_cast<size_t>(window));
        }
        const size_t got = ZSTD_decompressContinue(dctx, dst + written, capacity - written, frame.data() + at, next);
        if (ZSTD_isError(got)) refuse_code(got);
        written += got;
        at += next;
    }
    if (at != frame.size()) refuse("frame ends before its stated end");
    return written;
}

}  // namespace

ZstdDecoder::~ZstdDecoder() { release(); }

void ZstdDecoder::release() noexcept {
    if (dctx_) {
        ZSTD_freeDCtx(dctx_);
        dctx_ = nullptr;
    }
}

void ZstdDecoder::decompress(std::span<const uint8_t> data, ByteBuffer &out) {
    out.clear();
    if (data.empty()) refuse("no data");
    // The headers first: every frame must be whole and well formed before
    // anything is allocated, and they give the size of the output. (Walking
    // them again below costs a few bytes a block; keeping their extents
    // would cost an allocation.)
    size_t total = 0;
    for (size_t at = 0; at < data.size();) {
        const FrameExtent frame = walk_frame(data.subspan(at));
        total += frame.content;
        at += frame.size;
    }
    if (!dctx_) {
        dctx_ = ZSTD_createDCtx();
        if (!dctx_) throw std::bad_alloc();
    }
    out.grow_for(total);
    // Every frame is given the room left, never the buffer's capacity, which
    // depends on what was decoded before.
    size_t written = 0;
    for (size_t at = 0; at < data.size();) {
        const FrameExtent frame = walk_frame(data.subspan(at));
        if (!frame.skippable)
            written += decode_frame(dctx_, data.subspan(at, frame.size), frame.window, out.data() + written,
                                    total - written);
        at += frame.size;
    }
    out.set_size(written);
}

}  // namespace vorn
