// vorn_data_access._internal._reader: QelFileReader (the C++ vorn::Reader),
// IntegerBitConverter and DateTimeParser; the decoders and XicInfo are added
// by bind_reader_decoders (bindings/reader_decode.cpp).
#include "reader_decode.h"
#include "support/pyconvert.h"
#include "support/support.h"
#include "support/trashcan.h"
#include "support/values.h"
#include "vorn/errors.h"
#include "vorn/reader/reader.h"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

using vorn::Reader;
using vorn::py::datetime_object;
using vorn::py::number_list;

// Number parameters, converted under the exit guard (support/values.h).
using Int64 = vorn::py::Number<int64_t>;
using Double = vorn::py::Number<double>;

// The VornSymbols member cache, made at module load, kept in the
// interpreter's state (support/kept.h).
vorn::py::KeptData<vorn::py::EnumCache> g_symbols;

nb::bytes to_bytes(std::span<const uint8_t> s) {
    return nb::bytes(reinterpret_cast<const char *>(s.data()), s.size());
}

// The bit offset argument: an integer within the signed 32-bit range.
int32_t to_offset(nb::handle offset) {
    if (!PyLong_Check(offset.ptr())) throw vorn::TypeError("an integer is required");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(offset.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || v < INT32_MIN || v > INT32_MAX)
        throw vorn::OverflowError("value too large to convert to int");
    return static_cast<int32_t>(v);
}

// IntegerBitConverter as Python sees it: the length of its fields exactly as
// the constructor was given it, stored unchanged.
struct BitConverter {
    nb::object length_of_bit_field;
};

PyType_Slot bit_converter_slots[] = {
    {Py_tp_traverse, (void *) vorn::py::traverse_fields<BitConverter, &BitConverter::length_of_bit_field>},
    {Py_tp_clear, (void *) vorn::py::clear_fields<BitConverter, &BitConverter::length_of_bit_field>},
    {0, nullptr},
};

// One of the reader's converters (its own are in the core). A converter has
// no state beyond its fixed length, so a new one is made on each access.
nb::object reader_converter(int length) { return vorn::py::make_instance(BitConverter{nb::int_(length)}); }

