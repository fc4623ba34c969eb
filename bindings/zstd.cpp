// vorn_data_access.zstd: the package's Zstandard binding over the system
// libzstd. decompress() takes the bytes of a frame and returns the
// decompressed bytes; ZstdError reports data that does not decompress.
#include "support/support.h"
#include "vorn/errors.h"
#include "vorn/reader/zstd.h"


namespace nb = nanobind;

namespace {
// The binding's error class, kept in the interpreter's state (support/kept.h).
constexpr const char *kZstdErrorKey = "vorn_data_access.zstd.ZstdError";
}  // namespace

VORN_MODULE(zstd, m, "vorn_data_access.exception") {
    vorn::py::require_exceptions();
    // The binding's own error; core code that decompresses (the reader)
    // throws vorn::ZstdError, which becomes this class wherever it escapes.
    // The translator finds the class in the interpreter's state.
    nb::object zstd_error = vorn::py::keep_exception_class(m, "ZstdError", kZstdErrorKey);
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const vorn::ZstdError &e) {
            vorn::py::set_kept_error(kZstdErrorKey, e.what());
        }
    });
    m.doc() =
        "Zstandard decompression over the system libzstd: decompress() for a caller's own data, and\n"
        "ZstdError, which the reading calls of modules access, qual and quan also raise when a\n"
        "compressed block of a data file does not decompress.";
    zstd_error.attr("__doc__") =
        "Zstandard data does not decompress: raised by decompress() and by any reading call that meets\n"
        "a damaged compressed block in a data file. The message is \"Zstandard data could not be\n"
        "decompressed: <reason>\". Derives directly from Exception, not from VornException.";

    m.def(
        "decompress",
        [](nb::handle data) {
            vorn::py::BufferView view(data);
            // A context per call: calls may run at once in several threads.
            vorn::ByteBuffer out;
            {
                // Taken back through the exit guard (support/parking.h).
                vorn::py::InterpreterReleased released;
                vorn::ZstdDecoder decoder;
                decoder.decompress(view.span(), out);
            }
            return nb::bytes(reinterpret_cast<const char *>(out.data()), out.size());
        },
        nb::arg("data"),
        "Decompresses Zstandard data (frames with or without a stored content size).\n\n"
        "data is any bytes-like object holding one or more frames back to back (skippable frames are\n"
        "passed over); returns the decompressed bytes. The answer depends on the data alone, and a\n"
        "frame that states its content size decompresses to exactly that many bytes. The window that\n"
        "a frame's header states may be up to 3.75 GiB, the largest below 4 GiB that it can state (a\n"
        "single-segment frame, whose window is its content, is taken whatever its size); each frame\n"
        "is decompressed whole, so the window costs no memory of its own. A match may reach back the\n"
        "window from the start of its block: one that reaches further back than the window from its\n"
        "own place, but not from the start of its block, is decoded from the frame's own content.\n\n"
        "Raises ZstdError for data that does not decompress: empty, damaged, cut short, followed by\n"
        "other bytes, of a pre-standard frame format, with a window of 4 GiB or more, with a block\n"
        "larger than its frame's block maximum (the smaller of its window and 128 KiB) or that\n"
        "decompresses to more, decompressing to more or fewer bytes than its stated content size, or\n"
        "with a match that reaches further back than its frame's window from the start of its block.\n"
        "The message names the first frame that does not decompress by the fault that this frame\n"
        "raises alone, whatever follows it (frames, bytes that are not a frame, a frame cut short): a\n"
        "fault of its headers, or one that shows while its blocks are decoded (\"Data corruption\n"
        "detected\", \"Restored data doesn't match checksum\", ...). Bytes that are not a frame, and a\n"
        "frame cut short by the end of the data, are named (\"Unknown frame descriptor\", \"frame is\n"
        "truncated\") when every frame before them decompresses.\n"
        "Raises TypeError for an object that is not bytes-like.");
}
