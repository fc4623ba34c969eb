// The decoders of QelFileReader (spectrum, chromatogram and DAD records, the
// efficient payloads, zero-point re-insertion, the multiple-window walkers)
// and the XicInfo collector class. Each decoder runs in C++ over the reader's
// buffer and turns its result into a Python list once, at the end.
#include "reader_decode.h"

#include "support/pyconvert.h"
#include "support/support.h"
#include "support/trashcan.h"
#include "support/values.h"
#include "vorn/decode/decoders.h"
#include "vorn/reader/reader.h"

#include <nanobind/nanobind.h>

#include <type_traits>

namespace nb = nanobind;
using namespace nb::literals;

namespace vorn::py {

namespace {

// Builds the spectrum point list in one call from the decoded x and y arrays, one point for each
// of the p.size() decoded pairs.
nb::list spectrum_list(const decode::Points &p) { return make_spectrum_points(p.x.data(), p.y.data(), p.size()); }

// Runs one efficient payload decoder called directly on the reader: a failure
// inside a block returns the reader to the file first, as the record readers do.
template <void (*Decoder)(Reader &, decode::Points &)>
nb::list efficient(Reader &r) {
    // The guard lives in an inner scope, so its destructor has run before spectrum_list makes any
    // Python object. The list is built only after the decoder is done with the reader, whether or
    // not a block failed.
    decode::Points points;
    {
        Reader::BlockFailureGuard guard(r);
        Decoder(r, points);
    }
    return spectrum_list(points);
}

// XicInfo refuses __init__, so instances come only from _XicInfo__create_instance. Traverse and
// clear cover the three object fields, so a cycle through the range or the lists can be collected.
// Clear leaves the cleared mark in each of these fields.
PyType_Slot xic_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse, (void *) traverse_fields<XicInfo, &XicInfo::mz_range, &XicInfo::spectrum_point, &XicInfo::xic>},
    {Py_tp_clear, (void *) clear_fields<XicInfo, &XicInfo::mz_range, &XicInfo::spectrum_point, &XicInfo::xic>},
    {0, nullptr},
};


// Zero-point re-insertion on caller lists works on the caller's integers
// exactly: deltas are taken as 128-bit integers (OverflowError beyond
// +-2^126, so that subtracting twice a 32-bit step cannot wrap), the index
// entries written back as Python ints of any size, and intensities copied
// as the objects they are. The caller's sequences and numbers may run Python
// code (__len__, __getitem__, __setitem__, __index__): every such step is
// guarded (support/parking.h).
using i128 = __int128;

// Returns element i as an owned object. The get runs under parked_at_exit because the caller's
// __getitem__ may be Python code.
nb::object item_object(nb::handle seq, std::size_t i) {
    PyObject *s = seq.ptr();
    return checked_result(parked_at_exit([&] { return PySequence_GetItem(s, static_cast<Py_ssize_t>(i)); }));
}

// PyLong_AsNativeBytes also accepts objects with __index__. It returns the number of bytes the
// value needs, and a negative count means a Python error is already set.
i128 item_delta(nb::handle seq, std::size_t i) {
    const nb::object item = item_object(seq, i);
    i128 v = 0;
    PyObject *o = item.ptr();
    const Py_ssize_t need = parked_at_exit([&] {
        return PyLong_AsNativeBytes(o, &v, sizeof v, Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_ALLOW_INDEX);
    });
    if (need < 0) throw nb::python_error();
    constexpr i128 bound = static_cast<i128>(1) << 126;
    // A need above 16 bytes means the value did not fit at all. The bound then keeps the magnitude
    // at or below 2^126. For example, 2^126 passes, but 2^126 + 1 fits in 16 bytes and is still
    // rejected as too large.
    if (static_cast<std::size_t>(need) > sizeof v || v > bound || v < -bound) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert");
        throw nb::python_error();
    }
    return v;
}

void set_item(nb::handle seq, std::size_t i, nb::handle value) {
    PyObject *s = seq.ptr(), *v = value.ptr();
    if (parked_at_exit([&] { return PySequence_SetItem(s, static_cast<Py_ssize_t>(i), v); }) != 0)
        throw nb::python_error();
}

