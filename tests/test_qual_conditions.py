"""The value classes of vorn_data_access.qual: AcquisitionCondition, the
vendor-specific and triple-quadrupole scan conditions and
ChromatogramFilterOption. Conditions are built from records read out of
files that the fixture writer makes, as the analyses build them."""

import copy
import gc
import json
import pickle
import math
import random
from types import SimpleNamespace

import pytest

from vorn_data_access._internal._description import (
    FunctionDescription,
    InternalAcquisitionCondition,
    InternalAcquisitionCoreCondition,
    InternalSpectrumDescription,
    PolarityTypes,
    SpectrumTypes,
    TripleQScanCondition,
    TripleQScanTypes as ST,
    ValueRange,
    VendorSpecificAdditionalCondition,
    VendorSpecificAdditionalConditionTypes as VT,
)
from vorn_data_access.access import VornFile
from vorn_data_access.qual import (
    AcquisitionCondition,
    AgilentMassHunterCondition,
    ChromatogramFilterOption,
    NeutralGainScanCondition,
    NeutralLossScanCondition,
    PrecursorIonScanCondition,
    ProductIonScanCondition,
    SCIEXAnalystCondition,
    ShimadzuIoModuleCondition,
    ThermoFisherRawFileReaderCondition,
    WatersMassLynxCondition,
)
import allocfail
from clearedutil import CLEARED, clear, raises_cleared
from copyutil import COPIES, SHALLOW
from hashutil import reduced
from sanitizer import run_child
from recordutil import open_analysis, read_record
from vornwriter import analyses as an
from vornwriter import records as R

NAN = float("nan")

# Each class's fields as its properties show them, in the order of its
# equality and hash.
COMPARED = {
    AcquisitionCondition: ["ms_level", "polarity", "collision_energy", "precursor_value",
                           "original_measured_spectrum_type", "precursor_range", "mass_range",
                           "additional_conditions"],
    AgilentMassHunterCondition: ["fragmentor_voltage"],
    SCIEXAnalystCondition: ["experiment_index", "dp"],
    ShimadzuIoModuleCondition: ["event_no"],
    ThermoFisherRawFileReaderCondition: ["sid"],
    WatersMassLynxCondition: ["function_number", "cone_voltage"],
    PrecursorIonScanCondition: ["product_ion_mz", "q1_range"],
    ProductIonScanCondition: ["precursor_ion_mz", "q3_range"],
    NeutralLossScanCondition: ["neutral_loss_mz", "q1_range", "q3_range"],
    NeutralGainScanCondition: ["neutral_gain_mz", "q1_range", "q3_range"],
}
PROPERTIES = {**COMPARED, ThermoFisherRawFileReaderCondition: ["sid", "scan_filter"]}
VENDOR_BY_TYPE = {VT.AGILENT_MASS_HUNTER: AgilentMassHunterCondition, VT.SCIEX_ANALYST: SCIEXAnalystCondition,
                  VT.SHIMADZU_IO_MODULE: ShimadzuIoModuleCondition,
                  VT.THERMO_FISHER_RAW_FILE_READER: ThermoFisherRawFileReaderCondition,
                  VT.WATERS_MASS_LYNX: WatersMassLynxCondition}
SCAN_BY_TYPE = {ST.PRECURSOR: PrecursorIonScanCondition, ST.PRODUCT: ProductIonScanCondition,
                ST.NEUTRAL_LOSS: NeutralLossScanCondition, ST.NEUTRAL_GAIN: NeutralGainScanCondition}


def reference_hash(condition):
    """The 31 scheme folded in Python from the public properties."""
    result = 1
    for name in COMPARED[type(condition)]:
        value = getattr(condition, name)
        term = 0 if value is None else hash(tuple(value)) if isinstance(value, list) else hash(value)
        result = 31 * result + term
    return result


def assert_hash(condition):
    expected = reference_hash(condition)
    assert condition.__hash__() == expected
    assert hash(condition) == reduced(expected)


@pytest.fixture
def records(open_reader):
    """Records made the way the package reads them."""

    class Make:
        @staticmethod
        def vendor(**fields):
            return read_record(VendorSpecificAdditionalCondition, open_reader(R.vendor_condition(**fields)))

        @staticmethod
        def triple_q(**fields):
            return read_record(TripleQScanCondition, open_reader(R.triple_q_condition(**fields)))

        @staticmethod
        def stored(core=None, **fields):
            """A stored condition. `core` holds the fields of the core
            condition linked to it (vendor and scan records as dicts of their
            fields); None leaves the condition without a linked core."""
            condition = read_record(InternalAcquisitionCondition, open_reader(R.acquisition_condition(**fields)))
            if core is not None:
                core = dict(core)
                for name, writer in (("vendor_specific_additional_condition", R.vendor_condition),
                                     ("triple_q_scan_condition", R.triple_q_condition)):
                    if isinstance(core.get(name), dict):
                        core[name] = writer(**core[name])
                core_record = read_record(InternalAcquisitionCoreCondition,
                                          open_reader(R.acquisition_core_condition(**core)))
                condition._InternalAcquisitionCondition__internal_acquisition_core_condition = core_record
            return condition

        @staticmethod
        def spectrum(**fields):
            return read_record(InternalSpectrumDescription, open_reader(R.spectrum_description(**fields)))

        @staticmethod
        def condition(core=None, **fields):
            """An AcquisitionCondition of a stored condition with `core`."""
            return AcquisitionCondition(Make.stored({} if core is None else core, **fields))

    return Make


def core_of(stored):
    return stored._InternalAcquisitionCondition__internal_acquisition_core_condition


# --- AcquisitionCondition from a stored condition -----------------------------------


def test_stored_condition_takes_the_records_own_objects(records):
    stored = records.stored(dict(ms_level=2, polarity=PolarityTypes.BOTH, collision_energy=35.0,
                                 mass_range=(1000.0, 100.0), original_measured_spectrum_type=SpectrumTypes.CENTROID),
                            precursor_value=445.12, precursor_range=(445.62, 444.62))
    core = core_of(stored)
    c = AcquisitionCondition(stored)
    assert c.ms_level == 2 and type(c.ms_level) is int
    assert c.polarity is PolarityTypes.BOTH
    assert c.original_measured_spectrum_type is SpectrumTypes.CENTROID
    assert c.collision_energy == 35.0 and c.precursor_value == 445.12
    # The very ranges the records show, not copies.
    assert c.mass_range is core._InternalAcquisitionCoreCondition__mass_range
    assert c.precursor_range is stored._InternalAcquisitionCondition__precursor_range
    assert (c.precursor_range.min, c.precursor_range.max) == (444.62, 445.62)
    assert c.additional_conditions == [] and c.additional_conditions is c.additional_conditions
    # Built by keyword too, and each build owns a new list.
    again = AcquisitionCondition(argument=stored)
    assert again == c and again.additional_conditions is not c.additional_conditions


def test_stored_condition_defaults(records):
    c = records.condition()
    assert (c.ms_level, c.polarity, c.original_measured_spectrum_type) == (1, PolarityTypes.NA, SpectrumTypes.NA)
    assert [c.collision_energy, c.precursor_value, c.precursor_range, c.mass_range] == [None] * 4
    assert str(c) == "MS1"


def test_condition_whose_core_was_never_linked_reads_as_an_empty_core(records, open_reader):
    # The qualitative description stores conditions but no core-condition list.
    data = R.function_description(True, R.qual_description(
        unique_acquisition_condition_list=[R.acquisition_condition(precursor_value=500.5)]))
    function = read_record(FunctionDescription, open_reader(data))
    (stored,) = function._FunctionDescription__qual_description._QualDescription__unique_acquisition_condition_list
    assert core_of(stored) is None
    c = AcquisitionCondition(stored)
    assert str(c) == "MS1, [Precursor Value] 500.5"
    assert c == records.condition(precursor_value=500.5)
    assert hash(c) == hash(records.condition(precursor_value=500.5))
    assert c.additional_conditions == []


