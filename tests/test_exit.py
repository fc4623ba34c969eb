"""The interpreter's exit after the package was used, whichever way its
modules came back: imported once; each module removed from sys.modules and
imported again; every module removed, three times over; each made anew by
importlib.util.module_from_spec; each loaded from a copy of its library
file. The exit prints nothing (nanobind reports the instances, classes and
functions it finds unreleased, "leaked", once the interpreter is gone) and
its status is 0: nothing held from C++ keeps a module object of the package,
or a class it made, alive. What the package's C++ code keeps lies in the
interpreter's state, which the exit empties whichever module objects
remain: a finaliser that runs after that, like a caller who replaced or took
away an entry, gets an answer or an exception, never a freed object. Each
case runs in a child interpreter of its own."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "sample.vorn"


def exit_quietly(script, *args, options=()):
    """Runs a script in a child interpreter with the tests' import path: it
    prints "ok", exits with status 0 and writes nothing to stderr; returns
    what it printed after "ok"."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, *options, "-c", textwrap.dedent(script), *map(str, args)],
                            capture_output=True, text=True, env=env, timeout=120)
    first, _, rest = result.stdout.partition("\n")
    assert (result.returncode, first, result.stderr) == (0, "ok", ""), result.stdout + result.stderr
    return rest


WAYS_BACK = """
import importlib, sys, types, warnings
from allocfail import package_modules
from reimportutil import Made, from_library_copy, made_anew, purge

way, sample, directory = sys.argv[1:4]
warnings.simplefilter("error")
names = package_modules()
for name in names:
    importlib.import_module(name)
converter = sys.modules["vorn_data_access.converter"]
windows, converter.sys = converter.sys, types.SimpleNamespace(platform="win32")
# Objects of every module, alive at exit: made before the modules come back
# and after.
made = [Made(sample), converter.ZemConverter()]
converter.sys = windows
again = []
if way == "each module removed":
    for name in names:
        del sys.modules[name]
        again.append(importlib.import_module(name))
elif way == "every module removed, three times":
    for round in range(3):
        purge()
        again += [importlib.import_module(name) for name in names]
elif way == "made anew":
    again = [made_anew(name) for name in names]
elif way == "library copy":
    again = [from_library_copy(name, directory) for name in names]
made.append(Made(sample))
print("ok")
"""


@pytest.mark.parametrize("way", ["imported once", "each module removed", "every module removed, three times",
                                 "made anew", "library copy"])
def test_the_exit_prints_nothing_whichever_way_the_modules_came_back(way, tmp_path):
    exit_quietly(WAYS_BACK, way, SAMPLE, tmp_path)


# What the exit does, done before it: the package's modules leave
# sys.modules and its entries leave the interpreter's state. The collector
# then frees every module object the package made, the first ones (which
# hold the classes) included, and every class they define: the enumeration
# classes (whose members the modules' C++ code uses for each value), the
# exception classes, the condition classes. Nothing held from C++ keeps one
# alive.
RELEASED = """
import gc, importlib, sys, warnings, weakref
from allocfail import package_modules
from reimportutil import Made, purge

sample = sys.argv[1]
warnings.simplefilter("error")
names = package_modules()
modules = [importlib.import_module(name) for name in names]
made = [Made(sample)]
for round in range(3):
    purge()
    modules += [importlib.import_module(name) for name in names]
    made.append(Made(sample))
classes = {value for module in modules for value in vars(module).values()
           if isinstance(value, type) and value.__module__.startswith("vorn_data_access")}
assert len(classes) > 40, len(classes)
refs = [weakref.ref(x) for x in modules + list(classes)]
del modules, made, classes
purge()
state = next(o for o in gc.get_objects() if type(o) is dict and "vorn_data_access.modules" in o)
for key in [key for key in state if isinstance(key, str) and key.startswith("vorn_data_access.")]:
    del state[key]
gc.collect()
alive = sorted({x.__name__ if type(x).__name__ == "module" else x.__module__ + "." + x.__qualname__
                for x in (ref() for ref in refs) if x is not None})
assert alive == [], alive
print("ok")
"""


def test_once_sys_modules_and_the_state_let_go_every_module_object_and_class_is_freed():
    exit_quietly(RELEASED, SAMPLE)


PLAIN = """
import importlib
from allocfail import package_modules
for name in package_modules():
    importlib.import_module(name)
print("ok")
"""


