// How one module of the package reaches C++ entry points of another: the
// module that owns them (the one that binds a class makes its instances;
// the exception module translates errors) publishes a table of plain
// function pointers in a capsule, its attribute `_api`, when it loads; a
// module that needs them imports the capsule once, when it loads, and then
// calls them directly, with no Python look-up per call.
//
// A factory keeps C++ exceptions inside the module that threw them: a Python
// error comes back set (nullptr returned, `error` empty), any other failure
// as `error`, which the caller re-throws into its own translation (api_call).
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <exception>
#include <string>
#include <string_view>

namespace vorn::py {

namespace nb = nanobind;

// The attribute under which a module publishes its table; the capsule's name
// is "<module>._api".
inline constexpr const char *kApiAttribute = "_api";

// Publishes `api` (which lives as long as the process) as `m._api`, under
// the capsule name `capsule_name`.
template <class Api>
void publish_api(nb::module_ &m, const Api &api, const char *capsule_name) {
    PyObject *capsule = PyCapsule_New(const_cast<Api *>(&api), capsule_name, nullptr);
    if (!capsule) throw nb::python_error();
    m.attr(kApiAttribute) = nb::steal(capsule);
}

// The table published under `capsule_name`, taken from its module as
// sys.modules holds it (not through the attributes of the package, which a
// package imported anew lacks for the modules loaded before it).
template <class Api>
const Api &load_api(const char *capsule_name) {
    const std::string_view name(capsule_name);
    nb::object capsule =
        nb::module_::import_(std::string(name.substr(0, name.rfind('.'))).c_str()).attr(kApiAttribute);
    void *api = PyCapsule_GetPointer(capsule.ptr(), capsule_name);
    if (!api) throw nb::python_error();
    return *static_cast<const Api *>(api);
}

// A factory of another module: F(a, b) -> object.
using Factory = PyObject *(*)(PyObject *a, PyObject *b, std::exception_ptr &error) noexcept;

// Wraps a factory `F(a, b) -> nb::object` as a Factory.
template <nb::object (*F)(nb::handle, nb::handle)>
PyObject *factory_entry(PyObject *a, PyObject *b, std::exception_ptr &error) noexcept {
    try {
        return F(a, b).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (...) {
        error = std::current_exception();
    }
    return nullptr;
}

// Calls a factory of another module; its failure becomes this module's
// exception.
inline nb::object api_call(Factory factory, nb::handle a, nb::handle b) {
    std::exception_ptr error;
    PyObject *result = factory(a.ptr(), b.ptr(), error);
    if (result) return nb::steal(result);
    if (error) std::rethrow_exception(error);
    throw nb::python_error();
}

}  // namespace vorn::py
