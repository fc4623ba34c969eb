// The C++ entry points of vorn_data_access.qual that other binding modules
// call: the factories of the two qualitative analyses. qual publishes them in
// a capsule when it loads; access reads that capsule once, when it loads, and
// then calls the factories directly, with no Python look-up per call.
//
// The entry points keep C++ exceptions inside the module that threw them: a
// Python error comes back set (nullptr returned, `error` empty), any other
// failure as `error`, which the caller re-throws (qual_api_call).
#pragma once

#include "support/support.h"

#include <exception>

namespace vorn::py {

using QualFactory = PyObject *(*)(PyObject *function_index, PyObject *index, std::exception_ptr &error) noexcept;

struct QualApi {
    QualFactory make_qual_analysis;  // QualAnalysis.__create_instance
    QualFactory make_dad_analysis;   // DADAnalysis.__create_instance
};

// Attribute and capsule name under which qual publishes its QualApi.
inline constexpr const char *kQualApiAttribute = "_api";
inline constexpr const char *kQualApiCapsule = "vorn_data_access.qual._api";

// Wraps a factory `F(function_index, index) -> nb::object` as a QualFactory.
template <nb::object (*F)(nb::handle, nb::handle)>
PyObject *qual_entry(PyObject *function_index, PyObject *index, std::exception_ptr &error) noexcept {
    try {
        return F(function_index, index).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (...) {
        error = std::current_exception();
    }
    return nullptr;
}

// Calls a factory of the QualApi; its failure becomes this module's exception.
inline nb::object qual_api_call(QualFactory factory, nb::handle function_index, nb::handle index) {
    std::exception_ptr error;
    PyObject *result = factory(function_index.ptr(), index.ptr(), error);
    if (result) return nb::steal(result);
    if (error) std::rethrow_exception(error);
    throw nb::python_error();
}

// The QualApi of the loaded qual module (imports it when needed).
inline const QualApi &load_qual_api() {
    void *api = PyCapsule_Import(kQualApiCapsule, 0);
    if (!api) throw nb::python_error();
    return *static_cast<const QualApi *>(api);
}

}  // namespace vorn::py
