"""Extraction windows: the XicInfo collector, the point test and the record walkers."""

import pytest

from vornwriter import encodings as enc

from vorn_data_access._internal._reader import QelFileReader, XicInfo
from vorn_data_access.common import SpectrumPoint, ValueRange
from vorn_data_access.exception import VornException

LOWEST = -1.7976931348623157e308


def window(lo, hi):
    return XicInfo._XicInfo__create_instance(ValueRange(lo, hi))


def kept(info):
    return [(p.x, p.intensity) for p in info._XicInfo__spectrum_point]


class Walker:
    def __init__(self, tmp_path, *records):
        path = tmp_path / "records.vorn"
        self.offsets = enc.write_records(path, records)
        self.reader = QelFileReader._QelFileReader__create_instance(str(path))

    def walk(self, index, infos, wavelengths=None):
        self.reader._QelFileReader__set_buffer(self.offsets[index])
        for info in infos:
            info._XicInfo__is_break_to_read = False
            info._XicInfo__spectrum_point.clear()
        if wavelengths is None:
            return self.reader._QelFileReader__read_spectrum_for_multiple_xic(infos)
        return self.reader._QelFileReader__read_dad_spectrum_for_multiple_xic(infos, wavelengths)

    def offer(self, infos, x, y):
        return self.reader._QelFileReader__set_xic_info(infos, x, y)

    def position(self):
        return self.reader._QelFileReader__get_absolute_position()


def test_collector_construction():
    with pytest.raises(Exception, match="^Inaccessible due to protection level$") as info:
        XicInfo()
    assert type(info.value) is Exception
    r = ValueRange(1.0, 2.0)
    x = XicInfo._XicInfo__create_instance(r)
    assert x._XicInfo__mz_range is r
    assert x._XicInfo__minimum_intensity == LOWEST
    assert x._XicInfo__is_break_to_read is False
    assert x._XicInfo__spectrum_point == [] and x._XicInfo__xic == []
    assert x._XicInfo__spectrum_point is not x._XicInfo__xic
    x._XicInfo__xic.append(1)
    assert x._XicInfo__xic == [1]


def test_collector_list_must_hold_collectors(tmp_path):
    w = Walker(tmp_path, enc.spectrum_record([enc.spectrum_plain([1.0], [2.0])]))
    w.reader._QelFileReader__set_buffer(0)
    with pytest.raises(AttributeError, match="^'int' object has no attribute '_XicInfo__is_break_to_read'$"):
        w.reader._QelFileReader__read_spectrum_for_multiple_xic([window(0, 1), 5])
    with pytest.raises(TypeError):
        w.offer(None, 1.0, 1.0)
    # a collector already past is never asked for its window
    past = XicInfo._XicInfo__create_instance(None)
    past._XicInfo__is_break_to_read = True
    assert w.offer([past], 1.0, 1.0) is True
    with pytest.raises(AttributeError):
        w.offer([XicInfo._XicInfo__create_instance(None)], 1.0, 1.0)


def test_point_test(tmp_path):
    w = Walker(tmp_path, b"\x00")
    a, b = window(100, 200), window(150, 300)
    assert [w.offer([a, b], x, 1.0) for x in (120, 180, 250, 310)] == [False, False, False, True]
    assert kept(a) == [(120.0, 1.0), (180.0, 1.0)]
    assert kept(b) == [(180.0, 1.0), (250.0, 1.0)]
    assert isinstance(a._XicInfo__spectrum_point[0], SpectrumPoint)

    c = window(400.0, 500.0)
    for x, y in [(400.0, 1.0), (500.0, 2.0), (500.0000001, 3.0), (450.0, 4.0)]:
        w.offer([c], x, y)
    assert kept(c) == [(400.0, 1.0), (500.0, 2.0)] and c._XicInfo__is_break_to_read is True

    # a point above the window marks it past whatever its intensity
    d = window(0, 1)
    d._XicInfo__minimum_intensity = 10.0
    assert w.offer([d], 2.0, 0.0) is True
    e = window(0, 10)
    w.offer([e], 1, float("-inf"))
    w.offer([e], 2, LOWEST)
    w.offer([e], float("nan"), 5)
    assert kept(e)[:1] == [(2.0, LOWEST)] and len(kept(e)) == 2
    assert w.offer([], 1.0, 1.0) is True


