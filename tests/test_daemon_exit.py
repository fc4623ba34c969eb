"""The interpreter's exit while a daemon thread is inside a reading call of
the package (tests/daemonutil.py). The thread is ended wherever it takes the
interpreter back once the exit has begun: in Python code that the call runs
(a caller's __fspath__, __index__, __float__, __int__, __str__, __bool__,
__buffer__, __hash__ or __eq__, a range's min getter, a sequence's methods;
pathlib's, the local time zone of a date-time stored as UTC, ast and inspect
for a signature), or after the call let go of the interpreter (the MD5
digest of a file's protected bytes, a Zstandard decompression). The exit is
that of a program without the package: status 0, nothing on stderr, no
hang.

Every reading call runs on the example file and on a file above 256 KiB,
which the reader reads through a window."""

import datetime
import os
import runpy
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

from daemonutil import exit_with_daemon
from vorn_data_access.access import VornFile
from vorn_data_access.common import CompoundTypes, InstrumentManufacturers, PolarityTypes
from vornwriter import files as F
from vornwriter import records as R
from vornwriter import values as v

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
SAMPLE = EXAMPLES / "sample.vorn"


def example_script():
    """examples/make_sample.py's names: the analyses of the example file."""
    return types.SimpleNamespace(**runpy.run_path(str(EXAMPLES / "make_sample.py")))


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    """The example file's analyses in a file above 256 KiB: 300 KB of padding
    before them, date-times stored as UTC (each read makes a tzlocal()), and
    4000 bytes of user information in the protected bytes (the hasher
    digests them without the interpreter)."""
    s = example_script()
    utc = v.tick_word(datetime.datetime(2024, 3, 14, 9, 26, 53), utc=True)
    caffeine = R.measurement_description("large", sample_name="caffeine", measurement_date_time=utc,
                                         instrument_manufacturer=s.AGILENT, supplemental_properties={"Column": "C18"})
    plasma = R.measurement_description("quan", sample_name="plasma", measurement_date_time=utc,
                                       instrument_manufacturer=s.WATERS)
    f = F.VornFile(
        version=(3, 6, 0), user_info=bytes(4000), integrity=F.Integrity(), padding=bytes(300_000), raw_frames=True,
        measurements=[
            F.Measurement(caffeine, [s.full_scans(), s.stored_conditions(), s.diode_array()]),
            F.Measurement(plasma, [s.transition("caffeine", 195.1, 138.1, 2.1, 8.4e4, concentration=10.0),
                                   s.transition("caffeine-d9", 204.2, 144.1, 2.08, 5.0e4, compound_type=s.ISTD),
                                   s.analog_channel()]),
        ])
    path = tmp_path_factory.mktemp("large") / "large.vorn"
    f.write(path)
    assert os.path.getsize(path) > 256 * 1024
    return str(path)


@pytest.fixture(params=["example file", "file above 256 KiB"])
def data_file(request):
    return str(SAMPLE) if request.param == "example file" else request.getfixturevalue("large_file")


# Every reading call with no caller code, by module: the daemon thread loops
# them on a file that a VornFile holds open (the file and measurement group
# opens it anew, by str and by pathlib.Path, whose __fspath__ and __str__ are
# Python code). Each exit comes at another point of the loop.
READING = {
    "file and measurements": """
        from pathlib import Path
        from vorn_data_access.access import VornFile
        path = sys.argv[2]
        def work():
            for opened in (path, Path(path)):
                with VornFile(opened) as f:
                    str(f), f.get_file_format_version(), f.get_converter_version()
                    for i in range(f.get_measurement_count()):
                        m = f.get_measurement(i)
                        str(m), m.measurement_date_time, m.instrument_manufacturer, m.supplemental_properties
                        m.sample_name, m.dilution_factor, m.get_qual_analysis_count(), m.get_quan_analysis_count()
                        # The stored conditions hash by their members.
                        for index in m._Measurement__qual_index_list:
                            qual = index._FunctionIndex__function_description._FunctionDescription__qual_description
                            for condition in qual._QualDescription__unique_acquisition_condition_list or ():
                                hash(condition)
        """,
    "qual": """
        from vorn_data_access.access import VornFile
        from vorn_data_access.common import ValueRange
        from vorn_data_access.qual import ChromatogramFilterOption
        f = VornFile(sys.argv[2])
        def work():
            m = f.get_measurement(0)
            for i in range(m.get_qual_analysis_count()):
                a = m.get_qual_analysis(i)
                str(a), a.supplemental_properties
                conditions = a.unique_acquisition_conditions
                for condition in conditions:
                    a.get_tic(condition), a.get_bpc(condition, ValueRange(2.0, 3.0))
                    option = ChromatogramFilterOption(condition, ValueRange(195.0, 195.2))
                    a.get_xic(option), a.get_multiple_xic([option, option])
                    hash(condition), condition == conditions[0]
                for j in range(a.get_spectra_count()):
                    s = a.get_spectrum(j)
                    s.get_spectrum_points(), s.acquisition_condition, s.spectrum_type, s.supplemental_properties
                a.find_nearest_spectrum(2.5)
        """,
    "DAD": """
        from vorn_data_access.access import VornFile
        from vorn_data_access.common import ValueRange
        f = VornFile(sys.argv[2])
        def work():
            a = f.get_measurement(0).get_dad_analysis(0)
            str(a), a.supplemental_properties
            for j in range(a.get_spectra_count()):
                a.get_spectrum(j).get_spectrum_points()
            a.get_chromatogram(ValueRange(268.0, 278.0)), a.get_max_plot(ValueRange(200.0, 300.0), 0.0)
            a.find_nearest_spectrum(2.5)
        """,
    "quan and analog": """
        from vorn_data_access.access import VornFile
        f = VornFile(sys.argv[2])
        def work():
            m = f.get_measurement(1)
            for i in range(m.get_quan_analysis_count()):
                q = m.get_quan_analysis(i)
                str(q), q.polarity, q.compound_type, q.quan_analysis_type, q.supplemental_properties
                q.q1, q.q3, q.collision_energy, q.concentration, q.chromatogram_points
            for i in range(m.get_analog_analysis_count()):
                a = m.get_analog_analysis(i)
                str(a), a.description, a.chromatogram_points, a.supplemental_properties
        """,
}


