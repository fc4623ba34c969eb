"""Decoding of spectrum, chromatogram and DAD records in every encoding."""

import math
import struct

import pytest

from recordutil import bits
from vornwriter.quan import f32
from vornwriter import encodings as enc

from vorn_data_access._internal._reader import QelFileReader
from vorn_data_access.exception import VornException

TWO53 = 2**53


# ---------------------------------------------------------------------------
# helpers


class Records:
    """A file of records back to back, opened with a reader."""

    def __init__(self, tmp_path, *records, lead=b"", pad_to=0):
        path = tmp_path / "records.vorn"
        self.offsets = enc.write_records(path, records, lead=lead, pad_to=pad_to)
        self.reader = QelFileReader._QelFileReader__create_instance(str(path))

    def call(self, index, method, *args):
        self.reader._QelFileReader__set_buffer(self.offsets[index])
        return getattr(self.reader, "_QelFileReader__" + method)(*args)

    def spectrum(self, index=0):
        return pairs(self.call(index, "read_spectrum"))

    def chromatogram(self, index=0):
        return [(p.retention_time, p.intensity) for p in self.call(index, "read_chromatogram")]

    def dad(self, index, wavelengths):
        return pairs(self.call(index, "read_dad_spectrum", wavelengths))

    def position(self):
        return self.reader._QelFileReader__get_absolute_position()


def pairs(points):
    return [(p.x, p.intensity) for p in points]


def quadratic(a, b, c, i):
    return ((a * i) * i + b * i) + c


def sciex(a, b, c, i):
    t = a * (float(i) * c - b)
    return t * t


def spectrum_of(*segments):
    return enc.spectrum_record(list(segments))


GOOD = spectrum_of(enc.spectrum_plain([100.5, 200.25], [1.0, 2.0]))
GOOD_POINTS = [(100.5, 1.0), (200.25, 2.0)]


# ---------------------------------------------------------------------------
# spectrum record frame and the plain encodings


def test_hand_written_records(tmp_path):
    empty = bytes([0x80, 0x0D, 0x00, 0x80, 0x0E])
    # one plain segment: n = 1, m/z 0.1f, intensity 2.0f
    one = (bytes([0x80, 0x0D, 0x01, 0x80, 0x28, 0xC2, 1, 0, 0, 0]) + bytes.fromhex("cdcccc3d")
           + bytes.fromhex("00000040") + bytes([0x80, 0x0E]))
    f = Records(tmp_path, empty, one)
    assert f.spectrum(0) == []
    assert f.position() == 5
    assert f.spectrum(1) == [(0.10000000149011612, 2.0)]
    assert f.position() == len(empty) + len(one)


def test_segments_are_joined_in_order(tmp_path):
    f = Records(tmp_path,
                spectrum_of(enc.spectrum_plain([1.0, 2.0], [10.0, 20.0]),
                            enc.spectrum_plain([3.0, 4.0, 5.0], [30.0, 40.0, 50.0])),
                spectrum_of(enc.spectrum_plain([1.5], [2.5]),
                            enc.spectrum_efficient(4, [150, 152], [123, 45], 1, 1)),
                spectrum_of(*[enc.spectrum_plain([float(i)], [1.0]) for i in range(63)]),
                spectrum_of(enc.spectrum_plain([], [])))
    assert f.spectrum(0) == [(1.0, 10.0), (2.0, 20.0), (3.0, 30.0), (4.0, 40.0), (5.0, 50.0)]
    assert f.spectrum(1) == [(1.5, 2.5), (15.0, 12.3), (15.2, 4.5)]
    assert [x for x, _ in f.spectrum(2)] == [float(i) for i in range(63)]
    assert f.spectrum(3) == []


@pytest.mark.parametrize("make, expected", [
    (lambda: enc.spectrum_zstd([0.1, 1e30], [3.5, -1.0]), [(f32(0.1), 3.5), (f32(1e30), -1.0)]),
    (lambda: enc.spectrum_double([0.1, 1e300], [1 / 3, -0.0]), [(0.1, 1 / 3), (1e300, -0.0)]),
    (lambda: enc.spectrum_quadratic(2.0, 3.0, 1.0, [5, 6, 4], [1.0, 2.0, 3.0]),
     [(66.0, 1.0), (91.0, 2.0), (45.0, 3.0)]),
    (lambda: enc.spectrum_quadratic(0.1, 0.7, 1e-3, [3, 1000003, -7], [0.5, 0.25, 0.125]),
     [(quadratic(0.1, 0.7, 1e-3, 3), 0.5), (quadratic(0.1, 0.7, 1e-3, 1000003), 0.25),
      (quadratic(0.1, 0.7, 1e-3, -7), 0.125)]),
    (lambda: enc.spectrum_sciex(2.0, 1.0, 0.5, [10], [7.0]), [(64.0, 7.0)]),
    (lambda: enc.spectrum_sciex(0.3, 1.1, 0.7, [12345, 12350], [1.0, 2.0]),
     [(sciex(0.3, 1.1, 0.7, 12345), 1.0), (sciex(0.3, 1.1, 0.7, 12350), 2.0)]),
])
def test_compressed_plain_encodings(tmp_path, make, expected):
    f = Records(tmp_path, spectrum_of(make()), GOOD)
    assert bits(f.spectrum(0)) == bits(expected)
    assert f.position() == f.offsets[1]


