"""The file header, version gate, integrity check, stored conversion options,
jump table and measurement index block, read through JumpTable, and the
index record classes."""

import datetime
import gc
import hashlib
import struct
import weakref

import pytest
import zstandard

from vorn_data_access._internal._description import FunctionDescription, MeasurementDescription
from vorn_data_access._internal._index import (
    FunctionIndex,
    JumpTable,
    MeasurementIndex,
    SpectrumIndex,
    VornInternalConversionOptions,
)
from vorn_data_access._internal._reader import QelFileReader
from vorn_data_access.exception import VornException, VornVersionException
from recordutil import field
from vornwriter import files as F
from vornwriter import records as R
from vornwriter import values as v


@pytest.fixture
def read_table(write_file):
    """Opens bytes (or a files.VornFile) and reads its jump table."""

    def make(data):
        reader = QelFileReader._QelFileReader__create_instance(write_file(data))
        return JumpTable._JumpTable__create_instance(reader)

    return make


def measurement(name, functions=()):
    return F.Measurement(R.measurement_description("h-" + name, sample_name=name), list(functions))


# --- hand-written files ------------------------------------------------------


def hand_written_3_0():
    """Every byte spelled out: header, jump table right after it at offset
    28, a measurement index block without entries."""
    frame = zstandard.ZstdCompressor().compress(b"")
    data = (
        b"\x80\x01\x80\x03" + b"\x4b#!Vorn@QEL;"
        + b"\x90\x03\x90\x00" + b"\xc1\x07\x00"   # format 3.0.7
        + b"\xc1\x00\x00"                          # option word
        + b"\x80\x04"
        + b"\x80\x0a" + b"\xc4" + struct.pack("<q", 48) + b"\xc4" + struct.pack("<q", 99)
        + b"\x80\x14" + b"\xc1\x00\x00" + b"\xc2" + struct.pack("<i", len(frame)) + frame
        + b"\x80\x15\x80\x02"
    )
    return data


def hand_written_3_6(digest_shift=21, user_info=b"abc"):
    """A format 3.6.2 file with converter 1.4.2, user info, one conversion
    option and an integrity block protecting the header bytes before it."""
    head = (
        b"\x80\x01\x80\x03" + b"\x4b#!Vorn@QEL;"
        + b"\x90\x03\x90\x06" + b"\xc1\x02\x00"     # format 3.6.2
        + b"\xc1\x01\x00"                            # option word: integrity
        + b"\x90\x01\x90\x04" + b"\xc1\x02\x00"     # converter 1.4.2
        + b"\xc1" + struct.pack("<H", len(user_info)) + user_info
        + b"\x80\x06" + b"\x06\x04" + b"\x80\x07"   # m/z accuracy power 4
    )
    protected = len(head)
    digest = hashlib.md5(user_info + head).digest()
    digest = bytes((b + digest_shift) & 0xFF for b in digest)
    head += b"\xc1\x00\x00" + b"\x90\x00" + b"\xc3" + struct.pack("<I", protected) + digest + b"\x80\x04"
    frame = zstandard.ZstdCompressor().compress(b"")
    block = b"\x80\x14\xc1\x00\x00\xc2" + struct.pack("<i", len(frame)) + frame + b"\x80\x15\x80\x02"
    return head + block + b"\x80\x0a\xc4" + struct.pack("<q", len(head)) + b"\xc4" + bytes(8)


def test_hand_written_files_read(read_table):
    t = read_table(hand_written_3_0())
    assert (field(t, "major_version"), field(t, "minor_version"), field(t, "revision_version")) == (3, 0, 7)
    assert field(t, "jump_table_position") == 28
    assert field(t, "measurement_index_position") == 48
    assert field(t, "user_def_bytes_position") == 99
    assert field(t, "num_measurements") == 0 and field(t, "measurement_index_list") == []

    data = hand_written_3_6()
    t = read_table(data)
    assert (field(t, "major_lib_version"), field(t, "minor_lib_version"), field(t, "revision_lib_version")) == (1, 4, 2)
    assert field(t, "jump_table_position") == len(data) - 20
    assert field(t.conversion_options, "mz_accuracy_power") == 4


