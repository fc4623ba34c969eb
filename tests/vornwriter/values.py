"""Tagged values of the format, raw arrays and Zstandard blocks.

Every function returns ``bytes``; a value is written exactly as a reader
expects it at its cursor. Functions with a ``form``/``marker`` argument can
also write the unusual (but readable) encodings that tests need.
"""

import datetime as _dt
import struct

import zstandard

# --- small integers, booleans, symbols -------------------------------------


def tiny(value):
    """TinyUInt 0-63: the value is the marker byte itself."""
    if not 0 <= value <= 63:
        raise ValueError("TinyUInt out of range")
    return bytes([value])


def boolean(value):
    """0x3F for True, 0x3E for False."""
    return b"\x3f" if value else b"\x3e"


def _twelve_bit(high_nibble_marker, value):
    value = int(getattr(value, "value", value))
    if not 0 <= value <= 0xFFF:
        raise ValueError("12-bit value out of range")
    return bytes([high_nibble_marker | (value >> 8), value & 0xFF])


def symbol(value):
    """A record symbol (a VornSymbols member or its integer value)."""
    return _twelve_bit(0x80, value)


def mini(value, marker=0x90):
    """MiniUInt 0-4095; ``marker`` may be any byte with bits 0x90 set."""
    return _twelve_bit(marker & 0xF0, value)


# --- fixed-width values -----------------------------------------------------

_FIXED = {
    "int16": (0xC0, "<h"),
    "uint16": (0xC1, "<H"),
    "int32": (0xC2, "<i"),
    "uint32": (0xC3, "<I"),
    "int64": (0xC4, "<q"),
    "uint64": (0xC5, "<Q"),
    "single": (0xC6, "<f"),
    "double": (0xC7, "<d"),
}


def fixed(kind, value):
    """Marker and little-endian payload of one fixed-width value."""
    marker, fmt = _FIXED[kind]
    return bytes([marker]) + struct.pack(fmt, value)


def int16(v):
    return fixed("int16", v)


def uint16(v):
    return fixed("uint16", v)


def int32(v):
    return fixed("int32", v)


def uint32(v):
    return fixed("uint32", v)


def int64(v):
    return fixed("int64", v)


def uint64(v):
    return fixed("uint64", v)


def single(v):
    return fixed("single", v)


def double(v):
    return fixed("double", v)


# --- date-times -------------------------------------------------------------

EPOCH_TICKS = 621355968000000000
UTC_FLAG = 1 << 62


def ticks_of(moment):
    """Tick count (100-ns units since 0001-01-01) of a naive date-time read as UTC."""
    delta = moment.replace(tzinfo=None) - _dt.datetime(1, 1, 1)
    return (delta.days * 86400 + delta.seconds) * 10_000_000 + delta.microseconds * 10


def tick_word(moment_or_ticks, utc=False, extra_bits=0):
    """The 64-bit tick word: tick count, bit 62 for UTC, plus any ``extra_bits``."""
    if isinstance(moment_or_ticks, _dt.datetime):
        ticks = ticks_of(moment_or_ticks)
    else:
        ticks = int(moment_or_ticks)
    return ticks | (UTC_FLAG if utc else 0) | extra_bits


def datetime_value(moment_or_ticks, utc=False, extra_bits=0):
    """Tagged date-time: 0xD3 and the eight bytes of the tick word."""
    return b"\xd3" + struct.pack("<Q", tick_word(moment_or_ticks, utc, extra_bits))


# --- strings ----------------------------------------------------------------


def string(text, form=None, utf8=None, marker=None):
    """A tagged text.

    ``text`` is a ``str`` (encoded as ASCII when possible, else UTF-8, unless
    ``utf8`` says otherwise) or raw ``bytes``. ``form`` is "short", "medium",
    "long16" or "long32" (default: the smallest that fits). ``marker`` replaces
    the header's first byte, keeping the length bytes (for the marker
    variants that read the same).
    """
    if isinstance(text, str):
        if utf8 is None:
            utf8 = not text.isascii()
        data = text.encode("utf-8" if utf8 else "ascii")
    else:
        data = bytes(text)
        utf8 = bool(utf8)
    n = len(data)
    if form is None:
        if n <= 63 and not utf8:
            form = "short"
        elif n <= 2047:
            form = "medium"
        elif n <= 0xFFFF:
            form = "long16"
        else:
            form = "long32"
    if form == "short":
        if utf8 or n > 63:
            raise ValueError("short form holds up to 63 ASCII bytes")
        header = bytes([0x40 | n])
    elif form == "medium":
        if n > 2047:
            raise ValueError("medium form holds up to 2047 bytes")
        header = bytes([0xA0 | (0x08 if utf8 else 0) | (n >> 8), n & 0xFF])
    elif form == "long16":
        header = bytes([0xC9 if utf8 else 0xC8]) + struct.pack("<H", n)
    elif form == "long32":
        header = bytes([0xCB if utf8 else 0xCA]) + struct.pack("<I", n)
    else:
        raise ValueError(form)
    if marker is not None:
        header = bytes([marker]) + header[1:]
    return header + data


