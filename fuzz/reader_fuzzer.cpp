// Coverage-guided fuzzing of the reading path of the C++ core (libFuzzer).
//
// An input is one selector byte followed by the bytes of a file. The
// selector picks a target (its value modulo the number of targets):
//   - the file walk: header, jump table, measurement index, every
//     measurement's function index block with its function descriptions, and
//     every function's analysis: an MS analysis's spectrum index block, every
//     spectrum's and profile spectrum's points, the spectra grouped by their
//     condition keys, the spectrum nearest to a time, TIC, BPC and
//     extracted-ion chromatograms of one and of several windows; a DAD
//     analysis's spectra over its wavelength axis, its chromatogram and max
//     plot; a quantitative or analog analysis's chromatogram and text; in a
//     small file, and with padding behind it in a file of several windows;
//   - the record decoders, the description readers and the reader's value
//     readers, run directly on the file's bytes, in a small file (held whole)
//     and at the end of a window of a large one;
//   - the bit-field converter on arbitrary bytes.
// With VORN_FUZZ_WALK set in the environment every input is a file walk (the
// selector's low bit picks the small or the large file).
// A new target is one function and one line in kTargets; the analyses of
// each kind of function are walked from walk_function.
//
// Beyond what the sanitizers report (memory errors, undefined behaviour,
// leaks) and what libFuzzer reports (crashes, hangs), every input checks:
//   - a failure leaves the reader in the file, never inside a Zstandard
//     block, and a later read works;
//   - spectra grouped together have equal condition keys, with equal
//     hashes (and once, at start: keys differing in any one field alone are
//     unequal and hash apart);
//   - no single allocation is larger than the input can justify: a bounded
//     multiple of the file's bytes and of the bytes its Zstandard frames
//     decompressed to, plus the room the frames' headers give their output
//     (frames are decompressed whole, so a small frame may legitimately ask
//     for much memory; what it asks for is counted);
//   - a Zstandard frame has one answer: every frame in the input (at each
//     magic number, and the input itself) decodes to the same bytes, or the
//     same error, with a fresh decoder and with one that large frames with a
//     large window have already grown;
//   - a frame's fault is named the same whatever follows it: the first frame
//     of the data, refused alone, is refused with the same text followed by
//     the rest of the data, by 8 zero bytes, by 9 other bytes and by a frame
//     header cut short;
//   - the package takes no more than libzstd's one-pass decoder: a frame
//     that states its content size and that the package decodes (alone)
//     decodes to exactly that many bytes, and the one-pass decoder, given
//     exactly that room, decodes it to the same bytes. (The package may
//     refuse more: a block over the block maximum, a match that reaches
//     beyond the window from the start of its block.)
#include "md5.h"
#include "vorn/access/measurement.h"
#include "vorn/analysis/dad.h"
#include "vorn/analysis/nearest_spectrum.h"
#include "vorn/analysis/quan.h"
#include "vorn/analysis/spectrum_chromatograms.h"
#include "vorn/decode/decoders.h"
#include "vorn/errors.h"
#include "vorn/index/function_index_block.h"
#include "vorn/index/index_records.h"
#include "vorn/index/jump_table.h"
#include "vorn/index/spectrum_index_block.h"
#include "vorn/reader/bits.h"
#include "vorn/reader/reader.h"
#include "vorn/reader/zstd.h"
#include "vorn/records/records.h"

#include <fcntl.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // the bufferless decoder the core calls
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {

using vorn::Reader;
using Bytes = std::span<const uint8_t>;

// --- allocation accounting ---------------------------------------------------

bool g_armed = false;
size_t g_largest_allocation = 0;
size_t g_decompressed = 0;
size_t g_stated = 0;
size_t g_file_size = 0;

void on_malloc(const volatile void *, size_t size) {
    if (g_armed && size > g_largest_allocation) g_largest_allocation = size;
}
void on_free(const volatile void *) {}

// Largest allocation an input may cause: a floor for the reader's window (a
// large file's padding included), and a few times every byte the file's data
// holds or decompressed to (a point array holds doubles for bytes that may
// be as small as one, and arrays grow by doubling), and the room the frames'
// headers asked for.
size_t justified_allocation() { return (size_t{2} << 20) + 64 * (g_file_size + g_decompressed) + 2 * g_stated; }

}  // namespace

