"""Tagged values read at the reader's cursor: scalars, symbols, date-times,
strings, collections and skipping."""

import datetime as dt
import struct

import pytest
from dateutil.tz import tzlocal

from vorn_data_access._internal._enum import VornSymbols
from vorn_data_access.exception import VornException
from readerutil import h
from vornwriter import values as w


# --- scalars ---------------------------------------------------------------


@pytest.mark.parametrize(
    "data, op, expected, consumed",
    [
        ("00", "read_tiny_uint", 0, 1),
        ("37", "read_tiny_uint", 55, 1),
        ("3F", "read_tiny_uint", 63, 1),
        ("3F", "read_bool", True, 1),
        ("3E", "read_bool", False, 1),
        ("9F FF", "read_mini_uint", 4095, 2),
        ("D3 01", "read_mini_uint", 769, 2),
        ("F0 05", "read_mini_uint", 5, 2),
        ("C0 FE FF", "read_int16", -2, 3),
        ("C1 FE FF", "read_uint16", 65534, 3),
        ("C2 00 00 00 80", "read_int32", -(2**31), 5),
        ("C3 FF FF FF FF", "read_uint32", 2**32 - 1, 5),
        ("C4 FF FF FF FF FF FF FF FF", "read_int64", -1, 9),
        ("C4 00 00 00 00 00 00 00 80", "read_int64", -(2**63), 9),
        ("C5 FF FF FF FF FF FF FF FF", "read_uint64", 2**64 - 1, 9),
        ("C1 01 02", "read_uint16_or_32", 513, 3),
        ("C3 01 02 00 00", "read_uint16_or_32", 513, 5),
        ("C6 00 00 80 3F", "read_single", 1.0, 5),
        ("C6 CD CC CC 3D", "read_single", 0.10000000149011612, 5),
        ("C7 00 00 00 00 00 00 F8 3F", "read_double", 1.5, 9),
    ],
)
def test_scalar_vectors(reader, data, op, expected, consumed):
    r = reader(h(data) + b"\x00")
    got = getattr(r, op)()
    assert got == expected and type(got) is type(expected)
    assert r.local_position == consumed


@pytest.mark.parametrize(
    "kind, value",
    [
        ("int16", -32768), ("int16", 32767), ("uint16", 0), ("uint16", 65535),
        ("int32", -1), ("int32", 2**31 - 1), ("uint32", 2**32 - 1),
        ("int64", 2**63 - 1), ("uint64", 2**63), ("single", -2.5), ("double", 1e-300),
    ],
)
def test_fixed_width_round_trip(reader, kind, value):
    r = reader(w.fixed(kind, value))
    assert getattr(r, "read_" + kind)() == value
    assert r.local_position == len(w.fixed(kind, value))


def test_single_keeps_binary32_value_and_specials(reader):
    r = reader(w.single(0.1) + w.single(float("inf")) + w.double(float("nan")))
    assert r.read_single() == struct.unpack("<f", struct.pack("<f", 0.1))[0]
    assert r.read_single() == float("inf")
    nan = r.read_double()
    assert nan != nan  # returned as stored, not refused


@pytest.mark.parametrize(
    "data, op, message, consumed",
    [
        ("40", "read_tiny_uint", "TinyUInt could not be read", 0),
        ("80 0D", "read_tiny_uint", "TinyUInt could not be read", 0),
        ("38", "read_bool", "Boolean could not be read", 1),
        ("3D", "read_bool", "Boolean could not be read", 1),
        ("40", "read_bool", "Boolean could not be read", 0),
        ("90 0E", "read_vorn_symbol", "Vorn symbol could not be read", 0),
        ("80 01", "read_mini_uint", "MiniUInt could not be read", 0),
        ("C1 00 00", "read_int16", "Int16 could not be read", 0),
        ("C0 00 00", "read_uint16", "UInt16 could not be read", 0),
        ("C3 00 00 00 00", "read_int32", "Int32 could not be read", 0),
        ("C2 00 00 00 00", "read_uint32", "UInt32 could not be read", 0),
        ("C5 00 00 00 00 00 00 00 00", "read_int64", "Int64 could not be read", 0),
        ("C4 00 00 00 00 00 00 00 00", "read_uint64", "UInt64 could not be read", 0),
        ("C7 00 00 00 00", "read_single", "Single could not be read", 0),
        ("C6 00 00 00 00 00 00 00 00", "read_double", "Double could not be read", 0),
        ("C2 01 02 00 00", "read_uint16_or_32", "UInt16/UInt32 could not be read", 0),
        ("C0 01 02", "read_uint16_or_32", "UInt16/UInt32 could not be read", 0),
        ("D2 00 00 00 00 00 00 00 00", "read_datetime", "DateTime could not be read", 0),
        ("C5 00 00 00 00 00 00 00 00", "read_datetime", "DateTime could not be read", 0),
    ],
)
def test_wrong_marker(reader, data, op, message, consumed):
    r = reader(h(data))
    with pytest.raises(VornException) as info:
        getattr(r, op)()
    assert str(info.value) == message
    assert r.local_position == consumed


