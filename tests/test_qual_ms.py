"""Qualitative MS analyses: the spectrum index block, the analysis and its
spectra, the unique acquisition conditions made from the spectra or from the
stored list, and the display texts."""

import os
import random
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

from vorn_data_access.access import VornFile
from vorn_data_access.common import PolarityTypes, SpectrumTypes, ValueRange
from vorn_data_access.exception import VornException
from vorn_data_access.qual import AcquisitionCondition, QualAnalysis, Spectrum
import allocfail
from recordutil import block_position, open_analysis, open_file, points
from sanitizer import UNDER_ASAN
from vornwriter import analyses as an
from vornwriter import encodings as enc
from vornwriter import records as rec

POS, NEG = PolarityTypes.POSITIVE, PolarityTypes.NEGATIVE


# --- the spectrum index block ------------------------------------------------------


@pytest.mark.parametrize("segments,profile_segments", [(None, None), ([1, 2, 0, 1], [3, 1]), ([4], [1, 1, 1, 1])])
@pytest.mark.parametrize("with_profile", [False, True])
def test_block_offsets_descriptions_and_profiles(tmp_path, segments, profile_segments, with_profile):
    spectra = [an.spectrum([100.0 + i, 200.0 + i], [float(i), 2.0 * i], retention_time=0.5 * i, ms_level=1,
                           profile=([50.0 + i], [9.0 + i]) if with_profile else None)
               for i in range(4)]
    options = dict(segments=segments)
    if with_profile:
        options["profile_segments"] = profile_segments
    vf = open_file(tmp_path, an.qual_function(spectra, has_profile=with_profile, **options))
    a = vf.get_measurement(0).get_qual_analysis(0)
    assert a.get_spectra_count() == 4
    origin = block_position(vf) + 2
    records = a._QualAnalysis__spectrum_index_list
    for i in range(4):
        s = a.get_spectrum(i)
        assert s.index == i and s.retention_time == 0.5 * i
        assert points(s) == [(100.0 + i, float(i)), (200.0 + i, 2.0 * i)]
        assert records[i]._SpectrumIndex__spectrum_description._InternalSpectrumDescription__index == i
        assert records[i]._SpectrumIndex__position > origin
        if with_profile:
            first = s.get_profile_spectrum_points()
            assert [(p.x, p.intensity) for p in first] == [(50.0 + i, 9.0 + i)]
            assert s.get_profile_spectrum_points() is not first and s.get_spectrum_points() is not first
            assert records[i]._SpectrumIndex__profile_position > records[3]._SpectrumIndex__position
        else:
            assert records[i]._SpectrumIndex__profile_position == 0
            for _ in range(2):
                with pytest.raises(Exception, match="^No profile spectrum$") as info:
                    s.get_profile_spectrum_points()
                assert type(info.value) is Exception


def test_spectra_without_a_profile_in_a_block_with_profiles(tmp_path):
    """Their stored offset points at file position 0, which means no
    profile, wherever the block stands in the file."""
    spectra = [an.spectrum([1.0], [1.0], retention_time=1.0),
               an.spectrum([2.0], [2.0], retention_time=2.0, profile=([5.0], [6.0])),
               an.spectrum([3.0], [3.0], retention_time=3.0)]
    vf = open_file(tmp_path, an.qual_function(spectra[:1]), an.qual_function(spectra))
    a = vf.get_measurement(0).get_qual_analysis(1)
    records = a._QualAnalysis__spectrum_index_list
    assert [r._SpectrumIndex__profile_position == 0 for r in records] == [True, False, True]
    assert [(p.x, p.intensity) for p in a.get_spectrum(1).get_profile_spectrum_points()] == [(5.0, 6.0)]
    for k in (0, 2):
        with pytest.raises(Exception, match="^No profile spectrum$"):
            a.get_spectrum(k).get_profile_spectrum_points()
        assert points(a.get_spectrum(k)) == [(k + 1.0, k + 1.0)]


def test_offsets_count_from_two_bytes_after_the_block(tmp_path):
    """Offset 0 is the count's marker byte; the stored offsets are added to
    the origin as they are, negative ones reaching back before the block."""
    record = an.points_record([1.0], [2.0])
    first = an.spectrum(record=record, retention_time=1.0)
    # The second spectrum points back at the first function's record.
    vf = open_file(tmp_path, an.qual_function([first]), an.qual_function([first, first]))
    m = vf.get_measurement(0)
    a0, a1 = m.get_qual_analysis(0), m.get_qual_analysis(1)
    target = a0._QualAnalysis__spectrum_index_list[0]._SpectrumIndex__position
    origin1 = block_position(vf, 1) + 2
    path = tmp_path / "g.vorn"
    an.write_functions(path, an.qual_function([first]),
                       an.qual_function([first, first], offsets=[0, target - origin1]))
    with VornFile(str(path)) as g:
        b = g.get_measurement(0).get_qual_analysis(1)
        assert b._QualAnalysis__spectrum_index_list[0]._SpectrumIndex__position == origin1
        assert points(b.get_spectrum(1)) == [(1.0, 2.0)]


