"""Programs that exit while a daemon thread is inside the package.

A child interpreter starts a daemon thread that runs `work()` over and over
and, once the thread is inside it (`inside` set), ends its main thread with
100 KB in stdout's buffer: the interpreter writes it out after it began to
finalize, with the interpreter released, so the daemon thread asks for the
interpreter back while it is being torn down, and is ended there. The
program must exit as it would without the package: status 0, nothing on
stderr, no hang.

A case whose work calls Python code of the caller's (a callback, __fspath__,
__buffer__, __float__) sets `inside` from that code and stays in it,
spinning: the thread is inside the package at the exit every time. A case
whose work only calls the package sets `inside` after its first round and
exits a little later, while the thread loops; such a case runs in several
children."""
import os
import subprocess
import sys
import textwrap
import time

PRELUDE = """
import sys, threading, time
inside = threading.Event()

def spin():
    # Python code that computes: the thread asks for the interpreter back
    # at every switch between threads.
    inside.set()
    n = 0
    while True:
        n += 1
"""

EPILOGUE = """
def loop():
    while True:
        work()
        inside.set()

threading.Thread(target=loop, daemon=True).start()
if not inside.wait(60):
    raise SystemExit("the daemon thread never got inside the package")
time.sleep(float(sys.argv[1]))
sys.stdout.write("x" * 100_000)
"""


def exit_with_daemon(setup, *args, runs=4, delay=0.02, timeout=60):
    """Runs `setup` (code that defines work(), after PRELUDE) in `runs`
    child interpreters at once, each with the daemon thread described
    above and `args` as sys.argv[2:]; asserts that each exits with status
    0, prints nothing on stderr and ends within `timeout` seconds. Returns
    the time the slowest took."""
    script = PRELUDE + textwrap.dedent(setup) + EPILOGUE
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    start = time.monotonic()
    children = [subprocess.Popen([sys.executable, "-c", script, str(delay), *map(str, args)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                for _ in range(runs)]
    outcomes = []
    try:
        for child in children:
            try:
                _, err = child.communicate(timeout=max(1.0, timeout - (time.monotonic() - start)))
                outcomes.append((child.returncode, err.decode(errors="replace")))
            except subprocess.TimeoutExpired:
                outcomes.append(("hung", ""))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    bad = [outcome for outcome in outcomes if outcome != (0, "")]
    assert not bad, f"{len(bad)} of {runs} exits failed; first: {bad[0]}"
    return time.monotonic() - start
