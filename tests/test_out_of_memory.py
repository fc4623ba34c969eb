"""Exhausted memory never ends the interpreter: every operation of the
package, run with its n-th allocation failing for n = 0, 1, 2, ... until it
completes, ends in MemoryError or the right answer, and the objects it used
then answer exactly as those of a fresh file do (tests/allocfail.py).

Each operation is swept in a child interpreter of its own, so that a crash
fails the test rather than the run, and so that the operation's first calls
(the first look-up of a type bound in another module, the first date-time)
meet the failures too."""
import json
import os
import shutil
import subprocess
import sys

import pytest

import allocfail
from sanitizer import UNDER_ASAN

HERE = os.path.dirname(os.path.abspath(__file__))


def child_env(**extra):
    # A fixed string hash: the conditions' hashes fold in those of texts.
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONHASHSEED="0", PYTHONFAULTHANDLER="1",
                **extra)


@pytest.fixture(scope="module")
def every_kind(tmp_path_factory):
    """The file of every kind of analysis, and its answers as a fresh
    interpreter gives them without failures."""
    directory = tmp_path_factory.mktemp("allocfail")
    path = directory / "every_kind.vorn"
    allocfail.write_file(path)
    answers = directory / "answers.json"
    subprocess.run([sys.executable, "-c", "import json, sys, allocfail\n"
                    "json.dump(allocfail.answers(sys.argv[1], sys.argv[2]), open(sys.argv[3], 'w'))",
                    str(path), str(directory), str(answers)], env=child_env(), check=True, timeout=120)
    return directory, path, answers


@pytest.fixture(scope="module")
def shim(every_kind):
    if shutil.which("cc") is None:
        pytest.skip("no C compiler (cc) to build the failing allocator")
    return allocfail.build_shim(every_kind[0])


def sweep(every_kind, mode, operation, **extra_env):
    directory, path, answers = every_kind
    result = subprocess.run(
        [sys.executable, os.path.join(HERE, "allocfail.py"), str(path), str(answers), mode, str(directory), operation],
        capture_output=True, text=True, env=child_env(**extra_env), timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr[-6000:]
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    # Cold and checked: both phases ran, each until the operation completed.
    assert [line["checked"] for line in lines] == [False, True]
    assert all(line["memory_errors"] > 0 for line in lines), lines
    return lines


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is found before a preloaded one")
@pytest.mark.parametrize("operation", allocfail.OPERATION_NAMES)
def test_every_allocation_of_an_operation_may_fail(every_kind, shim, operation):
    """Python objects, C++ `new` and the decompressor: every allocation."""
    sweep(every_kind, "malloc", operation, LD_PRELOAD=str(shim), PYTHONMALLOC="malloc")


@pytest.mark.parametrize("operation", allocfail.OPERATION_NAMES)
def test_every_python_allocation_of_an_operation_may_fail(every_kind, operation):
    """The interpreter's own allocators only (runs under the sanitizer too)."""
    if allocfail.FUNCTION_OBJECT_DEFECT and operation in allocfail.MAKES_FUNCTIONS:
        pytest.skip("this interpreter crashes when a function object cannot be allocated (allocfail.py)")
    sweep(every_kind, "pymem", operation)