# --- collections ------------------------------------------------------------

INT32_ARRAY = 0xE2
INT64_ARRAY = 0xE4
SINGLE_ARRAY = 0xE6


def collection(marker, segments, count=None):
    """A collection: marker, TinyUInt segment count, and per segment a tagged
    int32 byte length followed by the segment's raw bytes. A segment may be
    given as ``(length, raw_bytes)`` to store a length that differs from the
    bytes (odd or negative lengths)."""
    out = bytearray([marker])
    out += tiny(len(segments) if count is None else count)
    for seg in segments:
        if isinstance(seg, tuple):
            length, raw = seg
        else:
            length, raw = len(seg), seg
        out += int32(length) + bytes(raw)
    return bytes(out)


def _segments(fmt, values, split):
    values = list(values)
    if split is None:
        split = [len(values)] if values else []
    segs, i = [], 0
    for n in split:
        segs.append(struct.pack("<%d%s" % (n, fmt), *values[i : i + n]))
        i += n
    if i != len(values):
        raise ValueError("split does not cover the values")
    return segs


def int32_array(values, split=None):
    """0xE2 collection; ``split`` gives the number of values per segment."""
    return collection(INT32_ARRAY, _segments("i", values, split))


def int64_array(values, split=None):
    return collection(INT64_ARRAY, _segments("q", values, split))


def single_array(values, split=None):
    return collection(SINGLE_ARRAY, _segments("f", values, split))


# --- raw arrays (inside blocks) ---------------------------------------------


def int32_planes(values):
    """Byte-plane array of signed 32-bit integers, most significant plane first."""
    rows = [struct.pack(">i", v) for v in values]
    return bytes(row[p] for p in range(4) for row in rows)


def int64_planes(values):
    rows = [struct.pack(">q", v) for v in values]
    return bytes(row[p] for p in range(8) for row in rows)


def float_array(values):
    """Plain little-endian binary32 values, no marker."""
    return struct.pack("<%df" % len(values), *values)


def compression_ready_code(value):
    """The signed-intensity transform's code for ``value`` (as 32-bit signed)."""
    if value > 0:
        return 2 * value - 4294967296 if value > 1073741823 else 2 * value - 1
    return -2 * value - 1 - 4294967296 if value < -1073741823 else -2 * value


# --- Zstandard ---------------------------------------------------------------


def zstd_frame(data, with_size=True, level=3):
    """One Zstandard frame of ``data``, with or without its content size."""
    cctx = zstandard.ZstdCompressor(level=level, write_content_size=with_size)
    if with_size:
        return cctx.compress(bytes(data))
    # The one-shot API always knows the size; a stream writer does not.
    import io

    sink = io.BytesIO()
    with cctx.stream_writer(sink, closefd=False) as w:
        w.write(bytes(data))
    return sink.getvalue()


def zstd_block(data, with_size=True, frame=None):
    """A Zstandard block: tagged int32 frame length, then the frame. ``frame``
    replaces the compressed bytes (for damaged frames)."""
    if frame is None:
        frame = zstd_frame(data, with_size)
    return int32(len(frame)) + frame


def zstd_rle_frame(total, byte=0):
    """A hand-made frame without a content size whose RLE blocks (128 KiB
    each, four bytes apiece) expand to ``total`` bytes of ``byte``: a few
    kilobytes that decompress to gigabytes."""
    block = 128 * 1024
    if total <= 0 or total % block:
        raise ValueError("total must be a positive multiple of 128 KiB")
    n = total // block
    out = bytearray(bytes.fromhex("28 B5 2F FD") + bytes([0x00, 0x38]))  # 128 KiB window
    for i in range(n):
        header = (1 if i == n - 1 else 0) | (1 << 1) | (block << 3)  # last?, RLE, size
        out += header.to_bytes(3, "little") + bytes([byte])
    return bytes(out)