def test_condition_linked_by_the_qualitative_description(open_reader):
    data = R.function_description(True, R.qual_description(
        unique_acquisition_core_condition_list=[
            R.acquisition_core_condition(ms_level=1), R.acquisition_core_condition(
                ms_level=2, vendor_specific_additional_condition=R.vendor_condition(type=VT.SHIMADZU_IO_MODULE,
                                                                                   original_id=-3))],
        unique_acquisition_condition_list=[R.acquisition_condition(internal_acquisition_core_condition_index=-1)]))
    function = read_record(FunctionDescription, open_reader(data))
    (stored,) = function._FunctionDescription__qual_description._QualDescription__unique_acquisition_condition_list
    assert str(AcquisitionCondition(stored)) == "MS2; Shimadzu|IoModule: [Event Number] -3"


@pytest.mark.parametrize("vendor_type, cls", VENDOR_BY_TYPE.items())
def test_vendor_record_picks_the_class_by_its_type(records, vendor_type, cls):
    c = records.condition(dict(vendor_specific_additional_condition=dict(
        type=vendor_type, original_id=7, cone_voltage=20.5, scan_info_string="FTMS")))
    (item,) = c.additional_conditions
    assert type(item) is cls
    expected = {"fragmentor_voltage": 20.5, "experiment_index": 7, "dp": 20.5, "event_no": 7, "sid": 20.5,
                "scan_filter": "FTMS", "function_number": 7, "cone_voltage": 20.5}
    assert {name: getattr(item, name) for name in PROPERTIES[cls]} == {
        name: expected[name] for name in PROPERTIES[cls]}


@pytest.mark.parametrize("scan_type, cls", SCAN_BY_TYPE.items())
def test_scan_record_picks_the_class_by_its_type(records, scan_type, cls):
    stored = records.stored(dict(triple_q_scan_condition=dict(type=scan_type, target_mz=98.0, q1_range=(100.0, 500.0),
                                                               q3_range=(82.0, 482.0))))
    record = core_of(stored)._InternalAcquisitionCoreCondition__triple_q_scan_condition
    (item,) = AcquisitionCondition(stored).additional_conditions
    assert type(item) is cls
    values = {name: getattr(item, name) for name in PROPERTIES[cls]}
    assert values.pop(PROPERTIES[cls][0]) == 98.0
    # Only the ranges of the scan type, and the record's own range objects.
    assert values == {name: getattr(record, f"_TripleQScanCondition__{name}") for name in values}
    assert all(value is getattr(record, f"_TripleQScanCondition__{name}") for name, value in values.items())


@pytest.mark.parametrize("core, expected", [
    (dict(vendor_specific_additional_condition=dict(type=VT.SCIEX_ANALYST, cone_voltage=80.0),
          triple_q_scan_condition=dict(type=ST.PRODUCT, target_mz=500.0)),
     [SCIEXAnalystCondition, ProductIonScanCondition]),
    # A record without its type adds nothing, the other record still does.
    (dict(vendor_specific_additional_condition=dict(original_id=1),
          triple_q_scan_condition=dict(type=ST.NEUTRAL_GAIN)), [NeutralGainScanCondition]),
    (dict(vendor_specific_additional_condition=dict(type=VT.WATERS_MASS_LYNX),
          triple_q_scan_condition=dict(target_mz=1.0)), [WatersMassLynxCondition]),
    (dict(vendor_specific_additional_condition=dict(), triple_q_scan_condition=dict()), []),
])
def test_additional_conditions_of_a_stored_condition(records, core, expected):
    assert [type(x) for x in records.condition(core).additional_conditions] == expected


# --- AcquisitionCondition from a spectrum description -------------------------------


def test_spectrum_description_takes_the_records_own_objects(records):
    d = records.spectrum(ms_level=3, polarity=PolarityTypes.NEGATIVE, collision_energy=20.0, precursor_value=445.12,
                         precursor_range=(444.62, 445.62), mass_range=(50.0, 2000.0), spectrum_type=SpectrumTypes.PROFILE)
    c = AcquisitionCondition(d)
    assert (c.ms_level, c.polarity, c.collision_energy, c.precursor_value) == (3, PolarityTypes.NEGATIVE, 20.0, 445.12)
    assert c.mass_range is d._InternalSpectrumDescription__mass_range
    assert c.precursor_range is d._InternalSpectrumDescription__precursor_range
    # The stored spectrum type is not the measured type: no profile flag here.
    assert c.original_measured_spectrum_type is SpectrumTypes.UNKNOWN
    # Conditions of two descriptions with the same values are separate, equal
    # objects with equal hashes.
    other = AcquisitionCondition(records.spectrum(ms_level=3, polarity=PolarityTypes.NEGATIVE, collision_energy=20.0,
                                                  precursor_value=445.12, precursor_range=(445.62, 444.62),
                                                  mass_range=(50.0, 2000.0)))
    assert other is not c and other == c and hash(other) == hash(c)
    assert len({c, other}) == 1


@pytest.mark.parametrize("flag, spectrum_type", [
    (None, SpectrumTypes.UNKNOWN), (True, SpectrumTypes.PROFILE), (False, SpectrumTypes.CENTROID)])
def test_profile_flag_gives_the_measured_spectrum_type(records, flag, spectrum_type):
    c = AcquisitionCondition(records.spectrum(is_profile_spectrum_measured=flag))
    assert c.original_measured_spectrum_type is spectrum_type
    assert c.ms_level == 1 and c.polarity is PolarityTypes.NA


@pytest.mark.parametrize("keys, cone_voltage, cls, value", [
    (["FragmentorVoltage"], 120.0, AgilentMassHunterCondition, 120.0),
    (["ConeVoltage", "FragmentorVoltage"], 120.0, AgilentMassHunterCondition, 120.0),
    (["ConeVoltage", "In-SourceCID"], 35.0, ThermoFisherRawFileReaderCondition, 35.0),
    (["ConeVoltage"], 25.0, WatersMassLynxCondition, 25.0),
    # Without a stored cone voltage the description holds the integer 0,
    # from which a vendor condition takes nothing.
    (["ConeVoltage"], None, WatersMassLynxCondition, None),
    (["FragmentorVoltage"], None, AgilentMassHunterCondition, None),
    (["fragmentorvoltage", "Cone Voltage", "SID"], 10.0, None, None),
    ([], 10.0, None, None),
])
def test_supplemental_keys_choose_the_vendor_condition(records, keys, cone_voltage, cls, value):
    c = AcquisitionCondition(records.spectrum(cone_voltage=cone_voltage, supplemental_properties={k: "" for k in keys}))
    if cls is None:
        assert c.additional_conditions == []
        return
    (item,) = c.additional_conditions
    assert type(item) is cls
    voltage = {AgilentMassHunterCondition: "fragmentor_voltage", ThermoFisherRawFileReaderCondition: "sid",
               WatersMassLynxCondition: "cone_voltage"}[cls]
    assert getattr(item, voltage) == value
    assert all(getattr(item, name) is None for name in PROPERTIES[cls] if name != voltage)


def test_supplemental_keys_are_those_of_the_records_dictionary(records):
    # A key that reaches the record's dictionary after the read counts.
    d = records.spectrum(cone_voltage=30.0, supplemental_properties={"other": "1"})
    assert AcquisitionCondition(d).additional_conditions == []
    d._InternalSpectrumDescription__supplemental_properties["ConeVoltage"] = "30"
    assert str(AcquisitionCondition(d)) == "MS1; Waters|MassLynx: [Cone Voltage] 30"
    del d._InternalSpectrumDescription__supplemental_properties["ConeVoltage"]
    assert AcquisitionCondition(d).additional_conditions == []


# --- other arguments -----------------------------------------------------------------


@pytest.mark.parametrize("argument", [None, 5, "MS2", [], ValueRange(1.0, 2.0), object()])
def test_any_other_argument_gives_the_condition_of_an_empty_stored_condition(records, argument):
    c = AcquisitionCondition(argument)
    empty = records.condition()
    assert c == empty and hash(c) == hash(empty) and str(c) == repr(c) == "MS1"
    assert [getattr(c, name) for name in COMPARED[AcquisitionCondition]] == [
        1, PolarityTypes.NA, None, None, SpectrumTypes.NA, None, None, []]


