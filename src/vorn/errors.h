// Failure types of the core. Each becomes one Python exception class; the
// bindings translate them in one place (bindings/exception.cpp), so the core
// never needs to know about Python.
#pragma once

#include "vorn/enums.h"

#include <cstddef>
#include <stdexcept>
#include <string>

// Exception types cross shared-object boundaries (thrown in one extension
// module, translated by another), so their type information must be visible.
#define VORN_API __attribute__((visibility("default")))

namespace vorn {

struct VORN_API Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// vorn_data_access.exception.VornException
struct VORN_API VornError : Error {
    using Error::Error;
};
// vorn_data_access.exception.VornVersionException
struct VORN_API VersionError : Error {
    using Error::Error;
};
// vorn_data_access.exception.ZemConverterException
struct VORN_API ConverterError : Error {
    using Error::Error;
};
// The built-in Exception (refused construction, index errors of the access
// layer, missing arguments).
struct VORN_API GeneralError : Error {
    using Error::Error;
};

// Built-in Python errors that must reach callers as themselves.
struct VORN_API IndexError : Error {
    using Error::Error;
};
struct VORN_API ValueError : Error {
    using Error::Error;
};
struct VORN_API TypeError : Error {
    using Error::Error;
};
struct VORN_API OverflowError : Error {
    using Error::Error;
};
struct VORN_API AttributeError : Error {
    using Error::Error;
};
struct VORN_API KeyError : Error {
    using Error::Error;
};
// struct.error, as raised by the standard library's unpacking.
struct VORN_API StructError : Error {
    using Error::Error;
};
// A failed operating-system call on a file: becomes the OSError subclass that
// Python chooses for the errno (FileNotFoundError, IsADirectoryError,
// PermissionError, ...), with the file name attached.
struct VORN_API OSError : Error {
    OSError(int error_number, std::string filename, const std::string &what)
        : Error(what), error_number(error_number), filename(std::move(filename)) {}
    int error_number;
    std::string filename;
};
// A Zstandard frame that does not decompress: vorn_data_access.zstd.ZstdError
// (registered by the zstd module, which the reader's module loads).
struct VORN_API ZstdError : Error {
    using Error::Error;
};
// A stored value that names no member of its enumeration. The bindings raise
// the ValueError that the Python enumeration class itself raises for it.
struct VORN_API InvalidEnumValue : ValueError {
    InvalidEnumValue(EnumKind kind, int value)
        : ValueError(std::to_string(value) + " names no member of " + enum_table(kind).name),
          kind(kind), value(value) {}
    EnumKind kind;
    int value;
};
// A record whose layout depends on the file-format version was read while the
// version was not known yet (no header read): `part` names the missing part.
struct VORN_API VersionNotSet : Error {
    enum class Part { Major, Minor };
    explicit VersionNotSet(Part part)
        : Error(part == Part::Major ? "the major format version is not known"
                                    : "the minor format version is not known"),
          part(part) {}
    Part part;
};
// UnicodeDecodeError with the fields Python's codec machinery would give.
struct VORN_API UnicodeDecodeError : Error {
    UnicodeDecodeError(std::string encoding, std::string object, std::size_t start,
                       std::size_t end, std::string reason)
        : Error(reason), encoding(std::move(encoding)), object(std::move(object)),
          start(start), end(end), reason(std::move(reason)) {}
    std::string encoding;
    std::string object;  // the bytes being decoded
    std::size_t start, end;
    std::string reason;
};

}  // namespace vorn
