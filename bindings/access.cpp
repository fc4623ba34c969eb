// vorn_data_access.access: VornFile, the entry to reading a data file, and
// Measurement, one measurement with its metadata and its functions sorted by
// kind of analysis.
#include "description.h"
#include "index.h"
#include "analysis_api.h"
#include "support/pyconvert.h"
#include "support/support.h"
#include "support/trashcan.h"
#include "support/values.h"

#include "vorn/access/measurement.h"
#include "vorn/errors.h"
#include "vorn/index/function_index_block.h"
#include "vorn/index/jump_table.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"

#include <string>

namespace nb = nanobind;
using namespace vorn::py;

namespace {

// The state behind VornFile. It is built only once both the reader and the jump table exist. The
// reader is the only field that touches the file. The jump table keeps what was read at open, so
// the versions and the measurement count still answer after close().
struct VornFileObject {
    nb::object file_path;   // as the caller passed it
    nb::object reader;      // QelFileReader
    nb::object jump_table;  // JumpTable

    // Closes the file if it is still open; later reads that need the file
    // fail with the closed-file error, and the descriptor is never used again.
    // A file the collector cleared no longer holds its reader: nothing to do.
    void close() noexcept {
        // The check comes before the cast, because an empty field or a field the collector's clear
        // replaced no longer holds a vorn::Reader to cast to.
        if (!reader.is_valid() || is_cleared(reader)) return;
        // close() also runs from the destructor and is noexcept, so any exception from the cast or
        // from the reader's own close is swallowed. One that escaped a noexcept function would end
        // the process through std::terminate.
        try {
            nb::cast<vorn::Reader &>(reader).close();
        } catch (...) {
        }
    }
    // Destroying the object closes the file, so releasing the last reference to a VornFile has the
    // same effect as calling close().
    ~VornFileObject() { close(); }

    // The fields the collector's clear empties are read through held():
    // ReferenceError once cleared.
    JumpTableObject &table() const { return nb::cast<JumpTableObject &>(held(jump_table)); }
};

// VornFile holds the path object its caller passed, so it takes part in
// garbage collection.
PyType_Slot file_slots[] = {
    {Py_tp_traverse, (void *) traverse_fields<VornFileObject, &VornFileObject::file_path, &VornFileObject::reader,
                                               &VornFileObject::jump_table>},
    {Py_tp_clear, (void *) clear_fields<VornFileObject, &VornFileObject::file_path, &VornFileObject::reader,
                                        &VornFileObject::jump_table>},
    {0, nullptr},
};

// Only make_measurement builds this state, because Measurement's __init__ is refused. The four
// lists start empty and read_measurement fills them, putting each FunctionIndex into the one list
// of its function's kind. A list's length is that kind's analysis count, and a getter's index is a
// position within that list.
struct MeasurementObject {
    nb::object measurement_index;  // MeasurementIndex
    nb::object index;              // the caller's index, as given
    // FunctionIndex objects of the qualitative MS functions, in the order the function index block
    // lists them. The DAD, quantitative and analog lists below hold their kinds the same way.
    nb::list qual_index_list;
    nb::list dad_index_list;
    nb::list quan_index_list;
    nb::list analog_index_list;

    // ReferenceError once the collector cleared the measurement.
    MeasurementIndexRecord &record() const { return nb::cast<MeasurementIndexRecord &>(held(measurement_index)); }
    // The measurement's description object as a strong reference, for reads
    // that may run Python code (making its date-time or its dictionary).
    nb::object description() const { return held(record().description); }
    // The brace initialiser fills vorn::AnalysisCounts in its members' declaration order, so the
    // order qual, dad, quan, analog here must match that struct. __str__ and __repr__ use the
    // result.
    vorn::AnalysisCounts counts() const {
        return {nb::len(qual_index_list), nb::len(dad_index_list), nb::len(quan_index_list),
                nb::len(analog_index_list)};
    }
};

// Measurement holds the index its caller passed, so it takes part in garbage
// collection. Its clear empties the measurement index and the index; its
// lists stay (a cleared measurement still counts and makes its analyses).
PyType_Slot measurement_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse,
     (void *) traverse_fields<MeasurementObject, &MeasurementObject::measurement_index, &MeasurementObject::index,
                              &MeasurementObject::qual_index_list, &MeasurementObject::dad_index_list,
                              &MeasurementObject::quan_index_list, &MeasurementObject::analog_index_list>},
    {Py_tp_clear,
     (void *) clear_fields<MeasurementObject, &MeasurementObject::measurement_index, &MeasurementObject::index>},
    {0, nullptr},
};

