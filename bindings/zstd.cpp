// vorn_data_access.zstd: the package's Zstandard binding over the system
// libzstd. decompress() takes the bytes of a frame and returns the
// decompressed bytes; ZstdError reports data that does not decompress.
#include "support/support.h"
#include "vorn/errors.h"
#include "vorn/reader/zstd.h"


namespace nb = nanobind;

VORN_MODULE(zstd, m) {
    vorn::py::require_exceptions();
    // The binding's own error; core code that decompresses (the reader)
    // throws vorn::ZstdError, which becomes this class wherever it escapes.
    static nb::exception<vorn::ZstdError> zstd_error(m, "ZstdError");

    m.def(
        "decompress",
        [](nb::handle data) {
            vorn::py::BufferView view(data);
            // A context per call: calls may run at once in several threads.
            vorn::ByteBuffer out;
            {
                nb::gil_scoped_release release;
                vorn::ZstdDecoder decoder;
                decoder.decompress(view.span(), out);
            }
            return nb::bytes(reinterpret_cast<const char *>(out.data()), out.size());
        },
        nb::arg("data"),
        "Decompresses Zstandard data (frames with or without a stored content size).");
}