def test_index_differences_are_raw_signed_int32(tmp_path):
    # Encoding 42 by hand: a=2, b=3, c=1, differences 5, 1, -2.
    payload = (b"\xc7" + struct.pack("<d", 2.0) + b"\xc7" + struct.pack("<d", 3.0) + b"\xc7"
               + struct.pack("<d", 1.0) + b"\xc2\x03\x00\x00\x00" + bytes.fromhex("05000000 01000000 feffffff")
               + struct.pack("<3f", 1, 2, 3))
    record = bytes([0x80, 0x0D, 0x01, 0x80, 0x2A]) + enc.zstd_block(payload) + bytes([0x80, 0x0E])
    assert Records(tmp_path, record).spectrum() == [(66.0, 1.0), (91.0, 2.0), (45.0, 3.0)]


def test_next_segment_follows_the_frame_not_the_payload(tmp_path):
    # The block holds more bytes than the decoder reads; the next symbol is
    # after the frame. Frames without a stored content size decode too.
    payload = enc.plain_payload([1.0], [2.0]) + b"\xff" * 50
    seg = enc.symbol(enc.SPECTRUM_ZSTD_COMPRESSION) + enc.zstd_block(payload)
    seg2 = enc.segment(enc.SPECTRUM_ZSTD_COMPRESSION, enc.plain_payload([3.0], [4.0]), with_size=False)
    f = Records(tmp_path, spectrum_of(seg, seg2), GOOD)
    assert f.spectrum() == [(1.0, 2.0), (3.0, 4.0)]
    assert f.position() == f.offsets[1]


def test_window_refills_for_large_records(tmp_path):
    # A plain segment whose arrays are each longer than the file window, and
    # a compressed record right after it, in a windowed file.
    n = 70000
    xs = [100.0 + i / 8 for i in range(n)]
    ys = [float(i % 1000) for i in range(n)]
    big = spectrum_of(enc.spectrum_plain(xs, ys))
    after = spectrum_of(enc.spectrum_efficient(4, [1000, 1001], [5, 6], 1, 0))
    f = Records(tmp_path, big, after, lead=bytes(200000), pad_to=1000000)
    assert f.spectrum(0) == list(zip(xs, ys))
    assert f.spectrum(1) == [(100.0, 5.0), (100.1, 6.0)]
    assert f.spectrum(0)[-1] == (xs[-1], ys[-1])


@pytest.mark.parametrize("record, error, message", [
    (bytes([0x80, 0x0F, 0x00, 0x80, 0x0E]), VornException, "Vorn symbol error"),
    (bytes([0x80, 0x0D, 0x00, 0x80, 0x10]), VornException, "Vorn symbol error"),
    (bytes([0x40, 0x0D, 0x00, 0x80, 0x0E]), VornException, "Vorn symbol could not be read"),
    (bytes([0x80, 0x0D, 0x40, 0x80, 0x0E]), VornException, "TinyUInt could not be read"),
    (bytes([0x80, 0x0D, 0x01, 0x80, 0x2D]) + enc.int32(0) + bytes([0x80, 0x0E]), VornException,
     "Unable to read current spectrum"),
    (bytes([0x80, 0x0D, 0x01, 0x80, 0x2C, 0x80, 0x0E]), ValueError, "44 is not a valid VornSymbols"),
    (bytes([0x80, 0x0D, 0x01, 0x80, 0x2A]) + enc.zstd_block(b"\xc2" + bytes(8)), VornException,
     "Double could not be read"),
    (bytes([0x80, 0x0D, 0x01, 0x80, 0x28, 0xC7]) + bytes(8), VornException, "Int32 could not be read"),
    (bytes([0x80, 0x0D, 0x01, 0x80, 0x38]) + enc.zstd_block(enc.agilent_payload(0, 0, 0, 0, 1, [], [0.0] * 10, [])[:60]),
     VornException, "Calibration coefficients do not fit the stored data"),
])
def test_spectrum_record_errors(tmp_path, record, error, message):
    f = Records(tmp_path, record, GOOD)
    with pytest.raises(error, match="^" + message + "$"):
        f.spectrum(0)
    assert f.spectrum(1) == GOOD_POINTS


# ---------------------------------------------------------------------------
# hand-written payloads of the efficient encodings, checked without the writer

D = {v: b"\xc7" + struct.pack("<d", v) for v in (0.0, 0.5, 1.0, 2.0)}