// Measurement.__read: the function index block, each function sorted into
// the list of its kind.
void read_measurement(MeasurementObject &m, nb::handle reader) {
    // instance_of takes the vorn::Reader inside the handle and names QelFileReader when the handle
    // is of another type; this happens before anything is read.
    vorn::Reader &r = instance_of<vorn::Reader>(reader, "QelFileReader");
    // read_function_index_block walks the block at the measurement's stored position and calls the
    // lambda with each function's file position. The lambda ignores its Reader argument and makes
    // the FunctionIndex through the Python reader handle.
    vorn::read_function_index_block(r, m.record().position, [&](vorn::Reader &, vorn::FilePosition position) {
        // The new FunctionIndex is a Python object; appending it to a list below is what keeps it
        // alive after this call.
        nb::object function_index = make_function_index(reader, position);
        // The cast reaches the C++ FunctionIndexRecord inside the new object, so its function
        // description can decide the kind.
        auto &rec = nb::cast<FunctionIndexRecord &>(function_index);
        // Each kind goes to its own list in the block's order. For example, a block of qual, dad,
        // qual gives qual_index_list two entries (indexes 0 and 1) and dad_index_list one entry
        // (index 0).
        switch (vorn::function_kind(rec.function_description())) {
            case vorn::FunctionKind::Qual: m.qual_index_list.append(function_index); break;
            case vorn::FunctionKind::Dad: m.dad_index_list.append(function_index); break;
            case vorn::FunctionKind::Quan: m.quan_index_list.append(function_index); break;
            case vorn::FunctionKind::Analog: m.analog_index_list.append(function_index); break;
        }
    });
}

// Makes a Measurement for one MeasurementIndex entry and reads its function index block at once,
// so the analysis counts are fixed when it returns. VornFile.get_measurement calls it, and
// _Measurement__create_instance exposes it.
nb::object make_measurement(nb::handle measurement_index, nb::handle index) {
    // The type check runs before anything is made, so a wrong argument raises without creating an
    // empty Measurement. record() casts again later, so the result is not kept.
    instance_of<MeasurementIndexRecord>(measurement_index, "MeasurementIndex");
    // Both handles are borrowed into strong references, and each of the four lists is a new, empty
    // list.
    nb::object obj = make_instance(MeasurementObject{nb::borrow(measurement_index), nb::borrow(index), new_list(),
                                                     new_list(), new_list(), new_list()});
    // m refers into obj, which lives until the return, so m stays valid for the whole read.
    auto &m = nb::cast<MeasurementObject &>(obj);
    // The reader as a strong reference: reading runs Python code (it makes
    // objects), and a collector's clear of the index could drop its field.
    const nb::object reader = held(m.record().reader);
    // If the read throws, obj is released together with the lists filled so far, and the exception
    // reaches the caller; no half-read Measurement is returned.
    read_measurement(m, reader);
    return obj;
}

// The path for opening: a str, or what os.fspath makes of a path object,
// in the file system's encoding as the os module encodes it (names that are
// no valid UTF-8 reach Python as lone surrogates and go back to their bytes).
// A path object's __fspath__ is Python code: guarded (support/parking.h).
std::string path_text(nb::handle file_path) {
    // fspath may run a path object's __fspath__. Its result is held as p until the path is encoded
    // and, on the error path, until it is put into the message.
    const nb::object p = fspath(file_path);
    // os.fspath may also give bytes, and those are refused here: only a text path is taken.
    if (!PyUnicode_Check(p.ptr())) throw vorn::TypeError("file_path must be a str or a path object naming one");
    // PyUnicode_EncodeFSDefault returns a new reference, or null with a Python error set; steal
    // takes ownership of either.
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(p.ptr()));
    // A str the file system encoding cannot represent fails here, and the codec's error is raised
    // unchanged.
    if (!encoded.is_valid()) throw nb::python_error();
    // The length comes from PyBytes_GET_SIZE rather than from a scan for a terminator, so an
    // embedded null byte is copied too and is found by the check below.
    std::string path(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    // Example: the str "a\0b" encodes to three bytes and find returns 1, so the call raises
    // VornException with the whole text instead of opening anything.
    if (path.find('\0') != std::string::npos) {
        // No file has such a name. The message is made here: the core's
        // message text would end at the null character.
        const nb::object exc = get_attr(import_module("vorn_data_access.exception"), "VornException");
        // The message joins the prefix with the str p, not with the encoded bytes, so the null
        // character stays in the text the caller sees.
        nb::object text = nb::steal(PyUnicode_Concat(new_str("File not found: ").ptr(), p.ptr()));
        // A failed concatenation leaves its Python error set, and that error is raised as it is.
        if (!text.is_valid()) throw nb::python_error();
        // The class is called to make the exception: guarded, as the
        // module's attribute may be a caller's class.
        PyObject *type = exc.ptr(), *message = text.ptr();
        // parked_at_exit runs the call under the guard of support/parking.h. The error it leaves
        // set is the one python_error picks up next.
        parked_at_exit([&] { PyErr_SetObject(type, message); });
        // python_error takes whatever exception is now set: either the VornException made above,
        // or an error raised while making it.
        throw nb::python_error();
    }
    // The path's bytes in the file system encoding, with no null character in them.
    return path;
}

