"""Total-ion, base-peak and extracted-ion chromatograms of qualitative MS
analyses, checked against a plain Python computation over the descriptions
and the decoded points."""

import random

import pytest

from vorn_data_access.common import PolarityTypes, ValueRange
from vorn_data_access.exception import VornException
from vorn_data_access.qual import AcquisitionCondition, ChromatogramFilterOption, WatersMassLynxCondition
from recordutil import field, open_analysis, open_file
from vornwriter import analyses as an
from vornwriter import encodings as enc
from vornwriter import records as rec

MAX = 1.7976931348623157e308
LEVELS = [dict(ms_level=1), dict(ms_level=2, collision_energy=10.0), dict(ms_level=2, collision_energy=20.0)]


def description(a, i):
    return a._QualAnalysis__spectrum_index_list[i]._SpectrumIndex__spectrum_description


def as_tuples(chromatogram):
    return [(p.spectrum_index, p.retention_time, p.intensity, p.base_x_value) for p in chromatogram]


# --- the straightforward computations ------------------------------------------------


def expected_stored(a, condition, window, intensity_field):
    out = []
    for i in range(a.get_spectra_count()):
        d = description(a, i)
        rt = field(d, "retention_time")
        if rt is None or not (field(d, "acquisition_condition") == condition):
            continue
        if window is not None and not window.contains_value(rt):
            continue
        out.append((field(d, "index"), rt, float(field(d, intensity_field)), float(field(d, "base_peak_mz"))))
    return out


def expected_xic(a, option):
    out = []
    window = option.retention_time_range
    lo, hi = option.extract_mz_range.min, option.extract_mz_range.max
    for i in range(a.get_spectra_count()):
        d = description(a, i)
        rt = field(d, "retention_time")
        if rt is None or not (option.acquisition_condition == field(d, "acquisition_condition")):
            continue
        if window is not None and not window.contains_value(rt):
            continue
        base_peak, base_mz, total = -MAX, 0.0, 0.0
        for p in a.get_spectrum(i).get_spectrum_points():
            if p.x < lo:
                continue
            if p.x > hi:
                break
            total += p.intensity
            if p.intensity > base_peak:
                base_peak, base_mz = p.intensity, p.x
        out.append((i, rt, total, base_mz))
    return out


# --- a random analysis -------------------------------------------------------------------


def random_spectra(rng, n, stored_index=False, unsorted_every=0):
    spectra = []
    for i in range(n):
        k = rng.randrange(len(LEVELS))
        xs = sorted(rng.choice([100.0, 100.25, 100.5, 101.0, 150.0, 200.0, 200.5, 300.0, 450.75])
                    for _ in range(rng.randrange(0, 12)))
        if unsorted_every and i % unsorted_every == 0:
            rng.shuffle(xs)
        ys = [float(rng.choice([0, 1, 2, 2, 5, 10, 1000])) for _ in xs]
        rt = None if rng.random() < 0.15 else round(0.25 * i, 2)
        tail = None if rng.random() < 0.2 else (rng.uniform(0, 1e6), rng.choice(xs or [0.0]), rng.uniform(0, 1e4))
        fields = dict(LEVELS[k], polarity=PolarityTypes.POSITIVE)
        if stored_index:
            fields = dict(acquisition_condition_index=k)
        record = enc.spectrum_record([enc.spectrum_zstd(xs, ys)]) if i % 3 else an.points_record(xs, ys)
        spectra.append(an.spectrum(record=record, retention_time=rt, tail=tail, **fields))
    return spectra


def stored_conditions():
    cores = [rec.acquisition_core_condition(polarity=PolarityTypes.POSITIVE, **lv) for lv in LEVELS]
    return dict(cores=cores,
                conditions=[rec.acquisition_condition(internal_acquisition_core_condition_index=k) for k in range(3)])


@pytest.fixture(params=["from spectra", "stored"])
def analysis(request, tmp_path):
    rng = random.Random(7)
    stored = request.param == "stored"
    extra = stored_conditions() if stored else {}
    return open_analysis(tmp_path, random_spectra(rng, 60, stored_index=stored, unsorted_every=7), **extra)


class Window:
    """A retention-time window that is not a ValueRange: used through its
    min, max and contains_value."""

    def __init__(self, lo, hi):
        self.min, self.max = lo, hi

    def contains_value(self, value):
        return self.min <= value <= self.max


WINDOWS = [None, ValueRange(2.0, 9.5), ValueRange(0.25, 0.25), ValueRange(20.0, 30.0), Window(3.0, 7.75)]


