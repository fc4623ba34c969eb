"""Zstandard blocks: entering and leaving, the window around them, and a
reader that stays usable after a block's content or frame is bad."""

import random
import struct

import pytest

from vorn_data_access._internal._enum import VornSymbols
from vorn_data_access.exception import VornException
from vorn_data_access.zstd import ZstdError
from vornwriter import values as w

WINDOW = 262144


def filler(n):
    """n bytes of TinyUInt 1 (a readable value at every offset)."""
    return b"\x01" * n


def noise(n, seed=7):
    return random.Random(seed).randbytes(n)


def layout(size_before, *chunks, total=None):
    """Filler up to size_before, then the chunks; padded with filler to total."""
    data = filler(size_before) + b"".join(chunks)
    if total is not None:
        data += filler(total - len(data))
    return data


# --- entering and leaving -----------------------------------------------------


def test_small_file_block(reader):
    payload = w.int32(7) + w.string("in block")
    block = w.zstd_block(payload)
    data = layout(3, block, w.int32(99))
    r = reader(data)
    r.set_buffer(3)
    r.set_decompressed_buffer()
    assert (r.local_position, r.origin_of_local_position) == (0, 0)
    assert r.common_buffer == payload
    assert r.after_decompressd_position == 3 + len(block)
    assert r.read_int32() == 7 and r.read_string() == "in block"
    r.reset_decompressed_buffer()
    assert r.common_buffer == data
    assert (r.origin_of_local_position, r.local_position) == (0, 3 + len(block))
    assert r.read_int32() == 99


@pytest.mark.parametrize("with_size", [True, False])
def test_windowed_frame_crossing_window_end(reader, with_size):
    payload = noise(5000)
    block = w.zstd_block(payload, with_size=with_size)
    start = WINDOW - 100
    data = layout(start, block, w.int32(-5), total=700000)
    r = reader(data)
    r.set_buffer(start)
    assert r.origin_of_local_position == 0
    r.set_decompressed_buffer()
    assert r.common_buffer == payload
    assert r.origin_of_local_position == start + 5  # the window was refilled at the frame
    assert r.get_bytes(5000) == payload
    r.reset_decompressed_buffer()
    after = start + len(block)
    assert r.get_absolute_position() == after == r.after_decompressd_position
    assert (r.origin_of_local_position, r.local_position) == (after, 0)
    assert r.common_buffer == data[after : after + WINDOW]
    assert r.read_int32() == -5


def test_frame_longer_than_a_window(reader):
    payload = noise(300000)
    block = w.zstd_block(payload)
    assert len(block) > WINDOW
    data = layout(1000, block, w.int32(1), total=len(block) + 5000)
    r = reader(data)
    r.set_buffer(1000)
    r.set_decompressed_buffer()
    assert r.get_bytes(300000) == payload
    r.reset_decompressed_buffer()
    assert r.read_int32() == 1


def test_windowed_block_ending_at_end_of_file(reader):
    block = w.zstd_block(w.double(2.5))
    data = layout(300000, block)
    r = reader(data)
    r.set_buffer(300000)
    r.set_decompressed_buffer()
    assert r.read_double() == 2.5
    r.reset_decompressed_buffer()
    assert r.common_buffer == b""
    assert r.get_absolute_position() == len(data)
    r.set_buffer(10)
    assert r.read_tiny_uint() == 1


def test_consecutive_segments(reader):
    seg1 = w.symbol(VornSymbols.SPECTRUM_ZSTD_COMPRESSION) + w.zstd_block(w.int32(1))
    seg2 = w.symbol(VornSymbols.SPECTRUM_NO_COMPRESSION) + w.zstd_block(w.int32(2), with_size=False)
    r = reader(seg1 + seg2 + w.symbol(VornSymbols.END_OF_SPECTRUM))
    got = []
    for _ in range(2):
        got.append(r.read_vorn_symbol())
        r.set_decompressed_buffer()
        got.append(r.read_int32())
        r.reset_decompressed_buffer()
    assert got == [VornSymbols.SPECTRUM_ZSTD_COMPRESSION, 1, VornSymbols.SPECTRUM_NO_COMPRESSION, 2]
    r.confirm_vorn_symbol(VornSymbols.END_OF_SPECTRUM)