@pytest.mark.parametrize("setup", READING.values(), ids=READING.keys())
def test_exit_while_reading(data_file, setup):
    exit_with_daemon(textwrap.dedent(setup), data_file, runs=4)


# Caller objects whose Python code spins, handed to the package: every call
# of a table runs on a daemon thread of its own in one child, and the exit
# comes once each is inside its call, spinning in the caller's code there.
# An error instead (a call that never ran the caller's code) is written to
# stderr, which the test then shows.
CALLERS = """
import threading
from vorn_data_access.access import VornFile
from vorn_data_access.common import (ChromatogramPoint, SpectrumBasedChromatogramPoint, SpectrumPoint,
                                     ValueRange)
from vorn_data_access.qual import ChromatogramFilterOption

# Quick hand-overs between the spinning threads while they start.
sys.setswitchinterval(0.0005)
arrived = threading.Semaphore(0)

def spin_here(*args):
    arrived.release()
    spin()

class Index:
    # Whatever the package asks of it spins.
    __index__ = __int__ = __float__ = __bool__ = __len__ = __iter__ = __getitem__ = __fspath__ = spin_here

class Text:
    # An index that converts, and whose str() spins.
    __index__ = lambda self: 0
    __str__ = spin_here

class PathText:
    def __init__(self, path):
        self.path = path
    def __fspath__(self):
        return self.path
    __str__ = spin_here

class Range:
    min = property(spin_here)
    max = 1.0
    contains_value = spin_here

f = VornFile(sys.argv[2])
m0, m1 = f.get_measurement(0), f.get_measurement(1)
qual = m0.get_qual_analysis(0)
condition = qual.unique_acquisition_conditions[0]
dad = m0.get_dad_analysis(0)

def run(name, call):
    try:
        call()
    except BaseException as exc:
        sys.stderr.write(f"{name} did not spin: {exc!r}\\n")
        arrived.release()

def start(calls):
    for name, call in calls.items():
        threading.Thread(target=run, args=(name, call), daemon=True).start()
    for _ in calls:
        if not arrived.acquire(timeout=60):
            raise SystemExit("a call never reached the caller's code")

def work():
    spin()
"""