@pytest.mark.parametrize("encoding, payload, expected", [
    # option 0, p = 2, n = 2, m/z differences 1000 and 5, intensities 7 and -1
    (0x34, bytes.fromhex("00" "c10200" "c202000000" "0000" "0000" "0300" "e805" "00ff" "00ff" "00ff" "07ff"),
     [(10.0, 7.0), (10.05, -1.0)]),
    # option 6: 64-bit m/z planes (differences 150, 2), 32-bit intensities 123, 45; powers 1, 1
    (0x34, bytes.fromhex("06" "01" "01" "c202000000") + bytes(14) + bytes.fromhex("9602")
     + bytes.fromhex("0000" "0000" "0000" "7b2d"), [(15.0, 12.3), (15.2, 4.5)]),
    # m/z-compressed option 0: a = 0, b = 1, c = 0.5, bin differences 5, -2, intensity 9, 1
    (0x35, bytes.fromhex("00") + b"\xc7" + bytes(8) + D[1.0] + D[0.5] + bytes.fromhex("c202000000")
     + bytes.fromhex("00ff" "00ff" "00ff" "05fe" "0000" "0000" "0000" "0901"), [(5.5, 9.0), (3.5, 1.0)]),
    # SCIEX option 2: a = 2, b = 1, c = 0.5, bin 10 gives m/z 64
    (0x36, bytes.fromhex("02") + D[2.0] + D[1.0] + D[0.5] + bytes.fromhex("c201000000" "0000000a" "00000007"),
     [(64.0, 7.0)]),
    # SCIEX option 4, p = 2, N = 3, d = 2: zero points on both sides of bin 10
    (0x36, bytes.fromhex("04" "02") + D[2.0] + D[1.0] + D[0.5]
     + bytes.fromhex("c201000000" "c203000000" "c202000000" "0000000a" "00000096"),
     [(36.0, 0.0), (64.0, 1.5), (100.0, 0.0)]),
    # the same with N = 6: the three entries past those written stay at the last bin with intensity 0
    (0x36, bytes.fromhex("04" "02") + D[2.0] + D[1.0] + D[0.5]
     + bytes.fromhex("c201000000" "c206000000" "c202000000" "0000000a" "00000096"),
     [(36.0, 0.0), (64.0, 1.5), (100.0, 0.0), (100.0, 0.0), (100.0, 0.0), (100.0, 0.0)]),
    # SCIEX option 1, N = 11 for the 9 entries written: bins 99 .. 109, then 109 twice more
    (0x36, bytes.fromhex("01") + D[1.0] + D[0.0] + D[1.0]
     + bytes.fromhex("c205000000" "c20b000000" "c201000000")
     + bytes.fromhex("0000000000" "0000000000" "0000000000" "6401010501")
     + bytes(7 * 5) + bytes.fromhex("0a141e2832"),
     [(float(i) ** 2, y) for i, y in zip([99, 100, 101, 102, 103, 106, 107, 108, 109, 109, 109],
                                         [0, 10, 20, 30, 0, 0, 40, 50, 0, 0, 0])]),
    # Agilent worked example: p1 = 1, p2 = 2, t0 = 100, step 2, idx 7, 3, 1, intensities 150, 0, -5
    (0x38, bytes.fromhex("00" "01" "02" "c264000000" "c202000000" "c203000000")
     + struct.pack("<10d", 2.0, 1.0, 0.5, 0, 0, 0, 0, 0, 0.0, 10.5)
     + bytes.fromhex("000000" "000000" "000000" "070301" "0000ff" "0000ff" "0000ff" "9600fb"),
     [(319.0, 1.5), (363.39, 0.0), (378.91, -0.05)]),
])
def test_hand_written_payloads(tmp_path, encoding, payload, expected):
    record = bytes([0x80, 0x0D, 0x01, 0x80, encoding]) + enc.zstd_block(payload) + bytes([0x80, 0x0E])
    got = Records(tmp_path, record).spectrum()
    if encoding == 0x38:
        # shown to two decimals; the last point's quadratic term is 384.1600000000001
        assert [(round(x, 2), y) for x, y in got] == expected
        assert got[2][0] == 384.1600000000001 - 5.25
    else:
        assert got == expected


def test_hand_written_dad_payload(tmp_path):
    # option 2, p = 1, intensities 7 and -3
    payload = bytes.fromhex("02" "01" "c202000000" "00ff" "00ff" "00ff" "07fd")
    record = bytes([0x80, 0x0D, 0x01, 0x80, 0x37]) + enc.zstd_block(payload) + bytes([0x80, 0x0E])
    assert Records(tmp_path, record).dad(0, [250.0, 260.0, 270.0]) == [(250.0, 0.7), (260.0, -0.3), (270.0, 0.0)]


# ---------------------------------------------------------------------------
# efficient spectrum encoding


def efficient_expected(option, mz, intensities, pm, pi):
    xs = [f32(v) for v in mz] if option in (2, 3) else [v / 10**pm for v in mz]
    ys = [v / 10**pi if option >= 4 else float(v) for v in intensities]
    return list(zip(xs, ys))


BIG64 = [TWO53 + 1, -(2**62) - 3, 2**63 - 1]


@pytest.mark.parametrize("option, mz, intensities, pm, pi", [
    (0, [12345, 12350, 12340], [7, -1, 2**31 - 1], 2, 0),
    (0, [2**31 - 1, 2**31 + 5], [1, 2], 0, 0),          # running sum leaves 32 bits
    (1, [1000, 1005], [TWO53 + 1, -(2**63)], 3, 0),      # 64-bit intensity rounded to nearest
    (2, [100.5, 100.25, 0.1], [1, 2, 3], 0, 0),         # float32 m/z, no running sum
    (3, [99.9, 1e-3], BIG64[:2], 0, 0),
    (4, [150, 152], [123, 45], 1, 1),
    (4, [123456789, 123456790], [12345, -12345], 5, 3),
    (5, [1, 2, 3], BIG64, 2, 7),                          # 64-bit value beyond 2^53, divided once
    (6, [2**62, 2**62 + 2**63 - 1, 2**62 + 2 * (2**63 - 1)], [1, -1, 5], 4, 2),  # 64-bit m/z, sum beyond 2^63
    (7, [-(2**63), -(2**64) + 1], [TWO53 + 3, -(2**63)], 1, 1),
    (4, [2**31 - 1, 2**31 + 2**30], [1, 2], 30, 25),                 # powers beyond the exact-double range
    (0, [12345, -5], [1, 2], 400, 0),                     # quotient below every double: signed zero
    (0, [12345, -99999], [1, 2], 320, 0),                 # subnormal quotients
    (6, [10 * (TWO53 + 1), 10 * (TWO53 + 3)], [1, 2], 1, 0),  # exact ties round to even
])
def test_efficient_spectrum_options(tmp_path, option, mz, intensities, pm, pi):
    f = Records(tmp_path, spectrum_of(enc.spectrum_efficient(option, mz, intensities, pm, pi)))
    assert bits(f.spectrum()) == bits(efficient_expected(option, mz, intensities, pm, pi))


