"""Hostile callers: Python code that runs in the middle of a call (a range's
getters, a wavelength's __float__, a point list's append) and changes or
drops what the call is walking, lists emptied behind a stored count, objects
of the wrong class or never initialised, and reads after the reader ran out
of memory. Each must end in a Python exception or the right result, never in
a crash; the cases that could crash run in a child interpreter, so a crash
fails the test instead of the run."""

import os
import struct
import sys
import textwrap
import time

import pytest

from vorn_data_access._internal import _description as D
from vorn_data_access._internal import _index as I
from vorn_data_access._internal._reader import IntegerBitConverter, QelFileReader, XicInfo
from vorn_data_access.access import Measurement
from vorn_data_access.common import ChromatogramPoint, SpectrumBasedChromatogramPoint, SpectrumPoint, ValueRange
from sanitizer import UNDER_ASAN, run_child
from vornwriter import encodings as enc
from vornwriter import values as w


# --- Python code that changes what a walk uses ------------------------------------

# A DAD record, a spectrum record and the collectors: written by the child
# itself, so each case only states what its hostile object does.
WALK_PRELUDE = """
    import gc, sys
    sys.path.insert(0, sys.argv[1])
    from vornwriter import encodings as enc
    from vorn_data_access._internal._reader import QelFileReader, XicInfo
    from vorn_data_access.common import ValueRange

    path = sys.argv[2]
    DAD, SPECTRUM = enc.write_records(path, [
        enc.spectrum_record([enc.dad_float([10.0, 20.0, 30.0])]),
        enc.spectrum_record([enc.spectrum_plain([1.0, 2.0, 3.0], [4.0, 5.0, 6.0])])])
    r = QelFileReader._QelFileReader__create_instance(path)
    P = "_QelFileReader__"

    def window(lo=0.0, hi=100.0):
        return XicInfo._XicInfo__create_instance(ValueRange(lo, hi))

    def kept(info):
        return [(p.x, p.intensity) for p in info._XicInfo__spectrum_point]

    def churn():
        # Frees what was dropped and reuses its memory.
        gc.collect()
        junk = [object() for _ in range(10000)]
        return junk

    def emptied_by_getter(name, value):
        # Fifty-one collectors in a list that the first one's range empties
        # when its `name` getter is read (which then answers `value`).
        infos = []
        def read(self):
            infos.clear(); churn(); return value
        Range = type("Range", (), {"min": 0.0, "max": 100.0} | {name: property(read)})
        infos += [XicInfo._XicInfo__create_instance(Range())] + [window() for _ in range(50)]
        return infos
"""

