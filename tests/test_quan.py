"""QuanAnalysis and AnalogAnalysis, and the measurement getters that make
them: reaching each analysis by kind and position, the chromatogram read when
an analysis is made, the description values, display texts, refusals and the
failures of reading."""

import gc
import math
import os
import random
import struct
import shutil
import subprocess
import sys
import textwrap
import weakref

import pytest

from sanitizer import UNDER_ASAN, run_sweep
import zstandard

from vorn_data_access._internal._description import QuanDescription
from vorn_data_access._internal._index import FunctionIndex
from vorn_data_access.access import VornFile
from vorn_data_access.common import (
    ChromatogramPoint,
    CompoundTypes,
    PolarityTypes,
    QuanAnalysisTypes,
)
from vorn_data_access.exception import VornException
from vorn_data_access.quan import AnalogAnalysis, QuanAnalysis
from vorn_data_access.zstd import ZstdError
import allocfail
from recordutil import OUTSIDE_OFFSETS, bits
from vornwriter import encodings as enc
from vornwriter import files as F
from vornwriter import quan as Q
from vornwriter import records as R
from vornwriter import values as v

A_POINTS = [(0.5, 10.0), (1.0, 250.0), (1.5, 3.25)]
B_POINTS = [(0.25, 1.0), (0.75, 2.0)]
C_POINTS = [(2.0, 0.125)]
P_POINTS = [(0.0, 101.5), (0.5, 102.0), (1.0, 101.75)]


def mixed():
    """Functions of every kind, the quantitative and analog ones interleaved
    with qualitative ones and with each other."""
    return [
        Q.qual_function(Q.MS),
        Q.srm("A", 500.0, 200.25, A_POINTS),
        Q.analog("Pressure", P_POINTS),
        Q.sim("B", 301.5, 0.5, B_POINTS),
        Q.qual_function(Q.DAD),
        Q.analog("Temperature", [], detector=Q.DAD),
        Q.srm("C", 150.0, 75.5, C_POINTS),
        Q.analog("UV", [(1.0, 2.0)], detector=Q.NA),
    ]


def open_one(write_file, functions, **file_fields):
    f = F.VornFile(measurements=[Q.measurement(functions)], **file_fields)
    return VornFile(write_file(f))


def points_of(analysis):
    return [(p.retention_time, p.intensity) for p in analysis.chromatogram_points]


# --- reaching analyses by kind and position ------------------------------------------


def test_each_analysis_by_kind_and_position(write_file):
    with open_one(write_file, mixed()) as vf:
        m = vf.get_measurement(0)
        assert (m.get_quan_analysis_count(), m.get_analog_analysis_count()) == (3, 3)
        quan = [m.get_quan_analysis(i) for i in range(3)]
        analog = [m.get_analog_analysis(index=i) for i in range(3)]
    assert all(type(a) is QuanAnalysis for a in quan)
    assert all(type(a) is AnalogAnalysis for a in analog)
    assert [a.index for a in quan + analog] == [0, 1, 2, 0, 1, 2]
    assert [a.compound_name for a in quan] == ["A", "B", "C"]
    assert [a.description for a in analog] == ["Pressure", "Temperature", "UV"]
    expected = [A_POINTS, B_POINTS, C_POINTS, P_POINTS, [], [(1.0, 2.0)]]
    assert [points_of(a) for a in quan + analog] == [Q.stored(p) for p in expected]
    assert all(type(p) is ChromatogramPoint for a in quan + analog for p in a.chromatogram_points)
    # Each analysis is made from its own function of the block.
    lists = (m._Measurement__quan_index_list, m._Measurement__analog_index_list)
    for made, records in zip((quan, analog), lists):
        for a, record in zip(made, records):
            assert getattr(a, "_%s__function_index" % type(a).__name__) is record


@pytest.mark.parametrize("getter,count", [("get_quan_analysis", 3), ("get_analog_analysis", 3)])
def test_index_out_of_range(write_file, getter, count):
    with open_one(write_file, mixed()) as vf:
        m = vf.get_measurement(0)
        for bad in (-1, count, count + 1, 2**63, 2**64, -(2**70)):
            with pytest.raises(Exception) as info:
                getattr(m, getter)(bad)
            assert type(info.value) is Exception and str(info.value) == "Index out of range", bad
        # The last one is reachable; indexes are integers only.
        assert getattr(m, getter)(count - 1).index == count - 1
        assert getattr(m, getter)(True).index is True
        for wrong in (1.0, "1", None):
            with pytest.raises(TypeError):
                getattr(m, getter)(wrong)


def test_a_measurement_without_analyses_refuses_every_index(write_file):
    with open_one(write_file, [Q.qual_function()]) as vf:
        m = vf.get_measurement(0)
        for getter in (m.get_quan_analysis, m.get_analog_analysis):
            for index in (-1, 0, 1):
                with pytest.raises(Exception, match="^Index out of range$"):
                    getter(index)


