"""The package runs in the main interpreter only. A sub-interpreter of the
legacy configuration (which lets modules made for one interpreter load) is
refused every module with ImportError, whether the main interpreter loaded
the package before (and perhaps removed it from sys.modules since) or loads
it after, and the main interpreter keeps reading files either way. Each order
runs in a child interpreter of its own: the first import of a module happens
once per process."""
from pathlib import Path

import pytest

from sanitizer import run_child

SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "sample.vorn"

CHILD = """
import sys, _interpreters
from allocfail import package_modules

order, sample = sys.argv[1], sys.argv[2]

# Every extension module of the package (found without importing any).
modules = package_modules()
assert len(modules) >= 11, modules

def read_in_main():
    from vorn_data_access.access import VornFile
    with VornFile(sample) as f:
        spectrum = f.get_measurement(0).get_qual_analysis(0).get_spectrum(0)
        return f.get_measurement_count(), [(p.x, p.intensity) for p in spectrum.get_spectrum_points()]

SUB = '''
import importlib
refused = []
for name in NAMES:
    try:
        importlib.import_module(name)
    except ImportError as e:
        refused.append((name, str(e)))
    else:
        refused.append((name, "loaded"))
want = [(name, name + " cannot be loaded in a sub-interpreter: vorn_data_access runs in the main interpreter only")
        for name in NAMES]
assert refused == want, refused
'''

def refused_in_sub():
    interp = _interpreters.create("legacy")
    try:
        error = _interpreters.run_string(interp, "NAMES = %r\\n" % modules + SUB)
    finally:
        _interpreters.destroy(interp)
    assert error is None, error.formatted if error.formatted else error

if order == "main first":
    before = read_in_main()
    refused_in_sub()
    assert read_in_main() == before
    # A second sub-interpreter meets the same refusal.
    refused_in_sub()
    assert read_in_main() == before
elif order == "main purged":
    # The main interpreter's modules removed from sys.modules: the refusal
    # comes first all the same, and the main interpreter imports them again.
    from reimportutil import purge
    before = read_in_main()
    purge()
    refused_in_sub()
    assert read_in_main() == before
else:
    refused_in_sub()
    count, points = read_in_main()
    assert count > 0 and points
print("ok")
"""


@pytest.mark.parametrize("order", ["main first", "main purged", "sub-interpreter first"])
def test_a_sub_interpreter_is_refused_and_the_main_interpreter_reads(order):
    run_child(CHILD, order, SAMPLE)
