// VORN_MODULE(name, m, needs...) { ... }: an extension module of the package,
// declared as NB_MODULE declares one, that refuses to load outside the main
// interpreter, runs nanobind's step once per interpreter, and once loaded
// names its properties (support/property_names.h) and records the texts of its
// functions (support/function_texts.h). `needs` names the modules (of the
// package or not) that its step imports.
//
// nanobind keeps one record of its types, instances and functions per process,
// and the modules reach Python objects of the interpreter that loaded them
// through C++ statics (enumeration members and classes, kept in that
// interpreter's state: support/kept.h). A sub-interpreter that loaded a module would overwrite or share
// them: the main interpreter's reads would then fail, or its own import would.
// A sub-interpreter that allows modules made for one interpreter only (the
// legacy configuration) would load them all the same, so the module asks
// first and raises ImportError.
//
// A module is executed anew when its entry is removed from sys.modules and it
// is imported again, made anew by importlib.util.module_from_spec, or loaded
// from a copy of its library file (a library of its own, with statics of its own, that shares nanobind's
// record). Its step run again would register its classes over the ones that
// the objects made before still use. So, as the interpreter does for modules
// of one-phase initialisation, the first execution's namespace is kept, and
// a module executed again takes it, keeping its own import attributes; the
// objects made before and after are of the same classes. (A reload executes
// no module: the interpreter skips a module that has its state, as nanobind's
// modules do once executed.) The record lies in the interpreter's state,
// under the module's name (module_detail), where every copy of the library
// finds it.
//
// The modules a step needs are imported before it begins: a failure there
// (a module that cannot be imported, exhausted memory) leaves nothing behind,
// and the next import tries again. Once the step began it cannot be undone
// (nanobind keeps what it registered): a failure records its text in place of
// the namespace, and every later import raises ImportError with it.
//
// The questions are asked where the module is executed: the interpreter runs
// every extension's entry point in the main interpreter, whichever imports
// it, and executes the module in the importing one. The entry point made here
// takes nanobind's (made under the name `name`_nanobind), which returns the
// module's definition (multi-phase initialisation), and puts the checks in
// front of the definition's execution step, before nanobind's own step
// touches anything. VORN_MODULE_NAME, the module's name in the package, comes
// from the build (CMakeLists.txt, vorn_module).
#pragma once

#include "support/cleared.h"
#include "support/function_texts.h"
#include "support/parking.h"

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

