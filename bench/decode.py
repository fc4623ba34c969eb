"""Decoding benchmark: a synthetic run of spectra stored three ways.

Writes (with the test fixture writer) 10,000 spectra of 1,000 points each,
stored (i) plain and uncompressed, (ii) in the efficient encoding and (iii)
in the efficient m/z-compressed encoding, and measures for each:

  (a) every spectrum decoded and delivered to Python as point objects;
  (b) the same spectra walked by the multiple-window walker, with a window
      above every m/z (every point decoded and offered, none kept, so no
      point objects); (b') with a narrow window in the middle of the range,
      which keeps a few points of each spectrum;
  (c) libzstd decompression alone of the same frames (compressed files only).

Run from the repository root against a build (or the installed package):
    PYTHONPATH=build-decode/pkg .venv/bin/python bench/decode.py [--spectra N] [--points M]
"""

import argparse
import os
import random
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from vornwriter import encodings as enc  # noqa: E402

from vorn_data_access._internal._reader import QelFileReader, XicInfo  # noqa: E402
from vorn_data_access.common import ValueRange  # noqa: E402

from timing import record_frames, timed, zstd_alone  # noqa: E402

MZ_POWER = 4
A, B, C = 2.5e-9, 0.0025, 50.0  # quadratic bin calibration of the m/z-compressed run


def synthetic(spectra, points, seed=7):
    """Per spectrum: ascending m/z (scaled integers and the bin indexes of the
    calibration) and integer intensities."""
    rng = random.Random(seed)
    for _ in range(spectra):
        mz_int, bins, ints = [], [], []
        m = 1_000_000 + rng.randrange(1000)
        b = 20_000 + rng.randrange(100)
        for _ in range(points):
            m += 5_000 + rng.randrange(15_000)
            b += 1 + rng.randrange(300)
            mz_int.append(m)
            bins.append(b)
            ints.append(rng.randrange(1_000_000))
        yield mz_int, bins, ints


def write_runs(directory, spectra, points):
    """Writes the three files; returns {name: (path, offsets)}."""
    plain, efficient, compressed = [], [], []
    for mz_int, bins, ints in synthetic(spectra, points):
        plain.append(enc.spectrum_record([enc.spectrum_plain([m / 10**MZ_POWER for m in mz_int],
                                                             [float(i) for i in ints])]))
        efficient.append(enc.spectrum_record([enc.spectrum_efficient(4, mz_int, ints, MZ_POWER, 0)]))
        compressed.append(enc.spectrum_record([enc.spectrum_mz_compressed(0, A, B, C, bins, ints)]))
    runs = {}
    for name, records in (("plain", plain), ("efficient", efficient), ("mz-compressed", compressed)):
        path = Path(directory) / f"{name}.vorn"
        runs[name] = (path, enc.write_records(path, records))
    return runs


class Run:
    """The timed jobs of one stored run."""

    def __init__(self, name, path, offsets):
        self.name, self.path = name, path
        reader = QelFileReader._QelFileReader__create_instance(str(path))
        set_buffer = reader._QelFileReader__set_buffer
        read_spectrum = reader._QelFileReader__read_spectrum
        walk = reader._QelFileReader__read_spectrum_for_multiple_xic
        self.points = 0
        self.kept = 0

        def deliver():
            n = 0
            for off in offsets:
                set_buffer(off)
                n += len(read_spectrum())
            self.points = n

        # Above every m/z: each point is decoded and offered, none is kept.
        above = XicInfo._XicInfo__create_instance(ValueRange(1e6, 2e6))
        above_windows = [above]

        def walk_all():
            for off in offsets:
                set_buffer(off)
                above._XicInfo__is_break_to_read = False
                walk(above_windows)

        narrow = XicInfo._XicInfo__create_instance(ValueRange(500.0, 500.5))
        narrow_windows = [narrow]

        def walk_narrow():
            n = 0
            for off in offsets:
                set_buffer(off)
                narrow._XicInfo__is_break_to_read = False
                narrow._XicInfo__spectrum_point.clear()
                walk(narrow_windows)
                n += len(narrow._XicInfo__spectrum_point)
            self.kept = n

        jobs = {"a": deliver, "b": walk_all, "w": walk_narrow}
        if name != "plain":
            jobs["c"] = zstd_alone(record_frames(path.read_bytes(), offsets))
        self.jobs = jobs
        self.best = {k: float("inf") for k in jobs}
        deliver()
        self.above = above

    def round(self):
        for key, job in self.jobs.items():
            self.best[key] = min(self.best[key], timed(job))


def measure(spectra, points, repeat, directory=None):
    """Writes the runs and times them; returns the runs with their best times."""
    with tempfile.TemporaryDirectory() as tmp:
        directory = directory or tmp
        os.makedirs(directory, exist_ok=True)
        runs = write_runs(directory, spectra, points)
        runs = [Run(name, path, offsets) for name, (path, offsets) in runs.items()]
        # Rounds alternate between the runs, so that load from elsewhere on
        # the machine falls on all of them alike; the best of each is kept.
        for _ in range(repeat):
            for run in runs:
                run.round()
        for run in runs:
            assert run.above._XicInfo__spectrum_point == []
            run.size = run.path.stat().st_size
    return runs


def figures(quick=False):
    """The figures of bench/run.py: per stored run, decoding to point objects
    and both walks, each beside libzstd decompression of the run's frames
    (the plain run has none)."""
    spectra = 1_000 if quick else 10_000
    out = []
    for run in measure(spectra, 1_000, 3 if quick else 5):
        b, zstd = run.best, run.best.get("c")
        detail = f"{run.points / 1e6:.1f} M points, {run.size / 2**20:.1f} MiB"
        out.append(("decoding", f"{run.name}: spectra to point objects", b["a"], zstd, detail))
        out.append(("multiple-window walk", f"{run.name}: every point offered", b["b"], zstd, detail))
        out.append(("multiple-window walk", f"{run.name}: narrow window", b["w"], zstd, f"{run.kept} points kept"))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--spectra", type=int, default=10_000)
    ap.add_argument("--points", type=int, default=1_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None, help="keep the generated files here")
    args = ap.parse_args()

    t = time.perf_counter()
    runs = measure(args.spectra, args.points, args.repeat, args.dir)
    print(f"wrote and timed {args.spectra} spectra x {args.points} points in {time.perf_counter() - t:.1f} s")
    for run in runs:
        b, p = run.best, run.points
        size = run.size / 2**20
        line = (f"{run.name:14s} {size:6.1f} MiB  (a) {p / b['a'] / 1e6:6.2f} Mpoints/s ({b['a'] * 1e3:7.1f} ms)"
                f"  (b) {p / b['b'] / 1e6:7.2f} Mpoints/s ({b['b'] * 1e3:6.1f} ms)"
                f"  (b') {b['w'] * 1e3:6.1f} ms, {run.kept} kept")
        if "c" in b:
            line += f"  (c) {p / b['c'] / 1e6:7.2f} Mpoints/s ({b['c'] * 1e3:6.1f} ms)"
        print(line)
    plain = runs[0].best["a"]
    for run in runs[1:]:
        b = run.best
        print(f"{run.name:14s} (b)/(c) = {b['b'] / b['c']:5.2f}   (a) time / plain (a) time = {b['a'] / plain:5.2f}")


if __name__ == "__main__":
    main()
