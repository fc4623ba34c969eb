"""Diode-array analyses: DADAnalysis and DADSpectrum, their spectra over the
wavelength axis, the chromatogram over a wavelength window and the max plot.

Chromatogram and max-plot points are compared with computations written
here over the points the spectra decode, for windows inside, at and beyond
both ends of the axis."""

import math
import random
import sys

import pytest

from vorn_data_access.access import VornFile
from vorn_data_access.common import SpectrumBasedChromatogramPoint, SpectrumPoint, ValueRange
from vorn_data_access.exception import VornException
from vorn_data_access.qual import DADAnalysis, DADSpectrum
from recordutil import OUTSIDE_OFFSETS, points
from vornwriter import analyses as A
from vornwriter import dad as D
from vornwriter import encodings as enc

LOWEST = -sys.float_info.max


# --- files and analyses ------------------------------------------------------------


@pytest.fixture
def dad_file(tmp_path):
    """dad_file(*functions) -> an open VornFile of one measurement holding the
    functions; closed after the test."""
    opened = []

    def make(*functions, **file_options):
        path = tmp_path / f"dad{len(opened)}.vorn"
        A.write_functions(path, *functions, **file_options)
        vf = VornFile(str(path))
        opened.append(vf)
        return vf

    yield make
    for vf in opened:
        vf.close()


def analysis(vf, index=0, measurement=0):
    return vf.get_measurement(measurement).get_dad_analysis(index)


def chrom_tuples(points):
    assert all(type(p) is SpectrumBasedChromatogramPoint for p in points)
    return [(p.spectrum_index, p.retention_time, p.intensity, p.base_x_value) for p in points]


def same(a, b):
    """Equal values, NaN equal to NaN, -0.0 distinct from 0.0."""
    assert len(a) == len(b), (a, b)
    for u, w in zip(a, b):
        for s, t in zip(u, w):
            if isinstance(s, float) and math.isnan(s):
                assert isinstance(t, float) and math.isnan(t), (a, b)
            else:
                assert s == t and math.copysign(1, s) == math.copysign(1, t), (a, b)


# --- reference computations ------------------------------------------------------------


def window_mean(points, lo, hi):
    """The mean over the covered part of [lo, hi] of a spectrum with
    ascending wavelengths: trapezoids summed in ascending order, divided by
    the covered width; and the highest value's wavelength (the first of
    equal ones). Windows that end at the first wavelength, or start at the
    last one and end after it, give that sample."""
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    n = len(xs)
    if n == 0 or hi < xs[0] or lo > xs[-1]:
        return 0.0, -1.0
    if n == 1:
        return ys[0], (xs[0] if ys[0] > LOWEST else -1.0)
    if hi == xs[0]:
        return ys[0], xs[0]
    if lo == xs[-1] and lo != hi:
        return ys[-1], xs[-1]

    def at(j, w):
        return ys[j] + (ys[j + 1] - ys[j]) / (xs[j + 1] - xs[j]) * (w - xs[j])

    start = next((j for j in range(n - 1) if xs[j] < lo <= xs[j + 1]), None)
    end = next((j for j in range(n - 1) if xs[j] < hi <= xs[j + 1]), None)
    if start is not None and end == start:
        # Both ends in one interval.
        if lo == hi:
            return at(start, hi), lo
        a, b = at(start, lo), at(start, hi)
        return (a + b) / 2, ((lo + hi) / 2 if a == b else hi if a < b else lo)
    trapezoids, candidates = [], []
    first = 0
    if start is not None:
        v = at(start, lo)
        trapezoids.append((v + ys[start + 1]) / 2 * (xs[start + 1] - lo))
        candidates.append((v, lo, True))
        first = start + 1
    last = end if end is not None else n - 1
    for k in range(first, last):
        candidates.append((ys[k], xs[k], False))
        trapezoids.append((ys[k] + ys[k + 1]) / 2 * (xs[k + 1] - xs[k]))
    if end is not None:
        candidates.append((ys[end], xs[end], False))
        v = at(end, hi)
        trapezoids.append((v + ys[end]) / 2 * (hi - xs[end]))
        candidates.append((v, hi, False))
    else:
        candidates.append((ys[-1], xs[-1], False))
    area = 0.0
    for trapezoid in trapezoids:
        area = area + trapezoid
    width = (hi if end is not None else xs[-1]) - (lo if start is not None else xs[0])
    base, base_x = LOWEST, -1.0
    for v, x, unconditional in candidates:
        if unconditional or v > base:
            base, base_x = v, x
    return area / width, base_x


def max_plot_value(points, lo, hi, tolerance):
    """Highest point inside [lo, hi] (the first of equal ones) and the mean
    of the points within the tolerance of its wavelength."""
    a, b = sorted((lo - tolerance, hi + tolerance))
    kept = [(x, y) for x, y in points if a <= x <= b]
    inside = [(x, y) for x, y in kept if lo <= x <= hi]
    best = None
    for x, y in inside:
        if y > (LOWEST if best is None else best[1]):
            best = (x, y)
    if best is None:
        return 0.0, -1.0
    near = [y for x, y in kept if best[0] - tolerance <= x <= best[0] + tolerance]
    total = 0.0
    for y in near:  # added in order (sum() compensates its rounding)
        total += y
    return (total / len(near) if near else 0.0), best[0]


def expected(vf, compute, *args):
    """compute() over every timed spectrum's decoded points, as chromatogram
    tuples."""
    a = analysis(vf)
    out = []
    for i in range(a.get_spectra_count()):
        s = a.get_spectrum(i)
        if s.retention_time is None:
            continue
        out.append((i, s.retention_time) + tuple(compute(points(s), *args)))
    return out


# --- analysis and spectra --------------------------------------------------------------


