// The objects of vorn_data_access._internal._index as other binding modules
// see them: the jump table and the three index records, each holding the
// file's QelFileReader object and its description object. A module that uses
// them imports vorn_data_access._internal._index first (which registers the
// types), then casts: nb::cast<vorn::py::FunctionIndexRecord &>(obj) for an
// object it made itself, instance_of<vorn::py::FunctionIndexRecord>(obj,
// "FunctionIndex") (support/support.h) for one a caller handed in.
//
// A record's reader and description fields are read through held() (its
// accessors below do): the collector's clear leaves its mark in them, and a
// cleared record raises ReferenceError. The references the accessors return
// point into the objects the record holds: they last while the record is
// held and keeps those fields.
#pragma once

#include "description.h"
#include "support/kept.h"
#include "support/support.h"
#include "vorn/errors.h"
#include "vorn/index/index_records.h"
#include "vorn/index/jump_table.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace vorn::py {

struct MeasurementIndexRecord {
    nb::object reader;       // QelFileReader
    int64_t position = 0;    // absolute offset of the function index block
    nb::object description;  // MeasurementDescription

    vorn::Reader &cpp_reader() const { return nb::cast<vorn::Reader &>(held(reader)); }
    RecordObject<vorn::MeasurementDescription> &measurement_description_object() const {
        return nb::cast<RecordObject<vorn::MeasurementDescription> &>(held(description));
    }
    vorn::MeasurementDescription &measurement_description() const { return *measurement_description_object().record; }
};

struct FunctionIndexRecord {
    nb::object reader;       // QelFileReader
    vorn::FilePosition position;  // where the function's data is
    nb::object description;  // FunctionDescription

    vorn::Reader &cpp_reader() const { return nb::cast<vorn::Reader &>(held(reader)); }
    RecordObject<vorn::FunctionDescription> &function_description_object() const {
        return nb::cast<RecordObject<vorn::FunctionDescription> &>(held(description));
    }
    vorn::FunctionDescription &function_description() const { return *function_description_object().record; }
};

struct SpectrumIndexRecord {
    nb::object reader;            // QelFileReader
    vorn::FilePosition position;          // where the spectrum record is
    nb::object description;               // InternalSpectrumDescription
    vorn::FilePosition profile_position;  // where the profile spectrum is; 0: none

    vorn::Reader &cpp_reader() const { return nb::cast<vorn::Reader &>(held(reader)); }
    RecordObject<vorn::InternalSpectrumDescription> &spectrum_description_object() const {
        return nb::cast<RecordObject<vorn::InternalSpectrumDescription> &>(held(description));
    }
    vorn::InternalSpectrumDescription &spectrum_description() const { return *spectrum_description_object().record; }
};

struct JumpTableObject {
    vorn::JumpTable table;
    nb::object conversion_options;  // VornInternalConversionOptions; unset before format 3.3
    std::optional<uint32_t> num_measurements;
    nb::object measurement_index_list;  // list of MeasurementIndex
};

// A record's position as the Python int it is (exact, as the file's offsets
// add up).
inline nb::object position_object(vorn::FilePosition position) { return new_int(position.value()); }

// FunctionIndex.__create_instance: stores `reader` and `position` and reads
// the function description at the reader's cursor (not at `position`).
inline nb::object make_function_index(nb::handle reader, vorn::FilePosition position) {
    vorn::Reader &r = instance_of<vorn::Reader>(reader, "QelFileReader");
    nb::object description = new_record_object(vorn::FunctionDescription{});
    vorn::read_into(r, record_in<vorn::FunctionDescription>(description), r.format_version());
    return make_instance(FunctionIndexRecord{nb::borrow(reader), position, std::move(description)});
}

// SpectrumIndex.__create_instance: stores `reader` and `position`, reads the
// spectrum description of ordinal `index` at the reader's cursor; no profile.
inline nb::object make_spectrum_index(nb::handle reader, int64_t position, int64_t index) {
    vorn::Reader &r = instance_of<vorn::Reader>(reader, "QelFileReader");
    vorn::InternalSpectrumDescription d;
    d.index = index;
    nb::object description = new_record_object(std::move(d));
    vorn::read_into(r, record_in<vorn::InternalSpectrumDescription>(description), r.format_version());
    return make_instance(SpectrumIndexRecord{nb::borrow(reader), position, std::move(description), 0});
}

