// What every binding shares: loading the package modules a binding stands on,
// buffer-protocol and index arguments, new lists, the error of an unset field,
// enumeration member caches, refused construction, the 31-scheme hash and
// Python's number text.
//
// One idiom per concern, and its helper:
//   - declaring an extension module: VORN_MODULE (support/module.h), which
//     loads in the main interpreter only;
//   - making an instance of a bound class: make_instance (alloc_instance and
//     construct_instance when the allocation must come before a state check);
//     lists of them: make_list, new_list (support/values.h);
//   - garbage collection of a bound class: traverse_fields with clear_fields
//     as its type slots; a field a clear may have emptied is read through
//     held or or_none (support/cleared.h);
//   - reaching another module's C++ entry points (one module making another
//     module's objects): the owner publishes a table in a capsule, the user
//     loads it once at load and calls through api_call (support/module_api.h;
//     bindings/analysis_api.h);
//   - a core error becoming a Python exception: the exception module's one
//     translator; nanobind functions reach it by themselves, other frames that
//     must not throw call set_python_error;
//   - the record behind an object, or AttributeError: record_behind;
//   - an index argument, or "Index out of range": checked_index;
//   - the 31-scheme hash: Hash31 (a range's: range_hash);
//   - the bounds of a window: window_bounds (support/window.h);
//   - copying and pickling a value class whose fields a caller may replace:
//     reduce_to_state, plain_state and apply_plain_state (support/pickling.h);
//   - Python objects the C++ code uses from one call to the next: kept in
//     the interpreter's state, never held by a C++ static: looked up per
//     use (kept, kept_or_keep; an exception class: keep_exception_class and
//     set_kept_error), or, for what is used on every value (enumeration
//     caches), in C++ data reached through a KeptData (support/kept.h).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <Python.h>

#include "support/cleared.h"
#include "support/kept.h"
#include "support/module.h"
#include "support/module_api.h"
#include "support/parking.h"
#include "vorn/enums.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vorn::py {

namespace nb = nanobind;

// The one translation of the core's failures into Python exceptions lives in
// the exception module (bindings/exception.cpp). It registers it with
// nanobind, for every bound function of the package, and publishes it for
// the frames nanobind does not wrap (type slots, C entry points), which call
// set_python_error. Every binding that raises core errors calls
// require_exceptions first, which loads the module and takes its table.
struct ExceptionApi {
    // Sets the Python exception of a core failure; false (nothing set) for
    // an exception that is not one.
    bool (*set_core_error)(const std::exception_ptr &error) noexcept;
};
inline constexpr const char *kExceptionApiCapsule = "vorn_data_access.exception._api";
inline const ExceptionApi *exception_api = nullptr;  // this module's, once loaded
inline void require_exceptions() { exception_api = &load_api<ExceptionApi>(kExceptionApiCapsule); }

// Sets the Python error of the C++ exception being handled, inside a catch
// block of a function that must not throw: a Python error as it is, a core
// failure through the exception module, MemoryError for a failed allocation,
// RuntimeError (its text, else `unknown`) for anything else.
inline void set_python_error(const char *unknown = "unknown error") noexcept {
    const std::exception_ptr error = std::current_exception();
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error &e) {
        e.restore();
        return;
    } catch (...) {
    }
    if (exception_api && exception_api->set_core_error(error)) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, unknown);
    }
}

// A read-only view of the bytes of a buffer-protocol object, held for the
// life of the view. A class's own __buffer__ and __release_buffer__ are
// Python code: both calls are guarded (support/parking.h).
class BufferView {
public:
    explicit BufferView(nb::handle obj) {
        PyObject *o = obj.ptr();
        Py_buffer *view = &view_;
        if (parked_at_exit([&] { return PyObject_GetBuffer(o, view, PyBUF_SIMPLE); }) != 0) throw nb::python_error();
    }
    ~BufferView() {
        Py_buffer *view = &view_;
        parked_at_exit([&] { PyBuffer_Release(view); });
    }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    std::span<const uint8_t> span() const {
        return {static_cast<const uint8_t *>(view_.buf), static_cast<size_t>(view_.len)};
    }

private:
    Py_buffer view_;
};

