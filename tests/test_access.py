"""VornFile and Measurement: opening, closing, the measurement getters, the
function index block and the sorting of functions by kind."""

import datetime
import gc
import os
import subprocess
import struct
import sys

import dateutil.tz
import pytest
import zstandard

from vorn_data_access.access import Measurement, VornFile
from vorn_data_access.common import InstrumentManufacturers
from vorn_data_access.exception import VornException
import allocfail
from copyutil import COPIES
from recordutil import OUTSIDE_OFFSETS
from vornwriter import files as F
from vornwriter import records as R
from vornwriter import values as v

MS, DAD, ANALOG = 1, 2, 3


def qual(detector):
    return R.function_description(True, R.qual_description(detector_type=detector))


def quan(detector):
    # Format 3.6: no leading flag in front of the quantitative description.
    return R.function_description(False, R.quan_description(detector_type=detector))


RICH = dict(
    sample_name="Serum 12", sample_id="S-0012", acquisition_method_file_name="gradient_15min.m",
    dilution_factor=2.5, injection_volume=5.0, original_file_path="D:\\runs\\serum12.d",
    instrument_product_name="Demo QTOF", measurement_user_name="lab", plate_code="P1", well_code="B7",
    measurement_date_time=datetime.datetime(2024, 3, 14, 9, 26, 53, 589793),
    instrument_manufacturer=InstrumentManufacturers.AGILENT, source_file_definition="acquisition folder",
    supplemental_properties={"Column": "C18", "Oven": "40"},
)


def open_fds():
    gc.collect()  # files of objects that earlier tests dropped
    return len(os.listdir("/proc/self/fd"))


def one_measurement(functions=(), **fields):
    functions = [fn if isinstance(fn, F.Function) else F.Function(fn) for fn in functions]
    return F.VornFile(measurements=[F.Measurement(R.measurement_description("hash", **fields), functions)])


# --- the file ---------------------------------------------------------------------


def test_versions_count_and_text(write_file, tmp_path, monkeypatch):
    f = F.VornFile(version=(3, 6, 2), converter=(12, 0, 65535),
                   measurements=[F.Measurement(R.measurement_description("a")),
                                 F.Measurement(R.measurement_description("b"))])
    path = write_file(f)
    monkeypatch.chdir(tmp_path)
    relative = os.path.join(".", os.path.basename(path))
    with VornFile(relative) as vf:
        assert str(vf) == repr(vf) == vf.file_path == relative
        assert vf.get_file_format_version() == "3.6.2"
        assert vf.get_converter_version() == "12.0.65535"
        assert vf.get_measurement_count() == 2
    old = F.VornFile(version=(3, 2, 0), measurements=[])
    with VornFile(file_path=write_file(old)) as vf:
        assert vf.get_converter_version() == "0.0.0"
        assert vf.get_measurement_count() == 0


def test_get_measurement_bounds(write_file):
    f = F.VornFile(measurements=[F.Measurement(R.measurement_description(str(i), sample_name=str(i)))
                                 for i in range(3)])
    with VornFile(write_file(f)) as vf:
        for bad in (-1, 3, 2**64, -(2**70)):
            with pytest.raises(VornException) as info:
                vf.get_measurement(bad)
            assert str(info.value) == "Index out of range"
        last = vf.get_measurement(index=2)
        assert last.index == 2 and last.sample_name == "2"
        with pytest.raises(TypeError):
            vf.get_measurement(1.0)
    with VornFile(write_file(F.VornFile(measurements=[]))) as vf:
        with pytest.raises(VornException, match="^Index out of range$"):
            vf.get_measurement(0)


def test_each_call_makes_a_new_measurement(write_file):
    with VornFile(write_file(one_measurement([qual(MS)], **RICH))) as vf:
        a, b = vf.get_measurement(0), vf.get_measurement(0)
        assert a is not b and str(a) == str(b)
        assert a.supplemental_properties is b.supplemental_properties
        assert a.get_qual_analysis_count() == b.get_qual_analysis_count() == 1


