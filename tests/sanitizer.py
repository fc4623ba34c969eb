"""Memory limits that hold in the normal test run and under AddressSanitizer
(./dev asan).

A limit on the address space cannot coexist with AddressSanitizer, which
reserves terabytes of address space for its shadow memory at start. Under it,
the sanitizer's own cap on a single allocation stands in for the limit: an
allocation beyond it ends the process with a report, which fails the test as
a MemoryError of the normal run does where the test allows none. Tests that
need the MemoryError itself (the sanitizer's allocator never lets C++ `new`
fail with std::bad_alloc) are skipped under it with `needs_address_limit`."""

import os
import resource
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

needs_address_limit = pytest.mark.skipif(
    UNDER_ASAN or not sys.platform.startswith("linux"),
    reason="needs an address-space limit and a failing allocation (neither exists under AddressSanitizer)")


def limit_address_space(limit):
    """Caps this process's address space at `limit` bytes (not under the
    sanitizer, where child_env's cap applies)."""
    if not UNDER_ASAN:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def child_env(limit):
    """The environment of a child interpreter that calls
    limit_address_space(limit): the tests' import path, and under the
    sanitizer its cap on one allocation at `limit` bytes."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if UNDER_ASAN:
        options = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (options + ":" if options else "") + "max_allocation_size_mb=%d" % (limit >> 20)
    return env


def run_sweep(sweep, limit, original, start, stop, data=None, timeout=600):
    """Runs one of damage.py's sweeps in a child interpreter that caps its
    own address space at `limit` bytes: the undamaged file `original` (data
    written to it first, if given), a work file beside it, the byte range
    [start, stop) to damage; returns the variant and refusal counts it
    prints."""
    if data is not None:
        original.write_bytes(data)
    result = subprocess.run(
        [sys.executable, str(Path(__file__).resolve().parent / "damage.py"), sweep, str(limit), str(original),
         str(original.parent / "work.vorn"), str(start), str(stop)],
        capture_output=True, text=True, env=child_env(limit), timeout=timeout)
    assert result.returncode == 0, result.stdout + result.stderr
    variants, failures = map(int, result.stdout.split())
    return variants, failures


def run_child(script, *args, timeout=120):
    """Runs a script in a child interpreter with the tests' import path; it
    must print "ok"."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                            capture_output=True, text=True, env=env, timeout=timeout)
    assert (result.returncode, result.stdout.strip()) == (0, "ok"), result.stdout + result.stderr