def test_objects_are_complete_before_any_constructor_runs():
    for cls in COMPARED:
        assert cls.__module__ == "vorn_data_access.qual" and cls.__qualname__ == cls.__name__
        obj = cls.__new__(cls)
        assert str(obj) == repr(obj)
        assert obj == obj and hash(obj) == reduced(obj.__hash__())
    assert str(AcquisitionCondition.__new__(AcquisitionCondition)) == "MS1"
    assert AgilentMassHunterCondition.__new__(AgilentMassHunterCondition).__hash__() == 31
    option = ChromatogramFilterOption.__new__(ChromatogramFilterOption)
    assert (option.acquisition_condition, option.extract_mz_range, option.retention_time_range) == (None,) * 3
    assert str(option) == "[AcquisitionCondition] None, [Extract m/z Range] None"


@pytest.mark.parametrize("cls", [AgilentMassHunterCondition, ThermoFisherRawFileReaderCondition,
                                 WatersMassLynxCondition])
@pytest.mark.parametrize("argument", [30, True, "30.0", None, object()])
def test_number_classes_take_nothing_from_anything_but_a_record_or_a_float(cls, argument):
    c = cls(argument)
    assert all(getattr(c, name) is None for name in PROPERTIES[cls])


class Volts(float):
    pass


@pytest.mark.parametrize("cls, voltage", [(AgilentMassHunterCondition, "fragmentor_voltage"),
                                          (ThermoFisherRawFileReaderCondition, "sid"),
                                          (WatersMassLynxCondition, "cone_voltage")])
def test_number_classes_take_a_float_itself(cls, voltage):
    for value in (30.0, Volts(30.0)):
        c = cls(argument=value)
        assert getattr(c, voltage) is value
        assert all(getattr(c, name) is None for name in PROPERTIES[cls] if name != voltage)


def test_record_classes_read_any_object_with_the_record_fields():
    vendor = SimpleNamespace(_VendorSpecificAdditionalCondition__original_id=4,
                             _VendorSpecificAdditionalCondition__cone_voltage="dp")
    assert (SCIEXAnalystCondition(vendor).experiment_index, SCIEXAnalystCondition(vendor).dp) == (4, "dp")
    assert ShimadzuIoModuleCondition(vendor_specific_additional_condition=vendor).event_no == 4
    scan = SimpleNamespace(_TripleQScanCondition__target_mz=1.5, _TripleQScanCondition__q3_range="q3")
    c = ProductIonScanCondition(triple_q_scan_condition=scan)
    assert (c.precursor_ion_mz, c.q3_range) == (1.5, "q3")
    # A product ion scan reads no Q1 range, a precursor ion scan needs one.
    with pytest.raises(AttributeError, match="_TripleQScanCondition__q1_range"):
        PrecursorIonScanCondition(scan)
    for cls in (SCIEXAnalystCondition, ShimadzuIoModuleCondition, NeutralLossScanCondition):
        with pytest.raises(AttributeError):
            cls(30.0)


def test_a_failed_constructor_changes_nothing_and_a_new_one_replaces_every_field(records):
    scan = NeutralLossScanCondition(records.triple_q(target_mz=5.0))
    with pytest.raises(AttributeError):
        scan.__init__(SimpleNamespace(_TripleQScanCondition__target_mz=6.0))  # no Q1 range
    assert scan.neutral_loss_mz == 5.0
    c = records.condition(dict(ms_level=2, vendor_specific_additional_condition=dict(type=VT.WATERS_MASS_LYNX)))
    c.__init__(records.stored(dict(ms_level=3)))
    assert c.ms_level == 3 and c.additional_conditions == []


@pytest.mark.parametrize("cls", list(COMPARED) + [ChromatogramFilterOption])
def test_constructor_arguments_are_checked_like_a_python_method(cls):
    name = cls.__name__
    with pytest.raises(TypeError, match=rf"^{name}\.__init__\(\) missing \d required positional argument"):
        cls()
    with pytest.raises(TypeError, match=rf"^{name}\.__init__\(\) got an unexpected keyword argument 'other'"):
        cls(None, None, other=1) if cls is ChromatogramFilterOption else cls(None, other=1)
    with pytest.raises(TypeError, match=rf"^{name}\.__init__\(\) takes"):
        cls(None, None, None, None)


@pytest.mark.parametrize("cls", COMPARED)
def test_properties_are_read_only(cls):
    c = cls.__new__(cls)
    for name in PROPERTIES[cls]:
        with pytest.raises(AttributeError):
            setattr(c, name, 1)
        assert getattr(c, f"_{cls.__name__}__{name}") is getattr(c, name)


# --- display texts ------------------------------------------------------------------