def test_file_not_found(tmp_path):
    before = open_fds()
    missing = str(tmp_path / "nope.vorn")
    with pytest.raises(VornException) as info:
        VornFile(missing)
    assert str(info.value) == "File not found: " + missing
    assert open_fds() == before


def test_file_name_that_is_no_utf8(write_file, tmp_path):
    """A name whose bytes are no UTF-8 reaches Python (os.listdir, os.fsdecode)
    with lone surrogates; such a file opens like any other, and a missing one
    (a name with a null character too) is reported with the whole path as
    given."""
    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9 \xff.vorn"
    with open(raw, "wb") as fh:
        fh.write(open(write_file(one_measurement(sample_name="latin")), "rb").read())
    path = os.fsdecode(raw)
    with VornFile(path) as vf:
        assert vf.file_path == str(vf) == path
        assert vf.get_measurement(0).sample_name == "latin"
    for missing in (path + "\udcfe", path + "\0.vorn"):
        with pytest.raises(VornException) as info:
            VornFile(missing)
        assert str(info.value) == "File not found: " + missing
    directory = os.fsdecode(os.fsencode(str(tmp_path)) + b"/dir \xfd")
    os.mkdir(directory)
    with pytest.raises(IsADirectoryError) as info:
        VornFile(directory)
    assert info.value.filename == directory


# --- closing ------------------------------------------------------------------------


def test_close_and_context_manager(write_file):
    path = write_file(one_measurement())
    before = open_fds()
    vf = VornFile(path)
    assert open_fds() == before + 1
    vf.close()
    vf.close()
    assert open_fds() == before
    # Answers that need no file keep working.
    assert vf.get_measurement_count() == 1 and vf.get_file_format_version() == "3.6.0"

    opened = VornFile(path)
    with opened as bound:
        assert bound is opened
        bound.close()
    assert open_fds() == before

    with pytest.raises(KeyError):
        with VornFile(path) as inside:
            raise KeyError("body")
    assert open_fds() == before
    assert inside.__exit__(None, None, None) is None

    vf = VornFile(path)
    del vf
    gc.collect()
    assert open_fds() == before


def test_failed_open_closes_the_file(write_file):
    path = write_file(F.VornFile(version=(3, 7, 0)))
    before = open_fds()
    for _ in range(3):
        with pytest.raises(Exception):
            VornFile(path)
    gc.collect()
    assert open_fds() == before


CLOSED_FILE = "read of closed file: the VornFile it was read from was closed or released"


def test_releasing_the_last_reference_closes_the_file(tmp_path):
    """The chained call VornFile(path).get_measurement(0).get_qual_analysis(0)
    releases the VornFile as soon as get_measurement returns, which closes its
    file. A file held whole still reads every spectrum; in a larger one
    get_qual_analysis itself needs the file and raises ValueError, whose text
    names the cause. The same reads with the VornFile kept give every
    spectrum."""
    from vornwriter import analyses as an

    def write(name, count, points):
        spectra = [an.spectrum([100.0 + j / 64 for j in range(points)], [float((i * j) % 97) for j in range(points)],
                               retention_time=0.5 * i, ms_level=1) for i in range(count)]
        path = tmp_path / name
        an.write_functions(path, an.qual_function(spectra))
        return str(path)

    def points(analysis):
        return [len(analysis.get_spectrum(i).get_spectrum_points()) for i in range(analysis.get_spectra_count())]

    small, large = write("small.vorn", 3, 50), write("large.vorn", 20, 3000)
    assert os.path.getsize(small) < 262144 < os.path.getsize(large)
    assert points(VornFile(small).get_measurement(0).get_qual_analysis(0)) == [50] * 3
    with pytest.raises(ValueError) as caught:
        VornFile(large).get_measurement(0).get_qual_analysis(0)
    assert str(caught.value) == CLOSED_FILE
    with VornFile(large) as vorn_file:
        analysis = vorn_file.get_measurement(0).get_qual_analysis(0)
        assert points(analysis) == [3000] * 20
    vorn_file = VornFile(large)
    analysis = vorn_file.get_measurement(0).get_qual_analysis(0)
    assert points(analysis) == [3000] * 20