// The core's calls into libzstd, wrapped at link time (--wrap) to count what
// every frame decompressed to, and the room each frame is given for its
// output (sized from its headers and allocated before it is decoded): the
// room offered with the first bytes of its header.
extern "C" {
size_t __real_ZSTD_decompressContinue(ZSTD_DCtx *dctx, void *dst, size_t dst_capacity, const void *src,
                                      size_t src_size);
size_t __wrap_ZSTD_decompressContinue(ZSTD_DCtx *dctx, void *dst, size_t dst_capacity, const void *src,
                                      size_t src_size) {
    if (ZSTD_nextInputType(dctx) == ZSTDnit_frameHeader && src_size >= 4 &&
        ZSTD_isFrame(src, src_size))
        g_stated += dst_capacity;
    const size_t got = __real_ZSTD_decompressContinue(dctx, dst, dst_capacity, src, src_size);
    if (!ZSTD_isError(got)) g_decompressed += got;
    return got;
}
}

namespace {

[[noreturn]] void finding(const char *what) {
    std::fprintf(stderr, "FINDING: %s\n", what);
    std::abort();
}

// --- the input as a file -----------------------------------------------------

// The reader opens paths: each input is written to one file in memory-backed
// storage, optionally behind `lead` or before `tail` bytes of padding.
const std::string &input_path() {
    static const std::string path = [] {
        const char *dir = std::getenv("VORN_FUZZ_DIR");
        if (!dir) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/vorn-fuzz-" + std::to_string(getpid()) + ".vorn";
    }();
    return path;
}

void write_input(Bytes bytes, size_t lead, size_t tail = 0) {
    g_file_size = bytes.size();  // the padding is within the floor of justified_allocation
    const int fd = open(input_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) finding("cannot write the input file");
    static const std::vector<uint8_t> padding(size_t{1} << 19, 0x3E);
    bool ok = true;
    for (size_t done = 0; ok && done < lead;) {
        const ssize_t n = write(fd, padding.data(), std::min(lead - done, padding.size()));
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    for (size_t done = 0; ok && done < tail;) {
        const ssize_t n = write(fd, padding.data(), std::min(tail - done, padding.size()));
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    close(fd);
    if (!ok) finding("cannot write the input file");
}

// After a failure the reader must stand in the file, and reading on must work
// or fail cleanly.
void check_recovered(Reader &r) {
    if (r.in_block()) finding("a failure left the reader inside a Zstandard block");
    try {
        r.set_buffer(0);
        r.get_bytes(16);
    } catch (const vorn::Error &) {
    }
}

// Runs `step` and reports whether it succeeded; a failure must be one of the
// core's errors (anything else escapes to libFuzzer as a crash).
template <class F>
bool attempt(Reader &r, F &&step) {
    try {
        step();
        return true;
    } catch (const vorn::Error &) {
        check_recovered(r);
        return false;
    }
}

// --- the file walk -----------------------------------------------------------

struct FunctionEntry {
    vorn::FunctionDescription description;
    vorn::FilePosition data_position;
};

// One spectrum of a qualitative function as its spectrum index block lists it.
struct SpectrumEntry {
    vorn::FilePosition position;
    vorn::FilePosition profile_position;
    vorn::InternalSpectrumDescription description;
};

std::string number_text(double v) { return std::to_string(v); }

// The spectrum index block of a qualitative function (MS or DAD), as an
// analysis reads it when it is made.
std::vector<SpectrumEntry> read_spectra(Reader &r, const FunctionEntry &f) {
    const vorn::FormatVersion version = r.format_version();
    std::vector<SpectrumEntry> entries;
    vorn::read_spectrum_index_block(
        r, f.data_position,
        [&](Reader &reader, vorn::FilePosition record_position, uint32_t index) {
            SpectrumEntry &e = entries.emplace_back();
            e.position = record_position;
            e.description.index = index;
            vorn::read_into(reader, e.description, version);
        },
        [&](uint32_t index, vorn::FilePosition profile_position) { entries[index].profile_position = profile_position; });
    return entries;
}

// A spectrum's (or profile spectrum's) points, read as a Spectrum reads them.
void read_points(Reader &r, vorn::FilePosition position, const std::vector<double> *axis) {
    namespace dec = vorn::decode;
    r.seek_record(position, "Spectrum");
    dec::Points points;
    if (axis)
        dec::read_dad_spectrum(r, *axis, points);
    else
        dec::read_spectrum(r, points);
}

// The MS analysis: every spectrum's and profile spectrum's points, TIC, BPC,
// and the extracted-ion chromatograms of one window and of several at once.
void walk_ms(Reader &r, const std::vector<SpectrumEntry> &spectra) {
    namespace an = vorn::analysis;
    for (const SpectrumEntry &s : spectra) {
        attempt(r, [&] { read_points(r, s.position, nullptr); });
        if (s.profile_position != 0) attempt(r, [&] { read_points(r, s.profile_position, nullptr); });
    }
    // The condition classes as an analysis without stored conditions makes
    // them: the spectra grouped by their condition keys. Every spectrum's key
    // equals its group's first's, unless it holds NaN and is a group alone.
    std::vector<const vorn::InternalSpectrumDescription *> descriptions;
    for (const SpectrumEntry &s : spectra) descriptions.push_back(&s.description);
    const an::ConditionGroups groups = an::condition_groups(descriptions);
    const an::SpectrumConditionKeyHash hash;
    for (size_t i = 0; i < spectra.size(); ++i) {
        const size_t first = groups.first[groups.group_of[i]];
        const an::SpectrumConditionKey key = an::spectrum_condition_key(spectra[i].description);
        const an::SpectrumConditionKey first_key = an::spectrum_condition_key(spectra[first].description);
        if (key.has_nan() ? first != i : !(key == first_key) || hash(key) != hash(first_key)) {
            std::fprintf(stderr, "spectrum %zu is grouped with spectrum %zu whose condition key differs\n", i, first);
            std::abort();
        }
    }
    const size_t class_count = groups.first.size();
    std::vector<an::ChromatogramSpectrum> stored;
    an::NearestRetentionTime nearest(1.0);
    for (size_t i = 0; i < spectra.size(); ++i) {
        const auto &d = spectra[i].description;
        if (!d.retention_time) continue;
        nearest.offer(i, *d.retention_time);
        stored.push_back({d.index, *d.retention_time, d.current_total_ion.value_or(0.0), d.base_peak_mz.value_or(0.0),
                          d.base_peak_intensity.value_or(0.0), spectra[i].position, groups.group_of[i]});
    }
    (void)nearest.found();
    // Every class, and the first class alone.
    std::vector<uint8_t> both(class_count, 1), first(class_count, 0);
    if (class_count) first[0] = 1;
    const std::vector<size_t> every = an::select_spectra(stored, both, std::nullopt);
    (void)an::classes_in_order(stored, every, class_count);
    (void)an::stored_chromatogram(stored, every, an::StoredChromatogram::TotalIon);
    (void)an::stored_chromatogram(stored, an::select_spectra(stored, first, an::TimeWindow{0.0, 10.0}),
                                  an::StoredChromatogram::BasePeak);
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<an::MzWindow> one{{-inf, inf}};
    const std::vector<an::MzWindow> several{{0.0, 150.0}, {100.0, 1000.0}, {-inf, inf}, {5.0, 1.0}};
    for (const auto *w : {&one, &several}) {
        // Every window takes every spectrum of every class but the last,
        // which takes those of the first class inside a retention-time window.
        std::vector<uint8_t> equal(class_count * w->size(), 1);
        for (size_t c = 1; c < class_count; ++c) equal[c * w->size() + w->size() - 1] = 0;
        std::vector<std::optional<an::TimeWindow>> time_windows(w->size());
        time_windows.back() = an::TimeWindow{0.0, 10.0};
        const an::XicSelection xic = an::select_xic(stored, every, equal, time_windows);
        attempt(r, [&] { (void)an::extract_ion_chromatograms(r, xic.spectra, *w, xic.takes); });
    }
}

// The DAD analysis: every spectrum's points over the function's axis (or as
// spectrum records without one), the chromatogram with and without a window,
// and the max plot.
void walk_dad(Reader &r, const FunctionEntry &f, const std::vector<SpectrumEntry> &spectra) {
    namespace an = vorn::analysis;
    const auto &qual = f.description.qual_description;
    const std::vector<double> *axis = qual && qual->wavelength_arr ? &*qual->wavelength_arr : nullptr;
    for (const SpectrumEntry &s : spectra) {
        attempt(r, [&] { read_points(r, s.position, axis); });
        if (s.profile_position != 0) attempt(r, [&] { read_points(r, s.profile_position, nullptr); });
    }
    std::vector<an::TimedSpectrum> timed;
    for (const SpectrumEntry &s : spectra)
        if (s.description.retention_time) timed.push_back({s.position, *s.description.retention_time, s.description.index});
    std::vector<an::WindowValue> out;
    const an::Window wide{-1e300, 1e300}, narrow{200.0, 250.0}, point{210.0, 210.0};
    attempt(r, [&] { (void)an::dad_chromatogram(r, timed, axis, nullptr, out); });
    for (const an::Window *w : {&wide, &narrow, &point}) {
        out.clear();
        attempt(r, [&] { (void)an::dad_chromatogram(r, timed, axis, w, out); });
    }
    out.clear();
    attempt(r, [&] { an::dad_max_plot(r, timed, axis, narrow, 2.0, out); });
    out.clear();
    attempt(r, [&] { an::dad_max_plot(r, timed, axis, wide, 0.0, out); });
}

// What reading one function's data means for its kind of analysis: what the
// analysis reads when it is made, then every computation it offers, each in
// its own attempt().
void walk_function(Reader &r, const FunctionEntry &f) {
    switch (vorn::function_kind(f.description)) {
        case vorn::FunctionKind::Qual:
        case vorn::FunctionKind::Dad: {
            std::vector<SpectrumEntry> spectra;
            if (!attempt(r, [&] { spectra = read_spectra(r, f); })) return;
            if (vorn::function_kind(f.description) == vorn::FunctionKind::Qual)
                walk_ms(r, spectra);
            else
                walk_dad(r, f, spectra);
            break;
        }
        case vorn::FunctionKind::Quan:
        case vorn::FunctionKind::Analog: {
            vorn::decode::Points points;
            attempt(r, [&] { vorn::read_function_chromatogram(r, f.data_position, points); });
            if (f.description.quan_description) {
                (void)vorn::quan_analysis_text("0", *f.description.quan_description, number_text);
                (void)vorn::analog_analysis_text("0", *f.description.quan_description);
            }
            break;
        }
    }
}

void walk(Bytes file, size_t tail) {
    write_input(file, 0, tail);
    try {
        Reader r(input_path());
        vorn::JumpTable table;
        if (!attempt(r, [&] { table.read_header(r, vorn_fuzz::md5); })) return;
        std::vector<std::pair<int64_t, vorn::MeasurementDescription>> measurements;
        if (!attempt(r, [&] {
                table.read_measurement_index(r, [&](Reader &reader) {
                    vorn::MeasurementDescription d;
                    const int64_t position = vorn::read_measurement_entry(reader, d);
                    measurements.emplace_back(position, std::move(d));
                });
            }))
            return;
        // Each measurement on its own, as a caller opens them one by one.
        for (const auto &measurement : measurements) {
            const int64_t position = measurement.first;
            std::vector<FunctionEntry> functions;
            vorn::AnalysisCounts counts;
            const bool read = attempt(r, [&] {
                vorn::read_function_index_block(r, position, [&](Reader &reader, vorn::FilePosition data_position) {
                    FunctionEntry f;
                    vorn::read_into(reader, f.description, {table.major_version, table.minor_version});
                    f.data_position = data_position;
                    functions.push_back(std::move(f));
                });
            });
            if (!read) continue;
            for (const FunctionEntry &f : functions) {
                switch (vorn::function_kind(f.description)) {
                    case vorn::FunctionKind::Qual: ++counts.qual; break;
                    case vorn::FunctionKind::Dad: ++counts.dad; break;
                    case vorn::FunctionKind::Quan: ++counts.quan; break;
                    case vorn::FunctionKind::Analog: ++counts.analog; break;
                }
                walk_function(r, f);
            }
            (void)vorn::measurement_text(measurement.second, counts);
        }
        r.close();
    } catch (const vorn::Error &) {
        // Opening itself failed (the file is always there: never expected).
        finding("the input file could not be opened");
    }
}

void walk_file(Bytes file) { walk(file, 0); }

// A file of several windows: the input and then padding. Files of formats
// before 3.3 keep their jump table after the header and are read whole;
// later ones find padding where their jump table should be.
void walk_large_file(Bytes file) { walk(file, 3 * Reader::kDefaultBufferSize / 2); }

// --- direct targets on a file's bytes ------------------------------------------

// The bytes of a direct target: byte 0 chooses a small file or the end of a
// window of a large one and the decoders' parameters; the rest is the file.
struct Direct {
    uint8_t options = 0;
    Bytes data;
};

// Data placed so that its first 64 bytes end the first window of a large file.
constexpr int64_t kLead = Reader::kDefaultBufferSize - 64;

template <class Body>
void run_direct(Bytes input, Body &&body) {
    if (input.empty()) return;
    Direct d{input[0], input.subspan(1)};
    const bool windowed = d.options & 0x80;
    write_input(d.data, windowed ? kLead : 0);
    const int64_t start = windowed ? kLead : 0;
    Reader r(input_path());
    if (start > 0) r.set_buffer(start);
    body(r, d, start);
}

// Runs `decode` on records back to back from the start of the data, until
// one fails or the data ends (at most a bounded number).
template <class Decode>
void records(Reader &r, int64_t start, Decode &&decode) {
    r.set_buffer(start);
    for (int i = 0; i < 64; ++i) {
        const int64_t before = r.get_absolute_position();
        if (before >= r.get_file_channel_size()) return;
        if (!attempt(r, decode)) return;
        if (r.in_block()) finding("a record decoder returned inside a Zstandard block");
        if (r.get_absolute_position() <= before) return;
    }
}

const std::vector<double> &wavelength_axis(uint8_t choice) {
    static const std::vector<std::vector<double>> axes = [] {
        std::vector<std::vector<double>> a{{}, {254.0}, {200.0, 210.0, 220.0}};
        std::vector<double> wide;
        for (int i = 0; i < 600; ++i) wide.push_back(190.0 + i * 0.5);
        a.push_back(std::move(wide));
        return a;
    }();
    return axes[choice % axes.size()];
}

std::vector<vorn::decode::XicWindow> windows(uint8_t choice) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<vorn::decode::XicWindow> w;
    auto add = [&](double lo, double hi, double minimum) {
        vorn::decode::XicWindow x;
        x.min = lo;
        x.max = hi;
        x.minimum_intensity = minimum;
        w.push_back(std::move(x));
    };
    switch (choice % 4) {
        case 0: add(-inf, inf, -inf); break;
        case 1: add(100.0, 200.0, 0.0), add(150.0, 300.0, 10.0), add(1e6, 2e6, 0.0); break;
        case 2: add(nan, 5.0, 0.0), add(0.5, 0.5, nan); break;
        case 3: break;
    }
    return w;
}

void decode_records(Bytes input) {
    run_direct(input, [](Reader &r, const Direct &d, int64_t start) {
        namespace dec = vorn::decode;
        const auto &axis = wavelength_axis(d.options >> 2);
        auto w = windows(d.options >> 4);
        dec::Points points;
        std::vector<double> values;
        switch (d.options & 0x3) {
            case 0: records(r, start, [&] { dec::read_spectrum(r, points); }); break;
            case 1: records(r, start, [&] { dec::read_chromatogram(r, points); }); break;
            case 2: records(r, start, [&] { dec::read_dad_spectrum(r, axis, points); }); break;
            case 3: records(r, start, [&] { dec::get_dad_intensities(r, values); }); break;
        }
        records(r, start, [&] { dec::read_spectrum_for_multiple_xic(r, w); });
        records(r, start, [&] { dec::read_dad_spectrum_for_multiple_xic(r, w, axis); });
    });
}

// The efficient payload decoders on one block's decompressed bytes.
void decode_payloads(Bytes input) {
    run_direct(input, [](Reader &r, const Direct &d, int64_t start) {
        namespace dec = vorn::decode;
        static void (*const decoders[])(Reader &, dec::Points &) = {
            dec::read_zstd_efficient_spectrum, dec::read_efficient_mz_compressed_spectrum,
            dec::read_efficient_sciex_spectrum, dec::read_efficient_agilent_spectrum};
        dec::Points points;
        records(r, start, [&] {
            r.set_decompressed_buffer();
            {
                Reader::BlockFailureGuard guard(r);
                decoders[d.options & 0x3](r, points);
            }
            r.reset_decompressed_buffer();
        });
    });
}

void read_descriptions(Bytes input) {
    run_direct(input, [](Reader &r, const Direct &d, int64_t start) {
        r.set_version(3, (d.options >> 3) % 7, 0);
        switch (d.options % 6) {
            case 0: records(r, start, [&] { vorn::MeasurementDescription x; vorn::read_into(r, x); }); break;
            case 1: records(r, start, [&] { vorn::FunctionDescription x; vorn::read_into(r, x, r.format_version()); }); break;
            case 2: records(r, start, [&] { vorn::InternalSpectrumDescription x; vorn::read_into(r, x, r.format_version()); }); break;
            case 3: {
                // Conditions are compared as the records define it.
                std::optional<vorn::InternalAcquisitionCondition> last;
                records(r, start, [&] {
                    auto c = vorn::read_acquisition_condition(r);
                    if (last) (void)vorn::equal(*last, c);
                    last = std::move(c);
                });
                break;
            }
            case 4: {
                std::optional<vorn::InternalAcquisitionCoreCondition> last;
                records(r, start, [&] {
                    auto c = vorn::read_acquisition_core_condition(r);
                    if (last) (void)vorn::equal(*last, c);
                    last = std::move(c);
                });
                break;
            }
            case 5: records(r, start, [&] { vorn::ConversionOptions x; x.read(r); }); break;
        }
    });
}

// The value readers as a program: the first bytes of the data are the
// operations (up to the first 0xFF), the file is all of the data, and the
// reader starts just after the program.
void read_values(Bytes input) {
    run_direct(input, [](Reader &r, const Direct &d, int64_t start) {
        size_t ops = 0;
        while (ops < d.data.size() && ops < 32 && d.data[ops] != 0xFF) ++ops;
        r.set_buffer(start + static_cast<int64_t>(ops));
        for (size_t i = 0; i < ops; ++i) {
            const uint8_t op = d.data[i];
            attempt(r, [&] {
                switch (op % 28) {
                    case 0: (void)r.is_tiny_uint(); break;
                    case 1: (void)r.read_tiny_uint(); break;
                    case 2: (void)r.read_bool(); break;
                    case 3: (void)r.read_vorn_symbol(); break;
                    case 4: (void)r.read_mini_uint(); break;
                    case 5: (void)r.read_int16(); break;
                    case 6: (void)r.read_uint16(); break;
                    case 7: (void)r.read_int32(); break;
                    case 8: (void)r.read_uint32(); break;
                    case 9: (void)r.read_uint16_or_32(); break;
                    case 10: (void)r.read_int64(); break;
                    case 11: (void)r.read_uint64(); break;
                    case 12: (void)r.read_single(); break;
                    case 13: (void)r.read_double(); break;
                    case 14: (void)r.read_datetime(); break;
                    case 15: (void)r.read_string(); break;
                    case 16: (void)r.read_int32_array(); break;
                    case 17: (void)r.read_int64_array(); break;
                    case 18: (void)r.read_single_array(); break;
                    case 19: r.skip_object(); break;
                    case 20: r.skip_collection(); break;
                    case 21: r.set_decompressed_buffer(); break;
                    case 22: r.reset_decompressed_buffer(); break;
                    case 23: (void)r.read_float_array(op >> 3); break;
                    case 24: {
                        const auto bytes = r.get_bytes(op >> 2);
                        (void)Reader::read_compressed_int_array(bytes, bytes.size() / 4 + (op & 1));
                        (void)Reader::read_compressed_long_array(bytes, bytes.size() / 8 + (op & 1));
                        break;
                    }
                    case 25: r.set_buffer(start + op, op & 0x20 ? 1 << 20 : 0, op & 0x40); break;
                    case 26: r.ensure_buffer(int64_t{op} << 12); break;
                    case 27: r.skip_bytes(op - 200); break;
                }
            });
        }
        if (r.in_block()) r.reset_decompressed_buffer();
    });
}

// The bit-field converter behind the tagged values' small numbers: a field
// length (byte 0, signed), a bit offset (bytes 1-4) and the bytes after them.
void bit_fields(Bytes input) {
    if (input.size() < 5) return;
    const vorn::IntegerBitConverter converter(static_cast<int8_t>(input[0]));
    const int32_t offset =
        static_cast<int32_t>(uint32_t{input[1]} | uint32_t{input[2]} << 8 | uint32_t{input[3]} << 16 |
                             uint32_t{input[4]} << 24);
    const Bytes bytes = input.subspan(5);
    try {
        (void)converter.first_factor();
        (void)converter.get_int(bytes, offset);
        if (!bytes.empty()) (void)converter.get_int(bytes[0], offset);
    } catch (const vorn::Error &) {
    }
}

// --- one answer per Zstandard frame ---------------------------------------------

// A decoder and output buffer that large frames have grown: 4 MiB of content
// behind an 8 MiB window, without and with a stated content size. Its
// buffer keeps at least that capacity (and the bytes of whatever it decoded
// last) from input to input.
struct GrownDecoder {
    vorn::ZstdDecoder decoder;
    vorn::ByteBuffer out;
};

GrownDecoder &grown_decoder() {
    static GrownDecoder *grown = [] {
        auto *g = new GrownDecoder;
        std::vector<uint8_t> content(size_t{4} << 20);
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>('a' + ((i / 3 * 2654435761u) >> 28));
        std::vector<uint8_t> frame(ZSTD_compressBound(content.size()));
        ZSTD_CCtx *cctx = ZSTD_createCCtx();
        if (!cctx) finding("cannot make a compression context");
        for (int stated = 0; stated < 2; ++stated) {
            ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 23);
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, stated);
            const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size());
            if (ZSTD_isError(n)) finding("cannot compress the frames that grow the decoder");
            g->decoder.decompress(Bytes(frame.data(), n), g->out);
        }
        ZSTD_freeCCtx(cctx);
        return g;
    }();
    return *grown;
}