def test_empty_block(tmp_path):
    a = open_analysis(tmp_path, [])
    assert a.get_spectra_count() == 0
    assert a.unique_acquisition_conditions == []
    assert str(a) == repr(a) == "[0] 0 spectra, 0 spectrum conditions"
    for rt in (0.0, float("nan")):
        with pytest.raises(Exception, match="^Index out of range$"):
            a.find_nearest_spectrum(rt)


def test_empty_block_keeps_the_stored_conditions(tmp_path):
    cores = [rec.acquisition_core_condition(ms_level=2), rec.acquisition_core_condition(ms_level=1)]
    conds = [rec.acquisition_condition(internal_acquisition_core_condition_index=k) for k in (0, 1)]
    a = open_analysis(tmp_path, [], cores=cores, conditions=conds)
    assert [c.ms_level for c in a.unique_acquisition_conditions] == [2, 1]
    assert str(a) == "[0] 0 spectra, 2 spectrum conditions"


# --- the analysis -----------------------------------------------------------------


def test_get_qual_analysis_picks_the_ms_functions_in_block_order(tmp_path):
    ms = lambda rt: an.qual_function([an.spectrum([1.0], [1.0], retention_time=rt)])
    vf = open_file(tmp_path, ms(1.0), an.dad_function([], wavelength_arr=[200.0]),
                   an.quan_function(detector_type=1), ms(2.0))
    m = vf.get_measurement(0)
    assert m.get_qual_analysis_count() == 2
    a = m.get_qual_analysis(1)
    assert a.index == 1 and a.get_spectrum(0).retention_time == 2.0
    for bad in (-1, 2, 2**70):
        with pytest.raises(Exception, match="^Index out of range$") as info:
            m.get_qual_analysis(bad)
        assert type(info.value) is Exception
    assert isinstance(m.get_qual_analysis(index=0), QualAnalysis)


def test_each_request_reads_anew(tmp_path):
    sp = [an.spectrum([1.0], [1.0], retention_time=1.0, supplemental_properties={"k": "v"})]
    vf = open_file(tmp_path, an.qual_function(sp, supplemental_properties={"Mode": "MS"}))
    m = vf.get_measurement(0)
    a, b = m.get_qual_analysis(0), m.get_qual_analysis(0)
    assert a is not b
    ra, rb = a._QualAnalysis__spectrum_index_list[0], b._QualAnalysis__spectrum_index_list[0]
    assert ra is not rb
    assert a.get_spectrum(0).acquisition_condition == b.get_spectrum(0).acquisition_condition
    # The function's dictionary is shared: it belongs to the measurement.
    assert a.supplemental_properties == {"Mode": "MS"}
    assert a.supplemental_properties is b.supplemental_properties is a.supplemental_properties


def test_spectra_and_their_metadata(tmp_path):
    sp = [an.spectrum([100.0, 101.0], [5.0, 6.0], retention_time=1.5, precursor_index=7, product_indices=[3, 4],
                      spectrum_type=SpectrumTypes.PROFILE, supplemental_properties={"Scan": "12"}),
          an.spectrum([], [])]
    a = open_analysis(tmp_path, sp)
    s, t = a.get_spectrum(0), a.get_spectrum(0)
    assert s is not t and s.index == 0
    assert (s.precursor_index, s.product_indices, s.spectrum_type) == (7, [3, 4], SpectrumTypes.PROFILE)
    assert s.product_indices is t.product_indices
    description = s._Spectrum__spectrum_index._SpectrumIndex__spectrum_description
    assert s.product_indices is description._InternalSpectrumDescription__product_indices
    assert s.spectrum_type is description._InternalSpectrumDescription__spectrum_type
    assert s.supplemental_properties == {"Scan": "12"}
    assert s.supplemental_properties is t.supplemental_properties
    first = s.get_spectrum_points()
    assert s.get_spectrum_points() is first
    first.append("mine")
    assert s.get_spectrum_points()[-1] == "mine"
    assert t.get_spectrum_points() is not first and points(t) == [(100.0, 5.0), (101.0, 6.0)]
    empty = a.get_spectrum(1)
    assert (empty.retention_time, empty.precursor_index, empty.product_indices) == (None, None, None)
    assert empty.spectrum_type == SpectrumTypes.NA
    assert empty.get_spectrum_points() == [] and empty.get_spectrum_points() is empty.get_spectrum_points()
    assert str(empty) == repr(empty) == "[1] 0 points"
    assert str(s) == "[0] 3 points"  # the caller's list, as kept
    for bad in (-1, 2):
        with pytest.raises(Exception, match="^Index out of range$"):
            a.get_spectrum(bad)