def test_conversion_options_is_a_field_callers_may_replace(read_table):
    """The table's one public field: any object may be stored, and deleting
    it leaves it unset, as in a file older than format 3.3."""
    t = read_table(hand_written_3_6())
    stored = t.conversion_options
    for value in (None, 2.5, stored, t):
        t.conversion_options = value
        assert t.conversion_options is value
    del t.conversion_options
    for _ in range(2):
        with pytest.raises(AttributeError, match="conversion_options"):
            t.conversion_options
        with pytest.raises(AttributeError, match="conversion_options"):
            del t.conversion_options
    old = read_table(hand_written_3_0())
    old.conversion_options = stored
    assert old.conversion_options is stored


def test_a_table_holding_itself_is_collected(read_table):
    class Holder:
        pass

    t, h = read_table(hand_written_3_6()), Holder()
    h.table, t.conversion_options = t, h
    ref = weakref.ref(h)
    del t, h
    gc.collect()
    assert ref() is None


def test_digest_shift_is_part_of_the_check(read_table):
    with pytest.raises(VornException, match="^File is corrupted$"):
        read_table(hand_written_3_6(digest_shift=20))


# --- version layouts -----------------------------------------------------------


LAYOUTS = [
    # version, has converter version and options, has user info, late jump table
    ((2, 9, 0), False, False, False),
    ((3, 0, 0), False, False, False),
    ((3, 1, 0), False, True, False),
    ((3, 2, 5), False, True, False),
    ((3, 3, 0), True, True, True),
    ((3, 5, 1), True, True, True),
    ((3, 6, 2), True, True, True),
]


# An integrity block needs the user information section (3.1 and later).
@pytest.mark.parametrize("version,late,user_info,late_jump_table,integrity", [
    (*layout, integrity) for layout in LAYOUTS for integrity in (False, True) if layout[2] or not integrity
])
def test_every_version_layout_reads(read_table, version, late, user_info, late_jump_table, integrity):
    f = F.VornFile(version=version, converter=(2, 7, 300), user_info=b"\x00\xffinfo",
                   integrity=F.Integrity() if integrity else None,
                   measurements=[measurement("A"), measurement("B")])
    data = f.build()
    t = read_table(data)
    assert (field(t, "major_version"), field(t, "minor_version"), field(t, "revision_version")) == version
    lib = (field(t, "major_lib_version"), field(t, "minor_lib_version"), field(t, "revision_lib_version"))
    assert lib == ((2, 7, 300) if late else (0, 0, 0))
    if late:
        assert isinstance(t.conversion_options, VornInternalConversionOptions)
    else:
        with pytest.raises(AttributeError):
            t.conversion_options
    header, _ = f.header()
    assert field(t, "jump_table_position") == (len(data) - 20 if late_jump_table else len(header))
    entries = field(t, "measurement_index_list")
    assert field(t, "num_measurements") == 2 and len(entries) == 2
    names = [field(field(e, "measurement_description"), "sample_name") for e in entries]
    assert names == ["A", "B"]


# --- header failures -----------------------------------------------------------


def header_with(text=None, version=(3, 6, 0), first=None):
    f = F.VornFile(version=version, header_text=text, measurements=[measurement("A")])
    data = f.build()
    if first is not None:
        data = first + data[2:]
    return data


@pytest.mark.parametrize("data,error,message", [
    (header_with(text=v.string("#!Vorn@QEL; ")), VornException, "Vorn header is not correct"),
    (header_with(text=v.string("#!vorn@qel;")), VornException, "Vorn header is not correct"),
    (header_with(text=v.string("#!Vorn@QEL")), VornException, "Vorn header is not correct"),
    # A value that is no string reads as the empty text.
    (header_with(text=v.uint16(5)), VornException, "Vorn header is not correct"),
    # The medium form holds the right text too.
    (header_with(text=v.string("#!Vorn@QEL;", form="medium")), None, None),
    (header_with(first=v.symbol(2)), VornException, "Vorn symbol error"),
    (header_with(text=v.string("#!Vorn@QEL;") + b"", version=(3, 6, 0))[:16] + v.uint16(3)
     + header_with()[18:], VornException, "MiniUInt could not be read"),
    (header_with(version=(3, 7, 0)), VornVersionException, "Unsupported Version: 3.7.0. Please update Vorn API."),
    (header_with(version=(4, 0, 65535)), VornVersionException,
     "Unsupported Version: 4.0.65535. Please update Vorn API."),
    (header_with(version=(3, 4095, 1)), VornVersionException,
     "Unsupported Version: 3.4095.1. Please update Vorn API."),
    (header_with(version=(3, 6, 500)), None, None),
    (header_with(version=(0, 4095, 0)), None, None),
])
def test_header_checks(read_table, data, error, message):
    if error is None:
        read_table(data)
        return
    with pytest.raises(error) as info:
        read_table(data)
    assert str(info.value) == message
    assert type(info.value) is error  # VornVersionException is no VornException