WALK_CASES = {
    # __float__ of the first wavelength empties the caller's axis list.
    "dad_spectrum_axis_cleared": """
        axis = []
        class Wavelength:
            def __float__(self):
                axis.clear(); churn(); return 1.0
        axis += [Wavelength()] + [float(i) for i in range(2, 500)]
        r._QelFileReader__set_buffer(DAD)
        points = r._QelFileReader__read_dad_spectrum(axis)
        assert [(p.x, p.intensity) for p in points[:4]] == [(1.0, 10.0), (2.0, 20.0), (3.0, 30.0), (4.0, 0.0)]
        assert len(points) == 499
    """,
    "dad_walker_axis_cleared": """
        axis = []
        class Wavelength:
            def __float__(self):
                axis.clear(); churn(); return 1.0
        axis += [Wavelength()] + [float(i) for i in range(2, 500)]
        infos = [window(0.0, 2.5)]
        r._QelFileReader__set_buffer(DAD)
        r._QelFileReader__read_dad_spectrum_for_multiple_xic(infos, axis)
        assert kept(infos[0]) == [(1.0, 10.0), (2.0, 20.0)]
    """,
    # The min getter of the first window empties the list of collectors.
    "walker_collectors_cleared_by_range_getter": """
        infos = emptied_by_getter("min", 0.0)
        held = list(infos)
        r._QelFileReader__set_buffer(SPECTRUM)
        r._QelFileReader__read_spectrum_for_multiple_xic(infos)
        assert all(kept(info) == [(1.0, 4.0), (2.0, 5.0), (3.0, 6.0)] for info in held)
    """,
    "point_test_collectors_cleared_by_range_getter": """
        infos = emptied_by_getter("min", 0.0)
        held = list(infos)
        assert r._QelFileReader__set_xic_info(infos, 7.0, 8.0) is False
        assert all(kept(info) == [(7.0, 8.0)] for info in held)
    """,
    "dad_walker_collectors_cleared_by_range_getter": """
        infos = emptied_by_getter("max", 100.0)
        held = list(infos)
        r._QelFileReader__set_buffer(DAD)
        r._QelFileReader__read_dad_spectrum_for_multiple_xic(infos, [1.0, 2.0])
        assert all(kept(info) == [(1.0, 10.0), (2.0, 20.0)] for info in held)
    """,
    # The min getter replaces the collector's own window: the range being
    # read must stay alive until its max was read too.
    "range_replaced_by_its_own_getter": """
        class Range:
            @property
            def min(self):
                info._XicInfo__mz_range = None; churn(); return 0.0
            @property
            def max(self):
                return 100.0
        info = XicInfo._XicInfo__create_instance(Range())
        assert r._QelFileReader__set_xic_info([info], 7.0, 8.0) is False
        assert kept(info) == [(7.0, 8.0)] and info._XicInfo__mz_range is None
    """,
    # Handing the points back: the first collector's list drops every other
    # collector when it is appended to.
    "collectors_dropped_by_append": """
        # Nothing but the caller's list holds the collectors and their
        # point lists; what each list is handed is noted on the side.
        infos, seen = [], []
        class Points(list):
            def append(self, point):
                seen.append((self.tag, point.x))
                if self.tag == 0:
                    infos.clear(); churn()
        for tag in range(50):
            info = window()
            info._XicInfo__spectrum_point = Points()
            info._XicInfo__spectrum_point.tag = tag
            infos.append(info)
        del info
        r._QelFileReader__set_buffer(SPECTRUM)
        r._QelFileReader__read_spectrum_for_multiple_xic(infos)
        assert seen == [(tag, x) for tag in range(50) for x in (1.0, 2.0, 3.0)]
    """,
    # An append that replaces the collector's own list: the points that
    # follow go to the list the collector holds then.
    "point_list_replaced_by_append": """
        later = []
        class Points(list):
            def append(self, point):
                list.append(self, point)
                info._XicInfo__spectrum_point = later; churn()
        info = window()
        info._XicInfo__spectrum_point = first = Points()
        r._QelFileReader__set_buffer(SPECTRUM)
        r._QelFileReader__read_spectrum_for_multiple_xic([info])
        assert [(p.x, p.intensity) for p in first] == [(1.0, 4.0)]
        assert [(p.x, p.intensity) for p in later] == [(2.0, 5.0), (3.0, 6.0)]
    """,
}


@pytest.mark.parametrize("case", list(WALK_CASES))
def test_python_code_that_changes_what_a_walk_uses(tmp_path, case):
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    run_child(WALK_PRELUDE + textwrap.indent(textwrap.dedent(WALK_CASES[case]), "    ") + '\n    print("ok")\n',
              tests_dir, tmp_path / "records.vorn")


# --- records read again by Python code in the middle of a call -------------------

RECORD_PRELUDE = """
    import datetime, gc, sys
    sys.path.insert(0, sys.argv[1])
    from vornwriter import records as R
    from vornwriter import values as v
    from vorn_data_access._internal._description import (
        InternalAcquisitionCondition as Condition, InternalAcquisitionCoreCondition as Core,
        MeasurementDescription, PolarityTypes, VendorSpecificAdditionalConditionTypes as VendorTypes)
    from vorn_data_access._internal._reader import QelFileReader

    def churn():
        # Frees what was dropped and fills memory of every small size with
        # zeros, so a read of freed memory reads something else.
        gc.collect()
        return [bytes(n) for n in range(1, 4097) for _ in range(3)]

    def reader_on(name, *records):
        path = sys.argv[2] + "/" + name
        with open(path, "wb") as fh:
            fh.write(b"".join(records))
        r = QelFileReader._QelFileReader__create_instance(path)
        r._QelFileReader__set_version(3, 6, 0)
        offsets, at = [], 0
        for record in records:
            offsets.append(at)
            at += len(record)
        return r, offsets

    def at(r, position):
        r._QelFileReader__set_buffer(position)
        return r
"""

