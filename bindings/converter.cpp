// vorn_data_access.converter: the conversion option classes, the converter
// program's argument list, and ZemConverter, which runs the program as a
// child process on the one worker thread of a thread pool, reports its
// progress and delivers its result text (or its failure) through a future.
//
// The runner's own logic is C++ (src/vorn/convert/: the flags, the states of
// a run, the output protocol, the limits and texts; here: the option checks,
// the error mapping and the clean-up). The platform's services are the
// interpreter's: the platform name, the temporary file, the child process and
// its pipe, file removal, pauses, the line separator and the thread pool.
// The module imports them when it loads and keeps them in its namespace
// (ThreadPoolExecutor, os, subprocess, sys, tempfile, time); each is looked
// up there, by that name, where it is used, so the interpreter's own process
// handling, program search and argument quoting apply on every platform, and
// a service replaced in the module's namespace is used from the next look-up.
// Every blocking wait is one of those services, which let other threads run
// while they wait: `cancel` can kill the child while the worker reads.
//
// Each conversion keeps its own state (a Run): flags, pool and child. A run
// that is cancelled and then followed by a new conversion cannot report
// success, and its clean-up touches only what is its own.
//
// At interpreter exit a running conversion is awaited, as its pool would be;
// an interrupt of that wait cancels it, so no worker is still inside a run
// when the interpreter is torn down. A thread that is inside the module when
// the interpreter ends it (a daemon thread that converts, or calls the
// module's functions) is parked where it asked for the interpreter back:
// every call that may run Python code, and every release that may run a
// finaliser, is made through the guards of support/parking.h, and none is
// made inside a C++ exception handler (raised_by).
#include "support/kept.h"
#include "support/pickling.h"
#include "support/support.h"
#include "support/trashcan.h"

#include "vorn/convert/command_line.h"
#include "vorn/convert/runner.h"
#include "vorn/errors.h"

#include <array>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using namespace vorn::py;
namespace convert = vorn::convert;

namespace {

// The classes of the package's other modules that the converter uses, taken
// when it loads, and the converter's shared default ConvertOptions: kept in
// the interpreter's state (support/kept.h), looked up where they are used.
constexpr const char *kConverterExceptionKey = "vorn_data_access.converter.ZemConverterException";
constexpr const char *kQuanAnalysisTypesKey = "vorn_data_access.converter.QuanAnalysisTypes";
constexpr const char *kAnalysisTypesKey = "vorn_data_access.converter.AnalysisTypes";
constexpr const char *kDefaultConvertOptionsKey = "vorn_data_access.converter.default_convert_options";

// exception.ZemConverterException.
nb::object converter_exception() { return kept(kConverterExceptionKey); }

// A service of the interpreter, looked up now in the converter module's
// namespace, where the services stand under the names the module imported
// them by (support/module.h, current_namespace): the object named `name`
// there, or (with `attribute`) that object's attribute. A name that is gone
// from the namespace raises NameError, as a module-level name that is not
// defined would.
nb::object service(const char *name, const char *attribute = nullptr) {
    nb::object space = nb::steal(current_namespace(VORN_MODULE_NAME));
    if (!space.is_valid()) throw nb::python_error();
    PyObject *found = nullptr;
    if (PyDict_GetItemStringRef(space.ptr(), name, &found) < 0) throw nb::python_error();
    if (!found) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    nb::object value = nb::steal(found);
    return attribute ? get_attr(value, attribute) : value;
}

// An attribute of a library module, looked up now (not one of the module's
// own services: the interpreter-shutdown hook's few needs).
nb::object library(const char *module, const char *name) { return get_attr(import_module(module), name); }

bool truth(nb::handle value) {
    const int t = truth_of(value);
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// Releases what `field` holds. The last reference to a child (whose
// Popen.__del__ is Python code), a pool (whose weak-reference callback is)
// or an object of the caller's may go with it: the release is guarded.
void release(nb::object &field) noexcept {
    PyObject *held = field.release().ptr();
    if (held) parked_at_exit([&] { Py_DECREF(held); });
}

// Stores `value` in `field`, then releases what the field held (guarded, as
// release()): the field holds its new value before any code runs.
void replace(nb::object &field, nb::handle value) noexcept {
    nb::object old = std::move(field);
    field = nb::borrow(value);
    release(old);
}

// Python errors are dealt with once the handler that caught them has ended:
// a guarded call (support/parking.h) made inside a handler cannot park a
// thread that the interpreter ends there (the C++ runtime ends the process
// when it meets that end while another exception is being handled). So no
// handler here runs Python code: raised_by runs `f` and returns the Python
// error it raised, if any, taken out of the handler.
template <class F>
std::optional<nb::python_error> raised_by(F &&f) {
    try {
        std::forward<F>(f)();
    } catch (nb::python_error &e) {
        return std::move(e);
    }
    return std::nullopt;
}

// Drops a Python error that is not reported. What it holds is released
// guarded: its traceback may hold the last reference to an object whose
// finaliser is Python code (a child that could not be started).
void drop(std::optional<nb::python_error> &error) noexcept {
    if (!error) return;
    PyObject *value = Py_XNewRef(error->value().ptr());
    error.reset();  // releases its own reference, not the last
    if (value) parked_at_exit([&] { Py_DECREF(value); });
}

// Runs `f`; an Exception that it raises is dropped, anything else (a
// KeyboardInterrupt) is raised. Returns whether `f` ran to its end.
template <class F>
bool unless_exception(F &&f) {
    std::optional<nb::python_error> error = raised_by(std::forward<F>(f));
    if (!error) return true;
    if (!error->matches(PyExc_Exception)) throw std::move(*error);
    drop(error);
    return false;
}

// Releases what a local holds (through release()) when its scope ends,
// however it ends.
class ReleasedAtEnd {
public:
    explicit ReleasedAtEnd(nb::object &local) : local_(local) {}
    ~ReleasedAtEnd() { release(local_); }
    ReleasedAtEnd(const ReleasedAtEnd &) = delete;
    ReleasedAtEnd &operator=(const ReleasedAtEnd &) = delete;

private:
    nb::object &local_;
};

// ZemConverterException with the given message (a str), to throw: the one
// way this module raises it. With a cause, the new exception is chained to
// it, as a raise inside an except block with "from" would be. When the
// exception cannot be made, the error of that failure instead.
nb::python_error converter_error(nb::handle message, const nb::python_error *cause = nullptr) {
    nb::object cls;
    try {
        cls = converter_exception();
    } catch (nb::python_error &e) {
        return std::move(e);
    }
    PyObject *c = cls.ptr(), *m = message.ptr();
    PyObject *exc = parked_at_exit([&] { return PyObject_CallOneArg(c, m); });
    if (exc && !PyExceptionInstance_Check(exc)) {
        PyErr_Format(PyExc_TypeError, "%s made a '%.200s' object, not an exception", kConverterExceptionKey,
                     Py_TYPE(exc)->tp_name);
        Py_CLEAR(exc);
    }
    if (exc && cause) {
        PyObject *value = cause->value().ptr();
        PyException_SetCause(exc, Py_NewRef(value));
        PyException_SetContext(exc, Py_NewRef(value));
    }
    if (exc) PyErr_SetRaisedException(exc);
    return nb::python_error();  // takes the error just set
}
nb::python_error converter_error(const char *message, const nb::python_error *cause = nullptr) {
    PyObject *text = PyUnicode_FromString(message);
    if (!text) return nb::python_error();
    const nb::object held = nb::steal(text);
    return converter_error(held, cause);
}

// =============================================================================
// Option classes

// Each field of an option object is its own value once assigned; until then
// it is not set (an invalid handle) and reads its class's default: the
// class's own attribute of the field's private name (the property's name
// behind "_<Class>__", as in "_QualOptions__keep_profile_spectra"), read when
// it is needed, so a default that is replaced on the class is read from then
// on. The object's own value is read and assigned under that name too.
// The collector's clear leaves the cleared mark in every field, assigned or
// not: a cleared field raises ReferenceError when read (it must not read the
// class-wide default as if it had never been assigned) until it is assigned
// again.
template <std::size_t N>
struct OptionObject {
    static constexpr std::size_t field_count = N;
    std::array<nb::object, N> own;

    OptionObject() = default;
    OptionObject(const OptionObject &) = default;
    OptionObject(OptionObject &&) = default;
    OptionObject &operator=(const OptionObject &) = default;
    OptionObject &operator=(OptionObject &&) = default;
    // Each field's release is guarded: it may be the last reference to an
    // object of the caller's.
    ~OptionObject() {
        for (nb::object &field : own) release(field);
    }
};
struct QualOptions : OptionObject<2> {};
struct QuanOptions : OptionObject<1> {};
struct ShimadzuOptions : OptionObject<1> {};
struct WatersOptions : OptionObject<1> {};
struct ManufacturerOptions : OptionObject<2> {};
struct AdditionalOptions : OptionObject<1> {};
struct ConvertOptions : OptionObject<5> {};

// The private names of a class's fields, in the order of its properties,
// and the class's name: texts, set when the class is bound (a Python object
// held here would outlive the interpreter, support/kept.h).
template <class T>
std::array<std::string, T::field_count> field_names;
template <class T>
const char *option_class_name = nullptr;

// The field of T that an attribute name names, or -1. Names are compared by
// their text, as the runtime compares the keys of a class's dict.
template <class T>
int field_index(PyObject *name) noexcept {
    if (!PyUnicode_Check(name)) return -1;
    for (std::size_t i = 0; i < T::field_count; ++i) {
        const std::string &text = field_names<T>[i];
        if (PyUnicode_EqualToUTF8AndSize(name, text.data(), static_cast<Py_ssize_t>(text.size())))
            return static_cast<int>(i);
    }
    return -1;
}

// The private name of T's field i as a str (a new reference: the interned
// one, the key of the class's dict), or nullptr with the error set.
template <class T>
PyObject *field_name(std::size_t i) noexcept {
    return PyUnicode_InternFromString(field_names<T>[i].c_str());
}

// The private names of all of T's fields as strs, for a state.
template <class T>
std::array<nb::object, T::field_count> field_name_objects() {
    std::array<nb::object, T::field_count> names;
    for (std::size_t i = 0; i < T::field_count; ++i) {
        names[i] = nb::steal(field_name<T>(i));
        if (!names[i].is_valid()) throw nb::python_error();
    }
    return names;
}

// A field's value (a new reference): the object's own once assigned, else the
// class-wide default that its class holds now, found along the classes as
// any class attribute is. AttributeError (nullptr) when the class has none,
// ReferenceError when the collector cleared the field.
template <class T>
PyObject *field_value(PyObject *self, const T &obj, std::size_t i) {
    if (is_cleared(obj.own[i])) {
        set_cleared();
        return nullptr;
    }
    if (obj.own[i].is_valid()) return Py_NewRef(obj.own[i].ptr());
    PyObject *name = field_name<T>(i);
    if (!name) return nullptr;
    PyObject *d = _PyType_Lookup(Py_TYPE(self), name);
    if (d) {
        Py_INCREF(d);
    } else {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%U'", _PyType_Name(Py_TYPE(self)),
                     name);
    }
    Py_DECREF(name);
    return d;
}

// The object's fields under their private names: read as the properties read
// them, assigned as their setters assign them; deleting one makes the object
// read the class-wide default again. Every other name is looked up as usual.
template <class T>
PyObject *option_getattro(PyObject *self, PyObject *name) {
    const int i = field_index<T>(name);
    if (i < 0) return parked_at_exit([&] { return PyObject_GenericGetAttr(self, name); });
    if (!nb::inst_ready(self)) {
        PyErr_Format(PyExc_TypeError, "expected an initialised %s object, got one that was never initialised",
                     option_class_name<T>);
        return nullptr;
    }
    return field_value<T>(self, *nb::inst_ptr<T>(self), static_cast<std::size_t>(i));
}

template <class T>
int option_setattro(PyObject *self, PyObject *name, PyObject *value) {
    const int i = field_index<T>(name);
    if (i < 0) return parked_at_exit([&] { return PyObject_GenericSetAttr(self, name, value); });
    if (!nb::inst_ready(self)) {
        PyErr_Format(PyExc_TypeError, "expected an initialised %s object, got one that was never initialised",
                     option_class_name<T>);
        return -1;
    }
    nb::object &own = nb::inst_ptr<T>(self)->own[static_cast<std::size_t>(i)];
    if (!value && !own.is_valid()) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%U'", _PyType_Name(Py_TYPE(self)), name);
        return -1;
    }
    // The field changes before the value it held is released (which may run code).
    replace(own, value);
    return 0;
}