TEXTS = [
    # AcquisitionCondition
    (dict(core=dict(ms_level=2, polarity=PolarityTypes.POSITIVE, mass_range=(100.0, 1000.0), collision_energy=35.0,
                    original_measured_spectrum_type=SpectrumTypes.PROFILE)),
     "MS2+, [Mass Range] 100.00000 to 1000.00000, [Collision Energy] 35.0, [Original Measured Spectrum Type] Profile"),
    (dict(core=dict(ms_level=2, polarity=PolarityTypes.NEGATIVE), precursor_value=445.12,
          precursor_range=(444.62, 445.62)),
     "MS2-, [Precursor Value] 445.12, [Precursor Range] 444.62000 to 445.62000"),
    (dict(core=dict(ms_level=2, polarity=PolarityTypes.BOTH, original_measured_spectrum_type=SpectrumTypes.BOTH),
          precursor_value=1e-05),
     "MS2+/-, [Precursor Value] 1e-05"),
    (dict(core=dict(collision_energy=1e16, original_measured_spectrum_type=SpectrumTypes.CENTROID)),
     "MS1, [Collision Energy] 1e+16, [Original Measured Spectrum Type] Centroid"),
    (dict(core=dict(ms_level=65535, original_measured_spectrum_type=SpectrumTypes.UNKNOWN, collision_energy=NAN)),
     "MS65535, [Collision Energy] nan"),
    (dict(core=dict(polarity=PolarityTypes.POSITIVE, vendor_specific_additional_condition=dict(
        type=VT.WATERS_MASS_LYNX, original_id=1, cone_voltage=30.0))),
     "MS1+; Waters|MassLynx: [Function Number] 1, [Cone Voltage] 30"),
    (dict(core=dict(vendor_specific_additional_condition=dict(type=VT.SCIEX_ANALYST, original_id=0, cone_voltage=80.0),
                    triple_q_scan_condition=dict(type=ST.PRODUCT, target_mz=500.0, q3_range=(50.0, 500.0)))),
     "MS1; SCIEX|Analyst: [Experiment Index] 0, [DP] 80; "
     "Product Ion Scan: [Precursor Ion m/z] 500.0, [Q3 Range] 50.00000 to 500.00000"),
    # Vendor conditions from records
    (dict(vendor=dict(type=VT.WATERS_MASS_LYNX, original_id=1, cone_voltage=30.5)),
     "Waters|MassLynx: [Function Number] 1, [Cone Voltage] 30.5"),
    (dict(vendor=dict(type=VT.WATERS_MASS_LYNX, original_id=2)), "Waters|MassLynx: [Function Number] 2"),
    (dict(vendor=dict(type=VT.WATERS_MASS_LYNX)), "Waters|MassLynx"),
    (dict(vendor=dict(type=VT.WATERS_MASS_LYNX, cone_voltage=25.0)), "Waters|MassLynx: [Cone Voltage] 25"),
    (dict(vendor=dict(type=VT.SCIEX_ANALYST, cone_voltage=80.0)), "SCIEX|Analyst: [DP] 80"),
    (dict(vendor=dict(type=VT.SCIEX_ANALYST, original_id=-2)), "SCIEX|Analyst: [Experiment Index] -2"),
    (dict(vendor=dict(type=VT.SCIEX_ANALYST)), "SCIEX|Analyst"),
    (dict(vendor=dict(type=VT.SHIMADZU_IO_MODULE, original_id=0)), "Shimadzu|IoModule: [Event Number] 0"),
    (dict(vendor=dict(type=VT.SHIMADZU_IO_MODULE, original_id=-2147483648)),
     "Shimadzu|IoModule: [Event Number] -2147483648"),
    (dict(vendor=dict(type=VT.SHIMADZU_IO_MODULE, cone_voltage=1.0)), "Shimadzu|IoModule"),
    (dict(vendor=dict(type=VT.THERMO_FISHER_RAW_FILE_READER, cone_voltage=35.0, scan_info_string="FTMS + p")),
     "ThermoFisher|RawFileReader: [SID] 35, [Scan Filter] FTMS + p"),
    (dict(vendor=dict(type=VT.THERMO_FISHER_RAW_FILE_READER, cone_voltage=35.0, scan_info_string="")),
     "ThermoFisher|RawFileReader: [SID] 35"),
    (dict(vendor=dict(type=VT.THERMO_FISHER_RAW_FILE_READER, scan_info_string="F")),
     "ThermoFisher|RawFileReader: [Scan Filter] F"),
    (dict(vendor=dict(type=VT.THERMO_FISHER_RAW_FILE_READER, scan_info_string="")), "ThermoFisher|RawFileReader"),
    (dict(vendor=dict(type=VT.AGILENT_MASS_HUNTER, cone_voltage=120.0)), "Agilent|MassHunter: [Fragmentor Voltage] 120"),
    (dict(vendor=dict(type=VT.AGILENT_MASS_HUNTER, cone_voltage=-0.0)), "Agilent|MassHunter: [Fragmentor Voltage] -0"),
    (dict(vendor=dict(type=VT.AGILENT_MASS_HUNTER)), "Agilent|MassHunter"),
    # Vendor conditions from numbers: only a final ".0" goes
    (dict(number=(AgilentMassHunterCondition, 0.0)), "Agilent|MassHunter: [Fragmentor Voltage] 0"),
    (dict(number=(AgilentMassHunterCondition, 1e16)), "Agilent|MassHunter: [Fragmentor Voltage] 1e+16"),
    (dict(number=(AgilentMassHunterCondition, NAN)), "Agilent|MassHunter: [Fragmentor Voltage] nan"),
    (dict(number=(AgilentMassHunterCondition, 120.5)), "Agilent|MassHunter: [Fragmentor Voltage] 120.5"),
    (dict(number=(AgilentMassHunterCondition, 1e-05)), "Agilent|MassHunter: [Fragmentor Voltage] 1e-05"),
    (dict(number=(AgilentMassHunterCondition, 100.0)), "Agilent|MassHunter: [Fragmentor Voltage] 100"),
    (dict(number=(AgilentMassHunterCondition, 0)), "Agilent|MassHunter"),
    (dict(number=(WatersMassLynxCondition, 25.0)), "Waters|MassLynx: [Cone Voltage] 25"),
    (dict(number=(WatersMassLynxCondition, 30)), "Waters|MassLynx"),
    (dict(number=(ThermoFisherRawFileReaderCondition, 35.0)), "ThermoFisher|RawFileReader: [SID] 35"),
    (dict(number=(ThermoFisherRawFileReaderCondition, float("-inf"))), "ThermoFisher|RawFileReader: [SID] -inf"),
    # Scan conditions: every value written, None included, ".0" kept
    (dict(scan=(ProductIonScanCondition, dict(target_mz=500.0, q1_range=(1.0, 2.0), q3_range=(50.0, 500.0)))),
     "Product Ion Scan: [Precursor Ion m/z] 500.0, [Q3 Range] 50.00000 to 500.00000"),
    (dict(scan=(ProductIonScanCondition, dict(target_mz=500.0))), "Product Ion Scan: [Precursor Ion m/z] 500.0, [Q3 Range] None"),
    (dict(scan=(PrecursorIonScanCondition, dict(q3_range=(1.0, 2.0)))),
     "Precursor Ion Scan: [Product Ion m/z] None, [Q1 Range] None"),
    (dict(scan=(PrecursorIonScanCondition, dict(target_mz=0.0001, q1_range=(-1.0, 1e-6)))),
     "Precursor Ion Scan: [Product Ion m/z] 0.0001, [Q1 Range] -1.00000 to 0.00000"),
    (dict(scan=(NeutralLossScanCondition, dict(target_mz=18.0, q1_range=(100.0, 500.0), q3_range=(82.0, 482.0)))),
     "Neutral Loss Scan: [Neutral Loss m/z] 18.0, [Q1 Range] 100.00000 to 500.00000, [Q3 Range] 82.00000 to 482.00000"),
    (dict(scan=(NeutralGainScanCondition, dict(target_mz=1.5e20, q3_range=(2.0, 1.0)))),
     "Neutral Gain Scan: [Neutral Gain m/z] 1.5e+20, [Q1 Range] None, [Q3 Range] 1.00000 to 2.00000"),
]


def build(records, case):
    if "vendor" in case:
        record = records.vendor(**case["vendor"])
        return VENDOR_BY_TYPE[record._VendorSpecificAdditionalCondition__type](record)
    if "number" in case:
        cls, value = case["number"]
        return cls(value)
    if "scan" in case:
        cls, fields = case["scan"]
        return cls(records.triple_q(**fields))
    return records.condition(**case)


@pytest.mark.parametrize("case, text", TEXTS)
def test_display_texts(records, case, text):
    c = build(records, case)
    assert str(c) == text
    assert repr(c) == text


def test_text_of_a_spectrum_description_condition(records):
    d = records.spectrum(cone_voltage=120.0, is_profile_spectrum_measured=False,
                         supplemental_properties={"FragmentorVoltage": "120"})
    assert str(AcquisitionCondition(d)) == ("MS1, [Original Measured Spectrum Type] Centroid; "
                                            "Agilent|MassHunter: [Fragmentor Voltage] 120")


def test_text_follows_the_additional_list(records):
    c = records.condition(dict(ms_level=2))
    c.additional_conditions.append(WatersMassLynxCondition(3.0))
    c.additional_conditions.append("free text")
    assert str(c) == "MS2; Waters|MassLynx: [Cone Voltage] 3; free text"
    c.additional_conditions[1] = "lone \udc80 surrogate"
    assert str(c) == "MS2; Waters|MassLynx: [Cone Voltage] 3; lone \udc80 surrogate"


# --- equality and hash ----------------------------------------------------------------


POLARITIES = [PolarityTypes.NA, PolarityTypes.POSITIVE, PolarityTypes.NEGATIVE, PolarityTypes.BOTH]
SPECTRUM_TYPES = [SpectrumTypes.NA, SpectrumTypes.CENTROID, SpectrumTypes.PROFILE, SpectrumTypes.UNKNOWN,
                  SpectrumTypes.BOTH]


def random_condition(records, rng):
    def maybe(value):
        return value if rng.random() < 0.7 else None

    def number():
        return rng.choice([rng.uniform(-1e6, 1e6), float(rng.randint(0, 3000)), 2.0 ** rng.randint(-60, 60),
                           -0.0, float("inf"), NAN])

    def pair():
        return (number(), number())

    vendor = maybe(dict(type=rng.choice(list(VT)), original_id=maybe(rng.randint(-2**31, 2**31 - 1)),
                        cone_voltage=maybe(number()), scan_info_string=maybe("filter")))
    scan = maybe(dict(type=rng.choice(list(ST)), target_mz=maybe(number()), q1_range=maybe(pair()),
                      q3_range=maybe(pair())))
    core = dict(ms_level=maybe(rng.randint(0, 65535)), polarity=rng.choice(POLARITIES),
                collision_energy=maybe(number()), mass_range=maybe(pair()),
                original_measured_spectrum_type=rng.choice(SPECTRUM_TYPES),
                vendor_specific_additional_condition=vendor, triple_q_scan_condition=scan)
    return records.condition(core, precursor_value=maybe(number()), precursor_range=maybe(pair()))


