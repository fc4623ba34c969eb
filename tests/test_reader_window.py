"""The reader object: opening, the file window, the cursor and raw byte access."""

import datetime
import os

import pytest

import vorn_data_access
from vorn_data_access._internal import _reader
from vorn_data_access._internal._enum import VornSymbols
from vorn_data_access._internal._reader import QelFileReader
from vorn_data_access.exception import VornException
from vornwriter import values as w

WINDOW = 262144


def pattern(n):
    """n bytes whose value at i is i mod 251 (a prime, so window offsets show)."""
    return (bytes(range(251)) * (n // 251 + 1))[:n]


def window_state(r):
    return r.origin_of_local_position, r.local_position, len(r.common_buffer)


# --- module and construction ----------------------------------------------------


def test_module_surface():
    assert _reader.zstd is vorn_data_access.zstd
    for name in ("QelFileReader", "IntegerBitConverter", "DateTimeParser", "VornSymbols", "tzlocal"):
        assert hasattr(_reader, name)
    with pytest.raises(Exception, match="^Inaccessible due to protection level$") as info:
        QelFileReader()
    assert type(info.value) is Exception
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        QelFileReader("x")


@pytest.mark.parametrize("size", [0, 10, WINDOW - 1, WINDOW, WINDOW + 1, 600000])
def test_creation(reader_and_bytes, size):
    r, data = reader_and_bytes(pattern(size))
    assert r.is_small_file is (size < WINDOW)
    assert r.common_buffer == data[:WINDOW]
    assert r.get_file_channel_size() == r.stream_length == size
    assert (r.local_position, r.origin_of_local_position, r.after_decompressd_position) == (0, 0, 0)
    assert r.default_buffer_size == WINDOW
    assert r.get_absolute_position() == 0
    assert r.stream.closed is False
    with pytest.raises(AttributeError):
        r.major_version
    r.set_version(3, 5, 1)
    assert (r.major_version, r.minor_version, r.revision_version) == (3, 5, 1)


def test_open_failures(tmp_path):
    missing = str(tmp_path / "nope.vorn")
    with pytest.raises(VornException) as info:
        QelFileReader._QelFileReader__create_instance(missing)
    assert str(info.value) == "File not found: " + missing
    fds = len(os.listdir("/proc/self/fd"))
    with pytest.raises(IsADirectoryError):  # opened, then refused: closed again
        QelFileReader._QelFileReader__create_instance(str(tmp_path))
    assert len(os.listdir("/proc/self/fd")) == fds


# --- positioning -------------------------------------------------------------------


@pytest.mark.parametrize("size", [0, 100, 600000])
def test_set_buffer_outside_file_changes_nothing(reader_and_bytes, size):
    r, data = reader_and_bytes(pattern(size))
    if size:
        r.set_buffer(size // 2 + 5)
    before = (window_state(r), r.common_buffer)
    for position in (-1, size, size + 1000):
        r.set_buffer(position)
        assert (window_state(r), r.common_buffer) == before
    if size:
        r.set_buffer(size - 1)
        assert r.get_absolute_position() == size - 1
        assert r.get_bytes(1) == data[-1:]


@pytest.mark.parametrize(
    "position, required, origin, length",
    [
        (1000, 0, 0, WINDOW),  # inside the window: reused
        (WINDOW - 21, 0, 0, WINDOW),  # 21 bytes left: reused
        (WINDOW - 20, 0, WINDOW - 20, WINDOW),  # 20 bytes left: re-read at the position
        (100, 64, 100, 64),  # an exact size is always re-read
        (600000 - 20, 64, 600000 - 20, 20),  # short final window accepted
        (1000, -5, 0, WINDOW),  # a negative size counts as none
        (100, 2**40, 100, 600000 - 100),  # never more than the file holds
    ],
)
def test_set_buffer_on_windowed_file(reader_and_bytes, position, required, origin, length):
    r, data = reader_and_bytes(pattern(600000))
    r.set_buffer(position, required)
    assert window_state(r) == (origin, position - origin, length)
    assert r.common_buffer == data[origin : origin + length]
    assert r.get_absolute_position() == position


def test_set_buffer_before_origin_rereads(reader_and_bytes):
    r, data = reader_and_bytes(pattern(600000))
    r.set_buffer(5000, 0, True)
    assert window_state(r) == (5000, 0, WINDOW)
    r.set_buffer(4999)
    assert window_state(r) == (4999, 0, WINDOW)
    assert r.get_bytes(3) == data[4999:5002]


def test_set_buffer_on_small_file_only_moves_cursor(reader_and_bytes):
    r, data = reader_and_bytes(pattern(5000))
    r.set_buffer(4000, 64, True)
    assert window_state(r) == (0, 4000, 5000)
    assert r.common_buffer == data


def test_ensure_buffer(reader_and_bytes):
    r, data = reader_and_bytes(pattern(600000))
    r.local_position = WINDOW - 4
    r.ensure_buffer(4)
    assert window_state(r) == (0, WINDOW - 4, WINDOW)
    r.ensure_buffer(9)
    assert window_state(r) == (WINDOW - 4, 0, WINDOW)
    assert r.common_buffer == data[WINDOW - 4 : 2 * WINDOW - 4]
    r.ensure_buffer(300000)  # more than a window: the window grows to it
    assert window_state(r) == (WINDOW - 4, 0, 300000)
    r.set_buffer(10)  # and shrinks back at the next plain re-read
    assert window_state(r) == (10, 0, WINDOW)


def test_get_bytes_and_skip_bytes(reader_and_bytes):
    r, data = reader_and_bytes(pattern(600000))
    assert r.get_bytes(0) == b"" and r.local_position == 0
    assert r.get_bytes(400000) == data[:400000]  # longer than a window
    assert r.get_absolute_position() == 400000
    r.skip_bytes(7)
    assert r.get_bytes(2) == data[400007:400009]
    for size in (-5, 0):
        r.skip_bytes(size)
        assert r.get_bytes(size) == b""
        assert r.get_absolute_position() == 400009
    r.set_buffer(600000 - 3)
    assert r.get_bytes(10) == data[-3:]
    assert r.get_absolute_position() == 600000 + 7
    with pytest.raises(IndexError):
        r.read_tiny_uint()


@pytest.mark.parametrize("op", ["skip_bytes", "get_bytes"])
def test_run_past_end_of_file_refills_with_the_rest(reader_and_bytes, op):
    # Skipping and fetching a run longer than the rest of the file leave the
    # same window: re-read at the cursor with the bytes that remain.
    r, data = reader_and_bytes(pattern(600000))
    r.set_buffer(400000)
    r.local_position = 195000
    getattr(r, op)(10000)
    assert window_state(r) == (595000, 10000, 5000)
    assert r.common_buffer == data[595000:]
    with pytest.raises(IndexError):
        r.read_tiny_uint()


def test_skipping_a_huge_segment_in_a_windowed_file(reader_and_bytes):
    value = w.collection(0xE0, [(2**31 - 1, b"\x01" * 10)])
    r, data = reader_and_bytes(windowed_with(500000, value))
    r.set_buffer(500000)
    r.skip_object()
    assert window_state(r) == (500007, 2**31 - 1, 600000 - 500007)
    r.set_buffer(10)
    assert r.get_bytes(3) == data[10:13]


def test_small_file_reads_at_file_offsets(reader_and_bytes):
    r, data = reader_and_bytes(pattern(1000))
    r.set_buffer(900)
    assert r.get_bytes(200) == data[900:]
    assert r.get_absolute_position() == 1100


# --- values at the window's end --------------------------------------------------


def windowed_with(value_at, value, total=600000):
    data = bytearray(pattern(total))
    data[value_at : value_at + len(value)] = value
    return bytes(data)


def test_value_across_window_end_is_refilled(reader_and_bytes):
    # A 27-character text ends two bytes before the window's end and an int32
    # straddles it.
    start = WINDOW - 30
    text = w.string("t" * 27)
    r, data = reader_and_bytes(windowed_with(start, text + w.int32(-123456)))
    r.set_buffer(start)
    assert r.origin_of_local_position == 0
    assert r.read_string() == "t" * 27
    assert r.read_int32() == -123456
    assert r.origin_of_local_position == WINDOW - 2


@pytest.mark.parametrize("offset", [1, 3, 5])
def test_string_starting_near_window_end(reader_and_bytes, offset):
    value = w.string("long text " * 40)
    r, data = reader_and_bytes(windowed_with(WINDOW - offset, value))
    r.local_position = WINDOW - offset
    assert r.read_string() == "long text " * 40
    assert r.get_absolute_position() == WINDOW - offset + len(value)


def test_peek_and_collection_right_after_window_end(reader_and_bytes):
    values = list(range(-50000, 50000, 3))
    array = w.int64_array(values, split=[10000, len(values) - 10000])
    r, data = reader_and_bytes(windowed_with(WINDOW, array, total=WINDOW + len(array) + 10))
    r.local_position = WINDOW
    assert r.is_tiny_uint() is False  # 0xE4 behind the old window
    assert r.get_absolute_position() == WINDOW
    assert r.read_int64_array() == values  # longer than a window
    assert r.get_absolute_position() == WINDOW + len(array)


# --- closing ------------------------------------------------------------------------


def test_closed_file_serves_the_buffer_only(reader_and_bytes):
    r, data = reader_and_bytes(pattern(600000))
    r.stream.close()
    assert r.stream.closed is True
    r.stream.close()  # a second close does nothing
    r.set_buffer(1000)
    assert r.get_bytes(4) == data[1000:1004]
    with pytest.raises(ValueError):
        r.set_buffer(500000)
    small, sdata = reader_and_bytes(pattern(100))
    small.stream.close()
    small.set_buffer(50)
    assert small.get_bytes(2) == sdata[50:52]


AT_WINDOW_END = [
    (w.tiny(9), "read_tiny_uint", 9), (w.boolean(True), "read_bool", True), (w.mini(4000), "read_mini_uint", 4000),
    (w.int16(-3), "read_int16", -3), (w.uint16(3), "read_uint16", 3), (w.int32(-3), "read_int32", -3),
    (w.uint32(3), "read_uint32", 3), (w.uint32(70000), "read_uint16_or_32", 70000), (w.int64(-3), "read_int64", -3),
    (w.uint64(3), "read_uint64", 3), (w.single(0.5), "read_single", 0.5), (w.double(0.25), "read_double", 0.25),
    (w.string("abc"), "read_string", "abc"), (w.int32_array([4, 5]), "read_int32_array", [4, 5]),
    (w.single_array([2.0]), "read_single_array", [2.0]),
    (w.symbol(13), "read_vorn_symbol", VornSymbols.BEGIN_OF_SPECTRUM),
    (w.datetime_value(w.EPOCH_TICKS), "read_datetime", datetime.datetime(1970, 1, 1)),
]


@pytest.mark.parametrize("encoded, op, expected", AT_WINDOW_END)
@pytest.mark.parametrize("back", [0, 1])
def test_every_reader_refills_at_window_end(reader_and_bytes, encoded, op, expected, back):
    # The value starts exactly at the window's end, or one byte before it.
    start = WINDOW - back
    r, data = reader_and_bytes(windowed_with(start, encoded))
    r.local_position = start
    assert getattr(r, op)() == expected
    assert r.get_absolute_position() == start + len(encoded)


def test_uint32_count_fetches_its_payload_after_the_marker(reader_and_bytes):
    # The marker stands three bytes before the window's end: the first request
    # (three bytes) is served, the payload's own request re-reads the window
    # from the byte after the marker.
    r, data = reader_and_bytes(windowed_with(WINDOW - 3, w.uint32(70000)))
    r.local_position = WINDOW - 3
    assert r.read_uint16_or_32() == 70000
    assert (r.origin_of_local_position, r.local_position) == (WINDOW - 2, 4)


def test_uint32_count_cut_short_by_end_of_file(reader_and_bytes):
    # Only three of the value's five bytes exist behind the window's end.
    r, data = reader_and_bytes(pattern(WINDOW - 1) + w.uint32(70000)[:3])
    r.local_position = WINDOW - 1
    with pytest.raises(IndexError):
        r.read_uint16_or_32()
    assert r.get_absolute_position() == WINDOW - 1
    assert r.local_position >= 0
    r.set_buffer(WINDOW - 1)
    assert r.get_bytes(3) == w.uint32(70000)[:3]