// MD5 through the interpreter's hashlib: one call over both parts, joined in
// one new bytes object (the hasher holds no view of the reader's buffer).
// The parts are copied before any Python code runs (the first call looks up
// hashlib, which may import it), as they may lie in the reader's buffer.
// hashlib.md5 is kept in the interpreter's state once looked up
// (support/kept.h). The hasher lets go of the interpreter while it digests a
// large input and takes it back afterwards, and what the state holds may be
// a caller's replacement: both calls are guarded (support/parking.h).
inline vorn::Md5Digest hashlib_md5(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    const auto size = static_cast<Py_ssize_t>(first.size() + second.size());
    nb::object input = nb::steal(PyBytes_FromStringAndSize(nullptr, size));
    if (!input.is_valid()) throw nb::python_error();
    char *joined = PyBytes_AS_STRING(input.ptr());
    if (!first.empty()) std::memcpy(joined, first.data(), first.size());
    if (!second.empty()) std::memcpy(joined + first.size(), second.data(), second.size());
    const nb::object md5 =
        kept_or_keep("vorn_data_access.hashlib.md5", [] { return get_attr(import_module("hashlib"), "md5"); });
    const nb::object hasher = call(md5, {input});
    const nb::object digest = call_method(hasher, "digest");
    vorn::Md5Digest out{};
    if (!PyBytes_Check(digest.ptr())) throw vorn::TypeError("the MD5 digest must be bytes");
    if (static_cast<size_t>(PyBytes_GET_SIZE(digest.ptr())) != out.size())
        throw vorn::ValueError("unexpected digest length");
    std::memcpy(out.data(), PyBytes_AS_STRING(digest.ptr()), out.size());
    return out;
}

// MeasurementIndex.__create_instance: one entry of the measurement index block
// at the reader's cursor.
inline nb::object make_measurement_index(nb::handle reader) {
    vorn::Reader &r = instance_of<vorn::Reader>(reader, "QelFileReader");
    nb::object description = new_record_object(vorn::MeasurementDescription{});
    const int64_t position = vorn::read_measurement_entry(r, record_in<vorn::MeasurementDescription>(description));
    return make_instance(MeasurementIndexRecord{nb::borrow(reader), position, std::move(description)});
}

// JumpTable.__read_measurement_index: one MeasurementIndex per stored entry.
inline void read_measurement_index(JumpTableObject &jt, nb::handle reader) {
    vorn::Reader &r = instance_of<vorn::Reader>(reader, "QelFileReader");
    nb::list list = new_list();  // grows entry by entry: the stored count never sizes it
    const uint32_t n =
        jt.table.read_measurement_index(r, [&](vorn::Reader &) { list.append(make_measurement_index(reader)); });
    jt.num_measurements = n;
    jt.measurement_index_list = std::move(list);
}

// JumpTable.__read: header, jump table, measurement index block.
inline void read_jump_table(JumpTableObject &jt, nb::handle reader) {
    vorn::Reader &r = instance_of<vorn::Reader>(reader, "QelFileReader");
    jt.table.read_header(r, hashlib_md5);
    if (jt.table.conversion_options)
        jt.conversion_options = nb::cast(*jt.table.conversion_options, nb::rv_policy::copy);
    read_measurement_index(jt, reader);
}

// The index records and the reader, resolved at the load of a module that
// uses them (after it imported _index and _reader).
inline void resolve_index_types() {
    resolve_types<JumpTableObject, MeasurementIndexRecord, FunctionIndexRecord, SpectrumIndexRecord,
                  vorn::ConversionOptions, vorn::Reader>();
}

// JumpTable.__create_instance: a new table read from the reader, which must
// stand at file offset 0.
inline nb::object make_jump_table(nb::handle reader) {
    nb::object obj = make_instance(JumpTableObject{});
    read_jump_table(nb::cast<JumpTableObject &>(obj), reader);
    return obj;
}

}  // namespace vorn::py