// The frame's outcome through `decoder`: its bytes in `out`, or the error's
// message.
std::optional<std::string> decode(vorn::ZstdDecoder &decoder, Bytes frame, vorn::ByteBuffer &out) {
    try {
        decoder.decompress(frame, out);
        return std::nullopt;
    } catch (const vorn::ZstdError &e) {
        return std::string(e.what());
    }
}

constexpr size_t kLargestChecked = size_t{64} << 20;

// The first frame of `data`, if it states its content size (at most
// kLargestChecked) and the package decodes it alone: the package's bytes are
// exactly that many, and libzstd's one-pass decoder, given exactly that
// room, returns the same bytes. `decoded` holds the package's bytes of
// `data` (null if it refused it); they are used when `data` is that one
// frame, else the frame is decoded alone.
void check_against_one_pass(Bytes data, const vorn::ByteBuffer *decoded) {
    const size_t size = ZSTD_findFrameCompressedSize(data.data(), data.size());
    if (ZSTD_isError(size) || ZSTD_isSkippableFrame(data.data(), size)) return;
    const Bytes frame = data.first(size);
    const unsigned long long stated = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR || stated > kLargestChecked) return;
    vorn::ByteBuffer alone;
    if (!decoded || size != data.size()) {
        vorn::ZstdDecoder package;
        if (decode(package, frame, alone)) return;  // refused: the package may refuse more
        decoded = &alone;
    }
    if (decoded->size() != stated) {
        std::fprintf(stderr, "stated %llu bytes, decoded %zu\n", stated, decoded->size());
        finding("a Zstandard frame decodes to other than its stated content size");
    }
    static ZSTD_DCtx *const one_pass = ZSTD_createDCtx();
    if (!one_pass) finding("cannot make a decompression context");
    std::vector<uint8_t> expected(static_cast<size_t>(stated) + 1);  // never empty: a pointer, not null
    const size_t got = ZSTD_decompressDCtx(one_pass, expected.data(), static_cast<size_t>(stated), frame.data(),
                                           frame.size());
    if (ZSTD_isError(got)) {
        std::fprintf(stderr, "one-pass decoder: %s\n", ZSTD_getErrorName(got));
        finding("the package decodes a Zstandard frame that libzstd's one-pass decoder refuses");
    }
    if (got != stated || !std::equal(expected.begin(), expected.begin() + got, decoded->data()))
        finding("the package decodes a Zstandard frame otherwise than libzstd's one-pass decoder");
}

