"""Objects the garbage collector has cleared: a finaliser or weak-reference
callback of the same collection may take one back and call it. It never
crashes and never passes for a valid object: each method and property
answers as a fresh object would, or raises ReferenceError."""

import subprocess
import sys
from pathlib import Path

import pytest

import clearedutil

HERE = Path(__file__).resolve().parent
CLASSES = sorted(clearedutil.factories())


def test_every_class_with_a_clear_slot_is_tried():
    from test_property_names import CLASSES as ALL
    slots = {clearedutil.name_of(cls) for cls in ALL if clearedutil.own_clear_slot(cls)}
    assert slots <= set(CLASSES)


@pytest.mark.parametrize("name", CLASSES)
def test_a_cleared_object_answers_or_raises_reference_error(name):
    # In a child interpreter: a crash there fails this test only.
    result = subprocess.run([sys.executable, str(HERE / "clearedutil.py"), name], capture_output=True, text=True,
                            timeout=120)
    assert (result.returncode, result.stdout.splitlines()[-1:]) == (0, ["done"]), result.stdout + result.stderr
    assert result.stdout.splitlines() == ["done"], result.stdout
