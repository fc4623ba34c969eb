#include "vorn/reader/zstd.h"

#include "vorn/errors.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

namespace vorn {

namespace {

struct DctxDeleter {
    void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

std::vector<uint8_t> zstd_decompress(std::span<const uint8_t> frame) {
    std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
    if (!dctx) throw std::bad_alloc();

    const size_t chunk = ZSTD_DStreamOutSize();
    std::vector<uint8_t> out;
    size_t used = 0;
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    size_t hint = 1;  // non-zero while a frame is unfinished
    for (;;) {
        if (out.size() - used < chunk) {
            // Grow geometrically, but only as output is actually produced.
            size_t want = used + chunk;
            if (out.capacity() < want) out.reserve(std::max(want, out.capacity() * 2));
            out.resize(want);
        }
        ZSTD_outBuffer o{out.data() + used, out.size() - used, 0};
        hint = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(hint))
            throw ZstdError(std::string("Zstandard data could not be decompressed: ") +
                            ZSTD_getErrorName(hint));
        used += o.pos;
        if (hint == 0) {
            // A frame ended; further frames may follow back to back.
            if (in.pos == in.size) break;
            continue;
        }
        if (in.pos == in.size && o.pos < o.size)
            throw ZstdError(frame.empty() ? "Zstandard data could not be decompressed: no data"
                                          : "Zstandard data could not be decompressed: frame is truncated");
    }
    out.resize(used);
    out.shrink_to_fit();
    return out;
}

}  // namespace vorn