// Writes a 128-bit value back into the caller's sequence as a Python int at index w.
void set_int_item(nb::handle seq, std::size_t i, i128 v) {
    set_item(seq, i, vorn::py::new_int(v));
}

}  // namespace

void bind_reader_decoders(nb::module_ &m, nb::class_<Reader> &cls) {
    import_module("vorn_data_access.common");

    // Decodes the whole record into C++ buffers first, then converts it to a list once.
    cls.def("_QelFileReader__read_spectrum", [](Reader &r) {
        decode::Points points;
        decode::read_spectrum(r, points);
        return spectrum_list(points);
    });
    cls.def("_QelFileReader__read_chromatogram", [](Reader &r) {
        decode::Points points;
        decode::read_chromatogram(r, points);
        // Chromatogram records go through make_chromatogram_points rather than spectrum_list,
        // although both use the same Points buffer.
        return make_chromatogram_points(points.x.data(), points.y.data(), points.size());
    });
    cls.def(
        "_QelFileReader__read_dad_spectrum",
        [](Reader &r, nb::handle wavelength_arr) {
            // The axis is converted from a snapshot before decoding starts. A non-sequence raises
            // "wavelength_arr must be a sequence" before the reader is touched.
            std::vector<double> axis = wavelength_axis(wavelength_arr);
            decode::Points points;
            decode::read_dad_spectrum(r, axis, points);
            return spectrum_list(points);
        },
        "wavelength_arr"_a.none());
    cls.def("_QelFileReader__get_dad_intensities", [](Reader &r) {
        std::vector<double> values;
        decode::get_dad_intensities(r, values);
        return number_list(values);
    });
    // Each efficient payload method is one instantiation of the efficient template, with its
    // decoder fixed at compile time, so all four share the same guard and conversion.
    cls.def("_QelFileReader__read_zstd_efficient_spectrum", &efficient<decode::read_zstd_efficient_spectrum>);
    cls.def("_QelFileReader__read_efficient_mz_compressed_spectrum",
            &efficient<decode::read_efficient_mz_compressed_spectrum>);
    cls.def("_QelFileReader__read_efficient_sciex_spectrum", &efficient<decode::read_efficient_sciex_spectrum>);
    cls.def("_QelFileReader__read_efficient_agilent_spectrum",
            &efficient<decode::read_efficient_agilent_spectrum>);
    cls.def(
        "_QelFileReader__add_zero",
        [](Reader &, nb::handle min_index_diff, nb::handle filtered_index_arr, nb::handle filtered_intensity_arr,
           nb::handle index_arr, nb::handle intensity_arr) {
            // The step is checked as a 32-bit value and then held in 64 bits.
            const int64_t d = to_int32(min_index_diff);
            PyObject *filtered = filtered_index_arr.ptr();
            // The length is read once, so add_zero works over n entries even if Python code run by
            // later reads changes the caller's list.
            const Py_ssize_t n = parked_at_exit([&] { return PySequence_Size(filtered); });
            if (n < 0) throw nb::python_error();
            // add_zero is given four callbacks: one reads a filtered index as a delta, one reads
            // an intensity object, and two write into index_arr and intensity_arr. Every read and
            // write goes through the guarded helpers above.
            decode::add_zero(
                d, static_cast<std::size_t>(n), [&](std::size_t j) { return item_delta(filtered_index_arr, j); },
                [&](std::size_t j) { return item_object(filtered_intensity_arr, j); },
                [&](std::size_t w, i128 v) { set_int_item(index_arr, w, v); },
                [&](std::size_t w, const auto &v) {
                    // The intensity writer is generic. An nb::object, which is a caller's
                    // intensity passed along, is stored as it is, and any other value is written
                    // as a new Python int.
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, nb::object>)
                        set_item(intensity_arr, w, v);
                    else
                        set_int_item(intensity_arr, w, v);
                });
        },
        "min_index_diff"_a.none(), "filtered_index_arr"_a.none(), "filtered_intensity_arr"_a.none(),
        "index_arr"_a.none(), "intensity_arr"_a.none());
    cls.def(
        "_QelFileReader__set_xic_info",
        [](Reader &, nb::handle xic_arr, nb::handle mz, nb::handle intensity) {
            // Both numbers are converted before the windows are set up, so a bad mz or intensity
            // raises before any collector is read.
            const double x = to_double(mz), y = to_double(intensity);
            XicWindows windows(xic_arr);
            // Holds set_xic_info's answer as the method's return value. If the walk fails, run
            // rethrows and nothing is returned.
            bool all_past = false;
            windows.run([&](std::span<decode::XicWindow> w) { all_past = decode::set_xic_info(w, x, y); });
            return all_past;
        },
        "xic_arr"_a.none(), "mz"_a.none(), "intensity"_a.none());
    cls.def(
        "_QelFileReader__read_spectrum_for_multiple_xic",
        [](Reader &r, nb::handle xic_arr) {
            XicWindows windows(xic_arr);
            // run hands the points gathered so far to each collector's list and stores its past
            // flag, even when the read fails partway.
            windows.run([&](std::span<decode::XicWindow> w) { decode::read_spectrum_for_multiple_xic(r, w); });
        },
        "xic_arr"_a.none());
    cls.def(
        "_QelFileReader__read_dad_spectrum_for_multiple_xic",
        [](Reader &r, nb::handle xic_arr, nb::handle wavelength_arr) {
            XicWindows windows(xic_arr);
            // The windows are built before the axis, so a bad collector is reported before the
            // wavelength list is converted.
            std::vector<double> axis = wavelength_axis(wavelength_arr);
            windows.run([&](std::span<decode::XicWindow> w) {
                decode::read_dad_spectrum_for_multiple_xic(r, w, axis);
            });
        },
        "xic_arr"_a.none(), "wavelength_arr"_a.none());

    // Every object-field getter goes through or_none. A field never set reads as None, and a field
    // emptied by the garbage collector's clear raises ReferenceError instead of exposing the mark.
    nb::class_<XicInfo>(m, "XicInfo", nb::type_slots(xic_slots))
        .def_static(
            "_XicInfo__create_instance",
            [](nb::handle mz_range) {
                // A new collector starts with two fresh empty lists, the given range as it is,
                // is_break_to_read false and minimum_intensity at the lowest finite double.
                XicInfo info;
                info.spectrum_point = new_list();
                info.xic = new_list();
                info.mz_range = nb::borrow(mz_range);
                return make_instance(info);
            },
            "mz_range"_a.none())
        .def_prop_rw(
            "_XicInfo__is_break_to_read", [](const XicInfo &x) { return x.is_break_to_read; },
            [](XicInfo &x, nb::handle v) {
                const int truth = truth_of(v);  // __bool__ may be Python code: guarded
                // A negative truth means the object's __bool__ raised, and the error is already
                // set.
                if (truth < 0) throw nb::python_error();
                x.is_break_to_read = truth != 0;
            },
            nb::arg("value").none())
        .def_prop_rw(
            "_XicInfo__mz_range", [](const XicInfo &x) { return or_none(x.mz_range); },
            [](XicInfo &x, nb::handle v) { x.mz_range = nb::borrow(v); }, nb::arg("value").none())
        .def_prop_rw(
            "_XicInfo__minimum_intensity", [](const XicInfo &x) { return x.minimum_intensity; },
            [](XicInfo &x, nb::handle v) { x.minimum_intensity = to_double(v); }, nb::arg("value").none())
        .def_prop_rw(
            "_XicInfo__spectrum_point", [](const XicInfo &x) { return or_none(x.spectrum_point); },
            [](XicInfo &x, nb::handle v) { x.spectrum_point = nb::borrow(v); }, nb::arg("value").none())
        .def_prop_rw(
            "_XicInfo__xic", [](const XicInfo &x) { return or_none(x.xic); },
            [](XicInfo &x, nb::handle v) { x.xic = nb::borrow(v); }, nb::arg("value").none());
    free_through_trashcan<XicInfo>();
}

}  // namespace vorn::py