SPINNING = {
    "access": """
        path_text = VornFile(PathText(sys.argv[2]))
        start({
            "open through __fspath__": lambda: VornFile(Index()),
            "str of the file's path": lambda: str(path_text),
            "get_measurement": lambda: f.get_measurement(Index()),
            "get_qual_analysis": lambda: m0.get_qual_analysis(Index()),
            "get_dad_analysis": lambda: m0.get_dad_analysis(Index()),
            "get_quan_analysis": lambda: m1.get_quan_analysis(Index()),
            "get_analog_analysis": lambda: m1.get_analog_analysis(Index()),
            "str of a quan analysis": lambda: str(m1.get_quan_analysis(Text())),
            "str of an analog analysis": lambda: str(m1.get_analog_analysis(Text())),
        })
        """,
    "common": """
        start({
            "ValueRange": lambda: ValueRange(Index(), 1.0),
            "contains_value": lambda: ValueRange(0.0, 1.0).contains_value(Index()),
            "SpectrumPoint": lambda: SpectrumPoint(1.0, Index()),
            "ChromatogramPoint": lambda: ChromatogramPoint(Index(), 1.0),
            "SpectrumBasedChromatogramPoint index": lambda: SpectrumBasedChromatogramPoint(Index(), 1.0, 1.0, 1.0),
            "SpectrumBasedChromatogramPoint float": lambda: SpectrumBasedChromatogramPoint(0, 1.0, 1.0, Index()),
        })
        """,
    "qual": """
        class Option(ChromatogramFilterOption):
            pass
        class Key:
            # A key equal in hash to a field's name, whose comparison spins.
            __hash__ = lambda self: hash("_ChromatogramFilterOption__extract_mz_range")
            __eq__ = spin_here
        class HashedLater:
            # Hashed once as the key of a state, then spins.
            hashed = False
            def __hash__(self):
                if self.hashed:
                    spin_here()
                self.hashed = True
                return 1
        with_key = Option(condition, ValueRange(1.0, 2.0))
        with_key.__dict__[Key()] = 1
        start({
            "get_spectrum": lambda: qual.get_spectrum(Index()),
            "find_nearest_spectrum": lambda: qual.find_nearest_spectrum(Index()),
            "get_tic over a range": lambda: qual.get_tic(condition, Range()),
            "get_xic over a range": lambda: qual.get_xic(ChromatogramFilterOption(condition, Range())),
            "DAD get_spectrum": lambda: dad.get_spectrum(Index()),
            "DAD find_nearest_spectrum": lambda: dad.find_nearest_spectrum(Index()),
            "DAD get_chromatogram": lambda: dad.get_chromatogram(Range()),
            "DAD get_max_plot": lambda: dad.get_max_plot(ValueRange(200.0, 300.0), Index()),
            "a state key's hash": lambda: Option.__new__(Option).__setstate__({HashedLater(): 1}),
            "a state key's comparison": lambda: with_key.__getstate__(),
        })
        """,
    "reader": """
        from vorn_data_access._internal._index import FunctionIndex
        from vorn_data_access._internal._reader import DateTimeParser, IntegerBitConverter, XicInfo
        reader = f._VornFile__reader
        class Length:
            __sub__ = spin_here
        xic_info = XicInfo._XicInfo__create_instance(Range())
        class Points:
            append = spin_here
        collector = XicInfo._XicInfo__create_instance(ValueRange(0.0, 10.0))
        collector._XicInfo__spectrum_point = Points()
        # A record's own supplemental dict holding, in place of its entry
        # "Column", a key that spins when compared with it; the next read of
        # the record fails, and then stores its entries into the dict.
        class Key:
            __hash__ = lambda self: hash("Column")
            __eq__ = spin_here
        other = VornFile(sys.argv[2])
        entry = other._VornFile__jump_table._JumpTable__measurement_index_list[0]
        supplemental = entry._MeasurementIndex__measurement_description._MeasurementDescription__supplemental_properties
        del supplemental["Column"]
        supplemental[Key()] = "moved"
        other._VornFile__reader._QelFileReader__set_buffer(0)
        start({
            "an int argument": lambda: reader._QelFileReader__get_bytes(Index()),
            "a float argument": lambda: reader._QelFileReader__get_sciex_mass(1.0, Index(), 1.0, 1.0),
            "an int property": lambda: setattr(reader, "_QelFileReader__local_position", Index()),
            "a date-time's ticks": lambda: DateTimeParser._DateTimeParser__create_instance()
                ._DateTimeParser__get_datetime(Index()),
            "a function index's position": lambda: FunctionIndex._FunctionIndex__create_instance(reader, Index()),
            "a wavelength sequence": lambda: reader._QelFileReader__read_dad_spectrum(Index()),
            "a bit length": lambda: IntegerBitConverter(Length())._IntegerBitConverter__get_int([0, 0], 0),
            "a sequence of bytes": lambda: IntegerBitConverter(8)._IntegerBitConverter__get_int(Index(), 0),
            "a flag": lambda: setattr(XicInfo._XicInfo__create_instance(None), "_XicInfo__is_break_to_read",
                                      Index()),
            "an extraction window": lambda: reader._QelFileReader__set_xic_info([xic_info], 1.0, 1.0),
            "a zero-point step": lambda: reader._QelFileReader__add_zero(Index(), [], [], [], []),
            "the zero-point lists": lambda: reader._QelFileReader__add_zero(1, Index(), [], [], []),
            "a point list's append": lambda: reader._QelFileReader__set_xic_info([collector], 1.0, 1.0),
            "the supplemental dict after a failed read": lambda: entry._MeasurementIndex__read(),
        })
        """,
}