@pytest.mark.parametrize("value, op, expected", [(w.int32(5), "read_int32", 5), (b"\x40", "read_string", "")])
def test_last_value_of_block_read_in_place(reader, value, op, expected):
    payload = w.tiny(3) + value
    block = w.zstd_block(payload)
    r = reader(layout(WINDOW - 60, block, total=400000))
    r.set_buffer(WINDOW - 60)
    r.set_decompressed_buffer()
    r.read_tiny_uint()
    assert getattr(r, op)() == expected
    assert r.common_buffer == payload and r.local_position == len(payload)


def test_reset_without_entry_returns_to_last_offset(reader):
    r = reader(layout(0, w.int32(4), total=400000))
    r.set_buffer(300000)
    r.reset_decompressed_buffer()
    assert (r.origin_of_local_position, r.local_position) == (0, 0)
    assert r.read_int32() == 4


@pytest.mark.parametrize("inner_size", [10, 50000])
def test_block_entered_inside_a_block(reader, inner_size):
    # Nothing in the package nests blocks, but entering one while another is
    # current must still decompress the inner frame, which lies in the outer
    # block's own bytes.
    inner = noise(inner_size, seed=3)
    r = reader(layout(7, w.zstd_block(w.zstd_block(inner) + w.int32(5)), w.int32(9)))
    r.set_buffer(7)
    r.set_decompressed_buffer()
    r.set_decompressed_buffer()
    assert r.common_buffer == inner
    r.reset_decompressed_buffer()
    r.set_buffer(0)
    assert r.read_tiny_uint() == 1


# --- failures inside a block --------------------------------------------------------


FAILURES = [
    (w.int64(1)[:5], "read_int64", IndexError),  # runs past the block's end
    (w.int16(1), "read_int32", VornException),  # wrong marker
    (w.symbol(5), "read_vorn_symbol", ValueError),  # no such symbol
    (w.string("ab", form="medium")[:3], "read_uint16", VornException),
    (b"", "read_tiny_uint", IndexError),  # empty block
    (w.datetime_value((1 << 62) - 1), "read_datetime", ValueError),
    (b"\xa8\x01\xff", "read_string", UnicodeDecodeError),
]


@pytest.mark.parametrize("size", [2000, 600000])
@pytest.mark.parametrize("payload, op, error", FAILURES)
def test_failure_in_block_returns_reader_to_file(reader, size, payload, op, error):
    # The block's bytes are followed in the file by the next value; a failed
    # read inside the block must neither see those file bytes nor leave the
    # block current.
    block = w.zstd_block(payload)
    start = 100
    data = layout(start, block, w.int64(77), total=size)
    r = reader(data)
    r.set_buffer(start)
    r.set_decompressed_buffer()
    with pytest.raises(error):
        getattr(r, op)()
    assert r.get_absolute_position() == start + len(block)
    assert r.common_buffer[r.local_position : r.local_position + 9] == w.int64(77)
    assert r.read_int64() == 77
    r.set_buffer(start)
    r.set_decompressed_buffer()
    r.reset_decompressed_buffer()
    assert r.read_int64() == 77


def test_value_running_past_block_never_reads_file_bytes(reader):
    # The block holds the first byte of an int32; the file goes on with bytes
    # that would complete it. Reading must fail, not splice the two.
    payload = b"\xc2"
    block = w.zstd_block(payload)
    data = layout(WINDOW - 40, block, b"\x01\x02\x03\x04", total=500000)
    r = reader(data)
    r.set_buffer(WINDOW - 40)
    r.set_decompressed_buffer()
    with pytest.raises(IndexError):
        r.read_int32()


