#include "vorn/reader/zstd.h"

#include "vorn/errors.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <new>
#include <string>

namespace vorn {

namespace {

// A context that had to take more memory than this (its stream buffers
// follow the frame's window size) is freed after use rather than kept.
constexpr size_t kKeepContextBytes = 1 << 20;

// Only frames of the Zstandard format and skippable frames are decompressed.
// libzstd also decodes the formats that came before it, whose decoders size
// their buffers from their own headers (tens of megabytes for a frame of a
// few bytes) and which no writer of these files produces: such a frame, at
// the start or behind other frames, is refused as libzstd refuses any other
// unknown frame. Whatever else is wrong is left to the decompression, which
// reports it as before.
void require_standard_frames(std::span<const uint8_t> data) {
    size_t at = 0;
    while (data.size() - at >= 4) {
        const uint8_t *p = data.data() + at;
        const uint32_t magic = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        if (magic != ZSTD_MAGICNUMBER && (magic & ZSTD_MAGIC_SKIPPABLE_MASK) != ZSTD_MAGIC_SKIPPABLE_START)
            throw ZstdError(std::string("Zstandard data could not be decompressed: ") +
                            ZSTD_getErrorString(ZSTD_error_prefix_unknown));
        const size_t size = ZSTD_findFrameCompressedSize(p, data.size() - at);
        if (ZSTD_isError(size) || size == 0) return;
        at += size;
    }
}

}  // namespace

ZstdDecoder::~ZstdDecoder() { release(); }

void ZstdDecoder::release() noexcept {
    if (dctx_) {
        ZSTD_freeDCtx(dctx_);
        dctx_ = nullptr;
    }
}

void ZstdDecoder::decompress(std::span<const uint8_t> frame, ByteBuffer &out) {
    require_standard_frames(frame);
    if (dctx_) {
        ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
    } else {
        dctx_ = ZSTD_createDCtx();
        if (!dctx_) throw std::bad_alloc();
    }
    struct Trim {
        ZstdDecoder &self;
        ~Trim() {
            if (self.dctx_ && ZSTD_sizeof_DCtx(self.dctx_) > kKeepContextBytes) self.release();
        }
    } trim{*this};

    out.clear();
    const size_t chunk = ZSTD_DStreamOutSize();
    if (!frame.empty()) {
        // First try one pass straight into the capacity the buffer already
        // has (a frame without a stated size included): no stream buffers,
        // no copy. A frame that states more than fits skips the attempt.
        // Whatever fails here is left to the stream below, which grows the
        // output and reports the error.
        if (out.capacity() < chunk) out.grow_for(chunk);
        const unsigned long long stated = ZSTD_getFrameContentSize(frame.data(), frame.size());
        if (stated == ZSTD_CONTENTSIZE_UNKNOWN || (stated != ZSTD_CONTENTSIZE_ERROR && stated <= out.capacity())) {
            const size_t got = ZSTD_decompressDCtx(dctx_, out.data(), out.capacity(), frame.data(), frame.size());
            if (!ZSTD_isError(got)) {
                out.set_size(got);
                return;
            }
            ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
        }
    }
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    for (;;) {
        // All the free capacity is offered at once: a frame whose stated
        // size fits in it is decompressed in a single pass by libzstd.
        if (out.capacity() - out.size() < chunk) out.grow_for(out.size() + chunk);
        ZSTD_outBuffer o{out.data() + out.size(), out.capacity() - out.size(), 0};
        const size_t hint = ZSTD_decompressStream(dctx_, &o, &in);
        if (ZSTD_isError(hint))
            throw ZstdError(std::string("Zstandard data could not be decompressed: ") + ZSTD_getErrorName(hint));
        out.set_size(out.size() + o.pos);
        if (hint == 0) {
            // A frame ended; further frames may follow back to back.
            if (in.pos == in.size) break;
            continue;
        }
        if (in.pos == in.size && o.pos < o.size)
            throw ZstdError(frame.empty() ? "Zstandard data could not be decompressed: no data"
                                          : "Zstandard data could not be decompressed: frame is truncated");
    }
}

}  // namespace vorn