@pytest.mark.parametrize("calls", SPINNING.values(), ids=SPINNING.keys())
def test_exit_while_the_package_runs_caller_code(calls):
    exit_with_daemon(CALLERS + textwrap.dedent(calls), SAMPLE, runs=1)


# What the package serves besides reading, by Python code of the standard
# library's that it runs: a function's signature (ast and inspect), and the
# ValueError of a stored value that names no member of its enumeration
# (made by the enumeration class).
SERVED = {
    "a signature": """
        import inspect
        from vorn_data_access.access import VornFile
        f = VornFile(sys.argv[2])
        def work():
            inspect.signature(VornFile.get_measurement), inspect.signature(f.get_measurement)
        """,
    "a stored value that names no member": """
        from vorn_data_access.access import VornFile
        def work():
            try:
                VornFile(sys.argv[3])
            except ValueError:
                pass
        """,
}


@pytest.mark.parametrize("setup", SERVED.values(), ids=SERVED.keys())
def test_exit_while_serving(setup, write_file):
    no_member = write_file(F.VornFile(measurements=[
        F.Measurement(R.measurement_description("h", instrument_manufacturer=60))]))
    exit_with_daemon(textwrap.dedent(setup), SAMPLE, no_member, runs=4)


# That ValueError is made without calling the class: its text is still the
# class's own, for an enum.Enum and for a flag enumeration, whose text
# depends on its bits.
@pytest.mark.parametrize("measurement, quan, cls, value", [
    ({"instrument_manufacturer": 60}, None, InstrumentManufacturers, 60),
    ({}, {"polarity_type": 4}, PolarityTypes, 4),
    ({}, {"polarity_type": 60}, PolarityTypes, 60),
    ({}, {"compound_type": 8}, CompoundTypes, 8),
], ids=["InstrumentManufacturers 60", "PolarityTypes 4", "PolarityTypes 60", "CompoundTypes 8"])
def test_a_value_that_names_no_member_raises_the_class_error(write_file, measurement, quan, cls, value):
    functions = [F.Function(R.function_description(False, R.quan_description(detector_type=1, **quan)))] if quan else []
    path = write_file(F.VornFile(measurements=[F.Measurement(R.measurement_description("h", **measurement),
                                                             functions)]))
    with pytest.raises(ValueError) as expected:
        cls(value)
    with pytest.raises(ValueError) as raised:
        VornFile(path).get_measurement(0)
    assert type(raised.value) is ValueError and str(raised.value) == str(expected.value)


# Zstandard decompression: of a large frame, with the interpreter let go
# (looped, in several children), and of an object whose __buffer__ spins.
ZSTD = {
    "a large frame": (4, """
        from vorn_data_access import zstd
        with open(sys.argv[2], "rb") as frame_file:
            frame = frame_file.read()
        def work():
            zstd.decompress(frame)
        """),
    "a computing __buffer__": (1, """
        from vorn_data_access import zstd
        class Buffer:
            def __buffer__(self, flags):
                spin()
        def work():
            zstd.decompress(Buffer())
        """),
}


@pytest.mark.parametrize("runs, setup", ZSTD.values(), ids=ZSTD.keys())
def test_exit_while_decompressing(runs, setup, tmp_path):
    frame = tmp_path / "frame.zst"
    frame.write_bytes(v.zstd_frame(bytes(range(256)) * 20_000))
    exit_with_daemon(textwrap.dedent(setup), frame, runs=runs)


# nanobind's report of objects never freed ("nanobind: leaked ...") at exit.
# What a thread left running holds is never freed by the interpreter, and is
# no leak: with such a thread the report is off. A program that ends with no
# other thread still gets it for an object that really leaked.
HELD_AT_EXIT = {
    "a daemon thread holding a VornFile, asleep": ("", """
        opened = threading.Event()
        def hold():
            f = VornFile(sys.argv[1])
            f.get_measurement(0).get_qual_analysis(0)
            opened.set()
            time.sleep(1000)
        threading.Thread(target=hold, daemon=True).start()
        opened.wait(60)
        """),
    "no other thread, a VornFile leaked on purpose": ("nanobind: leaked", """
        import ctypes
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(VornFile(sys.argv[1])))
        """),
}


@pytest.mark.parametrize("report, script", HELD_AT_EXIT.values(), ids=HELD_AT_EXIT.keys())
def test_the_exit_reports_leaks_only_with_no_thread_left(report, script):
    program = "import sys, threading, time\nfrom vorn_data_access.access import VornFile\n" + textwrap.dedent(script)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", program, str(SAMPLE)], capture_output=True, text=True, env=env,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    if report:
        assert result.stderr.startswith(report), result.stderr
    else:
        assert result.stderr == ""