def test_every_call_makes_a_new_analysis(write_file):
    with open_one(write_file, mixed()) as vf:
        m = vf.get_measurement(0)
        a, b = m.get_quan_analysis(0), m.get_quan_analysis(0)
        empty1, empty2 = m.get_analog_analysis(1), m.get_analog_analysis(1)
    assert a is not b
    assert a.chromatogram_points is not b.chromatogram_points
    assert not any(p is q for p in a.chromatogram_points for q in b.chromatogram_points)
    assert a.chromatogram_points != b.chromatogram_points  # points compare by identity
    assert empty1.chromatogram_points == empty2.chromatogram_points == []
    assert points_of(a) == points_of(b)
    # The function's description is shared, and with it the dictionary.
    assert a.supplemental_properties is b.supplemental_properties
    a.supplemental_properties["added"] = "yes"
    assert b.supplemental_properties["added"] == "yes"
    assert m.get_quan_analysis(0).supplemental_properties["added"] == "yes"


def test_analyses_keep_what_they_read(write_file):
    """After creation an analysis never reads the file: with the file closed
    and the reader's bytes overwritten, it still answers everything."""
    with open_one(write_file, mixed()) as vf:
        m = vf.get_measurement(0)
        quan, analog = m.get_quan_analysis(2), m.get_analog_analysis(0)
        reader = vf._VornFile__reader
    reader._QelFileReader__common_buffer = bytes(len(reader._QelFileReader__common_buffer))
    assert points_of(quan) == Q.stored(C_POINTS) and points_of(analog) == Q.stored(P_POINTS)
    assert (quan.q1, quan.q3, quan.quan_analysis_type) == (150.0, 75.5, QuanAnalysisTypes.SRM)
    assert str(quan) == repr(quan) == "[2] SRM, C, 150.0 > 75.5"
    assert (analog.description, str(analog), analog.supplemental_properties) == ("Pressure", "[0] Pressure", {})


def test_a_closed_windowed_file(write_file):
    """In a file larger than one window, an analysis made before the close
    keeps its points; one made after it meets the closed file."""
    functions = [Q.srm("A", 500.0, 200.25, A_POINTS), Q.analog("Pressure", P_POINTS)]
    record = Q.chromatogram(B_POINTS)
    f = F.VornFile(measurements=[Q.measurement(functions)], padding=record + b"\x01" * 300000)
    # A third function whose record lies at the start of the padding, far
    # before its function index block (a negative offset).
    origin = len(f.header()[0]) + len(f.padding) + 2
    f.measurements[0].functions.append(Q.srm("early", 1.0, 2.0, offset=len(f.header()[0]) - origin))
    with VornFile(write_file(f)) as vf:
        m = vf.get_measurement(0)
        quan, early, analog = m.get_quan_analysis(0), m.get_quan_analysis(1), m.get_analog_analysis(0)
        assert points_of(m.get_quan_analysis(0)) == Q.stored(A_POINTS)  # the window moved back again
    assert points_of(early) == Q.stored(B_POINTS)
    assert points_of(quan) == Q.stored(A_POINTS) and points_of(analog) == Q.stored(P_POINTS)
    assert str(quan) == "[0] SRM, A, 500.0 > 200.25" and str(early) == "[1] SRM, early, 1.0 > 2.0"
    with pytest.raises(ValueError, match="closed file"):
        m.get_quan_analysis(1)


# --- chromatogram values ------------------------------------------------------------------


def test_hand_written_chromatogram_record(write_file):
    """Every byte of the record spelled out: BEGIN_OF_CHROMATOGRAM, two
    segments (a plain one of two points and an empty plain one), the
    closing symbol."""
    record = bytes([0x80, 0x0F, 0x02,
                    0x80, 0x2D, 0xC2, 0x02, 0, 0, 0,
                    0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0x40,   # rt 1.0, 2.5
                    0x00, 0x00, 0x20, 0x41, 0x00, 0x00, 0x00, 0x3F,   # intensity 10.0, 0.5
                    0x80, 0x2D, 0xC2, 0, 0, 0, 0,
                    0x80, 0x10])
    functions = [Q.srm("A", 1.0, 2.0, record=record), Q.analog("P", record=record)]
    with open_one(write_file, functions) as vf:
        m = vf.get_measurement(0)
        assert points_of(m.get_quan_analysis(0)) == [(1.0, 10.0), (2.5, 0.5)]
        assert points_of(m.get_analog_analysis(0)) == [(1.0, 10.0), (2.5, 0.5)]


