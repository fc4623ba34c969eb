"""Programs that exit while a daemon thread is inside a call of module qual
(tests/daemonutil.py): reading a qualitative analysis whose acquisition
conditions come from its spectra, and the caller's own code that the
analyses and the condition classes run: a condition's or a field's __eq__,
__ne__ and __hash__, an option's computed attributes, a retention-time
window's contains_value, the str() of an index or a field, an iterable, the
attributes a condition's constructor reads. The program exits with status 0
and nothing on stderr wherever the thread is. (The reading calls looped with
no caller code, and the numbers, indexes and windows that the support
helpers convert, are tests/test_daemon_exit.py's.)"""
from pathlib import Path

import pytest

from daemonutil import exit_with_daemon
from vornwriter import analyses as A

SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "sample.vorn"


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """A file over the small-file size (256 KiB), read through windows, with
    an MS function whose conditions come from its spectra (MS1, and MS2 at
    20 eV)."""
    path = tmp_path_factory.mktemp("large") / "large.vorn"
    spectra = [A.spectrum([100.0 + j / 64 for j in range(1500)], [float((i * j) % 97) for j in range(1500)],
                          retention_time=0.25 * i, ms_level=1 + i % 2, polarity=1,
                          collision_energy=20.0 if i % 2 else None)
               for i in range(24)]
    A.write_functions(path, A.qual_function(spectra))
    assert path.stat().st_size > 262144
    return path


@pytest.fixture(params=["sample", "large"])
def data_file(request):
    return SAMPLE if request.param == "sample" else request.getfixturevalue("large")


OPEN = """
from vorn_data_access.access import VornFile
from vorn_data_access.common import ValueRange
from vorn_data_access.qual import ChromatogramFilterOption
vorn_file = VornFile(sys.argv[2])
measurement = vorn_file.get_measurement(0)
"""


def test_reading_an_analysis_whose_conditions_come_from_its_spectra(data_file):
    """The analysis sorts the conditions it made from the spectra by their
    polarity's value, read from the member itself: no Python code runs (an
    enumeration member's `value` is a property written in Python)."""
    exit_with_daemon(OPEN + """
def work():
    for _ in range(5):
        measurement.get_qual_analysis(0)
""", data_file, runs=4)


# Each case's work() hands the package an object of the caller's whose code
# spins: the thread is inside the package at every exit. The objects are made
# in the setup, where their code does not run yet.
CALLER = OPEN + """
import copy
from vorn_data_access import qual
from vorn_data_access.qual import AcquisitionCondition

analysis = measurement.get_qual_analysis(0)
stored = measurement.get_qual_analysis(1)
dad = measurement.get_dad_analysis(0)
condition = analysis.unique_acquisition_conditions[0]


class Spinning:
    def __eq__(self, other):
        spin()

    __ne__ = __eq__

    def __hash__(self):
        spin()

    def __str__(self):
        spin()

    def __iter__(self):
        spin()


class Index:
    def __index__(self):
        return 0

    def __str__(self):
        spin()


def with_field(c, name, value):
    c = copy.copy(c)
    c.__setstate__({f"_{type(c).__name__}__{name}": value})
    return c


def option(condition=condition, mz=ValueRange(100.0, 200.0), rt=None):
    return ChromatogramFilterOption(condition, mz, rt)
"""