// str() of the file's path object. A path object's __str__ may be Python
// code (pathlib's is): guarded (support/parking.h), with the path held, as
// that code may reach the file again.
nb::str path_str(const VornFileObject &f) {
    // held gives a strong reference, or raises ReferenceError once the collector has cleared
    // file_path, before str() runs any Python code.
    const nb::object path = held(f.file_path);
    // release hands str_of's reference over to the nb::str, so the object's count is not raised
    // twice.
    return nb::steal<nb::str>(str_of(path).release());
}

// The index-th FunctionIndex of one of a measurement's lists, for the
// analysis getters: the general exception "Index out of range" for an index
// below 0 or not below the list's length (negative indexes do not count from
// the end).
nb::object function_index_at(const nb::list &list, nb::handle index) {
    // May run __index__: nothing borrowed yet.
    const std::size_t i = checked_index<vorn::GeneralError>(index, [&] { return nb::len(list); });
    // The list is reachable from Python through the _Measurement__*_index_list properties, so
    // PyList_GetItemRef checks the bound again. It returns a new reference, or null with
    // IndexError set.
    PyObject *item = PyList_GetItemRef(list.ptr(), static_cast<Py_ssize_t>(i));
    // A list that became shorter raises Python's IndexError here, not the general "Index out of
    // range".
    if (!item) throw nb::python_error();
    return nb::steal(item);
}

// InstrumentManufacturers of `common`, with its member cache; made at module
// load, kept in the interpreter's state (support/kept.h).
KeptData<EnumCache> manufacturers;

// The factories of qual's and quan's analyses, taken from each when this
// module loads.
const QualApi *qual_api = nullptr;
// The getters use both pointers as the module body sets them; that body runs before any
// Measurement can exist.
const QuanApi *quan_api = nullptr;

}  // namespace

