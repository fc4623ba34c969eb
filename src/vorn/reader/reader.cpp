#include "vorn/reader/reader.h"

#include "vorn/errors.h"
#include "vorn/reader/byte_planes.h"
#include "vorn/reader/zstd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace vorn {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Held file bytes in the usual case: the window and as much again, read
// ahead of it or kept behind it.
constexpr int64_t kHeldBytes = 2 * Reader::kDefaultBufferSize;

// Decompressed bytes worth keeping allocated for the next block.
constexpr size_t kKeepBlockBytes = 1 << 20;

[[noreturn]] void throw_os_error(int err, const std::string &path) {
    throw OSError(err, path, std::string(std::strerror(err)) + ": '" + path + "'");
}

template <class T>
T load_le(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof(T));  // x86-64 is little-endian
    return v;
}

const char kStringError[] = "String could not be read [Position: {AbsolutePosition}]";

// Checks UTF-8 the way Python's strict decoder does and reports the first
// error with the same start, end and reason.
void validate_utf8(std::span<const uint8_t> s) {
    const size_t n = s.size();
    size_t i = 0;
    auto fail = [&](size_t start, size_t end, const char *reason) {
        throw UnicodeDecodeError("utf-8", std::string(s.begin(), s.end()), start, end, reason);
    };
    while (i < n) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c < 0xC2 || c > 0xF4) fail(i, i + 1, "invalid start byte");
        const size_t need = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        for (size_t k = 1; k <= need; ++k) {
            if (i + k >= n) fail(i, n, "unexpected end of data");
            const uint8_t ch = s[i + k];
            bool ok = (ch & 0xC0) == 0x80;
            if (ok && k == 1) {
                if (c == 0xE0) ok = ch >= 0xA0;
                else if (c == 0xED) ok = ch < 0xA0;
                else if (c == 0xF0) ok = ch >= 0x90;
                else if (c == 0xF4) ok = ch < 0x90;
            }
            if (!ok) fail(i, i + k, "invalid continuation byte");
        }
        i += need + 1;
    }
}

void validate_ascii(std::span<const uint8_t> s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] >= 0x80)
            throw UnicodeDecodeError("ascii", std::string(s.begin(), s.end()), i, i + 1,
                                     "ordinal not in range(128)");
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and the file

Reader::Reader(const std::string &path) : path_(path) {
    struct stat st;
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
        throw VornError("File not found: " + path);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno, path);
    try {
        struct stat fst;
        if (::fstat(fd_, &fst) != 0) throw_os_error(errno, path);
        if (S_ISDIR(fst.st_mode)) throw_os_error(EISDIR, path);
        stream_length_ = static_cast<int64_t>(fst.st_size);
        small_ = stream_length_ < kDefaultBufferSize;
        held_.reset(static_cast<size_t>(small_ ? stream_length_ : kHeldBytes));
        held_.set_size(read_file(0, small_ ? stream_length_ : kDefaultBufferSize, held_.data()));
        held_from_ = 0;
        window_size_ = held_.size();
    } catch (...) {
        close();
        throw;
    }
}

Reader::~Reader() { close(); }

void Reader::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Reader::require_open() const {
    // Callers reach a reader through the VornFile that owns it, which closes
    // it by close(), at the end of its with block or when released: the
    // message names that cause, which the object reading cannot see.
    if (fd_ < 0) throw ValueError("read of closed file: the VornFile it was read from was closed or released");
}

size_t Reader::read_file(int64_t offset, int64_t count, uint8_t *out) {
    require_open();
    // Never more than the file holds from offset on.
    count = std::max<int64_t>(0, std::min(count, stream_length_ - offset));
    const size_t want = static_cast<size_t>(count);
    size_t got = 0;
    while (got < want) {
        ssize_t r = ::pread(fd_, out + got, want - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path_);
        }
        if (r == 0) break;  // the file shrank since it was opened
        got += static_cast<size_t>(r);
    }
    return got;
}