@pytest.mark.parametrize("byte, answer", [(0x00, True), (0x37, True), (0x38, False), (0x3F, False),
                                          (0x40, False), (0x80, False), (0xFF, False)])
def test_property_id_peek(reader, byte, answer):
    r = reader(bytes([byte]))
    assert r.is_tiny_uint() is answer
    assert r.local_position == 0


def test_symbols(reader):
    r = reader(h("80 0D 80 00 80 0E 80 0D 90 0E 80 0E"))
    assert r.read_vorn_symbol() is VornSymbols.BEGIN_OF_SPECTRUM
    assert r.read_vorn_symbol() is VornSymbols.NONE
    assert r.confirm_vorn_symbol(VornSymbols.END_OF_SPECTRUM) is None
    assert r.local_position == 6
    with pytest.raises(VornException, match="^Vorn symbol error$"):
        r.confirm_vorn_symbol(VornSymbols.END_OF_SPECTRUM)
    assert r.local_position == 8
    with pytest.raises(VornException, match="^Vorn symbol could not be read$"):
        r.confirm_vorn_symbol(VornSymbols.END_OF_SPECTRUM)
    assert r.local_position == 8
    r.local_position = 10
    with pytest.raises(VornException, match="^Vorn symbol error$"):
        r.confirm_vorn_symbol(14)  # the bare value is no member: never matches

    # Objects that only claim the class are no members either, whatever
    # their value.
    class Claims:
        __class__ = VornSymbols

        def __init__(self, value):
            self.value = value

    for value in (14, "14", 2**80, None):
        r.local_position = 10
        with pytest.raises(VornException, match="^Vorn symbol error$"):
            r.confirm_vorn_symbol(Claims(value))
    r.local_position = 10
    r.confirm_vorn_symbol(VornSymbols.END_OF_SPECTRUM)


@pytest.mark.parametrize("data", ["80 05", "8F FF"])
def test_symbol_without_member_raises_value_error(reader, data):
    r = reader(h(data))
    with pytest.raises(ValueError, match="is not a valid VornSymbols"):
        r.read_vorn_symbol()
    assert r.local_position == 2
    r.local_position = 0
    with pytest.raises(ValueError):
        r.confirm_vorn_symbol(VornSymbols.NONE)


ALL_SCALAR_READERS = [
    "is_tiny_uint", "read_tiny_uint", "read_bool", "read_vorn_symbol", "read_mini_uint",
    "read_int16", "read_uint16", "read_int32", "read_uint32", "read_uint16_or_32", "read_int64",
    "read_uint64", "read_single", "read_double", "read_datetime", "read_string", "skip_object",
    "read_int32_array", "read_int64_array", "read_single_array",
]


@pytest.mark.parametrize("op", ALL_SCALAR_READERS)
def test_end_of_data_raises_index_error(reader, op):
    r = reader(b"\x00")
    r.local_position = 1
    with pytest.raises(IndexError):
        getattr(r, op)()
    assert r.local_position == 1


TRUNCATABLE = [
    (w.int16(-2), "read_int16"), (w.uint16(7), "read_uint16"), (w.int32(7), "read_int32"),
    (w.uint32(7), "read_uint32"), (w.int64(7), "read_int64"), (w.uint64(7), "read_uint64"),
    (w.single(1.0), "read_single"), (w.double(1.0), "read_double"),
    (w.uint16(7), "read_uint16_or_32"), (w.uint32(7), "read_uint16_or_32"),
    (w.datetime_value(w.EPOCH_TICKS), "read_datetime"),
]


