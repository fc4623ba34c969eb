"""Coverage-guided fuzzing of the Python surface (atheris): the inputs of
fuzz/reader_fuzzer.cpp replayed through the extension modules as
tests/fuzz_replay.py does (the file walk through every analysis, the
decoders, description and value readers on the same bytes), guided by the
coverage of the bindings and the core, which are built with
-fsanitize=fuzzer-no-link,address by clang.

Run by `./dev fuzz-python [seconds] [processes]`, which makes a virtualenv
of its own with atheris (never the project's .venv), builds the modules in
build-atheris/ and preloads atheris's AddressSanitizer and libFuzzer runtime.

A finding is an exception other than the package's ordinary errors, a
sanitizer report, or a crash.
"""
import sys
import tempfile
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import sanitizer  # noqa: E402

# AddressSanitizer reserves its shadow memory at start: no address-space
# limit can hold under it, so the replay must not set one.
sanitizer.UNDER_ASAN = True

import fuzz_replay  # noqa: E402

DIRECTORY = tempfile.mkdtemp(prefix="vorn-atheris-")


def test_one_input(data):
    if data:
        fuzz_replay.replay(data, DIRECTORY)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