def test_efficient_spectrum_large_power_and_empty(tmp_path):
    f = Records(tmp_path,
                spectrum_of(enc.spectrum_efficient(0, [5, -5], [1, 1], 65535, 0)),
                spectrum_of(*[enc.spectrum_efficient(o, [], [], 2, 2) for o in range(8)]))
    assert bits(f.spectrum(0)) == bits([(0.0, 1.0), (-0.0, 1.0)])
    assert f.spectrum(1) == []


@pytest.mark.parametrize("option", [8, 9, 63])
def test_efficient_spectrum_bad_option(tmp_path, option):
    f = Records(tmp_path, spectrum_of(enc.segment(enc.SPECTRUM_ZSTD_EFFICIENT_COMPRESSION,
                                                  enc.tiny(option))), GOOD)
    with pytest.raises(VornException, match=r"^Spectrum compression option is not correct\. Value = %d$" % option):
        f.spectrum(0)
    assert f.spectrum(1) == GOOD_POINTS


# ---------------------------------------------------------------------------
# efficient m/z-compressed encoding


@pytest.mark.parametrize("option, a, b, c, bins, intensities, p", [
    (0, 0.0, 1.0, 0.0, [5, 6, 7], [-5, 0, 2**31 - 1], 0),
    (0, 0.5, 0.0, 100.0, [2, 4], [1, 2], 0),
    (0, 0.0, 1.0, 0.0, [10, 7], [1, 2], 0),              # negative delta steps back
    (1, 1e-7, 0.01, 50.0, [100000, 100003], [TWO53 + 1, 5], 0),
    (2, 3.3e-8, 0.0071, 99.5, [1000, 1001, 5000], [12345, -1, 7], 3),
    (3, 1e-9, 0.1, 0.3, [0, 1], [2**63 - 1, -(2**63)], 30),
])
def test_mz_compressed_options(tmp_path, option, a, b, c, bins, intensities, p):
    f = Records(tmp_path, spectrum_of(enc.spectrum_mz_compressed(option, a, b, c, bins, intensities, p)))
    ys = [v / 10**p if option >= 2 else float(v) for v in intensities]
    assert bits(f.spectrum()) == bits([(quadratic(a, b, c, i), y) for i, y in zip(bins, ys)])


def test_mz_compressed_grouping(tmp_path):
    # (a*i)*i differs from a*(i*i) for these values; the former is stored order.
    a, i = 0.1, 3
    assert (a * i) * i != a * (i * i)
    f = Records(tmp_path, spectrum_of(enc.spectrum_mz_compressed(0, a, 0.0, 0.0, [i], [1])))
    assert f.spectrum() == [((a * i) * i, 1.0)]


@pytest.mark.parametrize("option", [4, 7, 63])
def test_mz_compressed_bad_option(tmp_path, option):
    payload = enc.mz_compressed_payload(option, 1.0, 1.0, 1.0, [1, 2], [])
    f = Records(tmp_path, spectrum_of(enc.segment(enc.SPECTRUM_MZ_AND_ZSTD_EFFICIENT_COMPRESSION, payload)), GOOD)
    with pytest.raises(VornException, match=r"^Spectrum compression option is not correct\. Value = %d$" % option):
        f.spectrum(0)
    assert f.spectrum(1) == GOOD_POINTS


# ---------------------------------------------------------------------------
# SCIEX efficient encoding and zero-point re-insertion


def add_zero(reader, d, f, g, size):
    index, intensity = [0] * size, [0] * size
    reader._QelFileReader__add_zero(d, f, g, index, intensity)
    return index, intensity


def running(values):
    out, s = [], 0
    for v in values:
        s += v
        out.append(s)
    return out


def test_add_zero(tmp_path):
    r = Records(tmp_path, GOOD).reader
    e, j = add_zero(r, 1, [100, 1, 1, 5, 1], [10, 20, 30, 40, 50], 9)
    assert e == [99, 1, 1, 1, 1, 3, 1, 1, 1]
    assert j == [0, 10, 20, 30, 0, 0, 40, 50, 0]
    assert running(e) == [99, 100, 101, 102, 103, 106, 107, 108, 109]
    e, j = add_zero(r, 1, [100, 1, 1, 5, 1], [10, 20, 30, 40, 50], 11)
    assert running(e)[9:] == [109, 109] and j[9:] == [0, 0]
    with pytest.raises(IndexError):
        add_zero(r, 1, [100, 1, 1, 5, 1], [10, 20, 30, 40, 50], 8)
    with pytest.raises(IndexError):
        add_zero(r, 1, [], [], 3)
    # gap of exactly 2d, gap between d and 2d, delta equal to d
    assert add_zero(r, 2, [10, 4], [1, 2], 6)[0] == [8, 2, 2, 0, 2, 2]
    assert running(add_zero(r, 2, [10, 3], [1, 2], 6)[0]) == [8, 10, 12, 11, 13, 15]
    assert add_zero(r, 2, [10, 2], [1, 2], 4) == ([8, 2, 2, 2], [0, 1, 2, 0])
    assert add_zero(r, 3, [50], [7], 3) == ([47, 3, 3], [0, 7, 0])
    # a step of 2^30 or more: 2d is formed exactly, not wrapped at 32 bits
    d = 2**30 + 1
    assert add_zero(r, d, [10, 2**31 - 1], [1, 2], 6)[0] == [10 - d, d, d, 2**31 - 1 - 2 * d, d, d]
    # caller lists: deltas beyond 64 bits stay exact, intensities are copied as given
    big, d = 2**63 - 1, -(2**31)
    assert add_zero(r, d, [big, big], [0.5, "x"], 6) == (
        [big - d, d, d, big - 2 * d, d, d], [0, 0.5, 0, 0, "x", 0])
    with pytest.raises(OverflowError):
        add_zero(r, 1, [2**200], [1], 3)