def test_refused_construction_and_read_only_properties(dad_file):
    for cls in (DADAnalysis, DADSpectrum):
        with pytest.raises(Exception, match="^Inaccessible due to protection level$") as info:
            cls()
        assert type(info.value) is Exception
    vf = dad_file(D.function([D.spectrum([1.0], retention_time=0.5)], [200.0]))
    a = analysis(vf)
    s = a.get_spectrum(0)
    for obj, name in [(a, "index"), (a, "supplemental_properties"), (s, "index"), (s, "retention_time"),
                      (s, "supplemental_properties")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, None)
    assert not hasattr(a, "unique_acquisition_conditions")
    assert not hasattr(s, "acquisition_condition")


def test_window_of_a_value_range_subclass_is_read_through_its_own_bounds(dad_file):
    """A subclass of ValueRange may override min and max: the chromatogram
    and the max plot ask it, as they ask any other window."""
    vf = dad_file(D.function([D.spectrum([1, 2, 4], retention_time=1.0)], [200, 210, 220]))
    a = analysis(vf)

    class Narrower(ValueRange):
        max = property(lambda self: 210.0)

    assert chrom_tuples(a.get_chromatogram(Narrower(200.0, 220.0))) == \
        chrom_tuples(a.get_chromatogram(ValueRange(200.0, 210.0)))
    assert chrom_tuples(a.get_max_plot(Narrower(200.0, 220.0), 0.0)) == \
        chrom_tuples(a.get_max_plot(ValueRange(200.0, 210.0), 0.0))


def test_texts_show_the_index_as_its_str_gives_it(dad_file):
    """The index is written as str() gives it, also a text without a UTF-8 form."""

    class Odd(int):
        def __str__(self):
            return "\ud800"

    vf = dad_file(D.function([D.spectrum([1, 2], retention_time=1.0)], [200, 210]))
    a = analysis(vf)
    assert str(a.get_spectrum(Odd(0))) == "[\ud800] 2 points"
    made = DADAnalysis._DADAnalysis__create_instance(a._DADAnalysis__function_index, Odd(0))
    assert repr(made) == "[\ud800] 1 spectra"


def test_analysis_members(dad_file):
    wavelengths = D.axis(200.0, 2.5, 4)
    spectra = [D.spectrum([1, 2, 3, 4], retention_time=0.1 * i, supplemental_properties={"k": str(i)})
               for i in range(3)]
    ms = A.qual_function([A.spectrum([100.0], [1.0], retention_time=0.1)])
    vf = dad_file(ms, D.function(spectra, wavelengths, supplemental_properties={"Lamp": "D2"}),
                  D.function([], [210.0]))
    m = vf.get_measurement(0)
    a, b = m.get_dad_analysis(0), m.get_dad_analysis(0)
    assert a is not b and a.index == 0 and m.get_dad_analysis(1).index == 1
    assert str(a) == repr(a) == "[0] 3 spectra"
    assert str(m.get_dad_analysis(1)) == "[1] 0 spectra"
    assert a.supplemental_properties == {"Lamp": "D2"}
    assert a.supplemental_properties is b.supplemental_properties  # the description's own dictionary
    assert a.get_spectra_count() == 3
    s0, s0_again = a.get_spectrum(0), a.get_spectrum(0)
    axis = m._Measurement__dad_index_list[0]._FunctionIndex__function_description \
        ._FunctionDescription__qual_description._QualDescription__wavelength_arr
    assert s0 is not s0_again and s0.index == s0_again.index == 0
    assert s0._DADSpectrum__wavelength_arr is axis and s0_again._DADSpectrum__wavelength_arr is axis
    assert s0._DADSpectrum__spectrum_index is a._DADAnalysis__spectrum_index_list[0]
    assert a.get_spectrum(2).supplemental_properties == {"k": "2"}
    assert a.get_spectrum(1).retention_time == 0.1
    for bad in (-1, 3, 2**64, -(2**70)):
        with pytest.raises(Exception, match="^Index out of range$") as info:
            a.get_spectrum(bad)
        assert type(info.value) is Exception
    with pytest.raises(TypeError):
        a.get_spectrum(0.5)


def test_measurement_hands_out_dad_analyses(dad_file):
    ms = A.qual_function([A.spectrum([100.0], [1.0])])
    dad0 = D.function([D.spectrum([1.0])], [200.0])
    dad1 = D.function([D.spectrum([1.0]), D.spectrum([2.0])], [200.0])
    quan = A.quan_function(detector_type=1)
    analog = A.quan_function(detector_type=3)
    vf = dad_file(ms, dad0, quan, analog, ms, dad1)
    m = vf.get_measurement(0)
    assert m.get_dad_analysis_count() == 2
    first, second = m.get_dad_analysis(0), m.get_dad_analysis(index=1)
    assert type(first) is DADAnalysis and first.index == 0 and second.index == 1
    assert first._DADAnalysis__function_index is m._Measurement__dad_index_list[0]
    assert first._DADAnalysis__reader is vf._VornFile__reader
    assert (first.get_spectra_count(), second.get_spectra_count()) == (1, 2)
    for bad in (-1, 2, 2**70):
        with pytest.raises(Exception, match="^Index out of range$") as info:
            m.get_dad_analysis(bad)
        assert type(info.value) is Exception
    none = dad_file(ms).get_measurement(0)
    with pytest.raises(Exception, match="^Index out of range$"):
        none.get_dad_analysis(0)


def test_block_that_does_not_open_fails_and_the_file_stays_readable(dad_file):
    good = D.function([D.spectrum([4.0, 5.0], retention_time=1.0)], [200.0, 210.0])
    vf = dad_file(D.function([], [200.0], block=b"\x80\x21" + bytes(40)), good)
    m = vf.get_measurement(0)
    with pytest.raises(VornException, match="^Vorn symbol error$"):
        m.get_dad_analysis(0)
    a = m.get_dad_analysis(1)
    assert chrom_tuples(a.get_chromatogram(ValueRange(200, 210))) == [(0, 1.0, 4.5, 210.0)]


