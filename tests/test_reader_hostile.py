"""Hostile bytes: random and damaged values given to every reader operation
raise Python exceptions only, read the same whatever the window, and leave the
reader usable (a good value read afterwards at a known position is right)."""

import random
import struct
import textwrap
import time

import pytest

from vorn_data_access._internal._reader import QelFileReader
from vorn_data_access.exception import VornException
from vorn_data_access.zstd import ZstdError
from damage import VALUE_ERRORS, changed_once, damaged_copies, flip_bit, set_byte
from sanitizer import needs_address_limit, run_child
from vornwriter import values as w

WINDOW = 262144
SENTINEL_VALUE = 0x1122334455667788
SENTINEL = w.int64(SENTINEL_VALUE)

READERS = [
    "is_tiny_uint", "read_tiny_uint", "read_bool", "read_vorn_symbol", "read_mini_uint", "read_int16",
    "read_uint16", "read_int32", "read_uint32", "read_uint16_or_32", "read_int64", "read_uint64",
    "read_single", "read_double", "read_datetime", "read_string", "read_int32_array", "read_int64_array",
    "read_single_array", "skip_object", "skip_collection",
]


def valid_values():
    return [
        w.tiny(7), w.boolean(False), w.symbol(13), w.mini(4000), w.int16(-5), w.uint16(5), w.int32(-7),
        w.uint32(7), w.int64(-9), w.uint64(9), w.single(1.5), w.double(-2.25),
        w.datetime_value(w.EPOCH_TICKS, utc=True), w.string("abc"), w.string("é" * 20, form="medium"),
        w.string("xyz", form="long16"), w.string("ü", form="long32"), w.int32_array([1, -2, 3], split=[1, 2]),
        w.int64_array([5, -6]), w.single_array([0.5, 2.0]), w.collection(0xE1, [b"\x00" * 5, (-3, b"")]),
    ]


def hostile_cases(seed=20261212):
    """Byte strings that begin with every marker byte, with extreme lengths
    and counts, and damaged copies of every kind of value."""
    rnd = random.Random(seed)
    cases = []
    for b in range(256):
        for n in rnd.sample([0, 1, 2, 3, 4, 5, 8, 12], 2):
            cases.append(bytes([b]) + rnd.randbytes(n))
    cases += [
        b"\xca\xff\xff\xff\xff", b"\xcb\xff\xff\xff\x7f", b"\xc8\xff\xff", b"\xa7\xff", b"\x7f",
        b"\xe2\x3f" + w.int32(2**31 - 1) * 2, b"\xe4\x3f" + w.int32(2**31 - 8), b"\xe6\x01" + w.int32(2**31 - 4),
        b"\xe2\x02" + w.int32(-(2**31)) + w.int32(-1), b"\xe0\x3f" + w.int32(2**31 - 1) * 63,
        b"\xe7\x3f" + (w.int32(-(2**31)) * 63), b"\xd3" + b"\xff" * 8, b"\xd3" + b"\x7f" * 8,
    ]
    for value in valid_values():
        cases += [cut for _, _, cut in damaged_copies(value, 1, cut="short")]
        cases += [changed_once(rnd, value) for _ in range(3)]
    cases += [rnd.randbytes(rnd.randint(0, 40)) for _ in range(150)]
    return cases


CASES = hostile_cases()


def outcome(call):
    try:
        value = call()
    except VALUE_ERRORS as e:
        return ("error", type(e), str(e))
    return ("ok", repr(value))


def blob_of(cases):
    """Each case behind a sentinel; the offsets of the cases; a sentinel tail."""
    data, offsets = bytearray(), []
    for case in cases:
        data += SENTINEL
        offsets.append(len(data))
        data += case
    data += SENTINEL * 40
    return bytes(data), offsets


def assert_sentinel_at(r, position):
    r.set_buffer(position)
    assert r.get_absolute_position() == position
    assert r.read_int64() == SENTINEL_VALUE


def test_every_reader_on_hostile_bytes_in_a_small_file(reader):
    blob, offsets = blob_of(CASES)
    assert len(blob) < WINDOW
    r = reader(blob)
    for op in READERS:
        for offset in offsets:
            r.set_buffer(offset)
            outcome(getattr(r, op))
            assert r.get_absolute_position() >= offset  # never moved backwards
            assert_sentinel_at(r, offset - 9)


def test_window_end_anywhere_in_a_value_reads_the_same(reader):
    # The same bytes are read with a roomy window and with a window that ends
    # t bytes after the cursor: refills must make the difference invisible in
    # the result, the failure and the position reached.
    blob, offsets = blob_of(CASES)
    r = reader(blob + b"\x01" * (WINDOW + 1000))
    rnd = random.Random(3)
    for op in READERS:
        for offset in offsets:
            r.set_buffer(offset - 9, 9 + 400)
            r.local_position = 9
            full = outcome(getattr(r, op)), r.get_absolute_position()
            t = rnd.choice([0, 0, 1, 2, 3, 4, 5, 8, 9, 15])
            r.set_buffer(offset - 9, 9 + t)
            r.local_position = 9
            cut = outcome(getattr(r, op)), r.get_absolute_position()
            assert cut == full, (op, CASES[offsets.index(offset)].hex(), t)
            r.set_buffer(offset - 9, 0, True)
            assert r.read_int64() == SENTINEL_VALUE


