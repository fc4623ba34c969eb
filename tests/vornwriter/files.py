"""Whole data files: header in each version layout, user info, stored
conversion options, integrity block, jump table, measurement index block and
function index blocks.

Everything is emitted byte by byte from plain values. Description records
(measurement and function descriptions) are passed in as finished bytes, made
with vornwriter.records.
"""
from __future__ import annotations

import hashlib
import struct
from collections.abc import Callable
from dataclasses import dataclass, field

from . import values as v
from . import zstdframes as zf

HEADER_TEXT = "#!Vorn@QEL;"

# Record symbols used here.
START_OF_VORN = 1
LIMIT_OF_VORN = 2
BEGIN_OF_VORN_DESCRIPTION = 3
END_OF_VORN_DESCRIPTION = 4
BEGIN_OF_CONVERSION_OPTION = 6
END_OF_CONVERSION_OPTION = 7
GLOBAL_JUMP_TABLE = 10
BEGIN_OF_MEASUREMENT_INDEX_BLOCK = 20
END_OF_MEASUREMENT_INDEX_BLOCK = 21
BEGIN_OF_FUNCTION_INDEX_BLOCK = 26
END_OF_FUNCTION_INDEX_BLOCK = 27


def count(value: int, wide: bool = False) -> bytes:
    """A count stored as uint16, or as uint32 when `wide` (or when it must)."""
    return v.uint32(value) if wide or value > 0xFFFF else v.uint16(value)


# --- Zstandard blocks without a compressor ---------------------------------------

RAW_BLOCK_LIMIT = 128 * 1024  # largest block a frame may hold


def raw_zstd_frame(data: bytes) -> bytes:
    """One Zstandard frame that stores `data` in raw blocks. Its bytes follow
    from the data alone, so a file made with it is the same on every machine,
    whatever compressor library is installed."""
    data = bytes(data)
    # Magic number; frame header: single segment, 4-byte content size, no
    # checksum, no dictionary.
    out = bytearray(b"\x28\xb5\x2f\xfd\xa0" + struct.pack("<I", len(data)))
    chunks = [data[i:i + RAW_BLOCK_LIMIT] for i in range(0, len(data), RAW_BLOCK_LIMIT)] or [b""]
    for i, chunk in enumerate(chunks):
        out += zf.raw_block(chunk, last=i == len(chunks) - 1)
    return bytes(out)


def zstd_block(data: bytes, raw: bool = False, frame: bytes | None = None) -> bytes:
    """A Zstandard block of `data`: compressed, or in raw blocks when `raw`."""
    if raw and frame is None:
        frame = raw_zstd_frame(data)
    return v.zstd_block(data, frame=frame)


# --- conversion options -----------------------------------------------------

def conversion_options(*properties: bytes) -> bytes:
    """The stored conversion options record around already encoded
    (id, value) properties, e.g. v.tiny(6) + v.tiny(4)."""
    return v.symbol(BEGIN_OF_CONVERSION_OPTION) + b"".join(properties) + v.symbol(END_OF_CONVERSION_OPTION)


# --- header ------------------------------------------------------------------

def at_least(version, major: int, minor: int) -> bool:
    return version[0] > major or (version[0] == major and version[1] >= minor)


@dataclass
class Integrity:
    """The integrity block. `start`/`size` give the protected range; None
    protects the header bytes in front of the block. `digest` replaces the
    computed (shifted) digest; `shift` replaces 10 + major + minor + revision."""
    start: int | None = None
    size: int | None = None
    digest: bytes | None = None
    shift: int | None = None
    preserved_size: int = 0


def shifted_md5(data: bytes, shift: int) -> bytes:
    return bytes((b + shift) % 256 for b in hashlib.md5(data).digest())


@dataclass
class Function:
    """One function of a measurement: its description record and the bytes of
    its data (placed after the function index block), or an explicit offset
    relative to the block's origin. Data that holds file positions of its own
    is given as a function that makes its bytes for the absolute position
    they are placed at (their length must not depend on it)."""
    description: bytes
    data: bytes | Callable[[int], bytes] = b""
    offset: int | None = None


@dataclass
class Measurement:
    description: bytes
    functions: list[Function] = field(default_factory=list)
    # Replaces the computed absolute position of the function index block.
    position: int | None = None
    # Replaces the whole function index block with these bytes.
    block: bytes | None = None
    # Function count as uint32; explicit stored offsets; values per offset
    # array segment.
    wide_count: bool = False
    offsets: list[int] | None = None
    segments: list[int] | None = None


def function_index_block(functions: list[Function], origin: int, wide_count: bool = False,
                         offsets: list[int] | None = None, segments=None,
                         descriptions: bytes | None = None, raw: bool = False) -> tuple[bytes, bytes]:
    """The function index block whose begin symbol ends at absolute `origin`,
    and the function data that follows it. Offsets count from `origin`."""
    descs = b"".join(f.description for f in functions) if descriptions is None else descriptions
    packed = zstd_block(descs, raw)
    n = len(functions)
    # Offsets depend on the block's length, which depends on the offsets'
    # count only: fix the length first.
    head_len = len(count(n, wide_count)) + len(v.int64_array([0] * len(offsets if offsets is not None else functions), segments))
    body_len = head_len + len(packed) + 2
    data = bytearray()
    computed = []
    for f in functions:
        if f.offset is not None:
            computed.append(f.offset)
        else:
            computed.append(body_len + len(data))
            data += f.data(origin + body_len + len(data)) if callable(f.data) else f.data
    if offsets is None:
        offsets = computed
    block = count(n, wide_count) + v.int64_array(offsets, segments) + packed + v.symbol(END_OF_FUNCTION_INDEX_BLOCK)
    assert len(block) == body_len
    return v.symbol(BEGIN_OF_FUNCTION_INDEX_BLOCK) + block, bytes(data)