def test_find_nearest_spectrum(dad_file):
    times = [1.0, None, 2.0, 3.0, 2.0]
    vf = dad_file(D.function([D.spectrum([float(i)], retention_time=t) for i, t in enumerate(times)], [300.0]))
    a = analysis(vf)
    for request, index in [(1.5, 0), (1.6, 2), (2, 2), (10**3, 3), (-5, 0), (2.9, 3)]:
        s = a.find_nearest_spectrum(request)
        assert type(s) is DADSpectrum and s.index == index
    with pytest.raises(Exception, match="^Index out of range$"):
        a.find_nearest_spectrum(float("nan"))
    empty = dad_file(D.function([D.spectrum([1.0]), D.spectrum([2.0])], [300.0]))
    with pytest.raises(Exception, match="^Index out of range$"):
        analysis(empty).find_nearest_spectrum("no time is ever compared")


@pytest.mark.parametrize("form", D.FORMS)
def test_points_of_every_segment_form(dad_file, form):
    values = [0.5, 12.25, -3.0, 1e6, 0.0, 7.125]
    power = 3 if form.startswith("scaled") else 0
    wavelengths = D.axis(190.0, 1.5, 6)
    spectra = [D.spectrum(values, form, power, retention_time=1.0),
               D.spectrum(values, form, power, split=[2, 0, 3, 1], retention_time=2.0)]
    vf = dad_file(D.function(spectra, wavelengths))
    want = list(zip(wavelengths, D.decoded(values, form, power)))
    a = analysis(vf)
    for i in range(2):
        got = a.get_spectrum(i).get_spectrum_points()
        assert all(type(p) is SpectrumPoint for p in got)
        assert [(p.x, p.intensity) for p in got] == want


def test_points_follow_the_axis(dad_file):
    wavelengths = D.axis(200.0, 10.0, 5)
    mixed = D.spectrum([1, 2, 3, 4], forms=[D.INT, D.FLOAT, D.SCALED_LONG], split=[1, 2, 1], power=1)
    spectra = [
        D.spectrum([7.0, 8.0, 9.0]),                        # fewer intensities: trailing zeros
        D.spectrum([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]),    # more: the rest dropped
        D.spectrum(record_bytes=enc.spectrum_record([])),   # none stored: every intensity 0
        mixed,
    ]
    vf = dad_file(D.function(spectra, wavelengths), D.function([D.spectrum([1.0, 2.0])], []))
    a = analysis(vf)
    got = [points(a.get_spectrum(i)) for i in range(4)]
    assert got[0] == list(zip(wavelengths, [7.0, 8.0, 9.0, 0.0, 0.0]))
    assert got[1] == list(zip(wavelengths, [1.0, 2.0, 3.0, 4.0, 5.0]))
    assert got[2] == list(zip(wavelengths, [0.0] * 5))
    assert got[3] == list(zip(wavelengths, [1.0, 2.0, 3.0, 4.0, 0.0]))
    empty_axis = vf.get_measurement(0).get_dad_analysis(1).get_spectrum(0)
    assert empty_axis.get_spectrum_points() == [] and str(empty_axis) == "[0] 0 points"


def test_function_without_axis_reads_spectrum_records(dad_file):
    spectra = [A.spectrum([250.0, 260.5], [3.0, 4.5], retention_time=1.0),
               A.spectrum(record=enc.spectrum_record([enc.spectrum_double([270.125], [9.0])]))]
    vf = dad_file(D.function(spectra))
    a = analysis(vf)
    assert a.get_spectrum(0)._DADSpectrum__wavelength_arr is None
    assert points(a.get_spectrum(0)) == [(250.0, 3.0), (260.5, 4.5)]
    assert points(a.get_spectrum(1)) == [(270.125, 9.0)]


def test_points_are_read_once_per_spectrum(dad_file, tmp_path):
    vf = dad_file(D.function([D.spectrum([1.0, 2.0], retention_time=1.0)], [200.0, 201.0]))
    a = analysis(vf)
    s, fresh = a.get_spectrum(0), a.get_spectrum(0)
    assert s._DADSpectrum__spectrum_points is None
    assert str(s) == repr(s) == "[0] 2 points"  # the text reads the points and keeps them
    first = s._DADSpectrum__spectrum_points
    assert s.get_spectrum_points() is first and s.get_spectrum_points() is first
    assert fresh.get_spectrum_points() is not first
    vf.close()  # kept points need no file
    assert s.get_spectrum_points() is first


def test_axis_changed_by_the_caller_is_the_axis_used(dad_file):
    vf = dad_file(D.function([D.spectrum([1.0, 2.0], retention_time=1.0)], [200.0, 210.0]))
    a = analysis(vf)
    axis = a.get_spectrum(0)._DADSpectrum__wavelength_arr

    class Wavelength:
        def __float__(self):
            axis.clear()  # runs before the record is read: the copy taken stays whole
            return 205.0

    axis[1] = Wavelength()
    assert points(a.get_spectrum(0)) == [(200.0, 1.0), (205.0, 2.0)]
    assert axis == []
    # The emptied axis is the axis from now on: the spectrum has no point.
    assert chrom_tuples(a.get_chromatogram(ValueRange(0, 1000))) == [(0, 1.0, 0.0, -1.0)]


