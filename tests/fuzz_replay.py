"""Replays a fuzzer input (see fuzz/reader_fuzzer.cpp) through the Python
surface: the same target on the same bytes, with the same checks: only the
package's ordinary errors, and after each one a reader that reads on.

    python tests/fuzz_replay.py FILE...    prints "ok" when every input passes
"""
import math
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from sanitizer import limit_address_space  # noqa: E402

MEMORY = 512 << 20
limit_address_space(MEMORY)

from damage import FILE_ERRORS, FUZZ_FILE, Walk  # noqa: E402
from recordutil import read_record  # noqa: E402

from vorn_data_access._internal import _description as D  # noqa: E402
from vorn_data_access._internal._reader import IntegerBitConverter, QelFileReader, XicInfo  # noqa: E402
from vorn_data_access._internal._index import VornInternalConversionOptions as Options  # noqa: E402
from vorn_data_access.common import ValueRange  # noqa: E402

LEAD = 262144 - 64
VALUE_OPS = ["is_tiny_uint", "read_tiny_uint", "read_bool", "read_vorn_symbol", "read_mini_uint", "read_int16",
             "read_uint16", "read_int32", "read_uint32", "read_uint16_or_32", "read_int64", "read_uint64",
             "read_single", "read_double", "read_datetime", "read_string", "read_int32_array",
             "read_int64_array", "read_single_array", "skip_object", "skip_collection",
             "set_decompressed_buffer", "reset_decompressed_buffer"]


def call(reader, name, *args):
    return getattr(reader, "_QelFileReader__" + name)(*args)


def recovered(reader):
    call(reader, "set_buffer", 0)
    call(reader, "get_bytes", 16)


def attempt(reader, step):
    try:
        step()
        return True
    except FILE_ERRORS:
        recovered(reader)
        return False


def walk_file(path, data, tail=0):
    path.write_bytes(data + b"\x3e" * tail)
    Walk(FUZZ_FILE).path(path)


def axis(choice):
    return [[], [254.0], [200.0, 210.0, 220.0], [190.0 + i * 0.5 for i in range(600)]][choice % 4]


def windows(choice):
    inf, nan = math.inf, math.nan
    table = [[(-inf, inf, -inf)], [(100.0, 200.0, 0.0), (150.0, 300.0, 10.0), (1e6, 2e6, 0.0)],
             [(nan, 5.0, 0.0), (0.5, 0.5, nan)], []][choice % 4]
    out = []
    for lo, hi, minimum in table:
        info = XicInfo._XicInfo__create_instance(ValueRange(lo, hi))
        info._XicInfo__minimum_intensity = minimum
        out.append(info)
    return out


def direct(path, body, data):
    if not data:
        return
    options, data = data[0], data[1:]
    start = LEAD if options & 0x80 else 0
    path.write_bytes(b"\x3e" * start + data)
    reader = QelFileReader._QelFileReader__create_instance(str(path))
    call(reader, "set_buffer", start)
    body(reader, options, start, data)


def records(reader, start, decode):
    call(reader, "set_buffer", start)
    size = call(reader, "get_file_channel_size")
    for _ in range(64):
        before = call(reader, "get_absolute_position")
        if before >= size or not attempt(reader, decode) or call(reader, "get_absolute_position") <= before:
            return


def decode_records(reader, options, start, data):
    wl, w = axis(options >> 2), windows(options >> 4)
    kind = options & 3
    one = [lambda: call(reader, "read_spectrum"), lambda: call(reader, "read_chromatogram"),
           lambda: call(reader, "read_dad_spectrum", wl), lambda: call(reader, "get_dad_intensities")][kind]
    records(reader, start, one)
    records(reader, start, lambda: call(reader, "read_spectrum_for_multiple_xic", w))
    records(reader, start, lambda: call(reader, "read_dad_spectrum_for_multiple_xic", w, wl))


def decode_payloads(reader, options, start, data):
    name = ["read_zstd_efficient_spectrum", "read_efficient_mz_compressed_spectrum",
            "read_efficient_sciex_spectrum", "read_efficient_agilent_spectrum"][options & 3]

    def one():
        call(reader, "set_decompressed_buffer")
        call(reader, name)
        call(reader, "reset_decompressed_buffer")
    records(reader, start, one)


def read_descriptions(reader, options, start, data):
    call(reader, "set_version", 3, (options >> 3) % 7, 0)
    kind = options % 6
    if kind == 5:
        def one():
            Options._VornInternalConversionOptions__create_instance()._VornInternalConversionOptions__read(reader)
    else:
        cls = [D.MeasurementDescription, D.FunctionDescription, D.InternalSpectrumDescription,
               D.InternalAcquisitionCondition, D.InternalAcquisitionCoreCondition][kind]

        def one():
            read_record(cls, reader)
    records(reader, start, one)


def read_values(reader, options, start, data):
    ops = 0
    while ops < len(data) and ops < 32 and data[ops] != 0xFF:
        ops += 1
    call(reader, "set_buffer", start + ops)
    for op in data[:ops]:
        k = op % 28
        if k < len(VALUE_OPS):
            attempt(reader, lambda: call(reader, VALUE_OPS[k]))
        elif k == 23:
            attempt(reader, lambda: call(reader, "read_float_array", op >> 3))
        elif k == 25:
            attempt(reader, lambda: call(reader, "set_buffer", start + op, 1 << 20 if op & 0x20 else 0,
                                         bool(op & 0x40)))
        elif k == 26:
            attempt(reader, lambda: call(reader, "ensure_buffer", op << 12))
        elif k == 27:
            attempt(reader, lambda: call(reader, "skip_bytes", op - 200))


def walk_large_file(path, data):
    walk_file(path, data, 3 * 262144 // 2)


def bit_fields(path, data):
    if len(data) < 5:
        return
    length = int.from_bytes(data[:1], "little", signed=True)
    offset = int.from_bytes(data[1:5], "little", signed=True)
    converter = IntegerBitConverter(length)
    try:
        converter._IntegerBitConverter__get_int(bytes(data[5:]), offset)
        if len(data) > 5:
            converter._IntegerBitConverter__get_int(data[5], offset)
    except (ValueError, IndexError, OverflowError):
        pass


TARGETS = [walk_file, decode_records, decode_payloads, read_descriptions, read_values, walk_large_file, bit_fields]
# Targets that take the bytes as they are (the others read an options byte first).
WHOLE_INPUT = (walk_file, walk_large_file, bit_fields)


def replay(data, directory):
    path = Path(directory) / "input.vorn"
    target = TARGETS[data[0] % len(TARGETS)]
    if target in WHOLE_INPUT:
        target(path, data[1:])
    else:
        direct(path, target, data[1:])


def main(paths):
    fds = len(os.listdir("/proc/self/fd"))
    with tempfile.TemporaryDirectory() as directory:
        for p in paths:
            replay(Path(p).read_bytes(), directory)
    assert len(os.listdir("/proc/self/fd")) == fds, "a file stayed open"
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1:])