@pytest.mark.parametrize("window", WINDOWS)
def test_tic_and_bpc_equal_the_plain_computation(analysis, window):
    for condition in analysis.unique_acquisition_conditions:
        tic = as_tuples(analysis.get_tic(condition, window))
        assert tic == expected_stored(analysis, condition, window, "current_total_ion")
        assert as_tuples(analysis.get_bpc(condition, retention_time_range=window)) == expected_stored(
            analysis, condition, window, "base_peak_intensity")
    assert sum(len(analysis.get_tic(c)) for c in analysis.unique_acquisition_conditions) == sum(
        field(description(analysis, i), "retention_time") is not None for i in range(analysis.get_spectra_count()))


def test_tic_selection_edges(tmp_path):
    sp = [an.spectrum([1.0], [1.0], retention_time=1.0, tail=(10.0, 100.5, 3.0)),
          an.spectrum([1.0], [1.0], tail=(20.0, 1.0, 1.0)),           # no retention time
          an.spectrum([1.0], [1.0], retention_time=2.0),              # no stored values
          an.spectrum([1.0], [1.0], retention_time=3.0, ms_level=2, tail=(5.0, 5.0, 5.0))]
    a = open_analysis(tmp_path, sp)
    ms1 = a.get_spectrum(0).acquisition_condition
    assert as_tuples(a.get_tic(ms1)) == [(0, 1.0, 10.0, 100.5), (2, 2.0, 0.0, 0.0)]
    assert as_tuples(a.get_bpc(ms1, None)) == [(0, 1.0, 3.0, 100.5), (2, 2.0, 0.0, 0.0)]
    assert as_tuples(a.get_tic(ms1, ValueRange(1.0, 0.5))) == [(0, 1.0, 10.0, 100.5)]
    assert a.get_tic(None) == [] and a.get_bpc("MS1") == []
    # Conditions compare by value: one made anew from a description matches.
    assert len(a.get_tic(AcquisitionCondition(description(a, 3)))) == 1


def test_chromatograms_follow_a_condition_stored_into_a_description(tmp_path):
    a = open_analysis(tmp_path, [an.spectrum([1.0], [1.0], retention_time=float(i)) for i in range(3)])
    other = AcquisitionCondition(None)  # an empty stored condition: MS1 with no polarity
    description(a, 1)._InternalSpectrumDescription__acquisition_condition = other
    (ms1,) = a.unique_acquisition_conditions
    assert [p.spectrum_index for p in a.get_tic(ms1)] == [0, 2]
    assert [p.spectrum_index for p in a.get_tic(other)] == [1]


def test_chromatograms_follow_conditions_changed_by_the_caller(tmp_path):
    """Each spectrum of a function without stored conditions holds a condition
    of its own; a caller who changes one (its additional list, or the object
    initialised again) makes it unequal to the others, and the chromatograms
    compare every spectrum's condition as it is now."""
    sp = [an.spectrum([100.0], [1.0], retention_time=float(i), tail=(float(i), 1.0, 2.0)) for i in range(5)]
    a = open_analysis(tmp_path, sp)
    (first,) = a.unique_acquisition_conditions
    pristine = a.get_spectrum(4).acquisition_condition
    a.get_spectrum(1).acquisition_condition.additional_conditions.append(WatersMassLynxCondition(3.0))
    a.get_spectrum(2).acquisition_condition.__init__(None)
    assert [p.spectrum_index for p in a.get_tic(pristine)] == [0, 3, 4]
    option = ChromatogramFilterOption(pristine, ValueRange(0.0, 200.0))
    assert [p.spectrum_index for p in a.get_xic(option)] == [0, 3, 4]
    # The unique list's condition is spectrum 0's own: changed like spectrum
    # 1's, it selects those two, and the unchanged conditions no longer
    # select spectrum 0.
    first.additional_conditions.append(WatersMassLynxCondition(3.0))
    assert [p.spectrum_index for p in a.get_tic(first)] == [0, 1]
    assert [p.spectrum_index for p in a.get_bpc(pristine)] == [3, 4]
    assert [[p.spectrum_index for p in x] for x in a.get_multiple_xic(
        [option, ChromatogramFilterOption(first, ValueRange(0.0, 200.0))])] == [[3, 4], [0, 1]]


def options_for(a, rng, count):
    conditions = a.unique_acquisition_conditions
    bounds = [99.0, 100.0, 100.25, 100.5, 150.0, 200.0, 200.5, 300.0, 450.75, 500.0]
    out = []
    for _ in range(count):
        lo, hi = sorted(rng.sample(bounds, 2))
        window = rng.choice([None, None, ValueRange(1.0, 6.0), ValueRange(4.0, 12.25), Window(0.0, 3.0)])
        out.append(ChromatogramFilterOption(rng.choice(conditions), ValueRange(lo, hi), window))
    return out


def test_multiple_xic_equals_the_plain_computation(analysis):
    rng = random.Random(3)
    for count in (1, 2, 5, 10):
        options = options_for(analysis, rng, count)
        result = analysis.get_multiple_xic(options)
        assert len(result) == count
        for option, got in zip(options, result):
            assert as_tuples(got) == expected_xic(analysis, option)
        assert as_tuples(analysis.get_xic(options[0])) == as_tuples(result[0])