template <class T>
PyType_Slot option_slots[5] = {
    {Py_tp_traverse, (void *) traverse_fields<T, &T::own>},
    {Py_tp_clear, (void *) clear_fields<T, &T::own>},
    {Py_tp_getattro, (void *) option_getattro<T>},
    {Py_tp_setattro, (void *) option_setattro<T>},
    {0, nullptr},
};

// Copying and pickling (support/pickling.h), as a plain class's objects: the
// state holds the fields the object itself holds, under their private names;
// a field that reads the class-wide default is not in it, and the copy reads
// the class-wide default too. The copy is made through nanobind's __new__,
// which leaves the C++ object unconstructed: __setstate__ constructs it first.
template <class T>
void bind_option_pickling(nb::class_<T> &cls) {
    cls.def("__reduce__", [](nb::handle self) { return reduce_to_state(self); },
            nb::sig("def __reduce__(self, /) -> tuple[object, ...]"),
            "Copying and pickling: (copyreg.__newobj__, (type(self),), self.__getstate__()). The copy is\n"
            "made through __new__, not the constructor, and given the state, as an object of a plain\n"
            "class is; copy.deepcopy and pickle copy the options objects it holds, copy.copy shares them.");
    cls.def(
        "__getstate__",
        [](nb::handle self) {
            std::array<nb::object, T::field_count> values = instance_of<T>(self, option_class_name<T>).own;
            const std::array<nb::object, T::field_count> held = field_name_objects<T>();
            std::array<PyObject *, T::field_count> names;
            for (std::size_t i = 0; i < T::field_count; ++i) names[i] = held[i].ptr();
            return plain_state(self, names.data(), values.data(), T::field_count);
        },
        nb::sig("def __getstate__(self, /) -> object"),
        "The state that copying and pickling take: a dict of the fields assigned to this object,\n"
        "under their private names (\"_<Class>__<property>\"); a field that reads its class-wide\n"
        "default is left out, so that the copy reads it too. With the entries of a subclass\n"
        "instance's own __dict__, paired with its __slots__ values when it has any.");
    cls.def(
        "__setstate__",
        [](nb::handle self, nb::handle state) {
            if (!nb::isinstance<T>(self)) {
                PyErr_Format(PyExc_TypeError, "expected a %s object, got '%.200s'", option_class_name<T>,
                             Py_TYPE(self.ptr())->tp_name);
                throw nb::python_error();
            }
            // A copy that __new__ made holds no field yet. A field the state
            // does not name keeps what it holds (a cleared one stays cleared).
            std::array<nb::object, T::field_count> values;
            if (nb::inst_ready(self)) values = nb::inst_ptr<T>(self)->own;
            const std::array<nb::object, T::field_count> held = field_name_objects<T>();
            std::array<PyObject *, T::field_count> names;
            for (std::size_t i = 0; i < T::field_count; ++i) names[i] = held[i].ptr();
            apply_plain_state(self, state, names.data(), values.data(), T::field_count, [&] {
                if (!nb::inst_ready(self)) construct_instance<T>(self);
                // The fields change before the values they held are released (which may run code).
                std::array<nb::object, T::field_count> old = std::move(nb::inst_ptr<T>(self)->own);
                nb::inst_ptr<T>(self)->own = std::move(values);
                for (nb::object &field : old) release(field);
            });
        },
        "state"_a.none(), nb::sig("def __setstate__(self, state: object, /) -> None"),
        "Takes a state as __getstate__ gives it: the fields it names are assigned, the others keep\n"
        "what they hold (or read their class-wide default); its other names go into the instance's\n"
        "own __dict__. A state that is not a dict (or a pair of dicts) raises TypeError, other\n"
        "names on an object without a __dict__ AttributeError, before anything changes.");
}

