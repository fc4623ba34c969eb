"""Damaged spectrum index blocks and stored positions, and objects of one
file used from several threads: only Python exceptions, never a crash, a
hang or a huge allocation, and the file stays readable afterwards."""

import sys
import threading
import time

import pytest

from vorn_data_access.access import VornFile
from vorn_data_access.common import ValueRange
from vorn_data_access.exception import VornException
from vorn_data_access.qual import ChromatogramFilterOption
from sanitizer import run_sweep
from recordutil import OUTSIDE_OFFSETS, block_position, open_analysis, open_file, points
from vornwriter import analyses as an
from vornwriter import records as rec
from vornwriter import values as v


def good_function():
    return an.qual_function([an.spectrum([5.0], [6.0], retention_time=1.0)])


def still_readable(vf):
    """The file's last function reads correctly after a failure."""
    m = vf.get_measurement(0)
    a = m.get_qual_analysis(m.get_qual_analysis_count() - 1)
    assert points(a.get_spectrum(0)) == [(5.0, 6.0)]


# --- stored positions outside the file --------------------------------------------------


@pytest.mark.parametrize("where", ["far beyond", "at the end", "just before", "far before"])
def test_a_spectrum_position_outside_the_file(tmp_path, where):
    sp = [an.spectrum([1.0], [1.0], retention_time=1.0), an.spectrum([2.0], [2.0], retention_time=2.0)]
    vf = open_file(tmp_path, an.qual_function(sp), good_function(), name="probe.vorn")
    origin, size = block_position(vf) + 2, (tmp_path / "probe.vorn").stat().st_size
    position = {"far beyond": 10**12, "at the end": size, "just before": -1, "far before": -10**9}[where]
    sp[0].offset = position - origin  # the offsets' width does not depend on their values
    vf = open_file(tmp_path, an.qual_function(sp), good_function())
    a = vf.get_measurement(0).get_qual_analysis(0)
    message = "^Spectrum position %d is outside the file$" % position
    s = a.get_spectrum(0)
    for _ in range(2):
        # Read first elsewhere, so that a reader left in place would find a record.
        assert points(a.get_spectrum(1)) == [(2.0, 2.0)]
        with pytest.raises(VornException, match=message):
            s.get_spectrum_points()
    (ms1,) = a.unique_acquisition_conditions
    with pytest.raises(VornException, match=message):
        a.get_xic(ChromatogramFilterOption(ms1, ValueRange(0.0, 10.0)))
    assert len(a.get_tic(ms1)) == 2  # needs no record
    still_readable(vf)


def test_a_profile_position_outside_the_file(tmp_path):
    sp = [an.spectrum([1.0], [1.0], profile=([3.0], [4.0])), an.spectrum([2.0], [2.0], profile=([7.0], [8.0]))]
    sp[1].profile_offset = 1 << 40
    vf = open_file(tmp_path, an.qual_function(sp), good_function())
    a = vf.get_measurement(0).get_qual_analysis(0)
    assert [(p.x, p.intensity) for p in a.get_spectrum(0).get_profile_spectrum_points()] == [(3.0, 4.0)]
    with pytest.raises(VornException, match="^Profile spectrum position %d is outside the file$"
                       % (block_position(vf) + 2 + (1 << 40))):
        a.get_spectrum(1).get_profile_spectrum_points()
    assert points(a.get_spectrum(1)) == [(2.0, 2.0)]
    still_readable(vf)