@pytest.mark.parametrize("seed", range(4))
def test_hash_is_the_exact_fold_of_the_fields(records, seed):
    rng = random.Random(seed)
    big = 0
    for _ in range(40):
        c = random_condition(records, rng)
        assert_hash(c)
        for item in c.additional_conditions:
            assert_hash(item)
        big += not -2**63 <= c.__hash__() < 2**63
    assert big > 0  # the fold left the 64-bit range and was reduced as the runtime does


@pytest.mark.parametrize("condition, expected", [
    (lambda r: NeutralLossScanCondition(r.triple_q()), 31**3),
    (lambda r: NeutralGainScanCondition(r.triple_q()), 31**3),
    (lambda r: ProductIonScanCondition(r.triple_q()), 961),
    (lambda r: PrecursorIonScanCondition(r.triple_q(q3_range=(1.0, 2.0))), 961),
    (lambda r: NeutralLossScanCondition(r.triple_q(target_mz=100.0)), 31 * (31 * (31 * 1 + 100) + 0) + 0),
    (lambda r: WatersMassLynxCondition(30.0), 991),
    (lambda r: WatersMassLynxCondition(30), 961),
    (lambda r: AgilentMassHunterCondition(0), 31),
    (lambda r: ThermoFisherRawFileReaderCondition(r.vendor(cone_voltage=2.5, scan_info_string="x")), 31 + hash(2.5)),
    (lambda r: ShimadzuIoModuleCondition(r.vendor(original_id=-1)), 31 - 2),
])
def test_hash_values(records, condition, expected):
    c = condition(records)
    assert c.__hash__() == expected
    assert hash(c) == reduced(expected)


def test_equal_conditions_from_either_record_hash_alike(records):
    stored = records.condition(dict(ms_level=2, polarity=PolarityTypes.POSITIVE, collision_energy=35.0,
                                    mass_range=(100.0, 1000.0)), precursor_value=445.12)
    spectrum = AcquisitionCondition(records.spectrum(ms_level=2, polarity=PolarityTypes.POSITIVE, collision_energy=35.0,
                                                     mass_range=(100.0, 1000.0), precursor_value=445.12))
    # The spectrum type differs (NA against UNKNOWN) ...
    assert stored != spectrum
    # ... and is the only difference.
    stored = records.condition(dict(ms_level=2, polarity=PolarityTypes.POSITIVE, collision_energy=35.0,
                                    mass_range=(100.0, 1000.0), original_measured_spectrum_type=SpectrumTypes.UNKNOWN),
                               precursor_value=445.12)
    assert stored == spectrum and not stored != spectrum and hash(stored) == hash(spectrum)
    assert {stored: 1}[spectrum] == 1


@pytest.mark.parametrize("core, fields", [
    (dict(ms_level=3), {}),
    (dict(polarity=PolarityTypes.NEGATIVE), {}),
    (dict(collision_energy=0.0), {}),
    (dict(mass_range=(0.0, 0.0)), {}),
    (dict(original_measured_spectrum_type=SpectrumTypes.NA), dict(precursor_value=1.0)),
    (dict(), dict(precursor_range=(1.0, 2.0))),
    (dict(vendor_specific_additional_condition=dict(type=VT.WATERS_MASS_LYNX)), {}),
    (dict(triple_q_scan_condition=dict(type=ST.PRECURSOR)), {}),
])
def test_one_differing_field_makes_conditions_unequal(records, core, fields):
    base = records.condition(dict(collision_energy=1.0, mass_range=(0.0, 1.0), ms_level=1))
    other = records.condition(dict(dict(collision_energy=1.0, mass_range=(0.0, 1.0), ms_level=1), **core), **fields)
    assert other != base and not other == base


def test_class_comes_first_and_each_class_compares_its_own_fields(records):
    record = records.triple_q(target_mz=50.0, q1_range=(1.0, 2.0), q3_range=(3.0, 4.0))
    loss, gain = NeutralLossScanCondition(record), NeutralGainScanCondition(record)
    assert loss != gain and hash(loss) == hash(gain)
    assert AgilentMassHunterCondition(3.5) != ThermoFisherRawFileReaderCondition(3.5)
    assert hash(AgilentMassHunterCondition(3.5)) == hash(ThermoFisherRawFileReaderCondition(3.5))
    # A product ion scan ignores Q1, a precursor ion scan Q3.
    assert ProductIonScanCondition(record) == ProductIonScanCondition(records.triple_q(target_mz=50.0, q3_range=(3.0, 4.0)))
    assert PrecursorIonScanCondition(record) == PrecursorIonScanCondition(records.triple_q(target_mz=50.0, q1_range=(1.0, 2.0)))
    # Thermo Fisher compares the SID alone.
    thermo = ThermoFisherRawFileReaderCondition(records.vendor(cone_voltage=3.5, scan_info_string="FTMS"))
    assert thermo == ThermoFisherRawFileReaderCondition(3.5) and hash(thermo) == hash(ThermoFisherRawFileReaderCondition(3.5))
    assert str(thermo) != str(ThermoFisherRawFileReaderCondition(3.5))
    # Numbers compare by value, across types too.
    assert SCIEXAnalystCondition(records.vendor(original_id=1, cone_voltage=2.0)) == SCIEXAnalystCondition(
        SimpleNamespace(_VendorSpecificAdditionalCondition__original_id=1.0,
                        _VendorSpecificAdditionalCondition__cone_voltage=2))


def test_stored_conditions_differing_only_in_the_scan_filter_are_equal(records):
    a = records.condition(dict(vendor_specific_additional_condition=dict(
        type=VT.THERMO_FISHER_RAW_FILE_READER, cone_voltage=35.0, scan_info_string="A")))
    b = records.condition(dict(vendor_specific_additional_condition=dict(
        type=VT.THERMO_FISHER_RAW_FILE_READER, cone_voltage=35.0, scan_info_string="B")))
    assert a == b and hash(a) == hash(b) and str(a) != str(b)


@pytest.mark.parametrize("make", [
    lambda r: r.condition(dict(collision_energy=NAN)),
    lambda r: r.condition(precursor_value=NAN),
    lambda r: r.condition(dict(mass_range=(NAN, 1.0))),
    lambda r: NeutralLossScanCondition(r.triple_q(target_mz=NAN)),
    lambda r: ProductIonScanCondition(r.triple_q(q3_range=(NAN, NAN))),
    lambda r: AgilentMassHunterCondition(NAN),
])
def test_nan_makes_a_condition_unequal_to_itself(records, make):
    c = make(records)
    assert not c == c and c != c
    assert c in {c}  # found by identity
    assert c != make(records)


def test_same_item_in_both_lists_counts_as_equal(records):
    # An item is compared as list items are: the same object is equal to
    # itself, even with a NaN inside.
    c = records.condition(dict(vendor_specific_additional_condition=dict(type=VT.WATERS_MASS_LYNX, cone_voltage=NAN)))
    assert c == c
    assert c != records.condition(dict(vendor_specific_additional_condition=dict(type=VT.WATERS_MASS_LYNX,
                                                                                 cone_voltage=NAN)))
    nan_item = AgilentMassHunterCondition(NAN)
    a, b = records.condition(), records.condition()
    a.additional_conditions.append(nan_item)
    b.additional_conditions.append(nan_item)
    assert a == b
    b.additional_conditions[0] = AgilentMassHunterCondition(NAN)
    assert a != b


@pytest.mark.parametrize("other", [None, 0, 1, "MS1", ValueRange(1.0, 2.0), [], AgilentMassHunterCondition(1.0)])
def test_comparison_with_another_class_is_false(records, other):
    for c in (records.condition(), WatersMassLynxCondition(1.0), ProductIonScanCondition(records.triple_q())):
        assert (c == other) is False and (other == c) is False
        assert (c != other) is True
        assert c.__eq__(other) is False
    with pytest.raises(TypeError):
        records.condition() < records.condition()


