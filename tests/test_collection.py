"""The garbage collector sees every object the package's classes hold: every
class whose instances hold Python objects takes part in collection, and a
reference cycle a caller makes through any list or dictionary a bound object
holds and hands out is collected, with the file state behind it."""

import gc
import weakref

import pytest

from test_property_names import CLASSES, SAMPLE, descriptors, reachable, sample_seeds
from vorn_data_access.access import VornFile
from vorn_data_access.common import PolarityTypes
from recordutil import open_file
from vornwriter import analyses as an
from vornwriter import records as rec

HAVE_GC = 1 << 14  # Py_TPFLAGS_HAVE_GC

# The classes whose instances hold no Python object, and what they hold.
HOLD_NO_OBJECTS = {
    "common.ValueRange": "two floats",
    "common.SpectrumPoint": "two floats",
    "common.ChromatogramPoint": "two floats",
    "common.SpectrumBasedChromatogramPoint": "an integer and three floats",
    "_internal._reader.QelFileReader": "the core reader: the open file and its buffers",
    "_internal._reader.DateTimeParser": "the core parser, plain numbers",
    "_internal._index.VornInternalConversionOptions": "the stored options, plain numbers and flags",
}


def name_of(cls):
    return cls.__module__.removeprefix("vorn_data_access.") + "." + cls.__qualname__


def test_every_class_holding_objects_takes_part_in_collection():
    names = {name_of(cls) for cls in CLASSES}
    assert set(HOLD_NO_OBJECTS) <= names
    outside = [name for cls in CLASSES
               if not cls.__flags__ & HAVE_GC and (name := name_of(cls)) not in HOLD_NO_OBJECTS]
    assert outside == []


def live(cls):
    return sum(type(o) is cls for o in gc.get_objects())


@pytest.mark.parametrize("make", [
    lambda vf: vf.get_measurement(0),
    lambda vf: vf.get_measurement(0).get_qual_analysis(0),
    lambda vf: vf.get_measurement(0).get_dad_analysis(0),
    lambda vf: vf.get_measurement(1).get_quan_analysis(0),
    lambda vf: vf.get_measurement(1).get_analog_analysis(0),
], ids=["Measurement", "QualAnalysis", "DADAnalysis", "QuanAnalysis", "AnalogAnalysis"])
def test_an_object_in_its_own_supplemental_properties_is_freed(make):
    cls = type(make(VornFile(str(SAMPLE))))
    gc.collect()
    before = live(cls)
    for _ in range(20):
        obj = make(VornFile(str(SAMPLE)))
        obj.supplemental_properties["self"] = obj
        del obj
    gc.collect()
    assert live(cls) == before


class Back:
    """Stored into a container, refers back to the object holding it."""

    def __init__(self, owner):
        self.owner = owner


def held_containers(objects):
    """(class, property name, owner) of every list or dict that a property
    of a reached object hands out as the object's own (the same object at
    every read), the first owner of each class and property."""
    found = {}
    for obj in objects:
        for klass in type(obj).__mro__:
            for name, _ in descriptors(klass):
                try:
                    value = getattr(obj, name)
                except Exception:
                    continue
                if isinstance(value, (list, dict)) and value is getattr(obj, name):
                    found.setdefault((type(obj), name), obj)
    return found


def stored_conditions_file(tmp_path):
    """Stored conditions and spectra with every list field the records have."""
    core = rec.acquisition_core_condition(ms_level=2, polarity=PolarityTypes.POSITIVE, mass_range=(50.0, 900.0))
    condition = rec.acquisition_condition(internal_acquisition_core_condition_index=0, precursor_value=400.0,
                                          product_indices=[1, 2])
    spectrum = an.spectrum([1.0], [1.0], ms_level=2, product_indices=[3], supplemental_properties={"k": "v"})
    return open_file(tmp_path, an.qual_function([spectrum], cores=[core], conditions=[condition],
                                                supplemental_properties={"q": "r"}))


def every_owner(tmp_path):
    """Seeds of the sample and of a file with stored conditions: the files
    and every object reachable from them."""
    vf, stored = VornFile(str(SAMPLE)), stored_conditions_file(tmp_path)
    a = stored.get_measurement(0).get_qual_analysis(0)
    return [vf, stored], held_containers(reachable(sample_seeds(vf, a, a.get_spectrum(0))))


def test_a_cycle_through_every_held_container_is_collected(tmp_path):
    _, found = every_owner(tmp_path)
    cases = sorted((cls.__qualname__, name) for cls, name in found)
    # The walk reaches the containers of every kind of object.
    for expected in [("Measurement", "supplemental_properties"), ("QuanAnalysis", "supplemental_properties"),
                     ("AnalogAnalysis", "supplemental_properties"), ("DADAnalysis", "supplemental_properties"),
                     ("QualAnalysis", "unique_acquisition_conditions"),
                     ("QualDescription", "_QualDescription__unique_acquisition_condition_list"),
                     ("InternalAcquisitionCondition", "_InternalAcquisitionCondition__product_indices"),
                     ("InternalSpectrumDescription", "_InternalSpectrumDescription__product_indices"),
                     ("JumpTable", "_JumpTable__measurement_index_list")]:
        assert expected in cases
    del found
    kept = []
    for qualname, name in cases:
        # Each on files opened afresh, so one cycle that stays keeps no other.
        files, found = every_owner(tmp_path)
        (owner,) = [o for (cls, n), o in found.items() if (cls.__qualname__, n) == (qualname, name)]
        container, back = getattr(owner, name), Back(owner)
        if isinstance(container, dict):
            container["back"] = back
        else:
            container.append(back)
        gone = weakref.ref(back)
        for f in files:
            f.close()
        del files, found, owner, container, back
        gc.collect()
        if gone() is not None:
            kept.append((qualname, name))
    assert kept == []
