"""Every property of every class of the package carries the name it is bound
under, so the interpreter's errors about it say which one (a read-only
property refuses assignment by name)."""

import importlib
from pathlib import Path

import pytest

from vorn_data_access._internal._description import TripleQScanCondition
from vorn_data_access._internal._reader import IntegerBitConverter, XicInfo
from vorn_data_access.access import VornFile
from vorn_data_access.common import ValueRange
from vorn_data_access import converter
from vorn_data_access.qual import ChromatogramFilterOption
from recordutil import read_record
from vornwriter import records as R

SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "sample.vorn"

MODULES = ["access", "common", "converter", "exception", "qual", "quan", "zstd", "_internal._reader",
           "_internal._index", "_internal._description", "_internal._enum"]


def package_classes():
    """Every class that a module of the package defines, nested ones included."""
    found = []

    def walk(cls):
        if cls in found:
            return
        found.append(cls)
        for value in vars(cls).values():
            if isinstance(value, type) and value.__module__ == cls.__module__:
                walk(value)

    for name in MODULES:
        module = importlib.import_module("vorn_data_access." + name)
        for value in vars(module).values():
            if isinstance(value, type) and value.__module__ == module.__name__:
                walk(value)
    return found


def descriptors(cls):
    """(name, descriptor) of the properties and attribute descriptors that the
    class itself defines."""
    return [(name, value) for name, value in vars(cls).items()
            if isinstance(value, property) or type(value).__name__ == "getset_descriptor" and name != "__dict__"
            and name != "__weakref__"]


CLASSES = package_classes()


def test_the_walk_sees_every_module():
    names = {cls.__module__ + "." + cls.__qualname__ for cls in CLASSES}
    for expected in ["access.Measurement", "common.ValueRange", "converter.ConvertOptions", "qual.Spectrum",
                     "qual.AcquisitionCondition", "quan.QuanAnalysis", "_internal._reader.QelFileReader._Stream",
                     "_internal._index.JumpTable", "_internal._description.InternalSpectrumDescription"]:
        assert "vorn_data_access." + expected in names
    assert sum(len(descriptors(cls)) for cls in CLASSES) > 300


@pytest.mark.parametrize("cls", [c for c in CLASSES if descriptors(c)], ids=lambda c: c.__qualname__)
def test_every_property_is_named(cls):
    for name, value in descriptors(cls):
        assert value.__name__ == name, (cls, name)


def sample_seeds(vf, *more):
    """Objects of as many classes as the sample holds (and `more`)."""
    m0, m1 = vf.get_measurement(0), vf.get_measurement(1)
    qa, da = m0.get_qual_analysis(0), m0.get_dad_analysis(0)
    spectrum, dad_spectrum = qa.get_spectrum(0), da.get_spectrum(0)
    condition = spectrum.acquisition_condition
    return [vf, m0, m1, qa, m0.get_qual_analysis(1), da, spectrum, dad_spectrum, condition, m1.get_quan_analysis(0),
            m1.get_analog_analysis(0), spectrum.get_spectrum_points()[0], qa.get_tic(condition)[0],
            m1.get_quan_analysis(0).chromatogram_points[0], ChromatogramFilterOption(condition, ValueRange(1, 2)),
            ValueRange(1, 2), IntegerBitConverter(6), XicInfo._XicInfo__create_instance(ValueRange(1, 2)),
            converter.ConvertOptions(), converter.QualOptions(), converter.QuanOptions(),
            converter.ManufacturerOptions(), converter.WatersOptions(), converter.ShimadzuOptions(),
            converter.AdditionalOptions(), *more]


def reachable(seeds):
    """Every object of a class of the package reachable from `seeds` through
    the properties of the classes (a list through its first item), each once."""
    visited, queue, kept = set(), list(seeds), []
    while queue:
        obj = queue.pop()
        cls = type(obj)
        if id(obj) in visited or cls not in CLASSES:
            continue
        visited.add(id(obj))
        kept.append(obj)  # its id stays its own
        yield obj
        for klass in cls.__mro__:
            for name, _ in descriptors(klass):
                try:
                    value = getattr(obj, name)
                except Exception:
                    continue
                queue.extend(value[:1] if isinstance(value, list) else [value])


def sample_objects(vf, *more):
    """One object of each class reachable from sample_seeds: the index
    records, descriptions and conditions too."""
    seen = {}
    for obj in reachable(sample_seeds(vf, *more)):
        seen.setdefault(type(obj), obj)
    return seen


def test_a_read_only_property_refuses_by_name(open_reader):
    # The sample has no triple-quadrupole scans.
    triple_q = read_record(TripleQScanCondition, open_reader(R.triple_q_condition(type=0)))
    with VornFile(str(SAMPLE)) as vf:
        objects = sample_objects(vf, triple_q)
        checked = set()
        for cls, obj in objects.items():
            for name, value in descriptors(cls):
                if not isinstance(value, property) or value.fset is not None:
                    continue
                with pytest.raises(AttributeError) as info:
                    setattr(obj, name, 1)
                assert str(info.value) == f"property {name!r} of {cls.__qualname__!r} object has no setter"
                with pytest.raises(AttributeError) as info:
                    delattr(obj, name)
                assert str(info.value) == f"property {name!r} of {cls.__qualname__!r} object has no deleter"
                checked.add(cls)
    read_only = {cls for cls in CLASSES
                 if any(isinstance(v, property) and v.fset is None for _, v in descriptors(cls))}
    # The converter runs on Windows only: it cannot be made here.
    assert {cls.__qualname__ for cls in read_only - checked} == {"ZemConverter"}


def test_the_message_a_caller_meets():
    with VornFile(str(SAMPLE)) as vf:
        m = vf.get_measurement(0)
        with pytest.raises(AttributeError, match="^property 'sample_name' of 'Measurement' object has no setter$"):
            m.sample_name = "x"