@pytest.mark.parametrize("version,handed", [((3, 7, 0), False), ((3, 6, 9), True), ((2, 40, 1), True)])
def test_reader_learns_the_version_only_past_the_gate(write_file, version, handed):
    reader = QelFileReader._QelFileReader__create_instance(write_file(header_with(version=version)))
    try:
        JumpTable._JumpTable__create_instance(reader)
    except VornVersionException:
        assert not handed
    if handed:
        assert (reader._QelFileReader__major_version, reader._QelFileReader__minor_version,
                reader._QelFileReader__revision_version) == version
    else:
        with pytest.raises(AttributeError):
            reader._QelFileReader__major_version


def test_option_word(read_table):
    # Bit 0 on a file without user info: corrupted before any field is read.
    f = F.VornFile(version=(3, 0, 0), option_word=1, measurements=[measurement("A")])
    with pytest.raises(VornException, match="^File is corrupted$"):
        read_table(f)
    # The other bits are not looked at.
    f = F.VornFile(version=(3, 6, 0), option_word=0xFFFE, measurements=[measurement("A")])
    assert field(read_table(f), "num_measurements") == 1


# --- integrity -------------------------------------------------------------------


def corrupt(data, offset):
    data = bytearray(data)
    data[offset] ^= 0x01
    return bytes(data)


def test_integrity_digest_covers_user_info_and_range(read_table):
    f = F.VornFile(user_info=b"user", integrity=F.Integrity(), measurements=[measurement("A")])
    data = f.build()
    read_table(data)
    at = f.header()[1]
    # A flip in the user info, in the protected range (an option bit that is
    # otherwise ignored), or in the digest.
    user_info_at = data.index(b"user")
    for offset in (user_info_at, 25, at + 10, at + 25):
        with pytest.raises(VornException, match="^File is corrupted$"):
            read_table(corrupt(data, offset))
    # Bytes outside the range are not covered.
    read_table(corrupt(data, len(data) - 1))  # the unused user-defined position


# in_range: whether the option word's high byte and the converter revision's
# low byte lie in the protected range.
@pytest.mark.parametrize("user_info,start,size,in_range", [
    (b"", None, None, (True, True)),         # digest of the range alone
    (b"only-info", 0, 0, (False, False)),    # digest of the user info alone
    (b"info", 30, 7, (False, True)),         # a range inside the header
])
def test_integrity_ranges(read_table, user_info, start, size, in_range):
    f = F.VornFile(user_info=user_info, integrity=F.Integrity(start=start, size=size),
                   measurements=[measurement("A")])
    data = f.build()
    t = read_table(data)
    assert (field(t, "major_version"), field(t, "minor_version"), field(t, "revision_version")) == f.version
    lib = (field(t, "major_lib_version"), field(t, "minor_lib_version"), field(t, "revision_lib_version"))
    assert lib == f.converter
    assert field(t, "jump_table_position") == len(data) - 20
    entries = field(t, "measurement_index_list")
    assert field(t, "num_measurements") == 1
    assert [field(field(e, "measurement_description"), "sample_name") for e in entries] == ["A"]

    # The digest covers the user info and the protected range, and no other
    # byte. Probes that a flip leaves readable: the high byte of the option
    # word (ignored bits), the low byte of the converter revision, the first
    # byte of the user info.
    header, integrity_at = f.header()
    lo, hi = (0, integrity_at) if start is None else (start, start + size)
    word_high = len(v.symbol(F.START_OF_VORN) + v.symbol(F.BEGIN_OF_VORN_DESCRIPTION) + v.string(F.HEADER_TEXT)
                    + v.mini(f.version[0]) + v.mini(f.version[1]) + v.uint16(f.version[2])) + 2
    revision_low = word_high + 1 + len(v.mini(f.converter[0]) + v.mini(f.converter[1])) + 1
    info_at = header.index(v.uint16(len(user_info)) + user_info) + 3
    probes = [word_high, revision_low] + ([info_at] if user_info else [])
    for offset in probes:
        covered = lo <= offset < hi or info_at <= offset < info_at + len(user_info)
        if covered:
            with pytest.raises(VornException, match="^File is corrupted$"):
                read_table(corrupt(data, offset))
        else:
            read_table(corrupt(data, offset))
    assert tuple(lo <= offset < hi for offset in probes[:2]) == in_range