// What the package decodes of `data` at most: the frames before the first
// one whose headers are faulty (or bytes that are not a frame), which it
// decodes before it names that fault.
unsigned long long decoded_bound(Bytes data) {
    unsigned long long bound = 0;
    while (!data.empty()) {
        const size_t size = ZSTD_findFrameCompressedSize(data.data(), data.size());
        if (ZSTD_isError(size)) break;
        const unsigned long long frame = ZSTD_decompressBound(data.data(), size);
        if (frame == ZSTD_CONTENTSIZE_ERROR) break;
        bound += frame;
        data = data.subspan(size);
    }
    return bound;
}

// The first frame of `data`, if the package refuses it alone, is refused
// with the same text followed by the rest of `data` (refused with `answer`)
// and by spare bytes: 8 zero bytes, 9 other bytes, the first 9 bytes of a
// frame header of 14.
void check_fault_named_alike(vorn::ZstdDecoder &decoder, Bytes data, const std::optional<std::string> &answer) {
    const size_t size = ZSTD_findFrameCompressedSize(data.data(), data.size());
    if (ZSTD_isError(size)) return;
    const Bytes frame = data.first(size);
    vorn::ByteBuffer out;
    const auto alone = size == data.size() ? answer : decode(decoder, frame, out);
    if (!alone) return;
    auto named = [&](const std::optional<std::string> &followed, const char *what) {
        if (followed == alone) return;
        std::fprintf(stderr, "alone: %s\nfollowed by %s: %s\n", alone->c_str(), what,
                     followed ? followed->c_str() : "bytes");
        finding("a Zstandard frame's fault is named otherwise when bytes follow it");
    };
    named(answer, "the rest of the data");
    static const uint8_t zeros[8] = {}, others[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9},
                         cut_header[9] = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x38, 0xE8, 0x03, 0x00};
    const std::pair<Bytes, const char *> tails[] = {
        {zeros, "8 zero bytes"}, {others, "9 other bytes"}, {cut_header, "a frame header cut short"}};
    std::vector<uint8_t> followed;
    for (const auto &[tail, what] : tails) {
        followed.assign(frame.begin(), frame.end());
        followed.insert(followed.end(), tail.begin(), tail.end());
        named(decode(decoder, followed, out), what);
    }
}

