"""A Zstandard frame gives the same answer, its bytes or ZstdError, whatever
was decompressed before: through a reader that keeps its decoder and output
buffer from block to block, after large reads and frames with a large
window, and through zstd.decompress. A damaged frame is named by the same
text whatever surrounds it: frames before and after it, and spare bytes or a
frame cut short after it.

The frames are the cases where decoders part ways: blocks larger than the
frame's block maximum (the smaller of its window and 128 KiB), windows above
what a streaming decoder takes by default, matches that reach further back
than the window, and frames that decompress to more or fewer bytes than
their stated content size, among them frames that end with an empty block
(as a stream compressor writes them when it flushes its blocks and then ends
the frame)."""

import functools
import random

import pytest

from vorn_data_access import zstd
from vorn_data_access.zstd import ZstdError
from vornwriter import values as w
from vornwriter import zstdframes as zf

SMALL, LARGE = 41_000, 328_000


def text(n, seed):
    """n compressible bytes."""
    return bytes(random.Random(seed).choices(b"abcdefghij \n", k=n))


def noise(n, seed):
    return random.Random(seed).randbytes(n)


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


PREFIX = "Zstandard data could not be decompressed: "
BLOCK_OVER_MAXIMUM = PREFIX + "a block decompresses to more than the frame's block maximum"
MORE_THAN_STATED = PREFIX + "a frame decompresses to more than its stated content size"
LESS_THAN_STATED = PREFIX + "a frame decompresses to less than its stated content size"

# Each kind: make(n, stated) -> a frame of n bytes of content, with its
# content size stated or not, and the content when the frame is valid (None:
# it must be refused; a string: refused with that message).


def blocks_over_small_window(size, block_of):
    """Blocks behind a 1 KiB window, each made by block_of(i, piece) of
    `size` bytes of content: larger than the window's block maximum."""
    def make(n, stated):
        blocks = [block_of(i, piece) for i, piece in enumerate(pieces(noise(n, 1), size))]
        return zf.frame_of(zf.WINDOW_1_KIB, blocks, n if stated else None), None

    return make