def sciex_expected(option, a, b, c, bins, intensities, p, step, full):
    if option in (0, 1, 4, 5):
        d = enc.deltas(bins)
        e, j = [0] * full, [0] * full
        e[0], e[1], j[1], w = d[0] - step, step, intensities[0], 2
        for k in range(1, len(d)):
            if d[k] > step:
                e[w:w + 3] = [step, d[k] - 2 * step, step]
                j[w:w + 3] = [0, 0, intensities[k]]
                w += 3
            else:
                e[w], j[w] = d[k], intensities[k]
                w += 1
        e[w] = step
        bins, intensities = running(e), j
    ys = [v / 10**p if option >= 4 else float(v) for v in intensities]
    return [(sciex(a, b, c, i), y) for i, y in zip(bins, ys)]


@pytest.mark.parametrize("option, bins, intensities, p, step, full", [
    (0, [100, 101, 102, 107, 108], [10, 20, 30, 40, 50], 0, 1, None),
    (0, [100, 101, 102, 107, 108], [10, 20, 30, 40, 50], 0, 1, 11),   # padded with the last bin
    (0, [100, 101, 102, 107, 108], [10, 20, 30, 40, 50], 0, 1, 40),   # padded beyond three per stored point
    (1, [5000], [TWO53 + 1], 0, 2, 4),
    (4, [40, 43], [150, -5], 2, 1, 100),
    (5, [2**31 - 10, 2**31 + 10], [2**62 + 1, 3], 3, 4, 2**16),
    (1, [5000, 5002, 5010], [TWO53 + 1, 1, -(2**63)], 0, 2, None),
    (4, [40, 43], [150, -5], 2, 1, None),
    (5, [2**31 - 10, 2**31 + 10], [2**62 + 1, 3], 3, 4, None),
    (2, [9, 10, 20], [1, 2, 3], 0, 0, None),
    (3, [0, -5], [TWO53 + 1, 2], 0, 0, None),
    (6, [1000, 1001], [12345, 0], 4, 0, None),
    (7, [1000, 999], [2**63 - 1, -1], 25, 0, None),
    (6, [], [], 1, 0, None),
])
def test_sciex_options(tmp_path, option, bins, intensities, p, step, full):
    a, b, c = 0.0123, 3.5, 0.25
    if full is None and option in (0, 1, 4, 5):
        full = enc.reinserted_count(enc.deltas(bins), step)
    seg = enc.spectrum_sciex_efficient(option, a, b, c, bins, intensities, p, full, step)
    f = Records(tmp_path, spectrum_of(seg))
    got = f.spectrum()
    assert bits(got) == bits(sciex_expected(option, a, b, c, bins, intensities, p, step, full))
    if full:
        assert len(got) == full


def test_sciex_mass_and_zero_points(tmp_path):
    # a=2, b=1, c=0.5: bin 10 has m/z 64; one stored point gets a zero on each side.
    seg = enc.spectrum_sciex_efficient(4, 2.0, 1.0, 0.5, [10], [150], power=2, original_count=3, step=2)
    assert Records(tmp_path, spectrum_of(seg)).spectrum() == [(36.0, 0.0), (64.0, 1.5), (100.0, 0.0)]


@pytest.mark.parametrize("payload, error, message", [
    (enc.sciex_payload(0, 1.0, 1.0, 1.0, [10, 11], [1, 2], original_count=3), IndexError, None),
    (enc.sciex_payload(0, 1.0, 1.0, 1.0, [], [], original_count=3), IndexError, None),
    (enc.sciex_payload(0, 1.0, 1.0, 1.0, [10, 11], [1, 2], original_count=-1), IndexError, None),
    # more than 2^24 points
    (enc.sciex_payload(0, 1.0, 1.0, 1.0, [10, 11], [1, 2], original_count=2**24 + 1), VornException,
     r"^Original number of points does not fit the stored data\. Value = 16777217$"),
    (enc.sciex_payload(0, 1.0, 1.0, 1.0, [10, 11], [1, 2], original_count=2**31 - 1), VornException,
     r"^Original number of points does not fit the stored data\. Value = 2147483647$"),
    (enc.sciex_payload(8, 1.0, 1.0, 1.0, [10], [1]), VornException,
     r"^Spectrum compression option is not correct\. Value = 8$"),
])
def test_sciex_errors(tmp_path, payload, error, message):
    seg = enc.segment(enc.SPECTRUM_BY_SCIEX_FORMAT_EFFICIENT_COMPRESSION, payload)
    f = Records(tmp_path, spectrum_of(seg), GOOD)
    with pytest.raises(error, match=message):
        f.spectrum(0)
    assert f.spectrum(1) == GOOD_POINTS


# ---------------------------------------------------------------------------
# Agilent efficient encoding

COEFFS = [2.0, 1.0, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 10.5]


def agilent_expected(p1, p2, t0, step, idx, c, intensities):
    out, total = [], t0
    for i, v in enumerate(intensities):
        if i:
            total += step * idx[i]
        t = total / 10**p1
        e = c[0] * (t - c[1])
        q = e * e
        u = t
        if u < c[8]:
            u = c[8]
        if c[9] < u:
            u = c[9]
        w = 0.0
        for j in range(7, 1, -1):
            w = w * u + c[j]
            w = w * u
        out.append((q - w, v / 10**p2))
    return out