def test_integrity_digest_without_user_info_fails(read_table):
    at_file = F.VornFile(user_info=b"user", integrity=F.Integrity(), measurements=[measurement("A")])
    data = bytearray(at_file.build())
    at = at_file.header()[1]
    # The right shifted digest of the range alone, leaving the user info out.
    data[at + 10:at + 26] = F.shifted_md5(bytes(data[:at]), 10 + 3 + 6 + 0)
    with pytest.raises(VornException, match="^File is corrupted$"):
        read_table(bytes(data))


@pytest.mark.parametrize("revision,error", [(236, None), (237, ValueError)])
def test_integrity_shift_must_fit_a_byte(read_table, revision, error):
    f = F.VornFile(version=(3, 6, revision), user_info=b"u", integrity=F.Integrity(shift=255 if error is None else 0),
                   measurements=[measurement("A")])
    if error is None:
        read_table(f)
    else:
        with pytest.raises(ValueError) as info:
            read_table(f)
        assert not isinstance(info.value, VornException)


@pytest.mark.parametrize("start,size", [
    (0, 0xFFFFFFFF),   # far longer than the file: digested without reserving it
    (10, 10**6),
    (4095, 1),         # starts beyond the end of a small file
])
def test_integrity_range_outside_the_file_with_a_wrong_digest(read_table, start, size):
    f = F.VornFile(user_info=b"u", integrity=F.Integrity(start=start, size=size, digest=bytes(16)),
                   measurements=[measurement("A")])
    with pytest.raises(VornException, match="^File is corrupted$"):
        read_table(f)


@pytest.mark.parametrize("past_the_end", [1, 10**6, 0xFFFFFFFF])
def test_integrity_range_reaching_past_the_end_of_the_file(read_table, past_the_end):
    """The digest covers the bytes of the range that exist: a file whose
    digest matches them opens, and a changed byte among them is caught."""
    f = F.VornFile(user_info=b"u", integrity=F.Integrity(), measurements=[measurement("A")])
    start = f.header()[1] + 26  # from the closing symbol to the end of the file
    size = len(f.build()) - start
    size = min(size + past_the_end, 0xFFFFFFFF)
    f.integrity = F.Integrity(start=start, size=size)
    data = f.build()
    assert data[f.header()[1] + 10:f.header()[1] + 26] == F.shifted_md5(b"u" + data[start:], 10 + 3 + 6 + 0)
    assert field(read_table(data), "num_measurements") == 1
    with pytest.raises(VornException, match="^File is corrupted$"):
        read_table(corrupt(data, len(data) - 1))


def test_integrity_range_starting_outside_the_file(read_table):
    """A start outside the file does not move the reader: the range is read
    from the byte after the stored digest."""
    f = F.VornFile(user_info=b"u", integrity=F.Integrity(start=4095, size=5, digest=bytes(16)),
                   measurements=[measurement("A")])
    data = bytearray(f.build())
    assert len(data) < 4095
    at = f.header()[1]
    data[at + 10:at + 26] = F.shifted_md5(b"u" + bytes(data[at + 26:at + 31]), 10 + 3 + 6 + 0)
    assert field(read_table(bytes(data)), "num_measurements") == 1


def test_integrity_shift_is_checked_before_the_digest_is_compared(read_table):
    """A range reaching past the end of the file with a digest that does not
    match: the shift that does not fit a byte fails first."""
    f = F.VornFile(version=(3, 6, 237), user_info=b"u", integrity=F.Integrity(start=0, size=10**6, digest=bytes(16)),
                   measurements=[measurement("A")])
    with pytest.raises(ValueError) as info:
        read_table(f)
    assert not isinstance(info.value, VornException)


def test_stored_digest_cut_short_by_the_end_of_the_file(read_table):
    f = F.VornFile(user_info=b"u", integrity=F.Integrity(), measurements=[measurement("A")])
    data = f.build()
    at = f.header()[1]
    with pytest.raises(VornException, match="^File is corrupted$"):
        read_table(data[:at + 10 + 8])


