// What the two analyses of vorn_data_access.qual share: reading a function's
// spectrum index block into SpectrumIndex objects. Header-only; the module imports
// vorn_data_access._internal._index (SpectrumIndex) and _description before
// any of this runs.
#pragma once

#include "description.h"
#include "index.h"
#include "support/support.h"
#include "support/values.h"

#include "vorn/analysis/nearest_spectrum.h"
#include "vorn/errors.h"
#include "vorn/index/spectrum_index_block.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

// find_nearest_spectrum's docstring, the same for both analyses but for the
// class of spectrum it makes.
#define NEAREST_SPECTRUM_DOC(spectrum_class)                                                      \
    "A new " spectrum_class " for the spectrum whose retention time is nearest to retention_time\n" \
    "(minutes), by the float distance |t - retention_time|; of spectra equally near, the first.\n" \
    "Spectra without a retention time, or at an infinite distance, are skipped. A retention_time\n" \
    "so far away that every distance rounds alike (1e308) finds the first timed spectrum.\n\n"  \
    "Raises Exception \"Index out of range\" when no spectrum qualifies: none has a retention\n"  \
    "time, or retention_time is NaN, inf or -inf. TypeError for a retention_time that is not a\n" \
    "number, OverflowError for an int too large for a float (neither when no spectrum has a\n"   \
    "retention time)."

namespace vorn::py::qual {

// Whether the collector cleared a SpectrumIndex (the analyses make theirs
// whole, so a field holding the mark means a clear).
inline bool index_cleared(const SpectrumIndexRecord &rec) noexcept {
    return is_cleared(rec.reader) || is_cleared(rec.description);
}

// One spectrum of a block as the core reads it, before any Python object
// exists.
struct SpectrumEntry {
    vorn::FilePosition position;
    vorn::FilePosition profile_position;
    vorn::InternalSpectrumDescription description;
};

// Reads the spectrum index block at `position` through `reader` (a
// QelFileReader object) into plain C++ entries, with no Python running while
// the reader is inside the block: nothing can enter the reader from another
// thread halfway. The entries grow one by one as descriptions are read.
// Errors: those of vorn::read_spectrum_index_block and of the description
// records (the reader is back in the file state after a failure inside the
// compressed descriptions).
inline std::deque<SpectrumEntry> read_spectrum_entries(nb::handle reader, vorn::FilePosition position) {
    vorn::Reader &r = instance_of<vorn::Reader>(reader, "QelFileReader");
    const vorn::FormatVersion version = r.format_version();
    std::deque<SpectrumEntry> entries;
    vorn::read_spectrum_index_block(
        r, position,
        [&](vorn::Reader &rd, vorn::FilePosition record_position, uint32_t index) {
            SpectrumEntry &e = entries.emplace_back();
            e.position = record_position;
            e.description.index = index;
            vorn::read_into(rd, e.description, version);
        },
        [&](uint32_t index, vorn::FilePosition profile_position) { entries[index].profile_position = profile_position; });
    return entries;
}

// The analysis's __read of the spectrum index block: the function's block
// read at its position through its reader, returned as a new list of
// SpectrumIndex objects (each with its InternalSpectrumDescription object) in
// stored order (element i made with ordinal i).
inline nb::list read_spectrum_index_list(const FunctionIndexRecord &function_index) {
    // Held: making the objects may run Python.
    const nb::object reader = function_index.reader;
    std::deque<SpectrumEntry> entries = read_spectrum_entries(reader, function_index.position);
    nb::handle description_type = nb::type<RecordObject<vorn::InternalSpectrumDescription>>();
    nb::handle index_type = nb::type<SpectrumIndexRecord>();
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    if (!list.is_valid()) throw nb::python_error();
    Py_ssize_t i = 0;
    for (SpectrumEntry &e : entries) {
        nb::object description = make_instance(
            description_type,
            RecordObject<vorn::InternalSpectrumDescription>{std::make_shared<vorn::InternalSpectrumDescription>(
                std::move(e.description))});
        nb::object record = make_instance(
            index_type, SpectrumIndexRecord{nb::borrow(reader), e.position, std::move(description), e.profile_position});
        PyList_SET_ITEM(list.ptr(), i++, record.release().ptr());
    }
    return nb::steal<nb::list>(list.release());
}

// find_nearest_spectrum of both analyses: the argument, converted as float()
// converts it when the first spectrum with a retention time is offered (as
// comparing with it would), or earlier through convert(), and the core's
// search over the spectra offered in order. An analysis without such a
// spectrum never looks at the argument: any argument finds nothing.
class NearestSpectrum {
public:
    explicit NearestSpectrum(nb::handle retention_time) : argument_(retention_time) {}
    // Whether converting the argument is still to come and may run Python
    // code (its __float__ or __index__): not for a float or an int.
    bool conversion_runs_python() const {
        return !converted_ && !PyFloat_Check(argument_.ptr()) && !PyLong_CheckExact(argument_.ptr());
    }
    // Converts the argument now, unless it was converted before; may run
    // Python.
    void convert() {
        if (converted_) return;
        search_ = vorn::analysis::NearestRetentionTime(to_double(argument_));
        converted_ = true;
    }
    void offer(std::size_t position, const std::optional<double> &retention_time) {
        if (!retention_time) return;
        convert();
        search_.offer(position, *retention_time);
    }
    // The position of the nearest spectrum offered, -1 when none qualifies.
    long long position() const {
        const std::optional<std::size_t> found = search_.found();
        return found ? static_cast<long long>(*found) : -1;
    }

private:
    nb::handle argument_;  // held by the caller
    bool converted_ = false;
    vorn::analysis::NearestRetentionTime search_{0.0};  // finds nothing until converted
};

}  // namespace vorn::py::qual