def test_list_order_and_changes_decide_equality_hash_and_text(records):
    core = dict(vendor_specific_additional_condition=dict(type=VT.WATERS_MASS_LYNX, original_id=1),
                triple_q_scan_condition=dict(type=ST.PRODUCT, target_mz=5.0))
    a, b = records.condition(core), records.condition(core)
    assert a == b
    b.additional_conditions.reverse()
    assert a != b
    b.additional_conditions.reverse()
    before = hash(a)
    a.additional_conditions.append(AgilentMassHunterCondition(1.0))
    assert a != b and hash(a) != before
    assert str(a).endswith("; Agilent|MassHunter: [Fragmentor Voltage] 1")
    assert_hash(a)


def test_subclass_instances_compare_with_their_base(records):
    class Sub(AcquisitionCondition):
        pass

    stored = records.stored(dict(ms_level=2))
    assert Sub(stored) == AcquisitionCondition(stored) and AcquisitionCondition(stored) == Sub(stored)
    assert hash(Sub(stored)) == hash(AcquisitionCondition(stored))
    assert str(Sub(stored)) == "MS2"


def test_texts_of_subclass_instances_show_their_properties(records):
    """Texts read the public properties, which a subclass may override;
    equality and hash keep to the fields."""

    class Level(AcquisitionCondition):
        ms_level = property(lambda self: 7)

    class Voltage(WatersMassLynxCondition):
        cone_voltage = property(lambda self: 12.0)

    class Timed(ChromatogramFilterOption):
        retention_time_range = property(lambda self: "always")

    stored = records.stored(dict(ms_level=2))
    assert str(Level(stored)) == repr(Level(stored)) == "MS7" and Level(stored) == AcquisitionCondition(stored)
    assert str(Voltage(30.0)) == "Waters|MassLynx: [Cone Voltage] 12"
    assert hash(Voltage(30.0)) == hash(WatersMassLynxCondition(30.0))
    assert str(Timed(AcquisitionCondition(stored), ValueRange(1.0, 2.0))) == (
        "[AcquisitionCondition] MS2, [Extract m/z Range] 1.00000 to 2.00000, [Retention Time Range] always")


class Hostile:
    """An item that changes the list it sits in when it is hashed or compared."""

    def __init__(self, owner):
        self.owner = owner

    def __hash__(self):
        self.owner.additional_conditions.clear()
        gc.collect()
        return 7

    def __eq__(self, other):
        self.owner.additional_conditions.clear()
        self.owner.__init__(None)
        gc.collect()
        return True

    def __str__(self):
        self.owner.additional_conditions.clear()
        self.owner.__init__(None)
        return "hostile"


def test_items_that_change_the_condition_while_it_is_used(records):
    a, b = records.condition(dict(ms_level=2)), records.condition(dict(ms_level=2))
    a.additional_conditions.extend([Hostile(a), WatersMassLynxCondition(1.0)])
    b.additional_conditions.extend([Hostile(b), WatersMassLynxCondition(1.0)])
    # Hashed as the items were when the hash began.
    empty = reference_hash(records.condition(dict(ms_level=2)))
    assert a.__hash__() == empty - hash(()) + hash((7, WatersMassLynxCondition(1.0)))
    assert a.additional_conditions == []
    a.additional_conditions.extend([Hostile(a), WatersMassLynxCondition(1.0)])
    assert a == b
    assert a.ms_level == 1 and a.additional_conditions == []  # the item re-initialised it
    a.__init__(records.stored(dict(ms_level=2)))
    a.additional_conditions.append(Hostile(a))
    assert str(a) == "MS2; hostile"
    assert str(a) == "MS1"


def test_self_containing_conditions_fail_cleanly(records):
    c = records.condition()
    c.additional_conditions.append(c)
    with pytest.raises(RecursionError):
        hash(c)
    with pytest.raises(RecursionError):
        str(c)
    assert c == c
    other = records.condition()
    other.additional_conditions.append(other)
    with pytest.raises(RecursionError):
        c == other
    c.additional_conditions.clear()
    other.additional_conditions.clear()
    assert c == other


def test_unhashable_item_fails_the_hash(records):
    c = records.condition()
    c.additional_conditions.append([])
    with pytest.raises(TypeError, match="unhashable"):
        hash(c)


def test_self_containing_filter_option_fails_cleanly():
    option = ChromatogramFilterOption(None, None)
    option.acquisition_condition = option
    with pytest.raises(RecursionError):
        str(option)


def test_cycles_are_collected():
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(100):
        c = AcquisitionCondition(None)
        c.additional_conditions.append(c)
        option = ChromatogramFilterOption(None, None)
        option.acquisition_condition = option
    del c, option
    gc.collect()
    assert len(gc.get_objects()) < before + 50


# --- ChromatogramFilterOption -------------------------------------------------------


def test_filter_option_holds_the_callers_objects(records):
    condition, mz, rt = records.condition(), ValueRange(500.0, 510.0), ValueRange(1.0, 2.0)
    positional = ChromatogramFilterOption(condition, mz, rt)
    keywords = ChromatogramFilterOption(retention_time_range=rt, extract_mz_range=mz, acquisition_condition=condition)
    for option in (positional, keywords):
        assert option.acquisition_condition is condition
        assert option.extract_mz_range is mz
        assert option.retention_time_range is rt
    assert ChromatogramFilterOption(condition, mz).retention_time_range is None
    # Identity equality and hash.
    assert positional != keywords and positional == positional
    assert hash(positional) == object.__hash__(positional)


def test_filter_option_copies_hold_the_same_objects():
    option = ChromatogramFilterOption(WatersMassLynxCondition(30.0), ValueRange(1.0, 2.0))
    for duplicate in (copy.copy(option), pickle.loads(pickle.dumps(ChromatogramFilterOption(None, ValueRange(1.0, 2.0))))):
        assert type(duplicate) is ChromatogramFilterOption and duplicate is not option
    duplicate = copy.copy(option)
    assert duplicate.acquisition_condition is option.acquisition_condition
    assert duplicate.extract_mz_range is option.extract_mz_range and duplicate.retention_time_range is None
    assert str(pickle.loads(pickle.dumps(ChromatogramFilterOption(None, ValueRange(1.0, 2.0), ValueRange(3.0, 4.0))))) \
        == "[AcquisitionCondition] None, [Extract m/z Range] 1.00000 to 2.00000, [Retention Time Range] 3.00000 to 4.00000"


def test_filter_option_setters_store_anything(records):
    option = ChromatogramFilterOption(None, None, None)
    for name in ("acquisition_condition", "extract_mz_range", "retention_time_range"):
        for value in (records.condition(), "text", None, ValueRange(1.0, 2.0)):
            setattr(option, name, value)
            assert getattr(option, name) is value
    with pytest.raises(AttributeError):
        del option.extract_mz_range


@pytest.mark.parametrize("condition, mz, rt, text", [
    ("stored", ValueRange(500.0, 510.0), ValueRange(2.0, 1.0),
     "[AcquisitionCondition] MS2+, [Collision Energy] 20.0, [Extract m/z Range] 500.00000 to 510.00000, "
     "[Retention Time Range] 1.00000 to 2.00000"),
    ("stored", ValueRange(500.0, 510.0), None,
     "[AcquisitionCondition] MS2+, [Collision Energy] 20.0, [Extract m/z Range] 500.00000 to 510.00000"),
    (None, None, None, "[AcquisitionCondition] None, [Extract m/z Range] None"),
    ("MS9", "500 to 510", 1.5, "[AcquisitionCondition] MS9, [Extract m/z Range] 500 to 510, [Retention Time Range] 1.5"),
])
def test_filter_option_text(records, condition, mz, rt, text):
    if condition == "stored":
        condition = records.condition(dict(ms_level=2, polarity=PolarityTypes.POSITIVE, collision_energy=20.0))
    option = ChromatogramFilterOption(condition, mz, rt)
    assert str(option) == text and repr(option) == text