@pytest.mark.parametrize("offset", [10**9] + OUTSIDE_OFFSETS)
def test_record_position_outside_the_file(dad_file, offset):
    spectra = [D.spectrum([1.0, 2.0], retention_time=1.0), D.spectrum([3.0, 4.0], retention_time=2.0)]
    spectra[0].offset = offset
    vf = dad_file(D.function(spectra, [200.0, 210.0]))
    a = analysis(vf)
    origin = vf.get_measurement(0)._Measurement__dad_index_list[0]._FunctionIndex__position + 2
    message = "^Spectrum position %d is outside the file$" % (origin + offset)
    bad = a.get_spectrum(0)
    for call in (bad.get_spectrum_points, bad.get_spectrum_points, lambda: str(bad),
                 lambda: a.get_chromatogram(ValueRange(0, 1000)), lambda: a.get_max_plot(ValueRange(0, 1000), 1.0)):
        with pytest.raises(VornException, match=message):
            call()
    assert bad._DADSpectrum__spectrum_points is None
    assert points(a.get_spectrum(1)) == [(200.0, 3.0), (210.0, 4.0)]  # the file is still read as before


# --- the chromatogram ----------------------------------------------------------------------

EXAMPLE_POINTS = [(200.0, 0.0), (210.0, 10.0), (220.0, 20.0), (230.0, 10.0)]


@pytest.mark.parametrize("window,value", [
    ((205, 225), (13.75, 220.0)),
    ((212, 218), (15.0, 218.0)),
    ((190, 240), (350 / 30, 220.0)),
    ((225, 240), (12.5, 225.0)),
    ((231, 240), (0.0, -1.0)),
    ((150, 199), (0.0, -1.0)),
    ((215, 215), (15.0, 215.0)),
    ((205, 210), (7.5, 210.0)),
    ((200, 230), (350 / 30, 220.0)),
    ((230, 230), (10.0, 230.0)),
    # Windows covering one sample only: that sample, never a division by zero.
    ((230, 240), (10.0, 230.0)),
    ((190, 200), (0.0, 200.0)),
    ((200, 200), (0.0, 200.0)),
    ((210, 210), (10.0, 210.0)),
])
def test_chromatogram_worked_examples(dad_file, window, value):
    xs, ys = zip(*EXAMPLE_POINTS)
    vf = dad_file(D.function([D.spectrum(ys, retention_time=4.5)], xs),
                  D.function([A.spectrum(xs, ys, retention_time=4.5)]))
    m = vf.get_measurement(0)
    for i in range(2):  # with an axis, and with spectrum records of their own x values
        got = chrom_tuples(m.get_dad_analysis(i).get_chromatogram(ValueRange(*window)))
        same(got, [(0, 4.5) + value])
        assert window_mean(EXAMPLE_POINTS, *window) == value


@pytest.mark.parametrize("xs,ys,window,value", [
    # Repeated wavelengths are a step: no width, no division by zero.
    ([200, 210, 210, 220], [0, 10, 20, 10], (205, 215), (12.5, 210.0)),
    ([200, 210, 210, 220], [0, 10, 20, 10], (210, 215), (17.5, 210.0)),
    ([200, 210, 210, 220], [0, 10, 20, 10], (200, 210), (5.0, 210.0)),
    ([200, 210, 210], [0, 10, 20], (210, 230), (20.0, 210.0)),
    ([210, 210, 220], [5, 10, 20], (200, 210), (5.0, 210.0)),
    ([210, 210], [5, 7], (200, 220), (5.0, 210.0)),
    ([210, 210, 210], [5, 9, 7], (210, 210), (5.0, 210.0)),
    # A zero-width window on an inner sample: the line's value there, which
    # need not be the sample itself.
    ([200, 211, 220], [0.5, 25.5, 4.0], (211, 211), (25.500000000000004, 211.0)),
    ([200, 211, 220], [1.0, 25.5, 4.0], (211, 211), (25.499999999999996, 211.0)),
    # One sample.
    ([210], [5], (200, 220), (5.0, 210.0)),
    ([210], [5], (210, 210), (5.0, 210.0)),
    # A flat part inside one interval: the midpoint.
    ([200, 210, 220], [4, 4, 9], (202, 208), (4.0, 205.0)),
    # Equal highest samples: the lower wavelength.
    ([200, 210, 220, 230], [1, 8, 8, 1], (195, 235), (170 / 30, 210.0)),
])
def test_chromatogram_steps_and_ties(dad_file, xs, ys, window, value):
    vf = dad_file(D.function([D.spectrum(ys, retention_time=1.0)], xs))
    same(chrom_tuples(analysis(vf).get_chromatogram(ValueRange(*window))), [(0, 1.0) + value])


@pytest.mark.parametrize("xs,ys,window,value", [
    # A zero-width window on the last wavelength lies in the last interval:
    # the interval's line there, evaluated in the scan's order, not the
    # stored sample.
    ([190, 200, 202.375], [1, 24, 3], (202.375, 202.375), (2.9999999999999964, 202.375)),
    ([190, 200, 210], [1, 3 * 2**60, 77057], (210, 210), (77824.0, 210.0)),
    ([210, 220], [4, 77057], (220, 220), (77057.0, 220.0)),
    # Windows left without a width keep the last sample: one that starts on
    # the last wavelength and ends after it, and a zero-width one there over
    # repeated or unordered wavelengths.
    ([190, 200, 202.375], [1, 24, 3], (202.375, 210), (3.0, 202.375)),
    ([190, 200, 210], [1, 3 * 2**60, 77057], (210, 215), (77057.0, 210.0)),
    ([200, 210, 210], [0, 10, 20], (210, 210), (20.0, 210.0)),
    ([200, 215, 210], [0, 15, 7], (210, 210), (7.0, 210.0)),
])
def test_zero_width_window_on_the_last_wavelength(dad_file, xs, ys, window, value):
    forms = (D.FLOAT, D.LONG)
    vf = dad_file(*(D.function([D.spectrum(ys, form, retention_time=1.0)], xs) for form in forms),
                  D.function([A.spectrum(xs, ys, retention_time=1.0)]))
    m = vf.get_measurement(0)
    for i in range(len(forms) + 1):  # over an axis (two record forms), and over each record's own x values
        same(chrom_tuples(m.get_dad_analysis(i).get_chromatogram(ValueRange(*window))), [(0, 1.0) + value])