def test_spectrum_walk(tmp_path):
    w = Walker(tmp_path,
               enc.spectrum_record([enc.spectrum_plain([90.0, 100.0, 150.0], [1.0, 2.0, 3.0]),
                                    enc.spectrum_efficient(4, [1600, 2500, 3000], [4, 5, 6], 1, 0),
                                    enc.spectrum_quadratic(0.0, 1.0, 0.0, [400, 500], [7.0, 8.0])]),
               enc.spectrum_record([enc.spectrum_plain([1.0, 500.0], [1.0, 1.0]),
                                    enc.spectrum_mz_compressed(0, 0.0, 1.0, 0.0, [2], [2])]),
               enc.spectrum_record([]),
               enc.spectrum_record([enc.spectrum_agilent(0, 0, 0, 1, 1, [0], [0.0] * 10, [1])]),
               enc.spectrum_record([enc.spectrum_sciex_efficient(2, 1.0, -9.0, 1.0, [1], [3]),
                                    enc.spectrum_zstd([20.0], [4.0]),
                                    enc.spectrum_double([30.0], [5.0]),
                                    enc.spectrum_sciex(1.0, 0.0, 1.0, [7], [6.0])]))
    a, b = window(95, 155.5), window(155, 260)
    w.walk(0, [a, b])
    assert kept(a) == [(100.0, 2.0), (150.0, 3.0)]
    assert kept(b) == [(160.0, 4.0), (250.0, 5.0)]
    assert a._XicInfo__is_break_to_read and b._XicInfo__is_break_to_read
    assert w.position() == w.offsets[1]

    # the first segment passes every window: the second offers nothing
    c = window(0, 10)
    assert w.walk(1, [c]) is None
    assert kept(c) == [(1.0, 1.0)] and w.position() == w.offsets[2]
    w.walk(2, [c])
    assert kept(c) == [] and w.position() == w.offsets[3]
    w.walk(1, [])
    assert w.position() == w.offsets[2]

    with pytest.raises(VornException, match="^Unable to read current spectrum$"):
        w.walk(3, [c])

    d = window(0, 1000)
    w.walk(4, [d])
    assert kept(d) == [(100.0, 3.0), (20.0, 4.0), (30.0, 5.0), (49.0, 6.0)]


def test_sciex_points_past_the_reinserted_ones_are_walked(tmp_path):
    # One stored point, d = 2, N = 6: zero points at bins 8 and 12 around bin 10, then three
    # more entries at bin 12 with intensity 0. The walk offers what the whole record holds.
    seg = enc.spectrum_sciex_efficient(0, 2.0, 1.0, 0.5, [10], [7], original_count=6, step=2)
    w = Walker(tmp_path, enc.spectrum_record([seg, enc.spectrum_plain([200.0], [9.0])]))
    w.reader._QelFileReader__set_buffer(w.offsets[0])
    whole = [(p.x, p.intensity) for p in w.reader._QelFileReader__read_spectrum()]
    assert whole == [(36.0, 0.0), (64.0, 7.0)] + [(100.0, 0.0)] * 4 + [(200.0, 9.0)]
    a, b = window(50, 150), window(90, 250)
    w.walk(0, [a, b])
    assert kept(a) == whole[1:6] and kept(b) == whole[2:]