@pytest.mark.parametrize("segments,expected", [
    ([enc.chromatogram_plain([0.1, 0.2], [3.0, -4.5])], Q.stored([(0.1, 3.0), (0.2, -4.5)])),
    ([enc.chromatogram_zstd([0.1, 0.2], [3.0, 4.5]), enc.chromatogram_plain([9.0], [-0.0])],
     Q.stored([(0.1, 3.0), (0.2, 4.5), (9.0, -0.0)])),
    # Efficient option 5: scaled integers with powers 2 (times) and 1 (intensities).
    ([enc.chromatogram_efficient(5, [100, 105, 110], [7, 0, 300], 2, 1)],
     [(1.0, 0.7), (1.05, 0.0), (1.1, 30.0)]),
    # Option 9: intensities stored as mapped differences.
    ([enc.chromatogram_efficient(9, [10, 20, 30, 40, 50], [0, 1, 0, 2, 0], 1, 0)],
     [(1.0, 0.0), (2.0, 1.0), (3.0, 0.0), (4.0, 2.0), (5.0, 0.0)]),
    ([], []),
])
def test_chromatogram_encodings(write_file, segments, expected):
    record = Q.chromatogram(segments=segments)
    functions = [Q.sim("B", 1.0, record=record), Q.analog("P", record=record, detector=Q.DAD)]
    with open_one(write_file, functions) as vf:
        m = vf.get_measurement(0)
        for analysis in (m.get_quan_analysis(0), m.get_analog_analysis(0)):
            assert bits(points_of(analysis)) == bits(expected)
            assert type(analysis.chromatogram_points) is list


# Random chromatogram records, written and read here from the record layout
# alone (neither the fixture writer's segment helpers nor the package's
# code), so that a misreading shared by the writer and the decoder shows.