@pytest.mark.parametrize("offset", OUTSIDE_OFFSETS)
@pytest.mark.parametrize("profile", [False, True])
def test_an_offset_at_either_end_of_64_bits(tmp_path, profile, offset):
    """The sum with the block's origin lies outside the file (for the largest
    offset, beyond 2^63 - 1): the analysis opens and only that record fails,
    as any other position outside the file does. The position, in the
    message and in the record, is the exact sum."""
    sp = [an.spectrum([1.0], [1.0], retention_time=1.0, profile=([3.0], [4.0])),
          an.spectrum([2.0], [2.0], retention_time=2.0, profile=([7.0], [8.0]))]
    if profile:
        sp[0].profile_offset = offset
    else:
        sp[0].offset = offset
    vf = open_file(tmp_path, an.qual_function(sp), good_function())
    a = vf.get_measurement(0).get_qual_analysis(0)
    position = block_position(vf) + 2 + offset
    record = a._QualAnalysis__spectrum_index_list[0]
    assert (record._SpectrumIndex__profile_position if profile else record._SpectrumIndex__position) == position
    s = a.get_spectrum(0)
    if profile:
        with pytest.raises(VornException, match="^Profile spectrum position %d is outside the file$" % position):
            s.get_profile_spectrum_points()
        assert points(s) == [(1.0, 1.0)]
    else:
        message = "^Spectrum position %d is outside the file$" % position
        with pytest.raises(VornException, match=message):
            s.get_spectrum_points()
        (ms1,) = a.unique_acquisition_conditions
        with pytest.raises(VornException, match=message):
            a.get_xic(ChromatogramFilterOption(ms1, ValueRange(0.0, 10.0)))
        assert [(p.x, p.intensity) for p in s.get_profile_spectrum_points()] == [(3.0, 4.0)]
    assert points(a.get_spectrum(1)) == [(2.0, 2.0)]
    still_readable(vf)


@pytest.mark.parametrize("offset", [10**9, -10**6])
def test_a_block_position_outside_the_file(tmp_path, offset):
    bad = an.qual_function([an.spectrum([1.0], [1.0])])
    bad.offset = offset
    vf = open_file(tmp_path, bad, good_function())
    m = vf.get_measurement(0)
    position = m._Measurement__qual_index_list[0]._FunctionIndex__position
    with pytest.raises(VornException, match="^Spectrum index block position %d is outside the file$" % position):
        m.get_qual_analysis(0)
    still_readable(vf)


# --- counts and offsets that do not fit ------------------------------------------------


def two_spectra():
    return [an.spectrum([1.0], [1.0], profile=([1.0], [1.0])), an.spectrum([2.0], [2.0], profile=([2.0], [2.0]))]


@pytest.mark.parametrize("options,error,message", [
    (dict(offsets=[30]), IndexError, "holds 1 offsets for its 2 spectra"),
    (dict(offsets=[]), IndexError, "holds 0 offsets for its 2 spectra"),
    (dict(profile_offsets=[30]), IndexError, "holds 1 profile offsets for its 2 spectra"),
    (dict(count=3, offsets=[30, 40, 50]), VornException, "holds 2 of its 3 spectrum descriptions"),
    (dict(count=0xFFFFFFFF), IndexError, "holds 2 offsets for its 4294967295 spectra"),
    (dict(count=0xFFFFFFFF, offsets=[0] * 3000), VornException, "holds 2 of its 4294967295 spectrum descriptions"),
])
def test_counts_and_offsets_that_do_not_fit(tmp_path, options, error, message):
    vf = open_file(tmp_path, an.qual_function(two_spectra(), **options), good_function())
    with pytest.raises(error, match=message):
        vf.get_measurement(0).get_qual_analysis(0)
    still_readable(vf)


def test_offsets_beyond_the_count_are_not_used(tmp_path):
    vf = open_file(tmp_path, an.qual_function(two_spectra(), count=1), good_function())
    a = vf.get_measurement(0).get_qual_analysis(0)
    assert a.get_spectra_count() == 1 and points(a.get_spectrum(0)) == [(1.0, 1.0)]