@pytest.mark.parametrize("windowed", [False, True], ids=["small", "windowed"])
def test_block_end_acts_as_end_of_data(reader, windowed):
    # Each case is a block's whole content. Inside the block a reader sees
    # what it would see with the case at the very end of a file; afterwards
    # the reader is back in the file behind the block, failure or not.
    cases = CASES[::3]
    layout, blocks = bytearray(), []
    for case in cases:
        start = len(layout)
        layout += w.zstd_block(case)
        blocks.append((start, len(layout)))
        layout += SENTINEL
    if windowed:
        layout += b"\x01" * (WINDOW + 10)
    r = reader(layout)
    ends = {case: reader(SENTINEL + case) for case in set(cases)}
    for op in READERS:
        for case, (start, after) in zip(cases, blocks):
            r.set_buffer(start)
            r.set_decompressed_buffer()
            inside = outcome(getattr(r, op))
            if inside[0] == "ok":
                consumed = r.local_position
                r.reset_decompressed_buffer()
            assert r.get_absolute_position() == after
            assert r.read_int64() == SENTINEL_VALUE
            at_end = ends[case]
            at_end.local_position = 9  # (a position at the end of a file is refused)
            assert outcome(getattr(at_end, op)) == inside, (op, case.hex())
            if inside[0] == "ok":
                assert at_end.get_absolute_position() - 9 == consumed


def test_damaged_value_streams_are_walked_safely(reader):
    # A run of values as a property list holds them, damaged at random, is
    # skipped value by value until it fails or ends; the walk always ends.
    rnd = random.Random(17)
    values = valid_values()
    for _ in range(300):
        stream = bytearray(b"".join(rnd.sample(values, 8)))
        for _ in range(rnd.randint(1, 4)):
            set_byte(rnd, stream)
        r = reader(SENTINEL + stream)
        r.set_buffer(9)
        steps = 0
        while r.get_absolute_position() < len(stream) + 9:
            before = r.get_absolute_position()
            if outcome(r.skip_object)[0] == "error":
                break
            steps += 1
            assert steps <= len(stream)  # a value that consumes nothing stops nothing
            if r.get_absolute_position() == before:
                break
        assert_sentinel_at(r, 0)


