"""Writers for the point records of a data file: spectrum, chromatogram and
DAD records with every segment encoding and option, built from plain Python
values.

Every function returns bytes. Segment writers return the encoding symbol
followed by its payload (inside a Zstandard block where the encoding has one);
record writers frame a list of segments. Payload writers are separate so that
tests can damage a payload before it is wrapped in a block.
"""

import struct

from .values import zstd_frame

# Record symbols used here (12-bit values).
BEGIN_OF_SPECTRUM = 13
END_OF_SPECTRUM = 14
BEGIN_OF_CHROMATOGRAM = 15
END_OF_CHROMATOGRAM = 16
SPECTRUM_NO_COMPRESSION = 40
SPECTRUM_ZSTD_COMPRESSION = 41
SPECTRUM_MZ_AND_ZSTD_COMPRESSION = 42
SPECTRUM_BY_SCIEX_FORMAT = 43
CHROMATOGRAM_NO_COMPRESSION = 45
CHROMATOGRAM_ZSTD_COMPRESSION = 46
CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION = 47
SPECTRUM_ZSTD_COMPRESSION_WITH_DOUBLE = 50
DAD_INTENSITIES_INSTEAD_OF_SPECTRUM = 51
SPECTRUM_ZSTD_EFFICIENT_COMPRESSION = 52
SPECTRUM_MZ_AND_ZSTD_EFFICIENT_COMPRESSION = 53
SPECTRUM_BY_SCIEX_FORMAT_EFFICIENT_COMPRESSION = 54
DAD_INTENSITIES_ZSTD_EFFICIENT_COMPRESSION = 55
SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION = 56


# ---------------------------------------------------------------------------
# Tagged values and raw arrays


def symbol(value):
    return bytes([0x80 | (value >> 8), value & 0xFF])


def tiny(value):
    assert 0 <= value <= 63
    return bytes([value])


def int32(value):
    return b"\xc2" + struct.pack("<i", value)


def uint16(value):
    return b"\xc1" + struct.pack("<H", value)


def double(value):
    return b"\xc7" + struct.pack("<d", value)


def float32_array(values):
    return struct.pack("<%df" % len(values), *values)


def float64_array(values):
    return struct.pack("<%dd" % len(values), *values)


def raw_int32_array(values):
    return struct.pack("<%di" % len(values), *values)


def planes(values, width):
    """Byte-plane array: most significant byte of every value first."""
    n = len(values)
    limit = 1 << (8 * width - 1)
    assert all(-limit <= v < limit for v in values), "value does not fit the plane width"
    raw = [(v & ((1 << (8 * width)) - 1)).to_bytes(width, "big") for v in values]
    return bytes(raw[i][k] for k in range(width) for i in range(n))


def planes32(values):
    return planes(values, 4)


def planes64(values):
    return planes(values, 8)


def deltas(values):
    """Differences whose running sum gives `values` back."""
    out, prev = [], 0
    for v in values:
        out.append(v - prev)
        prev = v
    return out


def compression_ready(value):
    """Signed code of an intensity difference (inverse of the decoder's mapping)."""
    if value > 0:
        code = 2 * value - 4294967296 if value > 1073741823 else 2 * value - 1
    else:
        code = -2 * value - 1 - 4294967296 if value < -1073741823 else -2 * value
    return code


def zstd_block(payload, level=3, frame=None, with_size=True):
    """A tagged length and one Zstandard frame; `frame` replaces the frame."""
    if frame is None:
        frame = zstd_frame(payload, with_size=with_size, level=level)
    return int32(len(frame)) + frame


# ---------------------------------------------------------------------------
# Records


def spectrum_record(segments, count=None):
    return (symbol(BEGIN_OF_SPECTRUM) + tiny(len(segments) if count is None else count)
            + b"".join(segments) + symbol(END_OF_SPECTRUM))


def chromatogram_record(segments, count=None):
    return (symbol(BEGIN_OF_CHROMATOGRAM) + tiny(len(segments) if count is None else count)
            + b"".join(segments) + symbol(END_OF_CHROMATOGRAM))


def segment(encoding, payload, compressed=True, level=3, with_size=True):
    """Encoding symbol and payload, the payload in a Zstandard block unless
    the encoding stores it plainly."""
    if not compressed:
        return symbol(encoding) + payload
    return symbol(encoding) + zstd_block(payload, level, with_size=with_size)


