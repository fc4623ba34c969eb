"""An object that the garbage collector cleared and that is reached again
(a finaliser or weak-reference callback of the same collection takes it
back), called as a caller would call it.

Run as a script in a child interpreter, `python clearedutil.py CLASS`, it
makes two fresh objects of CLASS, clears the first through its type's clear
slot (what the collector does to each object of an unreachable cycle), then
calls every method and reads every property of both: the cleared object must
answer as the fresh one does, or raise ReferenceError "the object was cleared
by the garbage collector". It prints one line per disagreement, then "done";
a crash ends the child without "done"."""

import copy
import ctypes
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

CLEARED = "the object was cleared by the garbage collector"

_get_slot = ctypes.pythonapi.PyType_GetSlot
_get_slot.restype = ctypes.c_void_p
_get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
_PY_TP_CLEAR = 51
_CLEAR = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)


def raises_cleared(call):
    """Whether call() raises the ReferenceError of a cleared object."""
    try:
        call()
    except ReferenceError as e:
        return str(e) == CLEARED
    return False


def clear_slot(cls):
    """The clear slot of `cls` as a callable, or None when it has none."""
    address = _get_slot(cls, _PY_TP_CLEAR)
    return _CLEAR(address) if address else None


def own_clear_slot(cls):
    """Whether `cls` has a clear slot of its own, not one inherited from a
    base (a Python enumeration's) or the interpreter's own (an exception
    class's)."""
    if issubclass(cls, BaseException):
        return False
    address = _get_slot(cls, _PY_TP_CLEAR)
    return bool(address) and all(_get_slot(base, _PY_TP_CLEAR) != address for base in cls.__mro__[1:])


def clear(obj):
    """Clears `obj` as the collector clears the objects of a cycle."""
    assert clear_slot(type(obj))(obj) == 0


def name_of(cls):
    return cls.__module__.removeprefix("vorn_data_access.") + "." + cls.__qualname__


def factories():
    """CLASS name -> a function making a fresh object of that class, for
    every class of the package whose objects hold Python objects."""
    from test_property_names import SAMPLE, sample_objects
    from vorn_data_access import converter, qual
    from vorn_data_access._internal._description import TripleQScanCondition
    from vorn_data_access.access import VornFile
    from recordutil import open_file, read_record
    from vornwriter import analyses as an
    from vornwriter import records as R
    from conftest import QelFileReader
    import tempfile
    from types import SimpleNamespace

    work = Path(tempfile.mkdtemp())

    def reader_on(data):
        path = work / ("r%d.vorn" % len(list(work.iterdir())))
        path.write_bytes(bytes(data.build() if hasattr(data, "build") else data))
        reader = QelFileReader._QelFileReader__create_instance(str(path))
        reader._QelFileReader__set_version(3, 6, 0)
        return reader

    def sample(name):
        def make():
            objects = sample_objects(VornFile(str(SAMPLE)))
            (found,) = [o for cls, o in objects.items() if name_of(cls) == name]
            return found
        return make

    def stored_conditions():
        """A file whose function stores its conditions."""
        core = R.acquisition_core_condition(ms_level=2, mass_range=(50.0, 900.0))
        condition = R.acquisition_condition(internal_acquisition_core_condition_index=0, precursor_value=400.0)
        spectra = [an.spectrum([1.0 + i], [2.0 + i], retention_time=0.5 * i, ms_level=2) for i in range(4)]
        return open_file(work, an.qual_function(spectra, cores=[core], conditions=[condition]))

    def triple_q():
        return read_record(TripleQScanCondition, reader_on(R.triple_q_condition(type=0)))

    def zem():
        platform, sys.platform = sys.platform, "win32"
        try:
            return converter.ZemConverter()
        finally:
            sys.platform = platform

    made = {}
    with VornFile(str(SAMPLE)) as vf:
        for cls in sample_objects(vf):
            if own_clear_slot(cls):
                made[name_of(cls)] = sample(name_of(cls))
    made["qual.QualAnalysis (stored conditions)"] = lambda: stored_conditions().get_measurement(0).get_qual_analysis(0)
    made["_internal._description.TripleQScanCondition"] = triple_q
    vendor = SimpleNamespace(_VendorSpecificAdditionalCondition__original_id=4,
                             _VendorSpecificAdditionalCondition__cone_voltage="dp")
    scan = SimpleNamespace(_TripleQScanCondition__target_mz=1.5, _TripleQScanCondition__q1_range="q1",
                           _TripleQScanCondition__q3_range="q3")
    for cls, argument in [(qual.ThermoFisherRawFileReaderCondition, 30.0), (qual.WatersMassLynxCondition, 30.0),
                          (qual.SCIEXAnalystCondition, vendor), (qual.ShimadzuIoModuleCondition, vendor),
                          (qual.PrecursorIonScanCondition, scan), (qual.ProductIonScanCondition, scan),
                          (qual.NeutralLossScanCondition, scan), (qual.NeutralGainScanCondition, scan)]:
        made[name_of(cls)] = lambda cls=cls, argument=argument: cls(argument)
    made["converter.ZemConverter"] = zem
    return made