def test_agilent_worked_example(tmp_path):
    seg = enc.spectrum_agilent(0, 1, 2, 100, 2, [7, 3, 1], COEFFS, [150, 0, -5])
    got = Records(tmp_path, spectrum_of(seg)).spectrum()
    assert [round(x, 2) for x, _ in got] == [319.0, 363.39, 378.91]
    assert [y for _, y in got] == [1.5, 0.0, -0.05]
    assert got[2][0] == 384.1600000000001 - 5.25
    assert bits(got) == bits(agilent_expected(1, 2, 100, 2, [7, 3, 1], COEFFS, [150, 0, -5]))


@pytest.mark.parametrize("option, p1, p2, t0, step, idx, coeffs, intensities", [
    (0, 1, 2, 100, 2, [999, 3, 1], COEFFS, [150, 0, -5]),         # idx[0] is never used
    (0, 0, 0, 7, 0, [1, 5, 9], COEFFS, [1, 2, 3]),                 # no step: one time for all
    (1, 4, 3, 123456, 17, [0, 1, 2, 5], [1.1, 0.3, 1e-3, 2e-6, -3e-9, 4e-12, 1e-15, 2e-18, 5.0, 20.0],
     [TWO53 + 1, -(2**63), 7, 2**63 - 1]),
    (0, 2, 0, -2**31, 2**31 - 1, [0, 2**31 - 1, 2**31 - 1], [0.5, 0.0, 1e-9, 0, 0, 0, 0, 0, 30.0, 1.0],
     [1, 2, 3]),                                                    # c8 > c9, totals beyond 64 bits? no: beyond 32
    (1, 30, 30, 5, 1, [0, 1], COEFFS, [10**18, 3]),
])
def test_agilent_options(tmp_path, option, p1, p2, t0, step, idx, coeffs, intensities):
    seg = enc.spectrum_agilent(option, p1, p2, t0, step, idx, coeffs, intensities)
    got = Records(tmp_path, spectrum_of(seg)).spectrum()
    assert bits(got) == bits(agilent_expected(p1, p2, t0, step, idx, coeffs, intensities))


def test_agilent_empty_and_bad_option(tmp_path):
    empty = [enc.spectrum_agilent(o, 1, 1, 0, 1, [], COEFFS, []) for o in (0, 1)]
    bad = enc.segment(enc.SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION,
                      enc.agilent_payload(2, 0, 0, 0, 1, [1, 2], COEFFS, []))
    f = Records(tmp_path, spectrum_of(*empty), spectrum_of(bad), GOOD)
    assert f.spectrum(0) == []
    with pytest.raises(VornException, match=r"^Spectrum compression option is not correct\. Value = 2$"):
        f.spectrum(1)
    assert f.spectrum(2) == GOOD_POINTS


# ---------------------------------------------------------------------------
# chromatogram record


def test_chromatogram_hand_written(tmp_path):
    plain = bytes([0x80, 0x0F, 0x01, 0x80, 0x2D, 0xC2, 0x02, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20,
                   0x40, 0x00, 0x00, 0x20, 0x41, 0x00, 0x00, 0x00, 0x3F, 0x80, 0x10])
    arrays = bytes([0] * 8 + [0x00, 0x64, 0x05, 0x05] + [0] * 8 + [0x01, 0x07, 0x00, 0x2C])
    opt5 = bytes([0x05, 0x02, 0x01, 0xC2, 0x03, 0, 0, 0]) + arrays
    opt0 = bytes([0x00, 0xC1, 0x02, 0x00, 0xC2, 0x03, 0, 0, 0]) + arrays
    # option 4: both powers as tagged uint16, retention-time power first
    opt4 = bytes([0x04, 0xC1, 0x02, 0x00, 0xC1, 0x01, 0x00, 0xC2, 0x03, 0, 0, 0]) + arrays

    def efficient(payload):
        return bytes([0x80, 0x0F, 0x01, 0x80, 0x2F]) + enc.zstd_block(payload) + bytes([0x80, 0x10])

    f = Records(tmp_path, plain, efficient(opt5), efficient(opt0), bytes([0x80, 0x0F, 0x00, 0x80, 0x10]),
                efficient(opt4))
    assert f.chromatogram(0) == [(1.0, 10.0), (2.5, 0.5)]
    assert f.chromatogram(1) == [(1.0, 0.7), (1.05, 0.0), (1.1, 30.0)]
    assert f.chromatogram(2) == [(1.0, 7.0), (1.05, 0.0), (1.1, 300.0)]
    assert f.chromatogram(3) == []
    assert f.position() == f.offsets[3] + 5
    assert f.chromatogram(4) == [(1.0, 0.7), (1.05, 0.0), (1.1, 30.0)]


def chromatogram_expected(option, rts, intensities, prt, pi):
    xs = [f32(v) for v in rts] if option in (2, 3) else [v / 10**prt for v in rts]
    ys = [v / 10**pi if option >= 4 else float(v) for v in intensities]
    return list(zip(xs, ys))