def test_file_ending_right_after_the_digest(read_table):
    """A file cut right after a matching digest has no closing symbol and no
    jump table. The reader may not read on from the end of the protected
    range instead, where this file's user info holds a closing symbol, a jump
    table and a measurement index block of their own."""
    head = 26 + 3  # a 3.2 header up to its user info
    fake = v.symbol(F.END_OF_VORN_DESCRIPTION) + F.jump_table(head + 22) + F.measurement_index_block([])
    f = F.VornFile(version=(3, 2, 0), user_info=fake, integrity=F.Integrity(start=0, size=head))
    data = f.build()
    assert data[head:head + len(fake)] == fake
    read_table(data)  # whole, the file opens
    with pytest.raises(IndexError):
        read_table(data[:f.header()[1] + 26])


# --- stored conversion options ----------------------------------------------------

OPTION_FIELDS = ["desired_analysis_type_id", "keep_only_ms1", "keep_profile_spectra",
                 "desired_quan_analysis_type_id", "keep_last_ms_function_in_mse", "mz_accuracy_power",
                 "rt_accuracy_power", "ms_intensity_accuracy_power", "dad_intensity_accuracy_power",
                 "analog_intensity_accuracy_power", "use_specified_chromatogram_intensity_precision"]
DEFAULTS = dict(zip(OPTION_FIELDS, [None, False, False, None, False, 5, 5, 0, 0, 0, False]))


def options_of(read_table, version, *props):
    f = F.VornFile(version=version, options=F.conversion_options(*props), measurements=[measurement("A")])
    opts = read_table(f).conversion_options
    return {name: field(opts, name) for name in OPTION_FIELDS}


@pytest.mark.parametrize("version,props,changes", [
    ((3, 3, 0), [], {"use_specified_chromatogram_intensity_precision": True}),
    ((3, 5, 9), [], {"use_specified_chromatogram_intensity_precision": True}),
    ((3, 6, 0), [], {}),
    ((3, 5, 0), [v.tiny(11) + v.boolean(False)], {}),
    ((3, 6, 0), [v.tiny(11) + v.boolean(True)], {"use_specified_chromatogram_intensity_precision": True}),
    # Flags without values, one after the other.
    ((3, 6, 0), [v.tiny(2), v.tiny(3)], {"keep_only_ms1": True, "keep_profile_spectra": True}),
    # An unknown id has its value skipped; later ids are read.
    ((3, 6, 0), [v.tiny(12) + v.double(1.5), v.tiny(6) + v.tiny(3)], {"mz_accuracy_power": 3}),
    ((3, 6, 0), [v.tiny(0) + v.string("x"), v.tiny(55) + v.int64(7)], {}),
    # A repeated id keeps its last value.
    ((3, 6, 0), [v.tiny(6) + v.tiny(2), v.tiny(6) + v.tiny(9)], {"mz_accuracy_power": 9}),
    ((3, 6, 0), [v.tiny(1) + v.tiny(3), v.tiny(4) + v.mini(4095), v.tiny(5) + v.boolean(True),
                 v.tiny(7) + v.tiny(1), v.tiny(8) + v.tiny(2), v.tiny(9) + v.tiny(63), v.tiny(10) + v.tiny(0)],
     {"desired_analysis_type_id": 3, "desired_quan_analysis_type_id": 4095, "keep_last_ms_function_in_mse": True,
      "rt_accuracy_power": 1, "ms_intensity_accuracy_power": 2, "dad_intensity_accuracy_power": 63,
      "analog_intensity_accuracy_power": 0}),
])
def test_conversion_options(read_table, version, props, changes):
    assert options_of(read_table, version, *props) == {**DEFAULTS, **changes}


@pytest.mark.parametrize("props,message", [
    ([v.tiny(6) + v.double(4.0)], "TinyUInt could not be read"),
    ([v.tiny(4) + v.tiny(1)], "MiniUInt could not be read"),
    ([v.tiny(5) + v.string("yes")], "Boolean could not be read"),
    ([v.tiny(20) + b"\xd0"], "UnpackData: Unknown data type"),
    # A boolean byte ends the property list; the closing symbol is missing.
    ([b"\x3f"], "Vorn symbol could not be read"),
])
def test_conversion_option_failures(read_table, props, message):
    with pytest.raises(VornException) as info:
        options_of(read_table, (3, 6, 0), *props)
    assert str(info.value) == message