void check_one_answer(Bytes frame) {
    // Frames that ask for more than 64 MiB are left out (the reader's own
    // decoding of them is checked as every allocation is).
    if (decoded_bound(frame) > kLargestChecked) return;
    vorn::ZstdDecoder fresh;
    vorn::ByteBuffer fresh_out;
    GrownDecoder &grown = grown_decoder();
    const auto fresh_error = decode(fresh, frame, fresh_out);
    const auto grown_error = decode(grown.decoder, frame, grown.out);
    if (fresh_error != grown_error) {
        std::fprintf(stderr, "fresh decoder: %s\ngrown decoder: %s\n", fresh_error ? fresh_error->c_str() : "bytes",
                     grown_error ? grown_error->c_str() : "bytes");
        finding("a Zstandard frame's outcome depends on what the decoder decoded before");
    }
    if (!fresh_error && !std::ranges::equal(fresh_out.span(), grown.out.span()))
        finding("a Zstandard frame's bytes depend on what the decoder decoded before");
    check_against_one_pass(frame, fresh_error ? nullptr : &fresh_out);
    check_fault_named_alike(fresh, frame, fresh_error);
}

// The input itself as Zstandard data, and the data from each of its first
// magic numbers on (up to the frame's length where a tagged int32 in front
// of it states one, as in a file's block).
void check_frames(Bytes input) {
    check_one_answer(input);
    int found = 0;
    for (size_t i = 0; i + 4 <= input.size() && found < 4; ++i) {
        if (!(input[i] == 0x28 && input[i + 1] == 0xB5 && input[i + 2] == 0x2F && input[i + 3] == 0xFD)) continue;
        ++found;
        Bytes frame = input.subspan(i);
        if (i >= 5 && input[i - 5] == 0xC2) {
            const uint32_t length = uint32_t{input[i - 4]} | uint32_t{input[i - 3]} << 8 |
                                    uint32_t{input[i - 2]} << 16 | uint32_t{input[i - 1]} << 24;
            if (length <= frame.size()) frame = frame.first(length);
        }
        check_one_answer(frame);
    }
}

