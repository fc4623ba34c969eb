import copy
import enum
import math
import pickle
import random
import struct
import sys

import pytest

from vorn_data_access.common import (
    AnalysisTypes,
    ChromatogramPoint,
    CompoundTypes,
    InstrumentManufacturers,
    PolarityTypes,
    QuanAnalysisTypes,
    SpectrumBasedChromatogramPoint,
    SpectrumPoint,
    SpectrumTypes,
    ValueRange,
)
import vorn_data_access.common as common
from hashutil import reduced


# --- enumerations ---------------------------------------------------------

@pytest.mark.parametrize(
    "cls, base, members",
    [
        (CompoundTypes, enum.Flag, [("UNKNOWN", 0), ("ISTD", 1), ("REFERENCE", 2), ("BOTH", 3)]),
        (InstrumentManufacturers, enum.Enum,
         [("NA", 0), ("GENERIC", 1), ("AGILENT", 2), ("BRUKER", 3), ("SCIEX", 4), ("SHIMADZU", 5),
          ("THERMOFISHER", 6), ("WATERS", 7)]),
        (PolarityTypes, enum.Flag, [("NA", 0), ("POSITIVE", 1), ("NEGATIVE", 2), ("BOTH", 3)]),
        (QuanAnalysisTypes, enum.Flag, [("NA", 0), ("SRM", 1), ("SIM", 2), ("ALL", 255)]),
        (SpectrumTypes, enum.Flag, [("NA", 0), ("CENTROID", 1), ("PROFILE", 2), ("UNKNOWN", 4), ("BOTH", 3)]),
        (AnalysisTypes, enum.Flag,
         [("NA", 0), ("QUAL", 1), ("QUAN", 2), ("DAD", 4), ("ANALOG", 8), ("ALL", 15)]),
    ],
)
def test_public_enumerations(cls, base, members):
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "vorn_data_access.common" and cls.__qualname__ == cls.__name__
    assert [(n, m.value) for n, m in cls.__members__.items()] == members
    for name, value in members:
        assert cls(value) is getattr(cls, name)


@pytest.mark.parametrize(
    "member",
    [PolarityTypes.NEGATIVE, SpectrumTypes(5), QuanAnalysisTypes(4), InstrumentManufacturers.WATERS,
     AnalysisTypes.ALL],
)
def test_members_survive_pickling(member):
    # Pickling finds the class by module and qualified name.
    assert pickle.loads(pickle.dumps(member)) is member


def test_module_defines_enumerations_in_order():
    names = [n for n, v in vars(common).items() if isinstance(v, enum.EnumMeta)]
    assert names == ["CompoundTypes", "InstrumentManufacturers", "PolarityTypes", "QuanAnalysisTypes",
                     "SpectrumTypes", "AnalysisTypes"]


@pytest.mark.parametrize(
    "cls, value",
    [(CompoundTypes, 4), (PolarityTypes, 4), (InstrumentManufacturers, 8), (AnalysisTypes, 16),
     (SpectrumTypes, 8), (QuanAnalysisTypes, 256)],
)
def test_enumeration_rejects_unknown_values(cls, value):
    with pytest.raises(ValueError):
        cls(value)


def test_flag_combinations():
    both = QuanAnalysisTypes.SRM | QuanAnalysisTypes.SIM
    assert both.value == 3 and both and both != QuanAnalysisTypes.ALL
    assert QuanAnalysisTypes.ALL & QuanAnalysisTypes.SIM is QuanAnalysisTypes.SIM
    assert QuanAnalysisTypes(4).value == 4 and QuanAnalysisTypes(4).name is None
    assert SpectrumTypes(3) is SpectrumTypes.BOTH
    assert str(SpectrumTypes(5)) == "SpectrumTypes.CENTROID|UNKNOWN"
    assert str(AnalysisTypes(7)) == "AnalysisTypes.QUAL|QUAN|DAD" and AnalysisTypes(7) != AnalysisTypes.ALL
    assert bool(InstrumentManufacturers.NA) and not PolarityTypes.NA
    assert PolarityTypes.POSITIVE != 1 and PolarityTypes.NA != QuanAnalysisTypes.NA
    assert PolarityTypes(1.0) is PolarityTypes.POSITIVE


# --- ValueRange -----------------------------------------------------------

def test_range_orders_bounds_and_is_read_only():
    r = ValueRange(2, 1)
    assert (r.min, r.max) == (1.0, 2.0) and type(r.min) is float
    assert ValueRange(value2=1, value1=2) == r == ValueRange(1.0, 2.0)
    with pytest.raises(AttributeError):
        r.min = 3
    with pytest.raises(AttributeError):
        del r.max