@pytest.mark.parametrize("descriptions", [
    rec.spectrum_description(retention_time=1.0)[:-3],          # cut inside the second record
    rec.spectrum_description(retention_time=1.0) + b"\xff\xff",  # no record where the second belongs
    rec.spectrum_description(retention_time=1.0) + v.string("x"),
])
def test_a_failure_inside_the_descriptions_leaves_the_reader_in_the_file(tmp_path, descriptions):
    vf = open_file(tmp_path, an.qual_function(two_spectra(), descriptions=descriptions), good_function())
    reader = vf._VornFile__reader
    with pytest.raises((VornException, IndexError, ValueError)):
        vf.get_measurement(0).get_qual_analysis(0)
    data = (tmp_path / "f.vorn").read_bytes()
    assert reader._QelFileReader__common_buffer == data
    assert reader._QelFileReader__get_absolute_position() == reader._QelFileReader__after_decompressd_position
    still_readable(vf)


# --- damage anywhere in the block, in a child interpreter -------------------------------


def sweep(tmp_path, function, descriptions=False):
    """Damages the function's spectrum index block and records, or (with
    `descriptions`) the function index block that holds its description with
    the stored conditions."""
    path = tmp_path / "original.vorn"
    an.write_functions(path, function, good_function(), raw_frames=True)
    with VornFile(str(path)) as vf:
        still_readable(vf)  # what the sweep then checks after each variant
        start = block_position(vf)
        end = vf.get_measurement(0)._Measurement__qual_index_list[1]._FunctionIndex__position
        if descriptions:
            start, end = vf.get_measurement(0)._Measurement__measurement_index._MeasurementIndex__position, start
    # Damage to the function index block can change which function is last:
    # the last one is not checked then.
    count, failures = run_sweep("ms_descriptions" if descriptions else "ms_first_function", 512 << 20, path, start,
                                end)
    assert failures > count // 4


def test_damaged_block_with_profiles_and_conditions_from_spectra(tmp_path):
    sp = [an.spectrum([100.0, 200.0], [1.0, 2.0], retention_time=1.0, ms_level=1, tail=(3.0, 200.0, 2.0),
                      profile=([100.0], [5.0]), supplemental_properties={"k": "v"}, product_indices=[1]),
          an.spectrum([150.0], [4.0], retention_time=2.0, ms_level=2, collision_energy=10.0,
                      profile=([150.0], [6.0]))]
    sweep(tmp_path, an.qual_function(sp, segments=[1, 1], profile_segments=[2]))


@pytest.mark.parametrize("descriptions", [False, True], ids=["block", "stored conditions"])
def test_damaged_block_with_stored_conditions(tmp_path, descriptions):
    cores = [rec.acquisition_core_condition(ms_level=1, mass_range=(100.0, 1000.0),
                                            vendor_specific_additional_condition=rec.vendor_condition(
                                                type=1, original_id=2, cone_voltage=40.0))]
    conds = [rec.acquisition_condition(internal_acquisition_core_condition_index=0, precursor_value=300.0)]
    sp = [an.spectrum([100.0], [1.0], retention_time=1.0, acquisition_condition_index=0),
          an.spectrum([120.0, 130.0], [1.0, 5.0], retention_time=1.5)]
    sweep(tmp_path, an.qual_function(sp, cores=cores, conditions=conds), descriptions)


# --- threads -------------------------------------------------------------------------