@pytest.mark.parametrize("options", [(), ("-X", "dev")])
def test_a_plain_import_exits_quietly(options):
    exit_quietly(PLAIN, options=options)


# A finaliser of an object that only the interpreter's state holds, in a
# cycle: the interpreter's last collection runs it after the state was
# emptied. Each call answers as it would before, or raises; the exit stays
# quiet. The calls reach everything the package's C++ code keeps: the
# converter's defaults and classes, the date-time classes, the enumeration
# members each module turns stored numbers into, the condition classes and
# what they compare and hash with, the exception classes, what copying uses,
# the functions' recorded texts. The objects it uses, a condition among
# them, are freed after it, once what their classes' code keeps is gone.
LATE = """
import copy, gc, os, sys, types
import vorn_data_access.converter as converter
from vorn_data_access._internal._description import InternalSpectrumDescription
from vorn_data_access._internal._reader import DateTimeParser, QelFileReader
from vorn_data_access.access import VornFile
from vorn_data_access.qual import AcquisitionCondition
from vornwriter import files as F, quan as Q

how, sample, directory = sys.argv[1:4]
windows, converter.sys = converter.sys, types.SimpleNamespace(platform="win32")
conv = converter.ZemConverter()
converter.sys = windows
parser = DateTimeParser._DateTimeParser__create_instance()
naive, local = 630000000000000000, 0x4000000000000000 | 630000000000000000
assert type(conv.convert_options) is converter.ConvertOptions
assert parser._DateTimeParser__get_datetime(local).tzinfo is not None
quan_path = os.path.join(directory, "quan.vorn")
F.VornFile(measurements=[Q.measurement([Q.srm("A", 500.0, 200.25, [(0.5, 10.0)])])]).write(quan_path)
quan_file = VornFile(quan_path)
quan = quan_file.get_measurement(0).get_quan_analysis(0)
file = VornFile(sample)
measurement = file.get_measurement(0)
spectrum = measurement.get_qual_analysis(0).get_spectrum(0)
condition = spectrum.acquisition_condition
other = copy.deepcopy(condition)
description = InternalSpectrumDescription._InternalSpectrumDescription__create_instance(0)
reader = QelFileReader._QelFileReader__create_instance(sample)
missing = os.path.join(directory, "missing.vorn")
if how == "removed":
    del sys.modules["vorn_data_access.converter"]
    import vorn_data_access.converter

calls = (
    lambda conv=conv: conv.convert_options,
    lambda parser=parser: parser._DateTimeParser__get_datetime(naive),
    lambda parser=parser: parser._DateTimeParser__get_datetime(local),
    lambda measurement=measurement: measurement.instrument_manufacturer,
    lambda spectrum=spectrum: spectrum.spectrum_type,
    lambda quan=quan: quan.polarity,
    lambda description=description: description._InternalSpectrumDescription__polarity,
    lambda reader=reader: reader._QelFileReader__read_vorn_symbol(),
    lambda cls=AcquisitionCondition: cls(None),
    # Builtins are bound now: the exit takes them away before the last
    # collection.
    lambda condition=condition, hash=hash: hash(condition),
    lambda condition=condition, other=other: condition == other,
    lambda condition=condition, str=str: str(condition),
    lambda condition=condition: condition.__reduce__(),
    lambda VornFile=VornFile, missing=missing: VornFile(missing),
    lambda file=file: file.close.__doc__,
)

class Late:
    def __del__(self, write=os.write, calls=calls, Exception=Exception, type=type):
        # Names only: an exception kept past its handler would make a cycle
        # through this frame, which no later collection would free.
        for call in calls:
            try:
                got = type(call()).__name__
            except Exception as e:
                got = type(e).__name__
            write(1, got.encode() + b"\\n")

state = next(o for o in gc.get_objects() if type(o) is dict and "vorn_data_access.modules" in o)
late = Late()
late.cycle = late
state["vorn_data_access test: late"] = late
del late, calls, state
print("ok")
"""


