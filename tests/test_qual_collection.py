"""Qualitative analyses and their spectra reached again while the garbage
collector takes their cycle apart: the collector clears the objects of a
cycle in an order of its own, and a finaliser or weak-reference callback of
the same collection may call any of them.

An analysis shares the descriptions of its spectra with their objects, so
whichever goes first, nothing reads freed memory; an analysis, spectrum or
SpectrumIndex that was cleared makes every computation over it raise
ReferenceError rather than give a partial result."""

import pytest

from clearedutil import CLEARED, clear
from sanitizer import run_child
from vorn_data_access.common import ValueRange
from vorn_data_access.qual import ChromatogramFilterOption
from recordutil import open_file
from vornwriter import analyses as an
from vornwriter import records as rec

# Run in a child interpreter: argv[1] the work folder, argv[2] the order.
# The collector clears the objects of an unreachable cycle in the order of its
# list. gc.freeze() sets the objects made so far apart; gc.unfreeze() puts
# them back after those made since, so "index first" has the SpectrumIndex
# made after the freeze cleared before the analysis, and "analysis first"
# leaves the order of making (the analysis first). A finaliser of the cycle
# makes a weak reference whose callback runs when the holder is cleared, in
# the middle of the collection, and calls the analysis there. Before it does,
# another analysis makes descriptions: one that takes the memory of a freed
# description of the first puts retention time 10.45 there, which the nearest
# search for 10.4 would find.
COLLECTOR_ORDER = """
import ctypes, gc, sys, weakref
from pathlib import Path
from recordutil import open_file
from vornwriter import analyses as an
from vorn_data_access.common import ValueRange
from vorn_data_access.qual import ChromatogramFilterOption

CLEARED = "the object was cleared by the garbage collector"
work, order = Path(sys.argv[1]), sys.argv[2]

def function(times):
    return an.qual_function([an.spectrum([100.0 + i], [1.0 + i], retention_time=t) for i, t in enumerate(times)])

vf = open_file(work, function([float(i) for i in range(12)]))
other = open_file(work, function([10.45] * 12), name="other.vorn").get_measurement(0).get_qual_analysis(0)
a = vf.get_measurement(0).get_qual_analysis(0)
condition = a.unique_acquisition_conditions[0]
option = ChromatogramFilterOption(condition, ValueRange(0.0, 1000.0))
calls = {
    "count": lambda x: x.get_spectra_count(),
    "nearest": lambda x: x.find_nearest_spectrum(10.4).index,
    "tic": lambda x: [p.spectrum_index for p in x.get_tic(condition)],
    "bpc": lambda x: [p.spectrum_index for p in x.get_bpc(condition)],
    "xic": lambda x: [p.spectrum_index for p in x.get_xic(option)],
    "spectrum 11": lambda x: x.get_spectrum(11).retention_time,
    "str": str,
}

def outcomes(x):
    seen = {}
    for name, call in calls.items():
        try:
            seen[name] = call(x)
        except ReferenceError as e:
            seen[name] = "cleared" if str(e) == CLEARED else repr(e)
        except Exception as e:
            seen[name] = repr(e)
    return seen

fresh = outcomes(vf.get_measurement(0).get_qual_analysis(0))
assert fresh["nearest"] == 10 and fresh["tic"] == list(range(12)), fresh

seen = []
address = id(a)

def callback(_):
    made = [other.get_spectrum(i) for i in range(12)]
    # The analysis by its address: a strong reference from outside the cycle
    # would keep the whole cycle alive.
    seen.append(outcomes(ctypes.cast(address, ctypes.py_object).value))

class Holder:
    def __del__(self):
        self.ref = weakref.ref(self.x, callback)

class X:
    pass

gc.collect()
if order == "index first":
    gc.freeze()
spectrum = a.get_spectrum(11)
h = Holder()
h.x, h.a, h.spectrum = X(), a, spectrum
a.supplemental_properties["h"] = h  # the cycle: analysis, function, description, dict, holder
del spectrum
gc.collect()
gc.unfreeze()
del a, h
gc.collect()

if order == "index first":
    # The analysis is whole; the SpectrumIndex of spectrum 11 was cleared.
    expected = dict(fresh, tic="cleared", bpc="cleared", xic="cleared")
    expected["spectrum 11"] = "cleared"
else:
    expected = {name: "cleared" for name in calls}
assert seen == [expected], (seen, expected)
print("ok")
"""


@pytest.mark.parametrize("order", ["index first", "analysis first"])
def test_an_analysis_called_while_its_cycle_is_cleared(tmp_path, order):
    run_child(COLLECTOR_ORDER, tmp_path, order)


def six_spectra(tmp_path, stored):
    """An analysis of six spectra, retention times 0, 2, ... 10, its
    conditions made from the spectra or stored in the function; and a second
    analysis of the same function, which nothing clears."""
    spectra = [an.spectrum([100.0 + i], [1.0 + i], retention_time=2.0 * i, ms_level=2) for i in range(6)]
    options = {}
    if stored:
        options = {"cores": [rec.acquisition_core_condition(ms_level=2, mass_range=(50.0, 900.0))],
                   "conditions": [rec.acquisition_condition(internal_acquisition_core_condition_index=0)]}
    measurement = open_file(tmp_path, an.qual_function(spectra, **options)).get_measurement(0)
    return measurement.get_qual_analysis(0), measurement.get_qual_analysis(0)