def test_filter_option_text_follows_its_setters(records):
    option = ChromatogramFilterOption(records.condition(), ValueRange(1.0, 2.0), ValueRange(3.0, 4.0))
    option.retention_time_range = None
    assert str(option) == "[AcquisitionCondition] MS1, [Extract m/z Range] 1.00000 to 2.00000"
    option.acquisition_condition = WatersMassLynxCondition(30.0)
    assert str(option).startswith("[AcquisitionCondition] Waters|MassLynx: [Cone Voltage] 30, ")


# --- copies and pickles -------------------------------------------------------------
# Each class copies and pickles as a plain class with these fields would: the
# copy is made without the constructor and given every field.

SAMPLES = ["AcquisitionCondition stored", "AcquisitionCondition spectrum", "AcquisitionCondition empty",
           *[cls.__name__ for cls in VENDOR_BY_TYPE.values()], *[cls.__name__ for cls in SCAN_BY_TYPE.values()]]


@pytest.fixture
def samples(records):
    """A condition of every class with every field set, made from records:
    stored conditions each holding a vendor and a scan condition (whose items
    are the samples of those classes), one from a spectrum description, and
    an empty one."""
    scan_types = list(SCAN_BY_TYPE)
    stored = [records.condition(dict(ms_level=2, polarity=PolarityTypes.POSITIVE, collision_energy=35.0,
                                      mass_range=(100.0, 1000.0), original_measured_spectrum_type=SpectrumTypes.PROFILE,
                                      vendor_specific_additional_condition=dict(
                                          type=vendor_type, original_id=7, cone_voltage=20.5,
                                          scan_info_string="FTMS + p ESI"),
                                      triple_q_scan_condition=dict(type=scan_type, target_mz=500.25, q1_range=(1.0, 2.0),
                                                                   q3_range=(50.0, 600.0))),
                                 precursor_value=445.12, precursor_range=(444.62, 445.62))
              for vendor_type, scan_type in zip(VENDOR_BY_TYPE, scan_types + scan_types)]
    out = {"AcquisitionCondition stored": stored[0], "AcquisitionCondition empty": AcquisitionCondition(None),
           "AcquisitionCondition spectrum": AcquisitionCondition(records.spectrum(
               ms_level=2, polarity=PolarityTypes.NEGATIVE, collision_energy=20.0, precursor_value=445.12,
               precursor_range=(444.0, 446.0), mass_range=(50.0, 500.0), is_profile_spectrum_measured=False,
               cone_voltage=30.0, supplemental_properties={"ConeVoltage": "30"}))}
    for condition in stored:
        for item in condition.additional_conditions:
            out[type(item).__name__] = item
    return out


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("name", SAMPLES)
def test_conditions_copy_and_pickle_with_every_field(samples, name, how):
    original = samples[name]
    duplicate = COPIES[how](original)
    assert type(duplicate) is type(original) and duplicate is not original
    assert duplicate == original and hash(duplicate) == hash(original) and str(duplicate) == str(original)
    assert duplicate.__hash__() == original.__hash__()
    for field in PROPERTIES[type(original)]:
        mine, theirs = getattr(duplicate, field), getattr(original, field)
        assert mine == theirs and type(mine) is type(theirs)
        if how == SHALLOW or theirs is None or isinstance(theirs, (PolarityTypes, SpectrumTypes)):
            assert mine is theirs
        elif isinstance(theirs, (list, ValueRange)):
            assert mine is not theirs
    if how != SHALLOW and name == "AcquisitionCondition stored":
        # The items are copies too, and the list is the copy's own.
        assert all(a is not b for a, b in zip(duplicate.additional_conditions, original.additional_conditions))
        duplicate.additional_conditions.clear()
        assert duplicate != original and len(original.additional_conditions) == 2


@pytest.mark.parametrize("how", COPIES)
def test_filter_option_with_a_condition_copies_and_pickles(samples, how):
    option = ChromatogramFilterOption(samples["AcquisitionCondition stored"], ValueRange(500.0, 510.0),
                                      ValueRange(1.0, 2.0))
    duplicate = COPIES[how](option)
    assert type(duplicate) is ChromatogramFilterOption and duplicate is not option and str(duplicate) == str(option)
    for field in ("acquisition_condition", "extract_mz_range", "retention_time_range"):
        assert getattr(duplicate, field) == getattr(option, field)
        assert (getattr(duplicate, field) is getattr(option, field)) == (how == SHALLOW)


class TaggedCondition(WatersMassLynxCondition):
    """A caller's subclass whose objects hold attributes of their own."""


class NotedScan(ProductIonScanCondition):
    __slots__ = ("note",)


class NamedFilterOption(ChromatogramFilterOption):
    """A caller's subclass whose constructor takes other arguments."""

    def __init__(self, name):
        super().__init__(None, ValueRange(1.0, 2.0))
        self.name = name


@pytest.mark.parametrize("how", COPIES)
def test_subclass_objects_copy_as_their_class_with_their_own_attributes(records, how):
    tagged = TaggedCondition(30.0)
    tagged.tag = ["mine"]
    noted = NotedScan(records.triple_q(type=ST.PRODUCT, target_mz=5.0, q3_range=(1.0, 2.0)))
    noted.note = "q3"
    named = NamedFilterOption("xic")
    named.acquisition_condition = tagged
    copies = COPIES[how]([tagged, noted, named])
    assert [type(c) for c in copies] == [TaggedCondition, NotedScan, NamedFilterOption]
    t, n, o = copies
    assert t == tagged and t.cone_voltage == 30.0 and t.tag == ["mine"] and (t.tag is tagged.tag) == (how == SHALLOW)
    assert n == noted and n.q3_range == ValueRange(1.0, 2.0) and n.note == "q3"
    assert o.name == "xic" and o.acquisition_condition is t and o.extract_mz_range == ValueRange(1.0, 2.0)


@pytest.mark.parametrize("how", [how for how in COPIES if how != SHALLOW])
def test_cycles_through_fields_are_kept(how):
    condition = AcquisitionCondition(None)
    condition.additional_conditions.append(condition)
    option = ChromatogramFilterOption(condition, ValueRange(1.0, 2.0))
    option.retention_time_range = option
    c, o = COPIES[how]([condition, option])
    assert c is not condition and c.additional_conditions[0] is c
    assert o is not option and o.retention_time_range is o and o.acquisition_condition is c


def test_a_state_the_object_cannot_take_changes_nothing(records):
    c = records.condition(dict(ms_level=2, collision_energy=35.0))
    before = c.__getstate__()
    assert list(before) == [f"_AcquisitionCondition__{name}" for name in COMPARED[AcquisitionCondition]]
    for state, error in [(5, TypeError), ((None, 5), TypeError), ([("_AcquisitionCondition__ms_level", 3)], TypeError),
                         ({"_AcquisitionCondition__ms_level": 3, "extra": 1}, AttributeError)]:
        with pytest.raises(error):
            c.__setstate__(state)
        assert c.__getstate__() == before and c.ms_level == 2
    # A state naming some fields replaces those alone, as a plain class's
    # dict update would.
    c.__setstate__({"_AcquisitionCondition__ms_level": 3})
    assert (c.ms_level, c.collision_energy) == (3, 35.0)
    option = ChromatogramFilterOption(None, None)
    option.__setstate__(({"_ChromatogramFilterOption__extract_mz_range": "window"}, None))
    assert option.extract_mz_range == "window"


def test_a_subclass_state_method_decides_what_is_copied():
    class Sparse(ShimadzuIoModuleCondition):
        def __getstate__(self):
            return None

    sparse = Sparse.__new__(Sparse)
    sparse.__setstate__({"_ShimadzuIoModuleCondition__event_no": 4})
    assert copy.deepcopy(sparse).event_no is None  # made by __new__ and given an empty state
    assert type(copy.deepcopy(sparse)) is Sparse


