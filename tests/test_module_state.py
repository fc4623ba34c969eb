"""What the package keeps per interpreter, as a caller can reach it.

Each module is executed once: importing it again after its entry was removed
from sys.modules (as test tools and reloaders do) raises ImportError before
anything changes, a reload leaves the module as it is, and the objects made
before keep working. The table of recorded function texts lies in the interpreter's
state, where gc.get_objects() hands it to anyone: entries of the wrong shape
give no text (nanobind's own is rendered), never a crash. Each case runs in a
child interpreter of its own."""
from pathlib import Path

import pytest

from allocfail import package_modules
from sanitizer import run_child

SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "sample.vorn"

AGAIN = """
import copy, importlib, pickle, sys
from vorn_data_access.access import VornFile
from vorn_data_access.common import ValueRange
from vorn_data_access.qual import ChromatogramFilterOption

name, how, sample = sys.argv[1:4]

def use():
    # Objects of several modules, made before and after: str, hash,
    # equality, copying and the file reads.
    with VornFile(sample) as f:
        a = f.get_measurement(0).get_qual_analysis(0)
        c = a.get_spectrum(0).acquisition_condition
        option = ChromatogramFilterOption(c, ValueRange(100.0, 200.0))
        return (str(f.get_measurement(1)), str(a), str(c), hash(c), c == copy.deepcopy(c),
                pickle.loads(pickle.dumps(ValueRange(1.0, 2.0))) == ValueRange(1.0, 2.0),
                str(copy.copy(option)), [str(p) for p in a.get_tic(c)])

module = importlib.import_module(name)
before = use()
kept = VornFile(sample).get_measurement(0).get_qual_analysis(0).get_spectrum(0).acquisition_condition
namespace = dict(vars(module))
try:
    if how == "import":
        del sys.modules[name]
        importlib.import_module(name)
    else:
        importlib.reload(module)
except ImportError as e:
    assert str(e) == name + " cannot be loaded twice in one interpreter", e
else:
    # A reload that does not execute the module again leaves it as it was.
    assert how == "reload" and all(vars(module).get(k) is v for k, v in namespace.items()
                                   if not k.startswith("__")), "executed twice"
if how == "import":
    sys.modules[name] = module
assert use() == before
assert (str(kept), hash(kept)) == (before[2], before[3]) and kept == copy.copy(kept)
del kept
print("ok")
"""


@pytest.mark.parametrize("how", ["import", "reload"])
@pytest.mark.parametrize("name", package_modules())
def test_a_module_is_executed_once_and_what_it_made_keeps_working(name, how):
    run_child(AGAIN, name, how, SAMPLE)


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
