"""The interpreter's exit while a daemon thread is inside the converter: in
the caller's code that the converter calls (a path's __fspath__, the
options' getters, the progress callback and the release of what it raised,
a service replaced in the module's namespace, also while the converter deals
with a failure), or in the converter's own calls of the child process, its
pipe and its pool. The exit is that of a program without the package:
status 0, nothing on stderr, no hang (tests/daemonutil.py)."""

import os
import shlex
import textwrap

import pytest

from daemonutil import exit_with_daemon

# A converter, made as on Windows (the runner itself works anywhere), and
# the destination its conversions name.
CONVERTER = """
from vorn_data_access.converter import ZemConverter
platform, sys.platform = sys.platform, "win32"
conv = ZemConverter()
sys.platform = platform
dest = sys.argv[2]
"""

# What the program writes: a progress value and a result, in its protocol.
TRANSCRIPT = b"".join(line + b"\r\n" for line in [
    b"### Start Progress", b"1", b"### End Progress",
    b"### Start ConversionResult", b"ok", b"### End ConversionResult",
])


@pytest.fixture
def program(tmp_path, monkeypatch):
    """zemc.exe first on PATH for the child interpreters (which inherit the
    environment): a program that only writes TRANSCRIPT, so that a loop of
    conversions spends its time in the converter rather than in the start of
    a program."""
    transcript = tmp_path / "transcript"
    transcript.write_bytes(TRANSCRIPT)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    zemc = bin_dir / "zemc.exe"
    zemc.write_text(f"#!/bin/sh\nexec cat {shlex.quote(str(transcript))}\n")
    zemc.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return tmp_path


def exit_inside_converter(setup, directory, runs):
    exit_with_daemon(CONVERTER + textwrap.dedent(setup), directory / "out.vorn", runs=runs)


# Caller code that the converter runs on the daemon thread and that spins
# there: the thread is inside the converter at every exit.
SPINNING = {
    "a destination path's __fspath__": """
        class Path:
            def __fspath__(self):
                spin()
        def work():
            conv.convert("raw", Path(), False)
        """,
    "an iterable of sources": """
        def sources():
            spin()
            yield "raw"
        def work():
            conv.convert(sources(), dest, False)
        """,
    "the truth of overwrite": """
        class Overwrite:
            def __bool__(self):
                spin()
        def work():
            conv.convert("raw", dest, Overwrite())
        """,
    "a getter of the options": """
        class Options:
            @property
            def qual_options(self):
                spin()
        conv.convert_options = Options()
        def work():
            conv.convert("raw", dest, False)
        """,
    "the progress callback of a run on the calling thread": """
        conv.progress_report_callback = lambda value: spin()
        def work():
            conv._ZemConverter__execute(["zemc.exe"], dest)
        """,
    "a replaced Popen": """
        import types
        import vorn_data_access.converter as module
        def popen(*args, **kwargs):
            spin()
        module.subprocess = types.SimpleNamespace(Popen=popen, PIPE=-1)
        def work():
            conv._ZemConverter__execute(["zemc.exe"], dest)
        """,
    "the error file closed after a failed start": """
        import types
        import vorn_data_access.converter as module
        class ErrorFile:  # which Popen refuses: no fileno()
            def close(self):
                spin()
        module.tempfile = types.SimpleNamespace(TemporaryFile=ErrorFile)
        def work():
            conv._ZemConverter__execute(["zemc.exe"], dest)
        """,
    "the release of what the progress callback raised": """
        class Spins:
            def __del__(self):
                spin()
        def report(value):
            held = Spins()  # by the traceback, until the error is dropped
            raise ValueError(value)
        conv.progress_report_callback = report
        def work():
            conv._ZemConverter__execute(["zemc.exe"], dest)
        """,
    "a replaced pool": """
        import types
        import vorn_data_access.converter as module
        module.ThreadPoolExecutor = lambda workers: types.SimpleNamespace(submit=lambda *args: spin())
        def work():
            conv.convert("raw", dest, False)
        """,
}


@pytest.mark.parametrize("setup", SPINNING.values(), ids=SPINNING.keys())
def test_exit_while_the_converter_runs_caller_code(program, setup):
    exit_inside_converter(setup, program, runs=1)


# The converter's own calls, with no caller code: the daemon thread loops
# runs of the program on itself (the child started, its output read, the
# child awaited), also while a conversion it started on a pool is awaited by
# the exit (its options of enumeration members read; its further
# conversions refused while that one runs, and with the pools' RuntimeError
# once they are shut down).
LOOPING = {
    "runs on the calling thread": """
        def work():
            conv._ZemConverter__execute(["zemc.exe"], dest)
        """,
    "runs on the calling thread while the exit awaits one on a pool": """
        from vorn_data_access.common import AnalysisTypes, QuanAnalysisTypes
        from vorn_data_access.exception import ZemConverterException
        conv.convert_options.quan_options.desired_quan_analysis_type = QuanAnalysisTypes.SRM
        conv.convert_options.desired_analysis_type = AnalysisTypes.QUAL | AnalysisTypes.DAD
        def work():
            try:
                conv.convert("raw", dest, True)
            except (ZemConverterException, RuntimeError):
                pass  # refused while one runs, and once the pools were shut down
            conv._ZemConverter__execute(["zemc.exe"], dest)
        """,
}


@pytest.mark.parametrize("setup", LOOPING.values(), ids=LOOPING.keys())
def test_exit_while_the_converter_runs_the_program(program, setup):
    exit_inside_converter(setup, program, runs=4)