@pytest.mark.parametrize("encoded, op", TRUNCATABLE)
def test_payload_cut_short_raises_index_error(reader, encoded, op):
    # Every shorter prefix that still holds the marker: the value is never
    # made up from missing bytes, and nothing is consumed.
    for keep in range(1, len(encoded)):
        r = reader(encoded[:keep])
        with pytest.raises(IndexError):
            getattr(r, op)()
        assert r.local_position == 0


# --- date-times -------------------------------------------------------------

LOCAL_2024 = int.from_bytes(h("87 8F D9 9D 77 76 DC 48"), "little")
MAX_TICKS = w.ticks_of(dt.datetime(9999, 12, 31, 23, 59, 59)) + 9_999_999


@pytest.mark.parametrize(
    "word, expected, local",
    [
        (w.EPOCH_TICKS, dt.datetime(1970, 1, 1), False),
        (LOCAL_2024, dt.datetime(2024, 5, 17, 13, 45, 30, 123456), True),
        (LOCAL_2024 & ~(1 << 62), dt.datetime(2024, 5, 17, 13, 45, 30, 123456), False),
        ((LOCAL_2024 & ~(1 << 62)) | (1 << 63), dt.datetime(2024, 5, 17, 13, 45, 30, 123456), False),
        (0, dt.datetime(1, 1, 1), False),
        (MAX_TICKS, dt.datetime(9999, 12, 31, 23, 59, 59, 999999), False),
        (w.EPOCH_TICKS - 5000, dt.datetime(1969, 12, 31, 23, 59, 59, 999500), False),
        (w.ticks_of(dt.datetime(2024, 5, 17, 13, 45, 30)) + 9_999_999,
         dt.datetime(2024, 5, 17, 13, 45, 30, 999999), False),
        (w.ticks_of(dt.datetime(1600, 2, 29, 6, 7, 8)), dt.datetime(1600, 2, 29, 6, 7, 8), False),
    ],
)
def test_datetime_values(reader, word, expected, local):
    r = reader(b"\xd3" + struct.pack("<Q", word))
    got = r.read_datetime()
    assert r.local_position == 9
    assert got.replace(tzinfo=None) == expected
    if local:
        assert isinstance(got.tzinfo, tzlocal)
        assert got.hour == 13  # relabelled, not converted
    else:
        assert got.tzinfo is None
    parser = r.datetime_parser
    assert parser._DateTimeParser__get_datetime(word) == got