@pytest.mark.parametrize("how", ["imported once", "removed"])
def test_a_finaliser_after_the_state_was_emptied_gets_an_answer_or_an_exception(how, tmp_path):
    got = exit_quietly(LATE, how, SAMPLE, tmp_path).split()
    # Not None: a converter's options are never absent.
    answers = ["ConvertOptions", "datetime", "datetime", "InstrumentManufacturers", "SpectrumTypes",
               "PolarityTypes", "PolarityTypes", "VornSymbols", "AcquisitionCondition", "int", "bool", "str",
               "tuple", "VornException", "str"]
    assert len(got) == len(answers) and all(x in {answer, "RuntimeError"} for x, answer in zip(got, answers)), got


# What lies in the interpreter's state can be replaced or taken away by any
# caller (gc.get_objects()): each use then raises, or answers with what it
# finds, and the next use after the entry is restored works again.
STATE = """
import copy, gc, sys, types
from vorn_data_access.access import VornFile
import vorn_data_access.converter as converter
from vorn_data_access._internal._reader import DateTimeParser

sample = sys.argv[1]
windows, converter.sys = converter.sys, types.SimpleNamespace(platform="win32")
conv = converter.ZemConverter()
converter.sys = windows
parser = DateTimeParser._DateTimeParser__create_instance()
naive, local = 630000000000000000, 0x4000000000000000 | 630000000000000000
condition = VornFile(sample).get_measurement(0).get_qual_analysis(0).get_spectrum(0).acquisition_condition
calls = {
    "exception": lambda: converter.ZemConverter(),
    "options": lambda: conv.convert_options,
    "arguments": lambda: conv._ZemConverter__add_option_string([], False),
    "naive": lambda: parser._DateTimeParser__get_datetime(naive),
    "local": lambda: parser._DateTimeParser__get_datetime(local),
    "file": lambda: VornFile(sample),
    "missing": lambda: VornFile(sample + ".missing"),
    "copy": lambda: copy.copy(condition),
    "state": lambda: condition.__getstate__(),
}
cases = [
    ("converter.ZemConverterException", str, "exception"),
    ("converter.ZemConverterException", None, "exception"),
    ("converter.default_convert_options", 5, "options"),
    ("converter.default_convert_options", 5, "arguments"),
    ("converter.default_convert_options", None, "arguments"),
    ("converter.AnalysisTypes", 5, "arguments"),
    ("converter.QuanAnalysisTypes", None, "arguments"),
    ("datetime.datetime", int, "naive"),
    ("datetime.datetime", None, "naive"),
    ("dateutil.tz.tzlocal", object, "local"),
    ("hashlib.md5", bytes, "file"),
    ("hashlib.md5", None, "file"),
    ("exception.VornException", str, "missing"),
    ("exception.VornException", None, "missing"),
    ("copyreg.__newobj__", int, "copy"),
    ("copyreg.__newobj__", None, "copy"),
    ("object.__getstate__", int, "state"),
    ("object.__getstate__", None, "state"),
]

def outcome(call):
    try:
        return type(calls[call]()).__name__
    except Exception as e:
        return type(e).__name__

state = next(o for o in gc.get_objects() if type(o) is dict and "vorn_data_access.modules" in o)
normal = {call: outcome(call) for call in calls}
assert normal == {"exception": "ZemConverterException", "options": "ConvertOptions", "arguments": "NoneType",
                  "naive": "datetime", "local": "datetime", "file": "VornFile", "missing": "VornException",
                  "copy": "AcquisitionCondition", "state": "dict"}, normal
got = []
for key, replacement, call in cases:
    key = "vorn_data_access." + key
    kept = state[key]
    if replacement is None:
        del state[key]
    else:
        state[key] = replacement
    got.append(outcome(call))
    state[key] = kept
    assert outcome(call) == normal[call], (key, call)
print("ok")
print(*got)
"""


def test_an_entry_of_the_state_replaced_or_taken_away_raises_or_answers():
    assert exit_quietly(STATE, SAMPLE).split() == [
        "TypeError", "RuntimeError",                        # the converter's exception class
        "int", "AttributeError", "RuntimeError",            # its default options
        "TypeError", "RuntimeError",                        # the enumeration classes
        "TypeError", "datetime",                            # datetime.datetime, imported again when gone
        "TypeError",                                        # dateutil.tz.tzlocal
        "AttributeError", "VornFile",                       # hashlib.md5, imported again when gone
        "TypeError", "RuntimeError",                        # an exception class the package raises
        "TypeError", "AcquisitionCondition",                # copyreg.__newobj__, taken again when gone
        "TypeError", "dict",                                # object.__getstate__, taken again when gone
    ]