// The stored length as the extraction uses it. An int (True included) is its
// value. Another object goes through what the extraction does with it: the
// first factor 1 << (length - 1), which raises what those operators raise
// for it (TypeError for a float or a text), and then the count of bits
// taken, through __index__. A length outside 1 to 63 fails in the core:
// ValueError below, OverflowError above. The operators and __index__ of
// another object may be Python code: guarded (support/parking.h).
int64_t length_in_use(nb::handle stored) {
    nb::object length = nb::borrow(stored);  // Python code may run below
    if (!PyLong_Check(length.ptr())) {
        const nb::object one = nb::int_(1);
        PyObject *l = length.ptr(), *o = one.ptr();
        const nb::object less =
            vorn::py::checked_result(vorn::py::parked_at_exit([&] { return PyNumber_Subtract(l, o); }));
        PyObject *m = less.ptr();
        const nb::object factor =
            vorn::py::checked_result(vorn::py::parked_at_exit([&] { return PyNumber_Lshift(o, m); }));
        length = vorn::py::number_index(length);
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(length.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    return v;
}

// A field from an integer byte, a bytes-like object, or any sequence of
// integer bytes (indexed one element at a time). The offset is converted
// before the length is looked at.
int64_t bit_field(const BitConverter &self, nb::handle source, nb::handle offset) {
    const int32_t off = to_offset(offset);
    const vorn::IntegerBitConverter c(length_in_use(vorn::py::or_none(self.length_of_bit_field)));
    if (PyLong_CheckExact(source.ptr())) {
        unsigned long long v = PyLong_AsUnsignedLongLongMask(source.ptr());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
        return c.get_int(static_cast<uint8_t>(v & 0xFF), off);
    }
    if (PyObject_CheckBuffer(source.ptr())) {
        vorn::py::BufferView view(source);
        return c.get_int(view.span(), off);
    }
    // Generic sequence: fetch only the bytes the field covers, in order
    // (the first one missing raises the sequence's IndexError), and cut the
    // field from them at the offset within the first.
    c.first_factor();
    if (off < 0) throw vorn::IndexError("index out of range");
    const int64_t first = off / 8;
    const int64_t last = (int64_t{off} + c.length_of_bit_field() - 1) / 8;
    uint8_t bytes[9];  // a field of at most 63 bits spans at most 9 bytes
    PyObject *sequence = source.ptr();
    for (int64_t i = first; i <= last; ++i) {
        // A sequence's __getitem__ may be Python code: guarded.
        const nb::object item = vorn::py::checked_result(
            vorn::py::parked_at_exit([&] { return PySequence_GetItem(sequence, static_cast<Py_ssize_t>(i)); }));
        if (!PyLong_Check(item.ptr())) throw vorn::TypeError("a byte string element must be an integer");
        bytes[i - first] = static_cast<uint8_t>(PyLong_AsUnsignedLongLongMask(item.ptr()) & 0xFF);
    }
    return c.get_int(std::span<const uint8_t>(bytes, static_cast<std::size_t>(last - first + 1)), off % 8);
}

// A part of the format version, which the reader has only once the version
// gate was passed; until then the field does not exist.
int64_t version_part(const std::optional<int64_t> &part, const char *name) {
    if (!part) vorn::py::no_attribute("QelFileReader", name);
    return *part;
}

// Runs a reader operation and makes its Python result under one block guard:
// a failure while the result is made (MemoryError for a huge list) also
// returns the reader to the file state, as a failure of the read itself does.
template <class F>
auto guarded(Reader &r, F &&make_result) {
    Reader::BlockFailureGuard guard(r);
    return make_result();
}

// The file handle as the reader's `__stream` field shows it: its closed flag
// and close operation. It holds the reader's object itself (nanobind's
// keep-alive record of a result ends the process when it cannot be
// allocated). A collector's clear leaves its mark there: ReferenceError.
struct Stream {
    nb::object reader;
};

PyType_Slot stream_slots[] = {
    {Py_tp_traverse, (void *) vorn::py::traverse_fields<Stream, &Stream::reader>},
    {Py_tp_clear, (void *) vorn::py::clear_fields<Stream, &Stream::reader>},
    {0, nullptr},
};

Reader &stream_reader(const Stream &s) { return *nb::inst_ptr<Reader>(vorn::py::held(s.reader)); }

}  // namespace

VORN_MODULE(_reader, m, "vorn_data_access.exception", "vorn_data_access.zstd",
            "vorn_data_access._internal._enum", "vorn_data_access.common", "datetime", "dateutil.tz", "itertools",
            "os", "struct", "sys") {
    vorn::py::require_exceptions();

    // Names the module uses, imported in this order.
    m.attr("tzlocal") = nb::handle(vorn::py::tzlocal_class());
    m.attr("zstd") = nb::module_::import_("vorn_data_access.zstd");
    nb::object symbols = nb::module_::import_("vorn_data_access._internal._enum").attr("VornSymbols");
    m.attr("VornSymbols") = symbols;
    g_symbols.keep("_reader.VornSymbols", vorn::py::EnumCache(symbols));
    m.attr("VornException") = nb::module_::import_("vorn_data_access.exception").attr("VornException");
    nb::module_ common = nb::module_::import_("vorn_data_access.common");
    vorn::py::resolve_value_types();
    vorn::py::import_datetime_support();
    m.attr("SpectrumPoint") = common.attr("SpectrumPoint");
    m.attr("ChromatogramPoint") = common.attr("ChromatogramPoint");
    m.attr("datetime") = nb::module_::import_("datetime");
    m.attr("os") = nb::module_::import_("os");
    m.attr("struct") = nb::module_::import_("struct");
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("itertools") = nb::module_::import_("itertools");

    // ---------------------------------------------------------------- reader
    nb::class_<Reader> cls(m, "QelFileReader", nb::type_slots(vorn::py::refused_construction_slots));

    nb::class_<Stream>(cls, "_Stream", nb::type_slots(stream_slots))
        .def_prop_ro("closed", [](const Stream &s) { return stream_reader(s).closed(); })
        .def("close", [](Stream &s) { stream_reader(s).close(); });
    vorn::py::free_through_trashcan<Stream>();

    cls.def_static(
           "_QelFileReader__create_instance",
           [](const std::string &file_path) { return new Reader(file_path); }, nb::arg("file_path"),
           nb::rv_policy::take_ownership)
        // Fields.
        .def_prop_ro("_QelFileReader__stream",
                     [](nb::pointer_and_handle<Reader> r) {
                         return vorn::py::make_instance(Stream{nb::borrow(r.h)});
                     })
        .def_prop_rw(
            "_QelFileReader__local_position", [](const Reader &r) { return r.local_position(); },
            [](Reader &r, Int64 v) { r.set_local_position(v); })
        .def_prop_ro("_QelFileReader__origin_of_local_position",
                     [](const Reader &r) { return r.origin_of_local_position(); })
        .def_prop_ro("_QelFileReader__after_decompressd_position",
                     [](const Reader &r) { return r.after_decompressed_position(); })
        .def_prop_ro("_QelFileReader__default_buffer_size",
                     [](const Reader &r) { return r.default_buffer_size(); })
        .def_prop_ro("_QelFileReader__stream_length", [](const Reader &r) { return r.get_file_channel_size(); })
        .def_prop_ro("_QelFileReader__is_small_file", [](const Reader &r) { return r.is_small_file(); })
        .def_prop_rw(
            "_QelFileReader__common_buffer", [](const Reader &r) { return to_bytes(r.common_buffer()); },
            [](Reader &r, nb::handle value) {
                vorn::py::BufferView view(value);
                r.set_common_buffer(view.span());
            })
        .def_prop_ro("_QelFileReader__convert_uint_6", [](Reader &) { return reader_converter(6); })
        .def_prop_ro("_QelFileReader__convert_uint_11", [](Reader &) { return reader_converter(11); })
        .def_prop_ro("_QelFileReader__convert_uint_12", [](Reader &) { return reader_converter(12); })
        // A parser has no state: each read is a copy of the reader's, which
        // holds nothing of the reader (a reference into it would need a
        // keep-alive record, as __stream).
        .def_prop_ro("_QelFileReader__datetime_parser",
                     [](Reader &r) { return vorn::py::make_instance(r.datetime_parser()); })
        .def_prop_ro("_QelFileReader__major_version",
                     [](const Reader &r) { return version_part(r.major_version(), "_QelFileReader__major_version"); })
        .def_prop_ro("_QelFileReader__minor_version",
                     [](const Reader &r) { return version_part(r.minor_version(), "_QelFileReader__minor_version"); })
        .def_prop_ro("_QelFileReader__revision_version",
                     [](const Reader &r) {
                         return version_part(r.revision_version(), "_QelFileReader__revision_version");
                     })
        // Window and positions.
        .def(
            "_QelFileReader__set_version",
            [](Reader &r, Int64 major, Int64 minor, Int64 revision) { r.set_version(major, minor, revision); },
            nb::arg("major"), nb::arg("minor"), nb::arg("revision"))
        .def("_QelFileReader__get_absolute_position", &Reader::get_absolute_position)
        .def("_QelFileReader__get_file_channel_size", &Reader::get_file_channel_size)
        .def(
            "_QelFileReader__set_buffer",
            [](Reader &r, Int64 position, Int64 required_size, bool force_update_buffer) {
                r.set_buffer(position, required_size, force_update_buffer);
            },
            nb::arg("position"), nb::arg("required_size") = 0, nb::arg("force_update_buffer") = false)
        .def(
            "_QelFileReader__ensure_buffer", [](Reader &r, Int64 required_size) { r.ensure_buffer(required_size); },
            nb::arg("required_size"))
        .def("_QelFileReader__set_decompressed_buffer", &Reader::set_decompressed_buffer)
        .def("_QelFileReader__reset_decompressed_buffer", &Reader::reset_decompressed_buffer)
        .def(
            "_QelFileReader__get_bytes",
            [](Reader &r, Int64 size) { return guarded(r, [&] { return to_bytes(r.get_bytes(size)); }); },
            nb::arg("size"))
        .def(
            "_QelFileReader__skip_bytes", [](Reader &r, Int64 size) { r.skip_bytes(size); }, nb::arg("size"))
        // Tagged scalar values.
        .def(
            "_QelFileReader__confirm_vorn_symbol",
            [](Reader &r, nb::handle symbol) {
                // Anything but a VornSymbols member never matches.
                const long long member = g_symbols->value_of_member(symbol);
                const uint32_t expected = member < 0 ? 0xFFFF : static_cast<uint32_t>(member);
                r.confirm_vorn_symbol(static_cast<vorn::Symbol>(expected));
            },
            nb::arg("symbol").none())
        .def("_QelFileReader__is_tiny_uint", &Reader::is_tiny_uint)
        .def("_QelFileReader__read_vorn_symbol",
             [](Reader &r) { return guarded(r, [&] { return g_symbols->get(r.read_vorn_symbol()); }); })
        .def("_QelFileReader__read_bool", &Reader::read_bool)
        .def("_QelFileReader__read_tiny_uint", [](Reader &r) { return int{r.read_tiny_uint()}; })
        .def("_QelFileReader__read_mini_uint", &Reader::read_mini_uint)
        .def("_QelFileReader__read_int16", &Reader::read_int16)
        .def("_QelFileReader__read_uint16", &Reader::read_uint16)
        .def("_QelFileReader__read_int32", &Reader::read_int32)
        .def("_QelFileReader__read_uint32", &Reader::read_uint32)
        .def("_QelFileReader__read_uint16_or_32", &Reader::read_uint16_or_32)
        .def("_QelFileReader__read_int64", &Reader::read_int64)
        .def("_QelFileReader__read_uint64", &Reader::read_uint64)
        .def("_QelFileReader__read_single", &Reader::read_single)
        .def("_QelFileReader__read_double", &Reader::read_double)
        // Collections.
        .def("_QelFileReader__read_int32_array",
             [](Reader &r) { return guarded(r, [&] { return number_list(r.read_int32_array()); }); })
        .def("_QelFileReader__read_int64_array",
             [](Reader &r) { return guarded(r, [&] { return number_list(r.read_int64_array()); }); })
        .def("_QelFileReader__read_single_array",
             [](Reader &r) { return guarded(r, [&] { return number_list(r.read_single_array()); }); })
        // Strings and date-times.
        .def("_QelFileReader__read_string",
             [](Reader &r) {
                 return guarded(r, [&] {
                     std::string s = r.read_string();  // validated UTF-8 (ASCII included)
                     PyObject *text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
                     if (!text) throw nb::python_error();
                     return nb::steal<nb::str>(text);
                 });
             })
        .def("_QelFileReader__read_datetime",
             [](Reader &r) { return guarded(r, [&] { return datetime_object(r.read_datetime()); }); })
        // Byte planes and number transforms.
        .def(
            "_QelFileReader__read_compressed_int_array",
            [](Reader &, nb::handle unwrapped_bytes, Int64 size) {
                vorn::py::BufferView view(unwrapped_bytes);
                return number_list(Reader::read_compressed_int_array(view.span(), size));
            },
            nb::arg("unwrapped_bytes"), nb::arg("size"))
        .def(
            "_QelFileReader__read_compressed_long_array",
            [](Reader &, nb::handle unwrapped_bytes, Int64 size) {
                vorn::py::BufferView view(unwrapped_bytes);
                return number_list(Reader::read_compressed_long_array(view.span(), size));
            },
            nb::arg("unwrapped_bytes"), nb::arg("size"))
        .def(
            "_QelFileReader__read_float_array",
            [](Reader &r, Int64 size) { return guarded(r, [&] { return number_list(r.read_float_array(size)); }); },
            nb::arg("size"))
        .def(
            "_QelFileReader__convert_compression_ready_int_to_int",
            [](Reader &, Int64 code) { return Reader::convert_compression_ready_int_to_int(code); },
            nb::arg("compression_ready_int"))
        .def(
            "_QelFileReader__convert_int_to_compression_ready_int",
            [](Reader &, Int64 value) { return Reader::convert_int_to_compression_ready_int(value); },
            nb::arg("int_value"))
        .def(
            "_QelFileReader__get_sciex_mass",
            [](Reader &, Double bin_index, Double ca, Double t0, Double resolution) {
                return Reader::get_sciex_mass(bin_index, ca, t0, resolution);
            },
            nb::arg("bin_index"), nb::arg("ca"), nb::arg("t0"), nb::arg("resolution"))
        // Skipping.
        .def("_QelFileReader__skip_object", &Reader::skip_object)
        .def("_QelFileReader__skip_collection", &Reader::skip_collection);

    // ------------------------------------------------------ bit-field converter
    nb::class_<BitConverter> bit_converter(m, "IntegerBitConverter", nb::type_slots(bit_converter_slots));
    vorn::py::free_through_trashcan<BitConverter>();
    bit_converter
        .def(
            "__init__",
            [](BitConverter *self, nb::handle length) { new (self) BitConverter{nb::borrow(length)}; },
            nb::arg("length_of_bit_field").none())
        .def_prop_ro("_IntegerBitConverter__length_of_bit_field",
                     [](const BitConverter &c) { return vorn::py::or_none(c.length_of_bit_field); })
        .def("_IntegerBitConverter__get_int", &bit_field, nb::arg("bytes"), nb::arg("offset"))
        .def("_IntegerBitConverter__get_method", &bit_field, nb::arg("bytes"), nb::arg("offset"));

    // ------------------------------------------------------- date-time parser
    nb::class_<vorn::DateTimeParser> parser(m, "DateTimeParser",
                                            nb::type_slots(vorn::py::refused_construction_slots));
    parser.attr("_DateTimeParser__TICKS_MASK") = nb::int_(vorn::DateTimeParser::kTicksMask);
    parser.attr("_DateTimeParser__EPOCH_TICKS") = nb::int_(vorn::DateTimeParser::kEpochTicks);
    parser.attr("_DateTimeParser__UTC_MASK") = nb::int_(vorn::DateTimeParser::kUtcMask);
    parser.attr("_DateTimeParser__TICKS_PER_MSEC") = nb::int_(vorn::DateTimeParser::kTicksPerMsec);
    parser
        .def_static(
            "_DateTimeParser__create_instance", []() { return new vorn::DateTimeParser(); },
            nb::rv_policy::take_ownership)
        .def(
            "_DateTimeParser__get_datetime",
            [](const vorn::DateTimeParser &, vorn::py::Number<uint64_t> ticks) {
                return datetime_object(vorn::DateTimeParser::get_datetime(ticks));
            },
            nb::arg("ticks"));

    // Decoders of spectra, chromatograms and DAD intensities, and XicInfo.
    vorn::py::bind_reader_decoders(m, cls);
}