def test_reads_after_close_never_reach_another_file(write_file):
    """Closing frees the descriptor; a file opened afterwards may get the same
    number. A read through the closed file that needs the file fails with the
    closed-file error; one that the held bytes serve still shows the closed
    file's own data, never the other file's."""
    padding = b"\0" * 300000  # blocks outside the window the open leaves behind
    windowed = F.VornFile(padding=padding, measurements=[
        F.Measurement(R.measurement_description("w", sample_name="first"), [F.Function(qual(MS))])])
    small = write_file(one_measurement([qual(MS)], sample_name="small"))
    second = write_file(one_measurement([qual(DAD), qual(DAD)], sample_name="second"))
    big = VornFile(write_file(windowed))
    little = VornFile(small)
    big.close()
    little.close()
    other = VornFile(second)
    with pytest.raises(ValueError, match="closed file"):
        big.get_measurement(0)
    try:
        m = little.get_measurement(0)
    except ValueError as exc:
        assert "closed file" in str(exc)
    else:
        assert (m.get_qual_analysis_count(), m.get_dad_analysis_count()) == (1, 0)
    assert other.get_measurement(0).get_dad_analysis_count() == 2
    other.close()


# --- measurements ----------------------------------------------------------------


def test_metadata(write_file):
    with VornFile(write_file(one_measurement(**RICH))) as vf:
        m = vf.get_measurement(0)
    assert m.hash == "hash"
    for name, value in RICH.items():
        if name == "supplemental_properties":
            assert m.supplemental_properties == value
        else:
            assert getattr(m, name) == value, name
    assert m.instrument_manufacturer is InstrumentManufacturers.AGILENT


METADATA = ["hash", "sample_name", "sample_id", "acquisition_method_file_name", "dilution_factor",
            "injection_volume", "original_file_path", "instrument_product_name", "measurement_user_name",
            "plate_code", "well_code", "measurement_date_time", "instrument_manufacturer",
            "source_file_definition", "supplemental_properties"]


LATE = datetime.datetime(2024, 3, 14, 23, 59, 59, 999999)


@pytest.mark.parametrize("fields,zone", [
    (RICH, None),
    ({}, None),
    # Marked as UTC: the stored calendar fields with the local zone attached.
    ({"measurement_date_time": v.tick_word(LATE, utc=True), "sample_name": "\u00b5-sample \u2603"},
     dateutil.tz.tzlocal),
])
def test_metadata_is_what_the_description_record_shows(write_file, fields, zone):
    with VornFile(write_file(one_measurement(**fields))) as vf:
        m = vf.get_measurement(0)
    record = m._Measurement__measurement_index._MeasurementIndex__measurement_description
    for name in METADATA:
        mine, stored = getattr(m, name), getattr(record, "_MeasurementDescription__" + name)
        assert type(mine) is type(stored) and mine == stored, name
    # The record's own objects: the same on both sides and on every access.
    assert m.supplemental_properties is record._MeasurementDescription__supplemental_properties
    assert m.measurement_date_time is record._MeasurementDescription__measurement_date_time
    if zone is not None:
        assert m.measurement_date_time.replace(tzinfo=None) == LATE
        assert isinstance(m.measurement_date_time.tzinfo, zone)
    elif m.measurement_date_time is not None:
        assert m.measurement_date_time.tzinfo is None


def test_absent_metadata(write_file):
    with VornFile(write_file(F.VornFile(measurements=[F.Measurement(R.measurement_description(""))]))) as vf:
        m = vf.get_measurement(0)
    assert m.hash == ""
    assert m.supplemental_properties == {}
    for name in RICH:
        if name != "supplemental_properties":
            assert getattr(m, name) is None, name