def test_spectrum_text_decodes_and_keeps_the_points(tmp_path):
    a = open_analysis(tmp_path, [an.spectrum([1.0, 2.0, 3.0], [1.0, 1.0, 1.0])])
    s = a.get_spectrum(0)
    assert s._Spectrum__spectrum_points is None
    assert repr(s) == "[0] 3 points"
    assert s._Spectrum__spectrum_points is s.get_spectrum_points()


def test_a_failed_decode_is_tried_again(tmp_path):
    bad = enc.spectrum_record([enc.symbol(99) + b"\x00"])
    a = open_analysis(tmp_path, [an.spectrum(record=bad), an.spectrum([1.0], [2.0])])
    s = a.get_spectrum(0)
    for _ in range(2):
        with pytest.raises((VornException, ValueError)):
            s.get_spectrum_points()
        assert s._Spectrum__spectrum_points is None
    assert points(a.get_spectrum(1)) == [(1.0, 2.0)]


@pytest.mark.parametrize("rts,target,expected", [
    ([1.0, 3.0], 2.0, 0),             # halfway: the first wins
    ([None, 5.0, 4.0], 4.4, 2),
    ([1.0, None, 2.0], -100, 0),
    ([float("inf"), 7.0], 1e308, 1),  # an infinite distance is never chosen
])
def test_find_nearest_spectrum(tmp_path, rts, target, expected):
    a = open_analysis(tmp_path, [an.spectrum([1.0], [1.0], retention_time=rt) for rt in rts])
    s = a.find_nearest_spectrum(target)
    assert s.index == expected and isinstance(s, Spectrum)


def test_find_nearest_of_nan_and_of_untimed_spectra(tmp_path):
    a = open_analysis(tmp_path, [an.spectrum([1.0], [1.0], retention_time=1.0)])
    with pytest.raises(Exception, match="^Index out of range$"):
        a.find_nearest_spectrum(float("nan"))
    with pytest.raises(TypeError):
        a.find_nearest_spectrum("1.0")
    # The argument is converted only when a spectrum has a time to compare it
    # with, as the diode-array analysis does.
    (tmp_path / "untimed").mkdir()
    untimed = open_analysis(tmp_path / "untimed", [an.spectrum([1.0], [1.0]), an.spectrum([2.0], [1.0])])
    with pytest.raises(Exception, match="^Index out of range$") as info:
        untimed.find_nearest_spectrum("no time is ever compared")
    assert type(info.value) is Exception


SEARCH_PROBE = textwrap.dedent("""
    import sys
    import allocfail
    from vorn_data_access.access import VornFile
    vf = VornFile(sys.argv[1])
    m = vf.get_measurement(0)
    a = m.get_dad_analysis(0) if sys.argv[2] == "dad" else m.get_qual_analysis(0)
    for target in (1234.5, 12345):
        a.find_nearest_spectrum(target)  # the spectrum's objects made once
        largest = allocfail.largest_allocation(lambda: a.find_nearest_spectrum(target))
        print(largest)
""")


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is found before a preloaded one")
@pytest.mark.parametrize("kind", ["ms", "dad"])
def test_find_nearest_spectrum_searches_the_spectra_where_they_are(tmp_path, kind):
    """The search walks the analysis's own spectra: no allocation of a call
    grows with their number (a copy of 20,000 retention times, or of the
    spectrum list, would ask for 160 kB or more; the call's own objects take
    less than 100 bytes each), with a float or an int to find."""
    if shutil.which("cc") is None:
        pytest.skip("no C compiler (cc) to build the allocation counter")
    record = an.points_record([1.0], [1.0])
    spectra = [an.spectrum(record=record, retention_time=0.01 * i) for i in range(20_000)]
    path = tmp_path / "many.vorn"
    an.write_functions(path, an.dad_function(spectra) if kind == "dad" else an.qual_function(spectra))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=str(allocfail.build_shim(tmp_path)),
               PYTHONMALLOC="malloc")
    out = subprocess.run([sys.executable, "-c", SEARCH_PROBE, str(path), kind], capture_output=True, text=True,
                         env=env, check=True, timeout=120).stdout.split()
    assert len(out) == 2 and all(int(largest) < 4096 for largest in out), out


