#include "vorn/reader/zstd.h"

#include "vorn/errors.h"

// The frame-header parser and the bufferless decoder, through which the
// output and the history of every block are the caller's to choose.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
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

// The frame's own faults, named the same whatever the input holds around it.
constexpr const char *kBlockOverMaximum = "a block decompresses to more than the frame's block maximum";
constexpr const char *kMoreThanStated = "a frame decompresses to more than its stated content size";
constexpr const char *kLessThanStated = "a frame decompresses to less than its stated content size";
constexpr const char *kTruncated = "frame is truncated";

// One frame as its headers describe it.
struct FrameExtent {
    size_t size = 0;            // its bytes in the input
    size_t content = 0;         // its stated content size, else what it decompresses to at most
    bool stated = false;        // the header states the content size
    size_t maximum = 0;         // the block maximum
    unsigned long long window = 0;
    bool skippable = false;
};

// The count of literals that the literals section at the start of a
// compressed block's `size` bytes at `p` regenerates, or 0 when the block is
// too short to hold its header (libzstd refuses that block). Raw and RLE
// literals: a 5-, 12- or 20-bit count after the two type bits and one or two
// size-format bits; compressed literals: a 10-, 14- or 18-bit count after
// the type and size-format bits.
size_t literals_count(const uint8_t *p, size_t size) {
    const unsigned type = p[0] & 3, format = (p[0] >> 2) & 3;
    auto le = [&](size_t bytes) {
        uint32_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v |= uint32_t{p[i]} << (8 * i);
        return v;
    };
    if (type < 2) {
        const size_t bytes = format == 1 ? 2 : format == 3 ? 3 : 1;
        if (size < bytes) return 0;
        return bytes == 1 ? p[0] >> 3 : le(bytes) >> 4;
    }
    const size_t bytes = format < 2 ? 3 : format == 2 ? 4 : 5;
    if (size < bytes) return 0;
    const uint32_t bits = format < 2 ? 10 : format == 2 ? 14 : 18;
    return (le(bytes > 4 ? 4 : bytes) >> 4) & ((uint32_t{1} << bits) - 1);
}

// Walks the headers of the frame at the start of `data` (which runs to the
// end of the input) into `frame`, without decoding it; returns the reason
// that refuses the frame, or nullptr (the caller raises it once the frames
// before it are decoded). Only frames of the Zstandard format and skippable
// frames are taken: libzstd's decoders of the formats before it size their
// buffers from their own headers (tens of megabytes for a frame of a few
// bytes), and no writer of these files produces them.
const char *walk_frame(std::span<const uint8_t> data, FrameExtent &frame) {
    ZSTD_frameHeader h;
    const size_t status = ZSTD_getFrameHeader(&h, data.data(), data.size());
    if (ZSTD_isError(status)) return ZSTD_getErrorName(status);  // "Unknown frame descriptor" for other formats
    if (status > 0) return kTruncated;
    frame = FrameExtent{};
    if (h.frameType == ZSTD_skippableFrame) {
        // Its header (magic number and content size; libzstd leaves
        // headerSize 0 for it), then that many bytes.
        if (h.frameContentSize > data.size() - ZSTD_SKIPPABLEHEADERSIZE) return kTruncated;
        frame.size = ZSTD_SKIPPABLEHEADERSIZE + static_cast<size_t>(h.frameContentSize);
        frame.skippable = true;
        return nullptr;
    }
    // Each block: its header (last-block bit, type, Block_Size), then
    // Block_Size bytes (one byte for RLE). A raw or RLE block regenerates
    // Block_Size bytes, a compressed one at most the block maximum.
    const size_t maximum = h.blockSizeMax;
    size_t at = h.headerSize;
    unsigned long long bound = 0;
    for (bool last = false; !last;) {
        if (data.size() - at < kBlockHeaderBytes) return kTruncated;
        const uint32_t header = uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 | uint32_t{data[at + 2]} << 16;
        at += kBlockHeaderBytes;
        last = header & 1;
        const unsigned type = (header >> 1) & 3;
        const size_t size = header >> 3;
        if (type == 3) return "a block of the reserved type";
        if (size > maximum) return "a block is larger than the frame's block maximum";
        // A compressed block holds at least a literals header and a
        // sequences header.
        if (type == 2 && size < 2) return "a compressed block is too short";
        const size_t stored = type == 1 ? 1 : size;
        if (data.size() - at < stored) return kTruncated;
        // Literals alone beyond the block maximum: libzstd would refuse them
        // as data corruption.
        if (type == 2 && literals_count(data.data() + at, size) > maximum) return kBlockOverMaximum;
        at += stored;
        bound += type == 2 ? maximum : size;
    }
    if (h.checksumFlag) {
        if (data.size() - at < kChecksumBytes) return kTruncated;
        at += kChecksumBytes;
    }
    if (h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
        if (h.frameContentSize > bound) return "the stated content size is more than the frame's blocks hold";
        bound = h.frameContentSize;
        frame.stated = true;
    }
    frame.size = at;
    frame.content = static_cast<size_t>(bound);
    frame.maximum = maximum;
    frame.window = h.windowSize;
    return nullptr;
}