// The body imports from the modules named here. It sets the module docstring, re-exports their
// types, takes the analysis factories and the helper types, and then defines VornFile and
// Measurement.
VORN_MODULE(access, m, "vorn_data_access.exception", "vorn_data_access._internal._enum",
            "vorn_data_access._internal._index", "vorn_data_access._internal._description",
            "vorn_data_access._internal._reader", "vorn_data_access.qual", "vorn_data_access.quan",
            "vorn_data_access.common", "datetime", "dateutil.tz") {
    require_exceptions();
    // The docstring states the module's error contract, so the texts raised in this file ("File
    // not found: ", "Index out of range") have to stay in line with it.
    m.doc() =
        "Reading a Vorn data file: VornFile opens the file, Measurement is one measurement in it.\n\n"
        "Open a file with VornFile(path) (best in a with block), walk its measurements with\n"
        "get_measurement_count() and get_measurement(i), and reach a measurement's analyses by kind:\n"
        "get_qual_analysis (MS spectra and chromatograms, module qual), get_dad_analysis (diode-array\n"
        "spectra, module qual), get_quan_analysis (SRM/SIM transitions, module quan) and\n"
        "get_analog_analysis (analog detector channels, module quan). The module also holds\n"
        "QualAnalysis and DADAnalysis (from qual), QuanAnalysis and AnalogAnalysis (from quan) and\n"
        "VornException (from exception).\n\n"
        "Measurements, qual's analyses and their spectra read through the file of the VornFile they came\n"
        "from: keep that VornFile (or its with block) alive while using them. Once it is closed or\n"
        "released, a read that needs the file raises ValueError \"read of closed file: the VornFile it\n"
        "was read from was closed or released\" (VornFile and VornFile.close say what still reads).\n\n"
        "Errors: VornException (module exception) for a file that is missing or whose content cannot be\n"
        "read, VornVersionException (module exception) for a format version newer than this package\n"
        "reads, OSError for a path that cannot be opened (a directory, no permission). A damaged file\n"
        "can also raise, from any reading call: IndexError (data that ends too early, a stored index\n"
        "past its list), ValueError (a stored number that names no record symbol or enumeration member,\n"
        "a date past the year 9999; UnicodeDecodeError, a ValueError, for a bad text), struct.error (an\n"
        "array of floats cut short) and vorn_data_access.zstd.ZstdError (a compressed block that does\n"
        "not decompress). To catch every refusal of a file:\n"
        "    import struct\n"
        "    from vorn_data_access.exception import VornException, VornVersionException\n"
        "    from vorn_data_access.zstd import ZstdError\n"
        "    ...\n"
        "    except (VornException, VornVersionException, OSError, ValueError, IndexError,\n"
        "            struct.error, ZstdError)";
    // Everything the reading side is made of, loaded by name.
    m.attr("VornSymbols") = nb::module_::import_("vorn_data_access._internal._enum").attr("VornSymbols");
    // The index module is imported once, and both FunctionIndex and JumpTable are taken from it;
    // the qual and quan modules below are handled the same way.
    nb::module_ index_module = nb::module_::import_("vorn_data_access._internal._index");
    m.attr("FunctionIndex") = index_module.attr("FunctionIndex");
    m.attr("JumpTable") = index_module.attr("JumpTable");
    m.attr("DetectorTypes") = nb::module_::import_("vorn_data_access._internal._description").attr("DetectorTypes");
    m.attr("QelFileReader") = nb::module_::import_("vorn_data_access._internal._reader").attr("QelFileReader");
    m.attr("VornException") = nb::module_::import_("vorn_data_access.exception").attr("VornException");
    nb::module_ qual_module = nb::module_::import_("vorn_data_access.qual");
    m.attr("QualAnalysis") = qual_module.attr("QualAnalysis");
    m.attr("DADAnalysis") = qual_module.attr("DADAnalysis");
    nb::module_ quan_module = nb::module_::import_("vorn_data_access.quan");
    m.attr("QuanAnalysis") = quan_module.attr("QuanAnalysis");
    m.attr("AnalogAnalysis") = quan_module.attr("AnalogAnalysis");
    // The capsule names come from analysis_api.h. qual and quan publish their factories when they
    // load, and the imports just above make sure both modules are loaded.
    qual_api = &load_api<QualApi>(kQualApiCapsule);
    quan_api = &load_api<QuanApi>(kQuanApiCapsule);
    // These helpers run before either class is defined, so every getter below can rely on them.
    resolve_value_types();
    resolve_index_types();
    resolve_description_types();
    import_datetime_support();
    // The InstrumentManufacturers enum and its member cache are kept under a name in the
    // interpreter's state; instrument_manufacturer maps stored values through it.
    manufacturers.keep("access.InstrumentManufacturers",
                       EnumCache(nb::module_::import_("vorn_data_access.common").attr("InstrumentManufacturers")));

    // ------------------------------------------------------------- VornFile
    nb::class_<VornFileObject>(
        m, "VornFile", nb::type_slots(file_slots),
        "An open Vorn data file: its format and converter versions and its measurements.\n\n"
        "VornFile(file_path) opens the file and reads its header and measurement index at once;\n"
        "nothing else is read until a measurement is requested. Use it as a context manager, or call\n"
        "close() (which says what still reads afterwards). str() is the path. It cannot be pickled or\n"
        "copied (TypeError).\n\n"
        "Releasing the last reference to a VornFile closes its file as close() does, so keep the\n"
        "VornFile (or its with block) alive while reading from what it made. In the chained call\n"
        "VornFile(path).get_measurement(0).get_qual_analysis(0) the VornFile is released as soon as\n"
        "get_measurement returns, so get_qual_analysis already reads from a closed file. A file smaller\n"
        "than 256 KiB is held whole, and the analysis and its spectra read as with the file open. In a\n"
        "larger file only the part read last is held, and a read outside it raises ValueError\n"
        "\"read of closed file: the VornFile it was read from was closed or released\":\n"
        "get_qual_analysis itself raises it unless the function's data lies within that part.\n"
        "Instead:\n"
        "    with VornFile(path) as vorn_file:\n"
        "        analysis = vorn_file.get_measurement(0).get_qual_analysis(0)\n"
        "        ...  # read the analysis and its spectra here\n\n"
        "Raises VornException for a path that does not exist (\"File not found: <path>\") and for file\n"
        "content that cannot be read, VornVersionException for a format version newer than this\n"
        "package reads, and the other errors of a damaged file named in the module's docstring.")
        .def(
            "__init__",
            [](VornFileObject *self, nb::object file_path) {
                // A failure after the reader exists drops the reader, which
                // closes the file.
                nb::object reader = nb::cast(new vorn::Reader(path_text(file_path)), nb::rv_policy::take_ownership);
                // The header and the measurement index are read here, so a file that cannot be
                // read fails in __init__ rather than on first use.
                nb::object jump_table = make_jump_table(reader);
                // Placement new builds the C++ state in the storage nanobind provides. It runs
                // only after both steps succeed, so a VornFile never exists with a reader but no
                // jump table.
                new (self) VornFileObject{std::move(file_path), std::move(reader), std::move(jump_table)};
            },
            nb::arg("file_path"), nb::sig("def __init__(self, file_path: str | os.PathLike[str]) -> None"),
            "Opens the data file at file_path (a str or path object) and reads its measurement index.\n\n"
            "Raises VornException (missing file, unreadable content), VornVersionException, OSError\n"
            "(a path that cannot be opened) or another error of a damaged file (module docstring).")
        .def("close", [](VornFileObject &f) { f.close(); }, nb::sig("def close(self) -> None"),
             "Closes the file if it is still open; a second call does nothing.\n\n"
             "Nothing else changes: the path, the versions, the measurement count and every object made\n"
             "from the file still answer, and reading goes on from the bytes the reader holds. A file\n"
             "smaller than 256 KiB is held whole, so new measurements, analyses and spectrum points still\n"
             "read (even once the file is deleted). In a larger file, what lies in the part last read\n"
             "still reads, and a read that needs the file raises ValueError \"read of closed file: the\n"
             "VornFile it was read from was closed or released\".")
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); }, nb::sig("def __enter__(self) -> Self"),
             "Returns the file itself, for a with block.")
        .def(
            "__exit__",
            [](VornFileObject &f, nb::handle, nb::handle, nb::handle) {
                // Closing does not depend on the three exception arguments, and any of them may be
                // None.
                f.close();
                // Returning None, which is falsy, lets an exception from the with block propagate.
                return nb::none();
            },
            nb::arg("ex_type").none(), nb::arg("ex_value").none(), nb::arg("trace").none(),
            nb::sig("def __exit__(self, ex_type: type[BaseException] | None, ex_value: BaseException | None, "
                    "trace: TracebackType | None) -> None"),
            "Closes the file as close() does; an exception of the with block goes on to the caller.")
        .def_prop_ro("file_path", [](const VornFileObject &f) { return held(f.file_path); },
                     "The path as the caller passed it (str or path object), not normalised.")
        .def("__str__", [](const VornFileObject &f) { return path_str(f); })
        .def("__repr__", [](const VornFileObject &f) { return path_str(f); })
        .def(
            "get_file_format_version",
            [](const VornFileObject &f) {
                // table() raises ReferenceError once jump_table is cleared. The versions come from
                // the header read at open, so this still answers after close().
                const auto &t = f.table().table;
                // version_text joins the three numbers; for example, 3, 6 and 0 give "3.6.0".
                return vorn::version_text(t.major_version, t.minor_version, t.revision_version);
            },
            nb::sig("def get_file_format_version(self) -> str"),
            "The file's format version as \"major.minor.revision\", for example \"3.6.0\".")
        .def(
            "get_converter_version",
            [](const VornFileObject &f) {
                const auto &t = f.table().table;
                // The converter version comes from the same header, in the same
                // "major.minor.revision" form.
                return vorn::version_text(t.major_lib_version, t.minor_lib_version, t.revision_lib_version);
            },
            nb::sig("def get_converter_version(self) -> str"),
            "The version of the converter that wrote the file, as \"major.minor.revision\";\n"
            "\"0.0.0\" for files of format 3.2 and older, which do not store it.")
        .def(
            "get_measurement_count", [](const VornFileObject &f) { return f.table().num_measurements.value_or(0); },
            nb::sig("def get_measurement_count(self) -> int"), "The number of measurements in the file.")
        .def(
            "get_measurement",
            [](const VornFileObject &f, nb::handle index) {
                // The table as a strong reference: the index's __index__ runs
                // Python code.
                const nb::object table = held(f.jump_table);
                // The reference cast here borrows from table, which is held for the whole call.
                const JumpTableObject &jt = nb::cast<const JumpTableObject &>(table);
                // A stored count that is absent counts as 0, so then every index is out of range.
                // With a count of 3, the indexes 0, 1 and 2 pass, while -1 and 3 raise
                // VornException "Index out of range".
                const std::size_t i =
                    checked_index<vorn::VornError>(index, [&] { return jt.num_measurements.value_or(0); });
                // The list is the caller's to change: an index within the
                // stored count may still lie beyond what the list holds now.
                // The entry is taken as a strong reference, so nothing the
                // measurement's reading runs can free it. A list the
                // collector cleared raises ReferenceError, not "Index out of
                // range".
                const nb::object list = jt.measurement_index_list;
                if (is_cleared(list)) raise_cleared();
                PyObject *entry = nullptr;
                // A field that is missing or is not a list leaves entry null, and that becomes
                // "Index out of range" below.
                if (list.is_valid() && PyList_Check(list.ptr())) {
                    entry = PyList_GetItemRef(list.ptr(), static_cast<Py_ssize_t>(i));
                    if (!entry) {
                        // Only IndexError means the list is shorter than the stored count; any
                        // other error passes through unchanged.
                        if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw nb::python_error();
                        PyErr_Clear();
                    }
                }
                // Example: the stored count is 3 but the list holds 2 entries. Index 2 passes
                // checked_index, PyList_GetItemRef fails with IndexError, and the call raises
                // VornException "Index out of range".
                if (!entry) throw vorn::VornError("Index out of range");
                // steal takes over the reference PyList_GetItemRef returned. The caller's index
                // object becomes the Measurement's index property, exactly as passed.
                return make_measurement(nb::steal(entry), index);
            },
            nb::arg("index"), nb::sig("def get_measurement(self, index: int) -> Measurement"),
            "A new Measurement for the index-th measurement, counted from 0 (negative indexes do not\n"
            "count from the end); it reads the measurement's list of analyses from the file.\n\n"
            "Raises VornException \"Index out of range\" unless 0 <= index < get_measurement_count().")
        .def_prop_ro("_VornFile__file_path", [](const VornFileObject &f) { return held(f.file_path); })
        .def_prop_ro("_VornFile__reader", [](const VornFileObject &f) { return held(f.reader); })
        .def_prop_ro("_VornFile__jump_table", [](const VornFileObject &f) { return held(f.jump_table); });
    // VornFile instances are freed through the helper of support/trashcan.h, which is set up right
    // after the class is defined.
    free_through_trashcan<VornFileObject>();

    // ---------------------------------------------------------- Measurement
    nb::class_<MeasurementObject> measurement(
        m, "Measurement", nb::type_slots(measurement_slots),
        "One measurement of a data file (the acquisition of one sample): its metadata, and its\n"
        "analyses by kind.\n\n"
        "Made by VornFile.get_measurement; calling Measurement() raises Exception. The metadata\n"
        "properties read what the file stores (None where it stores nothing). The analyses come in four\n"
        "kinds, each counted from 0: qualitative MS (get_qual_analysis), diode-array\n"
        "(get_dad_analysis), quantitative SRM/SIM (get_quan_analysis) and analog detector channels\n"
        "(get_analog_analysis). Each get_*_analysis call makes a new analysis and reads its data from\n"
        "the file. An index outside 0 <= index < count raises the general Exception \"Index out of\n"
        "range\" (not VornException). It cannot be pickled or copied (TypeError).\n\n"
        "Keep the VornFile it came from (or its with block) alive while making analyses: once that\n"
        "VornFile is closed or released, only what its reader still holds reads (see VornFile.close),\n"
        "and a get_*_analysis call that needs the file raises ValueError \"read of closed file: the\n"
        "VornFile it was read from was closed or released\". The metadata and the counts never read the\n"
        "file.");
    // Measurement gets the same treatment, before any of its methods are added.
    free_through_trashcan<MeasurementObject>();
    // The _Measurement__ names are the mangled private names that Python code inside a class named
    // Measurement would use. They expose the factory, the read step and each stored field.
    measurement
        .def_static("_Measurement__create_instance", &make_measurement, nb::arg("measurement_index"),
                    nb::arg("index"))
        .def(
            "_Measurement__read", [](MeasurementObject &self, nb::handle reader) { read_measurement(self, reader); },
            nb::arg("reader"))
        .def_prop_ro("_Measurement__measurement_index",
                     [](const MeasurementObject &s) { return held(s.measurement_index); })
        .def_prop_ro("_Measurement__index", [](const MeasurementObject &s) { return held(s.index); })
        .def_prop_ro("_Measurement__qual_index_list", [](const MeasurementObject &s) { return s.qual_index_list; })
        .def_prop_ro("_Measurement__dad_index_list", [](const MeasurementObject &s) { return s.dad_index_list; })
        .def_prop_ro("_Measurement__quan_index_list", [](const MeasurementObject &s) { return s.quan_index_list; })
        .def_prop_ro("_Measurement__analog_index_list",
                     [](const MeasurementObject &s) { return s.analog_index_list; })
        .def("get_qual_analysis_count", [](const MeasurementObject &s) { return nb::len(s.qual_index_list); },
             nb::sig("def get_qual_analysis_count(self) -> int"), "The number of qualitative MS analyses.")
        .def("get_dad_analysis_count", [](const MeasurementObject &s) { return nb::len(s.dad_index_list); },
             nb::sig("def get_dad_analysis_count(self) -> int"), "The number of diode-array (DAD) analyses.")
        .def("get_quan_analysis_count", [](const MeasurementObject &s) { return nb::len(s.quan_index_list); },
             nb::sig("def get_quan_analysis_count(self) -> int"), "The number of quantitative SRM/SIM analyses.")
        .def("get_analog_analysis_count", [](const MeasurementObject &s) { return nb::len(s.analog_index_list); },
             nb::sig("def get_analog_analysis_count(self) -> int"), "The number of analog detector analyses.")
        .def_prop_ro("index", [](const MeasurementObject &s) { return held(s.index); },
                     "The measurement's index in its file, as passed to VornFile.get_measurement.")
        .def(
            "get_qual_analysis",
            [](const MeasurementObject &s, nb::handle index) {
                // function_index_at runs first, so a bad index raises the general Exception before
                // qual's factory is called. api_call then passes the FunctionIndex and the
                // caller's index to make_qual_analysis.
                return api_call(qual_api->make_qual_analysis, function_index_at(s.qual_index_list, index), index);
            },
            nb::arg("index"), nb::sig("def get_qual_analysis(self, index: int) -> QualAnalysis"),
            "A new QualAnalysis (module qual) for the index-th qualitative MS analysis: its spectra,\n"
            "acquisition conditions and TIC, BPC and XIC chromatograms.\n\n"
            "Raises Exception \"Index out of range\" unless 0 <= index < get_qual_analysis_count().\n"
            "Errors reading its data from the file pass through (VornException for malformed content,\n"
            "ValueError \"read of closed file: ...\" for a read that needs the file once the VornFile is\n"
            "closed or released).")
        .def(
            "get_dad_analysis",
            [](const MeasurementObject &s, nb::handle index) {
                // This works as get_qual_analysis does, but with the DAD list and qual's DAD
                // factory.
                return api_call(qual_api->make_dad_analysis, function_index_at(s.dad_index_list, index), index);
            },
            nb::arg("index"), nb::sig("def get_dad_analysis(self, index: int) -> DADAnalysis"),
            "A new DADAnalysis (module qual) for the index-th diode-array analysis: its spectra over\n"
            "the detector's wavelengths, chromatograms over wavelength windows and max plot.\n\n"
            "Raises Exception \"Index out of range\" unless 0 <= index < get_dad_analysis_count().\n"
            "Errors reading its data from the file pass through (VornException for malformed content,\n"
            "ValueError \"read of closed file: ...\" for a read that needs the file once the VornFile is\n"
            "closed or released).");
    // Metadata: the fields of the measurement's description, converted here
    // as the description record shows them (the supplemental dictionary and
    // the date-time are the record's own objects).
