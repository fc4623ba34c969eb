// vorn_data_access.exception: the package's three exception classes, and the
// one place where the core's failure types become Python exceptions. Every
// other module imports this one first, so the translators registered here
// fire for core exceptions escaping any module of the package.
#include "support/enums.h"
#include "support/kept.h"
#include "support/signature.h"
#include "support/support.h"
#include "vorn/errors.h"

#include <cerrno>

namespace nb = nanobind;

namespace {

// The errors below are set while nanobind handles the core's exception (in
// its handler of any exception, or in set_python_error's): there no Python
// code may run, as the forced unwind of a thread the interpreter ends at
// exit cannot be caught while another exception is being handled
// (support/parking.h). So nothing here is imported or called: struct.error
// is kept in the interpreter's state when this module loads, and an
// enumeration's ValueError is made without calling its class
// (support/enums.h).
constexpr const char *kStructErrorKey = "vorn_data_access.struct.error";

void set_struct_error(const char *msg) {
    PyErr_SetString(vorn::py::kept_exception_class(kStructErrorKey).ptr(), msg);
}

// An exception whose message is core text: UTF-8, except for the bytes of a
// file name, which come back as the os module shows them (lone surrogates).
void set_text_error(PyObject *type, const char *what) {
    PyObject *text = PyUnicode_DecodeFSDefault(what);
    if (!text) return;  // the decoding error stands instead
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void set_unicode_decode_error(const vorn::UnicodeDecodeError &e) {
    PyObject *exc = PyUnicodeDecodeError_Create(e.encoding.c_str(), e.object.data(),
                                                static_cast<Py_ssize_t>(e.object.size()),
                                                static_cast<Py_ssize_t>(e.start),
                                                static_cast<Py_ssize_t>(e.end), e.reason.c_str());
    if (exc) {
        PyErr_SetObject((PyObject *) Py_TYPE(exc), exc);
        Py_DECREF(exc);
    }
}

// A stored value that names no member: the ValueError that the enumeration
// class raises when called with the value (its own text).
void set_enum_value_error(const vorn::InvalidEnumValue &e) {
    vorn::py::set_enum_value_error(e.kind, e.value, e.what());
}

// A record read before the file's version was known: the version lives on
// the reader object, which has no such attribute until the header was read.
void set_version_not_set_error(const vorn::VersionNotSet &e) {
    vorn::py::set_no_attribute("QelFileReader", e.part == vorn::VersionNotSet::Part::Major
                                                    ? "_QelFileReader__major_version"
                                                    : "_QelFileReader__minor_version");
}

// The package's three classes, made when the module loads and kept in the
// interpreter's state (support/kept.h), where set_core_error finds them.
constexpr const char *kVornExceptionKey = "vorn_data_access.exception.VornException";
constexpr const char *kVersionExceptionKey = "vorn_data_access.exception.VornVersionException";
constexpr const char *kConverterExceptionKey = "vorn_data_access.exception.ZemConverterException";

// Sets the Python exception of a core failure: the package's classes, the
// built-in errors each core type stands for. False, with nothing set, for
// any other exception.
bool set_core_error(const std::exception_ptr &p) noexcept {
    try {
        try {
            std::rethrow_exception(p);
        } catch (const vorn::VornError &e) {
            // "File not found: <path>" carries the path's bytes.
            set_text_error(vorn::py::kept_exception_class(kVornExceptionKey).ptr(), e.what());
        } catch (const vorn::VersionError &e) {
            vorn::py::set_kept_error(kVersionExceptionKey, e.what());
        } catch (const vorn::ConverterError &e) {
            vorn::py::set_kept_error(kConverterExceptionKey, e.what());
        } catch (const vorn::GeneralError &e) {
            PyErr_SetString(PyExc_Exception, e.what());
        } catch (const vorn::IndexError &e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const vorn::InvalidEnumValue &e) {
            set_enum_value_error(e);
        } catch (const vorn::VersionNotSet &e) {
            set_version_not_set_error(e);
        } catch (const vorn::ValueError &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const vorn::TypeError &e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const vorn::OverflowError &e) {
            PyErr_SetString(PyExc_OverflowError, e.what());
        } catch (const vorn::AttributeError &e) {
            PyErr_SetString(PyExc_AttributeError, e.what());
        } catch (const vorn::KeyError &e) {
            PyErr_SetString(PyExc_KeyError, e.what());
        } catch (const vorn::StructError &e) {
            set_struct_error(e.what());
        } catch (const vorn::UnicodeDecodeError &e) {
            set_unicode_decode_error(e);
        } catch (const vorn::OSError &e) {
            // Python picks the subclass for the errno, as its own file calls do.
            PyObject *name = PyUnicode_DecodeFSDefaultAndSize(e.filename.data(),
                                                              static_cast<Py_ssize_t>(e.filename.size()));
            if (!name) return true;  // the decoding error stands instead
            errno = e.error_number;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
            Py_DECREF(name);
        } catch (...) {
            return false;
        }
    } catch (nb::python_error &e) {
        // Making the exception failed (an import, out of memory): that error
        // stands instead.
        e.restore();
    } catch (...) {
        PyErr_NoMemory();
    }
    return true;
}

}  // namespace

VORN_MODULE(exception, m, "atexit", "struct") {
    // The package's classes, in order. Each derives directly from Exception.
    nb::object vorn_exc = vorn::py::keep_exception_class(m, "VornException", kVornExceptionKey);
    nb::object version_exc = vorn::py::keep_exception_class(m, "VornVersionException", kVersionExceptionKey);
    nb::object converter_exc = vorn::py::keep_exception_class(m, "ZemConverterException", kConverterExceptionKey);
    m.doc() =
        "The package's own exceptions. Each derives directly from Exception and from no other:\n"
        "a handler for VornException does not see VornVersionException or ZemConverterException.\n\n"
        "Not raised as these: index errors of Measurement and of the analyses, refused construction\n"
        "and missing arguments or option objects raise the built-in Exception with their message.\n"
        "Reading a damaged file raises VornException for most damage, but also the interpreter's own\n"
        "IndexError, ValueError (UnicodeDecodeError among them), struct.error and\n"
        "vorn_data_access.zstd.ZstdError; module access says when each arises and how to catch them\n"
        "all.";
    vorn_exc.attr("__doc__") =
        "A Vorn data file cannot be read: the path does not exist (\"File not found: <path>\"), or\n"
        "the file's content is not what the format requires (a wrong header, a failed integrity check,\n"
        "a record or value that cannot be read or decoded). VornFile.get_measurement also raises it\n"
        "for an index out of range (\"Index out of range\"). The message is the only argument. Some\n"
        "damage raises the interpreter's own errors or ZstdError instead (see the module docstring).";
    version_exc.attr("__doc__") =
        "The file's format version is newer than this package reads. Not a kind of VornException:\n"
        "catch both, with the built-in errors that module access names, to handle every failure of\n"
        "opening a file.";
    converter_exc.attr("__doc__") =
        "A conversion through ZemConverter failed: construction on a platform other than Windows, a\n"
        "conversion started while one runs, a converter program that does not run, error text from\n"
        "the program, an interrupted or a cancelled conversion.";
    vorn::py::keep(kStructErrorKey, vorn::py::get_attr(vorn::py::import_module("struct"), "error"));
    // inspect.signature() for the functions of every module of the package:
    // each public module imports this one or common first.
    vorn::py::expose_signatures();
    // No report of "leaked" objects at an exit that leaves threads running.
    vorn::py::register_exit_report_check();

    // The one translator: registered with nanobind for the bound functions,
    // published for the frames nanobind does not wrap (support.h,
    // set_python_error).
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        if (!set_core_error(p)) std::rethrow_exception(p);
    });
    static const vorn::py::ExceptionApi api{&set_core_error};
    vorn::py::publish_api(m, api, vorn::py::kExceptionApiCapsule);
}
