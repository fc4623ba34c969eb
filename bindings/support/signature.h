// inspect.signature() for the functions and methods the bindings define.
//
// nanobind renders each function's signature as text for help() (the first
// line of __doc__, and __nb_signature__), but its function objects carry
// neither __text_signature__ nor __signature__, so inspect.signature() finds
// none and tools that read signatures (editors, mypy's stubtest) see nothing.
// expose_signatures() gives nanobind's three function types (functions,
// methods, and methods bound to an object) a read-only __signature__: an
// inspect.Signature made from that text, with the parameters' names, kinds
// and defaults, and each annotation as its text (as a module written with
// postponed annotations has them). A bound method's signature lacks `self`.
// A function with several overloads, or whose text does not parse, has None,
// and inspect.signature() raises as it did before.
//
// The types are shared by every module of the package (one nanobind domain),
// so the first module to call this installs it for all; later calls find it
// installed.
#pragma once

#include "support/function_texts.h"
#include "support/parking.h"

#include <nanobind/nanobind.h>

#include <cctype>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vorn::py {

namespace signature_detail {

namespace nb = nanobind;

// The name that stands for the n-th default of __nb_signature__ in the text
// given to the parser (nanobind writes "\n", or "\=n" for a default shown by
// a text of its own, in that place).
inline const char *default_prefix = "__vorn_default_";

// The signature text with each default placeholder made a name.
inline std::string parsable(const std::string &text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            std::size_t j = i + 1;
            if (j < text.size() && text[j] == '=') ++j;
            std::size_t k = j;
            while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
            if (k > j) {
                out += default_prefix;
                out.append(text, j, k - j);
                i = k - 1;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A Python text as UTF-8. nb::cast<std::string> copies it inside a function
// that must not throw, which ends the process when the copy cannot be
// allocated; here the failure is std::bad_alloc.
inline std::string utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(size));
}

// The value of a parameter's default: the n-th entry of `defaults` for a
// placeholder, else the literal that the text writes (a constant's value
// directly: literal_eval makes functions of its own).
inline nb::object default_value(nb::handle node, nb::handle defaults, nb::handle ast) {
    if (nb::isinstance(node, ast.attr("Name"))) {
        const std::string id = utf8(node.attr("id"));
        const std::string prefix = default_prefix;
        if (id.compare(0, prefix.size(), prefix) == 0 && !defaults.is_none())
            return defaults[nb::int_(std::stoi(id.substr(prefix.size())))];
    }
    if (nb::isinstance(node, ast.attr("Constant"))) return node.attr("value");
    return call_method(ast, "literal_eval", {node});
}

// The text of an expression node of the one-line source `source`: the UTF-8
// bytes between its column offsets. ast.unparse would write the same text
// for what nanobind writes, but makes functions of its own while it runs
// (which the interpreter cannot always survive when memory runs out).
inline nb::object source_text(const std::string &source, nb::handle node) {
    const Py_ssize_t begin = nb::cast<Py_ssize_t>(node.attr("col_offset"));
    const Py_ssize_t end = nb::cast<Py_ssize_t>(node.attr("end_col_offset"));
    if (nb::cast<Py_ssize_t>(node.attr("lineno")) != 1 || nb::cast<Py_ssize_t>(node.attr("end_lineno")) != 1 ||
        begin < 0 || end < begin || static_cast<std::size_t>(end) > source.size()) {
        PyErr_SetString(PyExc_ValueError, "an annotation outside the signature's line");
        throw nb::python_error();
    }
    PyObject *text = PyUnicode_DecodeUTF8(source.data() + begin, end - begin, nullptr);
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// The inspect.Signature of a nanobind function (not bound), or None. The
// functions and classes of ast and inspect are Python code, and a getter of a
// signature is served at any time: each call is guarded (support/parking.h).
inline nb::object signature_of(nb::handle func) {
    nb::object overloads = func.attr("__nb_signature__");
    if (nb::len(overloads) != 1) return nb::none();
    nb::object entry = overloads[0];
    const std::string text = parsable(utf8(entry[0]));
    nb::object defaults = entry[2];

    nb::module_ ast = import_module("ast");
    nb::module_ inspect = import_module("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object empty = parameter.attr("empty");
    const std::string source = text + ": ...";
    nb::object source_object =
        nb::steal(PyUnicode_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())));
    if (!source_object.is_valid()) throw nb::python_error();
    nb::object tree = call_method(ast, "parse", {source_object});
    nb::object def = tree.attr("body")[0];
    if (!nb::isinstance(def, ast.attr("FunctionDef"))) return nb::none();
    nb::object args = def.attr("args");

    auto annotation = [&](nb::handle node) -> nb::object {
        nb::object a = node.attr("annotation");
        return a.is_none() ? empty : source_text(source, a);
    };
    nb::object parameters = nb::steal(PyList_New(0));
    if (!parameters.is_valid()) throw nb::python_error();
    const nb::object parameter_keywords = nb::make_tuple("default", "annotation");
    auto add = [&](nb::handle node, const char *kind, nb::handle default_node) {
        nb::object value = default_node.is_none() ? empty : default_value(default_node, defaults, ast);
        const nb::object name = node.attr("arg"), kind_member = parameter.attr(kind), text = annotation(node);
        nb::object p = call(parameter, {name, kind_member, value, text}, parameter_keywords);
        if (PyList_Append(parameters.ptr(), p.ptr()) != 0) throw nb::python_error();
    };

    // Positional parameters: the defaults belong to the last of them.
    std::vector<std::pair<nb::object, const char *>> positional;
    for (const char *field : {"posonlyargs", "args"}) {
        const char *kind = field[0] == 'p' ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD";
        nb::object list = args.attr(field);
        for (std::size_t i = 0, n = nb::len(list); i < n; ++i) positional.emplace_back(list[i], kind);
    }
    nb::object positional_defaults = args.attr("defaults");
    const std::size_t n_defaults = nb::len(positional_defaults);
    if (n_defaults > positional.size()) return nb::none();
    const std::size_t first_default = positional.size() - n_defaults;
    for (std::size_t i = 0; i < positional.size(); ++i) {
        nb::object d = i < first_default ? nb::none() : nb::object(positional_defaults[i - first_default]);
        add(positional[i].first, positional[i].second, d);
    }
    if (!args.attr("vararg").is_none()) add(args.attr("vararg"), "VAR_POSITIONAL", nb::none());
    nb::object keyword_only = args.attr("kwonlyargs");
    nb::object keyword_defaults = args.attr("kw_defaults");
    for (std::size_t i = 0, n = nb::len(keyword_only); i < n; ++i)
        add(keyword_only[i], "KEYWORD_ONLY", keyword_defaults[i]);
    if (!args.attr("kwarg").is_none()) add(args.attr("kwarg"), "VAR_KEYWORD", nb::none());

    nb::object returns = def.attr("returns");
    nb::object return_annotation = returns.is_none() ? empty : source_text(source, returns);
    return call_method(inspect, "Signature", {parameters, return_annotation}, nb::make_tuple("return_annotation"));
}

// Runs `make` for a getter: its result as a new reference, None when the
// signature cannot be made from the text (an ordinary error), nullptr with
// the error set for anything else (exhausted memory, an interrupt, a failure
// of the interpreter itself: SystemError, which its compiler raises for an
// allocation that failed without an error).
template <class Make>
PyObject *getter_result(Make &&make) noexcept {
    try {
        return make().release().ptr();
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_MemoryError) || e.matches(PyExc_SystemError) || !e.matches(PyExc_Exception)) {
            e.restore();
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception &) {
    }
    Py_RETURN_NONE;
}