// Decodes one frame whose headers walk_frame() accepted into `dst`, which
// has room for its content (extent.content bytes); returns the count
// written, which is the stated content size when the header states one.
//
// A block is given the history of at most the window before its start:
// libzstd reads matches from the output in front of the block (prefixStart
// onwards) and from an earlier stretch that ZSTD_insertBlock() makes of the
// history when the output moves (checkContinuity). An empty insertion at the
// current prefix leaves that earlier stretch empty, and the insertion of the
// window before the block then makes the window the whole history.
//
// A block is given room for the block maximum, or the frame's room left if
// that is less, never the room of the frames after it: a block that
// decompresses to more fails alike wherever it stands (libzstd: "Destination
// buffer is too small"), and is named by what it broke. The frame's header
// and checksum, for which libzstd writes nothing, are offered the output's
// room from `dst` on (`output_room`): what the headers asked to be
// allocated, as a harness that wraps libzstd counts it. libzstd checks a
// stated content size only after a last block that holds data; the count is
// checked here after every frame, whatever its last block.
size_t decode_frame(ZSTD_DCtx *dctx, std::span<const uint8_t> frame, const FrameExtent &extent, uint8_t *dst,
                    size_t output_room) {
    const size_t begun = ZSTD_decompressBegin(dctx);
    if (ZSTD_isError(begun)) refuse_code(begun);
    const uint8_t *prefix = dst;
    const unsigned long long window = extent.window;
    size_t at = 0, written = 0;
    for (;;) {
        const size_t next = ZSTD_nextSrcSizeToDecompress(dctx);
        if (next == 0) break;
        if (next > frame.size() - at) refuse(kTruncated);
        const ZSTD_nextInputType_e input = ZSTD_nextInputType(dctx);
        if (written > window && input == ZSTDnit_blockHeader) {
            ZSTD_insertBlock(dctx, prefix, 0);
            prefix = dst + written - window;
            ZSTD_insertBlock(dctx, prefix, static_cast<size_t>(window));
        }
        const size_t room = extent.content - written;
        const bool block = input == ZSTDnit_block || input == ZSTDnit_lastBlock;
        const size_t capacity = block ? std::min(room, extent.maximum) : output_room - written;
        const size_t got = ZSTD_decompressContinue(dctx, dst + written, capacity, frame.data() + at, next);
        if (ZSTD_isError(got)) {
            if (ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall)
                refuse(extent.stated && room < extent.maximum ? kMoreThanStated : kBlockOverMaximum);
            refuse_code(got);
        }
        written += got;
        at += next;
    }
    if (at != frame.size()) refuse("frame ends before its stated end");
    if (extent.stated && written != extent.content) refuse(kLessThanStated);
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
    // The headers first: they give the size of the output, allocated before
    // anything is decoded. The walk stops at the first frame whose headers are
    // faulty (or bytes that are not a frame); only the frames before it are
    // sized and decoded, each of which may raise its own fault, and the
    // header fault is raised if they all decode. So a frame's fault is named
    // the same whatever follows it, and nothing is allocated for the frames
    // past the fault. (Walking the frames again below costs a few bytes a
    // block; keeping their extents would cost an allocation.)
    size_t total = 0, whole = 0;  // whole: the bytes of the frames before the fault
    const char *header_fault = nullptr;
    while (whole < data.size()) {
        FrameExtent frame;
        header_fault = walk_frame(data.subspan(whole), frame);
        if (header_fault) break;
        total += frame.content;
        whole += frame.size;
    }
    if (whole == 0) refuse(header_fault);
    if (!dctx_) {
        dctx_ = ZSTD_createDCtx();
        if (!dctx_) throw std::bad_alloc();
    }
    out.grow_for(total);
    // Every frame's blocks are given the room its own headers give it, never
    // the buffer's capacity (which depends on what was decoded before) nor
    // the room of the frames after it.
    size_t written = 0;
    for (size_t at = 0; at < whole;) {
        FrameExtent frame;
        if (const char *fault = walk_frame(data.subspan(at), frame)) refuse(fault);  // walked above: never
        if (!frame.skippable)
            written += decode_frame(dctx_, data.subspan(at, frame.size), frame, out.data() + written, total - written);
        at += frame.size;
    }
    if (header_fault) refuse(header_fault);
    out.set_size(written);
}

}  // namespace vorn