# ---------------------------------------------------------------------------
# Spectrum payloads


def plain_payload(xs, ys, count=None):
    n = len(xs) if count is None else count
    return int32(n) + float32_array(xs) + float32_array(ys)


def double_payload(xs, ys, count=None):
    n = len(xs) if count is None else count
    return int32(n) + float64_array(xs) + float64_array(ys)


def calibrated_payload(a, b, c, bins, ys, count=None):
    """Encodings 42 and 43: three doubles, raw index differences, float32 intensities."""
    n = len(bins) if count is None else count
    return (double(a) + double(b) + double(c) + int32(n) + raw_int32_array(deltas(bins))
            + float32_array(ys))


def spectrum_plain(xs, ys):
    return segment(SPECTRUM_NO_COMPRESSION, plain_payload(xs, ys), compressed=False)


def spectrum_zstd(xs, ys):
    return segment(SPECTRUM_ZSTD_COMPRESSION, plain_payload(xs, ys))


def spectrum_double(xs, ys):
    return segment(SPECTRUM_ZSTD_COMPRESSION_WITH_DOUBLE, double_payload(xs, ys))


def spectrum_quadratic(a, b, c, bins, ys):
    return segment(SPECTRUM_MZ_AND_ZSTD_COMPRESSION, calibrated_payload(a, b, c, bins, ys))


def spectrum_sciex(a, b, c, bins, ys):
    return segment(SPECTRUM_BY_SCIEX_FORMAT, calibrated_payload(a, b, c, bins, ys))


def efficient_payload(option, mz, intensities, mz_power=0, intensity_power=0, count=None):
    """Efficient spectrum payload. For options 2 and 3 `mz` holds floats; for
    the others it holds the scaled integer m/z values (written as deltas)."""
    out = tiny(option)
    if option in (0, 1):
        out += uint16(mz_power)
    elif 4 <= option <= 7:
        out += tiny(mz_power) + tiny(intensity_power)
    out += int32(len(mz) if count is None else count)
    if option in (2, 3):
        out += float32_array(mz)
    elif option in (6, 7):
        out += planes64(deltas(mz))
    elif option <= 7:
        out += planes32(deltas(mz))
    if option <= 7:
        out += planes64(intensities) if option % 2 else planes32(intensities)
    return out


def spectrum_efficient(option, mz, intensities, mz_power=0, intensity_power=0):
    return segment(SPECTRUM_ZSTD_EFFICIENT_COMPRESSION,
                   efficient_payload(option, mz, intensities, mz_power, intensity_power))


def mz_compressed_payload(option, a, b, c, bins, intensities, power=0, count=None):
    out = tiny(option)
    if option in (2, 3):
        out += tiny(power)
    out += double(a) + double(b) + double(c) + int32(len(bins) if count is None else count)
    out += planes32(deltas(bins))
    if option in (0, 2):
        out += planes32(intensities)
    elif option in (1, 3):
        out += planes64(intensities)
    return out


def spectrum_mz_compressed(option, a, b, c, bins, intensities, power=0):
    return segment(SPECTRUM_MZ_AND_ZSTD_EFFICIENT_COMPRESSION,
                   mz_compressed_payload(option, a, b, c, bins, intensities, power))


def reinserted_count(bin_deltas, step):
    """Number of points after zero points are put back around each run."""
    gaps = sum(1 for f in bin_deltas[1:] if f > step)
    return len(bin_deltas) + 2 + 2 * gaps


def sciex_payload(option, a, b, c, bins, intensities, power=0, original_count=None,
                  step=1, count=None, raw_deltas=None):
    """SCIEX efficient payload. `bins` are the stored (absolute) bin indexes;
    for the options with zero re-insertion `original_count` defaults to the
    count the re-insertion produces."""
    d = deltas(bins) if raw_deltas is None else raw_deltas
    out = tiny(option)
    if 4 <= option <= 7:
        out += tiny(power)
    out += double(a) + double(b) + double(c) + int32(len(d) if count is None else count)
    if option in (0, 1, 4, 5):
        full = reinserted_count(d, step) if original_count is None else original_count
        out += int32(full) + int32(step)
    if option <= 7:
        out += planes32(d)
        out += planes64(intensities) if option % 2 else planes32(intensities)
    return out