# --- bad frames and lengths ----------------------------------------------------------


def huge_content_size_frame():
    """A hand-made frame whose header claims 2**40 bytes but holds a 3-byte raw block."""
    magic = bytes.fromhex("28 B5 2F FD")
    header = bytes([0xE0]) + struct.pack("<Q", 2**40)  # 8-byte content size, single segment
    raw_block = bytes([(3 << 3) | 0b001, 0, 0]) + b"abc"  # last block, raw, 3 bytes
    return magic + header + raw_block


@pytest.mark.parametrize(
    "frame",
    [b"", b"garbage bytes", w.zstd_frame(b"x" * 1000)[:-3], huge_content_size_frame()],
    ids=["empty", "garbage", "truncated", "claims-2**40-bytes"],
)
@pytest.mark.parametrize("size", [500, 600000])
def test_bad_frame(reader, frame, size):
    block = w.int32(len(frame)) + frame
    data = layout(10, block, w.int32(8), total=size)
    r = reader(data)
    r.set_buffer(10)
    with pytest.raises(ZstdError):
        r.set_decompressed_buffer()
    assert r.get_absolute_position() == 10 + len(block)
    assert r.read_int32() == 8


def test_frame_cut_short_by_end_of_file(reader):
    frame = w.zstd_frame(noise(2000))
    r = reader(w.int32(len(frame)) + frame[:-10])
    with pytest.raises(ZstdError):
        r.set_decompressed_buffer()


@pytest.mark.parametrize("prefix, error, message", [
    (w.int32(-1), VornException, "negative"),
    (w.int32(-(2**31)), VornException, "negative"),
    (w.int16(4), VornException, "^Int32 could not be read$"),
])
def test_bad_block_length(reader, prefix, error, message):
    r = reader(prefix + filler(40))
    with pytest.raises(error, match=message):
        r.set_decompressed_buffer()
    assert r.common_buffer[:len(prefix)] == prefix  # still the file, never moved backwards
    assert r.get_absolute_position() in (0, len(prefix))


def test_huge_block_length_reads_only_what_exists(reader):
    r = reader(w.int32(2**31 - 1) + w.zstd_frame(noise(100))[:-5])
    with pytest.raises(ZstdError):
        r.set_decompressed_buffer()


# --- leaving costs no read when the bytes are held ------------------------------------


def test_leaving_small_file_block_needs_no_file_read(reader):
    data = layout(5, w.zstd_block(w.int32(1)), w.int32(2))
    r = reader(data)
    r.set_buffer(5)
    r.set_decompressed_buffer()
    r.stream.close()
    r.reset_decompressed_buffer()
    assert r.common_buffer == data
    assert r.read_int32() == 2


def test_leaving_windowed_block_reuses_held_tail(reader):
    # The window that held the frame reaches the end of the file, so every
    # byte of the new window is already held.
    block = w.zstd_block(w.int32(1))
    data = layout(WINDOW + 1000, block, w.int32(2), total=WINDOW + 3000)
    r = reader(data)
    r.set_buffer(WINDOW + 1000)
    r.set_decompressed_buffer()
    r.stream.close()
    r.reset_decompressed_buffer()
    after = WINDOW + 1000 + len(block)
    assert (r.origin_of_local_position, r.common_buffer) == (after, data[after:])
    assert r.read_int32() == 2


def test_leaving_windowed_block_of_closed_file_fails_when_the_window_needs_a_read(reader):
    # The new window reaches beyond the window that held the frame: that is a
    # file read, which fails once the file is closed (whatever the reader may
    # hold beyond its window).
    block = w.zstd_block(w.int32(1))
    data = layout(1000, block, total=3 * WINDOW)
    r = reader(data)
    r.set_buffer(1000)
    r.set_decompressed_buffer()
    r.stream.close()
    with pytest.raises(ValueError):
        r.reset_decompressed_buffer()


