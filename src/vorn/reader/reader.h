// The one reader of an open data file: a window over the file (or the whole
// file when it is small), a cursor into it, Zstandard blocks whose
// decompressed bytes temporarily become the buffer, and the readers of every
// tagged value of the format.
//
// Errors (types of vorn/errors.h; the Python class each becomes in brackets):
//   - opening: a missing path VornError [VornException] "File not found: <path>";
//     a path that cannot be opened, measured or read OSError [the matching
//     OSError subclass, e.g. IsADirectoryError, PermissionError].
//   - a file read after close(): ValueError "read of closed file: the VornFile
//     it was read from was closed or released".
//   - value readers: a wrong marker VornError with the reader's fixed message
//     ("Int32 could not be read", ...); no byte at the cursor, or a
//     fixed-width payload cut short by the end of the data, IndexError
//     "index out of range" (nothing consumed); a symbol or MiniUInt whose
//     second byte is missing IndexError with both bytes counted as consumed.
//   - read_vorn_symbol: a value that names no symbol ValueError
//     "<v> is not a valid VornSymbols" (both bytes consumed).
//   - read_datetime: a date beyond the year 9999 ValueError
//     "year <y> is out of range" (nine bytes consumed).
//   - read_string: VornError "String could not be read [Position: {AbsolutePosition}]";
//     bad text bytes UnicodeDecodeError (text bytes consumed); a medium
//     header cut short by the end of the data IndexError (both bytes counted
//     as consumed).
//   - arrays: VornError "Collection could not be read"; an integer array
//     segment running past the end of the data IndexError (the cut value not
//     consumed); a float value cut short StructError [struct.error] "unpack
//     requires a buffer of 4 bytes" (its four bytes counted as consumed).
//   - skip_object: VornError "UnpackData: Unknown data type", or the error of
//     the reader it hands the value to.
//   - set_decompressed_buffer: VornError "Int32 could not be read" for a
//     missing length, VornError for a negative length, ZstdError
//     [vorn_data_access.zstd.ZstdError] for a frame that does not decompress,
//     std::bad_alloc [MemoryError].
//   - byte planes: IndexError "index out of range" for too few bytes;
//     read_float_array StructError "unpack requires a buffer of N bytes".
//
// While a Zstandard block is current, any exception thrown by a reader
// operation first returns the reader to the file state (just after the
// frame, as reset_decompressed_buffer does) and then propagates. Code outside
// this class that reads inside a block (decoders, index readers) gets the
// same by holding a Reader::BlockFailureGuard while it reads.
#pragma once

#include "vorn/reader/bits.h"
#include "vorn/reader/byte_buffer.h"
#include "vorn/reader/datetime.h"
#include "vorn/reader/file_position.h"
#include "vorn/reader/symbols.h"
#include "vorn/reader/zstd.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn {

// The file-format version as far as a reader knows it: the parts are empty
// until the file's header was read.
struct FormatVersion {
    std::optional<int64_t> major_version;
    std::optional<int64_t> minor_version;
};

class Reader {
public:
    // Size of a file window and the small-file threshold (256 KiB).
    static constexpr int64_t kDefaultBufferSize = 262144;

    // Opens the file at `path` and reads its first window (or the whole file
    // when it is smaller than kDefaultBufferSize). VornError "File not found: "
    // + path when the path does not exist; OSError when it cannot be opened,
    // measured or read. The file is closed again if opening fails halfway.
    explicit Reader(const std::string &path);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // --- the open file -------------------------------------------------------
    // True once close() was called.
    bool closed() const { return fd_ < 0; }
    // Closes the file; a second call does nothing. The current buffer stays
    // usable; anything that seeks or reads the file then fails (ValueError).
    void close() noexcept;

    // --- format version (set by the header reader) --------------------------
    // Stores the file-format version.
    void set_version(int64_t major, int64_t minor, int64_t revision);
    // The stored version parts; empty until set_version was called.
    std::optional<int64_t> major_version() const { return major_; }
    std::optional<int64_t> minor_version() const { return minor_; }
    std::optional<int64_t> revision_version() const { return revision_; }
    // The major and minor parts, for the record readers that depend on them.
    FormatVersion format_version() const { return {major_, minor_}; }

