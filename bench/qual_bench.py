"""Qualitative MS analysis benchmark, through the public API.

Writes (with the test fixture writer) one MS analysis of N spectra (default
10,000) of M points (default 1,000) in the efficient encoding, each spectrum
with a retention time, a condition and its total-ion and base-peak values,
and measures:

  (o) Measurement.get_qual_analysis: opening the analysis (conditions stored
      in the function, and made from the spectra);
  (t) get_tic of the one condition, and for comparison the making of as many
      SpectrumBasedChromatogramPoint objects from Python;
  (x) get_multiple_xic with 10 m/z windows;
  (s) every spectrum's points (get_spectrum(i).get_spectrum_points());
  (z) libzstd decompression alone of the same frames (python zstandard);
  (O) opening an analysis of 25,000, 50,000 and 100,000 small spectra, per
      spectrum, and the memory the open analysis holds per spectrum;
  (c) opening an analysis of a data-dependent run that stores a condition
      per precursor: 10,000 and 100,000 stored conditions, all of one core
      condition or each with a core condition of its own, a one-point
      spectrum per condition (in a file opened afresh: the first open).

Run from the repository root against a build:
    PYTHONPATH=build-ms/pkg .venv/bin/python bench/qual_bench.py [--spectra N] [--points M]
"""

import argparse
import gc
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from vornwriter import analyses as an  # noqa: E402
from vornwriter import encodings as enc  # noqa: E402
from vornwriter import records as rec  # noqa: E402

from vorn_data_access.access import VornFile  # noqa: E402
from vorn_data_access.common import PolarityTypes, SpectrumBasedChromatogramPoint, ValueRange  # noqa: E402
from vorn_data_access.qual import ChromatogramFilterOption  # noqa: E402

from timing import record_frames, timed, zstd_alone  # noqa: E402

MZ_POWER = 4


def rss():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def stored_conditions():
    cores = [rec.acquisition_core_condition(ms_level=1, polarity=PolarityTypes.POSITIVE, mass_range=(100.0, 2000.0))]
    return dict(cores=cores, conditions=[rec.acquisition_condition(internal_acquisition_core_condition_index=0)])


def spectra_of(count, points, seed=7):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        mz, ints = [], []
        m = 1_000_000 + rng.randrange(1000)
        for _ in range(points):
            m += 5_000 + rng.randrange(15_000)
            mz.append(m)
            ints.append(rng.randrange(1_000_000))
        record = enc.spectrum_record([enc.spectrum_efficient(4, mz, ints, MZ_POWER, 0)])
        top = max(range(points), key=ints.__getitem__) if points else 0
        tail = (float(sum(ints)), mz[top] / 10**MZ_POWER if points else 0.0, float(ints[top]) if points else 0.0)
        out.append(an.spectrum(record=record, retention_time=0.01 * i, ms_level=1,
                               polarity=PolarityTypes.POSITIVE, mass_range=(100.0, 2000.0), tail=tail))
    return out


def small_spectra(count):
    record = an.points_record([100.0], [1.0])
    return [an.spectrum(record=record, retention_time=0.01 * i, ms_level=1, polarity=PolarityTypes.POSITIVE,
                        mass_range=(100.0, 2000.0), tail=(1.0, 100.0, 1.0)) for i in range(count)]


def write_stored_conditions(path, n, core_each):
    """A data-dependent run: n stored conditions, each with its precursor and
    a one-point spectrum, of one core condition or each of its own."""
    cores = [rec.acquisition_core_condition(ms_level=2, polarity=PolarityTypes.POSITIVE, collision_energy=25.0,
                                            mass_range=(50.0, 2000.0)) for _ in range(n if core_each else 1)]
    conditions = [rec.acquisition_condition(internal_acquisition_core_condition_index=i if core_each else 0,
                                            precursor_value=100.0 + 0.01 * i) for i in range(n)]
    record = an.points_record([100.0], [1.0])
    spectra = [an.spectrum(record=record, retention_time=0.001 * i, ms_level=2, polarity=PolarityTypes.POSITIVE,
                           acquisition_condition_index=i) for i in range(n)]
    an.write_functions(path, an.qual_function(spectra, cores=cores, conditions=conditions))


