// VORN_MODULE(name, m) { ... }: an extension module of the package, declared
// as NB_MODULE declares one, that refuses to load outside the main
// interpreter or a second time, and that, once loaded, names its properties
// (support/property_names.h) and records the texts of its functions
// (support/function_texts.h).
//
// nanobind keeps one record of its types, instances and functions per process,
// and the modules keep Python objects of the interpreter that loaded them in
// C++ statics (enumeration members, the local time zone class, other modules'
// tables). A sub-interpreter that loaded a module would overwrite or share
// them: the main interpreter's reads would then fail, or its own import would.
// A sub-interpreter that allows modules made for one interpreter only (the
// legacy configuration) would load them all the same, so the module asks
// first and raises ImportError.
//
// A module is executed once per process. Executed again (its entry removed
// from sys.modules and imported anew, or reloaded), it would make its classes
// and tables anew over the ones that the objects made before still use; the
// second execution raises ImportError before it touches anything, and the
// module loaded first keeps working.
//
// The questions are asked where the module is executed: the interpreter runs
// every extension's entry point in the main interpreter, whichever imports
// it, and executes the module in the importing one. The entry point made here
// takes nanobind's (made under the name `name`_nanobind), which returns the
// module's definition (multi-phase initialisation), and puts the check in
// front of the definition's execution step, before nanobind's own step
// touches anything.
#pragma once

#include "support/cleared.h"
#include "support/function_texts.h"

#include <nanobind/nanobind.h>

#include <Python.h>

#include <exception>
#include <new>

namespace vorn::py {

namespace nb = nanobind;

using ModuleExec = int (*)(PyObject *);

// True in the main interpreter; else ImportError naming the module `m` is set.
inline bool loading_in_main_interpreter(PyObject *m) noexcept {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyObject *name = PyModule_GetNameObject(m);
    if (!name) return false;
    PyErr_Format(PyExc_ImportError,
                 "%U cannot be loaded in a sub-interpreter: vorn_data_access runs in the main interpreter only",
                 name);
    Py_DECREF(name);
    return false;
}

// False, with ImportError naming the module `m` set, when the module was
// executed before (`executed`); else true, and `executed` is set: an
// execution that fails halfway is not tried again over what it left.
inline bool first_execution(PyObject *m, bool &executed) noexcept {
    if (!executed) {
        executed = true;
        return true;
    }
    PyObject *name = PyModule_GetNameObject(m);
    if (!name) return false;
    PyErr_Format(PyExc_ImportError, "%U cannot be loaded twice in one interpreter", name);
    Py_DECREF(name);
    return false;
}

// The module's execution step: the checks, then nanobind's step `step`, then
// the texts of the module's functions are recorded. 0, or -1 with the error
// set; no exception leaves it (the interpreter calls it).
inline int execute_module(PyObject *m, ModuleExec step, bool &executed) noexcept {
    if (!loading_in_main_interpreter(m) || !first_execution(m, executed)) return -1;
    if (take_cleared_mark() != 0) return -1;
    try {
        if (step(m) != 0) return -1;
        // One walk over what the module defines: its properties are named,
        // and the texts of its functions recorded.
        nb::object texts = function_texts_table();
        walk_module(m, [&](nb::handle owner, nb::handle key, nb::handle value) {
            name_property(owner, key, value);
            record_function_texts(texts, value);
        });
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "the module failed to load");
    }
    return -1;
}

// nanobind's definition of the module `name`, given the name and with its
// execution step replaced by `guarded` (which calls the step, kept in
// `step`, once the check passed). A definition of another form would run
// unchecked: it is refused.
inline PyObject *guarded_definition(PyObject *definition, const char *name, ModuleExec guarded,
                                    ModuleExec &step) noexcept {
    if (!definition) return nullptr;
    if (PyObject_TypeCheck(definition, &PyModuleDef_Type)) {
        auto *def = reinterpret_cast<PyModuleDef *>(definition);
        def->m_name = name;
        for (PyModuleDef_Slot *slot = def->m_slots; slot && slot->slot; ++slot) {
            if (slot->slot != Py_mod_exec) continue;
            if (slot->value != reinterpret_cast<void *>(guarded)) {  // the entry point may run again
                step = reinterpret_cast<ModuleExec>(slot->value);
                slot->value = reinterpret_cast<void *>(guarded);
            }
            return definition;
        }
    }
    PyErr_Format(PyExc_ImportError, "the module %s has no execution step to guard", name);
    return nullptr;
}

}  // namespace vorn::py

#define VORN_MODULE(name, variable)                                                                  \
    extern "C" PyObject *PyInit_##name##_nanobind(void);                                             \
    static ::vorn::py::ModuleExec vorn_##name##_step = nullptr;                                      \
    static bool vorn_##name##_executed = false;                                                      \
    static int vorn_##name##_exec(PyObject *m) {                                                     \
        return ::vorn::py::execute_module(m, vorn_##name##_step, vorn_##name##_executed);            \
    }                                                                                                \
    extern "C" NB_EXPORT PyObject *PyInit_##name(void);                                              \
    extern "C" PyObject *PyInit_##name(void) {                                                       \
        return ::vorn::py::guarded_definition(PyInit_##name##_nanobind(), #name, vorn_##name##_exec, \
                                              vorn_##name##_step);                                   \
    }                                                                                                \
    NB_MODULE(name##_nanobind, variable)