def test_conditions_of_a_file_copy_as_plain_values_and_select_the_same_spectra(tmp_path):
    """Conditions an open file made hold values only: copies and pickles,
    here and in a new interpreter, select the same spectra."""
    path = tmp_path / "every_kind.vorn"
    allocfail.write_file(path)
    f = VornFile(str(path))
    m = f.get_measurement(0)

    def xic(analysis, option):
        return [(p.spectrum_index, p.intensity) for p in analysis.get_xic(option)]

    options = []
    for analysis in (m.get_qual_analysis(0), m.get_qual_analysis(1)):
        conditions = analysis.unique_acquisition_conditions
        spectra = [analysis.get_spectrum(i).acquisition_condition for i in range(analysis.get_spectra_count())]
        for c in conditions + spectra:
            assert list(c.__getstate__()) == [f"_AcquisitionCondition__{n}" for n in COMPARED[AcquisitionCondition]]
            for duplicate in map(lambda how: COPIES[how](c), COPIES):
                assert duplicate == c and hash(duplicate) == hash(c) and str(duplicate) == str(c)
                assert conditions.index(duplicate) == conditions.index(c)
                tic = [(p.spectrum_index, p.intensity) for p in analysis.get_tic(duplicate)]
                assert tic == [(p.spectrum_index, p.intensity) for p in analysis.get_tic(c)] != []
        option = ChromatogramFilterOption(conditions[-1], ValueRange(0.0, 1000.0), ValueRange(0.5, 4.0))
        assert xic(analysis, pickle.loads(pickle.dumps(option))) == xic(analysis, option) != []
        options.append((xic(analysis, option), option))
    f.close()
    sent = tmp_path / "options.pickle"
    sent.write_bytes(pickle.dumps([option for _, option in options]))
    run_child("""
        import json, pickle, sys
        from vorn_data_access.access import VornFile
        with open(sys.argv[2], "rb") as f:
            options = pickle.load(f)
        m = VornFile(sys.argv[1]).get_measurement(0)
        got = [[[p.spectrum_index, p.intensity] for p in m.get_qual_analysis(i).get_xic(o)]
               for i, o in enumerate(options)]
        assert got == json.loads(sys.argv[3]), got
        print("ok")
    """, path, sent, json.dumps([points for points, _ in options]))


# --------------------------------------------------------------------------- cleared by the collector
# The collector clears the objects of an unreachable cycle in any order, and a
# finaliser of the same collection may take one back and use it. A cleared
# object holds none of its values: every read of a field, and whatever is
# computed over one (text, hash, equality, state, the spectra a chromatogram
# takes), raises ReferenceError instead of answering for another object.


def field_reads(obj):
    """What reads an object's fields, by name: its properties under both
    names, text, state and copies, and for a condition hash and equality."""
    cls = type(obj)
    names = PROPERTIES.get(cls, ["acquisition_condition", "extract_mz_range", "retention_time_range"])
    reads = {**{name: (lambda name=name: getattr(obj, name)) for name in names},
             **{f"_{cls.__name__}__{name}": (lambda name=name: getattr(obj, f"_{cls.__name__}__{name}"))
                for name in names},
             "str": lambda: str(obj), "repr": lambda: repr(obj), "state": obj.__getstate__, "reduce": obj.__reduce__,
             **{how: (lambda how=how: COPIES[how](obj)) for how in COPIES}}
    if cls is not ChromatogramFilterOption:
        reads.update({"hash": lambda: hash(obj), "__hash__": obj.__hash__, "== itself": lambda: obj == obj,
                      "!= itself": lambda: obj != obj})
    return reads


@pytest.mark.parametrize("name", SAMPLES + ["ChromatogramFilterOption"])
def test_a_cleared_object_reads_no_field_and_passes_for_no_other(samples, name):
    if name == "ChromatogramFilterOption":
        obj = ChromatogramFilterOption(samples["AcquisitionCondition stored"], ValueRange(1.0, 2.0),
                                       ValueRange(3.0, 4.0))
    else:
        obj = samples[name]
    whole = copy.deepcopy(obj)
    clear(obj)
    reads = field_reads(obj)
    if name != "ChromatogramFilterOption":
        reads.update({"== a whole one": lambda: obj == whole, "a whole one ==": lambda: whole == obj,
                      "!= a whole one": lambda: obj != whole, "found in a dict": lambda: {whole: 1}.get(obj)})
    assert [what for what, read in reads.items() if not raises_cleared(read)] == []
    # Given a state of every field, it is whole again.
    obj.__setstate__(whole.__getstate__())
    assert [what for what, read in field_reads(obj).items() if raises_cleared(read)] == []
    assert str(obj) == str(whole)


def test_a_cleared_item_fails_the_conditions_that_hold_it(records):
    # Even where the lists are compared item by item and the item is the
    # same object in both, which needs no reading of its fields.
    item = AgilentMassHunterCondition(120.0)
    a, b = records.condition(), records.condition()
    a.additional_conditions.append(item)
    b.additional_conditions.append(item)
    assert a == a and a == b
    clear(item)
    calls = {"== itself": lambda: a == a, "== another": lambda: a == b, "hash": lambda: hash(a),
             "__hash__": a.__hash__, "str": lambda: str(a)}
    assert [what for what, call in calls.items() if not raises_cleared(call)] == []


def one_condition_analysis(tmp_path, stored):
    """An analysis of four MS2 spectra under one condition, stored in the
    function or made from the spectra."""
    spectra = [an.spectrum([100.0 + i], [2.0 + i], retention_time=0.5 * i, ms_level=2) for i in range(4)]
    extra = {}
    if stored:
        extra = dict(cores=[R.acquisition_core_condition(ms_level=2)],
                     conditions=[R.acquisition_condition(internal_acquisition_core_condition_index=0)])
    return open_analysis(tmp_path, spectra, **extra)


@pytest.mark.parametrize("stored", [False, True], ids=["from spectra", "stored"])
@pytest.mark.parametrize("chromatogram, cleared", [
    ("tic", "condition"), ("bpc", "condition"), ("xic", "condition"), ("xic", "option"), ("multiple xic", "option"),
])
def test_a_cleared_condition_or_option_fails_the_chromatogram(tmp_path, stored, chromatogram, cleared):
    a = one_condition_analysis(tmp_path, stored)
    condition = a.unique_acquisition_conditions[0]
    option = ChromatogramFilterOption(condition, ValueRange(0.0, 1000.0))
    make = {"tic": lambda: a.get_tic(condition), "bpc": lambda: a.get_bpc(condition),
            "xic": lambda: a.get_xic(option), "multiple xic": lambda: a.get_multiple_xic([option])[0]}[chromatogram]
    assert len(make()) == 4
    clear(condition if cleared == "condition" else option)
    assert raises_cleared(make)


def test_a_condition_is_not_made_of_a_cleared_spectrum_description(tmp_path):
    # The description's supplemental dictionary, made or not yet, decides the
    # vendor condition: a cleared description has none to read (reading it
    # crashed). In a child interpreter: a crash there fails this test only.
    path = tmp_path / "f.vorn"
    spectra = [an.spectrum([1.0], [2.0], retention_time=0.5 * i, cone_voltage=30.0,
                           supplemental_properties={"ConeVoltage": "30"}) for i in range(2)]
    an.write_functions(path, an.qual_function(spectra))
    run_child("""
        import sys
        from clearedutil import CLEARED, clear
        from vorn_data_access.access import VornFile
        from vorn_data_access.qual import AcquisitionCondition
        a = VornFile(sys.argv[1]).get_measurement(0).get_qual_analysis(0)
        for i, dict_made in enumerate([False, True]):
            d = a._QualAnalysis__spectrum_index_list[i]._SpectrumIndex__spectrum_description
            if dict_made:
                assert d._InternalSpectrumDescription__supplemental_properties == {"ConeVoltage": "30"}
            assert str(AcquisitionCondition(d)) == "MS1; Waters|MassLynx: [Cone Voltage] 30"
            clear(d)
            try:
                AcquisitionCondition(d)
            except ReferenceError as e:
                assert str(e) == CLEARED
            else:
                raise AssertionError("made of a cleared description")
        print("ok")
    """, path)