def stored_conditions_open(sizes, tmp, repeat):
    """{(n, core_each): best time of the first get_qual_analysis of a file
    of n stored conditions opened afresh}."""
    out = {}
    for core_each in (False, True):
        for n in sizes:
            path = tmp / f"conditions{n}{'c' if core_each else ''}.vorn"
            write_stored_conditions(path, n, core_each)
            best = float("inf")
            for _ in range(repeat):
                with VornFile(str(path)) as vf:
                    m = vf.get_measurement(0)
                    best = min(best, timed(lambda: m.get_qual_analysis(0)))
            out[n, core_each] = best
            path.unlink()
    return out


def stored_conditions_rows(quick):
    sizes = (1_000, 10_000) if quick else (10_000, 100_000)
    with tempfile.TemporaryDirectory() as tmp:
        r = stored_conditions_open(sizes, Path(tmp), 2 if quick else 3)
    rows = []
    for core_each in (False, True):
        for n in sizes:
            detail = f"x{r[n, core_each] / r[sizes[0], core_each]:.1f} of {sizes[0]}" if n != sizes[0] else ""
            rows.append(("MS analysis", f"open, {n} stored conditions, "
                         + ("a core each" if core_each else "one core"), r[n, core_each], None, detail))
    return rows


def measure(n, k, tmp, repeat=5):
    """Best times of (o), (t), (x), (s) and (z) on an analysis of n spectra of
    k points written in `tmp`; the stored-conditions file is kept open."""
    spectra = spectra_of(n, k)
    stored_path, derived_path = tmp / "stored.vorn", tmp / "derived.vorn"
    an.write_functions(stored_path, an.qual_function(spectra, **stored_conditions()))
    an.write_functions(derived_path, an.qual_function(spectra))
    del spectra
    few = max(2, repeat - 2)
    r = {}
    with VornFile(str(stored_path)) as vf, VornFile(str(derived_path)) as vf_derived:
        m = vf.get_measurement(0)
        r["o_stored"] = timed(lambda: m.get_qual_analysis(0), repeat)
        m_derived = vf_derived.get_measurement(0)
        r["o_derived"] = timed(lambda: m_derived.get_qual_analysis(0), repeat)
        a = m.get_qual_analysis(0)
        (condition,) = a.unique_acquisition_conditions

        r["t"] = timed(lambda: a.get_tic(condition), repeat)
        r["b"] = timed(lambda: a.get_bpc(condition), repeat)
        values = [(i, 0.01 * i, 1.0, 2.0) for i in range(n)]
        r["t_points"] = timed(lambda: [SpectrumBasedChromatogramPoint(*v) for v in values], repeat)

        rng = random.Random(1)
        options = []
        for _ in range(10):
            lo = rng.uniform(200.0, 1800.0)
            options.append(ChromatogramFilterOption(condition, ValueRange(lo, lo + 1.0)))
        r["x"] = timed(lambda: a.get_multiple_xic(options), few)
        r["x1"] = timed(lambda: a.get_multiple_xic(options[:1]), few)

        def every_spectrum():
            for i in range(n):
                a.get_spectrum(i).get_spectrum_points()

        r["s"] = timed(every_spectrum, 2)

        positions = [s._SpectrumIndex__position for s in a._QualAnalysis__spectrum_index_list]
        r["z"] = timed(zstd_alone(record_frames(stored_path.read_bytes(), positions)), few)
        del a
    return r