// The C++ object of a bound instance of T that a caller handed in, or that a
// field holds. An object of another class, or one that __new__ made and
// nothing initialised, raises TypeError naming `class_name` (where nb::cast
// would fail with a bare std::bad_cast); a field the collector cleared
// raises ReferenceError.
template <class T>
T &instance_of(nb::handle obj, const char *class_name) {
    if (!obj.is_valid() || is_cleared(obj)) raise_cleared();
    if (!nb::isinstance<T>(obj)) {
        PyErr_Format(PyExc_TypeError, "expected a %s object, got '%.200s'", class_name, Py_TYPE(obj.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!nb::inst_ready(obj)) {
        PyErr_Format(PyExc_TypeError, "expected an initialised %s object, got one that was never initialised",
                     class_name);
        throw nb::python_error();
    }
    return *nb::inst_ptr<T>(obj);
}

// A private tuple of the items of a sequence (a list, a tuple or any
// iterable; TypeError `message` otherwise). C++ walks the tuple instead of
// the caller's container, so Python code that runs during the walk (a
// getter, __float__, append, a finaliser) can change the container but
// cannot free an item the walk still uses: the tuple holds a reference to
// each. Tuples are immutable and returned as they are.
inline nb::tuple sequence_snapshot(nb::handle seq, const char *message) {
    // Iterating the caller's object may run its Python code: guarded
    // (support/parking.h).
    PyObject *s = seq.ptr();
    nb::object fast = nb::steal(parked_at_exit([&] { return PySequence_Fast(s, message); }));
    if (!fast.is_valid()) throw nb::python_error();
    if (PyTuple_Check(fast.ptr())) return nb::steal<nb::tuple>(fast.release());
    // PySequence_Fast hands back a list as it is (the caller's own list):
    // copy its items now, before any Python code can run.
    nb::object copy = nb::steal(PyList_AsTuple(fast.ptr()));
    if (!copy.is_valid()) throw nb::python_error();
    return nb::steal<nb::tuple>(copy.release());
}

// An index argument as a C++ integer, through its __index__ (the runtime's
// TypeError for anything else); false when it does not fit in 64 bits, which
// callers report as out of range like any other index past the end. It may
// run Python code (guarded: support/parking.h): call it before borrowing
// anything.
inline bool index_value(nb::handle index, long long &out) {
    const nb::object i = PyLong_CheckExact(index.ptr()) ? nb::borrow(index) : number_index(index);
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    return overflow == 0;
}

// An index argument checked against a count: the index when 0 <= index <
// count(), else Error("Index out of range") (negative indexes do not count
// from the end). count() is asked after the index was converted, whose
// __index__ may change what is counted.
template <class Error, class Count>
std::size_t checked_index(nb::handle index, Count &&count) {
    long long i = 0;
    const bool fits = index_value(index, i);
    const long long n = static_cast<long long>(count());
    if (!fits || i < 0 || i >= n) throw Error("Index out of range");
    return static_cast<std::size_t>(i);
}

// Resolves, once at module load, the Python types of bound C++ types that the
// module makes or checks: nanobind records the first look-up of a type bound
// in another module in tables whose allocation it cannot fail cleanly (the
// process aborts), so no later call may be the first. A type whose module was
// not imported yet raises ImportError.
template <class... T>
void resolve_types() {
    auto one = [](nb::handle type, const char *name) {
        if (!type.is_valid()) {
            PyErr_Format(PyExc_ImportError, "bound type %s is not registered", name);
            throw nb::python_error();
        }
    };
    (one(nb::type<T>(), typeid(T).name()), ...);
}

// Instances of bound classes: make_instance creates one from a C++ value
// (copied or moved in), without going through the Python-level constructor;
// MemoryError when the object cannot be allocated. `type` is the class's
// type object, for a caller that makes many (looked up once). A maker that
// must allocate before it checks state the allocation may change (the
// allocation can run the collector) uses the two halves: alloc_instance, then
// construct_instance with no Python code running in between.
template <class T>
nb::object alloc_instance(nb::handle type = nb::type<T>()) {
    return nb::inst_alloc(type);
}
template <class T, class... Args>
T &construct_instance(nb::handle obj, Args &&...args) {
    T *object = new (nb::inst_ptr<T>(obj)) T(std::forward<Args>(args)...);
    nb::inst_mark_ready(obj);
    return *object;
}
template <class T>
nb::object make_instance(nb::handle type, T &&value) {
    using V = std::remove_cvref_t<T>;
    nb::object obj = alloc_instance<V>(type);
    construct_instance<V>(obj, std::forward<T>(value));
    return obj;
}
template <class T>
nb::object make_instance(T &&value) {
    return make_instance(nb::type<std::remove_cvref_t<T>>(), std::forward<T>(value));
}

// nanobind makes the bound method of `obj.method` taken without an immediate
// call (getattr, `with`, a method handed on as a callback) without checking
// the allocation, and writes through the null pointer when memory is
// exhausted. The methods of the bound classes get this getter instead: the
// interpreter's own bound method, which calls the same function with the
// instance first, or MemoryError. `method` is any method of a bound class,
// taken from the class; every bound class shares its type. The type's
// `__get__` (which inspect.signature() calls on a class's __init__) is the
// slot wrapper made with the type: it gets the same getter.
inline PyObject *checked_method_get(PyObject *self, PyObject *instance, PyObject *) {
    if (!instance) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}
inline void check_bound_method_allocation(nb::handle method) {
    PyTypeObject *type = Py_TYPE(method.ptr());
    type->tp_descr_get = checked_method_get;
    nb::object dict = nb::steal(PyType_GetDict(type));
    if (!dict.is_valid()) throw nb::python_error();
    PyObject *get = nullptr;
    if (PyDict_GetItemStringRef(dict.ptr(), "__get__", &get) < 0) throw nb::python_error();
    nb::object wrapper = nb::steal(get);
    if (get && PyObject_TypeCheck(get, &PyWrapperDescr_Type)) {
        auto *slot = reinterpret_cast<PyWrapperDescrObject *>(get);
        if (slot->d_wrapped != reinterpret_cast<void *>(&checked_method_get)) {
            nb::object checked = nb::steal(
                PyDescr_NewWrapper(type, slot->d_base, reinterpret_cast<void *>(&checked_method_get)));
            if (!checked.is_valid()) throw nb::python_error();
            if (PyDict_SetItemString(dict.ptr(), "__get__", checked.ptr()) != 0) throw nb::python_error();
        }
    }
    PyType_Modified(type);
}

// A new list of n items; item(i) returns a new reference to the i-th item, or
// nullptr with a Python error set.
template <class Item>
nb::list new_list(std::size_t n, Item &&item) {
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list.is_valid()) throw nb::python_error();
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *x = item(i);
        if (!x) throw nb::python_error();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), x);
    }
    return nb::steal<nb::list>(list.release());
}