def test_refused_construction_and_read_only_properties(tmp_path):
    for cls in (QualAnalysis, Spectrum):
        with pytest.raises(Exception, match="^Inaccessible due to protection level$") as info:
            cls()
        assert type(info.value) is Exception
        with pytest.raises(TypeError):
            cls(1)
    a = open_analysis(tmp_path, [an.spectrum([1.0], [1.0], retention_time=1.0)])
    s = a.get_spectrum(0)
    for obj, name in [(a, "index"), (a, "unique_acquisition_conditions"), (a, "supplemental_properties"),
                      (s, "index"), (s, "retention_time"), (s, "acquisition_condition")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, None)


def test_analysis_and_spectrum_text(tmp_path):
    sp = [an.spectrum([1.0] * k, [1.0] * k, retention_time=float(k), ms_level=k % 2 + 1) for k in range(3)]
    vf = open_file(tmp_path, an.qual_function(sp), an.qual_function(sp[:1]))
    m = vf.get_measurement(0)
    assert str(m.get_qual_analysis(0)) == "[0] 3 spectra, 2 spectrum conditions"
    assert repr(m.get_qual_analysis(1)) == "[1] 1 spectra, 1 spectrum conditions"
    assert str(m.get_qual_analysis(0).get_spectrum(2)) == "[2] 2 points"


def test_texts_show_the_index_as_its_str_gives_it(tmp_path):
    """The index is written as str() gives it, also a text without a UTF-8
    form and one of an index that is no plain int."""

    class Odd(int):
        def __str__(self):
            return "\ud800"

    vf = open_file(tmp_path, an.qual_function([an.spectrum([1.0], [2.0], retention_time=1.0)]))
    a = vf.get_measurement(0).get_qual_analysis(0)
    assert str(a.get_spectrum(Odd(0))) == "[\ud800] 1 points"
    assert str(a.get_spectrum(False)) == "[False] 1 points"
    made = QualAnalysis._QualAnalysis__create_instance(a._QualAnalysis__function_index, Odd(0))
    assert repr(made) == "[\ud800] 1 spectra, 1 spectrum conditions"


# --- conditions made from the spectra ------------------------------------------------


CONDITIONS = {"ms1": dict(ms_level=1), "ms2": dict(ms_level=2), "ms2ce10": dict(ms_level=2, collision_energy=10.0),
              "ms2ce20": dict(ms_level=2, collision_energy=20.0)}


@pytest.mark.parametrize("order", [["ms2ce20", "ms1", "ms2ce10", "ms2"], ["ms2", "ms2ce10", "ms1", "ms2ce20"],
                                   ["ms2ce10", "ms2ce20", "ms2", "ms1", "ms2ce10"]])
def test_conditions_from_spectra_are_sorted(tmp_path, order):
    sp = [an.spectrum([1.0], [1.0], retention_time=1.0, polarity=POS, **CONDITIONS[k]) for k in order]
    a = open_analysis(tmp_path, sp)
    assert [(c.ms_level, c.collision_energy) for c in a.unique_acquisition_conditions] == [
        (1, None), (2, None), (2, 10.0), (2, 20.0)]
    assert a.unique_acquisition_conditions is a.unique_acquisition_conditions


def test_negative_follows_positive_of_the_same_level(tmp_path):
    sp = [an.spectrum([1.0], [1.0], ms_level=2, polarity=NEG),
          an.spectrum([1.0], [1.0], ms_level=2, polarity=POS, collision_energy=50.0),
          an.spectrum([1.0], [1.0], ms_level=1, polarity=NEG),
          an.spectrum([1.0], [1.0], polarity=PolarityTypes.BOTH)]
    a = open_analysis(tmp_path, sp)
    assert [(c.ms_level, c.polarity) for c in a.unique_acquisition_conditions] == [
        (1, NEG), (1, PolarityTypes.BOTH), (2, POS), (2, NEG)]


def test_equal_conditions_from_spectra(tmp_path):
    sp = [an.spectrum([1.0], [1.0], ms_level=1, mass_range=(100.0, 1000.0), is_profile_spectrum_measured=True)
          for _ in range(3)]
    a = open_analysis(tmp_path, sp)
    (only,) = a.unique_acquisition_conditions
    held = [a.get_spectrum(i).acquisition_condition for i in range(3)]
    assert held[0] is only  # the first one made is the one listed
    assert held[1] is not only and held[2] is not held[1]
    assert held[1] == only and hash(held[1]) == hash(only)
    assert only.original_measured_spectrum_type == SpectrumTypes.PROFILE
    assert only.mass_range == ValueRange(100.0, 1000.0)
    assert a.get_spectrum(0).acquisition_condition is a.get_spectrum(0).acquisition_condition