    // --- window, cursor and positions ---------------------------------------
    // origin + cursor: the absolute file offset while no block is current.
    int64_t get_absolute_position() const { return origin_ + local_; }
    // The file size taken at opening.
    int64_t get_file_channel_size() const { return stream_length_; }
    // The cursor: index of the next byte in the current buffer (may stand at
    // or beyond its end).
    int64_t local_position() const { return local_; }
    // Moves the cursor within the current buffer (no refill). Values are kept
    // within +-2^62 so that positions never overflow.
    void set_local_position(int64_t value) {
        constexpr int64_t bound = int64_t{1} << 62;
        local_ = value > bound ? bound : value < -bound ? -bound : value;
    }
    // File offset of common_buffer()[0] while the buffer holds file bytes.
    int64_t origin_of_local_position() const { return origin_; }
    // File offset just after the Zstandard block entered last (0 at first).
    int64_t after_decompressed_position() const { return after_block_; }
    // Always kDefaultBufferSize.
    int64_t default_buffer_size() const { return kDefaultBufferSize; }
    // True when the file is smaller than kDefaultBufferSize (held whole).
    bool is_small_file() const { return small_; }
    // True while a Zstandard block is current.
    bool in_block() const { return in_block_; }
    // The current buffer: the file window, the whole file, or the
    // decompressed bytes of the current block. Valid until the next call
    // that may refill or replace it.
    std::span<const uint8_t> common_buffer() const { return buffer(); }
    // Replaces the current buffer's bytes (cursor and origin unchanged).
    void set_common_buffer(std::span<const uint8_t> bytes);

    // Moves the cursor to the absolute file offset `position`. A position
    // below 0 or at or beyond the file size is ignored. A windowed file keeps
    // its window when force is false, required_size is 0 and more than 20
    // bytes of the window remain from position; otherwise it re-reads the
    // window at position with required_size bytes (kDefaultBufferSize when 0;
    // fewer at the end of the file). A negative required_size counts as 0.
    void set_buffer(int64_t position, int64_t required_size = 0, bool force_update_buffer = false);
    // Moves the cursor to the block or record at `position`, as
    // set_buffer(position) does, after checking that 0 <= position < the file
    // size: VornError "<what> position <p> is outside the file" otherwise,
    // <p> the exact position (set_buffer would ignore the position, and
    // reading would go on after the previous read).
    void seek_record(FilePosition position, const char *what);
    // Makes required_size bytes from the cursor present in a windowed file's
    // window, re-reading it from the cursor when needed. Does nothing for a
    // small file or while a block is current (a block's bytes are all there is).
    void ensure_buffer(int64_t required_size);
    // The next `size` bytes (fewer, or none, at the end of the data), and the
    // cursor moves on by `size`. A negative size returns nothing and does not
    // move the cursor. The view is valid until the next reader call.
    std::span<const uint8_t> get_bytes(int64_t size);
    // Moves the cursor on by `size` bytes, ensuring them first exactly as
    // get_bytes does (so the window state afterwards is the same); 0 or a
    // negative size does nothing.
    void skip_bytes(int64_t size);

    // --- Zstandard blocks ---------------------------------------------------
    // Enters the block at the cursor: a tagged int32 length L and a frame of
    // L bytes. The decompressed bytes become the buffer with the cursor at 0;
    // after_decompressed_position() becomes the offset just after the frame.
    // Errors: VornError "Int32 could not be read"; VornError for L < 0;
    // ZstdError for a frame that does not decompress (the reader then stays in
    // the file state, cursor just after the frame).
    void set_decompressed_buffer();
    // Leaves the block: back in the file state at after_decompressed_position().
    void reset_decompressed_buffer();
    // After a failure: leaves the current block if there is one (as
    // reset_decompressed_buffer), swallowing any error of its own.
    void abandon_block() noexcept;

