// A thread that the interpreter ends at exit is parked, never unwound
// through the package's frames.
//
// While the interpreter finalizes, a thread other than the finalizing one
// that takes the interpreter back (after it released it: a wait, a
// decompression without the interpreter, or the switch between threads that
// any running Python code allows) is ended by the interpreter with
// pthread_exit: a forced unwind through whatever is on its stack. Through a
// package frame that unwind would run destructors that release Python
// objects on a thread that no longer holds the interpreter, reach a catch
// (...) that does not rethrow it (the process aborts) or a noexcept frame
// (std::terminate). So every point where the package takes the interpreter
// back, or calls into the interpreter where Python code may run, is made
// through the functions here: a guard object of the package's innermost
// frame around the call parks the thread for good when the unwind reaches
// it, before any other frame of the package is left (as the interpreter
// itself does from CPython 3.14 on). A parked thread holds no lock of the
// interpreter's and none of the package's, so the exit goes on: the process
// ends with the program's own status.
//
// The guard is a destructor, not a catch handler: the C++ runtime
// terminates the process when a handler catches the unwind while another
// exception is being handled (a guarded call inside a catch block or an
// exception translator), and a destructor runs the same in every frame,
// noexcept ones included. It tells the unwind from a C++ exception thrown
// through it by the count of exceptions in flight, which a C++ throw raises
// and the unwind does not: a C++ exception passes on.
//
// The rule for a guarded call: inside parked_at_exit's callable there is no
// object whose destructor touches Python (an nb::object made there would be
// released by the unwind before the guard is reached). The references a
// call uses are owned outside it; what it returns is a raw new reference
// that the caller takes once the call is back.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <unistd.h>

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace vorn::py {

namespace nb = nanobind;

// Parks the calling thread for good: the interpreter is gone or going, and
// the thread must neither run on nor unwind. It holds nothing another
// thread waits for.
[[noreturn]] inline void park_thread() noexcept {
    for (;;) pause();
}

// The guard: destroyed while armed with no more C++ exceptions in flight
// than when it was made, it is being unwound by the interpreter, and parks
// the thread. Disarmed once the guarded call is back.
class ParkOnUnwind {
public:
    ParkOnUnwind() noexcept : in_flight_(std::uncaught_exceptions()) {}
    ~ParkOnUnwind() {
        if (armed_ && std::uncaught_exceptions() == in_flight_) park_thread();
    }
    void disarm() noexcept { armed_ = false; }
    ParkOnUnwind(const ParkOnUnwind &) = delete;
    ParkOnUnwind &operator=(const ParkOnUnwind &) = delete;

private:
    int in_flight_;
    bool armed_ = true;
};

// Runs `call` (C API calls on references owned outside it) and returns what
// it returns; a thread the interpreter ends inside it is parked here.
template <class Call>
decltype(auto) parked_at_exit(Call &&call) {
    ParkOnUnwind guard;
    if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
        std::forward<Call>(call)();
        guard.disarm();
    } else {
        auto result = std::forward<Call>(call)();
        guard.disarm();
        return result;
    }
}

// Takes the interpreter back with the thread state `state` (from
// PyEval_SaveThread); parks the thread if the interpreter ends it instead.
[[gnu::noinline]] inline void reattach_thread(PyThreadState *state) noexcept {
    parked_at_exit([&] { PyEval_RestoreThread(state); });
}

// The interpreter released for the life of the object (work that touches no
// Python object), and taken back through reattach_thread.
class InterpreterReleased {
public:
    InterpreterReleased() : state_(PyEval_SaveThread()) {}
    ~InterpreterReleased() { reattach_thread(state_); }
    InterpreterReleased(const InterpreterReleased &) = delete;
    InterpreterReleased &operator=(const InterpreterReleased &) = delete;

private:
    PyThreadState *state_;
};