RECORD_CASES = {
    # The hash of a member (Python code) drops the core condition that the
    # condition's hash is walking.
    "condition_hash_drops_its_core": """
        r, (core_at, condition_at) = reader_on("c.vorn",
            R.acquisition_core_condition(ms_level=2, polarity=1, collision_energy=30.5, mass_range=(100.0, 900.0)),
            R.acquisition_condition(precursor_value=1.5))
        core = Core._InternalAcquisitionCoreCondition__create_instance(at(r, core_at))
        condition = Condition._InternalAcquisitionCondition__create_instance(at(r, condition_at))
        FIELD = "_InternalAcquisitionCondition__internal_acquisition_core_condition"
        setattr(condition, FIELD, core)
        del core
        expected = hash(condition)
        member_hash = PolarityTypes.__hash__
        def dropping_hash(member):
            setattr(condition, FIELD, None)
            churn()
            return member_hash(member)
        PolarityTypes.__hash__ = dropping_hash
        assert hash(condition) == expected
    """,
    # ... and the hash of the vendor type reads the core condition again,
    # twice, which replaces the vendor condition being hashed (the second
    # read's record may take the memory of the first).
    "core_hash_rereads_the_core": """
        def core(original_id, cone_voltage):
            vendor = R.vendor_condition(type=1, original_id=original_id, cone_voltage=cone_voltage)
            return R.acquisition_core_condition(ms_level=2, polarity=1, vendor_specific_additional_condition=vendor)
        r, offsets = reader_on("c.vorn", core(5, 2.5), core(-7, 99.0), core(123456, -1.0e300))
        record = Core._InternalAcquisitionCoreCondition__create_instance(at(r, offsets[0]))
        expected = hash(record)
        member_hash = VendorTypes.__hash__
        def rereading_hash(member):
            VendorTypes.__hash__ = member_hash
            for position in offsets[1:]:
                record._InternalAcquisitionCoreCondition__read(at(r, position))
            churn()
            return member_hash(member)
        VendorTypes.__hash__ = rereading_hash
        assert hash(record) == expected
    """,
    # A key that the caller put in a record's dictionary compares with a
    # stored key, and its __eq__ reads the record again, twice, while the
    # stored entries are being written to the dictionary.
    "dictionary_key_rereads_the_record": """
        first = {"key%02d" % i: "first value %02d of some length" % i for i in range(30)}
        second = {"other%02d" % i: "second value %02d of some length" % i for i in range(3)}
        third = {"third%02d" % i: "third value %02d of some length" % i for i in range(30)}
        r, offsets = reader_on("m.vorn", R.measurement_description("e"),
                               *(R.measurement_description(h, supplemental_properties=p)
                                 for h, p in (("a", first), ("b", second), ("c", third))))
        record = MeasurementDescription._MeasurementDescription__create_instance()
        record._MeasurementDescription__read(at(r, offsets[0]))
        d = record._MeasurementDescription__supplemental_properties
        armed = [True]
        class Key:
            def __hash__(self):
                return hash("key00")
            def __eq__(self, other):
                if armed and other == "key00":
                    armed.clear()
                    for position in offsets[2:]:
                        record._MeasurementDescription__read(at(r, position))
                    churn()
                return False
        d[Key()] = "mine"  # first in the dictionary: "key00" meets it first
        record._MeasurementDescription__read(at(r, offsets[1]))
        assert not armed
        assert {k: v for k, v in d.items() if isinstance(k, str)} == {**first, **second, **third}
    """,
    # Making the time zone of a date-time field (Python code) reads the
    # record again, which drops the record's cache of field objects.
    "time_zone_rereads_the_record": """
        import dateutil.tz
        stamp = v.tick_word(datetime.datetime(2024, 3, 14, 9, 26, 53), utc=True)
        r, (first_at, second_at) = reader_on("m.vorn", R.measurement_description("a", measurement_date_time=stamp),
                                             R.measurement_description("b", sample_name="B"))
        record = MeasurementDescription._MeasurementDescription__create_instance()
        record._MeasurementDescription__read(at(r, first_at))
        make_zone = dateutil.tz.tzlocal.__init__
        def rereading_init(zone):
            dateutil.tz.tzlocal.__init__ = make_zone
            make_zone(zone)
            record._MeasurementDescription__read(at(r, second_at))
            churn()
        dateutil.tz.tzlocal.__init__ = rereading_init
        got = record._MeasurementDescription__measurement_date_time
        assert got.replace(tzinfo=None) == datetime.datetime(2024, 3, 14, 9, 26, 53), got
        assert record._MeasurementDescription__sample_name == "B"
        assert record._MeasurementDescription__measurement_date_time == got
    """,
}