void Reader::load_window(int64_t start, int64_t count) {
    // Every step that can fail (an allocation, a file read) runs before the
    // held bytes, the window and the cursor change, so after an exception
    // (MemoryError included) the reader is exactly as it was. The one
    // exception: a failed read into storage being reused leaves an empty
    // window, which the next positioning reads afresh.
    const int64_t end = start + std::max<int64_t>(0, std::min(count, stream_length_ - start));
    // Held bytes stay within `limit`: two windows, or what this one read needs.
    const int64_t limit = std::max(kHeldBytes, end - start);
    const int64_t held_to = held_from_ + static_cast<int64_t>(held_.size());
    if (window_is_file_ && held_from_ <= start && start <= held_to) {
        const bool oversized = static_cast<int64_t>(held_.capacity()) > limit;
        // Drop what lies before the new window (and, after a read longer
        // than the bound, the storage beyond it).
        const bool drop_front = oversized || (end > held_to && end - held_from_ > limit);
        const int64_t from = drop_front ? start : held_from_;
        const int64_t keep = oversized ? std::min(held_to - from, limit) : held_to - from;
        const int64_t have_to = from + keep;
        // Read what is missing. For a default window, read on up to the
        // bound, so that the windows which follow in the file (as each block
        // is left) are served without a read each.
        int64_t fill_to = have_to;
        if (end > have_to) {
            fill_to = end;
            if (count == kDefaultBufferSize) fill_to = std::max(end, std::min(stream_length_, from + limit));
        }
        if (oversized || static_cast<int64_t>(held_.capacity()) < fill_to - from) {
            // New storage of `limit` bytes (enough: fill_to - from <= limit).
            ByteBuffer next;
            next.reset(static_cast<size_t>(limit));
            if (keep > 0) std::memcpy(next.data(), held_.data() + (from - held_from_), static_cast<size_t>(keep));
            const size_t got = read_file(have_to, fill_to - have_to, next.data() + keep);
            next.set_size(static_cast<size_t>(keep) + got);
            held_ = std::move(next);
            held_from_ = from;
        } else {
            // The storage is kept: nothing to allocate.
            held_.erase_front(static_cast<size_t>(from - held_from_));
            held_from_ = from;
            if (fill_to > have_to) {
                try {
                    const size_t got = read_file(have_to, fill_to - have_to, held_.data() + held_.size());
                    held_.set_size(held_.size() + got);
                } catch (...) {
                    window_size_ = 0;  // the old window may start before the kept bytes
                    throw;
                }
            }
        }
    } else {
        const int64_t n = end - start;
        const size_t capacity = static_cast<size_t>(count == kDefaultBufferSize ? limit : n);
        if (held_.can_keep(capacity, static_cast<size_t>(kHeldBytes))) {
            held_.clear();
            window_size_ = 0;
            held_from_ = start;
            window_is_file_ = true;
            held_.set_size(read_file(start, n, held_.data()));
        } else {
            ByteBuffer next;
            next.reset(capacity);
            next.set_size(read_file(start, n, next.data()));
            held_ = std::move(next);
            held_from_ = start;
            window_is_file_ = true;
        }
    }
    origin_ = start;
    window_size_ = static_cast<size_t>(
        std::max<int64_t>(0, std::min(end, held_from_ + static_cast<int64_t>(held_.size())) - start));
    local_ = 0;
}

void Reader::trim_block() noexcept {
    if (block_.capacity() > kKeepBlockBytes)
        block_.release();
    else
        block_.clear();
}

void Reader::set_version(int64_t major, int64_t minor, int64_t revision) {
    major_ = major;
    minor_ = minor;
    revision_ = revision;
}

void Reader::set_common_buffer(std::span<const uint8_t> bytes) {
    ByteBuffer &target = in_block_ ? block_ : held_;
    ByteBuffer next;
    next.reset(bytes.size());
    if (!bytes.empty()) std::memcpy(next.data(), bytes.data(), bytes.size());
    next.set_size(bytes.size());
    target = std::move(next);
    if (!in_block_) {
        held_from_ = origin_;
        window_size_ = bytes.size();
        window_is_file_ = false;
    }
}

// ---------------------------------------------------------------------------
// Window and cursor

int64_t Reader::available() const {
    const int64_t size = static_cast<int64_t>(buffer().size());
    return (local_ >= 0 && local_ < size) ? size - local_ : 0;
}

int64_t Reader::remaining_data() const {
    if (!in_block_ && !small_) {
        const int64_t pos = get_absolute_position();
        return pos < stream_length_ ? stream_length_ - pos : 0;
    }
    return available();
}

uint8_t Reader::peek_byte() const {
    if (available() < 1) throw IndexError("index out of range");
    return buffer()[static_cast<size_t>(local_)];
}

void Reader::require_bytes(int64_t n) const {
    if (available() < n) throw IndexError("index out of range");
}