// A new reference returned by a guarded call, or nb::python_error for the
// error it set.
inline nb::object checked_result(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Guarded calls of what may run Python code. Each returns the new reference
// or raises what the call raised. They are kept out of line: each enters the
// interpreter anyway, and a hot loop that may need one (a conversion made
// once, on the first value) stays as tight as without it.
#define VORN_GUARDED [[gnu::noinline]]

// callable(*args), positionally; `kwnames` (a tuple of str) names the last
// of `args` as keywords.
VORN_GUARDED inline nb::object call(nb::handle callable, std::initializer_list<nb::handle> args = {},
                       nb::handle kwnames = nb::handle()) {
    constexpr std::size_t kMax = 16;
    PyObject *argv[kMax + 1] = {};  // argv[0]: room the callee may use
    std::size_t n = 0;
    for (nb::handle a : args) {
        if (n == kMax) {
            PyErr_SetString(PyExc_SystemError, "too many arguments for a guarded call");
            throw nb::python_error();
        }
        argv[1 + n++] = a.ptr();
    }
    const std::size_t nkw = kwnames.is_valid() ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    PyObject *const *first = argv + 1;
    PyObject *kw = kwnames.ptr();
    PyObject *f = callable.ptr();
    return checked_result(parked_at_exit([&] {
        return PyObject_Vectorcall(f, first, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kw);
    }));
}

// getattr(obj, name): an attribute that a getter (a property, __getattr__)
// computes.
VORN_GUARDED inline nb::object get_attr(nb::handle obj, const char *name) {
    PyObject *o = obj.ptr();
    return checked_result(parked_at_exit([&] { return PyObject_GetAttrString(o, name); }));
}
VORN_GUARDED inline nb::object get_attr(nb::handle obj, nb::handle name) {
    PyObject *o = obj.ptr(), *n = name.ptr();
    return checked_result(parked_at_exit([&] { return PyObject_GetAttr(o, n); }));
}

// obj.name(*args), `kwnames` as for call().
VORN_GUARDED inline nb::object call_method(nb::handle obj, const char *name, std::initializer_list<nb::handle> args = {},
                                           nb::handle kwnames = nb::handle()) {
    nb::object method = get_attr(obj, name);
    return call(method, args, kwnames);
}

// import name: the module (a package module, for its types and exception
// translators, or another library).
VORN_GUARDED inline nb::module_ import_module(const char *name) {
    PyObject *module = parked_at_exit([&] { return PyImport_ImportModule(name); });
    if (!module) throw nb::python_error();
    return nb::steal<nb::module_>(module);
}

// str(obj).
VORN_GUARDED inline nb::object str_of(nb::handle obj) {
    PyObject *o = obj.ptr();
    return checked_result(parked_at_exit([&] { return PyObject_Str(o); }));
}

// os.fspath(obj).
VORN_GUARDED inline nb::object fspath(nb::handle obj) {
    PyObject *o = obj.ptr();
    return checked_result(parked_at_exit([&] { return PyOS_FSPath(o); }));
}

// operator.index(obj), float(obj) through __float__/__index__.
VORN_GUARDED inline nb::object number_index(nb::handle obj) {
    PyObject *o = obj.ptr();
    return checked_result(parked_at_exit([&] { return PyNumber_Index(o); }));
}
VORN_GUARDED inline double as_double(nb::handle obj) {
    PyObject *o = obj.ptr();
    const double v = parked_at_exit([&] { return PyFloat_AsDouble(o); });
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// bool(obj), and the truth of the comparison `a op b` as the operator gives
// it (no identity shortcut): 0 or 1, -1 with the error set (as the C API
// returns them; the caller raises).
VORN_GUARDED inline int truth_of(nb::handle obj) {
    PyObject *o = obj.ptr();
    return parked_at_exit([&] { return PyObject_IsTrue(o); });
}
VORN_GUARDED inline int compared(nb::handle a, nb::handle b, int op) {
    PyObject *x = a.ptr(), *y = b.ptr();
    return parked_at_exit([&] {
        PyObject *result = PyObject_RichCompare(x, y, op);
        if (!result) return -1;
        const int truth = PyObject_IsTrue(result);
        Py_DECREF(result);
        return truth;
    });
}

// hash(obj); -1 with the error set.
VORN_GUARDED inline Py_hash_t hash_of(nb::handle obj) {
    PyObject *o = obj.ptr();
    return parked_at_exit([&] { return PyObject_Hash(o); });
}

// nanobind reports, once the interpreter is gone, the instances, classes and
// functions of the package that were never freed, as a fault of the
// bindings. The interpreter never frees what the frames of a thread left
// running at exit hold (a daemon thread, or one parked here), so with such a
// thread that report would blame the package for what is no leak. The
// report is turned off when, as the interpreter exits (atexit, after the
// non-daemon threads were joined), any thread other than the exiting one is
// still there; a program that ends with no other thread keeps it.
namespace parking_detail {
inline PyObject *at_exit(PyObject *, PyObject *) {
    PyThreadState *self = PyThreadState_Get();
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)); t;
         t = PyThreadState_Next(t)) {
        if (t != self) {
            nb::set_leak_warnings(false);
            break;
        }
    }
    Py_RETURN_NONE;
}
inline PyMethodDef at_exit_def = {"_quiet_exit_report_with_threads_left", at_exit, METH_NOARGS, nullptr};
}  // namespace parking_detail

// Registers that check with atexit (once per interpreter: the exception
// module's step calls it).
inline void register_exit_report_check() {
    nb::object hook = checked_result(PyCFunction_New(&parking_detail::at_exit_def, nullptr));
    call_method(import_module("atexit"), "register", {hook});
}

}  // namespace vorn::py