def spectrum_sciex_efficient(option, a, b, c, bins, intensities, power=0, original_count=None,
                             step=1):
    return segment(SPECTRUM_BY_SCIEX_FORMAT_EFFICIENT_COMPRESSION,
                   sciex_payload(option, a, b, c, bins, intensities, power, original_count, step))


def agilent_payload(option, time_power, intensity_power, t0, min_diff, idx, coefficients,
                    intensities, count=None):
    assert len(coefficients) == 10
    out = tiny(option) + tiny(time_power) + tiny(intensity_power)
    out += int32(t0) + int32(min_diff) + int32(len(idx) if count is None else count)
    out += struct.pack("<10d", *coefficients) + planes32(idx)
    if option == 0:
        out += planes32(intensities)
    elif option == 1:
        out += planes64(intensities)
    return out


def spectrum_agilent(option, time_power, intensity_power, t0, min_diff, idx, coefficients,
                     intensities):
    return segment(SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION,
                   agilent_payload(option, time_power, intensity_power, t0, min_diff, idx,
                                   coefficients, intensities))


# ---------------------------------------------------------------------------
# Chromatogram payloads


def chromatogram_plain(rts, ys):
    return segment(CHROMATOGRAM_NO_COMPRESSION, plain_payload(rts, ys), compressed=False)


def chromatogram_zstd(rts, ys):
    return segment(CHROMATOGRAM_ZSTD_COMPRESSION, plain_payload(rts, ys))


def chromatogram_efficient_payload(option, rts, intensities, rt_power=0, intensity_power=0,
                                   count=None):
    """Efficient chromatogram payload. `rts` are scaled integers (written as
    deltas) except in options 2 and 3, where they are floats; in option 9 the
    intensities are written as mapped differences."""
    out = tiny(option)
    if option in (0, 1):
        out += uint16(rt_power)
    elif option == 4:
        out += uint16(rt_power) + uint16(intensity_power)
    elif 5 <= option <= 9:
        out += tiny(rt_power) + tiny(intensity_power)
    out += int32(len(rts) if count is None else count)
    if option in (2, 3):
        out += float32_array(rts)
    elif option in (7, 8):
        out += planes64(deltas(rts))
    elif option <= 9:
        out += planes32(deltas(rts))
    if option in (1, 3, 6, 8):
        out += planes64(intensities)
    elif option == 9:
        out += planes32([compression_ready(v) for v in deltas(intensities)])
    elif option <= 9:
        out += planes32(intensities)
    return out


def chromatogram_efficient(option, rts, intensities, rt_power=0, intensity_power=0):
    return segment(CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION,
                   chromatogram_efficient_payload(option, rts, intensities, rt_power,
                                                  intensity_power))


# ---------------------------------------------------------------------------
# DAD intensity segments


def dad_float_payload(intensities, count=None):
    return int32(len(intensities) if count is None else count) + float32_array(intensities)


def dad_float(intensities):
    return segment(DAD_INTENSITIES_INSTEAD_OF_SPECTRUM, dad_float_payload(intensities))


def dad_efficient_payload(option, intensities, power=0, count=None):
    out = tiny(option)
    if option in (2, 3):
        out += tiny(power)
    out += int32(len(intensities) if count is None else count)
    if option in (0, 2):
        out += planes32(intensities)
    elif option in (1, 3):
        out += planes64(intensities)
    return out


def dad_efficient(option, intensities, power=0):
    return segment(DAD_INTENSITIES_ZSTD_EFFICIENT_COMPRESSION,
                   dad_efficient_payload(option, intensities, power))


# ---------------------------------------------------------------------------
# Files


def write_records(path, records, lead=b"", pad_to=0):
    """Writes `lead` and then the records back to back (and zero padding up
    to `pad_to` bytes); returns the file offset of every record."""
    offsets, data = [], bytearray(lead)
    for record in records:
        offsets.append(len(data))
        data += record
    if len(data) < pad_to:
        data += bytes(pad_to - len(data))
    with open(path, "wb") as f:
        f.write(data)
    return offsets