// The first executions of the package's modules, in the interpreter's state
// (as support/cleared.h and function_texts.h keep theirs): one dict under
// kRecordsKey, mapping a module's name to
//   - a capsule named kRunningName: its first execution is running (Running);
//   - a dict: the namespace of its first execution, import attributes left
//     out;
//   - a str: its first execution began and failed, with this text.
// A caller can reach the dict (gc.get_objects()) and put anything in it:
// nothing else is taken for a record.
//
// An execution that finds the first one running waits for it, as the import
// system's module lock makes a second `import` wait: importlib's
// module_from_spec and exec_module, which take no lock, may run the module
// in a second thread while the first execution is still in its step. Only
// the thread of the first execution itself cannot wait (its step would wait
// for itself): it gets an ImportError saying so. The wait answers Ctrl-C
// with KeyboardInterrupt, as the module lock's wait does: the first
// execution may itself wait for what the waiting thread holds (a module
// lock of an import under way in it), where nothing else would end either.
namespace module_detail {

inline constexpr const char *kRecordsKey = "vorn_data_access.modules";

// What the import system sets on each module object it makes: a module
// executed again keeps its own.
inline constexpr const char *kImportAttributes[] = {"__name__",    "__spec__", "__loader__", "__file__",
                                                    "__package__", "__path__", "__cached__"};

// The text of a failure whose own text could not be made (memory ran out),
// and of a first execution that ended leaving no outcome in its record.
inline constexpr const char *kNotCompleted = "it did not complete";

// The name of the capsule that stands for a running first execution.
inline constexpr const char *kRunningName = "vorn_data_access.modules.running";

// A running first execution: `lock` is held by its thread until its outcome
// (namespace or failure text) has replaced the capsule in the records; other
// threads wait on it. Shared by every copy of the library (its layout is
// this header's), freed with the last reference to its capsule, which each
// waiter holds while it waits.
struct Running {
    PyThread_type_lock lock = nullptr;
    unsigned long thread = 0;
    bool ended = false;
};

inline void delete_running(Running *running) noexcept {
    if (running->lock) PyThread_free_lock(running->lock);
    delete running;
}

inline void free_running(PyObject *capsule) noexcept {
    delete_running(static_cast<Running *>(PyCapsule_GetPointer(capsule, kRunningName)));
}

// A new record of a first execution running in this thread, its lock held
// (a new reference), or nullptr with an error set.
inline PyObject *new_running() noexcept {
    auto *running = new (std::nothrow) Running;
    if (!running || !(running->lock = PyThread_allocate_lock())) {
        if (running) delete_running(running);
        PyErr_NoMemory();
        return nullptr;
    }
    running->thread = PyThread_get_thread_ident();
    PyThread_acquire_lock(running->lock, NOWAIT_LOCK);  // free: nobody else has seen it
    PyObject *capsule = PyCapsule_New(running, kRunningName, free_running);
    if (!capsule) delete_running(running);
    return capsule;
}

// The first execution recorded by `capsule` (made by new_running) ended and
// its outcome is recorded: the threads waiting for it go on.
inline void end_running(PyObject *capsule) noexcept {
    auto *running = static_cast<Running *>(PyCapsule_GetPointer(capsule, kRunningName));
    running->ended = true;
    PyThread_release_lock(running->lock);
}

// How long a wait for a first execution blocks (in microseconds) before it
// looks for a signal to answer: a signal that reached another thread does
// not interrupt it.
inline constexpr PY_TIMEOUT_T kWaitSlice = 20'000;

// Waits, with the thread state detached, until the first execution
// `running` (of another thread) ended. 0, or -1 with the error set when a
// signal's handler raised (Ctrl-C in the main thread: KeyboardInterrupt).
inline int wait_for(Running *running) noexcept {
    for (;;) {
        PyThreadState *state = PyEval_SaveThread();
        const PyLockStatus got = PyThread_acquire_lock_timed(running->lock, kWaitSlice, 1);
        reattach_thread(state);
        if (got == PY_LOCK_ACQUIRED) {
            PyThread_release_lock(running->lock);
            return 0;
        }
        // Interrupted or timed out: the handlers of the signals that came
        // meanwhile run (Python code, in the main thread only).
        if (parked_at_exit([] { return PyErr_CheckSignals(); }) < 0) return -1;
    }
}

// The ImportError that nanobind puts in front of an error of the step.
inline constexpr const char *kNanobindWrapper = "Encountered an error while initializing the extension.";

// Sets ImportError "<name>: <what>; restart the interpreter to load it".
inline void set_restart_error(const char *name, PyObject *what) noexcept {
    PyErr_Format(PyExc_ImportError, "%s: %U; restart the interpreter to load it", name, what);
}
inline void set_altered_error(const char *name) noexcept {
    PyErr_Format(PyExc_ImportError,
                 "%s: the interpreter's record of the package's modules was altered; restart the interpreter to "
                 "load it",
                 name);
}

// The records (a new reference), made when missing; nullptr with an error set
// (ImportError, naming the module `name`, when another object stands in
// their place).
inline PyObject *records(const char *name) noexcept {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter has no state dictionary");
        return nullptr;
    }
    PyObject *key = PyUnicode_InternFromString(kRecordsKey);
    if (!key) return nullptr;
    PyObject *fresh = PyDict_New();
    PyObject *found = nullptr;
    const int r = fresh ? PyDict_SetDefaultRef(state, key, fresh, &found) : -1;
    Py_XDECREF(fresh);
    Py_DECREF(key);
    if (r < 0) return nullptr;
    if (PyDict_CheckExact(found)) return found;
    Py_DECREF(found);
    set_altered_error(name);
    return nullptr;
}

// A copy of the module namespace `dict` without import attributes (a new
// reference), or nullptr with an error set.
inline PyObject *namespace_of(PyObject *dict) noexcept {
    PyObject *copy = PyDict_Copy(dict);
    if (!copy) return nullptr;
    for (const char *attribute : kImportAttributes) {
        if (PyDict_PopString(copy, attribute, nullptr) < 0) {
            Py_DECREF(copy);
            return nullptr;
        }
    }
    return copy;
}