def in_threads(work, count):
    """Runs work(0) .. work(count - 1) in threads at once, switching between
    them as often as the interpreter can."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(k,)) for k in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)


def test_objects_of_one_file_used_from_several_threads(tmp_path):
    sp = [an.spectrum([100.0 + k for k in range(40)], [float(i + k) for k in range(40)], retention_time=0.1 * i,
                      ms_level=1 + i % 2, profile=([1.0], [float(i)]))
          for i in range(60)]
    # Two functions far apart in a file of several windows, so that every
    # read moves the reader's window.
    vf = open_file(tmp_path, an.qual_function(sp),
                   an.qual_function(sp, descriptions=None), padding=b"\x00" * 600000)
    m = vf.get_measurement(0)
    analyses = [m.get_qual_analysis(0), m.get_qual_analysis(1)]
    expected = [[points(a.get_spectrum(i)) for i in range(60)] for a in analyses]
    options = [ChromatogramFilterOption(c, ValueRange(110.0, 120.0)) for c in analyses[0].unique_acquisition_conditions]
    expected_xic = [[(p.spectrum_index, p.intensity) for p in x] for x in analyses[0].get_multiple_xic(options)]
    errors = []

    def work(seed):
        try:
            for round_ in range(30):
                a = analyses[(seed + round_) % 2]
                i = (seed * 7 + round_) % 60
                assert points(a.get_spectrum(i)) == expected[(seed + round_) % 2][i]
                assert a.get_spectrum(i).get_profile_spectrum_points()[0].intensity == float(i)
                got = [[(p.spectrum_index, p.intensity) for p in x] for x in analyses[0].get_multiple_xic(options)]
                assert got == expected_xic
                assert m.get_qual_analysis(round_ % 2).get_spectra_count() == 60
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    in_threads(work, 6)
    assert errors == []


def test_python_called_back_while_a_chromatogram_is_made(tmp_path):
    """A retention-time window whose contains_value lets other threads run,
    which read the analysis again and take its spectra meanwhile: the
    chromatograms answer from what they took before, and nothing breaks."""
    sp = [an.spectrum([100.0, 110.0], [1.0, float(i)], retention_time=float(i), tail=(float(i), 1.0, 2.0))
          for i in range(60)]
    a = open_analysis(tmp_path, sp)
    (ms1,) = a.unique_acquisition_conditions
    expected_tic = [(p.spectrum_index, p.intensity) for p in a.get_tic(ms1)]
    mz = ValueRange(105.0, 120.0)
    expected_xic = [(p.spectrum_index, p.intensity) for p in a.get_xic(ChromatogramFilterOption(ms1, mz))]
    stop = threading.Event()

    class Yielding:
        min, max = 0.0, 1000.0

        def contains_value(self, value):
            time.sleep(0)
            return True

    def meddle():
        while not stop.is_set():
            a._QualAnalysis__read()
            for i in range(0, 60, 7):
                a.get_spectrum(i).acquisition_condition
            a._QualAnalysis__spectrum_index_list

    others = [threading.Thread(target=meddle) for _ in range(2)]
    for t in others:
        t.start()
    try:
        for _ in range(3):
            (condition,) = a.unique_acquisition_conditions
            got = [(p.spectrum_index, p.intensity) for p in a.get_tic(condition, Yielding())]
            assert got == expected_tic
            option = ChromatogramFilterOption(condition, mz, Yielding())
            assert [(p.spectrum_index, p.intensity) for p in a.get_xic(option)] == expected_xic
    finally:
        stop.set()
        for t in others:
            t.join()



def test_spectra_taken_from_several_threads_always_have_their_condition(tmp_path):
    """Spectra whose conditions are made from their descriptions, taken for the
    first time by several threads at once: each answers its condition, never
    None, and every thread sees the same SpectrumIndex for one spectrum."""
    sp = [an.spectrum([100.0], [1.0], retention_time=float(i), ms_level=1 + i % 3) for i in range(300)]
    vf = open_file(tmp_path, an.qual_function(sp))
    m = vf.get_measurement(0)
    errors = []
    for _ in range(3):
        a = m.get_qual_analysis(0)
        seen = [[None] * 300 for _ in range(4)]

        def work(k):
            try:
                for j in range(300):
                    i = (j * 7 + k * 31) % 300
                    s = a.get_spectrum(i)
                    c = s.acquisition_condition
                    assert c is not None and c.ms_level == 1 + i % 3
                    seen[k][i] = s._Spectrum__spectrum_index
            except BaseException as exc:  # reported by the main thread
                errors.append(exc)

        in_threads(work, 4)
        assert errors == []
        assert all(seen[k][i] is seen[0][i] for k in range(4) for i in range(300))