    // Hold one while reading inside a block from outside this class: when an
    // exception leaves the guard's scope with a block current, the reader
    // returns to the file state before the exception propagates.
    class BlockFailureGuard {
    public:
        explicit BlockFailureGuard(Reader &reader)
            : reader_(reader), exceptions_(std::uncaught_exceptions()) {}
        ~BlockFailureGuard() {
            if (std::uncaught_exceptions() > exceptions_) reader_.abandon_block();
        }
        BlockFailureGuard(const BlockFailureGuard &) = delete;
        BlockFailureGuard &operator=(const BlockFailureGuard &) = delete;

    private:
        Reader &reader_;
        int exceptions_;
    };

    // --- tagged scalar values -----------------------------------------------
    // Peek: true for 0x00-0x37 (a property id) at the cursor; consumes nothing.
    // IndexError at the end of the data.
    bool is_tiny_uint();
    // 0x00-0x3F: the value b & 0x3F. VornError "TinyUInt could not be read".
    uint8_t read_tiny_uint();
    // 0x3F true, 0x3E false. VornError "Boolean could not be read" (0x38-0x3D
    // consume the marker first).
    bool read_bool();
    // Marker 0x80-0x8F and one byte: the 12-bit symbol value. VornError
    // "Vorn symbol could not be read"; ValueError for a value naming no symbol.
    uint16_t read_vorn_symbol();
    // Reads a symbol and checks it is `expected`: VornError "Vorn symbol error"
    // otherwise (the symbol stays consumed).
    void confirm_vorn_symbol(Symbol expected);
    // Any marker with bits 0x90 set, and one byte: 12-bit value 0-4095.
    // VornError "MiniUInt could not be read".
    uint16_t read_mini_uint();
    // 0xC0: VornError "Int16 could not be read".
    int16_t read_int16();
    // 0xC1: VornError "UInt16 could not be read".
    uint16_t read_uint16();
    // 0xC2: VornError "Int32 could not be read".
    int32_t read_int32();
    // 0xC3: VornError "UInt32 could not be read".
    uint32_t read_uint32();
    // 0xC1 or 0xC3: VornError "UInt16/UInt32 could not be read".
    uint32_t read_uint16_or_32();
    // 0xC4: VornError "Int64 could not be read".
    int64_t read_int64();
    // 0xC5: VornError "UInt64 could not be read".
    uint64_t read_uint64();
    // 0xC6, binary32 widened exactly: VornError "Single could not be read".
    double read_single();
    // 0xC7: VornError "Double could not be read".
    double read_double();
    // 0xD3 and a tick word: VornError "DateTime could not be read"; ValueError
    // beyond the year 9999 (nine bytes consumed).
    DateTime read_datetime();

    // --- tagged strings -----------------------------------------------------
    // One tagged text, decoded and validated (ASCII or UTF-8), as UTF-8.
    std::string read_string();

    // --- collections and skipping -------------------------------------------
    // 0xE2: the values of every segment, flattened.
    std::vector<int32_t> read_int32_array();
    // 0xE4.
    std::vector<int64_t> read_int64_array();
    // 0xE6: binary32 values widened exactly.
    std::vector<double> read_single_array();
    // Passes over one whole tagged value of any type.
    void skip_object();
    // Passes over one collection; expects the cursor on its marker (untested).
    void skip_collection();

    // --- byte-plane arrays and number transforms ----------------------------
    // n signed 32-bit integers from four byte planes (most significant plane
    // first). IndexError "index out of range" when bytes holds fewer than 4n.
    static std::vector<int32_t> read_compressed_int_array(std::span<const uint8_t> bytes, int64_t size);
    // n signed 64-bit integers from eight byte planes; IndexError as above.
    static std::vector<int64_t> read_compressed_long_array(std::span<const uint8_t> bytes, int64_t size);
    // n little-endian binary32 values at the cursor, widened; the cursor moves
    // by 4n. StructError "unpack requires a buffer of 4n bytes" when fewer
    // remain. A negative size is treated as 0.
    std::vector<double> read_float_array(int64_t size);
    // Code of the signed-intensity transform to its value.
    static int64_t convert_compression_ready_int_to_int(int64_t code);
    // Value to its code (the inverse; unused by the decoders).
    static int64_t convert_int_to_compression_ready_int(int64_t value);
    // (ca * (bin_index * resolution - t0))^2, rounded step by step.
    static double get_sciex_mass(double bin_index, double ca, double t0, double resolution);

