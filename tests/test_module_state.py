"""What the package keeps per interpreter, as a caller can reach it.

A module imported again (its entry removed from sys.modules, made anew by
importlib.util.module_from_spec, or from a copy of its library file) takes
the namespace of its first execution: the same classes, functions and
tables, with import attributes of its own; a reload leaves the module as it
is; objects made before and after mix. The package's tables lie in the
interpreter's state, where gc.get_objects() hands them to anyone: entries of
the wrong shape give no text (nanobind's own is rendered) or refuse an
import, never a crash. Each case runs in a child interpreter of its own."""
from pathlib import Path

import pytest

from allocfail import package_modules
from sanitizer import run_child

SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "sample.vorn"

AGAIN = """
import importlib, sys, warnings
from reimportutil import Made, differences, from_library_copy, made_anew, mix, namespace

name, how, sample, directory = sys.argv[1:5]
# nanobind warns of a class registered a second time: an error here.
warnings.simplefilter("error")
module = importlib.import_module(name)
first = namespace(module)
before = Made(sample)
if how == "import":
    del sys.modules[name]
    again = importlib.import_module(name)
    assert sys.modules[name] is again
elif how == "made anew":
    again = made_anew(name)
elif how == "library copy":
    again = from_library_copy(name, directory)
else:
    again = importlib.reload(module)
assert (again is module) == (how == "reload")
assert differences(again, first) == [], differences(again, first)
assert again.__name__ == name and again.__spec__.name == name and again.__loader__ is again.__spec__.loader
# The new module in use: the objects made through it (and pickled by it)
# mix with those made before.
sys.modules[name] = again
mix(before, Made(sample))
print("ok")
"""


@pytest.mark.parametrize("how", ["import", "made anew", "library copy", "reload"])
@pytest.mark.parametrize("name", package_modules())
def test_a_module_imported_again_takes_its_first_namespace(name, how, tmp_path):
    run_child(AGAIN, name, how, SAMPLE, tmp_path)


TEXTS = """
import gc, inspect, sys
from vorn_data_access.access import VornFile
from vorn_data_access.qual import QualAnalysis

entry = eval(sys.argv[1])
functions = [VornFile.get_measurement, QualAnalysis.get_tic, VornFile.__init__]
expected = [(f.__doc__, f.__nb_signature__) for f in functions]
(table,) = [o for o in gc.get_objects()
            if type(o) is dict and o and all(f in o for f in functions)]
for f in functions:
    table[f] = entry
for f, (doc, signature) in zip(functions, expected):
    for read in (lambda: f.__doc__, lambda: f.__nb_signature__, lambda: inspect.signature(f),
                 lambda: VornFile(sys.argv[2]).get_measurement.__doc__):
        try:
            read()
        except Exception:
            pass
    # Without a recorded text the function renders its own again.
    if not (type(entry) is tuple and len(entry) == 2):
        assert (f.__doc__, f.__nb_signature__) == (doc, signature)
print("ok")
"""


@pytest.mark.parametrize("entry", ["0", "None", "('doc',)", "(1, 2)", "('doc', 'sig', 'more')", "(None, None)",
                                   "[1, 2]", "('doc', b'sig')"])
def test_recorded_function_texts_of_the_wrong_shape_never_crash(entry):
    run_child(TEXTS, entry, SAMPLE)


STATE = """
import gc, sys
import vorn_data_access.common
# The interpreter's state: the dict that holds the table under its key.
(state,) = [o for o in gc.get_objects() if type(o) is dict and "vorn_data_access.function_texts" in o]
state["vorn_data_access.function_texts"] = 42
from vorn_data_access.access import VornFile  # loads the modules it stands on
assert "Measurement" in VornFile.get_measurement.__doc__
with VornFile(sys.argv[1]) as f:
    assert f.get_measurement_count() == 2
print("ok")
"""


def test_a_table_replaced_by_another_object_is_made_anew():
    run_child(STATE, SAMPLE)


RECORDS = """
import gc, importlib, sys, warnings
from reimportutil import Made, differences, mix, namespace

change, sample = sys.argv[1:3]
warnings.simplefilter("error")
before = Made(sample)
name = "vorn_data_access.common"
first_module = sys.modules[name]
first = namespace(first_module)
# The interpreter's state: the dict that holds the modules' records.
(state,) = [o for o in gc.get_objects() if type(o) is dict and "vorn_data_access.modules" in o]
exec(change)
# A module loaded before, imported again, and one never loaded: each loads
# with its first namespace or refuses, and nanobind's step never runs again.
for again in (name, "vorn_data_access.converter"):
    loaded_before = sys.modules.pop(again, None)
    try:
        module = importlib.import_module(again)
    except ImportError as e:
        assert str(e).startswith(again + ": ") and "restart the interpreter" in str(e), e
        if loaded_before is not None:
            sys.modules[again] = loaded_before
    else:
        assert again != name or differences(module, first) == []
mix(before, Made(sample))
print("ok")
"""


@pytest.mark.parametrize("change", [
    "state['vorn_data_access.modules'] = 42",
    "state['vorn_data_access.modules'] = {}",
    "del state['vorn_data_access.modules']",
    "state['vorn_data_access.modules'][name] = 42",
    "state['vorn_data_access.modules'][name] = [first_module]",
    "del state['vorn_data_access.modules'][name]",
])
def test_records_of_the_modules_altered_never_crash_nor_register_twice(change):
    run_child(RECORDS, change, SAMPLE)