inline PyObject *function_signature(PyObject *self, void *) noexcept {
    return getter_result([&] { return signature_of(self); });
}

inline PyObject *bound_method_signature(PyObject *self, void *) noexcept {
    return getter_result([&]() -> nb::object {
        nb::object sig = signature_of(nb::handle(self).attr("__func__"));
        if (sig.is_none()) return sig;
        // The parameters after the first, which the binding supplies.
        const nb::object values = call_method(get_attr(sig, "parameters"), "values", {});
        nb::object all = nb::steal(PySequence_Tuple(values.ptr()));
        if (!all.is_valid()) throw nb::python_error();
        if (nb::len(all) == 0) return nb::none();
        nb::object rest = nb::steal(PyTuple_GetSlice(all.ptr(), 1, PY_SSIZE_T_MAX));
        if (!rest.is_valid()) throw nb::python_error();
        return call_method(sig, "replace", {rest}, nb::make_tuple("parameters"));
    });
}

inline PyGetSetDef function_signature_def = {"__signature__", function_signature, nullptr,
                                             "The signature that help() shows, for inspect.signature().", nullptr};
inline PyGetSetDef bound_method_signature_def = {"__signature__", bound_method_signature, nullptr,
                                                 "The signature that help() shows, for inspect.signature().",
                                                 nullptr};

// Puts the __signature__ getter into `type`'s dictionary unless it has one;
// false when it had.
inline bool install(PyTypeObject *type, PyGetSetDef *def) {
    nb::object dict = nb::steal(PyType_GetDict(type));
    if (!dict.is_valid()) throw nb::python_error();
    const int present = PyDict_ContainsString(dict.ptr(), def->name);
    if (present < 0) throw nb::python_error();
    if (present) return false;
    nb::object descriptor = nb::steal(PyDescr_NewGetSet(type, def));
    if (!descriptor.is_valid()) throw nb::python_error();
    if (PyDict_SetItemString(dict.ptr(), def->name, descriptor.ptr()) != 0) throw nb::python_error();
    PyType_Modified(type);
    return true;
}

}  // namespace signature_detail

// Gives nanobind's function types their __signature__, and their texts from
// the table of support/function_texts.h. The first module to call this does
// it for all.
inline void expose_signatures() {
    namespace nb = nanobind;
    using namespace signature_detail;
    PyTypeObject *function_type = function_texts_detail::function_type();
    PyTypeObject *method_type = function_texts_detail::method_type();
    if (!install(function_type, &function_signature_def)) return;
    install(method_type, &function_signature_def);
    // The bound-method type, reached through a method object. Once the
    // package's own bound methods are the interpreter's (support.h,
    // check_bound_method_allocation) this reaches types.MethodType, which is
    // not nanobind's to change; the first call comes before that.
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
    nb::object bound = nb::steal(method_type->tp_descr_get(method.ptr(), Py_None, nullptr));
    if (!bound.is_valid()) throw nb::python_error();
    PyTypeObject *bound_type = Py_TYPE(bound.ptr());
    if (bound_type == &PyMethod_Type) {
        PyErr_SetString(PyExc_ImportError, "nanobind's bound-method type is out of reach");
        throw nb::python_error();
    }
    install(bound_type, &bound_method_signature_def);
    serve_function_texts(bound_type);
}

}  // namespace vorn::py
