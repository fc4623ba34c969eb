"""The type stubs of the public modules: in step with the modules as built
(mypy's stubtest), accepting every public name the modules offer, and
complete enough for the tour to pass a strict check."""

import importlib
import os
import pkgutil
import subprocess
import sys
import types
from pathlib import Path

import pytest

import vorn_data_access

pytest.importorskip("mypy", reason="mypy is not installed")

ROOT = Path(__file__).resolve().parent.parent
ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")
# The public modules are those of the package whose names do not begin with
# an underscore, as found beside the package (a module added later is
# covered without editing a list).
PUBLIC = sorted("vorn_data_access." + info.name for info in pkgutil.iter_modules(vorn_data_access.__path__)
                if not info.name.startswith("_"))


def public_names(module_name):
    """The names a caller may import from a public module: those of dir()
    not beginning with an underscore, leaving out modules and the package's
    internal classes (defined in vorn_data_access._internal)."""
    module = importlib.import_module(module_name)
    names = []
    for name in dir(module):
        value = getattr(module, name)
        internal = (getattr(value, "__module__", None) or "").startswith("vorn_data_access._internal")
        if name.startswith("_") or isinstance(value, types.ModuleType) or internal:
            continue
        names.append(name)
    return names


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


def test_every_public_name_imports_strictly(mypy_run, tmp_path):
    """Each public name of each public module, imported by its own line, is
    accepted by a strict check: the stub declares or re-exports it."""
    lines = [f"from {module} import {name} as {module.rsplit('.', 1)[1]}_{name}"
             for module in PUBLIC for name in public_names(module)]
    assert lines
    imports = tmp_path / "imports.py"
    imports.write_text("\n".join(lines) + "\n")
    code, out = mypy_run("mypy", "--strict", str(imports))
    assert code == 0, out


def test_tour_type_checks_strictly(mypy_run):
    code, out = mypy_run("mypy", "--strict", str(ROOT / "examples" / "tour.py"))
    assert code == 0, out