@pytest.mark.parametrize("case", list(RECORD_CASES))
def test_python_code_that_reads_a_record_again(tmp_path, case):
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    run_child(RECORD_PRELUDE + textwrap.indent(textwrap.dedent(RECORD_CASES[case]), "    ") + '\n    print("ok")\n',
              tests_dir, tmp_path)


# --- stored counts and the lists behind them ---------------------------------------

MEASUREMENT_CHILD = """
    import sys
    sys.path.insert(0, sys.argv[1])
    from vornwriter import files as F
    from vornwriter import records as R
    from vorn_data_access.access import VornFile
    from vorn_data_access.exception import VornException

    path = sys.argv[2]
    with open(path, "wb") as fh:
        fh.write(F.VornFile(measurements=[F.Measurement(R.measurement_description("a", sample_name="A")),
                                          F.Measurement(R.measurement_description("b", sample_name="B"))]).build())

    def out_of_range(vf, i):
        try:
            vf.get_measurement(i)
        except VornException as e:
            assert str(e) == "Index out of range", e
        else:
            raise AssertionError("no error")

    with VornFile(path) as vf:
        entries = vf._VornFile__jump_table._JumpTable__measurement_index_list
        kept = list(entries)
        entries.clear()
        assert vf.get_measurement_count() == 2  # the stored count stays
        out_of_range(vf, 0)
        out_of_range(vf, 1)
        entries.append(kept[1])
        assert vf.get_measurement(0).sample_name == "B"
        out_of_range(vf, 1)
        entries.append("not an entry")
        try:
            vf.get_measurement(1)
        except TypeError as e:
            assert "MeasurementIndex" in str(e), e
        else:
            raise AssertionError("no error")
    print("ok")
"""


def test_measurement_list_emptied_behind_the_stored_count(tmp_path):
    run_child(MEASUREMENT_CHILD, os.path.dirname(os.path.abspath(__file__)), tmp_path / "m.vorn")


MD5_CHILD = """
    import hashlib, sys
    sys.path.insert(0, sys.argv[1])
    from vornwriter import files as F
    from vornwriter import records as R

    class Hasher:
        def __init__(self, data):
            pass
        def digest(self):
            return "not bytes, sixteen"
    path = sys.argv[2]
    with open(path, "wb") as fh:
        fh.write(F.VornFile(integrity=F.Integrity(),
                            measurements=[F.Measurement(R.measurement_description("a"))]).build())
    hashlib.md5 = Hasher  # before the package first looks it up
    from vorn_data_access.access import VornFile
    try:
        VornFile(path)
    except TypeError as e:
        assert "bytes" in str(e), e
    else:
        raise AssertionError("no error")
    print("ok")
"""


def test_digest_that_is_not_bytes(tmp_path):
    run_child(MD5_CHILD, os.path.dirname(os.path.abspath(__file__)), tmp_path / "i.vorn")


# --- the bit-field converter on a Python sequence ----------------------------------


