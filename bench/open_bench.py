"""How long VornFile(path) takes, as the file grows and as its index grows.

    PYTHONPATH=<build>/pkg python bench/open_bench.py [--quick]

Opening reads the header, the jump table at the end of the file and the
measurement index block, so its cost should follow the number of
measurements, not the size of the file. Files are written with the test
suite's fixture writer; the bulk of a large file is a hole in a sparse file.
Prints one row per file: size, measurements, median time of one open and
close, the ratio to the first row of its series, and libzstd decompression of
the file's measurement index frame with the ratio of opening to it.
"""
import datetime
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from vornwriter import files as F  # noqa: E402
from vornwriter import records as R  # noqa: E402

import zstandard  # noqa: E402

from vorn_data_access.access import VornFile  # noqa: E402


def measurement(i):
    desc = R.measurement_description(
        "%012x" % i, sample_name="sample %d" % i, sample_id="ID-%d" % i, acquisition_method_file_name="method.m",
        injection_volume=2.0, instrument_product_name="demo instrument", instrument_manufacturer=1,
        measurement_date_time=datetime.datetime(2024, 1, 1, 12, 0, 0), supplemental_properties={"k": "v"})
    fn = R.function_description(True, R.qual_description(detector_type=1))
    return F.Measurement(desc, [F.Function(fn), F.Function(fn)])


def time_open(path, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        vf = VornFile(path)
        vf.close()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def index_frame(path):
    """The Zstandard frame of the measurement index block, found through the
    jump table in the last 20 bytes of the file."""
    with open(path, "rb") as fh:
        fh.seek(-20, os.SEEK_END)
        table = fh.read(20)
        assert table[2] == 0xC4
        fh.seek(int.from_bytes(table[3:11], "little"))
        head = fh.read(2 + 5 + 5)
        at = 2 + (3 if head[2] == 0xC1 else 5)
        assert head[at] == 0xC2
        length = int.from_bytes(head[at + 1:at + 5], "little")
        fh.seek(fh.tell() - len(head) + at + 5)
        return fh.read(length)


def time_zstd(frame, repeat):
    decompress = zstandard.ZstdDecompressor().decompress
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        decompress(frame)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def measure(rows, repeat):
    """(file bytes, measurements, open time, libzstd time of the index frame)
    per row of (gap, measurement count)."""
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, (gap, count) in enumerate(rows):
            path = str(Path(tmp) / ("f%d.vorn" % i))
            size = F.VornFile(user_info=b"bench", integrity=F.Integrity(), gap=gap,
                              measurements=[measurement(k) for k in range(count)]).write(path)
            out.append((size, count, time_open(path, repeat), time_zstd(index_frame(path), repeat)))
            os.unlink(path)
    return out


def figures(quick=False):
    """The figures of bench/run.py: opening and closing a file, beside libzstd
    decompression of its measurement index frame."""
    repeat = 20 if quick else 200
    out = []
    for size, count, t, z in measure([(gap, 10) for gap in (0, 256 << 20)] + [(64 << 20, 1000)], repeat):
        out.append(("opening a file", "%d measurements, %d MiB" % (count, size >> 20), t, z,
                     "median of %d" % repeat))
    return out


def series(title, rows, repeat):
    print(title)
    print("%14s %13s %12s %8s %12s %8s" % ("file bytes", "measurements", "open (us)", "ratio", "zstd (us)",
                                           "/zstd"))
    first = None
    for size, count, t, z in measure(rows, repeat):
        first = first or t
        print("%14d %13d %12.1f %8.2f %12.1f %8.1f" % (size, count, t * 1e6, t / first, z * 1e6, t / z))
    print()


def main(argv):
    quick = "--quick" in argv
    repeat = 20 if quick else 200
    sizes = [0, 1 << 20, 16 << 20, 256 << 20] + ([] if quick else [4 << 30])
    series("Growing file, fixed index (10 measurements):", [(gap, 10) for gap in sizes], repeat)
    counts = [10, 100, 1000] + ([] if quick else [10000])
    series("Growing index, 64 MiB file:", [(64 << 20, n) for n in counts], max(3, repeat // 10))


if __name__ == "__main__":
    main(sys.argv)
