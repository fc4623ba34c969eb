"""Zstandard frames put together by hand, or the reference compressor's
blocks behind a header of our choosing: for tests of which frames decode,
and to what.

A frame is a header (magic number, frame header descriptor, window
descriptor, content size) and blocks, each a three-byte header (last-block
bit, type, size) and its content. A window descriptor byte is
exponent << 3 | mantissa: 0x00 is a 1 KiB window, 0x38 128 KiB, 0xA8 2 GiB,
0xAF 3.75 GiB, 0xB0 4 GiB."""

import zstandard

MAGIC = bytes.fromhex("28 B5 2F FD")
WINDOW_1_KIB, WINDOW_128_KIB, WINDOW_2_GIB = 0x00, 0x38, 0xA8
WINDOW_3_75_GIB, WINDOW_4_GIB = 0xAF, 0xB0
EMPTY_LAST_BLOCK = b"\x01\x00\x00"  # a raw block of no bytes, the frame's last
RAW, RLE, COMPRESSED = 0, 1, 2


def header(window, content_size=None):
    """A frame header with window descriptor byte `window`, no checksum and
    no dictionary; the content size (8 bytes) is stated unless None."""
    if content_size is None:
        return MAGIC + bytes([0x00, window])
    return MAGIC + bytes([0xC0, window]) + content_size.to_bytes(8, "little")


def block(kind, size, content, last=False):
    """A block of type `kind` whose header states `size`."""
    return (int(last) | kind << 1 | size << 3).to_bytes(3, "little") + content


def raw_block(data, last=False):
    return block(RAW, len(data), data, last)


def rle_block(byte, count, last=False):
    return block(RLE, count, bytes([byte]), last)


def raw_literals_block(data, last=False, sequences=b"\x00"):
    """A compressed block holding `data` as raw literals, then the sequences
    section `sequences` (by default a count of none)."""
    literals = (0 | 3 << 2 | len(data) << 4).to_bytes(3, "little") + data
    return block(COMPRESSED, len(literals) + len(sequences), literals + sequences, last)


def rle_literals_block(byte, count, last=False):
    """A compressed block of five bytes whose RLE literals regenerate `count`
    bytes of `byte`, and no sequences."""
    literals = (1 | 3 << 2 | count << 4).to_bytes(3, "little") + bytes([byte])
    return block(COMPRESSED, len(literals) + 1, literals + b"\x00", last)


def frame_of(window, blocks, content_size=None):
    """A frame of the given blocks (the last one's last-block bit is set)."""
    blocks = list(blocks)
    last = blocks[-1]
    blocks[-1] = bytes([last[0] | 1]) + last[1:]
    return header(window, content_size) + b"".join(blocks)


def compressed_blocks(data, window_log, level=3):
    """The blocks of the reference compressor's frame of `data` (without
    content size or checksum, so its header is six bytes long)."""
    params = zstandard.ZstdCompressionParameters.from_level(
        level, window_log=window_log, write_content_size=False, write_checksum=False)
    frame = zstandard.ZstdCompressor(compression_params=params).compress(data)
    assert frame[:5] == MAGIC + b"\x00", frame[:6].hex()
    return frame[6:]


def checksummed(data):
    """The reference compressor's frame of `data` with its content checksum
    (the frame's last four bytes)."""
    return zstandard.ZstdCompressor(write_checksum=True).compress(data)


def reheaded(data, window_log, window, content_size=None):
    """The reference compressor's blocks of `data` (compressed with a window
    of 2**window_log) behind a header with window descriptor `window`."""
    return header(window, content_size) + compressed_blocks(data, window_log)


def flushed_blocks(data, window_log, chunk=30_000):
    """The blocks of the reference stream compressor's frame of `data`, fed
    `chunk` bytes at a time with each block flushed, then ended: the frame
    ends with an empty last block."""
    params = zstandard.ZstdCompressionParameters.from_level(
        3, window_log=window_log, write_content_size=False, write_checksum=False)
    compressor = zstandard.ZstdCompressor(compression_params=params).compressobj()
    frame = b"".join(compressor.compress(data[i:i + chunk]) + compressor.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)
                     for i in range(0, len(data), chunk)) + compressor.flush()
    assert frame[:5] == MAGIC + b"\x00" and frame.endswith(EMPTY_LAST_BLOCK), frame[:6].hex()
    return frame[6:]


def flushed(data, window_log, window, content_size=None):
    """The stream compressor's flushed blocks of `data` (flushed_blocks)
    behind a header with window descriptor `window`."""
    return header(window, content_size) + flushed_blocks(data, window_log)