// Binds option class T with its properties, in order, and makes each
// property's class-wide default with `make_default`, in the same order (a
// default that is an option object is made then, once, and shared), as the
// class's attribute of the field's private name.
template <class T, class MakeDefault>
nb::object bind_option_class(nb::module_ &m, const char *name, const char *doc,
                             std::array<const char *, T::field_count> properties,
                             std::array<const char *, T::field_count> property_docs, MakeDefault &&make_default) {
    nb::class_<T> cls(m, name, nb::type_slots(option_slots<T>), doc);
    free_through_trashcan<T>();
    cls.def(nb::init<>(), "New options: every field reads its class-wide default until it is assigned.");
    option_class_name<T> = name;
    for (std::size_t i = 0; i < T::field_count; ++i) {
        field_names<T>[i] = std::string("_") + name + "__" + properties[i];
        nb::object private_name = nb::steal(field_name<T>(i));
        if (!private_name.is_valid()) throw nb::python_error();
        cls.def_prop_rw(
            properties[i],
            [i](nb::pointer_and_handle<T> self) -> nb::object {
                PyObject *value = field_value<T>(self.h.ptr(), *self.p, i);
                if (!value) throw nb::python_error();
                return nb::steal(value);
            },
            [i](T &self, nb::handle value) { replace(self.own[i], value); },
            nb::for_setter("value"_a.none()), nb::for_getter(property_docs[i]));
        if (PyObject_SetAttr(cls.ptr(), private_name.ptr(), make_default(i).ptr()) != 0) throw nb::python_error();
    }
    bind_option_pickling<T>(cls);
    return cls;
}

// The value of a member of the enumeration class `cls` (a new reference),
// read without running Python code: enum keeps it in the member's own
// __dict__, as `_value_`, which its `value` property (Python code) returns.
// nullptr, with no error set, when `value` is no instance of `cls` by its
// type or holds no integer there.
PyObject *member_value(nb::handle value, nb::handle cls) {
    if (!PyType_Check(cls.ptr()) || !PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr())))
        return nullptr;
    PyTypeObject *type = Py_TYPE(value.ptr());
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset == 0) return nullptr;
    nb::object dict = nb::steal(PyObject_GenericGetDict(value.ptr(), nullptr));
    if (!dict.is_valid() || !PyDict_CheckExact(dict.ptr())) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *found = nullptr;
    if (PyDict_GetItemStringRef(dict.ptr(), "_value_", &found) < 0) throw nb::python_error();
    if (found && !PyLong_CheckExact(found)) Py_CLEAR(found);
    return found;
}