// What the record of the module `name` (`key` in `table`) makes of the
// execution of `m`: 0 when `m` took the first execution's namespace, -1 with
// ImportError set when the first execution failed (or the record is not one,
// or the first execution runs in this thread), 1 when there is no record
// (`began`: this library's step began all the same, so its record was taken
// away: refused). A first execution running in another thread is waited for.
inline int follow_record(PyObject *m, const char *name, PyObject *table, PyObject *key, bool began) noexcept {
    PyObject *record = nullptr;
    if (PyDict_GetItemRef(table, key, &record) < 0) return -1;
    while (record && PyCapsule_IsValid(record, kRunningName)) {
        auto *running = static_cast<Running *>(PyCapsule_GetPointer(record, kRunningName));
        if (running->ended) {
            // Every way out of a first execution records its outcome before it
            // ends; one that left none is taken for a failure.
            Py_SETREF(record, PyUnicode_FromString(kNotCompleted));
            if (!record) return -1;
            break;
        }
        if (running->thread == PyThread_get_thread_ident()) {
            // Waiting here would wait for this thread's own step.
            PyErr_Format(PyExc_ImportError,
                         "%s: its first import is still in progress in this thread (the module was executed "
                         "again from within it)",
                         name);
            Py_DECREF(record);
            return -1;
        }
        // The first execution runs on meanwhile; the reference held keeps
        // the capsule alive.
        if (wait_for(running) != 0) {
            Py_DECREF(record);
            return -1;
        }
        PyObject *again = nullptr;
        const int read = PyDict_GetItemRef(table, key, &again);
        Py_DECREF(record);
        if (read < 0) return -1;
        record = again;
        if (!record) {
            set_altered_error(name);
            return -1;
        }
    }
    if (!record) {
        if (!began) return 1;
        set_altered_error(name);
        return -1;
    }
    int result = -1;
    if (PyDict_CheckExact(record)) {
        PyObject *first = namespace_of(record);
        if (first) {
            result = PyDict_Update(PyModule_GetDict(m), first);
            Py_DECREF(first);
        }
    } else if (PyUnicode_CheckExact(record)) {
        PyObject *what = PyUnicode_FromFormat("its first import failed (%U)", record);
        if (what) {
            set_restart_error(name, what);
            Py_DECREF(what);
        }
    } else {
        set_altered_error(name);
    }
    Py_DECREF(record);
    return result;
}

// The error `raised` (a new reference, taken), or the error behind it when it
// is nanobind's ImportError in front of it.
inline PyObject *unwrapped(PyObject *raised) noexcept {
    if (Py_TYPE(raised) != reinterpret_cast<PyTypeObject *>(PyExc_ImportError)) return raised;
    PyObject *cause = PyException_GetCause(raised);
    if (!cause) return raised;
    PyObject *args = PyException_GetArgs(raised);
    const bool wrapper = args && PyTuple_GET_SIZE(args) == 1 && PyUnicode_Check(PyTuple_GET_ITEM(args, 0)) &&
                         PyUnicode_EqualToUTF8(PyTuple_GET_ITEM(args, 0), kNanobindWrapper);
    Py_XDECREF(args);
    if (!wrapper) {
        Py_DECREF(cause);
        return raised;
    }
    Py_DECREF(raised);
    return cause;
}

// "<type>: <text>" of the error `raised` (its type's name alone when its text
// is empty); nullptr, no error set, when it cannot be made.
inline PyObject *error_text(PyObject *raised) noexcept {
    PyObject *type_name = PyType_GetName(Py_TYPE(raised));
    PyObject *text = type_name ? parked_at_exit([&] { return PyObject_Str(raised); }) : nullptr;
    PyObject *out = nullptr;
    if (text) {
        out = PyUnicode_GET_LENGTH(text) ? PyUnicode_FromFormat("%U: %U", type_name, text) : Py_NewRef(type_name);
    }
    Py_XDECREF(text);
    Py_XDECREF(type_name);
    if (!out) PyErr_Clear();
    return out;
}

// The step failed, with its error set: the error's text takes the place of
// the record's (`fallback` when it cannot be made), and the error stays set,
// without nanobind's ImportError in front of it.
inline void record_failure(PyObject *table, PyObject *key, PyObject *fallback) noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "the module failed to load");
    PyObject *raised = unwrapped(PyErr_GetRaisedException());
    PyObject *text = error_text(raised);
    // The key is there: replacing its value allocates nothing.
    if (PyDict_SetItem(table, key, text ? text : fallback) != 0) PyErr_Clear();
    Py_XDECREF(text);
    PyErr_SetRaisedException(raised);
}

// The first execution proper: nanobind's step `step`, then one walk over what
// the module defines, which names its properties and records the texts of
// its functions. 0, or -1 with the error set. A thread that the interpreter
// ends at exit in the step is parked (support/parking.h), not taken for a
// failure.
inline int run_step(PyObject *m, ModuleExec step) noexcept {
    int result = -1;
    try {
        // Inside the try: the catch (...) below would take the unwind.
        ParkOnUnwind guard;
        const int stepped = step(m);
        guard.disarm();
        if (stepped == 0) {
            nb::object texts = function_texts_table();
            walk_module(m, [&](nb::handle owner, nb::handle key, nb::handle value) {
                name_property(owner, key, value);
                record_function_texts(texts, value);
            });
            result = 0;
        }
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "the module failed to load");
    }
    return result;
}