void Reader::take_pair_or_fail() {
    if (available() < 2) {
        advance(2);
        throw IndexError("index out of range");
    }
}

void Reader::advance(int64_t n) {
    // The cursor may pass the end of the data but never overflows.
    const __int128 limit = static_cast<__int128>(kMax) - std::max<int64_t>(origin_, 0);
    const __int128 next = static_cast<__int128>(local_) + n;
    local_ = static_cast<int64_t>(next > limit ? limit : next);
}

void Reader::set_buffer(int64_t position, int64_t required_size, bool force_update_buffer) {
    if (position < 0 || position >= stream_length_) return;
    if (small_) {
        local_ = position;
        return;
    }
    if (required_size < 0) required_size = 0;
    const int64_t size = static_cast<int64_t>(buffer().size());
    if (!force_update_buffer && required_size == 0 && origin_ <= position &&
        position - origin_ + 20 < size) {
        local_ = position - origin_;
        return;
    }
    require_open();
    load_window(position, required_size != 0 ? required_size : kDefaultBufferSize);
    if (in_block_) {
        in_block_ = false;
        trim_block();
    }
}

void Reader::ensure_buffer(int64_t required_size) {
    if (small_ || in_block_ || required_size < 0) return;
    const int64_t size = static_cast<int64_t>(window_size_);
    if (local_ > size || required_size > size - local_) {
        set_buffer(get_absolute_position(), std::max(required_size, size), true);
    }
}

std::span<const uint8_t> Reader::get_bytes(int64_t size) {
    if (size < 0) return {};
    BlockFailureGuard guard(*this);
    ensure_buffer(size);
    const int64_t n = std::min(size, available());
    std::span<const uint8_t> out;
    if (n > 0) out = std::span<const uint8_t>(buffer().data() + local_, static_cast<size_t>(n));
    advance(size);
    return out;
}

void Reader::skip_bytes(int64_t size) {
    if (size <= 0) return;
    BlockFailureGuard guard(*this);
    // Like get_bytes without the copy: a run longer than the rest of the file
    // refills the window with what is left (read_file never reads more) and
    // the cursor moves past the end; the next read then fails there.
    ensure_buffer(size);
    advance(size);
}

// ---------------------------------------------------------------------------
// Zstandard blocks

void Reader::set_decompressed_buffer() {
    BlockFailureGuard guard(*this);
    const int32_t length = read_int32();
    if (length < 0)
        throw VornError("Zstandard block length is negative: " + std::to_string(length));
    std::span<const uint8_t> frame = get_bytes(length);
    const int64_t after = get_absolute_position();
    try {
        if (in_block_) {
            // Entered from inside a block: the frame lies in block_ itself.
            ByteBuffer data;
            zstd_.decompress(frame, data);
            block_ = std::move(data);
        } else {
            zstd_.decompress(frame, block_);
        }
    } catch (...) {
        if (!in_block_) trim_block();
        throw;
    }
    in_block_ = true;
    after_block_ = after;
    local_ = 0;
}

void Reader::reset_decompressed_buffer() {
    if (small_) {
        // The whole file is held beside the block; read it again only when
        // the buffer was replaced by hand.
        if (!window_is_file_) {
            ByteBuffer data;
            data.reset(static_cast<size_t>(stream_length_));
            data.set_size(read_file(0, stream_length_, data.data()));
            held_ = std::move(data);
            held_from_ = 0;
            window_size_ = held_.size();
            window_is_file_ = true;
        }
        origin_ = 0;
        local_ = after_block_;
    } else {
        const int64_t start = after_block_;
        const int64_t end = std::min(stream_length_, start + kDefaultBufferSize);
        if (start >= 0 && start < end) {
            // The new window comes from the held bytes as far as they reach;
            // the file is read only for what is missing (and then, as
            // always, only while it is open).
            if (!(window_is_file_ && origin_ <= start &&
                  end <= origin_ + static_cast<int64_t>(window_size_)))
                require_open();
            load_window(start, kDefaultBufferSize);
        } else {
            require_open();
            if (!window_is_file_) {
                held_.clear();
                held_from_ = start;
                window_is_file_ = true;
            }
            window_size_ = 0;
            origin_ = start;
            local_ = 0;
        }
    }
    in_block_ = false;
    trim_block();
}