// A quantitative or analysis type as the flags test it: a member of its
// enumeration class (kept under `class_key`), or a plain integer.
convert::TypeChoice type_choice(nb::handle value, const char *class_key, long long all, const char *property,
                                const char *class_name) {
    nb::object v;
    const nb::object cls = kept(class_key);
    if (PyObject *member = member_value(value, cls)) {
        v = nb::steal(member);
    } else {
        PyObject *x = value.ptr(), *c = cls.ptr();
        const int is_member = parked_at_exit([&] { return PyObject_IsInstance(x, c); });
        if (is_member < 0) throw nb::python_error();
        if (is_member) {
            v = get_attr(value, "value");
        } else if (PyLong_Check(value.ptr())) {
            v = nb::borrow(value);
        }
    }
    if (!v.is_valid() || !PyLong_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be a %s value, not %s", property, class_name,
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    convert::TypeChoice choice;
    const nb::object all_value = nb::int_(all);
    PyObject *x = v.ptr(), *a = all_value.ptr();
    const int eq = parked_at_exit([&] { return PyObject_RichCompareBool(x, a, Py_EQ); });
    if (eq < 0) throw nb::python_error();
    choice.is_all = eq != 0;
    // Only the low bits are tested; Python's integers reduce as two's complement.
    choice.bits = PyLong_AsUnsignedLongLongMask(v.ptr());
    if (choice.bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return choice;
}

// An option object read through a property, which must not be absent.
nb::object present(nb::object value, const char *absent_message) {
    if (value.is_none()) throw vorn::GeneralError(absent_message);
    return value;
}

// =============================================================================
// ZemConverter

// One conversion: its flags, the pool it was handed to (until that pool is
// shut down) and its child (once started).
struct Run {
    convert::RunState state;
    std::uint64_t number = 0;  // the converter's count of starts when it was made
    bool overwrite = false;    // the request allowed replacing an existing destination
    nb::object pool;
    bool handed_over = false;        // the start has handed the run to its pool
    bool pool_to_shut_down = false;  // a cancel came before that: the start shuts the pool down
    nb::object process;
    nb::object future;  // a weak reference to the run's future, once handed to the pool

    // The last reference to the pool or the child may go with the run.
    ~Run() {
        release(pool);
        release(process);
    }
};

// The fields of a converter. Each is not set (an invalid handle) until the
// converter assigns it, and reads its class-wide default until then.
struct Converter {
    nb::object executor;                  // default None
    nb::object process;                   // default None
    nb::object conversion_result;         // default ""
    nb::object convert_options;           // default: one ConvertOptions shared by all converters
    nb::object progress_report_callback;  // default None
    std::shared_ptr<Run> current;         // the run whose flags the converter shows
    std::uint64_t starts = 0;

    Converter() = default;
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    ~Converter() {
        for (nb::object *field : {&executor, &process, &conversion_result, &convert_options, &progress_report_callback})
            release(*field);
    }

    bool newest(const Run &run) const { return run.number == starts; }
};

// The converter's options: its own once assigned, else the shared default;
// ReferenceError when the collector cleared the field.
nb::object options_of(const Converter &c) {
    if (is_cleared(c.convert_options)) raise_cleared();
    if (c.convert_options.is_valid()) return c.convert_options;
    return kept(kDefaultConvertOptionsKey);
}

// Clearing leaves the cleared mark in each field and drops the current run
// (whose pool and child it holds; the run's pool's worker and the tracking of
// live runs keep their own references to it).
PyType_Slot converter_slots[] = {
    {Py_tp_traverse, (void *) traverse_fields<Converter, &Converter::executor, &Converter::process,
                                               &Converter::conversion_result, &Converter::convert_options,
                                               &Converter::progress_report_callback>},
    {Py_tp_clear, (void *) clear_fields<Converter, &Converter::executor, &Converter::process,
                                         &Converter::conversion_result, &Converter::convert_options,
                                         &Converter::progress_report_callback, &Converter::current>},
    {0, nullptr},
};

Converter &converter_of(nb::handle self) { return instance_of<Converter>(self, "ZemConverter"); }

// A conversion reads and replaces every field: a converter the collector
// cleared (whose pool, options and callback are no longer known) raises
// ReferenceError before anything starts. Its options and callback assigned
// again do not make it whole: the pool and the child it held stay unknown.
void require_whole(const Converter &c) {
    if (is_cleared(c.executor) || is_cleared(c.process) || is_cleared(c.conversion_result) ||
        is_cleared(c.convert_options) || is_cleared(c.progress_report_callback))
        raise_cleared();
}

// --- the argument list -----------------------------------------------------------

// Appends the option flags of the converter's options and `overwrite` to
// `arrays`. Every option object is read, and every check made, before the
// list changes. Returns the truth of `overwrite`.
bool add_option_string(const Converter &conv, nb::handle arrays, nb::handle overwrite) {
    convert::OptionChoices c;
    // A strong reference: reading properties may run code that replaces the field.
    nb::object options = present(options_of(conv), convert::convert_options_absent);
    c.overwrite = truth(overwrite);
    nb::object qual = present(get_attr(options, "qual_options"), convert::qual_options_absent);
    nb::object quan = present(get_attr(options, "quan_options"), convert::quan_options_absent);
    c.keep_only_ms1_spectra = truth(get_attr(qual, "keep_only_ms1_spectra"));
    c.keep_profile_spectra = truth(get_attr(qual, "keep_profile_spectra"));
    c.quan_analysis_type = type_choice(get_attr(quan, "desired_quan_analysis_type"), kQuanAnalysisTypesKey, 255,
                                       "desired_quan_analysis_type", "QuanAnalysisTypes");
    c.analysis_type = type_choice(get_attr(options, "desired_analysis_type"), kAnalysisTypesKey, 15,
                                  "desired_analysis_type", "AnalysisTypes");
    nb::object additional = present(get_attr(options, "additional_options"), convert::additional_options_absent);
    c.force_split_by_measurement = truth(get_attr(additional, "force_split_by_measurement"));
    nb::object manufacturer =
        present(get_attr(options, "manufacturer_options"), convert::manufacturer_options_absent);
    nb::object waters = present(get_attr(manufacturer, "waters_options"), convert::waters_options_absent);
    c.keep_last_ms_function_in_mse = truth(get_attr(waters, "keep_last_ms_function_in_mse"));
    nb::object shimadzu = present(get_attr(manufacturer, "shimadzu_options"), convert::shimadzu_options_absent);
    c.use_shimadzu_post_processing = truth(get_attr(shimadzu, "use_shimadzu_post_processing"));

    nb::object append = PyList_Check(arrays.ptr()) ? nb::object() : get_attr(arrays, "append");
    for (std::string_view flag : convert::option_flags(c)) {
        nb::object item = new_str(flag);
        if (append.is_valid()) {
            call(append, {item});
        } else if (PyList_Append(arrays.ptr(), item.ptr()) != 0) {
            throw nb::python_error();
        }
    }
    return c.overwrite;
}

// A path as the child receives it: one that begins with '-' is named relative
// to the current directory ("./-name"), so the program cannot take it for an
// option. Anything else is handed on as given.
nb::object option_safe(nb::handle path) {
    if (PyUnicode_Check(path.ptr())) {
        if (PyUnicode_GET_LENGTH(path.ptr()) == 0 ||
            !convert::could_be_taken_for_option(PyUnicode_READ_CHAR(path.ptr(), 0)))
            return nb::borrow(path);
        nb::object prefix = new_str(convert::option_safe_prefix);
        nb::object out = nb::steal(PyUnicode_Concat(prefix.ptr(), path.ptr()));
        if (!out.is_valid()) throw nb::python_error();
        return out;
    }
    if (PyBytes_Check(path.ptr())) {
        if (PyBytes_GET_SIZE(path.ptr()) == 0 ||
            !convert::could_be_taken_for_option(static_cast<unsigned char>(PyBytes_AS_STRING(path.ptr())[0])))
            return nb::borrow(path);
        nb::object out = nb::steal(PyBytes_FromStringAndSize(convert::option_safe_prefix.data(),
                                                             static_cast<Py_ssize_t>(convert::option_safe_prefix.size())));
        if (!out.is_valid()) throw nb::python_error();
        PyObject *joined = out.release().ptr();
        PyObject *tail = path.ptr();
        // A subclass of bytes hands its bytes through its buffer (__buffer__ may be Python code).
        parked_at_exit([&] { PyBytes_Concat(&joined, tail); });
        if (!joined) throw nb::python_error();
        return nb::steal(joined);
    }
    // A path object: guarded by the path it names, handed on unchanged otherwise.
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(path.ptr()));
    if (parked_at_exit([&] { return PyObject_HasAttrString(type, "__fspath__"); }) == 1) {
        nb::object named = fspath(path);
        nb::object safe = option_safe(named);
        if (!safe.is(named)) return safe;
    }
    return nb::borrow(path);
}

// --- platform services -------------------------------------------------------------

// Shuts a pool down without waiting; futures it has not begun are cancelled
// where the interpreter offers that.
void shut_down(nb::handle pool) {
    nb::object minor = get_attr(service("sys", "version_info"), "minor");
    const nb::object eight = nb::int_(8);
    PyObject *m = minor.ptr(), *e = eight.ptr();
    const int newer = parked_at_exit([&] { return PyObject_RichCompareBool(m, e, Py_GT); });
    if (newer < 0) throw nb::python_error();
    nb::object shutdown = get_attr(pool, "shutdown");
    if (newer)
        call(shutdown, {Py_False, Py_True}, nb::make_tuple("wait", "cancel_futures"));
    else
        call(shutdown, {Py_False}, nb::make_tuple("wait"));
}

// Kills the child if it still runs. A child that ends between the poll and
// the kill is not a failure. Returns whether the child was running.
bool kill_if_running(nb::handle child) {
    if (!call_method(child, "poll").is_none()) return false;
    std::optional<nb::python_error> failure = raised_by([&] { call_method(child, "kill"); });
    if (failure) {
        if (!failure->matches(PyExc_OSError) || call_method(child, "poll").is_none()) throw std::move(*failure);
        drop(failure);
    }
    return true;
}

// Whether a file exists at the destination, or whether that cannot be told
// (then it is kept as if it existed).
bool destination_exists(nb::handle dest) {
    bool exists = true;
    unless_exception([&] { exists = truth(call(get_attr(service("os", "path"), "lexists"), {dest})); });
    return exists;
}

// Removes the partial output of an interrupted run: a bounded number of
// attempts, with a pause after each one that fails, for any reason (the
// file may still be held by the ending child, or may never have been made).
// A failed removal is not reported.
void remove_destination(nb::handle dest) {
    const nb::object pause = nb::steal(PyFloat_FromDouble(convert::removal_pause_seconds));
    if (!pause.is_valid()) throw nb::python_error();
    for (int attempt = 0; attempt < convert::removal_attempts; ++attempt) {
        if (unless_exception([&] { call(service("os", "remove"), {dest}); })) return;
        call(service("time", "sleep"), {pause});
    }
}

// Closes a file, discarding a failure: the run's outcome is already decided.
void close_quietly(nb::handle file) {
    if (!file.is_valid()) return;
    unless_exception([&] { call_method(file, "close"); });
}

// A line as text: strict UTF-8. A line that does not decode is a failure of
// the reading.
nb::object decode_line(nb::handle raw) {
    if (!PyBytes_Check(raw.ptr())) {
        PyErr_Format(PyExc_TypeError, "a line read from the converter must be bytes, not %s",
                     Py_TYPE(raw.ptr())->tp_name);
        throw nb::python_error();
    }
    PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()), "strict");
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// --- the run --------------------------------------------------------------------

// Hands one progress value to the converter's callback, read through the
// property each time. A value that is not a number, a callback that raises
// or cannot be called: the value is dropped and the reading goes on.
void report_progress(nb::handle self, std::string_view line) {
    unless_exception([&] {
        const std::string text = convert::progress_text(line);
        // The line decoded as UTF-8, so the text without its "\r\n" does too.
        nb::object str = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        if (!str.is_valid()) throw nb::python_error();
        nb::object value = nb::steal(PyFloat_FromString(str.ptr()));
        if (!value.is_valid()) throw nb::python_error();
        nb::object callback = get_attr(self, "progress_report_callback");
        const int unequal = compared(callback, Py_None, Py_NE);
        if (unequal < 0) throw nb::python_error();
        if (unequal) call(callback, {value});
    });
}