def test_bit_field_of_a_sequence_touches_only_the_bytes_it_covers():
    c = IntegerBitConverter(63)
    started = time.perf_counter()
    with pytest.raises(IndexError):
        c._IntegerBitConverter__get_int([1, 2, 3], 2**31 - 1)
    assert time.perf_counter() - started < 0.05

    class Bytes:
        # A sequence that records which items are asked for.
        def __init__(self, data):
            self.data, self.asked = data, []

        def __getitem__(self, i):
            self.asked.append(i)
            return self.data[i]

    data = bytes(range(7, 250, 3))
    for bits in (1, 6, 12, 63):
        conv = IntegerBitConverter(bits)
        for offset in (0, 5, 8, 77, 8 * len(data) - bits):
            seq = Bytes(list(data))
            assert conv._IntegerBitConverter__get_int(seq, offset) == conv._IntegerBitConverter__get_int(data, offset)
            assert seq.asked == list(range(offset // 8, (offset + bits - 1) // 8 + 1))


# --- objects of the wrong class, or never initialised ------------------------------


def reader_of(tmp_path):
    path = tmp_path / "r.vorn"
    path.write_bytes(b"\x00" * 16)
    return QelFileReader._QelFileReader__create_instance(str(path))


WRONG_CLASS_CALLS = {
    "JumpTable.__create_instance": lambda x: I.JumpTable._JumpTable__create_instance(x),
    "MeasurementIndex.__create_instance": lambda x: I.MeasurementIndex._MeasurementIndex__create_instance(x),
    "FunctionIndex.__create_instance": lambda x: I.FunctionIndex._FunctionIndex__create_instance(x, 0),
    "SpectrumIndex.__create_instance": lambda x: I.SpectrumIndex._SpectrumIndex__create_instance(x, 0, 0),
    "VornInternalConversionOptions.__read": lambda x: (
        I.VornInternalConversionOptions._VornInternalConversionOptions__create_instance()
        ._VornInternalConversionOptions__read(x)),
    "MeasurementDescription.__read": lambda x: (
        D.MeasurementDescription._MeasurementDescription__create_instance()._MeasurementDescription__read(x)),
    "InternalAcquisitionCondition.__create_instance": lambda x: (
        D.InternalAcquisitionCondition._InternalAcquisitionCondition__create_instance(x)),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("call", list(WRONG_CLASS_CALLS))
@pytest.mark.parametrize("make", [lambda: object(), lambda: ValueRange(1, 2),
                                  lambda: QelFileReader.__new__(QelFileReader)],
                         ids=["object", "other_class", "never_initialised"])
def test_reader_argument_of_the_wrong_class(call, make):
    with pytest.raises(TypeError, match="QelFileReader"):
        WRONG_CLASS_CALLS[call](make())


@pytest.mark.parametrize("make", [lambda r: object(), lambda r: r,
                                  lambda r: I.MeasurementIndex.__new__(I.MeasurementIndex)],
                         ids=["object", "other_class", "never_initialised"])
def test_measurement_index_argument_of_the_wrong_class(tmp_path, make):
    with pytest.raises(TypeError, match="MeasurementIndex"):
        Measurement._Measurement__create_instance(make(reader_of(tmp_path)), 0)


def test_collector_never_initialised(tmp_path):
    r = reader_of(tmp_path)
    bare = XicInfo.__new__(XicInfo)
    with pytest.raises(TypeError, match="XicInfo"):
        r._QelFileReader__set_xic_info([bare], 1.0, 1.0)
    r._QelFileReader__set_buffer(0)
    with pytest.raises(TypeError, match="XicInfo"):
        r._QelFileReader__read_spectrum_for_multiple_xic([bare])
    with pytest.raises(TypeError, match="XicInfo"):
        r._QelFileReader__read_dad_spectrum_for_multiple_xic([bare], [1.0])
    info = XicInfo._XicInfo__create_instance(ValueRange.__new__(ValueRange))
    with pytest.raises(TypeError, match="ValueRange"):
        r._QelFileReader__set_xic_info([info], 1.0, 1.0)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("cls", [ValueRange, SpectrumPoint, ChromatogramPoint, SpectrumBasedChromatogramPoint])
def test_value_never_initialised(cls):
    bare = cls.__new__(cls)
    with pytest.raises(TypeError, match=cls.__name__):
        bare.__reduce__()
    if cls is ValueRange:
        with pytest.raises(TypeError, match="ValueRange"):
            hash(bare)
        assert (ValueRange(1, 2) == bare) is False


def test_refused_construction_of_a_subclass_with_any_name():
    """The refusal names the caller's class, whatever its __qualname__ holds
    (here a lone surrogate, which UTF-8 cannot carry)."""
    run_child("""
        from vorn_data_access._internal._reader import QelFileReader, XicInfo
        from vorn_data_access.access import Measurement
        from vorn_data_access.quan import QuanAnalysis
        def refusal(cls, *args, **kwargs):
            try:
                cls(*args, **kwargs)
            except Exception as e:
                return type(e), str(e)
        for base in (QelFileReader, XicInfo, Measurement, QuanAnalysis):
            cls = type("Sub", (base,), {"__qualname__": "Sub\\udcff"})
            assert refusal(cls) == (Exception, "Inaccessible due to protection level")
            assert refusal(cls, 1) == (TypeError, "Sub\\udcff.__new__() takes 1 positional argument but 2 were given")
            assert refusal(cls, x=1) == (TypeError, "Sub\\udcff.__new__() got an unexpected keyword argument 'x'")
        print("ok")
    """)


# --- reading on after running out of memory -----------------------------------------

SPARSE_CHILD = """
    import resource, struct, sys
    sys.path.insert(0, sys.argv[1])
    from vornwriter import encodings as enc
    from vornwriter import values as w
    from vorn_data_access._internal._reader import QelFileReader

    path, far, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    SENTINEL = 0x1122334455667788
    record = enc.spectrum_record([enc.spectrum_plain([1.0, 2.0, 3.0], [4.0, 5.0, 6.0])])
    spectrum_at = far + 9
    string_at = spectrum_at + len(record)
    # A plain spectrum segment stating 2^23 points: the file holds their
    # bytes (it is sparse), the address space does not hold them twice.
    huge_at = string_at + 5
    huge = enc.spectrum_record([enc.symbol(enc.SPECTRUM_NO_COMPRESSION) + enc.int32(1 << 23)])
    with open(path, "r+b") as fh:
        fh.write(w.int64(SENTINEL) + record)
        fh.seek(far)
        fh.write(w.int64(SENTINEL) + record + b"\\xca" + struct.pack("<I", 1 << 30) + huge)
    P = "_QelFileReader__"
    r = QelFileReader._QelFileReader__create_instance(path)
    fresh = QelFileReader._QelFileReader__create_instance(path)

    def at(reader, name, position, *args):
        getattr(reader, P + "set_buffer")(position)
        return getattr(reader, P + name)(*args)

    def spectrum(reader, position):
        return [(p.x, p.intensity) for p in at(reader, "read_spectrum", position)]

    def good_reads(reader, backwards=False):
        # Either end of the file first: the first read after a failure is
        # the one that meets what the failure left.
        reads = [lambda: at(reader, "read_int64", 0), lambda: spectrum(reader, 9),
                 lambda: at(reader, "get_bytes", 5, 24), lambda: at(reader, "read_int64", far),
                 lambda: spectrum(reader, spectrum_at), lambda: at(reader, "get_bytes", far + 5, 24)]
        if backwards:
            return [read() for read in reads[::-1]][::-1]
        return [read() for read in reads]

    expected = good_reads(fresh)
    points = [(1.0, 4.0), (2.0, 5.0), (3.0, 6.0)]
    assert expected[:2] == [SENTINEL, points] and expected[3:5] == [SENTINEL, points], expected

    with open("/proc/self/status") as fh:
        vm = next(int(line.split()[1]) for line in fh if line.startswith("VmSize:")) * 1024
    limit = vm + (150 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    GIB = 1 << 30
    operations = [
        ("window far away", lambda: at(r, "set_buffer", 0, far + 64, GIB, True)),
        ("window overlapping the held bytes", lambda: at(r, "set_buffer", 0, 100, GIB, True)),
        ("window overlapping, far away", lambda: at(r, "set_buffer", far, far + 100, GIB, True)),
        ("ensure_buffer", lambda: at(r, "ensure_buffer", 100, GIB)),
        ("get_bytes", lambda: at(r, "get_bytes", far + 30, GIB)),
        ("skip_bytes", lambda: at(r, "skip_bytes", 30, GIB)),
        ("read_string", lambda: at(r, "read_string", string_at)),
        ("read_spectrum", lambda: at(r, "read_spectrum", huge_at)),
        ("read_float_array", lambda: at(r, "read_float_array", 40, GIB // 4)),
    ]
    for name, operation in operations:
        for backwards in (False, True):
            try:
                operation()
            except MemoryError:
                pass
            else:
                sys.exit("%s: no MemoryError" % name)
            got = good_reads(r, backwards)
            assert got == expected, (name, backwards, got)
    print("ok")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit")
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer reserves the space")
def test_reads_after_memory_error_are_exact(tmp_path):
    # A sparse file of 3 GiB with good records at its start and 2 GiB in;
    # windows, runs and point counts that the file can hold but the address
    # space cannot.
    path = tmp_path / "sparse.vorn"
    size = 3 << 30
    with open(path, "wb") as fh:
        fh.truncate(size)
    run_child(SPARSE_CHILD, os.path.dirname(os.path.abspath(__file__)), path, 2 << 30, size, timeout=300)