    // --- helpers owned by the reader ----------------------------------------
    const IntegerBitConverter &convert_uint_6() const { return convert_uint_6_; }
    const IntegerBitConverter &convert_uint_11() const { return convert_uint_11_; }
    const IntegerBitConverter &convert_uint_12() const { return convert_uint_12_; }
    const DateTimeParser &datetime_parser() const { return datetime_parser_; }

private:
    // The current buffer: the block's bytes, or the window, a view of
    // window_size_ held bytes from the file offset origin_.
    std::span<const uint8_t> buffer() const {
        if (in_block_) return block_.span();
        if (window_size_ == 0) return {};
        return {held_.data() + (origin_ - held_from_), window_size_};
    }
    // Bytes left in the current buffer from the cursor (0 when beyond its end).
    int64_t available() const;
    // Bytes of the data that remain from the cursor: the rest of the file in
    // the file state of a windowed file, else of the current buffer.
    int64_t remaining_data() const;
    // The byte at the cursor; IndexError when there is none.
    uint8_t peek_byte() const;
    // Requires n bytes at the cursor (after ensure_buffer(n)); IndexError when
    // fewer are there.
    void require_bytes(int64_t n) const;
    // A symbol, a MiniUInt and a medium string header are fetched as one
    // pair of bytes from which a bit field is cut: when the second byte is
    // missing (end of the data), both count as consumed and IndexError is
    // raised. Returns when both bytes are at the cursor.
    void take_pair_or_fail();
    // Moves the cursor on by n bytes without overflowing.
    void advance(int64_t n);
    // Reads up to `count` bytes at file offset `offset` to `out`; returns
    // how many were read (fewer only where the file ends).
    size_t read_file(int64_t offset, int64_t count, uint8_t *out);
    // Makes the window the file bytes from `start` (0 <= start), `count` of
    // them or fewer where the file ends, with origin_ = start and the cursor
    // at 0. Bytes already held are neither read again nor copied; only what
    // is missing is read from the file.
    void load_window(int64_t start, int64_t count);
    // Throws ValueError "read of closed file: the VornFile it was read from
    // was closed or released" once the file is closed.
    void require_open() const;
    // After a block: frees its storage when it grew beyond what is worth
    // keeping for the next block.
    void trim_block() noexcept;
    // One fixed-width value: marker, then sizeof(T) little-endian bytes.
    template <class T>
    T read_fixed(uint8_t marker, const char *message);
    // One collection of T values under `marker`.
    template <class T>
    std::vector<T> read_collection(uint8_t marker);

    std::string path_;
    int fd_ = -1;
    int64_t local_ = 0;
    int64_t origin_ = 0;
    int64_t after_block_ = 0;
    int64_t stream_length_ = 0;
    bool small_ = false;
    bool in_block_ = false;
    // Held file bytes: held_ holds the file from offset held_from_ on (the
    // whole file when small). The window is a view into them; they may reach
    // before and beyond it, up to 2 * kDefaultBufferSize in all (more only
    // when a single read asks for more).
    ByteBuffer held_;
    int64_t held_from_ = 0;
    size_t window_size_ = 0;      // bytes in the window, from origin_
    bool window_is_file_ = true;  // held_ holds file bytes (not replaced by hand)
    ByteBuffer block_;            // decompressed bytes of the current block
    ZstdDecoder zstd_;            // kept between blocks
    IntegerBitConverter convert_uint_6_{6};
    IntegerBitConverter convert_uint_11_{11};
    IntegerBitConverter convert_uint_12_{12};
    DateTimeParser datetime_parser_;
    std::optional<int64_t> major_, minor_, revision_;
};

}  // namespace vorn
