"""Objects of the reading side that the garbage collector cleared (a
finaliser or weak-reference callback of the same collection can reach them
again). A read of what the clear emptied raises ReferenceError, also when
another object reads it: never a failed cast, the cleared mark itself, None,
a value made anew, or a result that leaves the cleared object out."""

import pytest

from clearedutil import CLEARED, clear
from sanitizer import run_child
from test_property_names import SAMPLE
from vorn_data_access._internal._description import InternalSpectrumDescription
from vorn_data_access._internal._reader import XicInfo
from vorn_data_access.access import VornFile
from vorn_data_access.common import ValueRange


@pytest.fixture
def vf():
    # Measurement 0 holds the qualitative functions, measurement 1 the
    # quantitative and analog ones.
    with VornFile(str(SAMPLE)) as f:
        yield f


def measurement_index(vf):
    return vf._VornFile__jump_table._JumpTable__measurement_index_list[0]


def quan_function_index(vf):
    return vf.get_measurement(1)._Measurement__quan_index_list[0]


def spectrum(vf):
    return vf.get_measurement(0).get_qual_analysis(0).get_spectrum(0)


def spectrum_description(vf):
    return spectrum(vf)._Spectrum__spectrum_index._SpectrumIndex__spectrum_description


def qual_function_description(vf, k=0):
    """The description of qualitative function k of measurement 0 (function 1
    stores its conditions)."""
    return vf.get_measurement(0)._Measurement__qual_index_list[k]._FunctionIndex__function_description


def own(make):
    """A case where the cleared object is the one read."""
    def setup(vf):
        obj = make(vf)
        return obj, obj
    return setup


def holder(make, victim):
    """A case where `victim` of the object `make` gives is cleared and that
    object, still whole, is read."""
    def setup(vf):
        obj = make(vf)
        return victim(obj), obj
    return setup


# (setup(vf) -> (object to clear, object to read), read)
CASES = {
    # The objects' own reads.
    "MeasurementIndex.__read": (own(measurement_index), lambda o: o._MeasurementIndex__read()),
    "MeasurementIndex.__reader": (own(measurement_index), lambda o: o._MeasurementIndex__reader),
    "FunctionIndex.__function_description": (own(quan_function_index),
                                             lambda o: o._FunctionIndex__function_description),
    "SpectrumIndex.__spectrum_description": (own(lambda vf: spectrum(vf)._Spectrum__spectrum_index),
                                             lambda o: o._SpectrumIndex__spectrum_description),
    "VornFile.get_measurement_count": (own(lambda vf: VornFile(str(SAMPLE))), lambda o: o.get_measurement_count()),
    "VornFile.__str__": (own(lambda vf: VornFile(str(SAMPLE))), str),
    "VornFile.file_path": (own(lambda vf: VornFile(str(SAMPLE))), lambda o: o.file_path),
    "Measurement.sample_name": (own(lambda vf: vf.get_measurement(1)), lambda o: o.sample_name),
    "Measurement.index": (own(lambda vf: vf.get_measurement(1)), lambda o: o.index),
    "Measurement.__str__": (own(lambda vf: vf.get_measurement(1)), str),
    "QuanAnalysis.q1": (own(lambda vf: vf.get_measurement(1).get_quan_analysis(0)), lambda o: o.q1),
    "AnalogAnalysis.__str__": (own(lambda vf: vf.get_measurement(1).get_analog_analysis(0)), str),
    "InternalSpectrumDescription.__acquisition_condition": (
        own(spectrum_description), lambda o: o._InternalSpectrumDescription__acquisition_condition),
    "InternalSpectrumDescription.__index given as a float": (
        own(lambda vf: InternalSpectrumDescription._InternalSpectrumDescription__create_instance(1.5)),
        lambda o: o._InternalSpectrumDescription__index),
    "FunctionDescription.__qual_description": (own(qual_function_description),
                                               lambda o: o._FunctionDescription__qual_description),
    "QualDescription.__unique_acquisition_condition_list": (
        own(lambda vf: qual_function_description(vf, 1)._FunctionDescription__qual_description),
        lambda o: o._QualDescription__unique_acquisition_condition_list),
    # Whole objects reading a cleared one they hold.
    "VornFile.get_measurement over a cleared JumpTable": (
        holder(lambda vf: VornFile(str(SAMPLE)), lambda o: o._VornFile__jump_table), lambda o: o.get_measurement(0)),
    "Measurement.sample_name over a cleared MeasurementIndex": (
        holder(lambda vf: vf.get_measurement(1), lambda o: o._Measurement__measurement_index),
        lambda o: o.sample_name),
    "Measurement.supplemental_properties over a cleared description": (
        holder(lambda vf: vf.get_measurement(1),
               lambda o: o._Measurement__measurement_index._MeasurementIndex__measurement_description),
        lambda o: o.supplemental_properties),
    "Measurement.measurement_date_time over a cleared description": (
        holder(lambda vf: vf.get_measurement(1),
               lambda o: o._Measurement__measurement_index._MeasurementIndex__measurement_description),
        lambda o: o.measurement_date_time),
    "Measurement.get_quan_analysis over a cleared FunctionIndex": (
        holder(lambda vf: vf.get_measurement(1), lambda o: o._Measurement__quan_index_list[0]),
        lambda o: o.get_quan_analysis(0)),
    "QuanAnalysis.q1 over a cleared FunctionIndex": (
        holder(lambda vf: vf.get_measurement(1).get_quan_analysis(0), lambda o: o._QuanAnalysis__function_index),
        lambda o: o.q1),
    "QuanAnalysis.supplemental_properties over a cleared FunctionDescription": (
        holder(lambda vf: vf.get_measurement(1).get_quan_analysis(0),
               lambda o: o._QuanAnalysis__function_index._FunctionIndex__function_description),
        lambda o: o.supplemental_properties),
    "Spectrum.acquisition_condition over a cleared description": (
        holder(spectrum, lambda o: o._Spectrum__spectrum_index._SpectrumIndex__spectrum_description),
        lambda o: o.acquisition_condition),
}