// The reading part of a run: the child's output to its end, then its
// standard error, then the result text. Raises ZemConverterException with the
// standard-error text when there is any. `exit_code` receives the child's.
nb::object read_output(Converter &conv, nb::handle self, const Run &run, nb::handle child, nb::handle stderr_io,
                       long long &exit_code) {
    nb::list result_list = new_list();
    nb::list error_list = new_list();
    convert::ProtocolReader protocol;

    nb::object readline = get_attr(get_attr(child, "stdout"), "readline");
    for (;;) {
        nb::object raw = call(readline);
        nb::object line = decode_line(raw);
        const Py_ssize_t n = PyBytes_GET_SIZE(raw.ptr());
        if (n == 0) {
            // The output has ended; the child has ended or is about to. Every
            // line it wrote was read before this point.
            call_method(child, "wait");
            break;
        }
        // `raw` holds the bytes for as long as this view is used.
        const std::string_view bytes(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(n));
        const convert::LineUse use = protocol.take(bytes);
        if (use.progress) report_progress(self, bytes);
        if (use.result && PyList_Append(result_list.ptr(), line.ptr()) != 0) throw nb::python_error();
    }

    const nb::object start = nb::int_(0);
    call_method(stderr_io, "seek", {start});
    nb::object readline_error = get_attr(stderr_io, "readline");
    for (;;) {
        nb::object raw = call(readline_error);
        nb::object line = decode_line(raw);
        if (PyUnicode_GET_LENGTH(line.ptr()) == 0) break;
        if (PyList_Append(error_list.ptr(), line.ptr()) != 0) throw nb::python_error();
    }

    nb::object returncode = get_attr(child, "returncode");
    int overflow = 0;
    // An exit code that is no int gives its __index__.
    PyObject *code = returncode.ptr();
    exit_code = parked_at_exit([&] { return PyLong_AsLongLongAndOverflow(code, &overflow); });
    if (exit_code == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) exit_code = 1;

    nb::object linesep = service("os", "linesep");
    nb::object result = nb::steal(PyUnicode_Join(linesep.ptr(), result_list.ptr()));
    if (!result.is_valid()) throw nb::python_error();
    if (conv.newest(run)) replace(conv.conversion_result, result);

    if (PyList_GET_SIZE(error_list.ptr()) > 0) {
        nb::object message = nb::steal(PyUnicode_Join(linesep.ptr(), error_list.ptr()));
        if (!message.is_valid()) throw nb::python_error();
        throw converter_error(message);
    }
    return result;
}

// --- interpreter shutdown -----------------------------------------------------------

// Runs handed to a pool whose execution has not ended. Read and changed
// only under the interpreter lock.
std::vector<std::shared_ptr<Run>> *live_runs = nullptr;

std::vector<std::shared_ptr<Run>> live_runs_now() {
    return live_runs ? *live_runs : std::vector<std::shared_ptr<Run>>{};
}

void forget_run(const std::shared_ptr<Run> &run) noexcept {
    if (live_runs) std::erase(*live_runs, run);
}

// The run's future while it is not done; None once it is done or gone.
nb::object pending_future(const Run &run) {
    if (!run.future.is_valid()) return nb::none();
    PyObject *strong = nullptr;
    if (PyWeakref_GetRef(run.future.ptr(), &strong) < 0) throw nb::python_error();
    if (!strong) return nb::none();
    nb::object future = nb::steal(strong);
    if (truth(call_method(future, "done"))) return nb::none();
    return future;
}

// Adds a run that was just handed to its pool. Runs whose future is done
// (cancelled before they began, so never executed) are dropped first.
void track_run(const std::shared_ptr<Run> &run) {
    for (const auto &r : live_runs_now())
        if (pending_future(*r).is_none()) forget_run(r);
    if (!live_runs) live_runs = new std::vector<std::shared_ptr<Run>>();
    live_runs->push_back(run);
}

// Drops a run from `live_runs` when its execution ends.
struct LiveRun {
    std::shared_ptr<Run> run;
    ~LiveRun() { forget_run(run); }
};

// Called by the interpreter when it shuts down, before it waits for the
// threads of thread pools. A conversion still running is awaited as the pool
// would await it. When that wait is interrupted (Ctrl-C at exit), the
// running conversions are cancelled and their children killed, so that their
// workers end at once: a worker must not be left inside a run while the
// interpreter is being torn down, since it would be stopped in the middle of
// C++ code that holds Python objects.
void await_or_cancel_runs() {
    std::optional<nb::python_error> interrupt = raised_by([] {
        for (;;) {
            // A copy: waiting runs Python code, and runs end meanwhile.
            nb::object future = nb::none();
            for (const auto &run : live_runs_now())
                if (!(future = pending_future(*run)).is_none()) break;
            if (future.is_none()) break;
            const nb::object futures = nb::steal(PyTuple_Pack(1, future.ptr()));
            if (!futures.is_valid()) throw nb::python_error();
            call(library("concurrent.futures", "wait"), {futures});
        }
    });
    if (!interrupt) return;
    // Interrupted: cancel what still runs. The interrupt itself is dropped,
    // so that the interpreter goes on to await the workers.
    drop(interrupt);
    for (const auto &run : live_runs_now()) {
        run->state.cancel();
        if (!run->process.is_valid()) continue;
        std::optional<nb::python_error> failure = raised_by([&] { kill_if_running(run->process); });
        drop(failure);
    }
}

// Forgets the runs that no worker will execute (cancelled before they
// began): the pools they hold are released now, while the interpreter can
// release them. A run being executed forgets itself when it ends.
void forget_runs_not_pending() {
    for (const auto &run : live_runs_now()) {
        std::optional<nb::python_error> failure = raised_by([&] {
            if (pending_future(*run).is_none()) forget_run(run);
        });
        drop(failure);
    }
}

