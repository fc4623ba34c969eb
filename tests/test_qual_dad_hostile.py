"""Damaged diode-array functions: a byte changed anywhere in a DAD function's
spectrum index block and spectrum records. Making the analysis, reading its
spectra, the chromatogram and the max plot may only raise the package's or
the runtime's ordinary errors: no crash, no hang, no huge allocation; and the
same open file then still gives the exact results of an undamaged DAD
function stored beside the damaged one.

The walk (damage.DAD_FUNCTIONS) runs in a child interpreter with a limit on
its address space, so a crash or an attempt to allocate what a stored count
claims shows up as a failure of that child rather than of the test run."""

import pytest

from sanitizer import run_sweep

from vornwriter import analyses as A
from vornwriter import dad as D
from vornwriter import encodings as enc
from vornwriter import files as F


def functions():
    """A DAD function with an axis (every segment form, raw frames so that
    damage reaches the payloads) and one without an axis."""
    axis = [200.0, 205.0, 210.0, 215.0, 220.0, 230.0]
    with_axis = D.function([
        D.spectrum([1.0, 4.0, 9.0, 3.0, 2.0], D.FLOAT, raw_frame=True, retention_time=0.5,
                   supplemental_properties={"a": "1"}),
        D.spectrum([7, 8, 9, 10, 11, 12, 13], D.SCALED_INT, 2, split=[3, 4], raw_frame=True, retention_time=1.0),
        D.spectrum([5, 6], D.LONG, raw_frame=True),
        D.spectrum([2, 2, 30, 1, 0, 5], forms=[D.INT, D.SCALED_LONG], split=[2, 4], power=1, raw_frame=True,
                   retention_time=1.5),
    ], axis, raw=True)
    without_axis = D.function([
        A.spectrum([201.0, 209.5, 231.0], [3.0, 1.0, 7.0], retention_time=0.25),
        A.spectrum(record=enc.spectrum_record([enc.spectrum_double([204.0, 212.0], [6.0, 2.0])]),
                   retention_time=2.0),
    ], raw=True)
    return [with_axis, without_axis]


def build(padding=b""):
    """Measurement 0 holds the functions that are damaged, measurement 1 an
    undamaged copy; returns the file and the byte range of measurement 0's
    function data."""
    fs = functions()
    f = F.VornFile(padding=padding, raw_frames=True,
                   measurements=[A.measurement(fs, "m0"), A.measurement(functions(), "m1")])
    data = f.build()
    first = data.index(fs[0].data)
    last = data.index(fs[1].data, first) + len(fs[1].data)
    return f, data, first, last


def test_damaged_dad_functions(tmp_path):
    _, data, first, last = build()
    variants, failures = run_sweep("dad_functions", 320 << 20, tmp_path / "original.vorn", first, last, data)
    assert variants == 5 * (last - first)
    assert failures > variants // 3  # most damage is noticed


@pytest.mark.parametrize("part", [0, 1])
def test_damaged_dad_functions_of_a_windowed_file(tmp_path, part):
    """The same functions beyond the first window of a large file (half of
    the bytes each)."""
    _, data, first, last = build(padding=b"\x01" * 300000)
    middle = (first + last) // 2
    run_sweep("dad_functions", 320 << 20, tmp_path / "original.vorn",
              *((first, middle) if part == 0 else (middle, last)), data)