@pytest.mark.parametrize("option, rts, intensities, prt, pi", [
    (0, [2**31 - 1, 2**31], [7, -7], 3, 0),                   # running sum passes 2^31
    (1, [100, 105], [TWO53 + 1, -(2**63)], 2, 0),
    (2, [0.1, 0.2], [1, -2], 0, 0),
    (3, [1.5, 0.25], [TWO53 + 3, 5], 0, 0),
    (4, [100, 200], [5, 6], 65535, 300),                      # uint16 powers: far below every double
    (4, [12345, 12346], [-5, 6], 3, 1),
    (5, [100, 105, 110], [7, 0, 300], 2, 1),
    (6, [1, 2], [2**63 - 1, -3], 4, 22),
    (7, [2**63 - 1, 2**63 + 2**62, 2**62], [1, 2, 3], 5, 0),   # 64-bit sums beyond 2^63
    (8, [3, 2**63], [TWO53 + 1, 9], 0, 2),
    (9, [10, 20, 30, 40, 50], [0, 1, 0, 2, 0], 1, 0),
    (9, [1, 2, 3], [2**31 - 1, -1, 2**30 - 1, 0], 0, 3),
])
def test_chromatogram_efficient_options(tmp_path, option, rts, intensities, prt, pi):
    if option == 9:
        rts = rts[:len(intensities)] + [rts[-1] + k for k in range(1, 1 + len(intensities) - len(rts))]
    f = Records(tmp_path, enc.chromatogram_record([
        enc.chromatogram_plain([0.5], [1.5]),
        enc.chromatogram_efficient(option, rts, intensities, prt, pi),
        enc.chromatogram_zstd([9.0], [9.5])]))
    expected = [(0.5, 1.5)] + chromatogram_expected(option, rts, intensities, prt, pi) + [(9.0, 9.5)]
    assert bits(f.chromatogram()) == bits(expected)


def test_compression_ready_codes(tmp_path):
    # Codes 0..4 stand for 0, 1, -1, 2, -2: running sums 0, 1, 0, 2, 0.
    payload = enc.tiny(9) + enc.tiny(0) + enc.tiny(0) + enc.int32(5) + enc.planes32([0] * 5) + enc.planes32(
        [0, 1, 2, 3, 4])
    seg = enc.symbol(enc.CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION) + enc.zstd_block(payload)
    f = Records(tmp_path, enc.chromatogram_record([seg]))
    assert [y for _, y in f.chromatogram()] == [0.0, 1.0, 0.0, 2.0, 0.0]


@pytest.mark.parametrize("segment, message", [
    (enc.segment(enc.CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION, enc.tiny(10)),
     r"^Chromatogram compression option is not correct\. Value = 10$"),
    (enc.spectrum_plain([1.0], [1.0]), "^ChromatogramPointCollection could not be read$"),
    (enc.segment(enc.CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION, enc.tiny(0) + enc.int32(1)),
     "^UInt16 could not be read$"),
    (enc.segment(enc.CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION, enc.tiny(5) + enc.tiny(1) + b"\xc1"),
     "^TinyUInt could not be read$"),
])
def test_chromatogram_errors(tmp_path, segment, message):
    good = enc.chromatogram_record([enc.chromatogram_plain([1.0], [2.0])])
    f = Records(tmp_path, enc.chromatogram_record([segment]), good)
    with pytest.raises(VornException, match=message):
        f.chromatogram(0)
    assert f.chromatogram(1) == [(1.0, 2.0)]


# ---------------------------------------------------------------------------
# DAD records


def test_dad_spectra(tmp_path):
    f = Records(tmp_path,
                enc.spectrum_record([]),
                enc.spectrum_record([enc.dad_float([1.5, 2.5, 3.5]), enc.dad_efficient(2, [7, -3], 1)]),
                enc.spectrum_record([enc.dad_efficient(0, [1, 2, 3, 4]), enc.dad_efficient(1, [5, 6, 7, TWO53 + 1])]),
                enc.spectrum_record([enc.dad_float([])]))
    axis = [200.0, 210.0, 220.0, 230.0, 240.0, 250.0]
    assert f.dad(0, axis[:3]) == [(200.0, 0.0), (210.0, 0.0), (220.0, 0.0)]
    assert f.dad(0, []) == []
    assert f.dad(1, axis) == [(200.0, 1.5), (210.0, 2.5), (220.0, 3.5), (230.0, 0.7), (240.0, -0.3),
                              (250.0, 0.0)]
    assert f.dad(2, axis[:5]) == [(200.0, 1.0), (210.0, 2.0), (220.0, 3.0), (230.0, 4.0), (240.0, 5.0)]
    assert f.dad(2, []) == []
    assert f.position() == f.offsets[3]
    assert f.dad(3, [1, 2]) == [(1.0, 0.0), (2.0, 0.0)]


@pytest.mark.parametrize("option, values, power, expected", [
    (0, [7, -3], 0, [7.0, -3.0]),
    (1, [TWO53 + 1, -(2**63)], 0, [float(TWO53), -(2.0**63)]),
    (2, [7, -3], 1, [0.7, -0.3]),
    (2, [7], 0, [7.0]),
    (3, [TWO53 + 3, 12345], 30, [(TWO53 + 3) / 10**30, 12345 / 10**30]),
])
def test_dad_intensity_options(tmp_path, option, values, power, expected):
    f = Records(tmp_path, enc.dad_efficient(option, values, power))
    assert bits([f.call(0, "get_dad_intensities")]) == bits([expected])
    assert f.position() == len(enc.dad_efficient(option, values, power))


@pytest.mark.parametrize("segment, message", [
    (enc.segment(enc.DAD_INTENSITIES_ZSTD_EFFICIENT_COMPRESSION, enc.tiny(4) + enc.int32(0)),
     r"^Spectrum Intensity option is not correct\. Value = 4$"),
    (enc.spectrum_plain([1.0], [1.0]), "^Unable to read current spectrum$"),
])
def test_dad_errors(tmp_path, segment, message):
    good = enc.spectrum_record([enc.dad_float([9.0])])
    f = Records(tmp_path, enc.spectrum_record([segment]), good)
    with pytest.raises(VornException, match=message):
        f.dad(0, [1.0])
    assert f.dad(1, [1.0]) == [(1.0, 9.0)]


# ---------------------------------------------------------------------------
# hostile input: counts, truncated data, damaged frames