// Checked constructors of new empty containers and of texts. nanobind's
// nb::list(), nb::dict() and nb::tuple() hold a null pointer when the
// interpreter is out of memory (the next use writes through it), and
// nb::str(text) turns a failure into RuntimeError; these raise MemoryError
// (or what the runtime raised).
inline nb::list new_list() { return new_list(0, [](std::size_t) -> PyObject * { return nullptr; }); }
inline nb::dict new_dict() {
    PyObject *d = PyDict_New();
    if (!d) throw nb::python_error();
    return nb::steal<nb::dict>(d);
}
inline nb::tuple new_tuple() {
    PyObject *t = PyTuple_New(0);
    if (!t) throw nb::python_error();
    return nb::steal<nb::tuple>(t);
}
inline nb::str new_str(std::string_view text) {
    PyObject *s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// An integer of up to 128 bits (an exact hash, a position past 64 bits) as a
// Python int: new_int_raw gives a new reference or nullptr with the error
// set, new_int the checked object.
inline PyObject *new_int_raw(__int128 value) noexcept {
    return PyLong_FromNativeBytes(&value, sizeof value, Py_ASNATIVEBYTES_NATIVE_ENDIAN);
}
inline nb::object new_int(__int128 value) {
    PyObject *r = new_int_raw(value);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The AttributeError of a field that was never set, as the runtime words it:
// "'cls' object has no attribute 'name'". set_no_attribute only sets it.
inline void set_no_attribute(const char *cls, const char *name) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", cls, name);
}
[[noreturn]] inline void no_attribute(const char *cls, const char *name) {
    set_no_attribute(cls, name);
    throw nb::python_error();
}
// The same, named by the class of `obj` (its type's name as the runtime
// writes it).
[[noreturn]] inline void no_attribute(nb::handle obj, const char *name) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(obj.ptr())->tp_name, name);
    throw nb::python_error();
}

