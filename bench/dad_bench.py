"""Diode-array benchmark: a DAD run of compressed spectra over a wavelength
axis, read through the public API.

Writes (with the test fixture writer) one data file holding a DAD function of
10,000 spectra of 500 wavelengths each, the intensities stored as scaled
32-bit integers in one efficient Zstandard segment per spectrum, and times:

  (a) DADAnalysis.get_chromatogram over a wide window (all but 20
      wavelengths at either end of the axis), and (a') over a narrow one
      (10 wavelengths in the middle);
  (b) DADAnalysis.get_max_plot over the same windows, tolerance 2 nm;
  (c) libzstd decompression alone of the same frames, one call per frame
      with a reused context, as the figures of bench/decode.py (each call
      also makes a bytes object of its output).

Run from the repository root against a build (or the installed package):
    PYTHONPATH=build-dad/pkg .venv/bin/python bench/dad_bench.py [--spectra N] [--wavelengths M]
"""

import argparse
import math
import os
import random
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from vornwriter import analyses as A  # noqa: E402
from vornwriter import dad as D  # noqa: E402

from vorn_data_access.access import VornFile  # noqa: E402
from vorn_data_access.common import ValueRange  # noqa: E402

from timing import record_frames, timed, zstd_alone  # noqa: E402

POWER = 3  # intensities stored as mAU * 1000


def synthetic(spectra, wavelengths, seed=11):
    """Per spectrum: a smooth absorbance over the axis (two bands whose height
    follows an elution peak) plus noise, in mAU."""
    rng = random.Random(seed)
    for i in range(spectra):
        height = 800.0 * math.exp(-((i - spectra / 2) / (spectra / 8)) ** 2)
        yield [round(height * (math.exp(-((k - 120) / 30) ** 2) + 0.6 * math.exp(-((k - 330) / 45) ** 2))
                     + rng.uniform(0, 2), 3)
               for k in range(wavelengths)]


def write_run(path, spectra, wavelengths):
    axis = D.axis(190.0, 1.0, wavelengths)
    records = [D.spectrum(values, D.SCALED_INT, POWER, retention_time=i * 0.002)
               for i, values in enumerate(synthetic(spectra, wavelengths))]
    A.write_functions(path, D.function(records, axis))
    return axis


def measure(spectra, wavelengths, repeat, directory):
    """Best times of (a), (a'), (b), (b') and (c) on a run written in
    `directory`; returns them with the file's size."""
    path = Path(directory) / "dad.vorn"
    axis = write_run(path, spectra, wavelengths)
    size = path.stat().st_size
    with VornFile(str(path)) as vf:
        a = vf.get_measurement(0).get_dad_analysis(0)
        positions = [s._SpectrumIndex__position for s in a._DADAnalysis__spectrum_index_list]
        frames = record_frames(path.read_bytes(), positions)
        wide = ValueRange(axis[20], axis[-20])
        narrow = ValueRange(axis[wavelengths * 2 // 5], axis[wavelengths * 2 // 5 + 10])
        jobs = {
            "(a) chromatogram, wide": lambda: a.get_chromatogram(wide),
            "(a') chromatogram, narrow": lambda: a.get_chromatogram(narrow),
            "(b) max plot, wide": lambda: a.get_max_plot(wide, 2.0),
            "(b') max plot, narrow": lambda: a.get_max_plot(narrow, 2.0),
            "(c) zstd alone": zstd_alone(frames),
        }
        assert len(a.get_chromatogram(wide)) == len(a.get_max_plot(wide, 2.0)) == spectra
        best = {k: float("inf") for k in jobs}
        # Rounds alternate between the jobs, so that load from elsewhere
        # on the machine falls on all of them alike; the best is kept.
        for _ in range(repeat):
            for name, job in jobs.items():
                best[name] = min(best[name], timed(job))
    return best, size


def figures(quick=False):
    """The figures of bench/run.py: the chromatogram and the max plot over a
    wide and a narrow window, each beside libzstd decompression of the
    spectra's frames."""
    spectra, wavelengths = (1_000, 500) if quick else (10_000, 500)
    with tempfile.TemporaryDirectory() as tmp:
        best, size = measure(spectra, wavelengths, 3 if quick else 7, tmp)
    zstd = best["(c) zstd alone"]
    detail = f"{spectra} spectra x {wavelengths} wavelengths, {size / 2**20:.1f} MiB"
    return [("DAD analysis", name[name.index(" ") + 1:], best[name], zstd, detail)
            for name in best if not name.startswith("(c)")]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--spectra", type=int, default=10_000)
    ap.add_argument("--wavelengths", type=int, default=500)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--dir", default=None, help="keep the generated file here")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        directory = args.dir or tmp
        os.makedirs(directory, exist_ok=True)
        t = time.perf_counter()
        best, size = measure(args.spectra, args.wavelengths, args.repeat, directory)
        print(f"{args.spectra} spectra x {args.wavelengths} wavelengths ({size / 2**20:.1f} MiB), "
              f"written and measured in {time.perf_counter() - t:.1f} s")

    base = best["(c) zstd alone"]
    for name, seconds in best.items():
        print(f"{name:30s} {seconds * 1e3:8.1f} ms  {seconds / args.spectra * 1e6:6.2f} us/spectrum"
              f"  x{seconds / base:5.2f} of (c)")


if __name__ == "__main__":
    main()
