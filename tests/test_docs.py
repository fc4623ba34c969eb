"""The public modules explain themselves: every module, class, method and
property has a docstring of its own, and inspect.signature() works on every
function, method and constructor, so that help(), editors and mypy's stubtest
see the parameters. Written over dir(), so that a new member is covered
without a change here."""

import copy
import enum
import importlib
import inspect
import math
import pickle
import re
import shutil
import types
from pathlib import Path

import pytest

from vorn_data_access.common import ValueRange
from sanitizer import run_child

# The public modules whose members are documented; a module joins the list
# once all its members are.
DOCUMENTED = ["access", "common", "qual", "quan", "converter", "exception", "zstd"]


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



TEXT_METHODS = ("__str__", "__repr__")


def test_every_text_method_says_it_answers_a_str():
    """help() shows `-> str` for __str__ and __repr__ of every class of the
    package's modules, the internal ones included, that defines them."""
    from allocfail import package_modules

    methods, wrong = [], []
    for module_name in package_modules():
        module = importlib.import_module(module_name)
        classes = {cls for _, cls in inspect.getmembers(module, inspect.isclass)
                   if cls.__module__.startswith("vorn_data_access") and not issubclass(cls, enum.Enum)}
        for cls in classes:
            for name in TEXT_METHODS:
                if name in vars(cls) and hasattr(vars(cls)[name], "__nb_signature__"):
                    label = f"{cls.__module__}.{cls.__qualname__}.{name}"
                    methods.append(label)
                    if inspect.signature(vars(cls)[name]).return_annotation != "str":
                        wrong.append(label)
    assert methods and wrong == []


# --- what the docstrings promise ---------------------------------------------------

SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "sample.vorn"
PICKLES = re.compile(r"\bpickles? and cop(y|ies)\b")
REFUSES = "cannot be pickled or copied (TypeError)"


def bound_objects(vf, monkeypatch):
    """One object of each class that is bound to an open file, from the sample."""
    from vorn_data_access import converter

    m0, m1 = vf.get_measurement(0), vf.get_measurement(1)
    qual, dad = m0.get_qual_analysis(0), m0.get_dad_analysis(0)
    with monkeypatch.context() as m:
        m.setattr(converter, "sys", types.SimpleNamespace(platform="win32"))
        zem = converter.ZemConverter()
    return [vf, m0, qual, dad, qual.get_spectrum(0), dad.get_spectrum(0), m1.get_quan_analysis(0),
            m1.get_analog_analysis(0), zem]


def test_every_class_says_whether_it_pickles(monkeypatch):
    """Each class of the public modules (enumerations and exceptions aside)
    says whether it pickles and copies; those that say they cannot refuse
    pickle, copy.copy and copy.deepcopy with TypeError."""
    from vorn_data_access.access import VornFile

    silent, refusing = [], []
    for name in DOCUMENTED:
        module = importlib.import_module(f"vorn_data_access.{name}")
        for class_name, cls in own_classes(module):
            if issubclass(cls, BaseException):
                continue
            doc = " ".join(prose(cls).split())
            if REFUSES in doc:
                refusing.append(cls)
            elif not PICKLES.search(doc):
                silent.append(class_name)
    assert silent == []
    with VornFile(str(SAMPLE)) as vf:
        objects = bound_objects(vf, monkeypatch)
        assert sorted(type(o).__name__ for o in objects) == sorted(cls.__name__ for cls in refusing)
        for obj in objects:
            for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
                with pytest.raises(TypeError):
                    attempt(obj)


def test_the_documented_except_clause_catches_every_refusal_of_a_damaged_file():
    """The except clause that module access documents, run with the imports
    it shows and nothing else, names a class for each error that the walks
    over damaged files (tests/damage.py) let pass, and module exception names
    the same built-in ones."""
    import vorn_data_access.access as access
    import vorn_data_access.exception as exception
    from damage import FILE_ERRORS

    clause = re.search(r"except \(([^)]*)\)", access.__doc__)
    assert clause is not None
    imports = [line.strip() for line in access.__doc__[:clause.start()].splitlines()
               if line.startswith(("    import ", "    from "))]
    namespace = {}
    exec("\n".join(imports), namespace)
    named = eval(f"({clause.group(1)})", namespace)
    assert all(isinstance(e, type) and issubclass(e, BaseException) for e in named)
    assert [e for e in FILE_ERRORS if not issubclass(e, named)] == []
    assert exception.VornVersionException in named
    for builtin in ("IndexError", "ValueError", "UnicodeDecodeError", "struct.error", "ZstdError"):
        assert builtin in access.__doc__ and builtin in exception.__doc__


def test_the_objects_that_read_through_the_file_name_its_closed_file_error(reader):
    """VornFile, the module and every class whose objects read through the
    file give, in the text help() shows, the error of a read that needs the
    file once the VornFile is closed or released, with the text the reader
    raises."""
    import vorn_data_access.access as access
    from vorn_data_access.access import Measurement, VornFile
    from vorn_data_access.qual import DADAnalysis, DADSpectrum, QualAnalysis, Spectrum

    r = reader(bytes(300000))  # larger than the part held, so the read needs the file
    r.stream.close()
    with pytest.raises(ValueError) as caught:
        r.set_buffer(290000)
    error = f'ValueError "{caught.value}"'
    assert "closed or released" in error
    for documented in (access, VornFile, VornFile.close, Measurement, QualAnalysis, Spectrum, DADAnalysis,
                       DADSpectrum):
        assert error in " ".join(prose(documented).split()), documented


def test_a_small_file_reads_after_close_even_once_deleted(tmp_path):
    """As VornFile.close says: a file held whole keeps reading new
    measurements, analyses and spectrum points from the reader's bytes."""
    from vorn_data_access.access import VornFile

    path = tmp_path / "sample.vorn"
    shutil.copyfile(SAMPLE, path)
    vf = VornFile(str(path))
    vf.close()
    path.unlink()
    m0, m1 = vf.get_measurement(0), vf.get_measurement(1)
    assert len(m0.get_qual_analysis(0).get_spectrum(0).get_spectrum_points()) == 4
    assert len(m0.get_dad_analysis(0).get_chromatogram(ValueRange(200, 300))) == 12
    assert len(m1.get_quan_analysis(0).chromatogram_points) > 0 and m1.get_analog_analysis(0).description


@pytest.mark.parametrize("kind", ["qual", "dad"])
def test_find_nearest_spectrum_far_away_as_documented(kind):
    """No spectrum at a finite distance from ±inf or NaN; every distance from
    1e308 rounds alike, so the first timed spectrum is found."""
    from vorn_data_access.access import VornFile

    with VornFile(str(SAMPLE)) as vf:
        analysis = getattr(vf.get_measurement(0), f"get_{kind}_analysis")(0)
        for target in (math.inf, -math.inf, math.nan):
            with pytest.raises(Exception, match="^Index out of range$") as info:
                analysis.find_nearest_spectrum(target)
            assert type(info.value) is Exception
        for target in (1e308, -1e308):
            assert analysis.find_nearest_spectrum(target).index == 0
        with pytest.raises(OverflowError):
            analysis.find_nearest_spectrum(10**400)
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