ORDER_PROBE = textwrap.dedent("""
    import sys
    from vorn_data_access.access import VornFile
    a = VornFile(sys.argv[1]).get_measurement(0).get_qual_analysis(0)
    print(";".join(str(c) for c in a.unique_acquisition_conditions))
""")


def test_unique_order_of_equal_keys_is_first_seen_in_every_process(tmp_path):
    """Conditions with the same sort key (only their mass ranges and vendor
    conditions differ) keep the order in which the spectra show them, whatever
    the interpreter's string hashing."""
    sp = [an.spectrum([1.0], [1.0], ms_level=1, polarity=POS, mass_range=(float(k), 500.0))
          for k in (30, 10, 20, 10, 40)]
    sp.append(an.spectrum([1.0], [1.0], ms_level=1, polarity=POS, cone_voltage=20.0,
                          supplemental_properties={"ConeVoltage": "x"}))
    path = tmp_path / "f.vorn"
    an.write_functions(path, an.qual_function(sp))
    outputs = set()
    for seed in ("0", "1", "12345", "random"):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONHASHSEED=seed)
        out = subprocess.run([sys.executable, "-c", ORDER_PROBE, str(path)], capture_output=True, text=True,
                             env=env, check=True).stdout.strip()
        outputs.add(out)
    assert len(outputs) == 1
    (text,) = outputs
    assert text.split(";")[:4] == ["MS1+, [Mass Range] %s to 500.00000" % f for f in
                                   ("30.00000", "10.00000", "20.00000", "40.00000")]


def test_conditions_from_spectra_with_vendor_voltages(tmp_path):
    sp = [an.spectrum([1.0], [1.0], cone_voltage=30.0, supplemental_properties={"FragmentorVoltage": "30"}),
          an.spectrum([1.0], [1.0], supplemental_properties={"ConeVoltage": "0"})]
    a = open_analysis(tmp_path, sp)
    # Without a stored cone voltage the description gives the integer 0, of
    # which the vendor condition takes nothing.
    texts = sorted(str(c) for c in a.unique_acquisition_conditions)
    assert texts == ["MS1; Agilent|MassHunter: [Fragmentor Voltage] 30", "MS1; Waters|MassLynx"]


NAN = float("nan")


