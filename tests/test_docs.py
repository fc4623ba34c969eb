"""The public modules explain themselves: every module, class, method and
property has a docstring of its own, and inspect.signature() works on every
function, method and constructor, so that help(), editors and mypy's stubtest
see the parameters. Written over dir(), so that a new member is covered
without a change here."""

import enum
import importlib
import inspect

import pytest

from sanitizer import run_child

# The public modules whose members are documented; a module joins the list
# once all its members are.
DOCUMENTED = ["access", "common", "qual", "quan", "converter", "exception"]


def own_classes(module):
    """The classes that the module defines (not those it imports), without
    the enumerations: those are the enum module's, members and nothing else."""
    for name in dir(module):
        obj = getattr(module, name)
        if isinstance(obj, type) and obj.__module__ == module.__name__ and not issubclass(obj, enum.Enum):
            yield name, obj


def own_members(cls):
    """The members that the class itself defines, class-private names
    (_Cls__name) aside."""
    for name in dir(cls):
        if name in vars(cls) and not name.startswith(f"_{cls.__name__}__"):
            yield name, vars(cls)[name]


def prose(obj):
    """The docstring an object was given. nanobind puts the signature before
    a function's docstring (and in its place when there is none), so a
    nanobind function's own text is taken from __nb_signature__."""
    if isinstance(obj, property):
        obj = obj.fget
    overloads = getattr(obj, "__nb_signature__", None)
    if overloads is not None:
        return "".join(doc or "" for _, doc, *_ in overloads).strip()
    return (obj.__doc__ or "").strip()


def is_callable_member(obj):
    return callable(obj) and not isinstance(obj, (type, property))


@pytest.mark.parametrize("name", DOCUMENTED)
def test_every_public_name_has_a_docstring(name):
    module = importlib.import_module(f"vorn_data_access.{name}")
    missing = [] if prose(module) else [module.__name__]
    for class_name, cls in own_classes(module):
        if not prose(cls):
            missing.append(class_name)
        for member_name, member in own_members(cls):
            if not member_name.startswith("_") and not prose(member):
                missing.append(f"{class_name}.{member_name}")
    assert missing == []


@pytest.mark.parametrize("name", DOCUMENTED)
def test_every_callable_has_a_signature(name):
    module = importlib.import_module(f"vorn_data_access.{name}")
    failing = []

    def check(label, obj):
        try:
            inspect.signature(obj)
        except (TypeError, ValueError) as exc:
            failing.append(f"{label}: {exc}")

    for function_name in dir(module):
        obj = getattr(module, function_name)
        if is_callable_member(obj) and getattr(obj, "__module__", None) == module.__name__:
            check(function_name, obj)
    for class_name, cls in own_classes(module):
        # Classes that callers construct (those the package makes refuse it,
        # and exceptions take the built-in constructor's arguments).
        if hasattr(vars(cls).get("__init__"), "__nb_signature__"):
            check(class_name, cls)
        for member_name, member in own_members(cls):
            if is_callable_member(member):
                check(f"{class_name}.{member_name}", member)
    assert failing == []


def test_signatures_show_the_parameters_and_types():
    """What inspect gives for a method through its class, through an object
    and for a constructor: the names, kinds and annotations that help()
    shows, without `self` once it is bound."""
    from vorn_data_access.access import VornFile
    from vorn_data_access.common import ValueRange

    method = inspect.signature(VornFile.get_measurement)
    assert list(method.parameters) == ["self", "index"]
    assert method.parameters["index"].annotation == "int"
    assert method.parameters["index"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert method.return_annotation == "Measurement"

    bound = inspect.signature(ValueRange(1.0, 2.0).contains_value)
    assert list(bound.parameters) == ["value"]
    assert bound.return_annotation == "bool"

    constructor = inspect.signature(ValueRange)
    assert list(constructor.parameters) == ["value1", "value2"]
    assert [p.annotation for p in constructor.parameters.values()] == ["float", "float"]
    # The signature describes the call as the binding takes it: by keyword too.
    assert ValueRange(**constructor.bind(value1=2, value2=1).arguments).min == 1.0


def test_value_class_signatures_are_the_constructors_own():
    """qual's condition classes and ChromatogramFilterOption are types of
    their own (not nanobind's): their signatures come from the class
    docstring. Each names the parameters that the constructor takes, so that
    a call by keyword built from the signature reaches the constructor; the
    SCIEX, Shimadzu and scan classes then read the record's fields from None
    and raise AttributeError, not TypeError."""
    import vorn_data_access.qual as qual

    # nanobind's classes have a metaclass of nanobind's own.
    classes = [cls for _, cls in own_classes(qual) if type(cls) is type]
    assert qual.AcquisitionCondition in classes and qual.ChromatogramFilterOption in classes
    for cls in classes:
        signature = inspect.signature(cls)
        arguments = {name: None for name, p in signature.parameters.items() if p.default is inspect.Parameter.empty}
        try:
            cls(**arguments)
        except AttributeError:
            pass

    option = inspect.signature(qual.ChromatogramFilterOption)
    assert list(option.parameters) == ["acquisition_condition", "extract_mz_range", "retention_time_range"]
    assert option.parameters["retention_time_range"].default is None
    made = qual.ChromatogramFilterOption(**option.bind("condition", "window").arguments)
    assert (made.acquisition_condition, made.extract_mz_range, made.retention_time_range) == ("condition", "window", None)


def test_the_interpreters_own_bound_methods_are_left_alone():
    """The signature getter goes to nanobind's function types only, whichever
    module loads first: common makes the package's bound methods the
    interpreter's own, and a module loaded after it must not take that type
    for nanobind's. A Python method still hands on its function's
    __signature__."""
    run_child("""
        import types
        import vorn_data_access.common
        import vorn_data_access.exception
        assert "__signature__" not in vars(types.MethodType)

        class C:
            def m(self):
                pass

        C.m.__signature__ = "its own"
        assert C().m.__signature__ == "its own"
        print("ok")
    """)