def hostile_segments():
    eff = enc.SPECTRUM_ZSTD_EFFICIENT_COMPRESSION
    return [
        ("plain negative", enc.symbol(enc.SPECTRUM_NO_COMPRESSION) + enc.int32(-1), VornException),
        ("plain huge", enc.symbol(enc.SPECTRUM_NO_COMPRESSION) + enc.int32(2**31 - 1) + bytes(16), VornException),
        ("zstd count", enc.segment(enc.SPECTRUM_ZSTD_COMPRESSION, enc.plain_payload([1.0], [1.0], count=2)),
         VornException),
        ("double count", enc.segment(enc.SPECTRUM_ZSTD_COMPRESSION_WITH_DOUBLE,
                                     enc.double_payload([1.0], [1.0], count=-5)), VornException),
        ("calibrated count", enc.segment(enc.SPECTRUM_BY_SCIEX_FORMAT,
                                         enc.calibrated_payload(1, 1, 1, [1], [1.0], count=2**30)), VornException),
        ("efficient truncated planes", enc.segment(eff, enc.efficient_payload(5, [1, 2], [1, 2], 1, 1)[:-3]),
         VornException),
        ("efficient huge", enc.segment(eff, enc.efficient_payload(7, [1], [1], 1, 1, count=2**31 - 1)),
         VornException),
        ("mz truncated", enc.segment(enc.SPECTRUM_MZ_AND_ZSTD_EFFICIENT_COMPRESSION,
                                     enc.mz_compressed_payload(1, 1, 1, 1, [1, 2], [1, 2])[:-1]), VornException),
        ("sciex count", enc.segment(enc.SPECTRUM_BY_SCIEX_FORMAT_EFFICIENT_COMPRESSION,
                                    enc.sciex_payload(2, 1, 1, 1, [1], [1], count=-2)), VornException),
        ("agilent truncated coefficients", enc.segment(enc.SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION,
                                                       enc.agilent_payload(0, 0, 0, 0, 1, [], COEFFS, [])[:40]),
         VornException),
        ("agilent count", enc.segment(enc.SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION,
                                      enc.agilent_payload(1, 0, 0, 0, 1, [1], COEFFS, [1], count=3)), VornException),
        ("empty payload", enc.segment(eff, b""), IndexError),
        ("garbage frame", enc.symbol(eff) + enc.zstd_block(b"", frame=b"\x28\xb5\x2f\xfd garbage"), Exception),
        ("frame cut by end of file", enc.symbol(eff) + enc.int32(1000) + b"\x28\xb5\x2f\xfd", Exception),
        ("negative frame length", enc.symbol(eff) + enc.int32(-1), VornException),
    ]


@pytest.mark.parametrize("name, segment, error", hostile_segments(), ids=[h[0] for h in hostile_segments()])
def test_hostile_spectrum_segments(tmp_path, name, segment, error):
    # The damaged record comes last, so that counts and frames can run into
    # the end of the file; a good record on the same reader reads right after.
    f = Records(tmp_path, GOOD, spectrum_of(enc.spectrum_efficient(4, [10, 20], [1, 2], 1, 0)),
                spectrum_of(segment))
    with pytest.raises(error) as info:
        f.spectrum(2)
    assert not isinstance(info.value, (SystemError, MemoryError))
    assert f.spectrum(0) == GOOD_POINTS
    assert f.spectrum(1) == [(1.0, 1.0), (2.0, 2.0)]


@pytest.mark.parametrize("make", [
    lambda: enc.chromatogram_record([enc.symbol(enc.CHROMATOGRAM_NO_COMPRESSION) + enc.int32(2**31 - 1)]),
    lambda: enc.chromatogram_record([enc.segment(enc.CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION,
                                                 enc.chromatogram_efficient_payload(8, [1, 2], [3, 4], 1, 1)[:-9])]),
    lambda: enc.chromatogram_record([enc.segment(enc.CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION,
                                                 enc.chromatogram_efficient_payload(9, [1], [1], 0, 0, count=-1))]),
    lambda: enc.spectrum_record([enc.segment(enc.DAD_INTENSITIES_INSTEAD_OF_SPECTRUM,
                                             enc.dad_float_payload([1.0], count=2))]),
    lambda: enc.spectrum_record([enc.segment(enc.DAD_INTENSITIES_ZSTD_EFFICIENT_COMPRESSION,
                                             enc.dad_efficient_payload(3, [1, 2], 2)[:-1])]),
])
def test_hostile_chromatogram_and_dad_counts(tmp_path, make):
    record = make()
    good_c = enc.chromatogram_record([enc.chromatogram_zstd([1.0], [2.0])])
    good_d = enc.spectrum_record([enc.dad_efficient(0, [5])])
    f = Records(tmp_path, record, good_c, good_d)
    with pytest.raises(VornException, match="^Number of points does not fit the stored data"):
        if record[1] == 0x0F:
            f.chromatogram(0)
        else:
            f.dad(0, [1.0, 2.0])
    assert f.chromatogram(1) == [(1.0, 2.0)]
    assert f.dad(2, [1.0]) == [(1.0, 5.0)]


def test_long_segment_with_sums_beyond_2_51(tmp_path):
    # Over a million deltas of 2^31 - 1: the running sums pass 2^51, beyond
    # which the fast integer conversion of the decoder no longer holds.
    n = 2**20 + 3
    step = 2**31 - 1
    mz = [step * (i + 1) for i in range(n)]
    f = Records(tmp_path, spectrum_of(enc.spectrum_efficient(4, mz, [0] * n, 3, 0)))
    got = f.call(0, "read_spectrum")
    assert len(got) == n
    for i in (0, 1, 2**20 - 1, 2**20, n - 1):
        assert got[i].x == mz[i] / 10**3