# --- many blocks in a file several windows long ------------------------------------


class WindowModel:
    """The window rules in plain Python over the file's bytes: what the
    reader's window, origin and cursor must be after each operation."""

    def __init__(self, data):
        self.data, self.small = data, len(data) < WINDOW
        self.origin, self.local = 0, 0
        self.buf = data if self.small else data[:WINDOW]

    def set_buffer(self, position, required=0, force=False):
        if not 0 <= position < len(self.data):
            return
        if self.small:
            self.local = position
        elif not force and required == 0 and self.origin <= position and position + 20 < self.origin + len(self.buf):
            self.local = position - self.origin
        else:
            self.origin, self.local = position, 0
            self.buf = self.data[position : position + (required or WINDOW)]

    def get_bytes(self, n):
        if not self.small and len(self.buf) < self.local + n:
            self.set_buffer(self.origin + self.local, max(n, len(self.buf)), True)
        out = self.buf[self.local : self.local + n]
        self.local += n
        return out

    def enter(self):
        """The tagged length and the frame; returns the offset after the frame."""
        length = int.from_bytes(self.get_bytes(5)[1:], "little", signed=True)
        self.get_bytes(length)
        return self.origin + self.local

    def leave(self, after):
        if self.small:
            self.origin, self.local, self.buf = 0, after, self.data
        else:
            self.origin, self.local, self.buf = after, 0, self.data[after : after + WINDOW]


def many_blocks(seed, count, large=True):
    """Blocks back to back, each followed by an int64 holding its number;
    returns the file bytes, and (offset, payload) of each block. Without
    `large`, only blocks of a few kilobytes at most."""
    rnd = random.Random(seed)
    data, blocks = bytearray(), []
    for i in range(count):
        kind = rnd.choice(["tiny", "small", "small", "noise", "zeros"] if large else ["tiny", "small"])
        if kind == "tiny":
            payload = w.int32(i)
        elif kind == "small":
            payload = noise(rnd.randrange(100, 20000), seed=i)
        elif kind == "noise":  # frames longer than a window, or than the rest of one
            payload = noise(rnd.randrange(100000, 300000), seed=i)
        else:  # expands to more than the reader keeps between blocks
            payload = bytes(rnd.randrange(1, 3) << 20)
        blocks.append((len(data), payload))
        data += w.zstd_block(payload, with_size=rnd.random() < 0.7) + w.int64(i)
    return bytes(data), blocks


@pytest.mark.parametrize("seed, count, large", [(1, 12, False), (2, 6, True), (3, 40, True), (4, 40, True)])
def test_walking_many_blocks_keeps_every_window_exact(reader, seed, count, large):
    # Blocks are read in file order as the decoders do, with jumps,
    # exact-size re-reads and long byte runs in between. After every step the
    # window, origin and cursor are those of the window rules, and every byte
    # read is the file's.
    data, blocks = many_blocks(seed, count, large)
    rnd = random.Random(seed)
    r, model = reader(data), WindowModel(data)

    def state():
        return r.origin_of_local_position, r.local_position, r.common_buffer

    for i, (at, payload) in enumerate(blocks):
        r.set_buffer(at)
        model.set_buffer(at)
        r.set_decompressed_buffer()
        after = model.enter()
        assert r.common_buffer == payload and r.local_position == 0
        assert r.after_decompressd_position == after
        r.reset_decompressed_buffer()
        model.leave(after)
        assert state() == (model.origin, model.local, model.buf)
        assert r.read_int64() == i
        model.get_bytes(9)
        if rnd.random() < 0.4:
            position = rnd.randrange(len(data))
            required = rnd.choice([0, 0, 64, 300000])
            r.set_buffer(position, required)
            model.set_buffer(position, required)
            n = rnd.choice([1, 5000, 270000])
            assert r.get_bytes(n) == model.get_bytes(n)
            assert state() == (model.origin, model.local, model.buf)