CALLER_CASES = {
    # Conditions compared and hashed by the chromatograms.
    "get_tic: a subclass's __eq__": """
class Mine(AcquisitionCondition):
    def __eq__(self, other):
        spin()
mine = Mine(None)
def work():
    analysis.get_tic(mine)
""",
    "get_bpc: a field's __ne__": """
mine = with_field(condition, "ms_level", Spinning())
def work():
    analysis.get_bpc(mine)
""",
    "get_multiple_xic: the option's condition's __hash__": """
options = [option(Spinning())]
def work():
    analysis.get_multiple_xic(options)
""",
    "get_multiple_xic: a field's __hash__": """
options = [option(with_field(condition, "collision_energy", Spinning()))]
def work():
    analysis.get_multiple_xic(options)
""",
    "get_multiple_xic: the option's condition's __eq__": """
class Mine(AcquisitionCondition):
    def __eq__(self, other):
        spin()
    def __hash__(self):
        return hash(condition)
options = [option(Mine(None))]
def work():
    analysis.get_multiple_xic(options)
""",
    "get_multiple_xic: an iterable of options": """
def work():
    analysis.get_multiple_xic(Spinning())
""",
    # What the option computes, and the windows.
    **{f"get_xic: the option's {name}": f"""
class Mine(ChromatogramFilterOption):
    @property
    def {name}(self):
        spin()
mine = Mine(condition, ValueRange(100.0, 200.0), None)
def work():
    analysis.get_xic(mine)
""" for name in ("acquisition_condition", "retention_time_range", "extract_mz_range")},
    "get_xic: the window's contains_value": """
class Window(ValueRange):
    def contains_value(self, value):
        spin()
options = [option(rt=Window(0.0, 10.0))]
def work():
    analysis.get_multiple_xic(options)
""",
    # The texts of the analyses and spectra.
    "str(QualAnalysis): the index's __str__": """
mine = measurement.get_qual_analysis(Index())
def work():
    str(mine)
""",
    "str(Spectrum): the index's __str__": """
mine = analysis.get_spectrum(Index())
mine.get_spectrum_points()
def work():
    str(mine)
""",
    "str(DADAnalysis): the index's __str__": """
mine = measurement.get_dad_analysis(Index())
def work():
    str(mine)
""",
    "str(DADSpectrum): the index's __str__": """
mine = dad.get_spectrum(Index())
mine.get_spectrum_points()
def work():
    str(mine)
""",
    # The condition classes' own slots.
    "get_tic: an additional condition's __eq__": """
class Mine(qual.AgilentMassHunterCondition):
    def __eq__(self, other):
        spin()
mine = with_field(stored.unique_acquisition_conditions[0], "additional_conditions", [Mine(120.0)])
def work():
    stored.get_tic(mine)
""",
    "get_multiple_xic: an additional condition's __hash__": """
options = [option(with_field(condition, "additional_conditions", [Spinning()]))]
def work():
    analysis.get_multiple_xic(options)
""",
    "str(condition): a field's __str__": """
mine = with_field(condition, "precursor_value", Spinning())
def work():
    str(mine)
""",
    "str(condition): a subclass's property": """
class Mine(AcquisitionCondition):
    @property
    def ms_level(self):
        spin()
mine = Mine(None)
def work():
    str(mine)
""",
    "str(condition): the additional conditions' iteration": """
mine = with_field(condition, "additional_conditions", Spinning())
def work():
    str(mine)
""",
    "str(condition): the scan filter's __eq__": """
mine = with_field(qual.ThermoFisherRawFileReaderCondition(35.0), "scan_filter", Spinning())
def work():
    str(mine)
""",
    "SCIEXAnalystCondition(obj): the record field's getter": """
class Record:
    @property
    def _VendorSpecificAdditionalCondition__original_id(self):
        spin()
record = Record()
def work():
    qual.SCIEXAnalystCondition(record)
""",
    "PrecursorIonScanCondition(obj): the record field's getter": """
class Record:
    @property
    def _TripleQScanCondition__target_mz(self):
        spin()
record = Record()
def work():
    qual.PrecursorIonScanCondition(record)
""",
    "AcquisitionCondition(description): a key of the description's dict": """
class Key:
    def __hash__(self):
        return hash("FragmentorVoltage")
    def __eq__(self, other):
        spin()
spectrum = analysis.get_spectrum(0)
spectrum.supplemental_properties[Key()] = "1"
description = analysis._QualAnalysis__spectrum_index_list[0]._SpectrumIndex__spectrum_description
def work():
    AcquisitionCondition(description)
""",
}


@pytest.mark.parametrize("setup", list(CALLER_CASES.values()), ids=list(CALLER_CASES))
def test_the_callers_code_run_by_a_call(setup):
    exit_with_daemon(CALLER + setup, SAMPLE, runs=1)
