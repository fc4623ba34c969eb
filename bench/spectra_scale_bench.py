"""Operations over many spectra whose cost must grow with the spectra alone,
each at n and 10n spectra with the ratio t(10n)/t(n) (near 10 when linear):

  (c) Measurement.get_qual_analysis of an MS function that stores no
      conditions, its spectra carrying a vendor voltage key (ConeVoltage) with
      a distinct cone voltage each: as many conditions as spectra, made from
      the spectra (3,000 and 30,000 spectra);
  (n) 1,000 find_nearest_spectrum calls on an MS analysis and on a DAD
      analysis, over 20,000 and 200,000 spectra (the times asked for spread
      over the run; each call makes its Spectrum).

Run from the repository root against a build:
    PYTHONPATH=build-q/pkg .venv/bin/python bench/spectra_scale_bench.py [--quick]
"""

import argparse
import random
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from vornwriter import analyses as an  # noqa: E402
from vornwriter import dad as D  # noqa: E402

from vorn_data_access.access import VornFile  # noqa: E402

from timing import timed  # noqa: E402

SEARCHES = 1_000
STEP = 0.01  # minutes between spectra


def voltage_spectra(count):
    record = an.points_record([100.0], [1.0])
    return [an.spectrum(record=record, retention_time=STEP * i, ms_level=1, cone_voltage=float(i),
                        supplemental_properties={"ConeVoltage": str(i)}) for i in range(count)]


def timed_spectra(count, dad):
    if dad:
        record = D.record([1.0])
        return D.function([D.spectrum(record_bytes=record, retention_time=STEP * i) for i in range(count)], [300.0])
    record = an.points_record([100.0], [1.0])
    return an.qual_function([an.spectrum(record=record, retention_time=STEP * i) for i in range(count)])


def open_voltages(count, directory, repeat):
    """Best time of opening the analysis of `count` distinct cone voltages."""
    path = Path(directory) / f"voltages{count}.vorn"
    an.write_functions(path, an.qual_function(voltage_spectra(count)))
    with VornFile(str(path)) as vf:
        m = vf.get_measurement(0)
        assert len(m.get_qual_analysis(0).unique_acquisition_conditions) == count
        return timed(lambda: m.get_qual_analysis(0), repeat)


def nearest_searches(count, dad, directory, repeat):
    """Best time of SEARCHES find_nearest_spectrum calls over `count` spectra."""
    path = Path(directory) / f"nearest{count}{'dad' if dad else 'ms'}.vorn"
    an.write_functions(path, timed_spectra(count, dad))
    rng = random.Random(3)
    targets = [rng.uniform(0.0, STEP * count) for _ in range(SEARCHES)]
    with VornFile(str(path)) as vf:
        m = vf.get_measurement(0)
        a = m.get_dad_analysis(0) if dad else m.get_qual_analysis(0)
        find = a.find_nearest_spectrum

        def job():
            for t in targets:
                find(t)

        return timed(job, repeat)


def pair(measure, n, repeat):
    small, large = measure(n, repeat), measure(10 * n, repeat)
    return small, large, large / small


def figures(quick=False):
    """The figures of bench/run.py: each shape at n and 10n spectra, the
    detail giving t(10n)/t(n)."""
    repeat = 2 if quick else 3
    voltages = 300 if quick else 3_000
    spectra = 2_000 if quick else 20_000
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        small, large, ratio = pair(lambda n, r: open_voltages(n, tmp, r), voltages, repeat)
        name = "open analysis, distinct cone voltages"
        rows.append(("spectra scale", f"{name}, {voltages}", small, None, f"{voltages} conditions"))
        rows.append(("spectra scale", f"{name}, {10 * voltages}", large, None,
                     f"{10 * voltages} conditions; t(10n)/t(n) = {ratio:.1f}"))
        for dad in (False, True):
            kind = "DAD" if dad else "MS"
            small, large, ratio = pair(lambda n, r: nearest_searches(n, dad, tmp, r), spectra, repeat)
            name = f"{SEARCHES} find_nearest_spectrum, {kind}"
            rows.append(("spectra scale", f"{name}, {spectra}", small, None, f"{spectra} spectra"))
            rows.append(("spectra scale", f"{name}, {10 * spectra}", large, None,
                         f"{10 * spectra} spectra; t(10n)/t(n) = {ratio:.1f}"))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="n a tenth as large, fewer repeats")
    args = parser.parse_args()
    for group, name, seconds, _, detail in figures(args.quick):
        print(f"{name:55s} {seconds * 1e3:10.2f} ms   {detail}")


if __name__ == "__main__":
    main()