def frames(seed=5):
    """Damaged and random Zstandard frames, and frames that expand a lot."""
    rnd = random.Random(seed)
    good = [w.zstd_frame(w.int32(3) + rnd.randbytes(50)), w.zstd_frame(bytes(3000), with_size=False),
            w.zstd_frame(b"abc" * 500)]
    out = [b"", rnd.randbytes(1), rnd.randbytes(30)]
    for frame in good:
        out += [cut for _, _, cut in damaged_copies(frame, cut="short", step=max(1, len(frame) // 10))]
        for _ in range(25):
            damaged = bytearray(frame)
            flip_bit(rnd, damaged)
            out.append(bytes(damaged))
    return out


@pytest.mark.parametrize("windowed", [False, True], ids=["small", "windowed"])
def test_hostile_frames(reader, windowed):
    layout, spots = bytearray(), []
    for frame in frames():
        start = len(layout)
        layout += w.int32(len(frame)) + frame
        spots.append((start, len(layout)))
        layout += SENTINEL
    # Lengths that claim more than the file holds, or are negative.
    for length in (2**31 - 1, -1, -(2**31)):
        start = len(layout)
        layout += SENTINEL + w.int32(length) + b"\x28\xb5\x2f\xfd"
        spots.append((start + 9, None))
    if windowed:
        layout += b"\x01" * (WINDOW + 10)
    r = reader(layout)
    for start, after in spots:
        r.set_buffer(start)
        try:
            r.set_decompressed_buffer()
        except (ZstdError, VornException):
            pass
        else:
            for op in ("read_int32", "get_bytes"):
                outcome(lambda: getattr(r, op)(*([100] if op == "get_bytes" else [])))
            r.reset_decompressed_buffer()
        if after is not None:
            assert r.get_absolute_position() == after
            assert r.read_int64() == SENTINEL_VALUE
        else:
            assert_sentinel_at(r, start - 9)


EXTREMES = [-(2**63), -(2**31), -1, 0, 1, 5, 2**31 - 1, 2**32, 2**40, 2**62, 2**63 - 1]


@pytest.mark.parametrize("windowed", [False, True], ids=["small", "windowed"])
def test_extreme_sizes_and_positions_are_cheap_and_safe(reader, windowed):
    # Counts, lengths and positions at the limits of 64 bits: every call ends
    # at once (nothing is sized by them beyond the bytes that exist), and the
    # reader then still reads the right value where it is sent.
    size = WINDOW + 5000 if windowed else 5000
    mid = size - 2000
    data = SENTINEL + b"\x01" * (mid - 9) + SENTINEL + b"\x01" * (size - mid - 9)
    r = reader(data)

    def check(call, allowed=VALUE_ERRORS):
        started = time.perf_counter()
        try:
            call()
        except allowed:
            pass
        assert time.perf_counter() - started < 1.0
        assert_sentinel_at(r, mid)
        assert_sentinel_at(r, 0)

    for n in EXTREMES:
        for start in (0, 100, size - 3):
            r.set_buffer(start)
            check(lambda: r.get_bytes(n))
            r.set_buffer(start)
            check(lambda: r.skip_bytes(n))
            r.set_buffer(start)
            check(lambda: r.ensure_buffer(n))
            r.set_buffer(start)
            check(lambda: r.read_float_array(n), VALUE_ERRORS + (MemoryError,))
            r.local_position = n
            check(lambda: r.read_tiny_uint())
        for required in EXTREMES:
            check(lambda: r.set_buffer(n, required, True))
            check(lambda: r.set_buffer(n, required))
        for op in ("read_compressed_int_array", "read_compressed_long_array"):
            check(lambda: getattr(r, op)(b"\x80" * 17, n))
        got = r.convert_compression_ready_int_to_int(n)
        assert isinstance(got, int)
        if abs(n) < 2**61:
            assert r.convert_int_to_compression_ready_int(n) == w.compression_ready_code(n)
        assert r.get_sciex_mass(n, 0.5, 10.0, 0.25) >= 0.0


BOMB_CHILD = textwrap.dedent("""
    import resource, sys
    from vorn_data_access import zstd
    from vorn_data_access._internal._reader import QelFileReader
    from vornwriter import values as w

    path, frame_at, after = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    small = w.zstd_rle_frame(1 << 20, byte=7)
    assert zstd.decompress(small) == bytes([7]) * (1 << 20)
    bomb = w.zstd_rle_frame(4 << 30)
    r = QelFileReader._QelFileReader__create_instance(path)
    resource.setrlimit(resource.RLIMIT_AS, (768 << 20, 768 << 20))
    try:
        zstd.decompress(bomb)
    except MemoryError:
        pass
    else:
        sys.exit("no MemoryError from zstd.decompress")
    for attempt in range(2):
        r._QelFileReader__set_buffer(frame_at)
        try:
            r._QelFileReader__set_decompressed_buffer()
        except MemoryError:
            pass
        else:
            sys.exit("no MemoryError from the block")
        # In the file, just behind the frame, where the next block starts.
        assert r._QelFileReader__get_absolute_position() == after
        assert r._QelFileReader__read_int64() == 0x1122334455667788
        r._QelFileReader__set_decompressed_buffer()
        assert r._QelFileReader__read_int32_array() == [5, -6, 7]
        r._QelFileReader__reset_decompressed_buffer()
        assert r._QelFileReader__read_int64() == 0x1122334455667788
    r._QelFileReader__set_buffer(0)
    assert r._QelFileReader__read_int32() == 42
    print("ok")
""")


@needs_address_limit
def test_decompression_beyond_memory_raises_memory_error(tmp_path):
    # A block of a few kilobytes that expands to 4 GiB, decompressed in a
    # child whose address space is limited: MemoryError, never a crash; the
    # reader stands just behind the frame, in the file, and the block and
    # values behind it read right (twice over: the failure leaves nothing
    # behind that spoils a second attempt).
    bomb = w.zstd_rle_frame(4 << 30)
    path = tmp_path / "bomb.vorn"
    good = w.zstd_block(w.collection(0xE2, [struct.pack("<3i", 5, -6, 7)]))
    head = w.int32(42) + w.int32(len(bomb)) + bomb
    path.write_bytes(head + SENTINEL + good + SENTINEL)
    run_child(BOMB_CHILD, path, 5, len(head))


LIST_CHILD = textwrap.dedent("""
    import resource, sys
    from vorn_data_access._internal._reader import QelFileReader

    path, start, after = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    r = QelFileReader._QelFileReader__create_instance(path)
    r._QelFileReader__set_buffer(start)
    r._QelFileReader__set_decompressed_buffer()
    with open("/proc/self/status") as fh:
        vm = next(int(line.split()[1]) for line in fh if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (200 << 20), vm + (200 << 20)))
    try:
        r._QelFileReader__read_int32_array()
    except MemoryError:
        pass
    else:
        sys.exit("no MemoryError")
    assert r._QelFileReader__get_absolute_position() == after
    assert r._QelFileReader__read_int64() == %d
    print("ok")
""" % SENTINEL_VALUE)


@needs_address_limit
def test_memory_error_while_making_a_result_leaves_the_block(tmp_path):
    # Ten million int32 values in a block: their list needs far more memory
    # than the block. Running out while the list is made must still return
    # the reader to the file behind the block.
    raw = struct.pack("<i", 1000) * 10_000_000
    block = w.zstd_block(w.collection(0xE2, [raw]))
    path = tmp_path / "list.vorn"
    path.write_bytes(SENTINEL + block + SENTINEL)
    run_child(LIST_CHILD, path, 9, 9 + len(block))
