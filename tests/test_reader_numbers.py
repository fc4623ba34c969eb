"""Bit fields, byte-plane arrays, float arrays and the number transforms."""

import struct

import pytest

from vorn_data_access._internal._reader import IntegerBitConverter
from readerutil import h
from vornwriter import values as w


# --- bit fields -------------------------------------------------------------------


@pytest.mark.parametrize(
    "length, source, offset, expected",
    [
        (6, 0x3F, 2, 63), (6, 0xFF, 2, 63), (6, 0xC0, 2, 0), (6, 0x25, 2, 37),
        (12, h("8A BC"), 4, 0xABC), (11, h("AD 42"), 5, 0x542), (3, h("01 80"), 7, 6),
        (12, 0x5A, 0, 0x5A5), (1, h("80"), 0, 1), (12, [0x8A, 0xBC], 4, 0xABC),
        (12, bytearray(h("8A BC")), 4, 0xABC), (63, b"\xff" * 8, 1, 2**63 - 1),
    ],
)
def test_bit_fields(length, source, offset, expected):
    c = IntegerBitConverter(length)
    assert c._IntegerBitConverter__length_of_bit_field == length
    assert c._IntegerBitConverter__get_int(source, offset) == expected
    assert c._IntegerBitConverter__get_method(source, offset) == expected


@pytest.mark.parametrize(
    "length, source, offset, error",
    [
        (12, h("8A"), 4, IndexError), (12, [0x8A], 4, IndexError), (0, 0x80, 0, ValueError),
        (64, 0x80, 0, OverflowError), (6, 0x3F, 2**31, OverflowError), (6, 0x3F, "2", TypeError),
    ],
)
def test_bit_field_failures(length, source, offset, error):
    with pytest.raises(error):
        IntegerBitConverter(length)._IntegerBitConverter__get_int(source, offset)


class Length:
    """A length that is no int but works in the extraction's operations."""

    def __sub__(self, other):
        return 6 - other

    def __rlshift__(self, other):
        return other << 5

    def __index__(self):
        return 6


@pytest.mark.parametrize(
    "length, outcome",
    [
        (True, 1),                       # a field of one bit: 0xA5's first bit
        (Length(), 0x29),                # six bits from __index__: 101001
        (6.0, (TypeError, "unsupported operand type(s) for <<: 'int' and 'float'")),
        ("6", (TypeError, "unsupported operand type(s) for -: 'str' and 'int'")),
        (None, (TypeError, "unsupported operand type(s) for -: 'NoneType' and 'int'")),
        (2**70, (OverflowError, None)),
    ],
)
def test_bit_field_length_is_stored_as_given(length, outcome):
    """The constructor keeps its argument itself; using it does what the
    extraction's operations do with that object."""
    c = IntegerBitConverter(length)
    assert c._IntegerBitConverter__length_of_bit_field is length
    assert IntegerBitConverter(length_of_bit_field=length)._IntegerBitConverter__length_of_bit_field is length
    for op in (c._IntegerBitConverter__get_int, c._IntegerBitConverter__get_method):
        if isinstance(outcome, int):
            assert op(0xA5, 0) == op(b"\xa5", 0) == outcome
            continue
        error, message = outcome
        with pytest.raises(error) as info:
            op(0xA5, 0)
        if message:
            assert str(info.value) == message
        # The offset is converted before the length is used.
        with pytest.raises(TypeError, match="^an integer is required$"):
            op(0xA5, "0")


def test_reader_converters(reader):
    r = reader()
    assert [c._IntegerBitConverter__length_of_bit_field
            for c in (r.convert_uint_6, r.convert_uint_11, r.convert_uint_12)] == [6, 11, 12]


# --- byte planes ------------------------------------------------------------------


@pytest.mark.parametrize(
    "op, data, size, expected",
    [
        ("read_compressed_int_array", "00 FF 00 00 FF 00 00 FF 01 01 FE 02", 3, [1, -2, 258]),
        ("read_compressed_int_array", "7F 80 FF 00 FF 00 FF 00", 2, [2147483647, -2147483648]),
        ("read_compressed_int_array", "01 02 03 04 EE", 1, [0x01020304]),  # extra bytes ignored
        ("read_compressed_long_array", "FF 00 FF 00 FF 00 FF 00 FF 00 FF 00 FF 01 FF 00", 2, [-1, 256]),
        ("read_compressed_int_array", "AB CD", 0, []),
        ("read_compressed_long_array", "", 0, []),
    ],
)
def test_byte_plane_vectors(reader, op, data, size, expected):
    assert getattr(reader(), op)(h(data), size) == expected


@pytest.mark.parametrize("values", [[0, 1, -1, 2**31 - 1, -(2**31), 12345678], list(range(-500, 500, 7))])
def test_byte_planes_round_trip(reader, values):
    r = reader()
    assert r.read_compressed_int_array(w.int32_planes(values), len(values)) == values
    longs = [v * 2**31 + 5 for v in values]
    assert r.read_compressed_long_array(w.int64_planes(longs), len(longs)) == longs


@pytest.mark.parametrize("op, width", [("read_compressed_int_array", 4), ("read_compressed_long_array", 8)])
@pytest.mark.parametrize("size", [1, 3, 2**40])
def test_byte_planes_too_few_bytes(reader, op, width, size):
    with pytest.raises(IndexError):
        getattr(reader(), op)(b"\x01" * (width * min(size, 3) - 1), size)


def test_float_array(reader):
    r = reader(h("00 00 80 3F 00 00 C0 BF") + w.float_array([0.1]) + b"\x00\x00")
    assert r.read_float_array(0) == [] and r.local_position == 0
    assert r.read_float_array(2) == [1.0, -1.5] and r.local_position == 8
    assert r.read_float_array(1) == [struct.unpack("<f", struct.pack("<f", 0.1))[0]]
    with pytest.raises(struct.error, match="unpack requires a buffer of 8 bytes"):
        r.read_float_array(2)
    assert r.local_position == 20


# --- number transforms ------------------------------------------------------------

DECODED = [
    (0, 0), (1, 1), (2, -1), (3, 2), (4, -2), (2**31 - 2, -(2**30 - 1)), (2**31 - 1, 2**30),
    (-(2**31), 2**30), (-2, 2**31 - 1), (-3, -(2**31 - 1)), (-1, -(2**31)),
]
ENCODED = [
    (1, 1), (-1, 2), (2**30 - 1, 2**31 - 3), (2**30, -(2**31)), (2**31 - 1, -2),
    (-(2**30 - 1), 2**31 - 2), (-(2**30 + 1), -(2**31 - 1)), (-(2**31), -1), (-(2**30), -(2**31 + 1)), (0, 0),
]


@pytest.mark.parametrize("code, value", DECODED)
def test_compression_ready_decoding(reader, code, value):
    assert reader().convert_compression_ready_int_to_int(code) == value


@pytest.mark.parametrize("value, code", ENCODED)
def test_compression_ready_encoding(reader, value, code):
    r = reader()
    assert r.convert_int_to_compression_ready_int(value) == code == w.compression_ready_code(value)
    if value != -(2**30):
        assert r.convert_compression_ready_int_to_int(code) == value


def test_sciex_mass(reader):
    r = reader()
    assert r.get_sciex_mass(1000, 0.5, 10.0, 0.25) == 14400.0
    ca, t0, res = 0.1234567, 3.3, 0.0123
    num = ca * (777 * res - t0)
    assert r.get_sciex_mass(777, ca, t0, res) == num * num