def matches_over_small_window(n, stated):
    # Small compressed blocks with few literals, whose matches (offset 200)
    # regenerate 128 KiB each: the compressor's blocks behind a 1 KiB window.
    data = (noise(200, 3) * (n // 200 + 1))[:n]
    return zf.reheaded(data, 17, zf.WINDOW_1_KIB, n if stated else None), None


def matches_over_small_window_with_room(n, stated):
    # The same frame followed by one of three 128 KiB RLE blocks: the output
    # has room for the matches' 128 KiB, and the block is still refused.
    frame, _ = matches_over_small_window(n, stated)
    return frame + zf.frame_of(0x50, [zf.rle_block(1, 128 * 1024)] * 3), None


def window_of(window, taken=True):
    # Valid blocks of at most 128 KiB behind the window: decoded if it is
    # below 4 GiB.
    def make(n, stated):
        data = text(n, 4)
        return zf.reheaded(data, 17, window, n if stated else None), data if taken else None

    return make


def offset_beyond_window(offset):
    # A 128 KiB window, and the content repeated at `offset`, further back
    # than the window reaches from the block that holds the repeat.
    def make(n, stated):
        head = noise(offset, 5)
        data = head + head[: n - offset]
        return zf.reheaded(data, 20, zf.WINDOW_128_KIB, n if stated else None), None

    return make


def offset_beyond_window_within_block(n, stated):
    # The repeat (offset 140,000) starts 8,928 bytes into the second block
    # and ends in it: every match reaches no further back than the window
    # from the start of its block. Decoded, from the frame's own content.
    head = noise(140_000, 6)
    data = head + head[: n - len(head)]
    return zf.reheaded(data, 20, zf.WINDOW_128_KIB, n if stated else None), data


def flushed(n, stated):
    # The stream compressor's flushed blocks and an empty last block.
    data = text(n, 9)
    return zf.flushed(data, 17, zf.WINDOW_128_KIB, n if stated else None), data


def misstated(make, by, message):
    """make's frame of n bytes stating n + by as its content size, refused
    with `message`."""
    def restated(n, stated):
        frame, data = make(n, False)
        assert frame[:6] == zf.header(zf.WINDOW_128_KIB)
        return zf.header(zf.WINDOW_128_KIB, n + by) + frame[6:], message

    return restated


def compressed(n, stated):
    data = text(n, 10)
    return zf.reheaded(data, 17, zf.WINDOW_128_KIB, n if stated else None), data


# (name, make, sizes[, the stated values: True and False unless given])
KINDS = [
    ("raw-block-over-window", blocks_over_small_window(1546, lambda i, p: zf.raw_block(p)), (SMALL, LARGE)),
    ("rle-block-over-window", blocks_over_small_window(4096, lambda i, p: zf.rle_block(i % 251, len(p))),
     (SMALL, LARGE)),
    # Compressed blocks of 4,100 bytes (raw literals).
    ("compressed-block-over-window", blocks_over_small_window(4096, lambda i, p: zf.raw_literals_block(p)),
     (SMALL, LARGE)),
    # Five-byte compressed blocks whose literals regenerate 4,096 bytes.
    ("literals-over-window", blocks_over_small_window(4096, lambda i, p: zf.rle_literals_block(i % 251, len(p))),
     (SMALL, LARGE)),
    ("matches-over-window", matches_over_small_window, (SMALL, LARGE)),
    ("matches-over-window-with-room", matches_over_small_window_with_room, (SMALL,)),
    ("window-2-gib", window_of(zf.WINDOW_2_GIB), (SMALL, LARGE)),
    ("window-3.75-gib", window_of(zf.WINDOW_3_75_GIB), (SMALL,)),
    ("window-4-gib", window_of(zf.WINDOW_4_GIB, taken=False), (SMALL,)),
    ("offset-300000", offset_beyond_window(300_000), (LARGE,)),
    ("offset-400000", offset_beyond_window(400_000), (440_000,)),
    ("offset-within-block", offset_beyond_window_within_block, (260_000,)),
    ("flushed", flushed, (SMALL, LARGE)),
    # Stating 32 bytes more than the blocks decompress to, the last block
    # empty (the stream compressor's; libzstd's block-by-block decoder checks
    # the size only after a last block that holds data) or holding data (the
    # one-pass compressor's), and 32 bytes fewer.
    ("short-ending-in-empty-block", misstated(flushed, 32, LESS_THAN_STATED), (SMALL, LARGE), (True,)),
    ("short", misstated(compressed, 32, PREFIX + "Data corruption detected"), (SMALL,), (True,)),
    ("long-ending-in-empty-block", misstated(flushed, -32, MORE_THAN_STATED), (SMALL, LARGE), (True,)),
]

CASES = [pytest.param(make, n, stated, id=f"{name}-{n}-{'stated' if stated else 'unstated'}")
         for name, make, sizes, *given in KINDS for n in sizes for stated in (given[0] if given else (True, False))]


@functools.cache
def history_blocks():
    """Two valid blocks read before the frame under test: 880 KB with its
    content size stated, and 880 KB without it behind an 8 MiB window."""
    large = w.zstd_block(text(880_000, 7))
    windowed = zf.reheaded(text(880_000, 8), 23, 0x68)  # 0x68: 8 MiB
    return large, w.int32(len(windowed)) + windowed


def answer(decode):
    try:
        return "bytes", decode()
    except ZstdError as e:
        return "ZstdError", str(e)


def read_block(r, position):
    """The content of the block at `position` through the reader's block path."""
    r.set_buffer(position)
    r.set_decompressed_buffer()
    try:
        return r.common_buffer
    finally:
        r.reset_decompressed_buffer()


def through_reader(reader, frame):
    """The frame's answer through one reader's block path, read fresh, after
    the large block and after the large-window block."""
    large, windowed = history_blocks()
    block = w.int32(len(frame)) + frame
    r = reader(large + windowed + block)
    at = len(large) + len(windowed)
    answers = {"fresh": answer(lambda: read_block(r, at))}
    for name, before in (("after a large read", 0), ("after a large window", len(large))):
        read_block(r, before)
        answers[name] = answer(lambda: read_block(r, at))
    return answers


@pytest.mark.parametrize("make, n, stated", CASES)
def test_a_frame_has_one_answer_in_every_history(reader, make, n, stated):
    frame, content = make(n, stated)
    answers = through_reader(reader, frame)
    answers["zstd.decompress"] = answer(lambda: zstd.decompress(frame))
    kinds = {name: (kind, len(value) if kind == "bytes" else value) for name, (kind, value) in answers.items()}
    assert len(set(answers.values())) == 1, kinds
    kind, value = answers["fresh"]
    if content is None:
        assert kind == "ZstdError", kinds
        assert value.startswith(PREFIX)
    elif isinstance(content, str):
        assert (kind, value) == ("ZstdError", content)
    else:
        assert (kind, value) == ("bytes", content)


def test_a_stated_content_size_beyond_what_the_blocks_hold_is_refused():
    # Two RLE blocks regenerate at most 8 KiB; the header states 2**40.
    frame = zf.frame_of(0x50, [zf.rle_block(1, 4096), zf.rle_block(2, 4096)], 2**40)
    with pytest.raises(ZstdError, match="^Zstandard data could not be decompressed: "):
        zstd.decompress(frame)
    assert zstd.decompress(zf.frame_of(0x50, [zf.rle_block(1, 4096), zf.rle_block(2, 4096)], 8192)) == (
        b"\x01" * 4096 + b"\x02" * 4096)


def checksum_mismatch(data):
    """A frame of `data` whose checksum is one bit off."""
    frame = zf.checksummed(data)
    return frame[:-1] + bytes([frame[-1] ^ 1])


# A frame's fault and the text that names it: faults of its headers, and
# faults that show only while its blocks are decoded.
FAULTS = [
    ("matches-over-block-maximum", lambda: matches_over_small_window(SMALL, False)[0], BLOCK_OVER_MAXIMUM),
    # Three blocks of 500 literals, then the compressor's block whose matches
    # regenerate 2,000 bytes: within the 4 KiB that the frame's blocks can
    # hold, beyond the 1 KiB block maximum.
    ("last-block-over-block-maximum",
     lambda: zf.header(zf.WINDOW_1_KIB) + zf.raw_literals_block(noise(500, 14)) * 3
     + zf.compressed_blocks(noise(200, 3) * 10, 17), BLOCK_OVER_MAXIMUM),
    ("literals-over-block-maximum", lambda: zf.frame_of(zf.WINDOW_1_KIB, [zf.rle_literals_block(9, 4096)]),
     BLOCK_OVER_MAXIMUM),
    ("raw-block-over-content-size", lambda: zf.frame_of(0x50, [zf.raw_block(noise(100, 11))], 60), MORE_THAN_STATED),
    ("compressed-over-content-size", lambda: misstated(compressed, -32, None)(SMALL, True)[0], MORE_THAN_STATED),
    ("short-ending-in-empty-block",
     lambda: zf.frame_of(0x50, [zf.raw_literals_block(noise(100, 12)), zf.raw_block(b"")], 132), LESS_THAN_STATED),
    ("short-ending-in-data", lambda: misstated(compressed, 32, None)(SMALL, True)[0],
     PREFIX + "Data corruption detected"),
    # A sequences section that counts one sequence and holds no table modes.
    ("sequences-cut-short", lambda: zf.frame_of(0x50, [zf.raw_literals_block(noise(100, 16), sequences=b"\x01")]),
     PREFIX + "Src size is incorrect"),
    ("sequences-damaged",
     lambda: zf.frame_of(0x50, [zf.raw_literals_block(noise(100, 16), sequences=b"\x01\x00\x00")]),
     PREFIX + "Data corruption detected"),
    ("checksum-mismatch", lambda: checksum_mismatch(text(1000, 15)), PREFIX + "Restored data doesn't match checksum"),
    ("window-4-gib", lambda: zf.reheaded(text(1000, 13), 17, zf.WINDOW_4_GIB),
     PREFIX + "Frame requires too much memory for decoding"),
]

# Frames around it: nothing, room enough for any block after it (three
# 128 KiB RLE blocks), a frame with its content size stated after it, a
# frame before it; spare bytes after it (that are not a frame, or the start
# of a frame cut short), a frame whose header is faulty after it.
AROUND = {
    "alone": (b"", b""),
    "before room": (b"", zf.frame_of(0x50, [zf.rle_block(1, 128 * 1024)] * 3)),
    "before a stated frame": (b"", zf.frame_of(0x50, [zf.rle_block(2, 100_000)], 100_000)),
    "after a frame": (w.zstd_frame(b"abc"), b""),
    "before 8 zero bytes": (b"", bytes(8)),
    "before 9 other bytes": (b"", bytes(range(1, 10))),
    "before a frame header cut short": (b"", zf.header(zf.WINDOW_128_KIB, 1000)[:9]),
    "before a frame cut short": (b"", zf.frame_of(0x50, [zf.raw_block(b"abcdef")])[:-2]),
    "before a block of the reserved type": (b"", zf.frame_of(0x50, [zf.block(3, 0, b"")])),
}


@pytest.mark.parametrize("make, message", [pytest.param(make, message, id=name) for name, make, message in FAULTS])
def test_a_frame_s_fault_is_named_the_same_whatever_surrounds_it(reader, make, message):
    frame = make()
    inputs = {name: before + frame + after for name, (before, after) in AROUND.items()}
    # Every input as one block of one file, read through the reader's block
    # path.
    blocks, positions = b"", {}
    for name, data in inputs.items():
        positions[name] = len(blocks)
        blocks += w.int32(len(data)) + data
    r = reader(blocks)
    answers = {}
    for name, data in inputs.items():
        answers["zstd.decompress " + name] = answer(lambda: zstd.decompress(data))
        answers["reader " + name] = answer(lambda: read_block(r, positions[name]))
    assert answers == dict.fromkeys(answers, ("ZstdError", message))