#define VORN_METADATA(name, convert, doc)                                   \
    measurement.def_prop_ro(                                              \
        #name,                                                            \
        [](const MeasurementObject &s) {                                  \
            return convert(s.record().measurement_description().name); \
        },                                                                \
        doc)
    // Each metadata property converts one field of the description record on every access; none of
    // them reads the file.
    VORN_METADATA(hash, text_or_none,
                  "The measurement's hash text as the file stores it (str, possibly empty).");
    VORN_METADATA(sample_name, text_or_none,
                  "The sample name (str), or None.");
    VORN_METADATA(sample_id, text_or_none,
                  "The sample ID (str), or None.");
    VORN_METADATA(acquisition_method_file_name, text_or_none,
                  "The file name of the acquisition method (str), or None.");
    // dilution_factor and injection_volume go through float_or_none, and the text fields through
    // text_or_none.
    VORN_METADATA(dilution_factor, float_or_none,
                  "The dilution factor (float) as stored, or None.");
    VORN_METADATA(injection_volume, float_or_none,
                  "The injection volume (float) as stored, or None.");
    VORN_METADATA(original_file_path, text_or_none,
                  "The original file path as the file stores it (str), or None.");
    VORN_METADATA(instrument_product_name, text_or_none,
                  "The instrument's product name (str), or None.");
    VORN_METADATA(measurement_user_name, text_or_none,
                  "The measurement's user name (str), or None.");
    VORN_METADATA(plate_code, text_or_none,
                  "The sample plate's code (str), or None.");
    VORN_METADATA(well_code, text_or_none,
                  "The sample well's code (str), or None.");
    // The record's own date-time object: made on first access (by either
    // side) and the same object afterwards.
    measurement.def_prop_ro(
        "measurement_date_time",
        [](const MeasurementObject &s) {
            // record_object reaches the MeasurementDescription inside d. d stays alive until the
            // datetime is returned, because making it runs Python code.
            const nb::object d = s.description();
            return measurement_date_time(record_object<vorn::MeasurementDescription>(d));
        },
        "The acquisition date and time (datetime.datetime), or None.\n\n"
        "The fields are the stored date and time, unconverted; a value that the file marks as UTC\n"
        "carries the machine's local zone (dateutil.tz.tzlocal()), any other value is naive.");
    measurement.def_prop_ro(
        "instrument_manufacturer",
        [](const MeasurementObject &s) {
            // member_or_none maps the stored value to its member through the kept cache, or gives
            // None when nothing is stored.
            return member_or_none(*manufacturers, s.record().measurement_description().instrument_manufacturer);
        },
        "The instrument's maker, an InstrumentManufacturers member (module common), or None.");
    VORN_METADATA(source_file_definition, text_or_none,
                  "The source file definition text as the file stores it (str), or None.");
    measurement.def_prop_ro(
        "supplemental_properties",
        [](const MeasurementObject &s) {
            // The description is held here as in measurement_date_time, because the dict may be
            // made on this access and that runs Python code.
            const nb::object d = s.description();
            // This returns the description's own dict, so a change made by one caller is seen by
            // every Measurement sharing that description.
            return supplemental_dict(record_object<vorn::MeasurementDescription>(d));
        },
        "Further properties as stored, a dict from str to str (empty when there are none).\n\n"
        "The description's own dict: every Measurement of this measurement made by the same VornFile\n"
        "returns the same object.");