// Checked once at start: a condition key differing from another in any one
// field alone is unequal to it and hashes apart (a hash that left a field out
// would put every spectrum differing only there into one bucket), and the
// zero of either sign is one value.
void check_condition_key_hash() {
    namespace an = vorn::analysis;
    const an::SpectrumConditionKeyHash hash;
    an::SpectrumConditionKey base;
    base.vendor = an::VoltageKey::ConeVoltage;
    base.collision_energy = base.precursor_value = base.cone_voltage = 1.0;
    base.mass_range = base.precursor_range = vorn::StoredRange{1.0, 2.0};
    auto fail = [](const char *what) {
        std::fprintf(stderr, "condition key: %s\n", what);
        std::abort();
    };
    auto varied = [&](const char *field, auto change) {
        an::SpectrumConditionKey k = base;
        change(k);
        if (k == base || hash(k) == hash(base)) fail(field);
    };
    varied("ms_level", [](auto &k) { k.ms_level = 2; });
    varied("polarity", [](auto &k) { k.polarity = 1; });
    varied("profile", [](auto &k) { k.profile = 1; });
    varied("vendor", [](auto &k) { k.vendor = an::VoltageKey::FragmentorVoltage; });
    varied("collision_energy", [](auto &k) { k.collision_energy = 2.0; });
    varied("collision_energy absent", [](auto &k) { k.collision_energy.reset(); });
    varied("precursor_value", [](auto &k) { k.precursor_value = 2.0; });
    varied("mass_range min", [](auto &k) { k.mass_range->min = 0.5; });
    varied("mass_range max", [](auto &k) { k.mass_range->max = 3.0; });
    varied("precursor_range", [](auto &k) { k.precursor_range->max = 3.0; });
    varied("cone_voltage", [](auto &k) { k.cone_voltage = 2.0; });
    varied("cone_voltage absent", [](auto &k) { k.cone_voltage.reset(); });
    an::SpectrumConditionKey zero = base, negative_zero = base;
    zero.cone_voltage = 0.0;
    negative_zero.cone_voltage = -0.0;
    if (!(zero == negative_zero) || hash(zero) != hash(negative_zero)) fail("-0.0 and 0.0");
}

void (*const kTargets[])(Bytes) = {walk_file,         decode_records, decode_payloads, read_descriptions,
                                   read_values,       walk_large_file, bit_fields};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    check_condition_key_hash();
    (void)grown_decoder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    g_largest_allocation = 0;
    g_decompressed = 0;
    g_stated = 0;
    g_file_size = size;
    g_armed = true;
    // VORN_FUZZ_WALK set: every input is a file walked through its analyses
    // (a campaign over the analysis path alone).
    static const bool walk_only = std::getenv("VORN_FUZZ_WALK") != nullptr;
    const auto target = walk_only ? (data[0] & 1 ? walk_large_file : walk_file) : kTargets[data[0] % std::size(kTargets)];
    target(Bytes(data + 1, size - 1));
    g_armed = false;
    if (g_largest_allocation > justified_allocation()) {
        std::fprintf(stderr, "FINDING: allocation of %zu bytes for a file of %zu bytes (%zu decompressed, %zu stated)\n",
                     g_largest_allocation, g_file_size, g_decompressed, g_stated);
        std::abort();
    }
    check_frames(Bytes(data + 1, size - 1));
    return 0;
}