@pytest.mark.parametrize("fields,text", [
    ({"sample_name": "S1"}, "[Sample Name] S1, [#Qual] 2, [#Quan] 1, [#DAD] 1, [#Analog] 1"),
    ({"sample_name": "", "sample_id": "A7"}, "[Sample ID] A7, [#Qual] 2, [#Quan] 1, [#DAD] 1, [#Analog] 1"),
    ({"sample_name": "S1", "sample_id": ""}, "[Sample Name] S1, [#Qual] 2, [#Quan] 1, [#DAD] 1, [#Analog] 1"),
    ({"sample_name": "S1", "sample_id": "A7"},
     "[Sample Name] S1, [Sample ID] A7, [#Qual] 2, [#Quan] 1, [#DAD] 1, [#Analog] 1"),
    ({}, "[#Qual] 2, [#Quan] 1, [#DAD] 1, [#Analog] 1"),
])
def test_display_text(write_file, fields, text):
    functions = [F.Function(qual(MS)), F.Function(qual(DAD)), F.Function(quan(MS)), F.Function(quan(ANALOG)),
                 F.Function(qual(MS))]
    with VornFile(write_file(one_measurement(functions, **fields))) as vf:
        m = vf.get_measurement(0)
    assert str(m) == repr(m) == text


def test_functions_sorted_by_kind(write_file):
    kinds = [qual(MS), qual(DAD), quan(MS), quan(ANALOG), qual(MS),
             qual(None), qual(ANALOG), quan(DAD), quan(None)]
    functions = [F.Function(d, data=b"data%d" % i) for i, d in enumerate(kinds)]
    path = write_file(one_measurement(functions))
    data = open(path, "rb").read()
    with VornFile(path) as vf:
        m = vf.get_measurement(0)
    counts = (m.get_qual_analysis_count(), m.get_dad_analysis_count(),
              m.get_quan_analysis_count(), m.get_analog_analysis_count())
    assert counts == (2, 3, 1, 3)

    def payloads(name):
        return [data[fi._FunctionIndex__position:fi._FunctionIndex__position + 5]
                for fi in getattr(m, "_Measurement__" + name)]
    # Each list keeps block order; a position is where that function's data lies.
    assert payloads("qual_index_list") == [b"data0", b"data4"]
    assert payloads("dad_index_list") == [b"data1", b"data5", b"data6"]
    assert payloads("quan_index_list") == [b"data2"]
    assert payloads("analog_index_list") == [b"data3", b"data7", b"data8"]


@pytest.mark.parametrize("layout", [
    dict(offsets=[7, -40, 12], segments=[2, 1]),           # two segments, a negative offset
    dict(offsets=[7, -40, 12, 99, 98], segments=[3, 2]),   # offsets beyond the count are ignored
    dict(offsets=[1, 2, 3], wide_count=True),              # count stored as uint32
])
def test_function_index_block_offsets(write_file, layout):
    functions = [F.Function(qual(MS)) for _ in range(3)]
    f = F.VornFile(padding=b"\0" * 64,
                   measurements=[F.Measurement(R.measurement_description("h"), functions, **layout)])
    path = write_file(f)
    block_at = len(f.header()[0]) + 64
    with VornFile(path) as vf:
        m = vf.get_measurement(0)
    positions = [fi._FunctionIndex__position for fi in m._Measurement__qual_index_list]
    assert positions == [block_at + 2 + off for off in layout["offsets"][:3]]


def test_measurement_without_functions(write_file):
    with VornFile(write_file(one_measurement([]))) as vf:
        m = vf.get_measurement(0)
    assert str(m) == "[#Qual] 0, [#Quan] 0, [#DAD] 0, [#Analog] 0"