void Reader::abandon_block() noexcept {
    if (!in_block_) return;
    try {
        reset_decompressed_buffer();
    } catch (...) {
        // Could not re-read the window: drop it, so the next positioning
        // reads the file afresh.
        in_block_ = false;
        trim_block();
        held_.release();
        held_from_ = small_ ? 0 : after_block_;
        window_size_ = 0;
        window_is_file_ = !small_;
        origin_ = small_ ? 0 : after_block_;
        local_ = small_ ? after_block_ : 0;
    }
}

// ---------------------------------------------------------------------------
// Tagged scalar values

bool Reader::is_tiny_uint() {
    BlockFailureGuard guard(*this);
    ensure_buffer(1);
    const uint8_t b = peek_byte();
    return (b & 0xC0) == 0 && (b & 0xF8) != 0x38;
}

uint8_t Reader::read_tiny_uint() {
    BlockFailureGuard guard(*this);
    ensure_buffer(1);
    const uint8_t b = peek_byte();
    if ((b & 0xC0) != 0) throw VornError("TinyUInt could not be read");
    advance(1);
    return b & 0x3F;
}

bool Reader::read_bool() {
    BlockFailureGuard guard(*this);
    ensure_buffer(1);
    const uint8_t b = peek_byte();
    if ((b & 0xF8) != 0x38) throw VornError("Boolean could not be read");
    advance(1);
    if ((b & 0x07) == 7) return true;
    if ((b & 0x07) == 6) return false;
    throw VornError("Boolean could not be read");
}

uint16_t Reader::read_vorn_symbol() {
    BlockFailureGuard guard(*this);
    ensure_buffer(2);
    const uint8_t b = peek_byte();
    if ((b & 0xF0) != 0x80) throw VornError("Vorn symbol could not be read");
    take_pair_or_fail();
    const uint16_t v = static_cast<uint16_t>(((b & 0x0F) << 8) | buffer()[local_ + 1]);
    advance(2);
    if (!is_symbol_value(v)) throw InvalidEnumValue(EnumKind::VornSymbols, v);
    return v;
}

void Reader::confirm_vorn_symbol(Symbol expected) {
    BlockFailureGuard guard(*this);
    if (read_vorn_symbol() != static_cast<uint16_t>(expected)) throw VornError("Vorn symbol error");
}

uint16_t Reader::read_mini_uint() {
    BlockFailureGuard guard(*this);
    ensure_buffer(2);
    const uint8_t b = peek_byte();
    if ((b & 0x90) != 0x90) throw VornError("MiniUInt could not be read");
    take_pair_or_fail();
    const uint16_t v = static_cast<uint16_t>(((b & 0x0F) << 8) | buffer()[local_ + 1]);
    advance(2);
    return v;
}

template <class T>
T Reader::read_fixed(uint8_t marker, const char *message) {
    BlockFailureGuard guard(*this);
    constexpr int64_t total = 1 + sizeof(T);
    ensure_buffer(total);
    if (peek_byte() != marker) throw VornError(message);
    require_bytes(total);
    const T v = load_le<T>(buffer().data() + local_ + 1);
    advance(total);
    return v;
}

int16_t Reader::read_int16() { return read_fixed<int16_t>(0xC0, "Int16 could not be read"); }
uint16_t Reader::read_uint16() { return read_fixed<uint16_t>(0xC1, "UInt16 could not be read"); }
int32_t Reader::read_int32() { return read_fixed<int32_t>(0xC2, "Int32 could not be read"); }
uint32_t Reader::read_uint32() { return read_fixed<uint32_t>(0xC3, "UInt32 could not be read"); }
int64_t Reader::read_int64() { return read_fixed<int64_t>(0xC4, "Int64 could not be read"); }
uint64_t Reader::read_uint64() { return read_fixed<uint64_t>(0xC5, "UInt64 could not be read"); }
double Reader::read_single() { return static_cast<double>(read_fixed<float>(0xC6, "Single could not be read")); }
double Reader::read_double() { return read_fixed<double>(0xC7, "Double could not be read"); }

uint32_t Reader::read_uint16_or_32() {
    BlockFailureGuard guard(*this);
    ensure_buffer(3);
    const uint8_t b = peek_byte();
    if (b == 0xC1) {
        require_bytes(3);
        const uint16_t v = load_le<uint16_t>(buffer().data() + local_ + 1);
        advance(3);
        return v;
    }
    if (b == 0xC3) {
        // A value cut short by the end of the data fails before anything is
        // consumed. Otherwise the four payload bytes are asked for on their
        // own, after the marker (which may refill the window from there).
        if (remaining_data() < 5) throw IndexError("index out of range");
        advance(1);
        ensure_buffer(4);
        require_bytes(4);
        const uint32_t v = load_le<uint32_t>(buffer().data() + local_);
        advance(4);
        return v;
    }
    throw VornError("UInt16/UInt32 could not be read");
}