PyObject *at_interpreter_shutdown(PyObject *, PyObject *) {
    try {
        await_or_cancel_runs();
        forget_runs_not_pending();
    } catch (const std::exception &) {
        // Out of memory: the pools' own wait still follows.
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

PyMethodDef at_interpreter_shutdown_def = {"_at_interpreter_shutdown", at_interpreter_shutdown, METH_NOARGS,
                                           nullptr};

// Registers the shutdown hook once, after the thread pools' own, so that it
// runs before the interpreter waits for the pools' threads.
void register_shutdown_hook() {
    static bool registered = false;
    if (registered) return;
    // Already shutting down, or an interpreter without the hook (an
    // Exception): the pool's own wait applies.
    unless_exception([] {
        import_module("concurrent.futures.thread");
        nb::object hook = nb::steal(PyCFunction_New(&at_interpreter_shutdown_def, nullptr));
        if (!hook.is_valid()) throw nb::python_error();
        call(library("threading", "_register_atexit"), {hook});
        registered = true;
    });
}

// "Command interrupted. " and the text of the fault, chained to it.
nb::python_error interrupted(const nb::python_error &fault) {
    nb::object fault_text;
    // A fault whose text cannot be made is named by no text.
    std::optional<nb::python_error> failure = raised_by([&] { fault_text = str_of(fault.value()); });
    drop(failure);
    if (!fault_text.is_valid()) {
        fault_text = nb::steal(PyUnicode_FromStringAndSize("", 0));
        if (!fault_text.is_valid()) return nb::python_error();  // the failure, fetched
    }
    nb::object message = nb::steal(PyUnicode_FromFormat("%s%U", convert::interrupted_prefix, fault_text.ptr()));
    if (!message.is_valid()) return nb::python_error();  // the formatting's failure, fetched
    return converter_error(message, &fault);
}

nb::python_error cancelled_error() { return converter_error(convert::cancelled); }

// The run, on the pool's worker thread (or on the caller's, when called
// directly): starts the child, reads it, cleans up, and returns the result
// text or raises the run's failure.
nb::object execute(nb::handle self, const std::shared_ptr<Run> &run, nb::handle cmd_and_params,
                   nb::handle dest_file_path) {
    Converter &conv = converter_of(self);  // `self` is held by the caller for the whole run
    const LiveRun live{run};
    // However the run ends, it no longer keeps the converter busy.
    struct Ending {
        Run &run;
        ~Ending() { run.state.stop_converting(); }
    } const ending{*run};

    // A cancel that came before the child was started leaves nothing to
    // start: the run reports it and ends.
    nb::object stderr_io;
    nb::object child;
    bool destination_existed = true;
    std::optional<nb::python_error> start_failure = raised_by([&] {
        if (run->state.take_cancelled()) throw cancelled_error();
        stderr_io = call(service("tempfile", "TemporaryFile"));
        if (run->state.take_cancelled()) {
            close_quietly(stderr_io);
            throw cancelled_error();
        }
        destination_existed = destination_exists(dest_file_path);
        const nb::object popen = service("subprocess", "Popen");
        const nb::object pipe = service("subprocess", "PIPE");
        child = call(popen, {cmd_and_params, pipe, stderr_io}, nb::make_tuple("stdout", "stderr"));
    });
    if (start_failure) {
        if (start_failure->matches(converter_exception())) throw std::move(*start_failure);
        // The temporary file or the child could not be made. The pool stays
        // with the converter for the next conversion, unless a cancel that
        // came while the run was being handed over left it to the start to
        // shut down.
        run->state.stop_converting();
        if (!run->pool_to_shut_down) release(run->pool);
        close_quietly(stderr_io);
        if (run->state.take_cancelled()) {
            drop(start_failure);
            throw cancelled_error();
        }
        if (start_failure->matches(PyExc_FileNotFoundError))
            throw converter_error(convert::program_missing_message().c_str(), &*start_failure);
        throw std::move(*start_failure);
    }

    replace(run->process, child);
    if (conv.newest(*run)) replace(conv.process, child);
    long long exit_code = 0;
    std::optional<nb::python_error> failure;
    nb::object result;
    try {
        std::optional<nb::python_error> error = raised_by([&] {
            // A cancel that came while the child was being started found no child to kill.
            if (run->state.cancelled()) kill_if_running(child);
            result = read_output(conv, self, *run, child, stderr_io, exit_code);
        });
        if (error) failure.emplace(std::move(*error));
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        failure.emplace();
    }
    // A fault of the reading itself (an error outside the exception
    // family, and the converter's own, are the run's outcome as they are).
    if (failure && !failure->matches(converter_exception()) && failure->matches(PyExc_Exception)) {
        exit_code = 1;
        std::optional<nb::python_error> fault = std::move(failure);
        failure.emplace(interrupted(*fault));
        drop(fault);
    }

    // Clean-up. A failure of its own operations replaces the run's outcome;
    // the later steps still run.
    std::optional<nb::python_error> cleanup_failure;
    auto step = [&](auto &&f) {
        std::optional<nb::python_error> error = raised_by(f);
        if (error && !cleanup_failure)
            cleanup_failure.emplace(std::move(*error));
        else
            drop(error);
    };
    run->state.stop_converting();
    // From here on a new conversion gets a pool of its own.
    if (run->pool.is_valid() && conv.executor.is(run->pool)) replace(conv.executor, Py_None);
    step([&] {
        if (!kill_if_running(child)) return;
        call_method(child, "wait");
        // The child was stopped by a fault of the reading: its output is
        // partial. A file that was there before the run is kept unless the
        // request allowed replacing it.
        if (exit_code != 0 && (run->overwrite || !destination_existed)) remove_destination(dest_file_path);
    });
    step([&] {
        nb::object out = get_attr(child, "stdout");
        if (!out.is_none()) close_quietly(out);
    });
    step([&] {
        if (!run->pool.is_valid()) return;
        nb::object pool = std::move(run->pool);
        const ReleasedAtEnd released{pool};
        shut_down(pool);
    });
    close_quietly(stderr_io);
    const bool was_cancelled = run->state.take_cancelled();
    if (cleanup_failure || was_cancelled) drop(failure);
    if (cleanup_failure) throw std::move(*cleanup_failure);
    if (was_cancelled) throw cancelled_error();
    if (failure) throw std::move(*failure);
    return result;
}

// --- starting and cancelling ------------------------------------------------------

// What the pool's worker calls: one run with its converter, kept in a capsule
// that the run's function is bound to.
struct RunCall {
    nb::object owner;
    std::shared_ptr<Run> run;

    ~RunCall() { release(owner); }
};
constexpr const char *run_call_name = "vorn_data_access.converter.run";

PyObject *call_run(PyObject *capsule, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "the run takes 2 positional arguments but %zd were given", nargs);
        return nullptr;
    }
    auto *call = static_cast<RunCall *>(PyCapsule_GetPointer(capsule, run_call_name));
    if (!call) return nullptr;
    try {
        return execute(call->owner, call->run, args[0], args[1]).release().ptr();
    } catch (...) {
        set_python_error("the conversion run failed");
    }
    return nullptr;
}

PyMethodDef run_def = {"_run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_run)), METH_FASTCALL,
                       nullptr};

// The function that the pool calls with the argument vector and the
// destination: it takes any objects (None included), so the run itself
// always begins and always ends the converter's busy state.
nb::object run_function(nb::handle self, const std::shared_ptr<Run> &run) {
    auto *call = new RunCall{nb::borrow(self), run};
    PyObject *capsule = PyCapsule_New(call, run_call_name, [](PyObject *c) {
        delete static_cast<RunCall *>(PyCapsule_GetPointer(c, run_call_name));
    });
    if (!capsule) {
        delete call;
        throw nb::python_error();
    }
    nb::object holder = nb::steal(capsule);
    nb::object fn = nb::steal(PyCFunction_New(&run_def, capsule));
    if (!fn.is_valid()) throw nb::python_error();
    return fn;
}

// Takes the run's pool from the run, and from the converter where it waits
// for a next conversion, and shuts it down without waiting.
void shut_down_pool_of(Converter &conv, Run &run) {
    if (!run.pool.is_valid()) return;
    nb::object pool = std::move(run.pool);
    const ReleasedAtEnd released{pool};
    if (conv.executor.is(pool)) replace(conv.executor, Py_None);
    shut_down(pool);
}

nb::object start_conversion(nb::handle self, nb::handle args, nb::handle dest_path, bool overwrite) {
    Converter &conv = converter_of(self);
    require_whole(conv);
    // The busy test and the recording of the new run are one step: no Python
    // code runs between them, so of simultaneous starts exactly one is
    // accepted and every other one is refused here.
    if (conv.current && conv.current->state.converting()) throw converter_error(convert::already_converting);
    auto run = std::make_shared<Run>();
    run->overwrite = overwrite;
    // The pool that a failed start left for this conversion, if any.
    if (conv.executor.is_valid() && !conv.executor.is_none()) run->pool = conv.executor;
    run->number = ++conv.starts;
    // The previous run is released at the end, when Python code may run.
    const std::shared_ptr<Run> previous = std::exchange(conv.current, run);

    nb::object future;
    bool submitting = false;
    // A failure of the start is dealt with once its handler has ended (as
    // raised_by does).
    std::exception_ptr start_failure;
    try {
        // The items of a caller's iterable come from its own code.
        PyObject *items = args.ptr();
        nb::object cmd_and_params = nb::steal(parked_at_exit([&] { return PySequence_List(items); }));
        if (!cmd_and_params.is_valid()) throw nb::python_error();
        nb::object program = new_str(convert::program_name);
        if (PyList_Insert(cmd_and_params.ptr(), 0, program.ptr()) != 0) throw nb::python_error();
        nb::object pool;
        if (run->pool.is_valid()) {
            pool = run->pool;
        } else {
            const nb::object workers = nb::int_(1);
            pool = call(service("ThreadPoolExecutor"), {workers});
        }
        const ReleasedAtEnd released{pool};
        register_shutdown_hook();
        nb::object fn = run_function(self, run);
        replace(run->pool, pool);
        // A run cancelled meanwhile does not offer its pool to the next conversion.
        if (run->state.converting()) replace(conv.executor, pool);
        submitting = true;
        future = call_method(pool, "submit", {fn, cmd_and_params, dest_path});
    } catch (...) {
        start_failure = std::current_exception();
    }
    if (start_failure) {
        // Not handed over: the converter is idle again. A pool that refused
        // work is not offered to the next conversion; a pool that a cancel
        // wanted shut down is shut down.
        run->state.stop_converting();
        if (submitting || run->pool_to_shut_down) {
            nb::object pool = std::move(run->pool);
            const ReleasedAtEnd released{pool};
            if (pool.is_valid() && conv.executor.is(pool)) replace(conv.executor, Py_None);
            if (pool.is_valid() && run->pool_to_shut_down && !submitting) {
                // The start's own failure is the one reported.
                std::optional<nb::python_error> failure = raised_by([&] { shut_down(pool); });
                drop(failure);
            }
        }
        std::rethrow_exception(start_failure);
    }
    run->handed_over = true;
    // A cancel that came while the run was being handed over left the pool
    // running, so that the hand-over could not fail: shut it down now, as
    // the cancel would have. The run reports its cancellation, or its future
    // is cancelled if the pool had not begun it.
    if (run->pool_to_shut_down) shut_down_pool_of(conv, *run);
    // Known to the shutdown hook, which awaits it (or cancels it) before the
    // interpreter waits for the pool's thread. Not knowing it only loses that.
    run->future = nb::steal(PyWeakref_NewRef(future.ptr(), nullptr));
    try {
        unless_exception([&] {
            if (!run->future.is_valid()) throw nb::python_error();
            track_run(run);
        });
    } catch (const std::bad_alloc &) {
    }
    return future;
}