def test_hand_written_function_index_block(write_file):
    """Every byte of the block spelled out: an offset array of two segments,
    the second offset negative, and two function descriptions in one frame
    (an MS qualitative one and an analog quantitative one)."""
    descriptions = (b"\x80\x1c" + b"\x3f" + b"\x02\x01" + b"\x80\x1d"     # qualitative, detector MS
                    + b"\x80\x1c" + b"\x3e" + b"\x0a\x03" + b"\x80\x1d")  # quantitative, detector ANALOG
    frame = zstandard.ZstdCompressor().compress(descriptions)
    block = (b"\x80\x1a" + b"\xc1\x02\x00"
             + b"\xe4\x02" + b"\xc2\x08\x00\x00\x00" + struct.pack("<q", 40)
             + b"\xc2\x08\x00\x00\x00" + struct.pack("<q", -3)
             + b"\xc2" + struct.pack("<i", len(frame)) + frame
             + b"\x80\x1b")
    f = F.VornFile(padding=b"\0" * 8, measurements=[F.Measurement(R.measurement_description("h"), block=block)])
    origin = len(f.header()[0]) + 8 + 2
    with VornFile(write_file(f)) as vf:
        m = vf.get_measurement(0)
    assert (m.get_qual_analysis_count(), m.get_dad_analysis_count(),
            m.get_quan_analysis_count(), m.get_analog_analysis_count()) == (1, 0, 0, 1)
    assert m._Measurement__qual_index_list[0]._FunctionIndex__position == origin + 40
    assert m._Measurement__analog_index_list[0]._FunctionIndex__position == origin - 3


def bad_block(make):
    """A file whose first measurement's function index block is make(origin)."""
    f = F.VornFile(padding=b"\0" * 16, measurements=[
        F.Measurement(R.measurement_description("bad")),
        F.Measurement(R.measurement_description("good"), [F.Function(qual(DAD))]),
    ])
    origin = len(f.header()[0]) + 16 + 2
    f.measurements[0].block = make(origin)
    return f


@pytest.mark.parametrize("make,message", [
    (lambda o: v.symbol(27) + v.uint16(0) + v.int64_array([]) + v.zstd_block(b"") + v.symbol(27),
     "Vorn symbol error"),
    (lambda o: b"\x41A" + v.uint16(0), "Vorn symbol could not be read"),
    (lambda o: v.symbol(26) + v.int32(0), "UInt16/UInt32 could not be read"),
    (lambda o: v.symbol(26) + v.uint16(0) + v.int32_array([]), "Collection could not be read"),
    (lambda o: v.symbol(26) + v.uint16(2) + v.int64_array([5]) + v.zstd_block(qual(MS) * 2) + v.symbol(27),
     "Function index block holds 1 offsets for its 2 functions"),
    (lambda o: v.symbol(26) + v.uint16(3) + v.int64_array([5, 6, 7]) + v.zstd_block(qual(MS) * 2)
     + v.symbol(27), "Function index block holds 2 of its 3 function descriptions"),
    (lambda o: v.symbol(26) + v.uint32(0xFFFFFFFF) + v.int64_array([]) + v.zstd_block(b"") + v.symbol(27),
     "Function index block holds 0 offsets for its 4294967295 functions"),
    (lambda o: v.symbol(26) + v.uint16(1) + v.int64_array([0]) + v.zstd_block(qual(MS)) + v.symbol(26),
     "Vorn symbol error"),
    # A malformed description inside the compressed block.
    (lambda o: v.symbol(26) + v.uint16(1) + v.int64_array([0]) + v.zstd_block(v.symbol(28) + v.double(1.0))
     + v.symbol(27), "Boolean could not be read"),
])
def test_function_index_block_failures(write_file, make, message):
    with VornFile(write_file(bad_block(make))) as vf:
        with pytest.raises(VornException) as info:
            vf.get_measurement(0)
        assert str(info.value) == message
        # The reader is back in the file: the other measurement still reads.
        assert vf.get_measurement(1).get_dad_analysis_count() == 1