def figures(quick=False):
    """The figures of bench/run.py: opening the analysis, TIC, BPC, XIC and
    every spectrum's points, each beside libzstd decompression of the
    spectra's frames."""
    n, k = (1_000, 1_000) if quick else (10_000, 1_000)
    with tempfile.TemporaryDirectory() as tmp:
        r = measure(n, k, Path(tmp), 3 if quick else 5)
    z = r["z"]
    detail = f"{n} spectra x {k} points"
    return [
        ("MS analysis", "open analysis, stored conditions", r["o_stored"], z, detail),
        ("MS analysis", "open analysis, conditions from spectra", r["o_derived"], z, detail),
        ("MS analysis", "TIC", r["t"], z, detail),
        ("MS analysis", "BPC", r["b"], z, detail),
        ("MS analysis", "XIC, 1 window", r["x1"], z, detail),
        ("MS analysis", "multiple XIC, 10 windows", r["x"], z, detail),
        ("MS analysis", "every spectrum's points", r["s"], z, f"{n * k / 1e6:.1f} M points"),
    ] + stored_conditions_rows(quick)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spectra", type=int, default=10_000)
    parser.add_argument("--points", type=int, default=1_000)
    parser.add_argument("--large", type=int, default=100_000)
    parser.add_argument("--open", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.open:
        return open_only(args.open)
    n, k = args.spectra, args.points
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        print(f"writing {n} spectra x {k} points (efficient encoding) ...", flush=True)
        r = measure(n, k, tmp)
        o_stored, o_derived, t, t_points = r["o_stored"], r["o_derived"], r["t"], r["t_points"]
        x, x1, s, z = r["x"], r["x1"], r["s"], r["z"]

        print(f"(o) get_qual_analysis, stored conditions: {o_stored * 1e3:9.2f} ms  "
              f"({o_stored / n * 1e9:7.0f} ns per spectrum)")
        print(f"(o) get_qual_analysis, from the spectra:  {o_derived * 1e3:9.2f} ms  "
              f"({o_derived / n * 1e9:7.0f} ns per spectrum)")
        print(f"(t) get_tic:                              {t * 1e3:9.2f} ms  ({t / n * 1e9:7.0f} ns per spectrum)")
        print(f"    SpectrumBasedChromatogramPoint(...) from Python: {t_points / n * 1e9:7.0f} ns per point")
        print(f"(x) get_multiple_xic, 10 windows:         {x * 1e3:9.2f} ms  ({x / n * 1e6:7.2f} us per spectrum)")
        print(f"    get_multiple_xic, 1 window:           {x1 * 1e3:9.2f} ms")
        print(f"(s) every spectrum's points:              {s * 1e3:9.2f} ms  ({s / (n * k) * 1e9:5.1f} ns per point)")
        print(f"(z) zstd decompression of the frames:     {z * 1e3:9.2f} ms")
        print(f"    ratio (x)/(z) = {x / z:.2f}   (target <= 1.5)")
        print(f"    ratio (s)/(z) = {s / z:.2f}")

        print("(O) opening analyses of many small spectra (each size in a fresh interpreter):")
        base = None
        for count in (args.large // 4, args.large // 2, args.large):
            path = tmp / f"large{count}.vorn"
            an.write_functions(path, an.qual_function(small_spectra(count), **stored_conditions()))
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
            out = subprocess.run([sys.executable, __file__, "--open", str(path)], capture_output=True, text=True,
                                 env=env, check=True).stdout.split()
            per, held = float(out[0]) / count, float(out[1]) / count
            base = base or per
            print(f"    {count:7d} spectra: {per * 1e9:7.0f} ns per spectrum (x{per / base:.2f} of the first), "
                  f"{held:6.0f} bytes held per spectrum")

        print("(c) opening a data-dependent run's analysis, one spectrum per stored condition:")
        for _, name, t, _, detail in stored_conditions_rows(False):
            print(f"    {name[6:]:40s} {t * 1e3:9.2f} ms  {detail}")


def open_only(path):
    """Prints the best time of opening the analysis (the analysis kept alive
    while timed) and the memory one open analysis holds."""
    vf = VornFile(path)
    m = vf.get_measurement(0)
    gc.collect()
    before = rss()
    held = m.get_qual_analysis(0)
    after = rss()
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        a = m.get_qual_analysis(0)
        best = min(best, time.perf_counter() - t)
        del a
    print(best, after - before)
    del held


if __name__ == "__main__":
    main()
