"""The interpreter's exit after the package was used, whichever way its
modules came back: imported once; each module removed from sys.modules and
imported again; every module removed, three times over; each made anew by
importlib.util.module_from_spec; each loaded from a copy of its library
file. The exit prints nothing (nanobind reports the instances, classes and
functions it finds unreleased, "leaked", once the interpreter is gone) and
its status is 0: nothing held from C++ keeps a module object of the package
alive. What the package's C++ code keeps lies in the interpreter's state,
which the exit empties whichever module objects remain: a finaliser that
runs after that, like a caller who replaced or took away an entry, gets an
answer or an exception, never a freed object. Each case runs in a child
interpreter of its own."""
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
# hold the classes) included: nothing held from C++ keeps one alive.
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
refs = [weakref.ref(module) for module in modules]
del modules, made
purge()
state = next(o for o in gc.get_objects() if type(o) is dict and "vorn_data_access.modules" in o)
for key in [key for key in state if isinstance(key, str) and key.startswith("vorn_data_access.")]:
    del state[key]
gc.collect()
alive = sorted({ref().__name__ for ref in refs if ref() is not None})
assert alive == [], alive
print("ok")
"""


def test_once_sys_modules_and_the_state_let_go_every_module_object_is_freed():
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
# quiet.
LATE = """
import gc, os, sys, types
import vorn_data_access.converter as converter
from vorn_data_access._internal._reader import DateTimeParser

windows, converter.sys = converter.sys, types.SimpleNamespace(platform="win32")
conv = converter.ZemConverter()
converter.sys = windows
parser = DateTimeParser._DateTimeParser__create_instance()
naive, local = 630000000000000000, 0x4000000000000000 | 630000000000000000
assert type(conv.convert_options) is converter.ConvertOptions
assert parser._DateTimeParser__get_datetime(local).tzinfo is not None
if sys.argv[1] == "removed":
    del sys.modules["vorn_data_access.converter"]
    import vorn_data_access.converter

class Late:
    def __del__(self, write=os.write, calls=(lambda: conv.convert_options,
                                              lambda: parser._DateTimeParser__get_datetime(naive),
                                              lambda: parser._DateTimeParser__get_datetime(local)),
                Exception=Exception, type=type):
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
del late
print("ok")
"""


@pytest.mark.parametrize("how", ["imported once", "removed"])
def test_a_finaliser_after_the_state_was_emptied_gets_an_answer_or_an_exception(how):
    options, naive, local = exit_quietly(LATE, how).split()
    # Not None: a converter's options are never absent.
    assert options in {"ConvertOptions", "RuntimeError"}
    assert {naive, local} <= {"datetime", "RuntimeError"}


# What lies in the interpreter's state can be replaced or taken away by any
# caller (gc.get_objects()): each use then raises, or answers with what it
# finds, and the next use after the entry is restored works again.
STATE = """
import gc, sys, types
from vorn_data_access.access import VornFile
import vorn_data_access.converter as converter
from vorn_data_access._internal._reader import DateTimeParser

sample = sys.argv[1]
windows, converter.sys = converter.sys, types.SimpleNamespace(platform="win32")
conv = converter.ZemConverter()
converter.sys = windows
parser = DateTimeParser._DateTimeParser__create_instance()
naive, local = 630000000000000000, 0x4000000000000000 | 630000000000000000
calls = {
    "exception": lambda: converter.ZemConverter(),
    "options": lambda: conv.convert_options,
    "arguments": lambda: conv._ZemConverter__add_option_string([], False),
    "naive": lambda: parser._DateTimeParser__get_datetime(naive),
    "local": lambda: parser._DateTimeParser__get_datetime(local),
    "file": lambda: VornFile(sample),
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
]

def outcome(call):
    try:
        return type(calls[call]()).__name__
    except Exception as e:
        return type(e).__name__

state = next(o for o in gc.get_objects() if type(o) is dict and "vorn_data_access.modules" in o)
normal = {call: outcome(call) for call in calls}
assert normal == {"exception": "ZemConverterException", "options": "ConvertOptions", "arguments": "NoneType",
                  "naive": "datetime", "local": "datetime", "file": "VornFile"}, normal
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
    ]