def test_datetime_agrees_with_reference_conversion():
    # The conversion as the format defines it, on random tick words across
    # the whole calendar range, with random top bits.
    import random

    from vorn_data_access._internal._reader import DateTimeParser

    parser = DateTimeParser._DateTimeParser__create_instance()
    rnd = random.Random(11)
    for _ in range(3000):
        ticks = rnd.randrange(0, MAX_TICKS + 1)
        word = ticks | (rnd.getrandbits(2) << 62)
        seconds = ((ticks - w.EPOCH_TICKS) // 10000) // 1000
        expected = dt.datetime.fromtimestamp(seconds, dt.timezone.utc).replace(
            microsecond=(ticks % 10_000_000) // 10, tzinfo=None)
        got = parser._DateTimeParser__get_datetime(word)
        assert got.replace(tzinfo=None) == expected
        assert (got.tzinfo is not None) == bool(word & (1 << 62))


@pytest.mark.parametrize("word", [MAX_TICKS + 1, (1 << 62) - 1])
def test_datetime_beyond_year_9999(reader, word):
    r = reader(b"\xd3" + struct.pack("<Q", word))
    with pytest.raises(ValueError, match=r"^year \d+ is out of range$"):
        r.read_datetime()
    assert r.local_position == 9


def test_datetime_parser_members():
    from vorn_data_access._internal._reader import DateTimeParser

    with pytest.raises(Exception, match="^Inaccessible due to protection level$"):
        DateTimeParser()
    assert DateTimeParser._DateTimeParser__TICKS_MASK == 0x3FFFFFFFFFFFFFFF
    assert DateTimeParser._DateTimeParser__EPOCH_TICKS == 621355968000000000
    assert DateTimeParser._DateTimeParser__UTC_MASK == 1 << 62
    assert DateTimeParser._DateTimeParser__TICKS_PER_MSEC == 10000
    assert isinstance(DateTimeParser._DateTimeParser__create_instance(), DateTimeParser)


# --- strings ----------------------------------------------------------------

UTF8_FIVE = "héllo".encode()  # six bytes, one two-byte character
ASCII_63 = b"a" * 63
ASCII_2047 = bytes(range(32, 127)) * 21 + b"x" * (2047 - 95 * 21)


@pytest.mark.parametrize(
    "data, expected, consumed",
    [
        (b"\x40", "", 1),
        (b"\x7f" + ASCII_63 + b"Z", ASCII_63.decode(), 64),
        (b"\xa8\x06" + UTF8_FIVE, "héllo", 8),
        (b"\xa7\xff" + ASCII_2047, ASCII_2047.decode(), 2049),
        (b"\xc8\x03\x00abc", "abc", 6),
        (b"\xd8\x03\x00abc", "abc", 6),
        (b"\xe8\x03\x00abc", "abc", 6),
        (b"\xf8\x03\x00abc", "abc", 6),
        (b"\xc9\x06\x00" + UTF8_FIVE, "héllo", 9),
        (b"\xca\x03\x00\x00\x00abc", "abc", 8),
        (b"\xcb\x00\x00\x00\x00", "", 5),
        (b"\x00", "", 0),
        (b"\x01", "", 0),
        (b"\x80", "", 0),
        (b"\xc2", "", 0),
        (b"\xd3", "", 0),
        (b"\xe2", "", 0),
        # A length reaching past the end of the data gives the bytes there are.
        (b"\xc8\x0a\x00abc", "abc", 13),
        (b"\xca\xff\xff\xff\xffabc", "abc", 5 + 2**32 - 1),
    ],
)
def test_string_forms(reader, data, expected, consumed):
    r = reader(data)
    assert r.read_string() == expected
    assert r.local_position == consumed


@pytest.mark.parametrize(
    "data, consumed",
    [(b"\xb5", 0), (b"\xb0", 0), (b"\x04", 0), (b"\xc4", 0), (b"\xc5", 0), (b"\xe6", 0),
     (b"\xcc\x01\x00x", 3), (b"\xfd\x01\x00x", 3), (b"\xce\x01\x00\x00\x00x", 5), (b"\xff\x00\x00\x00\x00", 5)],
)
def test_string_refused(reader, data, consumed):
    r = reader(data)
    with pytest.raises(VornException) as info:
        r.read_string()
    assert str(info.value) == "String could not be read [Position: {AbsolutePosition}]"
    assert r.local_position == consumed


@pytest.mark.parametrize(
    "text, utf8",
    [
        (b"\xa0\x06" + UTF8_FIVE, False),
        (b"\x43a\x80b", False),
        (b"\xa8\x02\xe0\x80", True),  # overlong three-byte start
        (b"\xa8\x01\xc3", True),  # cut short
        (b"\xa8\x02\xe2\x82", True),  # cut short after a valid prefix
        (b"\xa8\x03\xed\xa0\x80", True),  # surrogate
        (b"\xa8\x04\xf4\x90\x80\x80", True),  # beyond U+10FFFF
        (b"\xa8\x02a\xff", True),  # invalid start byte
        (b"\xa8\x03\xf0\x9f\x41", True),  # bad third byte
    ],
)
def test_string_decoding_errors_match_python(reader, text, utf8):
    r = reader(text)
    header = 1 if text[0] < 0x80 else 2
    raw = text[header:]
    with pytest.raises(UnicodeDecodeError) as mine:
        r.read_string()
    with pytest.raises(UnicodeDecodeError) as python:
        raw.decode("utf-8" if utf8 else "ascii")
    got, want = mine.value, python.value
    assert (got.encoding, got.object, got.start, got.end, got.reason) == (
        want.encoding, want.object, want.start, want.end, want.reason)
    assert r.local_position == len(text)


def test_utf8_checking_agrees_with_python_on_random_bytes(reader):
    # Short runs drawn from the bytes where UTF-8 rules change (lead bytes,
    # continuation ranges, the surrogate and U+10FFFF limits).
    import random

    rnd = random.Random(5)
    alphabet = [0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF]
    blobs = [bytes(rnd.choice(alphabet) for _ in range(rnd.randint(0, 6))) for _ in range(5000)]
    r = reader(b"".join(w.string(b, form="medium", utf8=True) for b in blobs))

    def outcome(f):
        try:
            return ("ok", f())
        except UnicodeDecodeError as e:
            return ("error", e.start, e.end, e.reason)

    mismatches = [b for b in blobs if outcome(r.read_string) != outcome(lambda: b.decode("utf-8"))]
    assert mismatches == []


@pytest.mark.parametrize(
    "data, op",
    [(b"\x80", "read_vorn_symbol"), (b"\x80", "confirm_vorn_symbol"), (b"\x9f", "read_mini_uint"),
     (b"\xa8", "read_string"), (b"\xa0", "read_string"), (b"\x8d", "skip_object"), (b"\x90", "skip_object"),
     (b"\xa3", "skip_object")],
)
def test_two_byte_field_cut_short(reader, data, op):
    # Symbols, MiniUInts and medium string headers are fetched as a pair of
    # bytes and then cut into a bit field: with the second byte missing the
    # field cannot be formed, and both bytes count as consumed.
    r = reader(data)
    with pytest.raises(IndexError):
        getattr(r, op)(*([VornSymbols.NONE] if op == "confirm_vorn_symbol" else []))
    assert r.local_position == 2


@pytest.mark.parametrize(
    "form, text",
    [(form, text) for form in ("short", "medium", "long16", "long32")
     for text in ("", "plain text", "µ-scan ✓ 日本") if form != "short" or text.isascii()],
)
def test_string_writer_round_trip(reader, form, text):
    data = w.string(text, form=form)
    r = reader(data + b"\x40")
    assert r.read_string() == text
    assert r.local_position == len(data)


# --- collections --------------------------------------------------------------


@pytest.mark.parametrize(
    "data, op, expected, consumed",
    [
        ("E2 00", "read_int32_array", [], 2),
        ("E2 01 C2 08 00 00 00 01 00 00 00 FF FF FF FF", "read_int32_array", [1, -1], 15),
        ("E2 02 C2 04 00 00 00 07 00 00 00 C2 08 00 00 00 08 00 00 00 09 00 00 00",
         "read_int32_array", [7, 8, 9], 24),
        ("E2 01 C2 06 00 00 00 05 00 00 00 AA BB", "read_int32_array", [5], 11),
        ("E2 01 C2 FC FF FF FF", "read_int32_array", [], 7),
        ("E4 01 C2 08 00 00 00 FF FF FF FF FF FF FF FF", "read_int64_array", [-1], 15),
        ("E6 01 C2 04 00 00 00 00 00 80 3F", "read_single_array", [1.0], 11),
        ("E6 01 C2 04 00 00 00 CD CC CC 3D", "read_single_array", [0.10000000149011612], 11),
    ],
)
def test_collection_vectors(reader, data, op, expected, consumed):
    r = reader(h(data) + b"\x00")
    got = getattr(r, op)()
    assert got == expected and type(got) is list
    assert r.local_position == consumed


def test_collections_from_writer(reader):
    ints = [0, 1, -1, 2**31 - 1, -(2**31)]
    longs = [2**63 - 1, -(2**63), 42]
    data = w.int32_array(ints, split=[2, 0, 3]) + w.int64_array(longs) + w.single_array([0.5, -2.0], split=[1, 1])
    r = reader(data)
    assert r.read_int32_array() == ints
    assert r.read_int64_array() == longs
    assert r.read_single_array() == [0.5, -2.0]
    assert r.local_position == len(data)


def test_collection_segment_count_limits(reader):
    r = reader(b"\xe2\x3f" + w.int32(0) * 63)
    assert r.read_int32_array() == []
    r = reader(b"\xe2\x40")
    with pytest.raises(VornException, match="^TinyUInt could not be read$"):
        r.read_int32_array()
    assert r.local_position == 1


@pytest.mark.parametrize("data, op", [("E3 00", "read_int32_array"), ("E4 00", "read_int32_array"),
                                      ("E2 00", "read_int64_array"), ("E2 00", "read_single_array")])
def test_collection_wrong_marker(reader, data, op):
    r = reader(h(data))
    with pytest.raises(VornException, match="^Collection could not be read$"):
        getattr(r, op)()
    assert r.local_position == 0


@pytest.mark.parametrize(
    "op, marker, error, consumed",
    [("read_int32_array", 0xE2, IndexError, 15), ("read_int64_array", 0xE4, IndexError, 15),
     ("read_single_array", 0xE6, struct.error, 19)],
)
@pytest.mark.parametrize("length", [16, 2**31 - 1])
def test_collection_segment_past_end_of_data(reader, op, marker, error, consumed, length):
    # Ten bytes of values follow a segment that claims more: no value is made
    # up for the missing bytes, and a huge claim allocates nothing for them.
    # A float is fetched (four bytes consumed) before it fails to unpack; an
    # integer cut short is not consumed.
    r = reader(w.collection(marker, [(length, b"\x01" * 10)]))
    with pytest.raises(error):
        getattr(r, op)()
    assert r.local_position == consumed


# --- skipping -------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, consumed",
    [
        ("2A", 1), ("3F", 1), ("45 61 62 63 64 65", 6), ("B7", 0), ("80 0D", 2), ("9A 01", 2),
        ("A1 01" + " 61" * 257, 259), ("E0 02 C2 03 00 00 00 01 02 03 C2 00 00 00 00", 15), ("E2 00", 2),
        ("E7 01 C2 FF FF FF FF", 7), ("D3 00 80 B5 F7 F5 7F 9F 08", 9),
    ],
)
def test_skip_vectors(reader, data, consumed):
    r = reader(h(data) + b"\x00")
    assert r.skip_object() is None
    assert r.local_position == consumed


def test_skip_passes_over_every_value_kind(reader):
    items = [
        w.tiny(5), w.boolean(True), w.symbol(VornSymbols.END_OF_SPECTRUM), w.mini(4000),
        w.string("short"), w.string("x" * 100), w.string("y" * 3000), w.string("é", form="long32"),
        *(w.fixed(k, 1) for k in ("int16", "uint16", "int32", "uint32", "int64", "uint64", "single", "double")),
        w.datetime_value(w.EPOCH_TICKS), w.int32_array([1, 2, 3], split=[1, 2]), w.int64_array([5]),
        w.single_array([1.0]), w.collection(0xE5, [b"\x00" * 3]),
    ]
    r = reader(b"".join(items) + w.symbol(VornSymbols.END_OF_SPECTRUM))
    for item in items:
        start = r.local_position
        r.skip_object()
        assert r.local_position - start == len(item)
    r.confirm_vorn_symbol(VornSymbols.END_OF_SPECTRUM)


@pytest.mark.parametrize(
    "data, error, message, consumed",
    [
        ("D0", VornException, "UnpackData: Unknown data type", 0),
        ("DF", VornException, "UnpackData: Unknown data type", 0),
        ("E8", VornException, "UnpackData: Unknown data type", 0),
        ("FF", VornException, "UnpackData: Unknown data type", 0),
        ("CC 01 00 61", VornException, "String could not be read [Position: {AbsolutePosition}]", 3),
        ("80 05", ValueError, None, 2),
        ("E2 40", VornException, "TinyUInt could not be read", 1),
        ("E2 01 C3 00 00 00 00", VornException, "Int32 could not be read", 2),
    ],
)
def test_skip_failures(reader, data, error, message, consumed):
    r = reader(h(data))
    with pytest.raises(error) as info:
        r.skip_object()
    if message:
        assert str(info.value) == message
    assert r.local_position == consumed


def test_skip_collection_with_huge_segment_only_moves_the_cursor(reader):
    r = reader(w.collection(0xE0, [(2**31 - 1, b"")]))
    r.skip_object()
    assert r.local_position == 7 + 2**31 - 1
    with pytest.raises(IndexError):
        r.read_tiny_uint()