// The record behind an object the package passes on (a FunctionIndex, a
// SpectrumIndex): the C++ object of an initialised instance of T. Any other
// object, and one that __new__ made and nothing initialised, raises the
// AttributeError that reading the record's private field `field` (its full
// name, "_FunctionIndex__reader") from it raises.
//
// The class is told by the C++ type its instances hold, as a cast tells it,
// with no look-up of T's class: a module may meet records of a class bound
// in a module it does not load itself (quan meets FunctionIndex objects).
// A field the collector cleared raises ReferenceError.
template <class T>
T &record_behind(nb::handle obj, const char *field) {
    if (!obj.is_valid() || is_cleared(obj)) raise_cleared();
    const nb::handle type = obj.type();
    if (!nb::type_check(type) || nb::type_info(type) != typeid(T) || !nb::inst_ready(obj)) no_attribute(obj, field);
    return *nb::inst_ptr<T>(obj);
}

// ---------------------------------------------------------------------------
// Enumerations: real enum.Enum / enum.Flag classes made by the standard
// module's functional API, plus a dense cache of member objects so that C++
// turns a stored integer into a member without calling Python. A module
// keeps its caches in a KeptData (support/kept.h), never in a static of
// their own: what a cache holds is released when the interpreter's state
// is emptied at exit.
class EnumCache {
public:
    EnumCache() = default;

    // Wraps an existing enumeration class (one made by another module).
    explicit EnumCache(nb::handle cls) : cls_(nb::borrow(cls)) {
        nb::dict map = nb::borrow<nb::dict>(cls_.attr("_value2member_map_"));
        for (auto [key, member] : map) {
            long long v = PyLong_AsLongLong(key.ptr());
            if (v == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                continue;
            }
            if (v < 0 || v > 4096) continue;
            if (static_cast<size_t>(v) >= members_.size()) members_.resize(v + 1);
            members_[v] = nb::borrow(member);
        }
        // Each member's hash, taken now (while the module loads): a member's
        // __hash__ is Python code, which a call that hashes a stored value
        // then need not run.
        hashes_.resize(members_.size());
        for (size_t v = 0; v < members_.size(); ++v) {
            if (!members_[v].is_valid()) continue;
            hashes_[v] = PyObject_Hash(members_[v].ptr());
            if (hashes_[v] == -1) throw nb::python_error();
        }
    }

    // Creates the enumeration class of `table` in `module` (an enum.Flag
    // subclass for a flag enumeration, else an enum.Enum one) with the
    // table's members in order, binds it as a module attribute and caches it.
    static EnumCache create(nb::module_ &module, const vorn::EnumTable &table) {
        nb::module_ enum_mod = nb::module_::import_("enum");
        nb::list items = new_list(table.members.size(), [&](std::size_t i) -> PyObject * {
            const vorn::EnumMember &member = table.members[i];
            nb::str name = new_str(member.name);
            nb::object value = nb::steal(PyLong_FromLongLong(member.value));
            if (!value.is_valid()) return nullptr;
            return PyTuple_Pack(2, name.ptr(), value.ptr());
        });
        nb::str module_name = nb::borrow<nb::str>(module.attr("__name__"));
        nb::str class_name = new_str(table.name);
        nb::object cls = enum_mod.attr(table.is_flag ? "Flag" : "Enum")(
            class_name, items, nb::arg("module") = module_name, nb::arg("qualname") = class_name);
        module.attr(table.name) = cls;
        return EnumCache(cls);
    }

    const nb::object &cls() const { return cls_; }

    // The member (or flag combination) of value v; an unknown value calls the
    // class, which raises the standard ValueError. The class is held for the
    // call: the code it runs (Python code, guarded: support/parking.h) may
    // release this cache.
    nb::object get(long long v) const {
        if (cached(v)) return members_[v];
        const nb::object cls = cls_;
        const nb::object value = nb::steal(PyLong_FromLongLong(v));
        if (!value.is_valid()) throw nb::python_error();
        return call(cls, {value});
    }

    // hash(get(v)): a cached member's hash as taken when the cache was made,
    // with no Python code run; for any other value, the hash of what the
    // class makes of it (guarded).
    Py_hash_t hash_of_value(long long v) const {
        if (cached(v)) return hashes_[v];
        const nb::object member = get(v);
        const Py_hash_t h = hash_of(member);
        if (h == -1) throw nb::python_error();
        return h;
    }

