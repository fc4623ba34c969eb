// The analyses of vorn_data_access.quan as other binding modules see them.
// A QuanAnalysis or AnalogAnalysis holds its function's FunctionIndex, its
// index as its maker gave it, the file's QelFileReader and the point list of
// its chromatogram, decoded when it was made. A module that makes them
// (access) imports vorn_data_access.quan first, which registers the types,
// then calls make_quan_analysis / make_analog_analysis.
#pragma once

#include "index.h"
#include "support/support.h"
#include "support/values.h"

#include "vorn/analysis/quan.h"
#include "vorn/decode/decoders.h"
#include "vorn/reader/reader.h"

#include <utility>

namespace vorn::py {

struct QuanAnalysisFields {
    nb::object function_index;  // FunctionIndex
    nb::object index;           // as the maker gave it
    nb::object reader;          // QelFileReader: the function index's
    nb::object chromatogram;    // list of ChromatogramPoint

    // The function index record. Only a cleared object (one the garbage
    // collector broke out of a cycle) lacks it: AttributeError then.
    FunctionIndexRecord &record() const {
        if (!function_index.is_valid()) {
            PyErr_SetString(PyExc_AttributeError, "analysis has no function index");
            throw nb::python_error();
        }
        return nb::cast<FunctionIndexRecord &>(function_index);
    }
};
// One C++ type per Python class.
struct QuanAnalysis : QuanAnalysisFields {};
struct AnalogAnalysis : QuanAnalysisFields {};

// The FunctionIndex behind `function_index`; any other object, and a
// FunctionIndex that __new__ made and nothing initialised, raises the
// AttributeError that asking it for the record's reader gives.
inline FunctionIndexRecord &function_index_record(nb::handle function_index) {
    if (!nb::isinstance<FunctionIndexRecord>(function_index) || !nb::inst_ready(function_index)) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '_FunctionIndex__reader'",
                     Py_TYPE(function_index.ptr())->tp_name);
        throw nb::python_error();
    }
    return *nb::inst_ptr<FunctionIndexRecord>(function_index);
}

// __read: the chromatogram record at the function's data position, decoded
// in C++ and made into one new list of ChromatogramPoint.
inline nb::object read_chromatogram_points(nb::handle reader, int64_t position) {
    vorn::decode::Points points;
    vorn::read_function_chromatogram(nb::cast<vorn::Reader &>(reader), position, points);
    return make_chromatogram_points(points.x.data(), points.y.data(), points.size());
}

// __create_instance(function_index, index) of either class: the fields set
// from the function index, the chromatogram read; a failure of the read
// makes no object.
template <class Analysis>
nb::object make_quan_kind(nb::handle function_index, nb::handle index) {
    nb::object owner = nb::borrow(function_index);  // keeps the record alive during the read
    FunctionIndexRecord &record = function_index_record(owner);
    nb::object reader = record.reader;
    nb::object points = read_chromatogram_points(reader, record.position);
    Analysis analysis;
    analysis.function_index = std::move(owner);
    analysis.index = nb::borrow(index);
    analysis.reader = std::move(reader);
    analysis.chromatogram = std::move(points);
    return make_instance(std::move(analysis));
}

// The analysis classes, resolved at the load of a module that makes them
// (after it imported quan).
inline void resolve_quan_types() { resolve_types<QuanAnalysis, AnalogAnalysis>(); }

// QuanAnalysis.__create_instance: one SRM transition or SIM channel.
inline nb::object make_quan_analysis(nb::handle function_index, nb::handle index) {
    return make_quan_kind<QuanAnalysis>(function_index, index);
}

// AnalogAnalysis.__create_instance: one analog channel.
inline nb::object make_analog_analysis(nb::handle function_index, nb::handle index) {
    return make_quan_kind<AnalogAnalysis>(function_index, index);
}

}  // namespace vorn::py
