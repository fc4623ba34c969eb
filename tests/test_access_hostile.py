"""Damaged files: cut at every offset, or with a byte changed anywhere in the
header, the index blocks, the descriptions and the analyses' data. Opening
them and walking every analysis (spectra and profile spectra, TIC, BPC, XIC,
DAD chromatogram and max plot, SRM and analog chromatograms) may
only raise the package's or the runtime's ordinary errors: no crash, no hang,
no huge allocation, and no file left open.

The walk (damage.WHOLE_FILE) runs in a child interpreter with a limit on its
address space, so a crash or an attempt to allocate what a stored length
claims shows up as a failure of that child rather than of the test run."""

import datetime

import pytest

from sanitizer import run_sweep
from vornwriter import analyses as A
from vornwriter import dad as D
from vornwriter import encodings as enc
from vornwriter import files as F
from vornwriter import quan as Q
from vornwriter import records as R

WALK_MEMORY = 256 << 20


def sample(version, integrity, padding=b""):
    def desc(i):
        return R.measurement_description(
            "hash%d" % i, sample_name="S%d" % i, sample_id="ID-%d" % i, dilution_factor=1.5,
            measurement_date_time=datetime.datetime(2023, 1, 2, 3, 4, 5), instrument_manufacturer=6,
            supplemental_properties={"a": "1", "b": "2"})

    quan_flag = None if version >= (3, 6) else True
    cores = [R.acquisition_core_condition(ms_level=1, polarity=1, mass_range=(50.0, 500.0))]
    conditions = [R.acquisition_condition(internal_acquisition_core_condition_index=0)]
    ms = [A.spectrum([100.0, 100.5, 101.0], [1.0, 3.0, 2.0], retention_time=0.5, acquisition_condition_index=0,
                     tail=(6.0, 100.5, 3.0), tail_width="double" if version >= (3, 3) else "single",
                     profile=([100.0, 101.0], [2.0, 2.5])),
          A.spectrum(record=enc.spectrum_record([enc.spectrum_zstd([99.0, 100.2], [4.0, 1.0])]), retention_time=1.0,
                     acquisition_condition_index=0)]
    axis = D.axis(200.0, 10.0, 3)
    dad = [D.spectrum([1.0, 4.0, 2.0], retention_time=0.5), D.spectrum([1, 2, 3], D.INT, retention_time=1.0)]
    functions = [
        A.qual_function(ms, cores=cores, conditions=conditions),
        D.function(dad, axis),
        Q.srm("caffeine", 195.1, 138.0, [(0.1, 5.0), (0.2, 7.0)], leading_flag=quan_flag),
        Q.analog("pressure", [(0.0, 100.0)], leading_flag=quan_flag),
    ]
    return F.VornFile(version=version, user_info=b"info", integrity=F.Integrity() if integrity else None,
                      options=F.conversion_options(b"\x06\x04", b"\x02"), padding=padding,
                      measurements=[F.Measurement(desc(0), functions), F.Measurement(desc(1), functions[:1])])


def run_walker(tmp_path, f, start=0, stop=10**9):
    return run_sweep("whole_file", WALK_MEMORY, tmp_path / "original.vorn", start, stop, f.build(), timeout=300)


@pytest.mark.parametrize("version,integrity", [((3, 6, 1), False), ((3, 6, 1), True), ((3, 2, 0), False)])
def test_damaged_small_files(tmp_path, version, integrity):
    variants, failures = run_walker(tmp_path, sample(version, integrity))
    assert failures > variants // 2  # most damage is noticed


def test_damaged_windowed_file(tmp_path):
    """A file larger than one window: damage near the blocks at its end."""
    f = sample((3, 6, 0), False, padding=b"\x01" * 300000)
    size = len(f.build())
    run_walker(tmp_path, f, start=size - 700, stop=size)
    run_walker(tmp_path, f, start=0, stop=120)