    // The value of `obj` when it is one of the cached members itself, else
    // -1. Decided by identity, with no Python code run: an object that only
    // claims the class (a `__class__` attribute) or a member whose attributes
    // were changed is found or not by what it is.
    long long value_of_member(nb::handle obj) const {
        for (size_t v = 0; v < members_.size(); ++v)
            if (members_[v].is_valid() && members_[v].ptr() == obj.ptr()) return static_cast<long long>(v);
        return -1;
    }

private:
    bool cached(long long v) const {
        return v >= 0 && static_cast<unsigned long long>(v) < members_.size() && members_[v].is_valid();
    }

    nb::object cls_;
    std::vector<nb::object> members_;
    std::vector<Py_hash_t> hashes_;  // by value, beside members_
};

// ---------------------------------------------------------------------------
// Refused construction: classes the package makes through factories raise the
// built-in Exception "Inaccessible due to protection level" when called with
// no arguments, and the interpreter's argument-count TypeError otherwise (as a
// `__new__(cls)` taking the class as its only parameter would).
inline int refused_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    // A slot function: nothing here may throw. The class name goes into the
    // message as the str object it is (a caller's subclass may have a
    // __qualname__ that is no valid UTF-8).
    PyObject *qualname = PyType_GetQualName(Py_TYPE(self));
    if (!qualname) return -1;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        PyDict_Next(kwargs, &pos, &key, &value);
        PyErr_Format(PyExc_TypeError, "%U.__new__() got an unexpected keyword argument '%U'", qualname, key);
    } else if (Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0; n > 0) {
        PyErr_Format(PyExc_TypeError, "%U.__new__() takes 1 positional argument but %zd were given", qualname,
                     n + 1);
    } else {
        PyErr_SetString(PyExc_Exception, "Inaccessible due to protection level");
    }
    Py_DECREF(qualname);
    return -1;
}

inline PyType_Slot refused_construction_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {0, nullptr},
};

// ---------------------------------------------------------------------------
// The 31 scheme: start at 1 and fold each field in as 31 * h + hash(field),
// on Python's unbounded integers. Every hash here folds at most twelve 64-bit
// terms (31^12 * 2^63 * 31/30 < 2^127; the largest class has eight), so a
// 128-bit accumulator holds the exact value.
class Hash31 {
public:
    static constexpr int max_terms = 12;

    void add(Py_hash_t term) noexcept { value_ = value_ * 31 + term; }

    // The exact integer, as a __hash__ method returns it; nullptr with a
    // Python error set when it cannot be made.
    PyObject *exact() const noexcept { return new_int_raw(value_); }
    nb::object result() const {
        PyObject *r = exact();
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }

    // What the runtime makes of that integer for hash(): the value itself
    // when it fits a Py_ssize_t, else the integer's own hash (its magnitude
    // modulo 2^61 - 1, with its sign); -1 becomes -2 either way.
    Py_hash_t reduced() const noexcept {
        Py_hash_t h;
        if (value_ >= INT64_MIN && value_ <= INT64_MAX) {
            h = static_cast<Py_hash_t>(value_);
        } else {
            const unsigned __int128 modulus = (uint64_t{1} << 61) - 1;
            const unsigned __int128 magnitude =
                value_ < 0 ? -static_cast<unsigned __int128>(value_) : static_cast<unsigned __int128>(value_);
            h = static_cast<Py_hash_t>(magnitude % modulus);
            if (value_ < 0) h = -h;
        }
        return h == -1 ? -2 : h;
    }

private:
    __int128 value_ = 1;
};

// Hash of a double exactly as hash(float(x)); NaN hashes by the identity of
// `owner`, the object holding it (as a stored float object would).
inline Py_hash_t hash_double(double x, PyObject *owner) { return _Py_HashDouble(owner, x); }

// The 31-scheme hash of a range (ValueRange.__hash__): its min, then its max.
inline Hash31 range_hash(double min, double max, PyObject *owner) noexcept {
    Hash31 h;
    h.add(hash_double(min, owner));
    h.add(hash_double(max, owner));
    return h;
}

// ---------------------------------------------------------------------------
// Number text: str() of a float, and the ".5f" form.
inline std::string float_text(double x) {
    char *s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw nb::python_error();
    std::string out(s);
    PyMem_Free(s);
    return out;
}
inline std::string fixed5_text(double x) {
    char *s = PyOS_double_to_string(x, 'f', 5, 0, nullptr);
    if (!s) throw nb::python_error();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

}  // namespace vorn::py