DateTime Reader::read_datetime() {
    BlockFailureGuard guard(*this);
    ensure_buffer(9);
    if (peek_byte() != 0xD3) throw VornError("DateTime could not be read");
    require_bytes(9);
    const uint64_t word = load_le<uint64_t>(buffer().data() + local_ + 1);
    advance(9);
    return DateTimeParser::get_datetime(word);
}

// ---------------------------------------------------------------------------
// Tagged strings

std::string Reader::read_string() {
    BlockFailureGuard guard(*this);
    ensure_buffer(1);
    const uint8_t b0 = peek_byte();
    int64_t length = 0;
    bool utf8 = false;
    if ((b0 & 0xC0) == 0x40) {
        length = b0 & 0x3F;
        advance(1);
    } else if ((b0 & 0xF0) == 0xA0) {
        ensure_buffer(2);
        take_pair_or_fail();
        length = ((b0 & 0x07) << 8) | buffer()[local_ + 1];
        advance(2);
        utf8 = (b0 & 0x08) != 0;
    } else if ((b0 & 0xF0) == 0xB0) {
        throw VornError(kStringError);
    } else {
        if ((b0 & 0xCA) == 0xC8 || (b0 & 0xCA) == 0xCA) {
            // Long forms: a 16- or 32-bit little-endian length after the
            // marker; a length cut short by the end of the data counts the
            // bytes that are there.
            const int64_t width = (b0 & 0xCA) == 0xC8 ? 2 : 4;
            advance(1);
            std::span<const uint8_t> len = get_bytes(width);
            uint64_t v = 0;
            for (size_t i = len.size(); i-- > 0;) v = (v << 8) | len[i];
            length = static_cast<int64_t>(v);
        }
        switch (b0 & 0x05) {
            case 0: utf8 = false; break;
            case 1: utf8 = true; break;
            default: throw VornError(kStringError);
        }
    }
    std::span<const uint8_t> text = get_bytes(length);
    if (utf8)
        validate_utf8(text);
    else
        validate_ascii(text);
    return std::string(text.begin(), text.end());
}

// ---------------------------------------------------------------------------
// Collections and skipping

template <class T>
std::vector<T> Reader::read_collection(uint8_t marker) {
    BlockFailureGuard guard(*this);
    ensure_buffer(1);
    if (peek_byte() != marker) throw VornError("Collection could not be read");
    advance(1);
    const int segments = read_tiny_uint();
    std::vector<T> out;
    constexpr int64_t s = sizeof(T);
    for (int seg = 0; seg < segments; ++seg) {
        const int32_t length = read_int32();
        int64_t n = length >= 0 ? length / s : 0;
        if (n > 0) out.reserve(out.size() + static_cast<size_t>(std::min(n, remaining_data() / s)));
        while (n > 0) {
            ensure_buffer(s);
            const int64_t avail = available();
            if (avail < s) {
                // A float is fetched whole and then unpacked, so its bytes
                // count as consumed; an integer cut short consumes nothing.
                if constexpr (std::is_floating_point_v<T>) {
                    advance(s);
                    throw StructError("unpack requires a buffer of 4 bytes");
                } else {
                    throw IndexError("index out of range");
                }
            }
            const int64_t m = std::min(n, avail / s);
            const uint8_t *p = buffer().data() + local_;
            for (int64_t i = 0; i < m; ++i) out.push_back(load_le<T>(p + i * s));
            advance(m * s);
            n -= m;
        }
    }
    return out;
}

std::vector<int32_t> Reader::read_int32_array() { return read_collection<int32_t>(0xE2); }
std::vector<int64_t> Reader::read_int64_array() { return read_collection<int64_t>(0xE4); }
std::vector<double> Reader::read_single_array() {
    std::vector<float> values = read_collection<float>(0xE6);
    return std::vector<double>(values.begin(), values.end());
}

