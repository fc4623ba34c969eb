"""The type stubs of the public modules: in step with the modules as built
(mypy's stubtest), and complete enough for the tour to pass a strict check."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy", reason="mypy is not installed")

ROOT = Path(__file__).resolve().parent.parent
ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")
PUBLIC = ["vorn_data_access." + name for name in ("access", "common", "qual", "quan", "converter", "exception")]


@pytest.fixture
def mypy_run(tmp_path):
    """Runs a mypy tool in a child interpreter on the tests' import path, with
    a config of its own and its cache in tmp_path, so that neither a user's
    config nor a cache in the source tree plays a part."""
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {tmp_path / 'cache'}\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("MYPYPATH", None)

    def run(module, *args):
        config_option = "--mypy-config-file" if module == "mypy.stubtest" else "--config-file"
        result = subprocess.run([sys.executable, "-m", module, config_option, str(config), *args],
                                capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
        return result.returncode, result.stdout + result.stderr

    return run


def test_stubs_match_the_modules(mypy_run):
    """Every public name of the modules is in the stubs and every name of the
    stubs is in the modules, with the same kind (class, property, method),
    enumeration values, and the signatures where the modules expose them."""
    code, out = mypy_run("mypy.stubtest", "--allowlist", str(ALLOWLIST), *PUBLIC)
    assert code == 0, out


def test_tour_type_checks_strictly(mypy_run):
    code, out = mypy_run("mypy", "--strict", str(ROOT / "examples" / "tour.py"))
    assert code == 0, out
