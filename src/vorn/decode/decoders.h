// Decoders of the point records: spectrum, chromatogram and DAD spectrum
// records with every segment encoding, and the walkers that offer each
// decoded point to a set of extraction windows.
//
// Every decoder reads at the reader's cursor and appends to C++ arrays; the
// bindings turn the arrays into Python point lists once, at the end.
//
// Errors (vorn/errors.h):
//   - VornError with the format's fixed messages ("Vorn symbol error",
//     "Unable to read current spectrum", "Spectrum compression option is not
//     correct. Value = 9", ...), and for a point count that is negative or
//     larger than the bytes that hold the arrays:
//     "Number of points does not fit the stored data. Value = <n>"; a
//     re-insertion count above 2^24 points "Original number of points does
//     not fit the stored data. Value = <N>"; ten
//     calibration doubles cut short "Calibration coefficients do not fit
//     the stored data".
//   - IndexError "list assignment index out of range" / "list index out of
//     range" when zero-point re-insertion does not fit its stored count.
//   - the reader's own errors for malformed tagged fields or frames.
// A failure while a Zstandard block is current first returns the reader to
// the file (just after the frame) and then propagates; no partial result is
// delivered by the whole-record decoders.
#pragma once

#include "vorn/errors.h"
#include "vorn/reader/reader.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vorn::decode {

// An allocator that leaves new elements uninitialised: every decoder writes
// each element it grows by, so zero-filling first would only cost time.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U> &) {}
    template <class U>
    void construct(U *p) {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using DoubleArray = std::vector<double, UninitializedAllocator<double>>;

// Points as two parallel arrays: x (m/z, wavelength or retention time) and
// intensity.
struct Points {
    DoubleArray x;
    DoubleArray y;

    std::size_t size() const { return x.size(); }
    void clear() {
        x.clear();
        y.clear();
    }
    // Grows both arrays by n and returns the index of the first new point.
    std::size_t grow(std::size_t n) {
        std::size_t at = x.size();
        x.resize(at + n);
        y.resize(at + n);
        return at;
    }
};

// --- whole records ----------------------------------------------------------
// One spectrum record; appends its points to `out` only when the whole
// record was read.
void read_spectrum(Reader &reader, Points &out);
// One chromatogram record (x = retention time).
void read_chromatogram(Reader &reader, Points &out);
// One DAD spectrum record paired with the wavelength axis: exactly
// wavelengths.size() points, intensity 0 where the record has fewer values.
void read_dad_spectrum(Reader &reader, std::span<const double> wavelengths, Points &out);
// One DAD intensity segment (symbol and block); appends its intensities.
void get_dad_intensities(Reader &reader, std::vector<double> &out);
// One DAD spectrum record, of whose intensities (taken in order over all its
// segments, 0 past the stored ones) only positions lo .. hi - 1 are wanted:
// they are written to out[0 .. hi - lo - 1], and no other value is converted.
// The record is read and checked whole (read_dad_spectrum reads it so too).
void read_dad_values(Reader &reader, std::size_t lo, std::size_t hi, double *out);

// --- efficient payloads (the cursor is inside the entered block) -----------
void read_zstd_efficient_spectrum(Reader &reader, Points &out);
void read_efficient_mz_compressed_spectrum(Reader &reader, Points &out);
void read_efficient_sciex_spectrum(Reader &reader, Points &out);
void read_efficient_agilent_spectrum(Reader &reader, Points &out);

// Zero-point re-insertion around each run of stored points. `set_index(w, v)`
// and `set_intensity(w, v)` write entry w of the expanded arrays (and throw
// when w is out of their range); f and g are the stored deltas and
// intensities. Entries are written in order, index first. The index
// arithmetic is done in the type that f returns, which must hold every
// delta minus twice a 32-bit step exactly (int64_t for 32-bit deltas).
template <class Deltas, class Intensities, class SetIndex, class SetIntensity>
void add_zero(int64_t d, std::size_t n, Deltas &&f, Intensities &&g, SetIndex &&set_index,
              SetIntensity &&set_intensity) {
    using Value = decltype(f(std::size_t{0}));
    if (n < 1) throw IndexError("list index out of range");
    const Value step = d;
    set_index(0, f(0) - step);
    set_intensity(0, int64_t{0});
    set_index(1, step);
    set_intensity(1, g(0));
    std::size_t w = 2;
    const Value two_d = step * 2;  // exact: d is a 32-bit value held in a wider type
    for (std::size_t j = 1; j < n; ++j) {
        const Value fj = f(j);
        if (fj > step) {
            set_index(w, step);
            set_intensity(w, int64_t{0});
            set_index(w + 1, fj - two_d);
            set_intensity(w + 1, int64_t{0});
            set_index(w + 2, step);
            set_intensity(w + 2, g(j));
            w += 3;
        } else {
            set_index(w, fj);
            set_intensity(w, g(j));
            w += 1;
        }
    }
    set_index(w, step);
    set_intensity(w, int64_t{0});
}

// --- extraction windows -----------------------------------------------------
// One window of a multiple-window walk. The walkers append the points they
// keep to xs/ys and set `past` once a point above the window was offered.
struct XicWindow {
    double min = 0.0;
    double max = 0.0;
    double minimum_intensity = 0.0;
    bool past = false;
    std::vector<double> xs;
    std::vector<double> ys;
};

// Offers one point to every window; true when every window is past.
inline bool set_xic_info(std::span<XicWindow> windows, double x, double intensity) {
    std::size_t past = 0;
    for (XicWindow &w : windows) {
        if (w.past) {
            ++past;
        } else if (w.min > x) {
        } else if (w.max < x) {
            w.past = true;
            ++past;
        } else if (w.minimum_intensity > intensity) {
        } else {
            // The two arrays stay of one length, also when the second
            // push runs out of memory.
            w.xs.push_back(x);
            try {
                w.ys.push_back(intensity);
            } catch (...) {
                w.xs.pop_back();
                throw;
            }
        }
    }
    return past == windows.size();
}

// The lowest lower bound of the windows that are not past: a point below it
// changes no window (its offer does nothing), so walkers may pass over it.
// -infinity when an open window has a NaN bound, +infinity when none is open.
inline double lowest_open_bound(std::span<const XicWindow> windows) {
    double lowest = std::numeric_limits<double>::infinity();
    for (const XicWindow &w : windows) {
        if (w.past) continue;
        if (std::isnan(w.min)) return -std::numeric_limits<double>::infinity();
        if (w.min < lowest) lowest = w.min;
    }
    return lowest;
}

// Walks one spectrum record (every encoding but the Agilent one) and offers
// its points in order until every window is past; the record is always read
// to its closing symbol.
void read_spectrum_for_multiple_xic(Reader &reader, std::span<XicWindow> windows);
// Walks one DAD spectrum record against the wavelength axis.
void read_dad_spectrum_for_multiple_xic(Reader &reader, std::span<XicWindow> windows,
                                        std::span<const double> wavelengths);

}  // namespace vorn::decode