void Reader::skip_object() {
    BlockFailureGuard guard(*this);
    ensure_buffer(1);
    const uint8_t b = peek_byte();
    if ((b & 0xE0) != 0xE0) {
        if ((b & 0x80) == 0) {
            advance(1);
            if ((b & 0xC0) != 0) skip_bytes(b & 0x3F);
        } else if ((b & 0xC0) == 0x80) {
            if ((b & 0xE0) == 0x80) {
                if ((b & 0xF0) == 0x80)
                    read_vorn_symbol();
                else
                    read_mini_uint();
            } else if ((b & 0xF0) == 0xA0) {
                read_string();
            }
            // 0xB0-0xBF: nothing to pass over.
        } else if ((b & 0xF0) == 0xC0) {
            switch (b) {
                case 0xC0: read_int16(); break;
                case 0xC1: read_uint16(); break;
                case 0xC2: read_int32(); break;
                case 0xC3: read_uint32(); break;
                case 0xC4: read_int64(); break;
                case 0xC5: read_uint64(); break;
                case 0xC6: read_single(); break;
                case 0xC7: read_double(); break;
                default: read_string(); break;
            }
        } else if (b == 0xD3) {
            read_datetime();
        } else {
            throw VornError("UnpackData: Unknown data type");
        }
    } else if (b <= 0xE7) {
        skip_collection();
    } else {
        throw VornError("UnpackData: Unknown data type");
    }
}

void Reader::skip_collection() {
    BlockFailureGuard guard(*this);
    advance(1);
    const int segments = read_tiny_uint();
    for (int seg = 0; seg < segments; ++seg) {
        const int32_t length = read_int32();
        if (length > 0) skip_bytes(length);
    }
}

// ---------------------------------------------------------------------------
// Byte planes and number transforms

std::vector<int32_t> Reader::read_compressed_int_array(std::span<const uint8_t> bytes, int64_t size) {
    if (size <= 0) return {};
    if (static_cast<uint64_t>(size) > bytes.size() / 4) throw IndexError("index out of range");
    const size_t n = static_cast<size_t>(size);
    std::vector<int32_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = plane_int32(bytes.data(), n, i);
    return out;
}

std::vector<int64_t> Reader::read_compressed_long_array(std::span<const uint8_t> bytes, int64_t size) {
    if (size <= 0) return {};
    if (static_cast<uint64_t>(size) > bytes.size() / 8) throw IndexError("index out of range");
    const size_t n = static_cast<size_t>(size);
    std::vector<int64_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = plane_int64(bytes.data(), n, i);
    return out;
}

std::vector<double> Reader::read_float_array(int64_t size) {
    if (size <= 0) return {};
    if (size > kMax / 8) throw std::bad_alloc();
    BlockFailureGuard guard(*this);
    const int64_t want = 4 * size;
    std::span<const uint8_t> bytes = get_bytes(want);
    if (static_cast<int64_t>(bytes.size()) != want)
        throw StructError("unpack requires a buffer of " + std::to_string(want) + " bytes");
    std::vector<double> out(static_cast<size_t>(size));
    for (int64_t i = 0; i < size; ++i) out[i] = static_cast<double>(load_le<float>(bytes.data() + 4 * i));
    return out;
}

int64_t Reader::convert_compression_ready_int_to_int(int64_t x) {
    if (x >= 0) {
        if (x % 2 == 0) return -(x / 2);
        return x / 2 + 1;
    }
    if (x % 2 == 0) return x / 2 + 2147483648LL;
    return -((x + 1) / 2) - 2147483648LL;
}

int64_t Reader::convert_int_to_compression_ready_int(int64_t v) {
    __int128 r;
    const __int128 w = v;
    if (w > 0)
        r = w > 1073741823 ? 2 * w - 4294967296LL : 2 * w - 1;
    else
        r = w < -1073741823 ? -2 * w - 1 - 4294967296LL : -2 * w;
    if (r > kMax || r < std::numeric_limits<int64_t>::min())
        throw OverflowError("Python int too large to convert to C long");
    return static_cast<int64_t>(r);
}

double Reader::get_sciex_mass(double bin_index, double ca, double t0, double resolution) {
    const double p = bin_index * resolution;
    const double d = p - t0;
    const double num = ca * d;
    return num * num;
}

void Reader::seek_record(FilePosition position, const char *what) {
    const std::optional<int64_t> at = position.as_int64();
    if (!at || *at < 0 || *at >= stream_length_)
        throw VornError(std::string(what) + " position " + position.text() + " is outside the file");
    set_buffer(*at);
}

}  // namespace vorn