void cancel(nb::handle self) {
    Converter &conv = converter_of(self);
    std::shared_ptr<Run> run = conv.current;
    if (!run || !run->state.cancel()) return;
    // The run's pool serves no next conversion: taken from the converter
    // before any Python code runs, so a conversion started meanwhile makes a
    // pool of its own.
    if (run->pool.is_valid() && conv.executor.is(run->pool)) replace(conv.executor, Py_None);
    // Before the child is started there is nothing to kill; the run sees the
    // cancellation and does not start it.
    if (run->process.is_valid()) kill_if_running(run->process);
    // A run that is still being handed to its pool: the start shuts the pool
    // down once it has (shutting it down now would refuse the hand-over).
    if (!run->handed_over) {
        run->pool_to_shut_down = true;
        return;
    }
    shut_down_pool_of(conv, *run);
}

}  // namespace

VORN_MODULE(converter, m, "vorn_data_access.exception", "vorn_data_access.common", "concurrent.futures",
            "copyreg", "os", "subprocess", "sys", "tempfile", "time") {
    require_exceptions();
    m.doc() =
        "Converting instrument raw files into Vorn data files through the converter program\n"
        "zemc.exe (Windows only; the program is not part of this package).\n\n"
        "ZemConverter runs a conversion; ConvertOptions and its parts QualOptions, QuanOptions,\n"
        "ManufacturerOptions (ShimadzuOptions, WatersOptions) and AdditionalOptions choose the\n"
        "program's options. Failures raise ZemConverterException; a missing options object raises\n"
        "the built-in Exception. The module also holds QuanAnalysisTypes and AnalysisTypes (from\n"
        "common), ZemConverterException (from exception) and ThreadPoolExecutor (from\n"
        "concurrent.futures, which runs each conversion).";
    // The services of the runner stand in the module's namespace, where the
    // runner looks each up when it uses it.
    m.attr("ThreadPoolExecutor") = import_module("concurrent.futures").attr("ThreadPoolExecutor");
    nb::module_ exception = import_module("vorn_data_access.exception");
    nb::module_ common = import_module("vorn_data_access.common");
    nb::object exception_cls = exception.attr("ZemConverterException");
    nb::object quan_analysis_types = common.attr("QuanAnalysisTypes");
    nb::object analysis_types = common.attr("AnalysisTypes");
    keep(kConverterExceptionKey, exception_cls);
    keep(kQuanAnalysisTypesKey, quan_analysis_types);
    keep(kAnalysisTypesKey, analysis_types);
    m.attr("ZemConverterException") = exception_cls;
    m.attr("QuanAnalysisTypes") = quan_analysis_types;
    m.attr("AnalysisTypes") = analysis_types;
    for (const char *name : {"os", "subprocess", "sys", "tempfile", "time"}) m.attr(name) = import_module(name);
    load_pickling();

    // The option classes and their class-wide defaults, in this order; a
    // default that is an option object is one object shared by the class.
    auto no = [](std::size_t) -> nb::object { return nb::bool_(false); };
    nb::object qual_cls = bind_option_class<QualOptions>(
        m, "QualOptions",
        "Options for qualitative (MS) data: a part of ConvertOptions."
        "\nOptions pickle and copy (copy.copy, copy.deepcopy) with all their fields.",
        {"keep_profile_spectra", "keep_only_ms1_spectra"},
        {"Whether to keep profile spectra (a truth value; default False): \"-kp\" when true.",
         "Whether to keep only MS1 spectra (a truth value; default False): \"-ms1\" when true."},
        no);
    nb::object quan_cls = bind_option_class<QuanOptions>(
        m, "QuanOptions",
        "Options for quantitative (SRM/SIM) data: a part of ConvertOptions."
        "\nOptions pickle and copy (copy.copy, copy.deepcopy) with all their fields.",
        {"desired_quan_analysis_type"},
        {"The kinds of quantitative analysis to convert, a QuanAnalysisTypes value (default ALL, every\n"
         "kind): other than ALL, \"-srm\" when it contains SRM and \"-sim\" when it contains SIM."},
        [&](std::size_t) { return nb::object(quan_analysis_types.attr("ALL")); });
    nb::object shimadzu_cls = bind_option_class<ShimadzuOptions>(
        m, "ShimadzuOptions",
        "Options for data from Shimadzu instruments: a part of ManufacturerOptions."
        "\nOptions pickle and copy (copy.copy, copy.deepcopy) with all their fields.",
        {"use_shimadzu_post_processing"},
        {"Whether to use Shimadzu's post-processing (a truth value; default False):\n"
         "\"--use-shimadzu-post-processing\" when true."},
        no);
    nb::object waters_cls = bind_option_class<WatersOptions>(
        m, "WatersOptions",
        "Options for data from Waters instruments: a part of ManufacturerOptions."
        "\nOptions pickle and copy (copy.copy, copy.deepcopy) with all their fields.",
        {"keep_last_ms_function_in_mse"},
        {"Whether to keep the last MS function in MSE data (a truth value; default False):\n"
         "\"--keep-last-msfunc\" when true."},
        no);
    nb::object manufacturer_cls = bind_option_class<ManufacturerOptions>(
        m, "ManufacturerOptions",
        "Options for particular instrument makers: a part of ConvertOptions."
        "\nOptions pickle and copy (copy.copy, copy.deepcopy) with all their fields.",
        {"shimadzu_options", "waters_options"},
        {"The ShimadzuOptions (default: one object shared by every ManufacturerOptions that was not\n"
         "given its own).",
         "The WatersOptions (default: one object shared by every ManufacturerOptions that was not\n"
         "given its own)."},
        [&](std::size_t i) { return i == 0 ? shimadzu_cls() : waters_cls(); });
    nb::object additional_cls = bind_option_class<AdditionalOptions>(
        m, "AdditionalOptions",
        "Further conversion options: a part of ConvertOptions."
        "\nOptions pickle and copy (copy.copy, copy.deepcopy) with all their fields.",
        {"force_split_by_measurement"},
        {"Whether to force splitting the output by measurement (a truth value; default False):\n"
         "\"--force-split-by-measurement\" when true."},
        no);
    // ConvertOptions' properties are defined in the order of the table; its
    // shared objects are made in the order qual, quan, manufacturer, additional.
    nb::object shared_qual = qual_cls();
    nb::object shared_quan = quan_cls();
    nb::object shared_manufacturer = manufacturer_cls();
    nb::object shared_additional = additional_cls();
    nb::object convert_options_cls = bind_option_class<ConvertOptions>(
        m, "ConvertOptions",
        "The options of a conversion (ZemConverter.convert_options).\n\n"
        "Each field reads a class-wide default until it is assigned; a default that is an options\n"
        "object is one object shared by every ConvertOptions that was not given its own, so changing\n"
        "it (ConvertOptions().qual_options.keep_profile_spectra = True) changes them all. Assign a\n"
        "new object (options.qual_options = QualOptions()) to change one. Setters store what they are\n"
        "given, unchecked; an options object that is None makes convert() raise Exception\n"
        "\"<name> is null.\". Options pickle and copy (copy.copy, copy.deepcopy) with all their\n"
        "fields.",
        {"qual_options", "quan_options", "manufacturer_options", "desired_analysis_type", "additional_options"},
        {"The QualOptions (default: one shared object). None makes convert raise Exception\n"
         "\"qual_options is null.\".",
         "The QuanOptions (default: one shared object). None makes convert raise Exception\n"
         "\"quan_options is null.\".",
         "The ManufacturerOptions (default: one shared object).",
         "The kinds of analysis to convert, an AnalysisTypes value (default ALL, every kind): other\n"
         "than ALL, \"-qual\", \"-quan\", \"-dad\" and \"-analog\" for the kinds it contains.",
         "The AdditionalOptions (default: one shared object)."},
        [&](std::size_t i) -> nb::object {
            switch (i) {
                case 0: return shared_qual;
                case 1: return shared_quan;
                case 2: return shared_manufacturer;
                case 3: return analysis_types.attr("ALL");
                default: return shared_additional;
            }
        });

    nb::class_<Converter> cls(
        m, "ZemConverter", nb::type_slots(converter_slots),
        "Converts instrument raw files into Vorn data files by running the converter program\n"
        "zemc.exe (not part of this package) as a child process. Windows only: elsewhere\n"
        "ZemConverter() raises ZemConverterException \"ZemConverter works only on Windows.\".\n\n"
        "Set convert_options and, optionally, progress_report_callback, then call convert(), which\n"
        "returns a concurrent.futures.Future of the program's result text; cancel() stops the running\n"
        "conversion. One conversion at a time per converter. It cannot be pickled or copied\n"
        "(TypeError).");
    free_through_trashcan<Converter>();
    keep(kDefaultConvertOptionsKey, convert_options_cls());
    cls.def("__init__",
            [](Converter *self) {
                const nb::object platform = service("sys", "platform");
                const nb::object windows_name = new_str("win32");
                PyObject *p = platform.ptr(), *w = windows_name.ptr();
                const int windows = parked_at_exit([&] { return PyObject_RichCompareBool(p, w, Py_EQ); });
                if (windows < 0) throw nb::python_error();
                if (!windows) throw converter_error(convert::windows_only);
                new (self) Converter();
            },
            nb::sig("def __init__(self) -> None"),
            "A converter with the shared default ConvertOptions and no progress callback.\n\n"
            "Raises ZemConverterException \"ZemConverter works only on Windows.\" on other platforms.")
        .def_prop_rw(
            "convert_options", [](const Converter &c) { return options_of(c); },
            [](Converter &c, nb::handle value) { replace(c.convert_options, value); },
            nb::for_setter("value"_a.none()),
            nb::for_getter("The ConvertOptions that convert() turns into the program's options (default: one\n"
                           "ConvertOptions shared by every converter not given its own). Stored as given;\n"
                           "None makes convert raise Exception \"convert_options is null.\"."))
        .def_prop_rw(
            "progress_report_callback", [](const Converter &c) { return or_none(c.progress_report_callback); },
            [](Converter &c, nb::handle value) { replace(c.progress_report_callback, value); },
            nb::for_setter("value"_a.none()),
            nb::for_getter("A callable taking one float, called with each progress value the program reports,\n"
                           "on the conversion's worker thread; None (the default) reports nothing. What the\n"
                           "callback raises is ignored."))
        .def(
            "convert",
            [](nb::handle self, nb::handle source_file_paths, nb::handle destination_file_path,
               nb::handle overwrite) {
                Converter &conv = converter_of(self);
                require_whole(conv);  // before any of the caller's objects is used
                nb::list args = new_list();
                if (PyUnicode_Check(source_file_paths.ptr())) {
                    args.append(option_safe(source_file_paths));
                } else {
                    // The iterable's own code gives the items.
                    PyObject *sources = source_file_paths.ptr();
                    nb::object it = nb::steal(parked_at_exit([&] { return PyObject_GetIter(sources); }));
                    if (!it.is_valid()) throw nb::python_error();
                    PyObject *iterator = it.ptr();
                    while (PyObject *item = parked_at_exit([&] { return PyIter_Next(iterator); }))
                        args.append(option_safe(nb::steal(item)));
                    if (PyErr_Occurred()) throw nb::python_error();
                }
                for (std::string_view a : convert::arguments_before_destination()) args.append(new_str(a));
                nb::object dest = option_safe(destination_file_path);
                args.append(dest);
                const bool ow = add_option_string(conv, args, overwrite);
                return start_conversion(self, args, dest, ow);
            },
            "source_file_paths"_a.none(), "destination_file_path"_a.none(), "overwrite"_a.none(),
            nb::sig("def convert(self, source_file_paths: str | Iterable[_Path], destination_file_path: _Path, "
                    "overwrite: bool) -> Future[str]"),
            "Starts converting source_file_paths (one path as a str, or an iterable of paths) into the\n"
            "data file destination_file_path with the options of convert_options; overwrite (a truth\n"
            "value) lets the program replace an existing destination file (\"-f\").\n\n"
            "Returns a concurrent.futures.Future: its result is the program's result text; it raises\n"
            "ZemConverterException when the program cannot be started, reports an error, or the\n"
            "conversion is interrupted or cancelled (\"Cancelled.\").\n"
            "Raises Exception \"<name> is null.\" when convert_options or one of the options objects in\n"
            "it is None (\"qual_options is null.\"), and ZemConverterException \"Already converting.\"\n"
            "while a conversion of this converter runs.")
        .def("cancel", [](nb::handle self) { cancel(self); }, nb::sig("def cancel(self) -> None"),
             "Stops the running conversion: kills the program if it runs, and the conversion's future\n"
             "raises ZemConverterException \"Cancelled.\" (or is cancelled, if the conversion had not\n"
             "begun). Does nothing when no conversion runs; does not wait.")
        .def(
            "_ZemConverter__add_option_string",
            [](nb::handle self, nb::handle arrays, nb::handle overwrite) {
                add_option_string(converter_of(self), arrays, overwrite);
            },
            "arrays"_a.none(), "overwrite"_a.none())
        // Called directly, the start cannot know whether the request allowed
        // replacing an existing destination: such a file is then always kept.
        .def(
            "_ZemConverter__convert",
            [](nb::handle self, nb::handle args, nb::handle dest_path) {
                return start_conversion(self, args, dest_path, false);
            },
            "args"_a.none(), "dest_path"_a.none())
        // A run on the calling thread, outside the converter's busy state:
        // `cancel` does not reach it.
        .def(
            "_ZemConverter__execute",
            [](nb::handle self, nb::handle cmd_and_params, nb::handle dest_file_path) {
                const Converter &conv = converter_of(self);
                require_whole(conv);
                auto run = std::make_shared<Run>();
                run->number = conv.starts;
                return execute(self, run, cmd_and_params, dest_file_path);
            },
            "cmd_and_params"_a.none(), "dest_file_path"_a.none())
        .def_prop_ro("_ZemConverter__executor", [](const Converter &c) { return or_none(c.executor); })
        .def_prop_ro("_ZemConverter__process", [](const Converter &c) { return or_none(c.process); })
        .def_prop_ro("_ZemConverter__conversion_result",
                     [](const Converter &c) -> nb::object {
                         if (is_cleared(c.conversion_result)) raise_cleared();
                         return c.conversion_result.is_valid() ? c.conversion_result : new_str("");
                     })
        .def_prop_ro("_ZemConverter__convert_options", [](const Converter &c) { return options_of(c); })
        .def_prop_ro("_ZemConverter__progress_report_callback",
                     [](const Converter &c) { return or_none(c.progress_report_callback); })
        .def_prop_ro("_ZemConverter__is_converting",
                     [](const Converter &c) { return c.current && c.current->state.converting(); })
        .def_prop_ro("_ZemConverter__is_cancelled",
                     [](const Converter &c) { return c.current && c.current->state.cancelled(); });
}
