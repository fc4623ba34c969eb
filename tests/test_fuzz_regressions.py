"""The fuzzer's findings, kept: every input in tests/fuzz_corpus/ (as the
fuzzer writes them: a target selector byte and the target's bytes) is
replayed through the Python surface in a child interpreter with limited
memory, and may only raise the package's ordinary errors, after which the
reader reads on. The seeds the fuzzer starts from are replayed too, so the
replay itself is known to reach every target."""

import subprocess
import sys
from pathlib import Path

from sanitizer import child_env

HERE = Path(__file__).resolve().parent
CORPUS = HERE / "fuzz_corpus"
MEMORY = 512 << 20


def replay(paths):
    result = subprocess.run([sys.executable, str(HERE / "fuzz_replay.py"), *map(str, paths)],
                            capture_output=True, text=True, env=child_env(MEMORY), timeout=300)
    assert (result.returncode, result.stdout.strip()) == (0, "ok"), result.stdout + result.stderr


def test_kept_findings_replay_cleanly():
    inputs = sorted(CORPUS.iterdir())
    assert inputs
    replay(inputs)


def test_seeds_replay_cleanly(tmp_path):
    subprocess.run([sys.executable, str(HERE.parent / "fuzz" / "make_seeds.py"), str(tmp_path)], check=True)
    replay(sorted(tmp_path.iterdir()))