#undef VORN_METADATA
    // One lambda serves both __str__ and __repr__. It reads the description and the four list
    // lengths and never touches the file.
    auto measurement_text = [](const MeasurementObject &s) {
        return vorn::measurement_text(s.record().measurement_description(), s.counts());
    };
    measurement.def("__str__", measurement_text).def("__repr__", measurement_text);

    // Quantitative and analog analyses: a new analysis, with its chromatogram
    // read, on every call.
    measurement
        .def(
            "get_quan_analysis",
            [](const MeasurementObject &s, nb::handle index) {
                // The index is checked against the quantitative list first; then quan's factory
                // makes the analysis and reads its chromatogram now.
                return api_call(quan_api->make_quan_analysis, function_index_at(s.quan_index_list, index), index);
            },
            nb::arg("index"), nb::sig("def get_quan_analysis(self, index: int) -> QuanAnalysis"),
            "A new QuanAnalysis (module quan) for the index-th quantitative analysis: one SRM transition\n"
            "or SIM channel with its compound data and its chromatogram, read now.\n\n"
            "Raises Exception \"Index out of range\" unless 0 <= index < get_quan_analysis_count().\n"
            "Errors reading the chromatogram pass through (VornException for malformed content,\n"
            "ValueError \"read of closed file: ...\" for a read that needs the file once the VornFile is\n"
            "closed or released).")
        .def(
            "get_analog_analysis",
            [](const MeasurementObject &s, nb::handle index) {
                // This works as get_quan_analysis does, but with the analog list and quan's analog
                // factory.
                return api_call(quan_api->make_analog_analysis, function_index_at(s.analog_index_list, index), index);
            },
            nb::arg("index"), nb::sig("def get_analog_analysis(self, index: int) -> AnalogAnalysis"),
            "A new AnalogAnalysis (module quan) for the index-th analog detector channel, with its\n"
            "chromatogram, read now.\n\n"
            "Raises Exception \"Index out of range\" unless 0 <= index < get_analog_analysis_count().\n"
            "Errors reading the chromatogram pass through (VornException for malformed content,\n"
            "ValueError \"read of closed file: ...\" for a read that needs the file once the VornFile is\n"
            "closed or released).");
}