def times(points):
    return [p.retention_time for p in points]


# What a chromatogram reads of spectrum 1 when the collector cleared its
# SpectrumIndex or that SpectrumIndex's description object.
CLEARED_PARTS = {
    "SpectrumIndex": lambda s: s._Spectrum__spectrum_index,
    "description": lambda s: s._Spectrum__spectrum_index._SpectrumIndex__spectrum_description,
}

READS_OF_CONDITIONS = {
    "tic": lambda a, c: times(a.get_tic(c)),
    "bpc": lambda a, c: times(a.get_bpc(c, ValueRange(0.0, 100.0))),
    "xic": lambda a, c: times(a.get_xic(ChromatogramFilterOption(c, ValueRange(0.0, 1000.0)))),
    "multiple xic": lambda a, c: [times(p) for p in a.get_multiple_xic(
        [ChromatogramFilterOption(c, ValueRange(0.0, 1000.0))] * 2)],
}


@pytest.mark.parametrize("read", READS_OF_CONDITIONS.values(), ids=READS_OF_CONDITIONS.keys())
@pytest.mark.parametrize("part", CLEARED_PARTS.values(), ids=CLEARED_PARTS.keys())
@pytest.mark.parametrize("stored", [False, True], ids=["conditions from the spectra", "stored conditions"])
def test_a_spectrum_the_collector_cleared_is_not_left_out(tmp_path, stored, part, read):
    a, untouched = six_spectra(tmp_path, stored)
    condition = a.unique_acquisition_conditions[0]
    clear(part(a.get_spectrum(1)))
    with pytest.raises(ReferenceError, match=CLEARED):
        read(a, condition)
    # The spectrum was never left out of the function: a second analysis of
    # it gives all six.
    assert times(untouched.get_tic(condition)) == [0.0, 2.0, 4.0, 6.0, 8.0, 10.0]


# Run in a child interpreter (argv[1]: the sample file): each object cleared
# as the collector clears it, or an object whose SpectrumIndex was cleared,
# then read; every read must raise ReferenceError. Prints what did not.
READS_AFTER_A_CLEAR = """
import sys
from clearedutil import CLEARED, clear
from vorn_data_access.access import VornFile
from vorn_data_access.common import ValueRange

vf = VornFile(sys.argv[1])
measurement = vf.get_measurement(0)

def dad():
    return measurement.get_dad_analysis(0)

def dad_spectrum():
    return dad().get_spectrum(1)

def ms_spectrum():
    return measurement.get_qual_analysis(0).get_spectrum(1)

def itself(obj):
    return obj

window = ValueRange(200.0, 300.0)
dad_analysis_reads = {
    "str": str, "index": lambda a: a.index, "supplemental_properties": lambda a: a.supplemental_properties,
    "get_spectra_count": lambda a: a.get_spectra_count(), "get_spectrum": lambda a: a.get_spectrum(1),
    "get_chromatogram": lambda a: a.get_chromatogram(window), "get_max_plot": lambda a: a.get_max_plot(window, 1.0),
    "find_nearest_spectrum": lambda a: a.find_nearest_spectrum(0.5), "read": lambda a: a._DADAnalysis__read(),
    "spectrum index list": lambda a: a._DADAnalysis__spectrum_index_list,
}
spectrum_reads = {
    "str": str, "retention_time": lambda s: s.retention_time, "supplemental_properties": lambda s: s.supplemental_properties,
    "get_spectrum_points": lambda s: s.get_spectrum_points(),
}
# (what is made, what of it is cleared, the reads)
cases = {
    "DADAnalysis": (dad, itself, dad_analysis_reads),
    "DADAnalysis, a SpectrumIndex": (dad, lambda a: a._DADAnalysis__spectrum_index_list[1],
                                     {k: dad_analysis_reads[k] for k in
                                      ["get_chromatogram", "get_max_plot", "find_nearest_spectrum", "get_spectrum"]}),
    "DADSpectrum": (dad_spectrum, itself, dict(spectrum_reads, index=lambda s: s.index)),
    "DADSpectrum, its SpectrumIndex": (dad_spectrum, lambda s: s._DADSpectrum__spectrum_index, spectrum_reads),
    "Spectrum": (ms_spectrum, itself, dict(spectrum_reads, index=lambda s: s.index,
                                           profile=lambda s: s.get_profile_spectrum_points())),
    "Spectrum, its SpectrumIndex": (ms_spectrum, lambda s: s._Spectrum__spectrum_index,
                                    dict(spectrum_reads, product_indices=lambda s: s.product_indices)),
}
wrong = []
for case, (make, part, reads) in cases.items():
    for name, read in reads.items():
        obj = make()
        clear(part(obj))
        try:
            got = read(obj)
        except ReferenceError as e:
            if str(e) == CLEARED:
                continue
            got = repr(e)
        except Exception as e:
            got = repr(e)
        wrong.append(case)
        print("%s: %s gave %.100r" % (case, name, got), flush=True)  # shown even if a later read crashes
if not wrong:
    print("ok")
"""


def test_reads_of_an_object_the_collector_cleared_raise_reference_error():
    from test_property_names import SAMPLE
    run_child(READS_AFTER_A_CLEAR, SAMPLE)