def test_xic_windows_are_inclusive_and_the_first_peak_wins(tmp_path):
    sp = [an.spectrum([100.0, 100.5, 101.0, 102.0, 103.0], [4.0, 7.0, 7.0, 1.0, 9.0], retention_time=1.0),
          an.spectrum([99.0, 104.0], [5.0, 5.0], retention_time=2.0),
          an.spectrum([101.0], [3.0], retention_time=3.0)]
    a = open_analysis(tmp_path, sp)
    (ms1,) = a.unique_acquisition_conditions
    option = ChromatogramFilterOption(ms1, ValueRange(100.5, 102.0), ValueRange(1.0, 2.0))
    assert as_tuples(a.get_xic(option)) == [(0, 1.0, 15.0, 100.5), (1, 2.0, 0.0, 0.0)]
    twin = ChromatogramFilterOption(ms1, ValueRange(100.5, 102.0), ValueRange(1.0, 2.0))
    first, second = a.get_multiple_xic([option, twin])
    assert first is not second and as_tuples(first) == as_tuples(second)


def test_xic_windows_with_a_gap_between_them(tmp_path):
    sp = [an.spectrum([100.0], [float(i + 1)], retention_time=float(i)) for i in range(7)]
    a = open_analysis(tmp_path, sp)
    (ms1,) = a.unique_acquisition_conditions
    early, late = ValueRange(1.0, 2.0), ValueRange(4.0, 5.0)
    mz = ValueRange(90.0, 110.0)
    for order in ([early, late], [late, early]):
        options = [ChromatogramFilterOption(ms1, mz, w) for w in order]
        result = a.get_multiple_xic(options)
        for w, got in zip(order, result):
            assert [p.spectrum_index for p in got] == ([1, 2] if w is early else [4, 5])
        assert [o.retention_time_range for o in options] == order
        assert (early.min, early.max, late.min, late.max) == (1.0, 2.0, 4.0, 5.0)
    open_option = ChromatogramFilterOption(ms1, mz)
    every, some = a.get_multiple_xic([open_option, ChromatogramFilterOption(ms1, mz, early)])
    assert [p.spectrum_index for p in every] == list(range(7)) and len(some) == 2


def test_a_spectrum_between_the_windows_is_still_decoded(tmp_path):
    bad = enc.spectrum_record([enc.symbol(99)])
    sp = [an.spectrum([100.0], [1.0], retention_time=1.0), an.spectrum(record=bad, retention_time=3.0),
          an.spectrum([100.0], [1.0], retention_time=5.0)]
    a = open_analysis(tmp_path, sp)
    (ms1,) = a.unique_acquisition_conditions
    mz = ValueRange(0.0, 1000.0)
    with pytest.raises((VornException, ValueError)):
        a.get_multiple_xic([ChromatogramFilterOption(ms1, mz, ValueRange(0.0, 2.0)),
                            ChromatogramFilterOption(ms1, mz, ValueRange(4.0, 6.0))])
    assert len(a.get_xic(ChromatogramFilterOption(ms1, mz, ValueRange(4.0, 6.0)))) == 1


def test_an_option_whose_condition_matches_nothing(tmp_path):
    sp = [an.spectrum([100.0], [2.0], retention_time=1.0), an.spectrum([100.0], [3.0], retention_time=2.0, ms_level=2)]
    a = open_analysis(tmp_path, sp)
    ms1 = a.get_spectrum(0).acquisition_condition
    stranger = AcquisitionCondition(description(a, 1))
    stranger_option = ChromatogramFilterOption(AcquisitionCondition(None), ValueRange(0.0, 200.0))
    found, nothing, other = a.get_multiple_xic([ChromatogramFilterOption(ms1, ValueRange(0.0, 200.0)),
                                                stranger_option, ChromatogramFilterOption(stranger, ValueRange(0, 200))])
    assert as_tuples(found) == [(0, 1.0, 2.0, 100.0)] and nothing == [] and as_tuples(other) == [(1, 2.0, 3.0, 100.0)]


def test_xic_argument_errors(tmp_path):
    a = open_analysis(tmp_path, [an.spectrum([100.0], [1.0], retention_time=1.0)])
    (ms1,) = a.unique_acquisition_conditions
    good = ChromatogramFilterOption(ms1, ValueRange(0.0, 1.0))
    bare = ChromatogramFilterOption(None, ValueRange(0.0, 1.0))
    cases = [
        (lambda: a.get_xic(None), "chromatogram_filter_option is null"),
        (lambda: a.get_multiple_xic(None), "chromatogram_filter_options is null or empty"),
        (lambda: a.get_multiple_xic([]), "chromatogram_filter_options is null or empty"),
        (lambda: a.get_multiple_xic([None]), "element of chromatogram_filter_options should not be null"),
        (lambda: a.get_multiple_xic([good, None]), "element of chromatogram_filter_options should not be null"),
        (lambda: a.get_multiple_xic([bare, None]), "acquisition_condition should not be null"),
        (lambda: a.get_xic(bare), "acquisition_condition should not be null"),
    ]
    for call, message in cases:
        with pytest.raises(Exception) as info:
            call()
        assert type(info.value) is Exception and str(info.value) == message