def test_walk_skips_only_points_below_every_open_window(tmp_path):
    # A NaN lower bound never rules a point out as "below"; a window that
    # closes lets the walk pass over what lies below the remaining ones.
    w = Walker(tmp_path, enc.spectrum_record([enc.spectrum_efficient(4, [10, 20, 60, 70, 300, 310], [1] * 6, 1, 0)]))
    nan_low = XicInfo._XicInfo__create_instance(ValueRange(5.0, float("nan")))   # min NaN, max 5
    low, high = window(1.5, 2.5), window(29, 31)
    w.walk(0, [nan_low, low, high])
    assert kept(nan_low) == [(1.0, 1.0), (2.0, 1.0)] and nan_low._XicInfo__is_break_to_read
    assert kept(low) == [(2.0, 1.0)] and kept(high) == [(30.0, 1.0), (31.0, 1.0)]


def test_failure_keeps_points_already_collected(tmp_path):
    bad = enc.segment(enc.SPECTRUM_ZSTD_EFFICIENT_COMPRESSION, enc.tiny(9))
    w = Walker(tmp_path,
               enc.spectrum_record([enc.spectrum_plain([1.0, 2.0], [1.0, 2.0]), bad]),
               enc.spectrum_record([enc.spectrum_zstd([3.0], [3.0])]))
    a = window(0, 10)
    with pytest.raises(VornException, match="Value = 9$"):
        w.walk(0, [a])
    assert kept(a) == [(1.0, 1.0), (2.0, 2.0)]
    w.walk(1, [a])
    assert kept(a) == [(3.0, 3.0)]


def test_dad_walk(tmp_path):
    w = Walker(tmp_path,
               enc.spectrum_record([enc.dad_float([1.0, 2.0]), enc.dad_efficient(2, [30], 1)]),
               enc.spectrum_record([enc.dad_efficient(0, [1, 2, 3, 4])]),
               enc.spectrum_record([]),
               enc.spectrum_record([enc.spectrum_plain([1.0], [1.0])]))
    a = window(200, 400)
    w.walk(0, [a], [200.0, 250.0, 300.0, 350.0])
    assert kept(a) == [(200.0, 1.0), (250.0, 2.0), (300.0, 3.0), (350.0, 0.0)]
    w.walk(1, [a], [200, 250, 300])
    assert kept(a) == [(200.0, 1.0), (250.0, 2.0), (300.0, 3.0)]
    assert w.position() == w.offsets[2]
    b = window(0, 220)
    w.walk(2, [b], [100.0, 210.0, 230.0, 240.0])
    assert kept(b) == [(100.0, 0.0), (210.0, 0.0)] and b._XicInfo__is_break_to_read
    assert w.position() == w.offsets[3]
    with pytest.raises(VornException, match="^Unable to read current spectrum$"):
        w.walk(3, [b], [1.0])


class Narrower(ValueRange):
    """Its own bounds, inside the stored ones."""
    min = property(lambda self: 150.0)
    max = property(lambda self: 250.0)


def test_a_range_subclass_is_read_through_its_own_bounds(tmp_path):
    """Every walker takes a window's bounds as the analyses do: a ValueRange
    subclass through its min and max, not the bounds it stored."""
    w = Walker(tmp_path,
               enc.spectrum_record([enc.spectrum_plain([100.0, 150.0, 200.0, 250.0, 300.0], [1.0] * 5)]),
               enc.spectrum_record([enc.dad_float([1.0, 2.0, 3.0, 4.0])]))
    inside = [(150.0, 1.0), (200.0, 1.0), (250.0, 1.0)]
    a = XicInfo._XicInfo__create_instance(Narrower(0.0, 1000.0))
    for x in (100.0, 150.0, 200.0, 250.0, 300.0):
        w.offer([a], x, 1.0)
    assert kept(a) == inside and a._XicInfo__is_break_to_read
    w.walk(0, [a])
    assert kept(a) == inside and a._XicInfo__is_break_to_read
    w.walk(1, [a], [100.0, 200.0, 250.0, 260.0])
    assert kept(a) == [(200.0, 2.0), (250.0, 3.0)] and a._XicInfo__is_break_to_read