@pytest.mark.parametrize(
    "a, b, text, full_hash",
    [
        (2, 1, "1.00000 to 2.00000", 994),
        (-1.0, 1.0, "-1.00000 to 1.00000", 900),
        (0.5, 0.5, "0.50000 to 0.50000", 2**65 + 961),
        (30.0, -32.0, "-32.00000 to 30.00000", -1),  # hash() turns -1 into -2
        (-0.0, 0.0, "0.00000 to -0.00000", 961),
        (0.015625, 0.046875, "0.01562 to 0.04688", None),
        (1.000005, 0.123456, "0.12346 to 1.00001", None),
        (4.9e-06, -1e-07, "-0.00000 to 0.00000", None),
        (1e20, float("-inf"), "-inf to 100000000000000000000.00000", None),
    ],
)
def test_range_text_and_hash(a, b, text, full_hash):
    r = ValueRange(a, b)
    assert str(r) == repr(r) == text
    expected = 31 * (31 + hash(r.min)) + hash(r.max)
    assert r.__hash__() == expected
    if full_hash is not None:
        assert expected == full_hash
    assert hash(r) == reduced(expected)


def test_range_hash_reduction_matches_python():
    assert hash(ValueRange(0.5, 0.5)) == 977
    assert hash(ValueRange(-0.0, 0.0)) == hash(ValueRange(0.0, 0.0))
    assert ValueRange(-0.0, 0.0) == ValueRange(0.0, 0.0)
    big = ValueRange(1e300, sys.float_info.max)
    assert hash(big) == reduced(big.__hash__())


def test_range_with_nan():
    nan = float("nan")
    r = ValueRange(nan, 5)
    assert r.min == 5.0 and math.isnan(r.max) and str(r) == "5.00000 to nan"
    s = ValueRange(5, nan)
    assert math.isnan(s.min) and s.max == 5.0
    for rng in (r, s):
        assert not rng.contains_value(5) and not (rng == rng) and rng != rng


def test_range_contains_is_inclusive():
    r = ValueRange(1, 2)
    assert r.contains_value(1) and r.contains_value(2) and r.contains_value(value=1.5)
    assert not r.contains_value(2.0000001) and not r.contains_value(0.9999999)
    assert not r.contains_value(float("nan"))


def test_range_comparison_with_other_types():
    r = ValueRange(1, 2)
    assert (r == (1, 2)) is False and (r != None) is True  # noqa: E711
    assert (r == ValueRange(1, 3)) is False and (r == ValueRange(0, 2)) is False


@pytest.mark.parametrize(
    "args, error",
    [(("a", 1), TypeError), ((1, None), TypeError), ((10**400, 1), OverflowError), ((1,), TypeError),
     ((1, 2, 3), TypeError)],
)
def test_range_argument_errors(args, error):
    with pytest.raises(error):
        ValueRange(*args)
    with pytest.raises(TypeError):
        ValueRange(1, 2).contains_value("x")


@pytest.mark.parametrize("a, b", [(2, 1), (-0.0, 0.0), (math.nan, 5), (5, math.nan), (1e300, -math.inf)])
def test_range_copies_and_pickles_with_its_bounds(a, b):
    r = ValueRange(a, b)
    for twin in (copy.copy(r), copy.deepcopy(r), pickle.loads(pickle.dumps(r))):
        assert type(twin) is ValueRange and twin is not r
        assert str(twin) == str(r)
        assert [math.copysign(1, v) for v in (twin.min, twin.max)] == [math.copysign(1, v) for v in (r.min, r.max)]
        assert (twin == r) == (r == r)


# --- points ---------------------------------------------------------------

@pytest.mark.parametrize(
    "point, text",
    [
        (SpectrumPoint(445.12, 1000), "445.12, 1000.0"),
        (ChromatogramPoint(0.25, 0), "0.25, 0.0"),
        (SpectrumBasedChromatogramPoint(3, 0.5, 1500, 445.12), "[3] 0.5, 1500.0, [Base X] 445.12"),
        (SpectrumPoint(1e-05, 1e16), "1e-05, 1e+16"),
        (SpectrumPoint(0.0001, 1e15), "0.0001, 1000000000000000.0"),
        (SpectrumPoint(-0.0, float("nan")), "-0.0, nan"),
        (ChromatogramPoint(1.2345678901234568e17, -2.5e-05), "1.2345678901234568e+17, -2.5e-05"),
        (ChromatogramPoint(5e-324, float("-inf")), "5e-324, -inf"),
        (SpectrumBasedChromatogramPoint(-7, 0.00025, 100, 1.5e300), "[-7] 0.00025, 100.0, [Base X] 1.5e+300"),
    ],
)
def test_point_texts(point, text):
    assert str(point) == repr(point) == text


def test_point_fields_and_identity():
    p = SpectrumPoint(x=445.12, intensity=1000)
    assert p.x == 445.12 and p.intensity == 1000.0 and type(p.intensity) is float
    q = SpectrumPoint(445.12, 1000)
    assert p != q and len({p: 1, q: 2}) == 2
    c = ChromatogramPoint(retention_time=1, intensity=2)
    assert (c.retention_time, c.intensity) == (1.0, 2.0)
    s = SpectrumBasedChromatogramPoint(spectrum_index=3.9, retention_time=0.5, intensity=1500, base_x=445.12)
    assert s.spectrum_index == 3 and type(s.spectrum_index) is int
    assert (s.retention_time, s.intensity, s.base_x_value) == (0.5, 1500.0, 445.12)
    assert SpectrumBasedChromatogramPoint(-3.9, 0, 0, 0).spectrum_index == -3
    assert SpectrumBasedChromatogramPoint(True, 0, 0, 0).spectrum_index == 1
    for attr in ("x", "intensity"):
        with pytest.raises(AttributeError):
            setattr(p, attr, 1.0)