@pytest.mark.parametrize("mz_range", [None, "100 to 200", 5.0])
def test_an_m_z_window_that_is_no_range(tmp_path, mz_range):
    a = open_analysis(tmp_path, [an.spectrum([100.0], [1.0], retention_time=1.0)])
    (ms1,) = a.unique_acquisition_conditions
    with pytest.raises(AttributeError):
        a.get_xic(ChromatogramFilterOption(ms1, mz_range))
    # Nothing is read of a window whose option takes no spectrum.
    assert a.get_xic(ChromatogramFilterOption(ms1, mz_range, ValueRange(5.0, 6.0))) == []
    assert as_tuples(a.get_xic(ChromatogramFilterOption(ms1, ValueRange(0.0, 200.0)))) == [(0, 1.0, 1.0, 100.0)]


def test_xic_options_read_through_their_properties(tmp_path):
    a = open_analysis(tmp_path, [an.spectrum([100.0, 150.0], [1.0, 2.0], retention_time=1.0)])
    (ms1,) = a.unique_acquisition_conditions

    class Option:
        acquisition_condition = ms1
        extract_mz_range = Window(120.0, 160.0)
        retention_time_range = Window(0.0, 5.0)

    assert as_tuples(a.get_xic(Option())) == [(0, 1.0, 2.0, 150.0)]
    assert [as_tuples(x) for x in a.get_multiple_xic((Option(), Option()))] == [[(0, 1.0, 2.0, 150.0)]] * 2


def test_windows_of_a_value_range_subclass_are_read_through_its_own_members(tmp_path):
    """A subclass of ValueRange may override contains_value, min and max: the
    chromatograms ask it, as they ask any other window."""
    sp = [an.spectrum([100.0, 105.0, 110.0], [1.0, 2.0, 4.0], retention_time=float(i), tail=(float(i), 1.0, 2.0))
          for i in range(4)]
    a = open_analysis(tmp_path, sp)
    (ms1,) = a.unique_acquisition_conditions

    class OnlyTwo(ValueRange):
        def contains_value(self, value):
            return value == 2.0

    class Wider(ValueRange):
        min = property(lambda self: 0.0)

    assert [p.spectrum_index for p in a.get_tic(ms1, OnlyTwo(0.0, 10.0))] == [2]
    assert [p.spectrum_index for p in a.get_bpc(ms1, OnlyTwo(0.0, 10.0))] == [2]
    option = ChromatogramFilterOption(ms1, Wider(104.0, 109.0), OnlyTwo(0.0, 10.0))
    assert as_tuples(a.get_xic(option)) == [(2, 2.0, 3.0, 105.0)]


def test_xic_over_every_spectrum_encoding(tmp_path):
    """The XIC decodes each record whole, as the points getter does: the
    calibrated and efficient encodings give the same sums as their points."""
    coefficients = [2.0, 1.0, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 10.5]
    records = [
        enc.spectrum_record([enc.spectrum_agilent(0, 1, 2, 100, 2, [7, 3, 1, 40], coefficients, [150, 0, -5, 9])]),
        enc.spectrum_record([enc.spectrum_efficient(4, [1000000, 1500000, 2500000], [5, 6, 7], 4, 0)]),
        enc.spectrum_record([enc.spectrum_quadratic(2.5e-9, 0.0025, 50.0, [20000, 20100, 20400], [1.0, 2.0, 3.0])]),
        enc.spectrum_record([enc.spectrum_double([100.5, 101.5], [8.0, 9.0]), enc.spectrum_plain([300.0], [1.0])]),
    ]
    a = open_analysis(tmp_path, [an.spectrum(record=r, retention_time=float(i)) for i, r in enumerate(records)])
    (ms1,) = a.unique_acquisition_conditions
    for lo, hi in [(0.0, 1e9), (100.0, 150.0), (101.26, 400.0), (0.0, 0.005)]:
        option = ChromatogramFilterOption(ms1, ValueRange(lo, hi))
        assert as_tuples(a.get_xic(option)) == expected_xic(a, option)
    every = a.get_xic(ChromatogramFilterOption(ms1, ValueRange(0.0, 1e9)))
    assert [p.intensity for p in every] == [1.5 + 0.0 - 0.05 + 0.09, 18.0, 6.0, 18.0]
