// vorn_data_access.zstd: the package's Zstandard binding over the system
// libzstd. decompress() takes the bytes of a frame and returns the
// decompressed bytes; ZstdError reports data that does not decompress.
#include "support/support.h"
#include "vorn/errors.h"
#include "vorn/reader/zstd.h"


namespace nb = nanobind;

NB_MODULE(zstd, m) {
    vorn::py::require_exceptions();
    // The binding's own error; core code that decompresses (the reader)
    // throws vorn::ZstdError, which becomes this class wherever it escapes.
    static nb::exception<vorn::ZstdError> zstd_error(m, "ZstdError");

    m.def(
        "decompress",
        [](nb::handle data) {
            Py_buffer view;
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
            // A context per call: calls may run at once in several threads.
            vorn::ByteBuffer out;
            try {
                nb::gil_scoped_release release;
                vorn::ZstdDecoder decoder;
                decoder.decompress(std::span<const uint8_t>(static_cast<const uint8_t *>(view.buf),
                                                            static_cast<size_t>(view.len)),
                                   out);
            } catch (...) {
                PyBuffer_Release(&view);
                throw;
            }
            PyBuffer_Release(&view);
            return nb::bytes(reinterpret_cast<const char *>(out.data()), out.size());
        },
        nb::arg("data"),
        "Decompresses Zstandard data (frames with or without a stored content size).");
}