@pytest.mark.parametrize(
    "value, fields",
    [
        (ValueRange(2, -0.0), {"_ValueRange__min": -0.0, "_ValueRange__max": 2.0}),
        (SpectrumPoint(445.12, 1000), {"_SpectrumPoint__x": 445.12, "_SpectrumPoint__intensity": 1000.0}),
        (ChromatogramPoint(0.25, -1), {"_ChromatogramPoint__retention_time": 0.25,
                                       "_ChromatogramPoint__intensity": -1.0}),
        (SpectrumBasedChromatogramPoint(3.9, 0.5, 1500, 445.12),
         {"_SpectrumBasedChromatogramPoint__spectrum_index": 3,
          "_SpectrumBasedChromatogramPoint__retention_time": 0.5,
          "_SpectrumBasedChromatogramPoint__intensity": 1500.0,
          "_SpectrumBasedChromatogramPoint__base_x": 445.12}),
    ],
)
def test_stored_fields_under_their_private_names(value, fields):
    """The fields are read-only like the public properties (neither a range
    nor a point changes), and hold what the constructor stored: a float, the
    index an int."""
    for name, expected in fields.items():
        got = getattr(value, name)
        assert got == expected and type(got) is type(expected)
        assert math.copysign(1, got) == math.copysign(1, expected)
        with pytest.raises(AttributeError, match=name):
            setattr(value, name, 7.0)
        with pytest.raises(AttributeError, match=name):
            delattr(value, name)
    assert not hasattr(value, "__dict__")


@pytest.mark.parametrize(
    "index, error, message",
    [
        (2147483647, None, None),
        (-2147483648, None, None),
        (2147483648, OverflowError, "value too large to convert to int"),
        (-2147483649, OverflowError, "value too large to convert to int"),
        (2**70, OverflowError, None),
        ("3", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (float("nan"), ValueError, None),
        (float("inf"), OverflowError, None),
    ],
)
def test_spectrum_index_conversion(index, error, message):
    if error is None:
        assert SpectrumBasedChromatogramPoint(index, 0, 0, 0).spectrum_index == index
        return
    with pytest.raises(error) as info:
        SpectrumBasedChromatogramPoint(index, 0, 0, 0)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "cls, args, error",
    [
        (SpectrumPoint, ("a", 1), TypeError),
        (SpectrumPoint, (1, 10**400), OverflowError),
        (ChromatogramPoint, (1,), TypeError),
        (SpectrumBasedChromatogramPoint, (1, "x", 0, 0), TypeError),
    ],
)
def test_point_argument_errors(cls, args, error):
    with pytest.raises(error):
        cls(*args)


def test_double_arguments_use_number_protocols():
    class F:
        def __float__(self):
            return 2.5

    class I:
        def __index__(self):
            return 7

    p = SpectrumPoint(F(), I())
    assert (p.x, p.intensity) == (2.5, 7.0)


@pytest.mark.parametrize(
    "cls, args, error",
    [
        (ValueRange, ("a", 10**400), TypeError),
        (ValueRange, (10**400, "a"), OverflowError),
        (SpectrumPoint, (None, 10**400), TypeError),
        (ChromatogramPoint, (10**400, None), OverflowError),
        (SpectrumBasedChromatogramPoint, (2**31, "x", 0, 0), OverflowError),
        (SpectrumBasedChromatogramPoint, ("x", 10**400, 0, 0), TypeError),
        (SpectrumBasedChromatogramPoint, (0, 0, 10**400, "x"), OverflowError),
        (SpectrumBasedChromatogramPoint, (0, 0, "x", 10**400), TypeError),
    ],
)
def test_arguments_are_converted_in_order(cls, args, error):
    # The first argument that fails decides the error.
    with pytest.raises(error):
        cls(*args)


@pytest.mark.parametrize(
    "point",
    [SpectrumPoint(445.12, -0.0), ChromatogramPoint(math.nan, 1e16),
     SpectrumBasedChromatogramPoint(-7, 0.5, 1500, 445.12)],
)
def test_points_copy_and_pickle(point):
    for twin in (copy.copy(point), copy.deepcopy(point), pickle.loads(pickle.dumps(point))):
        assert type(twin) is type(point) and twin != point and str(twin) == str(point)


def test_texts_and_hashes_on_random_doubles():
    # Any bit pattern, and values spread over many decades: texts against
    # Python's own float text, range hashes against the 31 scheme in Python.
    rng = random.Random(11)
    for _ in range(2000):
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        y = rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30)
        assert str(SpectrumPoint(x, y)) == f"{x!r}, {y!r}"
        assert str(ValueRange(x, x)) == f"{x:.5f} to {x:.5f}"
        if not math.isnan(x):
            r = ValueRange(x, y)
            expected = 31 * (31 + hash(r.min)) + hash(r.max)
            assert r.__hash__() == expected and hash(r) == reduced(expected)