def random_spectra(rng, n, count, form):
    power = 2 if form.startswith("scaled") else 0
    spectra, times = [], []
    for i in range(count):
        t = None if i % 4 == 3 else round(0.01 * i, 3)
        values = [rng.choice([0.0, 1.5, rng.uniform(-50, 400), 400.0]) for _ in range(rng.randint(n - 3, n + 2))]
        spectra.append(D.spectrum(values, form, power, split=None, retention_time=t))
        times.append(t)
    return spectra


def edge_windows(wavelengths):
    first, last = wavelengths[0], wavelengths[-1]
    mid = wavelengths[len(wavelengths) // 2]
    step = wavelengths[1] - wavelengths[0]
    return [(first - 50, last + 50), (first, last), (first - 5, first), (first, first), (last, last + 5),
            (last, last), (first - 9, first - 1), (last + 1, last + 9), (first + step / 3, first + step / 2),
            (mid, mid), (mid - 0.1, mid + 0.1), (first + 0.7, last - 0.3), (first - 3, mid), (mid, last + 3),
            (mid + step / 4, mid + step / 4)]


@pytest.mark.parametrize("form", D.FORMS)
def test_chromatogram_equals_the_computation(dad_file, form):
    rng = random.Random(form)
    wavelengths = D.axis(190.0, 2.0, 24)
    vf = dad_file(D.function(random_spectra(rng, 24, 12, form), wavelengths))
    a = analysis(vf)
    for window in edge_windows(wavelengths):
        got = chrom_tuples(a.get_chromatogram(ValueRange(*window)))
        same(got, expected(vf, window_mean, *sorted(window)))
        assert [p[0] for p in got] == [0, 1, 2, 4, 5, 6, 8, 9, 10]  # positions skip untimed spectra


def test_chromatogram_without_axis_equals_the_computation(dad_file):
    rng = random.Random(7)
    spectra = []
    for i in range(6):
        xs = sorted(rng.sample(range(200, 400), 15))
        spectra.append(A.spectrum([float(x) for x in xs], [rng.uniform(0, 100) for _ in xs], retention_time=i / 2))
    vf = dad_file(D.function(spectra))
    a = analysis(vf)
    for window in [(150, 450), (250, 300), (200, 200), (399, 500), (180, 201), (260.5, 260.5)]:
        same(chrom_tuples(a.get_chromatogram(ValueRange(*window))), expected(vf, window_mean, *window))


class Window:
    """Not a ValueRange, but with the bounds a window needs."""

    def __init__(self, lo, hi):
        self.min, self.max = lo, hi


def test_chromatogram_window_argument(dad_file):
    vf = dad_file(D.function([D.spectrum([1, 2, 3], retention_time=1.0), D.spectrum([1, 2, 3])], [200, 210, 220]))
    a = analysis(vf)
    assert chrom_tuples(a.get_chromatogram(Window(205, 215))) == \
        chrom_tuples(a.get_chromatogram(extract_wavelength_range=ValueRange(215, 205)))
    for bad in (None, 5, "200-220"):
        with pytest.raises(AttributeError):
            a.get_chromatogram(bad)
    # Without timed spectra the window is never read.
    untimed = dad_file(D.function([D.spectrum([1, 2, 3])], [200, 210, 220]))
    assert analysis(untimed).get_chromatogram(None) == []
    # A record that fails before the window is read reports its own failure.
    broken = D.spectrum(record_bytes=enc.spectrum_record([enc.spectrum_plain([1.0], [1.0])]), retention_time=1.0)
    with pytest.raises(VornException, match="Unable to read current spectrum"):
        analysis(dad_file(D.function([broken], [200.0]))).get_chromatogram(None)


def test_chromatogram_each_call_new(dad_file):
    vf = dad_file(D.function([D.spectrum([1, 2], retention_time=1.0)], [200, 210]))
    a = analysis(vf)
    s = a.get_spectrum(0)
    first = a.get_chromatogram(ValueRange(200, 210))
    assert first is not a.get_chromatogram(ValueRange(200, 210))
    assert s._DADSpectrum__spectrum_points is None  # the kept points of spectra are neither used nor filled
    assert analysis(dad_file(D.function([], [200.0]))).get_chromatogram(ValueRange(0, 1)) == []


# --- the max plot --------------------------------------------------------------------------------


@pytest.mark.parametrize("form", [D.FLOAT, D.SCALED_LONG])
def test_max_plot_equals_the_computation(dad_file, form):
    rng = random.Random(form + "max")
    wavelengths = D.axis(190.0, 2.0, 24)
    vf = dad_file(D.function(random_spectra(rng, 24, 12, form), wavelengths))
    a = analysis(vf)
    for window in edge_windows(wavelengths):
        for tolerance in (0.0, 1.0, 2.0, 5.5, 100.0, -1.0, -50.0):
            got = chrom_tuples(a.get_max_plot(ValueRange(*window), tolerance))
            same(got, expected(vf, max_plot_value, *sorted(window), tolerance))


def test_max_plot_cases(dad_file):
    xs = [200.0, 210.0, 220.0, 230.0, 240.0]
    spectra = [
        D.spectrum([1, 9, 3, 9, 2], retention_time=1.0),            # equal highest: the shorter wavelength
        D.spectrum([50, 1, 2, 3, 4], retention_time=2.0),           # highest just outside the window
        D.spectrum(record_bytes=enc.spectrum_record([]), retention_time=3.0),  # no intensities stored
        D.spectrum([1, 2, 3, 4, 5]),                                # no retention time: no point
        D.spectrum([0, 0, 0, 0, 7], retention_time=4.0),
    ]
    vf = dad_file(D.function(spectra, xs))
    a = analysis(vf)
    got = chrom_tuples(a.get_max_plot(ValueRange(210, 230), 10))
    assert got == [(0, 1.0, (1 + 9 + 3) / 3, 210.0),
                   (1, 2.0, (2 + 3 + 4) / 3, 230.0),
                   (2, 3.0, 0.0, 210.0),  # every wavelength offered with 0: the first inside is the base
                   (4, 4.0, 0.0, 210.0)]
    # The mean takes points beyond the window's edge, up to the tolerance.
    assert chrom_tuples(a.get_max_plot(ValueRange(200, 200), 10))[1] == (1, 2.0, (50 + 1) / 2, 200.0)
    # Tolerance 0: the base alone; a negative one: nothing qualifies.
    assert chrom_tuples(a.get_max_plot(ValueRange(200, 240), 0))[0] == (0, 1.0, 9.0, 210.0)
    assert chrom_tuples(a.get_max_plot(ValueRange(200, 240), -1))[0] == (0, 1.0, 0.0, 210.0)
    # No point inside the window.
    assert chrom_tuples(a.get_max_plot(ValueRange(241, 250), 5))[0] == (0, 1.0, 0.0, -1.0)
    assert chrom_tuples(a.get_max_plot(wavelength_tolerance=1, extract_wavelength_range=Window(215, 225)))[0] == \
        (0, 1.0, 3.0, 220.0)
    first = a.get_max_plot(ValueRange(0, 1), 1)
    assert first is not a.get_max_plot(ValueRange(0, 1), 1)


def test_max_plot_without_axis(dad_file):
    spectra = [A.spectrum([250.0, 251.0, 252.0, 260.0], [1.0, 5.0, 2.0, 5.0], retention_time=1.0)]
    vf = dad_file(D.function(spectra))
    assert chrom_tuples(analysis(vf).get_max_plot(ValueRange(250, 255), 1.0)) == [(0, 1.0, 8 / 3, 251.0)]


def test_max_plot_arguments(dad_file):
    a = analysis(dad_file(D.function([], [200.0])))
    assert a.get_max_plot(ValueRange(0, 1), 1) == []
    for bad in (None, 3.5):
        with pytest.raises(AttributeError):
            a.get_max_plot(bad, 1.0)  # read before anything else, also without spectra
    with pytest.raises(TypeError):
        a.get_max_plot(ValueRange(0, 1), "wide")
    with pytest.raises(TypeError):
        a.get_max_plot(ValueRange(0, 1), None)


# --- the walker the max plot uses ------------------------------------------------------


@pytest.mark.parametrize("seed", range(6))
def test_dad_walker_keeps_the_same_points_alone_and_with_other_windows(tmp_path, seed):
    """The walker's one-window path and its general path collect the same
    points and set the same flag, whatever the axis (unordered, repeated,
    NaN wavelengths), the window, the minimum intensity and the flag left
    from before."""
    from vorn_data_access._internal._reader import QelFileReader, XicInfo

    rng = random.Random(seed)
    specials = [float("nan"), float("inf"), -float("inf"), LOWEST]
    values = [rng.choice([rng.uniform(-5, 5), 0.0, -3.0]) for _ in range(30)]
    record = D.record(values, D.FLOAT, split=[10, 20])
    path = tmp_path / "walk.vorn"
    offsets = enc.write_records(path, [record])
    reader = QelFileReader._QelFileReader__create_instance(str(path))
    for _ in range(40):
        n = rng.randint(0, 36)
        axis = sorted(rng.uniform(190, 260) for _ in range(n))
        if rng.random() < 0.5 and n:
            axis[rng.randrange(n)] = rng.choice(specials + [axis[0]])
        if rng.random() < 0.3:
            rng.shuffle(axis)
        lo, hi = sorted(rng.uniform(185, 265) for _ in range(2))
        minimum = rng.choice([LOWEST, -1.0, 0.0, float("nan")])
        past = rng.random() < 0.15

        def walk(extra):
            info = XicInfo._XicInfo__create_instance(ValueRange(lo, hi))
            info._XicInfo__minimum_intensity = minimum
            info._XicInfo__is_break_to_read = past
            infos = [info] + ([XicInfo._XicInfo__create_instance(ValueRange(-math.inf, math.inf))] if extra else [])
            reader._QelFileReader__set_buffer(offsets[0])
            reader._QelFileReader__read_dad_spectrum_for_multiple_xic(infos, axis)
            assert reader._QelFileReader__get_absolute_position() == len(record)
            return [(p.x, p.intensity) for p in info._XicInfo__spectrum_point], info._XicInfo__is_break_to_read

        alone, together = walk(False), walk(True)
        assert repr(alone) == repr(together)


def test_arguments_that_run_code_cannot_pull_the_spectra_away(dad_file):
    """Converting an argument may run the caller's code; what it changes
    takes effect only for the next call, and nothing crashes."""
    vf = dad_file(D.function([D.spectrum([1.0], retention_time=t) for t in (1.0, 2.0, 3.0)], [200.0]))
    a = analysis(vf)
    spectra = a._DADAnalysis__spectrum_index_list

    class Time:
        def __float__(self):
            spectra.clear()
            return 2.1

    with pytest.raises(Exception, match="^Index out of range$"):
        a.find_nearest_spectrum(Time())  # the spectrum found is no longer there
    assert a.get_spectra_count() == 0
    b = analysis(vf)

    class Index:
        def __index__(self):
            b._DADAnalysis__spectrum_index_list.clear()
            return 0

    with pytest.raises(Exception, match="^Index out of range$"):
        b.get_spectrum(Index())


class Replacing:
    """A time to find whose conversion puts the analysis's spectrum 2 in
    place of spectrum 1 of its list."""

    def __init__(self, spectra, value):
        self.spectra, self.value = spectra, value

    def __float__(self):
        self.spectra[1] = self.spectra[2]
        return self.value


@pytest.mark.parametrize("items, request_, outcome", [
    # Converted at the first spectrum with a time, before the items after it
    # are looked at; an item that is no spectrum raises as reading its
    # description does.
    (["timed", "object"], "x", TypeError),
    (["object", "timed"], "x", AttributeError),
    (["untimed", "object"], 1.0, AttributeError),
    (["untimed", "timed", "object"], 1.0, AttributeError),
    (["untimed", "untimed"], "x", "Index out of range"),
    # A conversion that changes the list: the search reads the spectra the
    # list held before it (1.0, 2.0, 3.0: the last nearest; in the list as it
    # is after it, 1.0, 3.0, 3.0, the second would be).
    ("replaced", 2.9, 2),
])
def test_nearest_spectrum_of_a_list_changed_by_the_caller(dad_file, items, request_, outcome):
    vf = dad_file(D.function([D.spectrum([1.0], retention_time=t) for t in (1.0, 2.0, 3.0)], [200.0]),
                  D.function([D.spectrum([1.0]), D.spectrum([2.0])], [200.0]))
    a = analysis(vf)
    spectra = a._DADAnalysis__spectrum_index_list
    if items == "replaced":
        request_ = Replacing(spectra, request_)
    else:
        pool = {"timed": spectra[0], "untimed": analysis(vf, 1)._DADAnalysis__spectrum_index_list[0],
                "object": object()}
        spectra[:] = [pool[item] for item in items]
    if isinstance(outcome, int):
        found = a.find_nearest_spectrum(request_)
        assert found.index == outcome and found._DADSpectrum__spectrum_index is spectra[outcome]
    elif isinstance(outcome, str):
        with pytest.raises(Exception, match="^%s$" % outcome):
            a.find_nearest_spectrum(request_)
    else:
        with pytest.raises(outcome):
            a.find_nearest_spectrum(request_)


def scan(points, lo, hi):
    """The chromatogram's scan step by step, as it is defined for any
    wavelengths (unordered, repeated, infinite or NaN ones included), with
    the windows that cover one end sample taken first (a zero-width window
    on the last of strictly ascending wavelengths is not one of them).
    Python raises ZeroDivisionError where a division by zero would happen."""
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    n = len(xs)
    if n == 0 or hi < xs[0] or lo > xs[-1]:
        return 0.0, -1.0
    if n > 1 and hi == xs[0]:
        return ys[0], xs[0]
    if n > 1 and lo == xs[-1] and not (lo == hi and all(a < b for a, b in zip(xs, xs[1:]))):
        return ys[-1], xs[-1]

    def at(j, w):
        return ys[j] + (ys[j + 1] - ys[j]) / (xs[j + 1] - xs[j]) * (w - xs[j])

    middle, ave, base_x, base = False, 0.0, -1.0, LOWEST
    j = 0
    while True:
        if j == n - 1:
            if middle:
                ave = ave / (xs[j] - lo)
            elif j == 0 or xs[j] == xs[0]:
                ave = ys[0]
            else:
                ave = ave / (xs[j] - xs[0])
            if ys[j] > base:
                base, base_x = ys[j], xs[j]
            return ave, base_x
        if xs[j + 1] < lo:
            j += 1
            continue
        if xs[j] < lo and lo <= xs[j + 1]:
            if hi <= xs[j + 1]:
                if lo == hi:
                    return at(j, hi), lo
                a, b = at(j, lo), at(j, hi)
                return (a + b) / 2, ((lo + hi) / 2 if a == b else hi if a < b else lo)
            v = at(j, lo)
            ave = ave + (v + ys[j + 1]) / 2 * (xs[j + 1] - lo)
            middle, base, base_x = True, v, lo
            j += 1
            continue
        if ys[j] > base:
            base, base_x = ys[j], xs[j]
        if xs[j] < hi and hi <= xs[j + 1]:
            v = at(j, hi)
            ave = ave + (v + ys[j]) / 2 * (hi - xs[j])
            ave = ave / (hi - lo) if middle else ave / (hi - xs[0])
            if v > base:
                base, base_x = v, hi
            return ave, base_x
        ave = ave + (ys[j] + ys[j + 1]) / 2 * (xs[j + 1] - xs[j])
        j += 1


@pytest.mark.parametrize("seed", range(4))
def test_chromatogram_of_any_wavelengths_follows_the_scan(dad_file, seed):
    """Unordered, repeated, infinite and NaN wavelengths (a spectrum record's
    own x values): the chromatogram is the scan's, without any division by
    zero."""
    rng = random.Random(seed)
    pool = [200.0, 210.0, 220.0, 230.0, float("inf"), -float("inf"), float("nan")]
    spectra = []
    for i in range(25):
        n = rng.randint(1, 9)
        xs = sorted(rng.choice(pool[:4]) + rng.choice([0.0, 0.0, 5.0]) for _ in range(n))
        if rng.random() < 0.4:
            xs[rng.randrange(n)] = rng.choice(pool)
        if rng.random() < 0.2:
            rng.shuffle(xs)
        ys = [rng.choice([0.0, 1.0, 2.5, -1.0, 7.0]) for _ in range(n)]
        spectra.append(A.spectrum(xs, ys, retention_time=float(i)))
    vf = dad_file(D.function(spectra))
    a = analysis(vf)
    for lo, hi in [(200, 230), (205, 215), (210, 210), (200, 200), (235, 235), (195, 240), (212.5, 233),
                   (-math.inf, math.inf), (230, math.inf)]:
        same(chrom_tuples(a.get_chromatogram(ValueRange(lo, hi))), expected(vf, scan, lo, hi))


def test_objects_of_one_file_used_from_several_threads(dad_file):
    """Threads take turns inside the caller's code (here an axis whose
    values give way to other threads while they are converted), never in
    the middle of a read: every result is the one a single thread gets."""
    import threading
    import time

    class Yielding(float):
        def __float__(self):
            time.sleep(0)  # another thread may run now
            return float.__float__(self)

    rng = random.Random(3)
    wavelengths = D.axis(190.0, 2.0, 40)
    spectra = [D.spectrum([rng.uniform(0, 50) for _ in range(40)], D.SCALED_INT, 2, retention_time=i / 10)
               for i in range(30)]
    vf = dad_file(D.function(spectra, wavelengths), D.function(spectra[::-1], wavelengths))
    m = vf.get_measurement(0)
    window = ValueRange(200, 250)
    want = [(chrom_tuples(m.get_dad_analysis(i).get_chromatogram(window)),
             chrom_tuples(m.get_dad_analysis(i).get_max_plot(window, 3.0)),
             [points(m.get_dad_analysis(i).get_spectrum(k)) for k in (0, 7, 29)]) for i in range(2)]
    analyses = [m.get_dad_analysis(i) for i in range(2)]
    axis = analyses[0].get_spectrum(0)._DADSpectrum__wavelength_arr
    axis[:] = [Yielding(x) for x in axis]
    errors = []

    def work(i):
        try:
            a = analyses[i % 2]
            for _ in range(15):
                got = (chrom_tuples(a.get_chromatogram(window)), chrom_tuples(a.get_max_plot(window, 3.0)),
                       [points(a.get_spectrum(k)) for k in (0, 7, 29)])
                assert got == want[i % 2]
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def walker_max_plot(points, lo, hi, tolerance):
    """The max plot step by step for any wavelengths: the collector's walk
    (until the first wavelength above its window), the base search over the
    collected points and the mean walk, each ending at its first point
    above its upper limit."""
    a, b = lo - tolerance, hi + tolerance
    cmin, cmax = (a, b) if a < b else (b, a)
    kept = []
    for x, y in points:
        if cmin > x:
            continue
        if cmax < x:
            break
        if LOWEST > y:
            continue
        kept.append((x, y))
    base, base_x = LOWEST, LOWEST
    for x, y in kept:
        if x < lo:
            continue
        if x > hi:
            break
        if y > base:
            base, base_x = y, x
    if base_x == LOWEST:
        return 0.0, -1.0
    total, count = 0.0, 0
    for x, y in kept:
        if x < base_x - tolerance:
            continue
        if x > base_x + tolerance:
            break
        total += y
        count += 1
    return (total / count if count else 0.0), base_x


def mixed_record_spectra(rng, n, count):
    """DAD spectra of 1 to 3 segments of mixed forms, fewer or more values
    than the axis has wavelengths, ties, signed zeros and (in float
    segments) infinities and NaN; every fourth spectrum untimed."""
    spectra = []
    for i in range(count):
        forms, values = [], []
        for _ in range(rng.randint(1, 3)):
            form = rng.choice(D.FORMS)
            size = rng.randint(0, max(1, n // 2 + 2))
            if form == D.FLOAT:
                pool = [0.0, -0.0, 1.5, 400.0, math.nan, math.inf, -math.inf, 7.25]
            else:
                pool = [0, 1.5, 400, -3, 7.25]
            values += [rng.choice(pool + [rng.uniform(-50, 400)]) for _ in range(size)]
            forms.append((form, size))
        spectra.append(D.spectrum(values, D.SCALED_INT, 2, split=[s for _, s in forms], forms=[f for f, _ in forms],
                                  retention_time=None if i % 4 == 3 else float(i)))
    return spectra


@pytest.mark.parametrize("seed", range(8))
def test_chromatogram_and_max_plot_over_any_axis_follow_the_steps(dad_file, seed):
    """Axes ascending, with repeated wavelengths, out of order or holding
    NaN and infinities; records of several segment forms; enough spectra to
    fill several batches of the computation: every point is the one the
    steps give for the spectrum's own points."""
    rng = random.Random(seed)
    n = rng.randint(1, 30) if seed else 0  # seed 0: an empty axis
    wavelengths = D.axis(190.0, 2.0, n)
    kind = seed % 4
    if kind == 1:
        wavelengths = sorted(rng.choice(wavelengths) for _ in range(n))
    elif kind == 2:
        rng.shuffle(wavelengths)
    elif kind == 3:
        for _ in range(rng.randint(1, 3)):
            wavelengths[rng.randrange(n)] = rng.choice([math.nan, math.inf, -math.inf])
    vf = dad_file(D.function(mixed_record_spectra(rng, n, rng.randint(1, 19)), wavelengths))
    a = analysis(vf)
    finite = sorted(w for w in wavelengths if math.isfinite(w)) or [200.0]
    first, last = finite[0], finite[-1]
    windows = [(first - 50, last + 50), (first, last), (first, first), (last, last), (first - 5, first),
               (last, last + 5), (-math.inf, math.inf), (first + 0.5, last - 0.5), (last + 1, last + 9)]
    windows += [tuple(sorted((rng.uniform(first - 4, last + 4), rng.choice(finite)))) for _ in range(6)]
    for window in windows:
        same(chrom_tuples(a.get_chromatogram(ValueRange(*window))), expected(vf, scan, *window))
        for tolerance in (0.0, 2.0, 3.5, -1.0, math.nan):
            same(chrom_tuples(a.get_max_plot(ValueRange(*window), tolerance)),
                 expected(vf, walker_max_plot, *window, tolerance))