def measurement_index_block(entries: list[tuple[int, bytes]], wide_count: bool = False,
                            stored_count: int | None = None, trailing: bytes = b"",
                            frame: bytes | None = None, raw: bool = False) -> bytes:
    """BEGIN, count, Zstandard block of (int64 position, description) entries,
    END, LIMIT_OF_VORN."""
    data = b"".join(v.int64(pos) + desc for pos, desc in entries) + trailing
    n = len(entries) if stored_count is None else stored_count
    return (v.symbol(BEGIN_OF_MEASUREMENT_INDEX_BLOCK) + count(n, wide_count) + zstd_block(data, raw, frame)
            + v.symbol(END_OF_MEASUREMENT_INDEX_BLOCK) + v.symbol(LIMIT_OF_VORN))


def jump_table(measurement_index_position: int, user_def_bytes_position: int = 0) -> bytes:
    return v.symbol(GLOBAL_JUMP_TABLE) + v.int64(measurement_index_position) + v.int64(user_def_bytes_position)


@dataclass
class VornFile:
    """A whole data file. Call build() for its bytes.

    Layout: the header; before format 3.3 the jump table right after it; the
    function index blocks with their function data; the measurement index
    block; from format 3.3 on the jump table as the last 20 bytes.
    """
    version: tuple[int, int, int] = (3, 6, 0)
    converter: tuple[int, int, int] = (1, 4, 2)
    user_info: bytes = b""
    options: bytes | None = None           # conversion options record; None: an empty one
    option_word: int | None = None         # None: bit 0 from `integrity`
    integrity: Integrity | None = None
    header_text: bytes | None = None       # replaces the encoded header text
    measurements: list[Measurement] = field(default_factory=list)
    wide_count: bool = False
    measurement_index_position: int | None = None   # replaces the computed one
    user_def_bytes_position: int = 0
    measurement_index: bytes | None = None  # replaces the measurement index block
    padding: bytes = b""                   # filler between header and the blocks
    gap: int = 0                           # zero bytes after the padding (a hole when written)
    raw_frames: bool = False               # Zstandard blocks in raw blocks: bytes independent of the compressor

    def header(self) -> tuple[bytes, int | None]:
        """The header bytes and the offset of the integrity block in them (the
        digest is left as zeros; build() fills it)."""
        ver = self.version
        out = bytearray(v.symbol(START_OF_VORN) + v.symbol(BEGIN_OF_VORN_DESCRIPTION))
        out += self.header_text if self.header_text is not None else v.string(HEADER_TEXT)
        out += v.mini(ver[0]) + v.mini(ver[1]) + v.uint16(ver[2])
        word = self.option_word if self.option_word is not None else (1 if self.integrity else 0)
        out += v.uint16(word)
        if at_least(ver, 3, 3):
            c = self.converter
            out += v.mini(c[0]) + v.mini(c[1]) + v.uint16(c[2])
        if at_least(ver, 3, 1):
            out += v.uint16(len(self.user_info)) + self.user_info
        if at_least(ver, 3, 3):
            out += self.options if self.options is not None else conversion_options()
        integrity_at = None
        if self.integrity is not None:
            integrity_at = len(out)
            out += bytes(26)
        out += v.symbol(END_OF_VORN_DESCRIPTION)
        return bytes(out), integrity_at

    def build(self) -> bytes:
        head, tail = self._parts()
        return head + bytes(self.gap) + tail

    def _parts(self) -> tuple[bytes, bytes]:
        """The bytes before the gap and the bytes after it."""
        head, integrity_at = self.header()
        late_jump_table = at_least(self.version, 3, 3)
        out = bytearray(head)
        if not late_jump_table:
            jt_at = len(out)
            out += bytes(20)
        out += self.padding
        split = len(out)
        tail = bytearray()

        def here():
            return split + self.gap + len(tail)

        entries = []
        for m in self.measurements:
            pos = here()
            if m.block is not None:
                tail += m.block
            else:
                block, data = function_index_block(m.functions, pos + 2, m.wide_count, m.offsets, m.segments,
                                                   raw=self.raw_frames)
                tail += block + data
            entries.append((m.position if m.position is not None else pos, m.description))
        mi_pos = here()
        tail += (self.measurement_index if self.measurement_index is not None
                 else measurement_index_block(entries, self.wide_count, raw=self.raw_frames))
        stored_mi_pos = self.measurement_index_position if self.measurement_index_position is not None else mi_pos
        jt = jump_table(stored_mi_pos, self.user_def_bytes_position)
        if late_jump_table:
            tail += jt
        else:
            out[jt_at:jt_at + 20] = jt
        if self.integrity is not None:
            self._fill_integrity(out, tail, integrity_at)
        return bytes(out), bytes(tail)

    def _fill_integrity(self, out: bytearray, tail: bytes, at: int) -> None:
        it = self.integrity
        start = 0 if it.start is None else it.start
        size = at if it.size is None else it.size
        shift = it.shift if it.shift is not None else 10 + sum(self.version)
        whole = bytes(out) + bytes(self.gap) + tail if start + size > len(out) else bytes(out)
        protected = whole[start:start + size]
        digest = it.digest if it.digest is not None else shifted_md5(self.user_info + protected, shift)
        block = v.uint16(it.preserved_size) + v.mini(start) + v.uint32(size) + digest
        out[at:at + 26] = block[:26].ljust(26, b"\0")

    def write(self, path) -> int:
        """Writes the file, leaving the gap as a hole; returns its size."""
        head, tail = self._parts()
        with open(path, "wb") as fh:
            fh.write(head)
            fh.seek(len(head) + self.gap)
            fh.write(tail)
        return len(head) + self.gap + len(tail)