@pytest.mark.parametrize("name", CASES)
def test_a_read_of_what_the_clear_emptied_raises_reference_error(vf, name):
    setup, read = CASES[name]
    victim, subject = setup(vf)
    clear(victim)
    with pytest.raises(ReferenceError, match=CLEARED):
        read(subject)


def test_a_cleared_conversion_options_raises_until_set_again():
    table = VornFile(str(SAMPLE))._VornFile__jump_table
    clear(table)
    # Not the AttributeError of a file that stores no options.
    with pytest.raises(ReferenceError, match=CLEARED):
        table.conversion_options
    with pytest.raises(ReferenceError, match=CLEARED):
        del table.conversion_options
    options = object()
    table.conversion_options = options
    assert table.conversion_options is options
    del table.conversion_options
    with pytest.raises(AttributeError):
        table.conversion_options


def test_a_cleared_stream_raises_and_leaves_the_file_open():
    # In a child interpreter: the stream read the cleared mark as its reader.
    run_child("""
        import sys
        from clearedutil import CLEARED, clear
        from vorn_data_access.access import VornFile

        vf = VornFile(sys.argv[1])
        reader = vf._VornFile__reader
        stream = reader._QelFileReader__stream
        clear(stream)
        for call in (lambda: stream.closed, stream.close):
            try:
                call()
            except ReferenceError as e:
                assert str(e) == CLEARED, e
            else:
                raise AssertionError("no ReferenceError")
        assert reader._QelFileReader__stream.closed is False
        print("ok")
        """, SAMPLE)


def test_a_walk_over_a_cleared_collector_raises_before_any_collector_takes_a_point(open_reader):
    whole, cleared = (XicInfo._XicInfo__create_instance(ValueRange(100.0, 200.0)) for _ in range(2))
    clear(cleared)
    cleared._XicInfo__mz_range = ValueRange(100.0, 200.0)  # its point list stays cleared
    with pytest.raises(ReferenceError, match=CLEARED):
        open_reader(b"\x00")._QelFileReader__set_xic_info([whole, cleared], 150.0, 5.0)
    assert whole._XicInfo__spectrum_point == []
    assert whole._XicInfo__is_break_to_read is False