def random_record(rng):
    """One chromatogram record of 0 to 4 or 63 segments in random encodings and
    options, with random payloads: float32 bit patterns of every kind
    (NaN, infinities, subnormals, -0.0), integers up to the limits of their
    width, powers up to 65535, and unread bytes left at the end of blocks."""

    def f32():
        return struct.pack("<I", rng.getrandbits(32)) if rng.random() < 0.3 else \
            struct.pack("<f", rng.choice([0.0, -0.0, math.inf, 1e-45, rng.uniform(-1e4, 1e4)]))

    def integer(bits):
        top = 1 << (bits - 1)
        return rng.choice([-top, top - 1, 0, -1, rng.randint(-top, top - 1), rng.randint(-1000, 100000)])

    def planes(bits, n):
        values = [integer(bits) % (1 << bits) for _ in range(n)]
        return bytes(v.to_bytes(bits // 8, "big")[k] for k in range(bits // 8) for v in values)

    def block(payload):
        frame = zstandard.ZstdCompressor(write_content_size=rng.random() < 0.8).compress(payload)
        return b"\xc2" + struct.pack("<i", len(frame)) + frame

    def segment():
        encoding, n = rng.choice([45, 46, 47, 47, 47]), rng.choice([0, 1, 2, 3, 5, 8])
        if encoding != 47:
            payload = b"\xc2" + struct.pack("<i", n) + b"".join(f32() for _ in range(2 * n))
            return bytes([0x80, encoding]) + (payload if encoding == 45 else block(payload + b"\x01\x02"))
        option = rng.randrange(10)
        payload = bytes([option])
        if option in (0, 1, 4):
            for _ in range(1 if option < 4 else 2):
                payload += b"\xc1" + struct.pack("<H", rng.choice([0, 1, 2, 22, 23, 300, 65535]))
        elif option >= 5:
            payload += bytes([rng.randrange(64), rng.randrange(64)])
        payload += b"\xc2" + struct.pack("<i", n)
        if option in (2, 3):
            payload += b"".join(f32() for _ in range(n))
        else:
            payload += planes(64 if option in (7, 8) else 32, n)
        payload += planes(64 if option in (1, 3, 6, 8) else 32, n)
        return bytes([0x80, encoding]) + block(payload + b"\x00" * rng.randrange(3))

    segments = [segment() for _ in range(rng.choice([0, 1, 1, 2, 4, 4, 4, 63]))]
    return bytes([0x80, 0x0F, len(segments)]) + b"".join(segments) + bytes([0x80, 0x10])


def layout_points(record):
    """The points of a chromatogram record, as the layout defines them:
    exact integer sums, each quotient rounded once, 64-bit intensities
    rounded to the nearest double."""
    at = 0

    def take(data, n):
        nonlocal at
        assert at + n <= len(data)
        at += n
        return data[at - n:at]

    def tagged(data, marker, fmt):
        assert take(data, 1)[0] == marker
        return struct.unpack(fmt, take(data, struct.calcsize(fmt)))[0]

    def floats(data, n):
        return list(struct.unpack("<%df" % n, take(data, 4 * n)))

    def planes(data, bits, n):
        raw = take(data, bits // 8 * n)
        return [int.from_bytes(raw[i::n], "big", signed=True) for i in range(n)]

    def sums(values):
        total, out = 0, []
        for value in values:
            total += value
            out.append(total)
        return out

    def scaled(values, power):
        return [(v / 10 ** power) or (-0.0 if v < 0 else 0.0) for v in values]

    def mapped(code):
        if code >= 0:
            return -code // 2 if code % 2 == 0 else (code + 1) // 2
        return code // 2 + 2**31 if code % 2 == 0 else -(code + 1) // 2 - 2**31

    assert take(record, 3)[:2] == b"\x80\x0f"
    points = []
    for _ in range(record[2]):
        encoding = take(record, 2)[1]
        if encoding == 45:
            n = tagged(record, 0xC2, "<i")
            points += zip(floats(record, n), floats(record, n))
            continue
        frame = take(record, tagged(record, 0xC2, "<i"))
        data, outer, at = zstandard.ZstdDecompressor().decompressobj().decompress(frame), at, 0
        if encoding == 46:
            n = tagged(data, 0xC2, "<i")
            points += zip(floats(data, n), floats(data, n))
        else:
            option = take(data, 1)[0]
            powers = ([tagged(data, 0xC1, "<H")] if option < 2 else [] if option < 4 else
                      [tagged(data, 0xC1, "<H"), tagged(data, 0xC1, "<H")] if option == 4 else list(take(data, 2)))
            n = tagged(data, 0xC2, "<i")
            rts = floats(data, n) if option in (2, 3) else scaled(sums(planes(data, 64 if option in (7, 8) else 32, n)),
                                                                   powers[0])
            ys = planes(data, 64 if option in (1, 3, 6, 8) else 32, n)
            if option == 9:
                ys = sums(mapped(c) for c in ys)
            ys = [float(y) for y in ys] if option < 4 else scaled(ys, powers[1])
            points += zip(rts, ys)
        at = outer
    assert take(record, 2) == b"\x80\x10" and at == len(record)
    return points


def test_random_records_against_the_layout(write_file):
    rng = random.Random(20261212)
    records = [random_record(rng) for _ in range(240)]
    functions = [Q.srm("c", 1.0, 2.0, record=r) if i % 2 == 0 else Q.analog("a", record=r)
                 for i, r in enumerate(records)]
    with open_one(write_file, functions) as vf:
        m = vf.get_measurement(0)
        for i, record in enumerate(records):
            analysis = m.get_quan_analysis(i // 2) if i % 2 == 0 else m.get_analog_analysis(i // 2)
            assert bits(points_of(analysis)) == bits(layout_points(record)), i


def test_chromatogram_points_is_the_kept_list(write_file):
    with open_one(write_file, mixed()) as vf:
        a = vf.get_measurement(0).get_analog_analysis(0)
    points = a.chromatogram_points
    assert a.chromatogram_points is points and a._AnalogAnalysis__chromatogram is points
    points.append("mine")
    assert a.chromatogram_points[-1] == "mine"


# --- description values -------------------------------------------------------------------


RICH = dict(collision_energy=25.5, compound_name="caffeine", q1=195.1, q3=138.05, estimated_retention_time=4.25,
            extract_value=195.0875, extract_tolerance=0.01, quan_analysis_type=Q.SRM, compound_type=Q.ISTD,
            polarity_type=Q.NEGATIVE, concentration=12.5, is_quan_transition=True,
            supplemental_properties={"Dwell": "20", "IsQuanTransition": "stored"})


def test_quan_properties(write_file):
    with open_one(write_file, [Q.quan_function(A_POINTS, **RICH)]) as vf:
        a = vf.get_measurement(0).get_quan_analysis(0)
    for name in ("collision_energy", "compound_name", "q1", "q3", "estimated_retention_time", "extract_value",
                 "extract_tolerance", "concentration"):
        assert getattr(a, name) == RICH[name], name
        assert type(getattr(a, name)) is type(RICH[name]), name
    assert a.quan_analysis_type is QuanAnalysisTypes.SRM
    assert a.compound_type is CompoundTypes.ISTD
    assert a.polarity is PolarityTypes.NEGATIVE
    # The flag replaces a stored value of its key.
    assert a.supplemental_properties == {"Dwell": "20", "IsQuanTransition": "True"}
    # The description's own dictionary, not a copy.
    description = a._QuanAnalysis__function_index._FunctionIndex__function_description \
        ._FunctionDescription__quan_description
    assert a.supplemental_properties is description._QuanDescription__supplemental_properties


def test_supplemental_properties_make_only_the_dict(write_file, open_reader):
    """The dictionary is made without the description's object; the object,
    made when asked for, shows that very dict. A new read of the function's
    description brings a new dictionary."""
    functions = [Q.srm("A", 1.0, 2.0, supplemental_properties={"k": "v"}),
                 Q.analog("P", supplemental_properties={"u": "w"})]
    with open_one(write_file, functions) as vf:
        m = vf.get_measurement(0)
        quan, analog = m.get_quan_analysis(0), m.get_analog_analysis(0)
        gc.collect()
        before = live_descriptions()
        dicts = [quan.supplemental_properties, analog.supplemental_properties]
        assert dicts == [{"k": "v"}, {"u": "w"}]
        assert live_descriptions() == before
        assert [m.get_quan_analysis(0).supplemental_properties, m.get_analog_analysis(0).supplemental_properties] \
            == dicts
        assert live_descriptions() == before
        made = [a._QuanAnalysis__function_index if a is quan else a._AnalogAnalysis__function_index
                for a in (quan, analog)]
        made = [f._FunctionIndex__function_description._FunctionDescription__quan_description for f in made]
        assert live_descriptions() == before + 2
        assert all(d._QuanDescription__supplemental_properties is x for d, x in zip(made, dicts))
    function = quan._QuanAnalysis__function_index._FunctionIndex__function_description
    function._FunctionDescription__read(
        open_reader(R.function_description(False, R.quan_description(supplemental_properties={"n": "m"}))))
    assert (quan.supplemental_properties, dicts[0]) == ({"n": "m"}, {"k": "v"})


def live_descriptions():
    return sum(type(o) is QuanDescription for o in gc.get_objects())


STALE_DICT_PROBE = textwrap.dedent("""
    import sys
    import allocfail
    from vorn_data_access._internal._reader import QelFileReader
    from vorn_data_access.access import VornFile
    path, second, third = sys.argv[1:]
    failer = allocfail.Failer("malloc")

    def reader(p):
        r = QelFileReader._QelFileReader__create_instance(p)
        r._QelFileReader__set_version(3, 6, 0)
        return r

    for n in range(10000):
        a = VornFile(path).get_measurement(0).get_quan_analysis(0)
        a.supplemental_properties
        function = a._QuanAnalysis__function_index._FunctionIndex__function_description
        ahead = reader(second)
        result, reached = failer.run(n, lambda: function._FunctionDescription__read(ahead))
        if not reached:
            break
        if not isinstance(result, MemoryError):
            function._FunctionDescription__read(reader(third))
            print(n, a.supplemental_properties)
""")


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is found before a preloaded one")
def test_dict_of_a_replaced_description_never_returns(write_file, tmp_path):
    """A new read of the function's description replaces the quantitative
    description whose dict an analysis handed out, each allocation of that
    read failing in turn. Where the read completes, a further read's
    description shows its own entries, never the first one's dict (a new
    description may take the freed one's address)."""
    if shutil.which("cc") is None:
        pytest.skip("no C compiler (cc) to build the allocation counter")
    path = write_file(F.VornFile(measurements=[Q.measurement([Q.srm("A", 1.0, 2.0,
                                                                     supplemental_properties={"k": "one"})])]))
    second, third = (write_file(R.function_description(False, R.quan_description(supplemental_properties={"k": k})))
                     for k in ("two", "three"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=str(allocfail.build_shim(tmp_path)),
               PYTHONMALLOC="malloc")
    out = subprocess.run([sys.executable, "-c", STALE_DICT_PROBE, path, second, third], capture_output=True,
                         text=True, env=env, check=True, timeout=300).stdout.splitlines()
    assert out and all(line.endswith(" {'k': 'three'}") for line in out), out


def test_quan_properties_absent(write_file):
    with open_one(write_file, [Q.quan_function(is_quan_transition=False)]) as vf:
        a = vf.get_measurement(0).get_quan_analysis(0)
    for name in ("collision_energy", "compound_name", "q1", "q3", "estimated_retention_time", "extract_value",
                 "extract_tolerance", "concentration"):
        assert getattr(a, name) is None, name
    assert a.quan_analysis_type is QuanAnalysisTypes.NA
    assert a.compound_type is CompoundTypes.UNKNOWN
    assert a.polarity is PolarityTypes.NA
    assert a.supplemental_properties == {"IsQuanTransition": "False"}
    assert a.chromatogram_points == []


def test_quan_description_of_an_older_format(write_file):
    """Files before format 3.6 store a flag in front of the description."""
    functions = [Q.srm("A", 500.0, 200.25, A_POINTS, leading_flag=True, polarity_type=Q.POSITIVE),
                 Q.analog("P", P_POINTS, leading_flag=False)]
    with open_one(write_file, functions, version=(3, 5, 0)) as vf:
        m = vf.get_measurement(0)
        a, p = m.get_quan_analysis(0), m.get_analog_analysis(0)
    assert (str(a), a.polarity, points_of(a)) == ("[0] SRM, A, 500.0 > 200.25", PolarityTypes.POSITIVE,
                                                  Q.stored(A_POINTS))
    assert (str(p), points_of(p)) == ("[0] P", Q.stored(P_POINTS))


def test_analog_properties(write_file):
    functions = [Q.analog("Pressure", P_POINTS, supplemental_properties={"Unit": "bar"}, q1=1.0),
                 Q.analog(None, detector=Q.NA)]
    with open_one(write_file, functions) as vf:
        m = vf.get_measurement(0)
        a, bare = m.get_analog_analysis(0), m.get_analog_analysis(1)
    assert (a.index, a.description, a.supplemental_properties) == (0, "Pressure", {"Unit": "bar"})
    assert (bare.index, bare.description, bare.supplemental_properties) == (1, None, {})
    assert a.supplemental_properties is a.supplemental_properties
    # An analog channel offers nothing else of its description.
    for name in ("collision_energy", "compound_name", "q1", "q3", "estimated_retention_time", "extract_value",
                 "extract_tolerance", "quan_analysis_type", "compound_type", "polarity", "concentration"):
        assert not hasattr(a, name), name


@pytest.mark.parametrize("cls,names", [
    (QuanAnalysis, ["index", "chromatogram_points", "collision_energy", "compound_name", "q1", "q3",
                    "estimated_retention_time", "extract_value", "extract_tolerance", "quan_analysis_type",
                    "compound_type", "polarity", "concentration", "supplemental_properties"]),
    (AnalogAnalysis, ["index", "chromatogram_points", "description", "supplemental_properties"]),
])
def test_properties_are_read_only(write_file, cls, names):
    functions = [Q.srm("A", 1.0, 2.0), Q.analog("P")]
    with open_one(write_file, functions) as vf:
        m = vf.get_measurement(0)
        a = m.get_quan_analysis(0) if cls is QuanAnalysis else m.get_analog_analysis(0)
    for name in names + ["_%s__chromatogram" % cls.__name__, "_%s__index" % cls.__name__]:
        before = getattr(a, name)
        with pytest.raises(AttributeError):
            setattr(a, name, 1)
        assert getattr(a, name) is before or getattr(a, name) == before, name
    with pytest.raises(AttributeError):
        a.anything_else = 1
    # No equality of their own: an analysis equals only itself.
    b = m.get_quan_analysis(0) if cls is QuanAnalysis else m.get_analog_analysis(0)
    assert a == a and a != b


# --- display texts ----------------------------------------------------------------------------


@pytest.mark.parametrize("index,fields,text", [
    (0, dict(compound_name="A", q1=500.0, q3=200.25, quan_analysis_type=Q.SRM), "[0] SRM, A, 500.0 > 200.25"),
    (2, dict(q1=500.0, quan_analysis_type=Q.SRM), "[2] SRM, None, 500.0 > None"),
    (1, dict(compound_name="B", extract_value=500.0, extract_tolerance=0.5, quan_analysis_type=Q.SIM),
     "[1] SIM, B, 500.0 +/- 0.5"),
    (1, dict(compound_name="B", extract_value=500.0, quan_analysis_type=Q.SIM), "[1] SIM, B, 500.0"),
    (1, dict(compound_name="B", extract_value=0.00001), "[1] SIM, B, 1e-05"),
    (1, dict(compound_name="B", extract_tolerance=0.5, quan_analysis_type=Q.SIM), "[1] SIM, B"),
    # Only exactly SRM is written as SRM, even with Q1 and Q3 present.
    (0, dict(compound_name="A", q1=1.0, q3=2.0), "[0] SIM, A"),
    (0, dict(compound_name="A", q1=1.0, q3=2.0, quan_analysis_type=Q.NA), "[0] SIM, A"),
    (0, dict(compound_name="A", q1=1.0, q3=2.0, quan_analysis_type=Q.SRM | Q.SIM, extract_value=3.0),
     "[0] SIM, A, 3.0"),
    (0, dict(compound_name="", extract_value=1e16, extract_tolerance=0.0001), "[0] SIM, , 1e+16 +/- 0.0001"),
    (0, dict(compound_name="x", q1=-0.0, q3=1.5e20, quan_analysis_type=Q.SRM), "[0] SRM, x, -0.0 > 1.5e+20"),
    (0, dict(compound_name="x", q1=math.inf, q3=math.nan, quan_analysis_type=Q.SRM), "[0] SRM, x, inf > nan"),
    (0, dict(compound_name="\u00b5g \u2603", extract_value=-math.inf, extract_tolerance=123456789.125),
     "[0] SIM, \u00b5g \u2603, -inf +/- 123456789.125"),
])
def test_quan_display_text(write_file, index, fields, text):
    # Analyses before the one under test take the lower indexes.
    functions = [Q.srm("filler", 1.0, 2.0) for _ in range(index)] + [Q.quan_function(**fields)]
    with open_one(write_file, functions) as vf:
        a = vf.get_measurement(0).get_quan_analysis(index)
    assert str(a) == repr(a) == text


@pytest.mark.parametrize("description,text", [("Pressure", "[0] Pressure"), (None, "[0] None"), ("", "[0] ")])
def test_analog_display_text(write_file, description, text):
    with open_one(write_file, [Q.analog(description, extract_value=5.0, q1=1.0)]) as vf:
        a = vf.get_measurement(0).get_analog_analysis(0)
    assert str(a) == repr(a) == text


# --- construction -----------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [QuanAnalysis, AnalogAnalysis])
def test_construction_is_refused(cls):
    with pytest.raises(Exception) as info:
        cls()
    assert type(info.value) is Exception and str(info.value) == "Inaccessible due to protection level"
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(function_index=None)


@pytest.mark.parametrize("cls", [QuanAnalysis, AnalogAnalysis])
def test_factory_and_private_fields(write_file, cls):
    functions = [Q.srm("A", 500.0, 200.25, A_POINTS)] if cls is QuanAnalysis else [Q.analog("P", A_POINTS)]
    with open_one(write_file, functions) as vf:
        m = vf.get_measurement(0)
        record = (m._Measurement__quan_index_list if cls is QuanAnalysis else m._Measurement__analog_index_list)[0]
        name = cls.__name__
        a = getattr(cls, "_%s__create_instance" % name)(record, 7)
        assert type(a) is cls and a.index == 7
        assert getattr(a, "_%s__function_index" % name) is record
        assert getattr(a, "_%s__index" % name) == 7
        assert getattr(a, "_%s__reader" % name) is vf._VornFile__reader
        kept = getattr(a, "_%s__chromatogram" % name)
        assert kept is a.chromatogram_points and points_of(a) == Q.stored(A_POINTS)
        # __read decodes the record again into a new list.
        getattr(a, "_%s__read" % name)()
        assert a.chromatogram_points is not kept and points_of(a) == Q.stored(A_POINTS)
        # The factory checks nothing itself: another object, or a FunctionIndex
        # that nothing initialised, has no record fields.
        for other in (object(), None, FunctionIndex.__new__(FunctionIndex)):
            with pytest.raises(AttributeError, match="_FunctionIndex__reader"):
                getattr(cls, "_%s__create_instance" % name)(other, 0)
        assert getattr(cls, "_%s__create_instance" % name)(record, None).index is None
        # The index is written as str() gives it, lone surrogates included.
        odd = getattr(cls, "_%s__create_instance" % name)(record, "\udcff\u00e9")
        assert str(odd) == repr(odd) == ("[\udcff\u00e9] SRM, A, 500.0 > 200.25" if cls is QuanAnalysis
                                         else "[\udcff\u00e9] P")


class Marker:
    pass


def test_analyses_in_reference_cycles_are_collected(write_file):
    """An analysis whose point list (reached through the analysis) leads back
    to it is freed by the garbage collector."""
    with open_one(write_file, mixed()) as vf:
        m = vf.get_measurement(0)
        for getter in (m.get_quan_analysis, m.get_analog_analysis):
            a, marker = getter(0), Marker()
            marker.analysis = a
            a.chromatogram_points.append(marker)
            gone = weakref.ref(marker)
            del a, marker
            gc.collect()
            assert gone() is None


def test_a_qualitative_function_given_to_the_factory(write_file):
    """The factory validates nothing: made from a qualitative function, the
    analysis reads whatever lies at its data position, and a description value
    finds no quantitative description."""
    record = Q.chromatogram(A_POINTS)
    with open_one(write_file, [Q.qual_function(data=record)]) as vf:
        fi = vf.get_measurement(0)._Measurement__qual_index_list[0]
        a = QuanAnalysis._QuanAnalysis__create_instance(fi, 0)
    assert points_of(a) == Q.stored(A_POINTS)
    with pytest.raises(AttributeError, match="_FunctionDescription__quan_description"):
        a.q1
    with pytest.raises(AttributeError):
        str(a)


def test_module_namespace_and_loading():
    import vorn_data_access.access as access
    import vorn_data_access.common as common
    import vorn_data_access.quan as quan
    assert quan.QuanAnalysisTypes is common.QuanAnalysisTypes
    assert access.QuanAnalysis is quan.QuanAnalysis and access.AnalogAnalysis is quan.AnalogAnalysis
    assert {"QuanAnalysis", "AnalogAnalysis", "QuanAnalysisTypes"} <= set(vars(quan))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run(
        [sys.executable, "-c", "import sys, vorn_data_access.quan\n"
                               "print(sorted(m for m in sys.modules if m.startswith('vorn_data_access')))"],
        capture_output=True, text=True, env=env, check=True).stdout
    assert eval(out) == ["vorn_data_access", "vorn_data_access.common", "vorn_data_access.quan"]


# --- failures while an analysis is made --------------------------------------------------------


def good_and_bad(bad_record):
    """A measurement whose first SRM transition and first analog channel hold
    `bad_record`; the second of each is sound."""
    return [Q.srm("bad", 1.0, 2.0, record=bad_record), Q.srm("good", 3.0, 4.0, A_POINTS),
            Q.analog("bad", record=bad_record), Q.analog("good", P_POINTS),
            Q.qual_function()]


def assert_still_readable(vf, m, path):
    """The reader reads the file again (not a decompressed block), and the
    measurement and the file give their other analyses."""
    reader = vf._VornFile__reader
    assert reader._QelFileReader__common_buffer == open(path, "rb").read()
    assert points_of(m.get_quan_analysis(1)) == Q.stored(A_POINTS)
    assert points_of(m.get_analog_analysis(1)) == Q.stored(P_POINTS)
    again = vf.get_measurement(0)
    assert (again.get_quan_analysis_count(), again.get_analog_analysis_count()) == (2, 2)
    assert str(again.get_quan_analysis(1)) == "[1] SRM, good, 3.0 > 4.0"


@pytest.mark.parametrize("bad_record,error,message", [
    # Another record than a chromatogram; a wrong closing symbol.
    (enc.spectrum_record([enc.spectrum_plain([1.0], [2.0])]), VornException, "Vorn symbol error"),
    (enc.chromatogram_record([enc.chromatogram_plain([1.0], [2.0])])[:-2] + enc.symbol(enc.END_OF_SPECTRUM),
     VornException, "Vorn symbol error"),
    (enc.chromatogram_record([enc.spectrum_plain([1.0], [2.0])]), VornException,
     "ChromatogramPointCollection could not be read"),
    # Failures inside a Zstandard block.
    (enc.chromatogram_record([enc.segment(enc.CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION, enc.tiny(10))]),
     VornException, "Chromatogram compression option is not correct. Value = 10"),
    (enc.chromatogram_record([enc.segment(enc.CHROMATOGRAM_ZSTD_COMPRESSION, enc.int32(2**31 - 1))]),
     VornException, "Number of points does not fit the stored data. Value = 2147483647"),
    (enc.chromatogram_record([enc.symbol(enc.CHROMATOGRAM_ZSTD_COMPRESSION) + enc.int32(6) + b"\x28\xb5\x2f\xfd\0\0"]),
     ZstdError, None),
    # A segment count above the tiny range.
    (enc.symbol(enc.BEGIN_OF_CHROMATOGRAM) + b"\x40", VornException, "TinyUInt could not be read"),
])
def test_chromatogram_failures_leave_the_file_readable(write_file, bad_record, error, message):
    path = write_file(F.VornFile(measurements=[Q.measurement(good_and_bad(bad_record))]))
    with VornFile(path) as vf:
        m = vf.get_measurement(0)
        for getter in (m.get_quan_analysis, m.get_analog_analysis):
            with pytest.raises(error) as info:
                getter(0)
            if message is not None:
                assert str(info.value) == message
            assert_still_readable(vf, m, path)


@pytest.mark.parametrize("where", ["before", "size", "far"] + OUTSIDE_OFFSETS)
def test_chromatogram_position_outside_the_file(write_file, where):
    """A stored position outside the file is reported when the analysis is
    made, instead of decoding whatever record the reader stands on."""
    functions = good_and_bad(b"")
    f = F.VornFile(measurements=[Q.measurement(functions)])
    origin = len(f.header()[0]) + 2
    size = len(f.build())
    offset = {"before": -origin - 1, "size": size - origin, "far": 2**62}.get(where, where)
    functions[0].offset = functions[2].offset = offset
    path = write_file(f)
    with VornFile(path) as vf:
        m = vf.get_measurement(0)
        # The reader now stands on the next (sound) chromatogram record, which
        # an unchecked move would leave it on.
        assert points_of(m.get_quan_analysis(1)) == Q.stored(A_POINTS)
        for getter in (m.get_quan_analysis, m.get_analog_analysis):
            with pytest.raises(VornException) as info:
                getter(0)
            assert str(info.value) == "Chromatogram position %d is outside the file" % (origin + offset)
            assert_still_readable(vf, m, path)




# --- damaged function index blocks and chromatogram records -------------------------------------


def test_damaged_quantitative_functions(tmp_path):
    """Every byte of one measurement's function index block (descriptions in
    raw frames, so each byte of a description can be hit) and of its
    chromatogram records changed in turn: making and using its analyses
    raises only ordinary Python exceptions, and the file's other measurement
    reads exactly as before afterwards."""
    damaged = [
        Q.srm("A", 500.0, 200.25, A_POINTS, collision_energy=20.0, polarity_type=Q.POSITIVE,
              supplemental_properties={"k": "v"}, is_quan_transition=True),
        Q.sim("B", 301.5, 0.5, record=Q.chromatogram(B_POINTS, compressed=True)),
        Q.analog("P", record=Q.chromatogram(segments=[enc.chromatogram_efficient(9, [1, 2, 3], [5, -1, 7], 1, 0)])),
        Q.analog("T", [], detector=Q.DAD),
        Q.qual_function(),
    ]
    sound = [Q.srm("C", 150.0, 75.5, C_POINTS), Q.analog("UV", P_POINTS)]
    f = F.VornFile(raw_frames=True, measurements=[Q.measurement(damaged, "bad"), Q.measurement(sound, "good")])
    original = tmp_path / "original.vorn"
    original.write_bytes(f.build())
    with VornFile(str(original)) as vf:
        entries = vf._VornFile__jump_table._JumpTable__measurement_index_list
        start, stop = (e._MeasurementIndex__position for e in entries)
    variants, refusals = run_sweep("quan_functions", 256 << 20, original, start, stop)
    assert refusals > variants // 4  # much of the damage is noticed