def test_conversion_options_closing_symbol(read_table):
    f = F.VornFile(options=v.symbol(6) + v.symbol(4), measurements=[measurement("A")])
    with pytest.raises(VornException, match="^Vorn symbol error$"):
        read_table(f)


# --- measurement index block -----------------------------------------------------


def index_file(block_of_entries, **kw):
    """A 3.6 file whose measurement index block is made by
    `block_of_entries(position of the block)`."""
    f = F.VornFile(measurements=[], **kw)
    head, _ = f.header()
    f.measurement_index = block_of_entries(len(head))
    return f


def entry(name, position=1234):
    return position, R.measurement_description("h", sample_name=name)


@pytest.mark.parametrize("kw,names", [
    ({}, []),
    ({"wide_count": True}, ["a", "b"]),
    ({"trailing": b"\x80\x80 anything after the last entry"}, ["a"]),
])
def test_measurement_index_block(read_table, kw, names):
    f = index_file(lambda at: F.measurement_index_block([entry(n, 100 + i) for i, n in enumerate(names)], **kw))
    t = read_table(f)
    entries = field(t, "measurement_index_list")
    assert field(t, "num_measurements") == len(names)
    assert [field(field(e, "measurement_description"), "sample_name") for e in entries] == names
    assert [field(e, "position") for e in entries] == [100 + i for i in range(len(names))]
    assert all(isinstance(e, MeasurementIndex) for e in entries)


@pytest.mark.parametrize("make,error,message", [
    # A count the block's data cannot hold.
    (lambda at: F.measurement_index_block([entry("a")], stored_count=2), VornException,
     "Measurement index block holds 1 of its 2 entries"),
    (lambda at: F.measurement_index_block([], stored_count=0xFFFFFFFF, wide_count=True), VornException,
     "Measurement index block holds 0 of its 4294967295 entries"),
    (lambda at: F.measurement_index_block([entry("a")])[:-2] + v.symbol(4), VornException, "Vorn symbol error"),
    (lambda at: F.measurement_index_block([entry("a")])[:-4] + v.symbol(2) + v.symbol(21), VornException,
     "Vorn symbol error"),
    (lambda at: v.symbol(21) + F.measurement_index_block([])[2:], VornException, "Vorn symbol error"),
    (lambda at: v.symbol(20) + v.int32(1) + v.int64(0), VornException, "UInt16/UInt32 could not be read"),
])
def test_measurement_index_block_failures(read_table, make, error, message):
    with pytest.raises(error) as info:
        read_table(index_file(make))
    assert str(info.value) == message


def test_measurement_index_frame_that_does_not_decompress(read_table):
    f = index_file(lambda at: F.measurement_index_block([entry("a")], frame=b"\x28\xb5\x2f\xfd broken"))
    with pytest.raises(Exception) as info:
        read_table(f)
    assert type(info.value).__name__ == "ZstdError"


@pytest.mark.parametrize("position", [-1, -(2**63), 10**9, "end"])
def test_measurement_index_position_outside_the_file(read_table, position):
    f = F.VornFile(measurements=[measurement("A")])
    size = len(f.build())
    f.measurement_index_position = size if position == "end" else position
    with pytest.raises(VornException, match="^Measurement index position -?[0-9]+ is outside the file$"):
        read_table(f)


def test_old_layout_measurement_index_after_the_jump_table(read_table):
    """Before 3.3 the jump table follows the header: a jump table pointing at
    itself is a wrong symbol, not a hang or a misread."""
    f = F.VornFile(version=(3, 2, 0), measurements=[measurement("A")])
    f.measurement_index_position = len(f.header()[0])
    with pytest.raises(VornException, match="^Vorn symbol error$"):
        read_table(f)


# --- record classes ------------------------------------------------------------------


@pytest.mark.parametrize("cls", [JumpTable, MeasurementIndex, FunctionIndex, SpectrumIndex,
                                 VornInternalConversionOptions])
def test_construction_is_refused(cls):
    with pytest.raises(Exception) as info:
        cls()
    assert type(info.value) is Exception and str(info.value) == "Inaccessible due to protection level"
    with pytest.raises(TypeError):
        cls(1)