// The execution of the module `m`, named `name` in the package, whose step
// imports the modules `needs` (ending in nullptr); `began` is this library's
// record that its step began. 0, or -1 with the error set; no exception
// leaves it (the interpreter calls it).
inline int execute(PyObject *m, const char *name, const char *const *needs, ModuleExec step, bool &began,
                   PyObject *table, PyObject *key) noexcept {
    int found = follow_record(m, name, table, key, began);
    if (found <= 0) return found;
    // The first execution. What the step needs comes first; its import runs
    // Python code (which may even execute this module), so the record is
    // asked again afterwards.
    for (const char *const *need = needs; *need; ++need) {
        PyObject *module = parked_at_exit([&] { return PyImport_ImportModule(*need); });
        if (!module) return -1;
        Py_DECREF(module);
    }
    if (take_cleared_mark() != 0) return -1;
    PyObject *not_completed = PyUnicode_FromString(kNotCompleted);
    PyObject *running = not_completed ? new_running() : nullptr;
    found = running ? follow_record(m, name, table, key, began) : -1;
    // The decision, recorded before any Python code runs.
    if (found > 0 && PyDict_SetItem(table, key, running) != 0) found = -1;
    if (found > 0) {
        began = true;
        found = -1;
        if (run_step(m, step) == 0) {
            // The namespace takes the place of the running record (the key
            // is there: nothing to allocate but the copy).
            PyObject *first = namespace_of(PyModule_GetDict(m));
            if (first && PyDict_SetItem(table, key, first) == 0) found = 0;
            Py_XDECREF(first);
        }
        if (found != 0) record_failure(table, key, not_completed);
    }
    // The threads waiting for this execution go on (to its outcome, or, where
    // this one did not begin, to the record it found).
    if (running) end_running(running);
    Py_XDECREF(running);
    Py_XDECREF(not_completed);
    return found;
}

}  // namespace module_detail

// The module's execution step: the refusal outside the main interpreter
// first, then the first execution or what its record says (module_detail).
inline int execute_module(PyObject *m, const char *name, const char *const *needs, ModuleExec step,
                          bool &began) noexcept {
    if (!loading_in_main_interpreter(m)) return -1;
    PyObject *key = PyUnicode_FromString(name);
    if (!key) return -1;
    PyObject *table = module_detail::records(name);
    const int result = table ? module_detail::execute(m, name, needs, step, began, table, key) : -1;
    Py_XDECREF(table);
    Py_DECREF(key);
    return result;
}

// The namespace of the module `name` as callers see it now (a new
// reference): that of the module that sys.modules holds under the name,
// else, when none is there, the namespace of its first execution. A module
// that looks its services up here sees a caller's replacement on the module
// it imported, the first or a later one, and holds no module namespace of
// its own (which, held from C++, no collection could free). nullptr with an
// error set: NameError when the module has neither.
inline PyObject *current_namespace(const char *name) noexcept {
    PyObject *key = PyUnicode_FromString(name);
    if (!key) return nullptr;
    // A module that another thread is importing is waited for (Python code
    // of the import system).
    PyObject *module = parked_at_exit([&] { return PyImport_GetModule(key); });
    PyObject *found = nullptr;
    if (module) {
        if (PyModule_Check(module)) found = Py_NewRef(PyModule_GetDict(module));
        Py_DECREF(module);
    }
    if (!found && !PyErr_Occurred()) {
        if (PyObject *table = module_detail::records(name)) {
            PyObject *record = nullptr;
            if (PyDict_GetItemRef(table, key, &record) > 0 && !PyDict_CheckExact(record)) Py_CLEAR(record);
            found = record;
            Py_DECREF(table);
        }
        if (!found && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "the module %s is not loaded", name);
    }
    Py_DECREF(key);
    return found;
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

#ifndef VORN_MODULE_NAME
#error "VORN_MODULE_NAME, the module's name in the package, is defined by vorn_module() in CMakeLists.txt"
#endif

#define VORN_MODULE(name, variable, ...)                                                              \
    extern "C" PyObject *PyInit_##name##_nanobind(void);                                              \
    static ::vorn::py::ModuleExec vorn_##name##_step = nullptr;                                       \
    static bool vorn_##name##_began = false;                                                          \
    static const char *const vorn_##name##_needs[] = {__VA_ARGS__ __VA_OPT__(, ) nullptr};            \
    static int vorn_##name##_exec(PyObject *m) {                                                      \
        return ::vorn::py::execute_module(m, VORN_MODULE_NAME, vorn_##name##_needs, vorn_##name##_step, \
                                          vorn_##name##_began);                                       \
    }                                                                                                 \
    extern "C" NB_EXPORT PyObject *PyInit_##name(void);                                               \
    extern "C" PyObject *PyInit_##name(void) {                                                        \
        return ::vorn::py::guarded_definition(PyInit_##name##_nanobind(), #name, vorn_##name##_exec,  \
                                              vorn_##name##_step);                                    \
    }                                                                                                 \
    NB_MODULE(name##_nanobind, variable)