# What a module uses on every value (the members of its enumerations, the
# condition classes and what they compare and hash with, the names behind
# the functions' recorded texts) lies in C++ data whose owner the
# interpreter's state holds. A caller who takes that owner away, or puts
# another object in its place, releases the data: every use of it then
# raises RuntimeError (a function's texts are nanobind's own again), and the
# data of the other modules is untouched.
OWNERS = """
import gc, os, sys
from vorn_data_access._internal._description import InternalSpectrumDescription
from vorn_data_access._internal._reader import QelFileReader
from vorn_data_access.access import VornFile
from vorn_data_access.qual import AcquisitionCondition
from vornwriter import files as F, quan as Q

sample, directory = sys.argv[1:3]
quan_path = os.path.join(directory, "quan.vorn")
F.VornFile(measurements=[Q.measurement([Q.srm("A", 500.0, 200.25, [(0.5, 10.0)])])]).write(quan_path)
quan = VornFile(quan_path).get_measurement(0).get_quan_analysis(0)
file = VornFile(sample)
measurement = file.get_measurement(0)
spectrum = measurement.get_qual_analysis(0).get_spectrum(0)
condition = spectrum.acquisition_condition
other = AcquisitionCondition(None)
description = InternalSpectrumDescription._InternalSpectrumDescription__create_instance(0)
reader = lambda: QelFileReader._QelFileReader__create_instance(sample)
owners = [
    ("access.InstrumentManufacturers", [lambda: measurement.instrument_manufacturer]),
    ("qual.SpectrumTypes", [lambda: spectrum.spectrum_type]),
    ("quan.enums", [lambda: quan.polarity, lambda: quan.compound_type]),
    ("_description.enums", [lambda: description._InternalSpectrumDescription__polarity]),
    ("_reader.VornSymbols", [lambda: reader()._QelFileReader__read_vorn_symbol()]),
    ("qual.conditions", [lambda: AcquisitionCondition(None), lambda: hash(condition), lambda: condition == other,
                         lambda: str(condition)]),
    ("function_texts.keys", [lambda: file.close.__doc__, lambda: VornFile.close.__doc__]),
]

def outcome(call):
    try:
        return type(call()).__name__
    except Exception as e:
        return type(e).__name__

state = next(o for o in gc.get_objects() if type(o) is dict and "vorn_data_access.modules" in o)
print("ok")
for round, (name, calls) in enumerate(owners):
    keys = [key for key in state if isinstance(key, str) and key.startswith("vorn_data_access." + name + "@")]
    assert len(keys) == 1, (name, keys)
    before = [outcome(call) for call in calls]
    if round % 2:
        state[keys[0]] = 5
    else:
        del state[keys[0]]
    print(name, *before, "->", *[outcome(call) for call in calls])
"""


def test_the_owner_of_what_a_module_uses_per_value_taken_away_releases_it(tmp_path):
    assert exit_quietly(OWNERS, SAMPLE, tmp_path).splitlines() == [
        "access.InstrumentManufacturers InstrumentManufacturers -> RuntimeError",
        "qual.SpectrumTypes SpectrumTypes -> RuntimeError",
        "quan.enums PolarityTypes CompoundTypes -> RuntimeError RuntimeError",
        "_description.enums PolarityTypes -> RuntimeError",
        "_reader.VornSymbols VornSymbols -> RuntimeError",
        "qual.conditions AcquisitionCondition int bool str -> RuntimeError RuntimeError RuntimeError RuntimeError",
        "function_texts.keys str str -> str str",
    ]


# The cleared mark that every module of the package puts in the fields the
# collector's clear empties is one object, in the interpreter's state. A
# module executed while another object stands in its place refuses to load
# (it would take a field holding that object for a cleared one), and loads
# once the mark is back.
MARK = """
import gc
import vorn_data_access.common

state = next(o for o in gc.get_objects() if type(o) is dict and "vorn_data_access.modules" in o)
mark = state["vorn_data_access.cleared"]
state["vorn_data_access.cleared"] = object()
try:
    import vorn_data_access.quan
except ImportError as e:
    print("ok")
    print(e)
state["vorn_data_access.cleared"] = mark
import vorn_data_access.quan
"""


def test_a_module_refuses_to_load_while_another_object_stands_for_the_cleared_mark():
    assert "cleared mark" in exit_quietly(MARK)