@pytest.mark.parametrize("offset", OUTSIDE_OFFSETS)
def test_function_data_offset_at_either_end_of_64_bits(write_file, offset):
    """The sum with the block's origin lies outside the file (for the largest
    offset, beyond 2^63 - 1): the measurement and its other functions read,
    and only that function's data fails, as any other position outside the
    file does. The position, in the message and in the record, is the exact
    sum."""
    f = bad_block(lambda o: v.symbol(26) + v.uint16(2) + v.int64_array([offset, 0])
                  + v.zstd_block(qual(MS) + qual(DAD)) + v.symbol(27))
    origin = len(f.header()[0]) + 16 + 2
    position = origin + offset
    with VornFile(write_file(f)) as vf:
        m = vf.get_measurement(0)
        assert (m.get_qual_analysis_count(), m.get_dad_analysis_count()) == (1, 1)
        assert m._Measurement__qual_index_list[0]._FunctionIndex__position == position
        with pytest.raises(VornException, match="^Spectrum index block position %d is outside the file$" % position):
            m.get_qual_analysis(0)
        assert vf.get_measurement(1).get_dad_analysis_count() == 1


@pytest.mark.parametrize("position", [-1, 10**12, "size"])
def test_function_index_block_position_outside_the_file(write_file, position):
    f = one_measurement([qual(MS)])
    size = len(f.build())
    f.measurements[0].position = size if position == "size" else position
    with VornFile(write_file(f)) as vf:
        with pytest.raises(VornException, match="^Function index block position -?[0-9]+ is outside the file$"):
            vf.get_measurement(0)


def test_measurement_construction_is_refused():
    with pytest.raises(Exception) as info:
        Measurement()
    assert type(info.value) is Exception and str(info.value) == "Inaccessible due to protection level"
    with pytest.raises(TypeError):
        Measurement(1, 2)


# --- objects bound to an open file -----------------------------------------------------


class MyFile(VornFile):
    pass


BOUND = {
    "file": lambda o: o.file,
    "file of a subclass": lambda o: MyFile(o.path),
    "reader": lambda o: o.file._VornFile__reader,
    "measurement": lambda o: o.measurement,
    "MS analysis": lambda o: o.derived,
    "MS analysis with stored conditions": lambda o: o.stored,
    "DAD analysis": lambda o: o.dad,
    "quantitative analysis": lambda o: o.measurement.get_quan_analysis(0),
    "analog analysis": lambda o: o.measurement.get_analog_analysis(0),
    "spectrum": lambda o: o.derived.get_spectrum(1),
    "DAD spectrum": lambda o: o.dad.get_spectrum(0),
    "function index": lambda o: o.derived._QualAnalysis__function_index,
    "stored condition record": lambda o: o.condition_record,
}


@pytest.fixture(scope="module")
def every_kind(tmp_path_factory):
    path = tmp_path_factory.mktemp("bound") / "every_kind.vorn"
    allocfail.write_file(path)
    return allocfail.Objects(str(path))


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("name", BOUND)
def test_objects_bound_to_an_open_file_refuse_copies_and_pickles(every_kind, name, how):
    """Unlike the value objects, whose copies and pickles hold values only."""
    with pytest.raises(TypeError):
        COPIES[how](BOUND[name](every_kind))


# --- module loading ------------------------------------------------------------------


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True).stdout


def test_loading_access_loads_the_reading_side_only():
    out = run_python(
        "import sys, vorn_data_access.access as a\n"
        "from vorn_data_access._internal import _enum, _index, _description, _reader\n"
        "assert a.VornSymbols is _enum.VornSymbols and a.JumpTable is _index.JumpTable\n"
        "assert a.FunctionIndex is _index.FunctionIndex and a.QelFileReader is _reader.QelFileReader\n"
        "assert a.DetectorTypes is _description.DetectorTypes\n"
        "print(sorted(m for m in sys.modules if m.startswith('vorn_data_access')))\n")
    loaded = eval(out)
    for name in ("_internal._index", "_internal._reader", "_internal._description", "_internal._enum",
                 "exception", "common"):
        assert "vorn_data_access." + name in loaded
    assert "vorn_data_access.converter" not in loaded


def test_nothing_loads_access():
    out = run_python(
        "import sys, importlib\n"
        "for m in ('exception', 'common', '_internal._enum', '_internal._reader', '_internal._description',"
        " '_internal._index'):\n"
        "    importlib.import_module('vorn_data_access.' + m)\n"
        "print('vorn_data_access.access' in sys.modules)\n")
    assert out.strip() == "False"