def test_distinct_cone_voltages_give_as_many_conditions(tmp_path):
    """Spectra that differ in their cone voltage alone (under a vendor voltage
    key) each give a condition of their own; equal voltages share one, the
    zero of either sign being one voltage, and a NaN voltage is equal to
    none (its condition takes only the spectrum it was made from)."""
    voltages = [float(k // 2) for k in range(3000)] + [0.0, -0.0, NAN, NAN]
    record = an.points_record([1.0], [1.0])
    sp = [an.spectrum(record=record, retention_time=float(i), cone_voltage=v,
                      supplemental_properties={"ConeVoltage": ""}) for i, v in enumerate(voltages)]
    a = open_analysis(tmp_path, sp)
    unique = a.unique_acquisition_conditions
    assert len(unique) == 1502
    tics = {}
    for c in unique[::97] + unique[-2:]:
        (waters,) = c.additional_conditions
        tics[waters.cone_voltage] = [p.spectrum_index for p in a.get_tic(c)]
    assert [tics.pop(v) for v in (0.0, 97.0)] == [[0, 1, 3000, 3001], [194, 195]]
    assert sorted(tics.pop(v) for v in list(tics) if v != v) == [[3002], [3003]]
    assert all(tic == [2 * v, 2 * v + 1] for v, tic in tics.items())


KEY_FIELDS = dict(
    ms_level=[None, 1, 2], polarity=[None, POS, NEG], collision_energy=[None, 0.0, -0.0, 10.0, NAN],
    precursor_value=[None, 400.5, 0.0], mass_range=[None, (100.0, 1000.0), (100.0, 2000.0)],
    precursor_range=[None, (1.0, 2.0), (1.0, 3.0)], is_profile_spectrum_measured=[None, True, False],
    cone_voltage=[None, 0.0, -0.0, 20.0, 30.0])
VOLTAGE_KEYS = [(), ("ConeVoltage",), ("FragmentorVoltage",), ("In-SourceCID",), ("ConeVoltage", "In-SourceCID"),
                ("Other",)]


def test_spectra_share_a_condition_exactly_when_their_conditions_are_equal(tmp_path):
    """The analysis groups spectra by what decides their conditions: over
    every field that does (each varied alone, and all of them at random),
    the spectra a condition's TIC takes are exactly those whose own
    conditions equal it, and the unique list holds one condition per class
    of equal ones. (A NaN cone voltage: the test above.)"""
    rng = random.Random(5)
    plain = dict(ms_level=2, polarity=POS, collision_energy=10.0, cone_voltage=20.0)
    fields = [dict(plain, **{name: value}) for name, values in KEY_FIELDS.items() for value in values]
    keys = [("ConeVoltage",)] * len(fields) + VOLTAGE_KEYS
    fields += [plain] * len(VOLTAGE_KEYS)
    for _ in range(300):
        fields.append({name: rng.choice(values) for name, values in KEY_FIELDS.items()})
        keys.append(rng.choice(VOLTAGE_KEYS))
    record = an.points_record([1.0], [1.0])
    sp = [an.spectrum(record=record, retention_time=float(i), supplemental_properties={k: "" for k in key},
                      **f) for i, (f, key) in enumerate(zip(fields, keys))]
    m = open_file(tmp_path, an.qual_function(sp)).get_measurement(0)
    a = m.get_qual_analysis(0)
    # The spectra's own conditions, made from another analysis's descriptions.
    own = [AcquisitionCondition(s._SpectrumIndex__spectrum_description)
           for s in m.get_qual_analysis(0)._QualAnalysis__spectrum_index_list]
    classes = []
    for c in own:
        if not any(c == first for first in classes):
            classes.append(c)
    unique = a.unique_acquisition_conditions
    assert len(unique) == len(classes)
    for c in unique:
        assert [p.spectrum_index for p in a.get_tic(c)] == [i for i, o in enumerate(own) if o == c]


# --- stored conditions ---------------------------------------------------------------


def stored(ms_levels, links=None, **condition_fields):
    cores = [rec.acquisition_core_condition(ms_level=k, polarity=POS) for k in ms_levels]
    links = range(len(ms_levels)) if links is None else links
    conds = [rec.acquisition_condition(internal_acquisition_core_condition_index=k, **condition_fields)
             for k in links]
    return dict(cores=cores, conditions=conds)


def test_stored_conditions_keep_their_order_and_are_shared(tmp_path):
    sp = [an.spectrum([1.0], [1.0], acquisition_condition_index=k, ms_level=9) for k in (1, 0, 1, -1)]
    a = open_analysis(tmp_path, sp, **stored([3, 1, 2]))
    unique = a.unique_acquisition_conditions
    assert [c.ms_level for c in unique] == [3, 1, 2]  # stored order, unused one included
    held = [a.get_spectrum(i).acquisition_condition for i in range(4)]
    assert held[0] is unique[1] and held[1] is unique[0] and held[2] is unique[1] and held[3] is unique[2]


def test_stored_index_defaults_to_the_first_condition(tmp_path):
    a = open_analysis(tmp_path, [an.spectrum([1.0], [1.0])], **stored([5, 6]))
    assert a.get_spectrum(0).acquisition_condition is a.unique_acquisition_conditions[0]


@pytest.mark.parametrize("index,levels", [(2, [1, 2]), (-3, [1, 2]), (0, [])])
def test_stored_index_outside_the_list(tmp_path, index, levels):
    vf = open_file(tmp_path, an.qual_function([an.spectrum([1.0], [1.0], acquisition_condition_index=index)],
                                              **stored(levels)),
                   an.qual_function([an.spectrum([1.0], [1.0])]))
    m = vf.get_measurement(0)
    with pytest.raises(IndexError):
        m.get_qual_analysis(0)
    assert m.get_qual_analysis(1).get_spectra_count() == 1


def test_a_condition_without_its_core_reads_as_an_empty_core(tmp_path):
    """A stored list without a core-condition list: the function still opens,
    with the conditions an empty core gives."""
    conds = [rec.acquisition_condition(precursor_value=400.5)]
    a = open_analysis(tmp_path, [an.spectrum([1.0], [1.0], retention_time=1.0)], conditions=conds)
    (c,) = a.unique_acquisition_conditions
    assert (c.ms_level, c.polarity, c.collision_energy, c.mass_range) == (1, PolarityTypes.NA, None, None)
    assert c.original_measured_spectrum_type == SpectrumTypes.NA and c.additional_conditions == []
    assert c.precursor_value == 400.5
    assert str(c) == "MS1, [Precursor Value] 400.5"
    assert a.get_spectrum(0).acquisition_condition is c


def test_stored_conditions_with_vendor_and_scan_records(tmp_path):
    core = rec.acquisition_core_condition(
        ms_level=2, polarity=POS, collision_energy=25.0,
        vendor_specific_additional_condition=rec.vendor_condition(type=4, original_id=3, cone_voltage=35.0),
        triple_q_scan_condition=rec.triple_q_condition(type=1, target_mz=500.25, q3_range=(50.0, 600.0)))
    a = open_analysis(tmp_path, [an.spectrum([1.0], [1.0])], cores=[core],
                      conditions=[rec.acquisition_condition(internal_acquisition_core_condition_index=0)])
    (c,) = a.unique_acquisition_conditions
    assert str(c) == ("MS2+, [Collision Energy] 25.0; Waters|MassLynx: [Function Number] 3, [Cone Voltage] 35; "
                      "Product Ion Scan: [Precursor Ion m/z] 500.25, [Q3 Range] 50.00000 to 600.00000")
    assert AcquisitionCondition(a._QualAnalysis__function_index._FunctionIndex__function_description
                                ._FunctionDescription__qual_description
                                ._QualDescription__unique_acquisition_condition_list[0]) == c
    # The analysis's condition holds the very range its record shows.
    q = a._QualAnalysis__function_index._FunctionIndex__function_description._FunctionDescription__qual_description
    (stored_core,) = q._QualDescription__unique_acquisition_core_condition_list
    scan = stored_core._InternalAcquisitionCoreCondition__triple_q_scan_condition
    (scan_condition,) = [x for x in c.additional_conditions if hasattr(x, "q3_range")]
    assert scan_condition.q3_range is scan._TripleQScanCondition__q3_range


def test_many_stored_conditions_each_take_their_records_objects(tmp_path):
    """A data-dependent run stores a condition per precursor, each with a core
    of its own: every condition opens, made of its own record's objects, and
    each record links the core at the place its index names (counted from
    the end when negative), the very object of the core list."""
    n = 20_000
    cores = [rec.acquisition_core_condition(ms_level=2, polarity=POS, mass_range=(float(k), k + 0.5))
             for k in range(n)]
    links = [j - n if j % 3 == 0 else n - 1 - j for j in range(n)]
    conds = [rec.acquisition_condition(internal_acquisition_core_condition_index=k, precursor_value=100.0 + j,
                                       precursor_range=(float(j), j + 1.0))
             for j, k in enumerate(links)]
    sp = [an.spectrum([1.0], [1.0], acquisition_condition_index=j, ms_level=2) for j in range(0, n, 999)]
    a = open_analysis(tmp_path, sp, cores=cores, conditions=conds)
    unique = a.unique_acquisition_conditions
    q = a._QualAnalysis__function_index._FunctionIndex__function_description._FunctionDescription__qual_description
    core_list = q._QualDescription__unique_acquisition_core_condition_list
    records = q._QualDescription__unique_acquisition_condition_list
    assert len(unique) == len(records) == n
    for j, (c, record) in enumerate(zip(unique, records)):
        core = core_list[links[j] % n]
        assert record._InternalAcquisitionCondition__internal_acquisition_core_condition is core
        # The analysis's condition and the description's list share the
        # record's object, and the core's.
        assert c.precursor_range is record._InternalAcquisitionCondition__precursor_range
        assert c.mass_range is core._InternalAcquisitionCoreCondition__mass_range
        assert (c.precursor_value, c.mass_range.min) == (100.0 + j, links[j] % n)
    assert [a.get_spectrum(i).acquisition_condition for i in range(len(sp))] == [unique[j] for j in range(0, n, 999)]


# --- a bad block position ----------------------------------------------------------------


def test_another_symbol_where_the_block_begins(tmp_path):
    bad = an.spectrum_index_block([an.spectrum([1.0], [1.0])])
    bad = enc.symbol(33) + bad[2:]
    vf = open_file(tmp_path, an.qual_function([], block=bad), an.qual_function([an.spectrum([1.0], [7.0])]))
    m = vf.get_measurement(0)
    with pytest.raises(VornException, match="^Vorn symbol error$"):
        m.get_qual_analysis(0)
    assert points(m.get_qual_analysis(1).get_spectrum(0)) == [(1.0, 7.0)]


def test_conditions_from_spectra_collapse_by_their_own_equality(tmp_path):
    """Spectra whose stored fields differ but whose conditions are equal share
    one class; a condition holding NaN equals nothing, not even itself."""
    nan = float("nan")
    sp = [an.spectrum([1.0], [1.0], retention_time=1.0, ms_level=2, collision_energy=0.0),
          an.spectrum([1.0], [1.0], retention_time=2.0, ms_level=2, collision_energy=-0.0, cone_voltage=5.0),
          an.spectrum([1.0], [1.0], retention_time=3.0, collision_energy=nan),
          an.spectrum([1.0], [1.0], retention_time=4.0, collision_energy=nan),
          an.spectrum([1.0], [1.0], retention_time=5.0)]
    sp.append(an.spectrum([1.0], [1.0], retention_time=6.0, ms_level=1))  # no MS level stored above: 1
    a = open_analysis(tmp_path, sp)
    unique = a.unique_acquisition_conditions
    assert [str(c) for c in unique] == ["MS1", "MS1, [Collision Energy] nan", "MS1, [Collision Energy] nan",
                                        "MS2, [Collision Energy] 0.0"]
    assert [p.spectrum_index for p in a.get_tic(unique[0])] == [4, 5]
    assert [p.spectrum_index for p in a.get_tic(unique[3])] == [0, 1]
    assert a.get_tic(unique[1]) == [] and a.get_tic(unique[2]) == []
    assert a.get_spectrum(2).acquisition_condition is unique[1]
    assert a.get_spectrum(3).acquisition_condition is unique[2]


def test_module_takes_its_names_from_the_modules_it_stands_on():
    import sys as host_sys

    from vorn_data_access import common, qual
    from vorn_data_access._internal import _description, _enum, _index, _reader

    expected = {"VornSymbols": _enum.VornSymbols, "SpectrumIndex": _index.SpectrumIndex,
                "InternalAcquisitionCondition": _description.InternalAcquisitionCondition,
                "InternalSpectrumDescription": _description.InternalSpectrumDescription,
                "VendorSpecificAdditionalConditionTypes": _enum.VendorSpecificAdditionalConditionTypes,
                "TripleQScanTypes": _enum.TripleQScanTypes,
                "VendorSpecificAdditionalCondition": _description.VendorSpecificAdditionalCondition,
                "XicInfo": _reader.XicInfo, "SpectrumBasedChromatogramPoint": common.SpectrumBasedChromatogramPoint,
                "ValueRange": common.ValueRange, "PolarityTypes": common.PolarityTypes,
                "SpectrumTypes": common.SpectrumTypes, "sys": host_sys}
    for name, value in expected.items():
        assert getattr(qual, name) is value, name
    for name in ("QualAnalysis", "DADAnalysis", "Spectrum", "DADSpectrum", "AcquisitionCondition",
                 "ChromatogramFilterOption"):
        assert getattr(qual, name).__module__ == "vorn_data_access.qual"


def test_a_block_written_by_hand(tmp_path):
    """Two spectra, no profile offsets, the offsets in one segment: the
    block's bytes spelled out rather than written by the fixture writer."""
    from vornwriter import files

    def double(x):
        return b"\xc7" + struct.pack("<d", x)

    # Retention time (property 4) and the tail flag with total ion current,
    # base peak m/z and intensity; then a record with nothing in it.
    descriptions = (bytes.fromhex("801e") + b"\x04" + double(1.25) + b"\x3f" + double(9.0) + double(150.0)
                    + double(4.0) + bytes.fromhex("801f") + bytes.fromhex("801e") + b"\x3e" + bytes.fromhex("801f"))
    frame = files.raw_zstd_frame(descriptions)
    first = an.points_record([150.0], [4.0])
    second = an.points_record([1.0, 2.0], [3.0, 5.0])
    head_len = 5 + 1 + (2 + 5 + 16) + (5 + len(frame)) + 2  # count, flag, offsets, block, end symbol
    block = (bytes.fromhex("8020") + bytes.fromhex("c302000000") + b"\x3e"
             + bytes.fromhex("e401c210000000") + struct.pack("<qq", head_len, head_len + len(first))
             + b"\xc2" + struct.pack("<i", len(frame)) + frame + bytes.fromhex("8021"))
    a = open_analysis(tmp_path, [], block=block + first + second)
    assert a.get_spectra_count() == 2
    s0, s1 = a.get_spectrum(0), a.get_spectrum(1)
    assert (s0.retention_time, points(s0)) == (1.25, [(150.0, 4.0)])
    assert (s1.retention_time, points(s1)) == (None, [(1.0, 3.0), (2.0, 5.0)])
    (c,) = a.unique_acquisition_conditions
    tic = [(p.spectrum_index, p.retention_time, p.intensity, p.base_x_value) for p in a.get_tic(c)]
    assert tic == [(0, 1.25, 9.0, 150.0)]
    assert [(p.intensity, p.base_x_value) for p in a.get_bpc(c)] == [(4.0, 150.0)]
