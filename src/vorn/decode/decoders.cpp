#include "vorn/decode/decoders.h"

#include "vorn/decode/numbers.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <string>

namespace vorn::decode {

namespace {

[[noreturn]] void bad_spectrum_option(unsigned option) {
    throw VornError("Spectrum compression option is not correct. Value = " + std::to_string(option));
}
[[noreturn]] void bad_chromatogram_option(unsigned option) {
    throw VornError("Chromatogram compression option is not correct. Value = " + std::to_string(option));
}
[[noreturn]] void bad_intensity_option(unsigned option) {
    throw VornError("Spectrum Intensity option is not correct. Value = " + std::to_string(option));
}
[[noreturn]] void bad_count(int64_t n) {
    throw VornError("Number of points does not fit the stored data. Value = " + std::to_string(n));
}

// The largest expanded count of a re-inserting SCIEX segment (2^24 points).
constexpr int64_t kMaxOriginalPoints = int64_t{1} << 24;

// Bytes of the data that remain from the cursor: the rest of the current
// block, or the rest of the file.
int64_t remaining(const Reader &r) {
    int64_t left = r.in_block()
                       ? static_cast<int64_t>(r.common_buffer().size()) - r.local_position()
                       : r.get_file_channel_size() - r.get_absolute_position();
    return left > 0 ? left : 0;
}

// Checks that n points of `width` bytes each are stored from the cursor.
void check_count(const Reader &r, int64_t n, int64_t width) {
    if (n < 0 || n * width > remaining(r)) bad_count(n);
}

// The next n * width bytes, after checking that they exist. Inside a block
// (or a file held whole) this is a view of the buffer itself; otherwise the
// reader's window is refilled, and the view lasts until the next reader call.
std::span<const uint8_t> take(Reader &r, int64_t n, int64_t width) {
    check_count(r, n, width);
    const int64_t size = n * width;
    if (r.in_block() || r.is_small_file()) {
        auto buf = r.common_buffer();
        const int64_t at = r.local_position();
        if (at < 0 || at + size > static_cast<int64_t>(buf.size())) bad_count(n);
        r.set_local_position(at + size);
        return buf.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(size));
    }
    auto bytes = r.get_bytes(size);
    if (static_cast<int64_t>(bytes.size()) != size) bad_count(n);
    return bytes;
}

void decode_float32s(const uint8_t *p, std::size_t n, double *out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = load_float32(p + 4 * i);
}

// Encodings 40 and 41 (and the chromatogram twins 45 and 46): n, n float32
// x values, n float32 intensities.
void read_float32_pairs(Reader &r, Points &out) {
    const int64_t n = r.read_int32();
    check_count(r, n, 8);
    const std::size_t at = out.grow(static_cast<std::size_t>(n));
    auto xs = take(r, n, 4);
    decode_float32s(xs.data(), static_cast<std::size_t>(n), out.x.data() + at);
    auto ys = take(r, n, 4);
    decode_float32s(ys.data(), static_cast<std::size_t>(n), out.y.data() + at);
}

// Encoding 50: n, n float64 m/z values, n float64 intensities.
void read_float64_pairs(Reader &r, Points &out) {
    const int64_t n = r.read_int32();
    auto bytes = take(r, n, 16);
    const std::size_t at = out.grow(static_cast<std::size_t>(n));
    const uint8_t *xs = bytes.data(), *ys = bytes.data() + 8 * n;
    for (int64_t i = 0; i < n; ++i) {
        out.x[at + i] = load_float64(xs + 8 * i);
        out.y[at + i] = load_float64(ys + 8 * i);
    }
}

// Encodings 42 and 43: three doubles, n, raw int32 index differences and
// float32 intensities; the m/z comes from the running bin index.
template <bool Sciex>
void read_calibrated(Reader &r, Points &out) {
    const double a = r.read_double();
    const double b = r.read_double();
    const double c = r.read_double();
    const int64_t n = r.read_int32();
    auto bytes = take(r, n, 8);
    const std::size_t at = out.grow(static_cast<std::size_t>(n));
    const uint8_t *diffs = bytes.data(), *ys = bytes.data() + 4 * n;
    int64_t index = 0;
    for (int64_t j = 0; j < n; ++j) {
        index += load_int32(diffs + 4 * j);
        const double i = static_cast<double>(index);
        out.x[at + j] = Sciex ? Reader::get_sciex_mass(i, a, b, c) : quadratic_mass(i, a, b, c);
        out.y[at + j] = load_float32(ys + 4 * j);
    }
}

// Intensity column of byte-plane integers: unscaled (converted to the
// nearest double) or divided by 10^power. 32-bit values are exact doubles, so
// for powers up to 22 one double division is the correctly rounded quotient.
void decode_intensities(const uint8_t *planes, std::size_t n, bool wide, bool scaled, unsigned power,
                        double *out) {
    if (!wide) {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(plane_int32(planes, n, i));
        if (scaled && power > 0) {
            if (power <= 22) {
                const double div = kExactPow10[power];
                for (std::size_t i = 0; i < n; ++i) out[i] = out[i] / div;
            } else {
                for (std::size_t i = 0; i < n; ++i) out[i] = div_pow10(static_cast<int64_t>(out[i]), power);
            }
        }
        return;
    }
    if (scaled) {
        for (std::size_t i = 0; i < n; ++i) out[i] = div_pow10(plane_int64(planes, n, i), power);
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(plane_int64(planes, n, i));
    }
}

// A per-thread scratch array of 32-bit values, grown as needed and never
// shrunk (a decode needs one column of the largest segment seen).
int32_t *scratch32(std::size_t n) {
    thread_local std::unique_ptr<int32_t[]> data;
    thread_local std::size_t capacity = 0;
    if (capacity < n) {
        data.reset(new int32_t[n]);
        capacity = n;
    }
    return data.get();
}

// Running sums of a 32-bit delta column, kept as 64-bit integers in the bit
// patterns of `out` (which the caller then converts in place). Returns the
// largest magnitude of a sum, or 0 when fewer than 2^20 deltas make every sum
// smaller than 2^51 anyway.
uint64_t running_sums32(const uint8_t *planes, std::size_t n, double *out) {
    // The planes first, in a loop of independent values that vectorises;
    // then the sums, a chain of additions.
    int32_t *d = scratch32(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = plane_int32(planes, n, i);
    int64_t sum = 0;  // n 32-bit deltas cannot leave 64 bits
    if (n < (std::size_t{1} << 20)) {
        for (std::size_t i = 0; i < n; ++i) {
            sum += d[i];
            out[i] = std::bit_cast<double>(sum);
        }
        return 0;
    }
    int64_t lo = 0, hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += d[i];
        lo = sum < lo ? sum : lo;
        hi = sum > hi ? sum : hi;
        out[i] = std::bit_cast<double>(sum);
    }
    const uint64_t neg = static_cast<uint64_t>(0) - static_cast<uint64_t>(lo);
    return neg > static_cast<uint64_t>(hi) ? neg : static_cast<uint64_t>(hi);
}

// Delta-coded byte-plane column: the running sum divided by 10^power.
void decode_scaled_sums(const uint8_t *planes, std::size_t n, bool wide, unsigned power, double *out) {
    if (!wide) {
        const uint64_t largest = running_sums32(planes, n, out);
        if (largest < static_cast<uint64_t>(kTwo51) && power <= 22) {
            const double div = kExactPow10[power];
            for (std::size_t i = 0; i < n; ++i) out[i] = small_int_to_double(std::bit_cast<int64_t>(out[i])) / div;
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = div_pow10(std::bit_cast<int64_t>(out[i]), power);
        }
        return;
    }
    i128 sum = 0;  // 64-bit deltas: the exact sum may leave 64 bits
    for (std::size_t i = 0; i < n; ++i) {
        sum += plane_int64(planes, n, i);
        out[i] = div_pow10(sum, power);
    }
}

// Bin indexes from a 32-bit delta column, turned into m/z values by `mass`.
template <class Mass>
void decode_calibrated_bins(const uint8_t *planes, std::size_t n, double *out, Mass &&mass) {
    const uint64_t largest = running_sums32(planes, n, out);
    if (largest < static_cast<uint64_t>(kTwo51)) {
        for (std::size_t i = 0; i < n; ++i) out[i] = mass(small_int_to_double(std::bit_cast<int64_t>(out[i])));
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = mass(static_cast<double>(std::bit_cast<int64_t>(out[i])));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Efficient payloads

void read_zstd_efficient_spectrum(Reader &r, Points &out) {
    const unsigned option = r.read_tiny_uint();
    unsigned pm = 0, pi = 0;
    if (option <= 1) {
        pm = r.read_uint16();
    } else if (option >= 4 && option <= 7) {
        pm = r.read_tiny_uint();
        pi = r.read_tiny_uint();
    } else if (option > 7) {
        bad_spectrum_option(option);
    }
    const int64_t n = r.read_int32();
    const bool wide_mz = option >= 6, wide_int = (option % 2) == 1;
    auto bytes = take(r, n, (wide_mz ? 8 : 4) + (wide_int ? 8 : 4));
    const std::size_t at = out.grow(static_cast<std::size_t>(n));
    const std::size_t un = static_cast<std::size_t>(n);
    const uint8_t *mz = bytes.data();
    const uint8_t *in = bytes.data() + (wide_mz ? 8 : 4) * un;
    if (option == 2 || option == 3)
        decode_float32s(mz, un, out.x.data() + at);
    else
        decode_scaled_sums(mz, un, wide_mz, pm, out.x.data() + at);
    decode_intensities(in, un, wide_int, option >= 4, pi, out.y.data() + at);
}

void read_efficient_mz_compressed_spectrum(Reader &r, Points &out) {
    const unsigned option = r.read_tiny_uint();
    unsigned p = 0;
    if (option == 2 || option == 3) p = r.read_tiny_uint();
    const double a = r.read_double();
    const double b = r.read_double();
    const double c = r.read_double();
    const int64_t n = r.read_int32();
    if (option > 3) {
        take(r, n, 4);  // the delta array comes before the option is examined
        bad_spectrum_option(option);
    }
    const bool wide = (option % 2) == 1;
    auto bytes = take(r, n, 4 + (wide ? 8 : 4));
    const std::size_t un = static_cast<std::size_t>(n);
    const std::size_t at = out.grow(un);
    decode_calibrated_bins(bytes.data(), un, out.x.data() + at,
                           [=](double i) { return quadratic_mass(i, a, b, c); });
    decode_intensities(bytes.data() + 4 * un, un, wide, option >= 2, p, out.y.data() + at);
}

void read_efficient_sciex_spectrum(Reader &r, Points &out) {
    const unsigned option = r.read_tiny_uint();
    unsigned p = 0;
    if (option > 3 && option < 8) p = r.read_tiny_uint();
    const double a = r.read_double();
    const double b = r.read_double();
    const double c = r.read_double();
    const int64_t n = r.read_int32();
    if (option > 7) bad_spectrum_option(option);
    const bool reinsert = option == 0 || option == 1 || option == 4 || option == 5;
    const bool wide = (option % 2) == 1, scaled = option >= 4;
    int64_t full = 0, step = 0;
    if (reinsert) {
        full = r.read_int32();
        step = r.read_int32();
    }
    auto bytes = take(r, n, 4 + (wide ? 8 : 4));
    const std::size_t un = static_cast<std::size_t>(n);
    const uint8_t *deltas = bytes.data(), *in = bytes.data() + 4 * un;
    auto intensity_of = [&](std::size_t k) -> int64_t {
        return wide ? plane_int64(in, un, k) : int64_t{plane_int32(in, un, k)};
    };
    auto to_intensity = [&](int64_t v) {
        return scaled ? div_pow10(v, p) : static_cast<double>(v);
    };

    if (!reinsert) {
        const std::size_t at = out.grow(un);
        decode_calibrated_bins(deltas, un, out.x.data() + at,
                               [=](double i) { return Reader::get_sciex_mass(i, a, b, c); });
        decode_intensities(in, un, wide, scaled, p, out.y.data() + at);
        return;
    }

    // Zero points go back around every run of stored points. The expanded
    // count must hold what re-insertion writes (else IndexError, as writing
    // past the expanded lists would). Entries past the written ones stay 0:
    // points at the last bin index with intensity 0, which need no scratch
    // arrays. A count above kMaxOriginalPoints is refused, so that a few
    // stored bytes cannot ask for an unbounded result.
    if (un < 1) throw IndexError("list index out of range");
    int64_t written = static_cast<int64_t>(un) + 2;
    for (std::size_t j = 1; j < un; ++j)
        if (plane_int32(deltas, un, j) > step) written += 2;
    if (full < written) throw IndexError("list assignment index out of range");
    if (full > kMaxOriginalPoints)
        throw VornError("Original number of points does not fit the stored data. Value = " +
                        std::to_string(full));
    const std::size_t wn = static_cast<std::size_t>(written), total = static_cast<std::size_t>(full);
    std::vector<int64_t> e(wn), jv(wn);
    add_zero(
        step, un, [&](std::size_t j) { return int64_t{plane_int32(deltas, un, j)}; }, intensity_of,
        [&](std::size_t w, int64_t v) { e[w] = v; }, [&](std::size_t w, int64_t v) { jv[w] = v; });
    const std::size_t at = out.grow(total);
    i128 index = 0;
    for (std::size_t k = 0; k < wn; ++k) {
        index += e[k];
        out.x[at + k] = Reader::get_sciex_mass(int_to_double(index), a, b, c);
        out.y[at + k] = to_intensity(jv[k]);
    }
    if (wn < total) {
        const double x = Reader::get_sciex_mass(int_to_double(index), a, b, c), y = to_intensity(0);
        std::fill(out.x.data() + at + wn, out.x.data() + at + total, x);
        std::fill(out.y.data() + at + wn, out.y.data() + at + total, y);
    }
}

void read_efficient_agilent_spectrum(Reader &r, Points &out) {
    const unsigned option = r.read_tiny_uint();
    const unsigned p1 = r.read_tiny_uint();
    const unsigned p2 = r.read_tiny_uint();
    const int64_t t0 = r.read_int32();
    const int64_t min_diff = r.read_int32();
    const int64_t n = r.read_int32();
    double c[10];
    {
        if (remaining(r) < 80) throw VornError("Calibration coefficients do not fit the stored data");
        auto raw = take(r, 10, 8);
        for (int k = 0; k < 10; ++k) c[k] = load_float64(raw.data() + 8 * k);
    }
    if (option > 1) {
        take(r, n, 4);  // the index array comes before the option is examined
        bad_spectrum_option(option);
    }
    const bool wide = option == 1;
    auto bytes = take(r, n, 4 + (wide ? 8 : 4));
    const std::size_t un = static_cast<std::size_t>(n);
    const std::size_t at = out.grow(un);
    const uint8_t *idx = bytes.data();
    i128 total = t0;
    for (std::size_t i = 0; i < un; ++i) {
        if (i != 0) total += static_cast<i128>(min_diff * int64_t{plane_int32(idx, un, i)});
        out.x[at + i] = agilent_mass(div_pow10(total, p1), c);
    }
    decode_intensities(bytes.data() + 4 * un, un, wide, true, p2, out.y.data() + at);
}

// ---------------------------------------------------------------------------
// Chromatogram and DAD payloads

namespace {

void read_efficient_chromatogram(Reader &r, Points &out) {
    const unsigned option = r.read_tiny_uint();
    if (option > 9) bad_chromatogram_option(option);
    unsigned prt = 0, pi = 0;
    if (option <= 1) {
        prt = r.read_uint16();
    } else if (option == 4) {
        prt = r.read_uint16();
        pi = r.read_uint16();
    } else if (option >= 5) {
        prt = r.read_tiny_uint();
        pi = r.read_tiny_uint();
    }
    const int64_t n = r.read_int32();
    const bool float_rt = option == 2 || option == 3;
    const bool wide_rt = option == 7 || option == 8;
    const bool wide_int = option == 1 || option == 3 || option == 6 || option == 8;
    auto bytes = take(r, n, (wide_rt ? 8 : 4) + (wide_int ? 8 : 4));
    const std::size_t un = static_cast<std::size_t>(n);
    const std::size_t at = out.grow(un);
    const uint8_t *rt = bytes.data(), *in = bytes.data() + (wide_rt ? 8 : 4) * un;
    if (float_rt)
        decode_float32s(rt, un, out.x.data() + at);
    else
        decode_scaled_sums(rt, un, wide_rt, prt, out.x.data() + at);
    if (option == 9) {
        int64_t sum = 0;  // mapped values lie within 32 bits: n of them fit 64
        for (std::size_t j = 0; j < un; ++j) {
            sum += Reader::convert_compression_ready_int_to_int(plane_int32(in, un, j));
            out.y[at + j] = div_pow10(sum, pi);
        }
    } else {
        decode_intensities(in, un, wide_int, option >= 4, pi, out.y.data() + at);
    }
}

// A DAD segment's stored intensities: n values in the entered block, as
// little-endian float32 values or as byte planes of integers.
struct DadColumn {
    std::size_t n = 0;
    const uint8_t *bytes = nullptr;
    bool planes = false;  // byte planes; else float32 values
    bool wide = false;    // 64-bit planes; else 32-bit
    bool scaled = false;  // divided by 10^power
    unsigned power = 0;

    // Converts the values from .. from + count - 1 (from + count <= n) to
    // out[0 .. count - 1].
    void decode(std::size_t from, std::size_t count, double *o) const {
        const uint8_t *const p = bytes;
        const std::size_t un = n;
        if (!planes) {
            decode_float32s(p + 4 * from, count, o);
        } else if (!wide && scaled && power > 0 && power <= 22) {
            // 32-bit values are exact doubles: one division is the
            // correctly rounded quotient. In one loop with the gathering of
            // the planes, so that both overlap.
            const double div = kExactPow10[power];
            for (std::size_t i = 0; i < count; ++i) o[i] = static_cast<double>(plane_int32(p, un, from + i)) / div;
        } else if (!wide) {
            for (std::size_t i = 0; i < count; ++i) o[i] = static_cast<double>(plane_int32(p, un, from + i));
            if (scaled && power > 0)  // powers above 22: not an exact double divisor
                for (std::size_t i = 0; i < count; ++i) o[i] = div_pow10(static_cast<int64_t>(o[i]), power);
        } else if (scaled) {
            for (std::size_t i = 0; i < count; ++i) o[i] = div_pow10(plane_int64(p, un, from + i), power);
        } else {
            for (std::size_t i = 0; i < count; ++i) o[i] = static_cast<double>(plane_int64(p, un, from + i));
        }
    }
};

// Encoding 51: n, n float32 intensities.
DadColumn read_dad_float32s(Reader &r) {
    const int64_t n = r.read_int32();
    return {.n = static_cast<std::size_t>(n), .bytes = take(r, n, 4).data()};
}

// Encoding 55: option, the power of ten when scaled, n, byte planes.
DadColumn read_dad_planes(Reader &r) {
    const unsigned option = r.read_tiny_uint();
    unsigned power = 0;
    if (option > 1 && option < 4) power = r.read_tiny_uint();
    const int64_t n = r.read_int32();
    if (option > 3) bad_intensity_option(option);
    const bool wide = (option % 2) == 1;
    return {.n = static_cast<std::size_t>(n),
            .bytes = take(r, n, wide ? 8 : 4).data(),
            .planes = true,
            .wide = wide,
            .scaled = option >= 2,
            .power = power};
}

// ---------------------------------------------------------------------------
// Segment encodings: for each stored encoding symbol of a record, whether its
// payload is a Zstandard block and which reader decodes the payload.

template <class Read>
struct Encoding {
    Symbol symbol;
    bool compressed;
    Read read;
};
using PointEncoding = Encoding<void (*)(Reader &, Points &)>;
using DadEncoding = Encoding<DadColumn (*)(Reader &)>;

constexpr PointEncoding kSpectrumEncodings[] = {
    {Symbol::SPECTRUM_NO_COMPRESSION, false, read_float32_pairs},
    {Symbol::SPECTRUM_ZSTD_COMPRESSION, true, read_float32_pairs},
    {Symbol::SPECTRUM_MZ_AND_ZSTD_COMPRESSION, true, read_calibrated<false>},
    {Symbol::SPECTRUM_BY_SCIEX_FORMAT, true, read_calibrated<true>},
    {Symbol::SPECTRUM_ZSTD_COMPRESSION_WITH_DOUBLE, true, read_float64_pairs},
    {Symbol::SPECTRUM_ZSTD_EFFICIENT_COMPRESSION, true, read_zstd_efficient_spectrum},
    {Symbol::SPECTRUM_MZ_AND_ZSTD_EFFICIENT_COMPRESSION, true, read_efficient_mz_compressed_spectrum},
    {Symbol::SPECTRUM_BY_SCIEX_FORMAT_EFFICIENT_COMPRESSION, true, read_efficient_sciex_spectrum},
    {Symbol::SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION, true, read_efficient_agilent_spectrum},
};

constexpr PointEncoding kChromatogramEncodings[] = {
    {Symbol::CHROMATOGRAM_NO_COMPRESSION, false, read_float32_pairs},
    {Symbol::CHROMATOGRAM_ZSTD_COMPRESSION, true, read_float32_pairs},
    {Symbol::CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION, true, read_efficient_chromatogram},
};

constexpr DadEncoding kDadEncodings[] = {
    {Symbol::DAD_INTENSITIES_INSTEAD_OF_SPECTRUM, true, read_dad_float32s},
    {Symbol::DAD_INTENSITIES_ZSTD_EFFICIENT_COMPRESSION, true, read_dad_planes},
};

// The encoding of `symbol` in `table`; null when the table has none.
template <class Read, std::size_t N>
const Encoding<Read> *find_encoding(const Encoding<Read> (&table)[N], uint16_t symbol) {
    for (const Encoding<Read> &e : table)
        if (static_cast<uint16_t>(e.symbol) == symbol) return &e;
    return nullptr;
}

// Runs `read_body` over a segment's payload: inside its Zstandard block when
// the encoding is compressed, leaving the block afterwards (a failure inside
// it returns the reader to the file, just after the block, before it
// propagates); at the cursor otherwise.
template <class Read, class Body>
void read_payload(Reader &r, const Encoding<Read> &encoding, Body &&read_body) {
    if (!encoding.compressed) {
        read_body();
        return;
    }
    Reader::BlockFailureGuard guard(r);
    r.set_decompressed_buffer();
    read_body();
    r.reset_decompressed_buffer();
}

}  // namespace

// ---------------------------------------------------------------------------
// Spectrum records

namespace {

// Decodes one segment whose symbol was read. The walker refuses the Agilent
// encoding.
void spectrum_segment(Reader &r, uint16_t symbol, Points &out, bool walker) {
    const PointEncoding *e = find_encoding(kSpectrumEncodings, symbol);
    if (!e || (walker && e->symbol == Symbol::SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION))
        throw VornError("Unable to read current spectrum");
    read_payload(r, *e, [&] { e->read(r, out); });
}

// Restores `out` to its size at entry unless the scope completes.
class AppendTransaction {
public:
    explicit AppendTransaction(Points &p) : points_(p), size_(p.size()) {}
    ~AppendTransaction() {
        if (!done_) {
            points_.x.resize(size_);
            points_.y.resize(size_);
        }
    }
    void commit() { done_ = true; }

private:
    Points &points_;
    std::size_t size_;
    bool done_ = false;
};

}  // namespace

void read_spectrum(Reader &r, Points &out) {
    AppendTransaction tx(out);
    r.confirm_vorn_symbol(Symbol::BEGIN_OF_SPECTRUM);
    const unsigned k = r.read_tiny_uint();
    for (unsigned s = 0; s < k; ++s) spectrum_segment(r, r.read_vorn_symbol(), out, false);
    r.confirm_vorn_symbol(Symbol::END_OF_SPECTRUM);
    tx.commit();
}

void read_spectrum_for_multiple_xic(Reader &r, std::span<XicWindow> windows) {
    r.confirm_vorn_symbol(Symbol::BEGIN_OF_SPECTRUM);
    const unsigned k = r.read_tiny_uint();
    bool stop = false;
    thread_local Points segment;  // reused: a walk keeps no points of its own
    for (unsigned s = 0; s < k; ++s) {
        segment.clear();
        spectrum_segment(r, r.read_vorn_symbol(), segment, true);
        if (stop) continue;
        const std::size_t n = segment.size();
        const double *xs = segment.x.data();
        double lowest = lowest_open_bound(windows);
        for (std::size_t j = 0; j < n; ++j) {
            if (xs[j] < lowest) continue;  // below every open window: nothing to do
            if (set_xic_info(windows, xs[j], segment.y[j])) {
                stop = true;
                break;
            }
            lowest = lowest_open_bound(windows);
        }
    }
    r.confirm_vorn_symbol(Symbol::END_OF_SPECTRUM);
}

// ---------------------------------------------------------------------------
// Chromatogram records

void read_chromatogram(Reader &r, Points &out) {
    AppendTransaction tx(out);
    r.confirm_vorn_symbol(Symbol::BEGIN_OF_CHROMATOGRAM);
    const unsigned k = r.read_tiny_uint();
    for (unsigned s = 0; s < k; ++s) {
        const PointEncoding *e = find_encoding(kChromatogramEncodings, r.read_vorn_symbol());
        if (!e) throw VornError("ChromatogramPointCollection could not be read");
        read_payload(r, *e, [&] { e->read(r, out); });
    }
    r.confirm_vorn_symbol(Symbol::END_OF_CHROMATOGRAM);
    tx.commit();
}

// ---------------------------------------------------------------------------
// DAD records

namespace {

// One DAD intensity segment at the cursor (its symbol and its block). Runs
// use(n, decode) while the block is entered: n is the segment's stored count
// and decode(from, count, out) converts its values from .. from + count - 1
// (from + count <= n) to out[0 .. count - 1].
template <class Use>
void dad_segment(Reader &r, Use &&use) {
    const DadEncoding *e = find_encoding(kDadEncodings, r.read_vorn_symbol());
    if (!e) throw VornError("Unable to read current spectrum");
    read_payload(r, *e, [&] {
        const DadColumn column = e->read(r);
        use(column.n, [&](std::size_t from, std::size_t count, double *out) { column.decode(from, count, out); });
    });
}

// Positions [lo, hi) of a column of n values, as a range of the column.
struct Slice {
    std::size_t from, to;
};
Slice slice_of(std::size_t start, std::size_t n, std::size_t lo, std::size_t hi) {
    const std::size_t from = lo > start ? lo - start : 0;
    const std::size_t end = hi > start ? hi - start : 0;
    const std::size_t to = end < n ? end : n;
    return {from, from < to ? to : from};
}

}  // namespace

void get_dad_intensities(Reader &r, std::vector<double> &out) {
    const std::size_t start = out.size();
    try {
        dad_segment(r, [&](std::size_t n, auto &&decode) {
            out.resize(start + n);
            decode(0, n, out.data() + start);
        });
    } catch (...) {
        out.resize(start);
        throw;
    }
}

void read_dad_values(Reader &r, std::size_t lo, std::size_t hi, double *out) {
    r.confirm_vorn_symbol(Symbol::BEGIN_OF_SPECTRUM);
    const unsigned k = r.read_tiny_uint();
    std::size_t stored = 0;  // values of the segments read so far (at most 63 * 2^31)
    for (unsigned s = 0; s < k; ++s) {
        dad_segment(r, [&](std::size_t n, auto &&decode) {
            const Slice p = slice_of(stored, n, lo, hi);
            if (p.from < p.to) decode(p.from, p.to - p.from, out + (stored + p.from - lo));
            stored += n;
        });
    }
    r.confirm_vorn_symbol(Symbol::END_OF_SPECTRUM);
    for (std::size_t i = stored > lo ? stored : lo; i < hi; ++i) out[i - lo] = 0.0;
}

void read_dad_spectrum(Reader &r, std::span<const double> wavelengths, Points &out) {
    const std::size_t n = wavelengths.size();
    const std::size_t at = out.grow(n);
    try {
        read_dad_values(r, 0, n, out.y.data() + at);
    } catch (...) {
        out.x.resize(at);
        out.y.resize(at);
        throw;
    }
    std::copy(wavelengths.begin(), wavelengths.end(), out.x.begin() + static_cast<std::ptrdiff_t>(at));
}

void read_dad_spectrum_for_multiple_xic(Reader &r, std::span<XicWindow> windows,
                                        std::span<const double> wavelengths) {
    thread_local std::vector<double> buffer;  // reused: a walk keeps no values of its own
    std::vector<double> &intensities = buffer;
    intensities.clear();
    r.confirm_vorn_symbol(Symbol::BEGIN_OF_SPECTRUM);
    const unsigned k = r.read_tiny_uint();
    for (unsigned s = 0; s < k; ++s) get_dad_intensities(r, intensities);
    const double *values = intensities.data();
    const double *xs = wavelengths.data();
    const std::size_t stored = intensities.size(), n = wavelengths.size();
    double lowest = lowest_open_bound(windows);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = xs[i];
        if (x < lowest) continue;  // below every open window: nothing to do
        const double y = i < stored ? values[i] : 0.0;
        if (set_xic_info(windows, x, y)) break;
        lowest = lowest_open_bound(windows);
    }
    r.confirm_vorn_symbol(Symbol::END_OF_SPECTRUM);
}

}  // namespace vorn::decode
