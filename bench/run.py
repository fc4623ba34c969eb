"""Every benchmark in one run: each figure beside libzstd decompression of
the same frames, with the ratio.

    .venv/bin/python bench/run.py [--quick]              (installed package)
    PYTHONPATH=<build>/pkg .venv/bin/python bench/run.py [--quick]

The benchmarks are the modules bench/decode.py, bench/open_bench.py and every
bench/*_bench.py present. Each offers figures(quick) -> a list of
(group, name, seconds, libzstd seconds or None, detail); a module without it
is run as a script and its output printed as it is.
"""
import argparse
import importlib
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
FIRST = ["decode", "open_bench"]


def modules():
    names = [n for n in FIRST if (HERE / (n + ".py")).exists()]
    names += sorted(p.stem for p in HERE.glob("*_bench.py") if p.stem not in names)
    return names


def text(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return "%.2f %s" % (seconds / scale, unit)
    return "%.2f us" % (seconds * 1e6)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smaller inputs and fewer repeats")
    ap.add_argument("only", nargs="*", help="run only these modules (e.g. decode open_bench)")
    args = ap.parse_args(argv)

    rows, failed = [], []
    for name in args.only or modules():
        started = time.perf_counter()
        print("== %s" % name, file=sys.stderr, flush=True)
        try:
            module = importlib.import_module(name)
            if hasattr(module, "figures"):
                rows += [(name,) + tuple(f) for f in module.figures(args.quick)]
            else:
                cmd = [sys.executable, str(HERE / (name + ".py"))] + (["--quick"] if args.quick else [])
                subprocess.run(cmd, check=True)
        except Exception as exc:  # one broken benchmark does not hide the others
            failed.append(name)
            print("%s failed: %s: %s" % (name, type(exc).__name__, exc), file=sys.stderr)
        print("   %.1f s" % (time.perf_counter() - started), file=sys.stderr, flush=True)

    width = max([len(r[2]) for r in rows] + [10])
    print("%-22s %-*s %11s %11s %9s  %s" % ("group", width, "figure", "time", "libzstd", "ratio", "detail"))
    for _, group, name, seconds, zstd, detail in rows:
        ratio = "%.2f" % (seconds / zstd) if zstd else "-"
        print("%-22s %-*s %11s %11s %9s  %s" % (group, width, name, text(seconds), text(zstd), ratio, detail))
    if failed:
        print("failed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