def arguments(fresh):
    """The argument lists a method is tried with, first what takes none."""
    from test_property_names import SAMPLE
    from vorn_data_access.access import VornFile
    from vorn_data_access.common import ValueRange
    from vorn_data_access.qual import ChromatogramFilterOption

    vf = VornFile(str(SAMPLE))
    condition = vf.get_measurement(0).get_qual_analysis(0).unique_acquisition_conditions[0]
    option = ChromatogramFilterOption(condition, ValueRange(100.0, 1000.0))
    return [(), (0,), (1.0,), (condition,), ([option],), (ValueRange(200.0, 300.0),),
            (ValueRange(200.0, 300.0), 1.0), ({},), (2,), (fresh,)]


# Methods that change the object or start work elsewhere: called last, in this
# order (each may make the object whole again).
LAST = ["__setstate__", "__exit__", "close", "cancel"]
# Not called: they make the class's objects, not use this one, or they start
# the converter program.
SKIPPED = {"__init__", "__new__", "__init_subclass__", "__subclasshook__", "__class__", "__setattr__",
           "__delattr__", "__getattribute__", "__getattr__", "__del__", "__reduce_ex__", "__dir__", "__sizeof__",
           "convert", "convert_async", "__class_getitem__"}


def outcome(call, this):
    """What calling `call()` gives, in a form two objects compare by:
    ("value", text) or ("raise", class name, message)."""
    try:
        value = call()
    except BaseException as e:  # noqa: B036 - every error is an answer here
        return ("raise", type(e).__name__, str(e))
    return ("value", text_of(value, this))


def text_of(value, this):
    if value is this:
        return "self"
    try:
        text = repr(value)
    except BaseException as e:  # noqa: B036
        return "<repr raised %s: %s>" % (type(e).__name__, e)
    return re.sub(r"0x[0-9a-f]+", "0x?", text)


def answers(cleared, fresh, candidates):
    """(name, cleared outcome, fresh outcome) for every method and property
    where the cleared object neither answers as the fresh one nor raises
    ReferenceError."""
    cls = type(fresh)
    names = [n for n in dir(cls) if n not in SKIPPED and "create_instance" not in n and n not in LAST]
    names += [n for n in LAST if hasattr(cls, n)]
    if cls.__hash__ is object.__hash__:
        names.remove("__hash__")  # by identity: two objects never agree
    wrong = []
    for name in names:
        kept = outcome(lambda: getattr(fresh, name), fresh)
        got = outcome(lambda: getattr(cleared, name), cleared)
        if callable(getattr(cls, name, None)) and kept[0] == "value" and not isinstance(getattr(cls, name), type):
            method_fresh, method_cleared = getattr(fresh, name), getattr(cleared, name)
            args = state = None
            if name == "__setstate__":
                try:
                    state = copy.copy(fresh.__getstate__())
                except BaseException:  # noqa: B036
                    state = {}
                args = (state,)
            else:
                for candidate in candidates:
                    kept = outcome(lambda: method_fresh(*candidate), fresh)
                    if not (kept[0] == "raise" and kept[1] == "TypeError" and "argument" in kept[2]):
                        args = candidate
                        break
            if args is None:
                continue
            if name == "__setstate__":
                kept = outcome(lambda: method_fresh(*args), fresh)
            got = outcome(lambda: method_cleared(*(cleared if a is fresh else a for a in args)), cleared)
        if got == kept or got == ("raise", "ReferenceError", CLEARED):
            continue
        wrong.append((name, got, kept))
    return wrong


def main(name):
    make = factories()[name]
    cleared, fresh = make(), make()
    candidates = arguments(fresh)
    clear(cleared)
    for name, got, kept in answers(cleared, fresh, candidates):
        print("%s: cleared %r, fresh %r" % (name, got, kept))
    print("done")


if __name__ == "__main__":
    main(sys.argv[1])
