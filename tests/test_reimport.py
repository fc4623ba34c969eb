"""Modules removed from sys.modules and imported again, as reloaders and test
tools do: each takes the namespace of its first execution, whichever way it
comes back and whatever was removed with it; a first import that failed
because a module it needs could not be imported leaves nothing behind, and
the next import tries again; a first import that failed after it began to
register its classes says so on every later import. Each case runs in a
child interpreter of its own: the first import of a module happens once per
process."""
from pathlib import Path

import pytest

from allocfail import package_modules
from sanitizer import run_child

SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "sample.vorn"

PURGES = """
import importlib, pickle, sys, warnings
from allocfail import package_modules
from reimportutil import Made, differences, mix, namespace, purge

sample = sys.argv[1]
warnings.simplefilter("error")
names = package_modules()
first = {name: namespace(importlib.import_module(name)) for name in names}
before = Made(sample)
pickled = pickle.dumps(before.values())
for round in range(3):
    old = {name: sys.modules[name] for name in names}
    purge()
    for name in names if round % 2 == 0 else reversed(names):
        module = importlib.import_module(name)
        assert module is not old[name] and module.__name__ == name
        assert differences(module, first[name]) == [], (name, differences(module, first[name]))
    after = Made(sample)
    assert pickle.loads(pickled)[:len(after.comparable())] == after.comparable()
    mix(before, after)
print("ok")
"""


def test_every_module_purged_three_times_in_a_row_comes_back_the_same():
    run_child(PURGES, SAMPLE)


FIRST_AFTER_REMOVAL = """
import importlib, sys, warnings
from reimportutil import Made, differences, mix, namespace

name, how, sample = sys.argv[1:4]
warnings.simplefilter("error")
# Modules that stand on no other module of the package, loaded before `name`
# is ever imported; then they, or the packages that hold them, are removed.
leaves = [leaf for leaf in ("vorn_data_access.exception", "vorn_data_access.common",
                            "vorn_data_access._internal._enum") if leaf != name]
first = {leaf: namespace(importlib.import_module(leaf)) for leaf in leaves}
assert name not in sys.modules
for entry in leaves if how == "modules removed" else ["vorn_data_access", "vorn_data_access._internal"]:
    sys.modules.pop(entry, None)
module = importlib.import_module(name)
for leaf in leaves:
    if leaf in sys.modules:
        assert differences(sys.modules[leaf], first[leaf]) == [], leaf
mix(Made(sample), Made(sample))
print("ok")
"""


FAILED_DEPENDENCY = """
import importlib, re, sys, warnings
from allocfail import package_modules
from reimportutil import Made, mix

name, how, sample = sys.argv[1:4]
warnings.simplefilter("error")
# Every other module of the package, and (as a None entry) the other modules
# that the package's modules import as they load.
blocked = set(package_modules()) - {name}
if how == "None entry":
    blocked |= {"builtins", "concurrent.futures", "copyreg", "datetime", "dateutil.tz", "enum", "hashlib",
                "itertools", "os", "struct", "subprocess", "sys", "tempfile", "time"}
    saved = {b: sys.modules[b] for b in blocked if b in sys.modules}
    for b in blocked:
        sys.modules[b] = None
    def unblock(b):
        if b in saved:
            sys.modules[b] = saved[b]
        else:
            del sys.modules[b]
else:
    class Exhausted:
        # Finds nothing, or fails for want of memory for a blocked module.
        def find_spec(self, fullname, path=None, target=None):
            if fullname in blocked:
                raise MemoryError(fullname)
    sys.meta_path.insert(0, Exhausted())
    unblock = lambda b: None
# Each failed import names the module it could not import: that one is let
# through, and the next import of `name` tries again, until it loads.
refused = []
while True:
    try:
        module = importlib.import_module(name)
    except (ImportError, MemoryError) as e:
        text = str(e)
        if how == "None entry":
            assert type(e) is ModuleNotFoundError, repr(e)
            match = re.fullmatch(r"import of (\\S+) halted; None in sys.modules", text)
            assert match, repr(e)
            missing = match[1]
        else:
            assert type(e) is MemoryError, repr(e)
            missing = text
        assert missing in blocked and missing not in refused, (missing, refused)
        refused.append(missing)
        blocked.discard(missing)
        unblock(missing)
    else:
        break
assert name in sys.modules and not any(sys.modules.get(r) is None for r in refused)
for b in list(blocked):
    blocked.discard(b)
    unblock(b)
mix(Made(sample), Made(sample))
print("ok")
"""


# A first import after what the module stands on was removed loads; one that
# fails because a module it needs cannot be imported leaves nothing behind.
FIRST_IMPORTS = {"modules removed": FIRST_AFTER_REMOVAL, "packages removed": FIRST_AFTER_REMOVAL,
                 "None entry": FAILED_DEPENDENCY, "MemoryError": FAILED_DEPENDENCY}


@pytest.mark.parametrize("how", FIRST_IMPORTS)
@pytest.mark.parametrize("name", package_modules())
def test_a_first_import_after_what_it_needs_was_removed_or_failed(name, how):
    run_child(FIRST_IMPORTS[how], name, how, SAMPLE)


FAILED_STEP = """
import importlib, sys, warnings
from reimportutil import from_library_copy, made_anew

directory = sys.argv[1]
warnings.simplefilter("error")
import vorn_data_access.common as common
# quan takes QuanAnalysisTypes from common as it registers its own: without
# it, its first import fails halfway.
kept = common.QuanAnalysisTypes
del common.QuanAnalysisTypes
try:
    import vorn_data_access.quan
except AttributeError as e:
    first_error = e
else:
    raise AssertionError("loaded")
common.QuanAnalysisTypes = kept
want = ("vorn_data_access.quan: its first import failed (AttributeError: %s); restart the interpreter to load it"
        % first_error)
name = "vorn_data_access.quan"
for attempt in (lambda: importlib.import_module(name), lambda: importlib.import_module(name),
                lambda: made_anew(name), lambda: from_library_copy(name, directory),
                lambda: importlib.import_module("vorn_data_access.access")):
    try:
        attempt()
    except ImportError as e:
        assert str(e) == want, str(e)
    else:
        raise AssertionError("loaded")
# What does not stand on it loads and works.
from vorn_data_access.qual import ChromatogramFilterOption
from vorn_data_access.common import ValueRange
assert ValueRange(2.0, 1.0) == ValueRange(1.0, 2.0)
print("ok")
"""


def test_a_first_import_that_failed_after_it_began_says_so_on_each_later_import(tmp_path):
    run_child(FAILED_STEP, tmp_path)


SERVICES = """
import importlib, sys, types
from vorn_data_access.converter import ZemConverter
from vorn_data_access.exception import ZemConverterException

name = "vorn_data_access.converter"
first = sys.modules[name]
windows = types.SimpleNamespace(platform="win32")

def windows_only():
    try:
        ZemConverter()
    except ZemConverterException:
        return False
    return True

assert not windows_only()
del sys.modules[name]
again = importlib.import_module(name)
# The converter looks its services up in the module that callers import now.
again.sys = windows
assert windows_only()
first.sys = windows
again.sys = sys
assert not windows_only()
# With no module there, in the namespace of the first import.
del sys.modules[name]
assert not windows_only()
print("ok")
"""


def test_the_converter_looks_its_services_up_in_the_module_imported_now():
    run_child(SERVICES)