def test_class_constants():
    assert JumpTable._JumpTable__current_major == 3
    assert JumpTable._JumpTable__current_minor == 6


def test_new_conversion_options_have_the_defaults():
    opts = VornInternalConversionOptions._VornInternalConversionOptions__create_instance()
    assert {name: field(opts, name) for name in OPTION_FIELDS} == DEFAULTS


def reader_at(write_file, appended):
    """A reader standing at the start of `appended`, bytes put after a file of
    format 3.2 (whose jump table follows the header, so bytes can be
    appended), with the jump table read (it sets the format version). Also
    the file's length."""
    data = F.VornFile(version=(3, 2, 0), measurements=[measurement("A")]).build() + appended
    reader = QelFileReader._QelFileReader__create_instance(write_file(data))
    JumpTable._JumpTable__create_instance(reader)
    reader._QelFileReader__set_buffer(len(data) - len(appended))
    return reader, len(data)


def test_index_record_factories_read_where_the_reader_stands(write_file):
    """FunctionIndex and SpectrumIndex store their position unchanged and read
    their description at the reader's cursor; MeasurementIndex reads its
    position and description from there."""
    fn = R.function_description(True, R.qual_description(detector_type=2))
    spectrum = R.spectrum_description(retention_time=1.25)
    meas = v.int64(-5) + R.measurement_description("hh", sample_id="X")
    reader, end = reader_at(write_file, fn + spectrum + meas)

    fi = FunctionIndex._FunctionIndex__create_instance(reader, 987654321)
    assert field(fi, "position") == 987654321 and field(fi, "reader") is reader
    assert isinstance(field(fi, "function_description"), FunctionDescription)
    desc = field(fi, "function_description")
    assert field(field(desc, "qual_description"), "detector_type").name == "DAD"

    si = SpectrumIndex._SpectrumIndex__create_instance(reader, -3, 7)
    assert field(si, "position") == -3 and field(si, "profile_position") == 0
    sd = field(si, "spectrum_description")
    assert field(sd, "index") == 7 and field(sd, "retention_time") == 1.25
    si._SpectrumIndex__set_profile_position(4242)
    assert field(si, "profile_position") == 4242

    mi = MeasurementIndex._MeasurementIndex__create_instance(reader)
    assert field(mi, "position") == -5
    assert isinstance(field(mi, "measurement_description"), MeasurementDescription)
    assert field(field(mi, "measurement_description"), "sample_id") == "X"
    assert reader._QelFileReader__get_absolute_position() == end


def test_measurement_index_read_again_keeps_its_dictionary(write_file):
    """A measurement index read again refreshes its description as the
    description's own read does: a dictionary taken before gets the entries."""
    first = v.int64(11) + R.measurement_description("h1", supplemental_properties={"A": "1"})
    second = v.int64(22) + R.measurement_description("h2", supplemental_properties={"B": "2"})
    reader, _ = reader_at(write_file, first + second)

    mi = MeasurementIndex._MeasurementIndex__create_instance(reader)
    desc = field(mi, "measurement_description")
    props = field(desc, "supplemental_properties")
    assert props == {"A": "1"}
    mi._MeasurementIndex__read()
    assert field(mi, "position") == 22 and field(desc, "hash") == "h2"
    assert field(desc, "supplemental_properties") is props
    assert props == {"A": "1", "B": "2"}


@pytest.mark.parametrize("tail, error, kept", [
    (b"", IndexError, True),                      # fails on the leading position: the description is not reached
    (v.int64(22) + b"\x00", VornException, False),  # fails inside the description: its fields are read anew
])
def test_measurement_index_read_failure_and_the_field_objects(write_file, tail, error, kept):
    moment = datetime.datetime(2024, 5, 17, 13, 45, 30)
    first = v.int64(11) + R.measurement_description("h1", measurement_date_time=moment)
    reader, _ = reader_at(write_file, first + tail)
    mi = MeasurementIndex._MeasurementIndex__create_instance(reader)
    desc = field(mi, "measurement_description")
    when = field(desc, "measurement_date_time")
    with pytest.raises(error):
        mi._MeasurementIndex__read()
    assert field(mi, "position") == 11
    again = field(desc, "measurement_date_time")
    assert again == moment
    assert (again is when) is kept
