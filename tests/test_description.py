"""Description records: the module, property lists, supplemental properties,
enumeration values, and the measurement, function, qualitative, quantitative
and spectrum descriptions."""

import datetime
import gc
import os
import subprocess
import sys
import weakref

import pytest
from dateutil.tz import tzlocal

import vorn_data_access._internal._description as desc
from vorn_data_access import common
from vorn_data_access._internal import _enum
from vorn_data_access._internal._description import (
    CompoundTypes,
    DetectorTypes,
    FunctionDescription,
    InstrumentManufacturers,
    InternalAcquisitionCondition,
    InternalAcquisitionCoreCondition,
    InternalSpectrumDescription,
    MeasurementDescription,
    PolarityTypes,
    QualDescription,
    QuanAnalysisTypes,
    QuanDescription,
    SpectrumTypes,
    TripleQScanCondition,
    TripleQScanTypes,
    ValueRange,
    VendorSpecificAdditionalCondition,
    VendorSpecificAdditionalConditionTypes,
)
from vorn_data_access.exception import VornException
from recordutil import CURRENT_VERSION, field, position, read_record
from vornwriter import records as R
from vornwriter import values as V

RS, US = R.RECORD_SEPARATOR, R.UNIT_SEPARATOR

CLASSES = [
    MeasurementDescription,
    FunctionDescription,
    QualDescription,
    QuanDescription,
    InternalSpectrumDescription,
    InternalAcquisitionCondition,
    InternalAcquisitionCoreCondition,
    VendorSpecificAdditionalCondition,
    TripleQScanCondition,
]


@pytest.fixture
def read(open_reader):
    """read(cls, data, version=..., index=0) -> (record, reader): the record
    made by its factory and read from the start of a file holding data."""

    def run(cls, data, version=CURRENT_VERSION, index=0):
        reader = open_reader(data, version)
        return read_record(cls, reader, index), reader

    return run


# --- the module ------------------------------------------------------------------


def test_module_names_are_the_classes_of_enum_and_common():
    for name in ("VornSymbols", "DetectorTypes", "VendorSpecificAdditionalConditionTypes", "TripleQScanTypes"):
        assert getattr(desc, name) is getattr(_enum, name)
    for name in ("CompoundTypes", "InstrumentManufacturers", "PolarityTypes", "QuanAnalysisTypes",
                 "SpectrumTypes", "ValueRange"):
        assert getattr(desc, name) is getattr(common, name)


def test_module_defines_the_nine_classes_in_order():
    defined = [name for name, value in vars(desc).items()
               if isinstance(value, type) and value.__module__ == desc.__name__]
    assert defined == [cls.__name__ for cls in CLASSES]


LOADING_ALONE = """
import sys
from vorn_data_access._internal import _description as d
print(sorted(m for m in sys.modules if m.startswith("vorn_data_access")))

def error(call):
    try:
        call()
    except BaseException as e:
        return type(e).__module__ + "." + type(e).__qualname__
    return None

f = d.FunctionDescription._FunctionDescription__create_instance()
print([error(d.QualDescription),
       error(lambda: f._FunctionDescription__read(None)),
       error(lambda: f._FunctionDescription__is_qual)])
from vorn_data_access._internal._reader import QelFileReader

def read(path):
    reader = QelFileReader._QelFileReader__create_instance(path)
    reader._QelFileReader__set_version(3, 6, 0)
    s = d.InternalSpectrumDescription._InternalSpectrumDescription__create_instance(0)
    return error(lambda: s._InternalSpectrumDescription__read(reader))

print([read(path) for path in sys.argv[1:]])
"""


def test_module_loads_enum_and_common_only(tmp_path):
    """Loaded alone, the module loads _enum and common; its errors are of
    their classes before and after the reader's module (and with it the
    exception module) is loaded."""
    # Spectrum descriptions: one without its tail flag, one whose polarity
    # (id 8) names no member.
    paths = [tmp_path / "a.vorn", tmp_path / "b.vorn"]
    paths[0].write_bytes(bytes.fromhex("801E 801F"))
    paths[1].write_bytes(bytes.fromhex("801E 08 04 3E 801F"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", LOADING_ALONE, *map(str, paths)], capture_output=True, text=True,
                         env=env, check=True).stdout.splitlines()
    assert eval(out[0]) == ["vorn_data_access", "vorn_data_access._internal",
                            "vorn_data_access._internal._description", "vorn_data_access._internal._enum",
                            "vorn_data_access.common"]
    assert eval(out[1]) == ["builtins.Exception", "builtins.TypeError", "builtins.AttributeError"]
    assert eval(out[2]) == ["vorn_data_access.exception.VornException", "builtins.ValueError"]


@pytest.mark.parametrize("index", [7, -2**63, 2**63, 2.5, True, None, "3", (1,)])
def test_spectrum_description_keeps_its_ordinal_as_given(index):
    s = InternalSpectrumDescription._InternalSpectrumDescription__create_instance(index)
    got = s._InternalSpectrumDescription__index
    assert got == index and type(got) is type(index)
    assert InternalSpectrumDescription._InternalSpectrumDescription__create_instance(
        index=index)._InternalSpectrumDescription__index == index


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_classes_refuse_construction(cls):
    assert cls.__module__ == "vorn_data_access._internal._description"
    assert cls.__bases__ == (object,)
    with pytest.raises(Exception) as info:
        cls()
    assert type(info.value) is Exception
    assert str(info.value) == "Inaccessible due to protection level"
    with pytest.raises(TypeError):
        cls(1)


# --- measurement description and the property-list scheme --------------------------

MEASUREMENT_TEXT_FIELDS = ["sample_name", "sample_id", "acquisition_method_file_name", "original_file_path",
                           "instrument_product_name", "measurement_user_name", "plate_code", "well_code",
                           "source_file_definition"]


def test_measurement_description_without_properties_keeps_defaults(read):
    d, reader = read(MeasurementDescription, R.measurement_description(""))
    assert d._MeasurementDescription__hash == ""
    for name in MEASUREMENT_TEXT_FIELDS + ["dilution_factor", "injection_volume", "measurement_date_time",
                                           "instrument_manufacturer"]:
        assert field(d, name) is None, name
    assert d._MeasurementDescription__supplemental_properties == {}
    assert position(reader) == 2 + 1 + 2


def test_fresh_measurement_description_shows_class_defaults():
    d = MeasurementDescription._MeasurementDescription__create_instance()
    assert d._MeasurementDescription__hash is None
    assert d._MeasurementDescription__instrument_manufacturer is None
    assert d._MeasurementDescription__supplemental_properties == {}


def test_measurement_description_reads_every_property(read):
    moment = datetime.datetime(2024, 5, 17, 13, 45, 30, 123456)
    texts = {name: f"{name}-é" if i % 2 else name for i, name in enumerate(MEASUREMENT_TEXT_FIELDS)}
    data = R.measurement_description(
        "0123abcd", dilution_factor=2.5, injection_volume=-3.0, measurement_date_time=moment,
        instrument_manufacturer=InstrumentManufacturers.WATERS, supplemental_properties={"K": "V"}, **texts)
    d, reader = read(MeasurementDescription, data)
    assert d._MeasurementDescription__hash == "0123abcd"
    for name, text in texts.items():
        assert field(d, name) == text
    assert d._MeasurementDescription__dilution_factor == 2.5
    injection_volume = d._MeasurementDescription__injection_volume
    assert injection_volume == -3.0 and type(injection_volume) is float
    when = d._MeasurementDescription__measurement_date_time
    assert when == moment and when.tzinfo is None
    assert d._MeasurementDescription__instrument_manufacturer is InstrumentManufacturers.WATERS
    assert d._MeasurementDescription__supplemental_properties == {"K": "V"}
    assert position(reader) == len(data)


def test_measurement_date_marked_utc_carries_the_local_zone_without_conversion(read):
    moment = datetime.datetime(2024, 5, 17, 13, 45, 30, 123456)
    d, _ = read(MeasurementDescription,
                R.measurement_description(measurement_date_time=V.tick_word(moment, utc=True)))
    when = d._MeasurementDescription__measurement_date_time
    assert isinstance(when.tzinfo, tzlocal)
    assert when.replace(tzinfo=None) == moment


def test_hand_written_measurement_description(read):
    # Opening symbol, hash "h", sample name "ab" (id 1), manufacturer 7 (id 12),
    # unknown id 20 with a double, closing symbol.
    data = bytes.fromhex("8016 4168 01 426162 0C 07 14 C7000000000000F83F 8017")
    d, reader = read(MeasurementDescription, data)
    assert d._MeasurementDescription__hash == "h"
    assert d._MeasurementDescription__sample_name == "ab"
    assert d._MeasurementDescription__instrument_manufacturer is InstrumentManufacturers.WATERS
    assert position(reader) == len(data)


UNKNOWN_VALUES = [
    V.string("skipped"),
    V.double(1.5),
    V.int32_array([1, 2, 3]),
    V.datetime_value(0),
    V.symbol(13),
    V.tiny(63),
    V.boolean(True),
    V.mini(4000),
    V.int64(-1),
    V.collection(0xE0, [b"abc"]),
]


@pytest.mark.parametrize("unknown_id", [0, 14, 54])
def test_unknown_ids_are_skipped_with_their_values(read, unknown_id):
    skipped = [(unknown_id, raw) for raw in UNKNOWN_VALUES]
    data = R.measurement_description("h", before=skipped, sample_name="first", after=skipped + [(2, V.string("id"))])
    d, reader = read(MeasurementDescription, data)
    assert d._MeasurementDescription__sample_name == "first"
    assert d._MeasurementDescription__sample_id == "id"
    assert position(reader) == len(data)


def test_repeated_property_keeps_the_later_value(read):
    data = R.measurement_description(sample_name="one", after=[(1, V.string("two"))])
    d, _ = read(MeasurementDescription, data)
    assert d._MeasurementDescription__sample_name == "two"


@pytest.mark.parametrize("text, expected", [
    ("", {}),
    (f"A{US}1", {"A": "1"}),
    (f"A{US}1{RS}B{US}2", {"A": "1", "B": "2"}),
    (f"A{US}1{RS}A{US}2", {"A": "2"}),
    ("A", {}),
    (f"A{US}1{US}2", {}),
    (US, {"": ""}),
    (f"A{US}1{RS}", {"A": "1"}),
    (f" A {US} 1 ", {" A ": " 1 "}),
    (f"{RS}{RS}x{US}é€{RS}", {"x": "é€"}),
])
def test_supplemental_text(read, text, expected):
    d, _ = read(MeasurementDescription, R.measurement_description(supplemental_properties=text))
    props = d._MeasurementDescription__supplemental_properties
    assert props == expected
    assert list(props) == list(expected)


def test_supplemental_texts_merge_in_order_and_later_entries_win(read):
    data = R.measurement_description(
        supplemental_properties={"A": "1", "B": "2"},
        after=[(55, V.string(R.supplemental_text({"C": "3", "A": "9"})))])
    d, _ = read(MeasurementDescription, data)
    props = d._MeasurementDescription__supplemental_properties
    assert list(props.items()) == [("A", "9"), ("B", "2"), ("C", "3")]


def test_supplemental_dictionary_is_the_records_own(read):
    data = R.measurement_description(supplemental_properties={"A": "1"})
    first, _ = read(MeasurementDescription, data + data)
    second, _ = read(MeasurementDescription, data)
    props = first._MeasurementDescription__supplemental_properties
    assert props is first._MeasurementDescription__supplemental_properties
    props["new"] = "x"
    assert first._MeasurementDescription__supplemental_properties["new"] == "x"
    assert "new" not in second._MeasurementDescription__supplemental_properties


_CORE_WITH_RANGE = R.acquisition_core_condition(mass_range=(1.0, 2.0))
_QUAL_WITH_LISTS = R.function_description(True, R.qual_description(
    wavelength_arr=[200.0, 210.0], unique_acquisition_core_condition_list=[_CORE_WITH_RANGE],
    unique_acquisition_condition_list=[R.acquisition_condition(precursor_range=(3.0, 4.0), product_indices=[5])]))


def _qual(f):
    return f._FunctionDescription__qual_description


def _first_condition(f):
    return _qual(f)._QualDescription__unique_acquisition_condition_list[0]


# Fields whose value is a list, a range or a date-time, each reached from the
# top record anew on every access (nested records through new wrappers).
OBJECT_FIELDS = [
    (MeasurementDescription, R.measurement_description(measurement_date_time=datetime.datetime(2020, 1, 1)),
     lambda d: d._MeasurementDescription__measurement_date_time),
    (FunctionDescription, _QUAL_WITH_LISTS, lambda f: _qual(f)._QualDescription__wavelength_arr),
    (FunctionDescription, _QUAL_WITH_LISTS, lambda f: _qual(f)._QualDescription__unique_acquisition_core_condition_list),
    (FunctionDescription, _QUAL_WITH_LISTS, lambda f: _qual(f)._QualDescription__unique_acquisition_condition_list),
    (FunctionDescription, _QUAL_WITH_LISTS, lambda f: _first_condition(f)._InternalAcquisitionCondition__precursor_range),
    (FunctionDescription, _QUAL_WITH_LISTS, lambda f: _first_condition(f)._InternalAcquisitionCondition__product_indices),
    (FunctionDescription, _QUAL_WITH_LISTS,
     lambda f: _first_condition(f)._InternalAcquisitionCondition__internal_acquisition_core_condition
     ._InternalAcquisitionCoreCondition__mass_range),
    (InternalSpectrumDescription, R.spectrum_description(product_indices=[1, 2]),
     lambda s: s._InternalSpectrumDescription__product_indices),
    (InternalSpectrumDescription, R.spectrum_description(precursor_range=(1.0, 2.0)),
     lambda s: s._InternalSpectrumDescription__precursor_range),
    (InternalSpectrumDescription, R.spectrum_description(mass_range=(1.0, 2.0)),
     lambda s: s._InternalSpectrumDescription__mass_range),
    (TripleQScanCondition, R.triple_q_condition(q1_range=(1.0, 2.0)), lambda t: t._TripleQScanCondition__q1_range),
    (TripleQScanCondition, R.triple_q_condition(q3_range=(1.0, 2.0)), lambda t: t._TripleQScanCondition__q3_range),
]


@pytest.mark.parametrize("cls, data, get", OBJECT_FIELDS)
def test_list_range_and_date_fields_are_the_records_own_objects(read, cls, data, get):
    # Other modules hand these out as the record's own objects: a spectrum's
    # product indices and a function's wavelength axis are one list, however
    # often they are taken.
    record, _ = read(cls, data, index=0)
    value = get(record)
    assert value is not None and get(record) is value
    if isinstance(value, list):
        value.append("added")
        assert get(record)[-1] == "added"


def test_a_new_read_gives_new_field_objects(open_reader):
    data = R.spectrum_description(product_indices=[1], mass_range=(1.0, 2.0))
    reader = open_reader(data + R.spectrum_description(product_indices=[2], mass_range=(3.0, 4.0)))
    s = InternalSpectrumDescription._InternalSpectrumDescription__create_instance(0)
    s._InternalSpectrumDescription__read(reader)
    first = s._InternalSpectrumDescription__product_indices
    s._InternalSpectrumDescription__read(reader)
    assert first == [1] and s._InternalSpectrumDescription__product_indices == [2]
    assert s._InternalSpectrumDescription__mass_range.min == 3.0


def test_dictionary_taken_before_the_read_receives_the_entries(open_reader):
    d = MeasurementDescription._MeasurementDescription__create_instance()
    props = d._MeasurementDescription__supplemental_properties
    d._MeasurementDescription__read(open_reader(R.measurement_description(supplemental_properties={"A": "1"})))
    assert props == {"A": "1"}
    assert d._MeasurementDescription__supplemental_properties is props


def test_two_records_of_one_file_do_not_share_a_dictionary(open_reader):
    data = R.measurement_description(supplemental_properties={"A": "1"})
    reader = open_reader(data + data)
    one = MeasurementDescription._MeasurementDescription__create_instance()
    two = MeasurementDescription._MeasurementDescription__create_instance()
    one._MeasurementDescription__read(reader)
    two._MeasurementDescription__read(reader)
    assert one._MeasurementDescription__supplemental_properties is not two._MeasurementDescription__supplemental_properties


@pytest.mark.parametrize("data, error, message", [
    # A boolean where the next id is expected ends the list; the closing check fails.
    (bytes.fromhex("8016 40 38 8017"), VornException, "Vorn symbol could not be read"),
    (bytes.fromhex("8017 40 8017"), VornException, "Vorn symbol error"),
    (bytes.fromhex("8016 40 8023"), VornException, "Vorn symbol error"),
    (bytes.fromhex("8016 40 8005"), ValueError, "5 is not a valid VornSymbols"),
    (bytes.fromhex("8016 40 04 4161 8017"), VornException, "Double could not be read"),
    (bytes.fromhex("8016 40 0B C7000000000000F83F 8017"), VornException, "DateTime could not be read"),
    (bytes.fromhex("8016 40 0C 08 8017"), ValueError, "8 is not a valid InstrumentManufacturers"),
    (bytes.fromhex("8016 40 0C 40 8017"), VornException, "TinyUInt could not be read"),
    (bytes.fromhex("8016 40 14 D0 8017"), VornException, "UnpackData: Unknown data type"),
    (bytes.fromhex("8016 B5"), VornException, "String could not be read [Position: {AbsolutePosition}]"),
    (bytes.fromhex("8016 40 01 4161"), IndexError, None),
    (bytes.fromhex("8016"), IndexError, None),
])
def test_measurement_description_failures(read, data, error, message):
    with pytest.raises(error) as info:
        read(MeasurementDescription, data)
    if message is not None:
        assert str(info.value) == message


def test_failed_read_keeps_what_was_read_before(open_reader):
    data = R.measurement_description("h", sample_name="kept", after=[(4, V.string("not a double"))])
    d = MeasurementDescription._MeasurementDescription__create_instance()
    with pytest.raises(VornException, match="Double could not be read"):
        d._MeasurementDescription__read(open_reader(data))
    assert d._MeasurementDescription__hash == "h"
    assert d._MeasurementDescription__sample_name == "kept"
    assert d._MeasurementDescription__dilution_factor is None


# --- enumeration values ------------------------------------------------------------
# Every stored value 0-63 either gives the enumeration's member or fails with
# the very ValueError the enumeration's own lookup raises.

def _quan(**fields):
    return R.function_description(False, R.quan_description(**fields))


ENUM_FIELDS = [
    (InstrumentManufacturers, MeasurementDescription, lambda x: R.measurement_description(instrument_manufacturer=x),
     lambda d: d._MeasurementDescription__instrument_manufacturer),
    (DetectorTypes, FunctionDescription, lambda x: R.function_description(True, R.qual_description(detector_type=x)),
     lambda d: d._FunctionDescription__qual_description._QualDescription__detector_type),
    (QuanAnalysisTypes, FunctionDescription, lambda x: _quan(quan_analysis_type=x),
     lambda d: d._FunctionDescription__quan_description._QuanDescription__quan_analysis_type),
    (CompoundTypes, FunctionDescription, lambda x: _quan(compound_type=x),
     lambda d: d._FunctionDescription__quan_description._QuanDescription__compound_type),
    (PolarityTypes, InternalSpectrumDescription, lambda x: R.spectrum_description(polarity=x),
     lambda d: d._InternalSpectrumDescription__polarity),
    (SpectrumTypes, InternalSpectrumDescription, lambda x: R.spectrum_description(spectrum_type=x),
     lambda d: d._InternalSpectrumDescription__spectrum_type),
    (VendorSpecificAdditionalConditionTypes, VendorSpecificAdditionalCondition, lambda x: R.vendor_condition(type=x),
     lambda d: d._VendorSpecificAdditionalCondition__type),
    (TripleQScanTypes, TripleQScanCondition, lambda x: R.triple_q_condition(type=x),
     lambda d: d._TripleQScanCondition__type),
]


@pytest.mark.parametrize("enum_cls, cls, write, get", ENUM_FIELDS, ids=lambda x: getattr(x, "__name__", ""))
def test_stored_enumeration_values(read, enum_cls, cls, write, get):
    for value in range(64):
        try:
            expected = enum_cls(value)
        except ValueError as e:
            with pytest.raises(ValueError) as info:
                read(cls, write(value), index=0)
            assert type(info.value) is ValueError
            assert str(info.value) == str(e), value
        else:
            record, _ = read(cls, write(value), index=0)
            assert get(record) is expected, value


# --- function, qualitative and quantitative descriptions ----------------------------


def test_fresh_function_description_has_no_fields():
    f = FunctionDescription._FunctionDescription__create_instance()
    for name in ("is_qual", "qual_description", "quan_description"):
        with pytest.raises(AttributeError, match=f"_FunctionDescription__{name}"):
            field(f, name)


def test_function_description_holds_the_description_its_flag_selects(read):
    f, reader = read(FunctionDescription, bytes.fromhex("801C 3F 801D"))
    assert f._FunctionDescription__is_qual is True
    assert isinstance(f._FunctionDescription__qual_description, QualDescription)
    assert f._FunctionDescription__qual_description is f._FunctionDescription__qual_description
    with pytest.raises(AttributeError):
        f._FunctionDescription__quan_description
    assert position(reader) == 5

    f, _ = read(FunctionDescription, bytes.fromhex("801C 3E 801D"))
    assert f._FunctionDescription__is_qual is False
    assert isinstance(f._FunctionDescription__quan_description, QuanDescription)
    with pytest.raises(AttributeError):
        f._FunctionDescription__qual_description


def test_hand_written_function_descriptions(read):
    # Qualitative: detector MS (id 2), one core condition with MS level 2
    # (id 3), one condition with core index -1 (id 4), the supplemental text
    # "a", U+241F, "b" as medium UTF-8 (id 55).
    qual = bytes.fromhex("801C 3F 02 01 03 C201000000 8022 01 C10200 8023"
                         "04 C201000000 8022 01 C2FFFFFFFF 8023 37 A805 61E2909F62 801D")
    f, reader = read(FunctionDescription, qual)
    q = f._FunctionDescription__qual_description
    assert q._QualDescription__detector_type is DetectorTypes.MS
    (core,) = q._QualDescription__unique_acquisition_core_condition_list
    (condition,) = q._QualDescription__unique_acquisition_condition_list
    assert core._InternalAcquisitionCoreCondition__ms_level == 2
    assert condition._InternalAcquisitionCondition__internal_acquisition_core_condition is core
    assert q._QualDescription__supplemental_properties == {"a": "b"}
    assert position(reader) == len(qual)
    # Quantitative in a format 3.5 file: the leading flag (false), then
    # is-quan-transition true (id 13) and the compound name "ab" (id 2).
    quan = bytes.fromhex("801C 3E 3E 0D 3F 02 426162 801D")
    f, reader = read(FunctionDescription, quan, version=(3, 5, 0))
    q = f._FunctionDescription__quan_description
    assert q._QuanDescription__compound_name == "ab"
    assert q._QuanDescription__supplemental_properties == {"IsQuanTransition": "True"}
    assert position(reader) == len(quan)


def test_qual_description_defaults(read):
    f, _ = read(FunctionDescription, R.function_description(True))
    q = f._FunctionDescription__qual_description
    assert q._QualDescription__wavelength_arr is None
    assert q._QualDescription__detector_type is DetectorTypes.NA
    assert q._QualDescription__unique_acquisition_core_condition_list is None
    assert q._QualDescription__unique_acquisition_condition_list is None
    assert q._QualDescription__supplemental_properties == {}


def test_quan_description_defaults(read):
    f, _ = read(FunctionDescription, R.function_description(False))
    q = f._FunctionDescription__quan_description
    for name in ("is_quan_transition", "collision_energy", "compound_name", "q1", "q3", "estimated_retention_time",
                 "extract_value", "extract_tolerance", "concentration"):
        assert field(q, name) is None, name
    assert q._QuanDescription__quan_analysis_type is QuanAnalysisTypes.NA
    assert q._QuanDescription__compound_type is CompoundTypes.UNKNOWN
    assert q._QuanDescription__detector_type is DetectorTypes.NA
    assert q._QuanDescription__polarity_type is PolarityTypes.NA
    assert q._QuanDescription__supplemental_properties == {}


def test_qual_description_reads_every_property(read):
    cores = [R.acquisition_core_condition(ms_level=1), R.acquisition_core_condition(ms_level=2)]
    conditions = [R.acquisition_condition(internal_acquisition_core_condition_index=1),
                  R.acquisition_condition(precursor_value=5.0)]
    body = R.qual_description(wavelength_arr=[190.0, 0.1, 400.5], detector_type=DetectorTypes.DAD,
                              unique_acquisition_core_condition_list=cores,
                              unique_acquisition_condition_list=conditions,
                              supplemental_properties={"S": "T"},
                              after=[(14, V.double(3.0))])
    f, reader = read(FunctionDescription, R.function_description(True, body))
    q = f._FunctionDescription__qual_description
    wavelengths = q._QualDescription__wavelength_arr
    assert wavelengths == [190.0, 0.10000000149011612, 400.5]
    assert all(type(x) is float for x in wavelengths)
    assert q._QualDescription__detector_type is DetectorTypes.DAD
    core_list = q._QualDescription__unique_acquisition_core_condition_list
    condition_list = q._QualDescription__unique_acquisition_condition_list
    assert [c._InternalAcquisitionCoreCondition__ms_level for c in core_list] == [1, 2]
    first, second = condition_list
    assert first._InternalAcquisitionCondition__internal_acquisition_core_condition is core_list[1]
    assert second._InternalAcquisitionCondition__precursor_value == 5.0
    assert second._InternalAcquisitionCondition__internal_acquisition_core_condition is core_list[0]
    assert q._QualDescription__supplemental_properties == {"S": "T"}
    assert position(reader) == len(R.function_description(True, body))


def test_conditions_asked_for_first_still_show_the_core_lists_objects(read):
    body = R.qual_description(
        unique_acquisition_core_condition_list=[R.acquisition_core_condition(ms_level=i, mass_range=(i, 9.0))
                                                for i in range(2)],
        unique_acquisition_condition_list=[R.acquisition_condition(internal_acquisition_core_condition_index=k)
                                           for k in (1, -2)])
    f, _ = read(FunctionDescription, R.function_description(True, body))
    q = f._FunctionDescription__qual_description
    conditions = q._QualDescription__unique_acquisition_condition_list
    linked = [c._InternalAcquisitionCondition__internal_acquisition_core_condition for c in conditions]
    cores = q._QualDescription__unique_acquisition_core_condition_list
    assert linked[0] is cores[1] and linked[1] is cores[0]
    # A child stays the same object while its parent holds it.
    ranges = [c._InternalAcquisitionCoreCondition__mass_range for c in cores]
    del conditions, linked, cores
    again = f._FunctionDescription__qual_description._QualDescription__unique_acquisition_core_condition_list
    assert all(c._InternalAcquisitionCoreCondition__mass_range is r for c, r in zip(again, ranges))


def _linked(read, indices, cores=2):
    body = R.qual_description(
        unique_acquisition_core_condition_list=[R.acquisition_core_condition(ms_level=i) for i in range(cores)],
        unique_acquisition_condition_list=[R.acquisition_condition(internal_acquisition_core_condition_index=k)
                                           for k in indices])
    f, _ = read(FunctionDescription, R.function_description(True, body))
    q = f._FunctionDescription__qual_description
    return (q._QualDescription__unique_acquisition_core_condition_list,
            q._QualDescription__unique_acquisition_condition_list)


@pytest.mark.parametrize("indices, expected", [
    ([0, 1], [0, 1]),
    ([-1, -2], [1, 0]),
    ([1, 1, 0], [1, 1, 0]),
])
def test_conditions_link_to_their_core_condition(read, indices, expected):
    cores, conditions = _linked(read, indices)
    for condition, k in zip(conditions, expected):
        assert condition._InternalAcquisitionCondition__internal_acquisition_core_condition is cores[k]


@pytest.mark.parametrize("indices, cores", [([2], 2), ([-3], 2), ([0], 0), ([2**31 - 1], 2), ([-2**31], 2)])
def test_core_condition_index_out_of_range(read, indices, cores):
    with pytest.raises(IndexError):
        _linked(read, indices, cores)


def test_failed_linking_keeps_the_conditions_before_it_linked(open_reader):
    body = R.qual_description(
        unique_acquisition_core_condition_list=[R.acquisition_core_condition()],
        unique_acquisition_condition_list=[R.acquisition_condition(internal_acquisition_core_condition_index=k)
                                           for k in (0, 5, 0)])
    f = FunctionDescription._FunctionDescription__create_instance()
    with pytest.raises(IndexError):
        f._FunctionDescription__read(open_reader(R.function_description(True, body)))
    q = f._FunctionDescription__qual_description
    cores = q._QualDescription__unique_acquisition_core_condition_list
    linked = [c._InternalAcquisitionCondition__internal_acquisition_core_condition
              for c in q._QualDescription__unique_acquisition_condition_list]
    assert linked[0] is cores[0]
    assert linked[1:] == [None, None]


@pytest.mark.parametrize("count", [0, -1, -2**31])
def test_empty_or_negative_counts_give_empty_lists(read, count):
    body = R.qual_description(unique_acquisition_core_condition_list=(count, []),
                              unique_acquisition_condition_list=(count, []))
    f, _ = read(FunctionDescription, R.function_description(True, body))
    q = f._FunctionDescription__qual_description
    assert q._QualDescription__unique_acquisition_core_condition_list == []
    assert q._QualDescription__unique_acquisition_condition_list == []


def test_conditions_without_core_conditions_stay_unlinked(read):
    body = R.qual_description(unique_acquisition_condition_list=[
        R.acquisition_condition(internal_acquisition_core_condition_index=7)])
    f, _ = read(FunctionDescription, R.function_description(True, body))
    (c,) = f._FunctionDescription__qual_description._QualDescription__unique_acquisition_condition_list
    assert c._InternalAcquisitionCondition__internal_acquisition_core_condition is None


def test_count_larger_than_the_data_fails_at_its_end(read):
    # A stored count is never trusted for an allocation: the records run out
    # first and the read fails there.
    body = R.qual_description(unique_acquisition_core_condition_list=(2**31 - 1, [R.acquisition_core_condition()]))
    with pytest.raises(IndexError):
        read(FunctionDescription, bytes.fromhex("801C 3F") + body)


def test_repeated_list_property_replaces_the_list(read):
    body = R.qual_description(
        unique_acquisition_core_condition_list=[R.acquisition_core_condition(ms_level=1)],
        after=[(3, R.record_list([R.acquisition_core_condition(ms_level=7)] * 2))])
    f, _ = read(FunctionDescription, R.function_description(True, body))
    cores = f._FunctionDescription__qual_description._QualDescription__unique_acquisition_core_condition_list
    assert [c._InternalAcquisitionCoreCondition__ms_level for c in cores] == [7, 7]


def test_quan_description_reads_every_property(read):
    body = R.quan_description(
        collision_energy=25.0, compound_name="caffeine", q1=195.1, q3=138.0, estimated_retention_time=4.2,
        extract_value=195.08, extract_tolerance=0.5, quan_analysis_type=QuanAnalysisTypes.SRM,
        compound_type=CompoundTypes.BOTH, detector_type=DetectorTypes.MS, polarity_type=PolarityTypes.NEGATIVE,
        concentration=12.5, is_quan_transition=True, supplemental_properties={"A": "1"},
        after=[(14, V.string("unknown")), (54, V.int32_array([1]))])
    f, reader = read(FunctionDescription, R.function_description(False, body))
    q = f._FunctionDescription__quan_description
    assert (q._QuanDescription__collision_energy, q._QuanDescription__compound_name, q._QuanDescription__q1,
            q._QuanDescription__q3, q._QuanDescription__estimated_retention_time,
            q._QuanDescription__extract_value, q._QuanDescription__extract_tolerance,
            q._QuanDescription__concentration) == (25.0, "caffeine", 195.1, 138.0, 4.2, 195.08, 0.5, 12.5)
    for name in ("collision_energy", "q1", "q3", "estimated_retention_time", "extract_value", "extract_tolerance",
                 "concentration"):
        assert type(field(q, name)) is float, name
    assert q._QuanDescription__quan_analysis_type is QuanAnalysisTypes.SRM
    assert q._QuanDescription__compound_type is CompoundTypes.BOTH
    assert q._QuanDescription__detector_type is DetectorTypes.MS
    assert q._QuanDescription__polarity_type is PolarityTypes.NEGATIVE
    assert q._QuanDescription__is_quan_transition is True
    assert list(q._QuanDescription__supplemental_properties.items()) == [("A", "1"), ("IsQuanTransition", "True")]
    assert position(reader) == len(R.function_description(False, body))


@pytest.mark.parametrize("flag, text, expected", [
    (None, None, []),
    (None, {"IsQuanTransition": "True"}, [("IsQuanTransition", "True")]),
    (False, {"IsQuanTransition": "True", "B": "2"}, [("IsQuanTransition", "False"), ("B", "2")]),
    (True, {"B": "2"}, [("B", "2"), ("IsQuanTransition", "True")]),
])
def test_is_quan_transition_entry(read, flag, text, expected):
    body = R.quan_description(is_quan_transition=flag, supplemental_properties=text)
    f, _ = read(FunctionDescription, R.function_description(False, body))
    props = f._FunctionDescription__quan_description._QuanDescription__supplemental_properties
    assert list(props.items()) == expected


@pytest.mark.parametrize("version, leading", [((3, 0, 0), True), ((3, 5, 9), True), ((3, 6, 0), False),
                                              ((4, 0, 0), False), ((2, 9, 0), False)])
def test_quan_description_leading_flag_by_version(read, version, leading):
    body = R.quan_description(leading_flag=True if leading else None, compound_name="x")
    f, reader = read(FunctionDescription, R.function_description(False, body), version=version)
    assert f._FunctionDescription__quan_description._QuanDescription__compound_name == "x"
    assert position(reader) == len(R.function_description(False, body))


def test_quan_description_of_old_version_requires_the_leading_flag(read):
    with pytest.raises(VornException, match="^Boolean could not be read$"):
        read(FunctionDescription, R.function_description(False, R.quan_description(compound_name="x")),
             version=(3, 5, 0))


def test_quan_description_needs_the_file_version(read):
    with pytest.raises(AttributeError, match="_QelFileReader__major_version"):
        read(FunctionDescription, R.function_description(False), version=None)


# Only a record that reaches a part laid out by the format version asks for
# it: a reader without a version then raises the error of its missing
# attribute, and what was read before stays.
@pytest.mark.parametrize("cls, data, needs_version", [
    (FunctionDescription, R.function_description(False, R.quan_description(compound_name="x")), True),
    (FunctionDescription, R.function_description(True, R.qual_description(detector_type=1)), False),
    (InternalSpectrumDescription, R.spectrum_description(retention_time=1.5, tail=(1.0, 2.0, 3.0)), True),
    (InternalSpectrumDescription, R.spectrum_description(retention_time=1.5), False),
])
def test_file_version_is_asked_for_only_where_the_layout_depends_on_it(open_reader, cls, data, needs_version):
    reader = open_reader(data, None)
    if not needs_version:
        read_record(cls, reader, 0)
        assert position(reader) == len(data)
        return
    record = getattr(cls, f"_{cls.__name__}__create_instance")(*([0] if cls is InternalSpectrumDescription else []))
    with pytest.raises(AttributeError) as info:
        getattr(record, f"_{cls.__name__}__read")(reader)
    assert type(info.value) is AttributeError
    assert str(info.value) == "'QelFileReader' object has no attribute '_QelFileReader__major_version'"
    if cls is FunctionDescription:
        assert record._FunctionDescription__is_qual is False
    else:
        assert record._InternalSpectrumDescription__retention_time == 1.5


def test_function_description_failure_keeps_the_partly_read_description(open_reader):
    body = R.quan_description(compound_name="kept", after=[(1, V.string("not a double"))])
    f = FunctionDescription._FunctionDescription__create_instance()
    with pytest.raises(VornException, match="Double could not be read"):
        f._FunctionDescription__read(open_reader(R.function_description(False, body)))
    assert f._FunctionDescription__is_qual is False
    assert f._FunctionDescription__quan_description._QuanDescription__compound_name == "kept"


# --- spectrum description ---------------------------------------------------------


def test_spectrum_description_defaults(read):
    s, reader = read(InternalSpectrumDescription, bytes.fromhex("801E 3E 801F"), index=7)
    assert s._InternalSpectrumDescription__index == 7
    for name in ("cone_voltage", "acquisition_condition_index", "current_total_ion", "base_peak_mz",
                 "base_peak_intensity"):
        value = field(s, name)
        assert value == 0 and type(value) is int, name
    for name in ("precursor_index", "ms_level", "retention_time", "collision_energy", "precursor_value",
                 "product_indices", "precursor_range", "mass_range", "is_profile_spectrum_measured",
                 "acquisition_condition"):
        assert field(s, name) is None, name
    assert s._InternalSpectrumDescription__polarity is PolarityTypes.NA
    assert s._InternalSpectrumDescription__spectrum_type is SpectrumTypes.NA
    assert s._InternalSpectrumDescription__has_total_ion_base_peak is False
    assert s._InternalSpectrumDescription__supplemental_properties == {}
    assert position(reader) == 5


def test_spectrum_description_reads_every_property(read):
    data = R.spectrum_description(
        cone_voltage=30.0, precursor_index=-1, ms_level=65535, retention_time=1.25, collision_energy=35.0,
        precursor_value=500.5, product_indices=[3, 4, -5], polarity=PolarityTypes.POSITIVE,
        spectrum_type=SpectrumTypes.PROFILE, precursor_range=(500.0, 100.0), mass_range=(50.0, 2000.0),
        is_profile_spectrum_measured=False, acquisition_condition_index=2, supplemental_properties={"k": "v"},
        before=[(20, V.double(9.0))], tail=(1e6, 301.5, 2.5e5))
    s, reader = read(InternalSpectrumDescription, data, index=3)
    got = {name: field(s, name) for name in ("cone_voltage", "precursor_index", "ms_level", "retention_time",
                                              "collision_energy", "precursor_value", "product_indices",
                                              "is_profile_spectrum_measured", "acquisition_condition_index",
                                              "current_total_ion", "base_peak_mz", "base_peak_intensity")}
    assert got == dict(cone_voltage=30.0, precursor_index=-1, ms_level=65535, retention_time=1.25,
                       collision_energy=35.0, precursor_value=500.5, product_indices=[3, 4, -5],
                       is_profile_spectrum_measured=False, acquisition_condition_index=2,
                       current_total_ion=1e6, base_peak_mz=301.5, base_peak_intensity=2.5e5)
    # Same types too: an int where a float or bool belongs compares equal.
    assert {name: type(value) for name, value in got.items()} == dict(
        cone_voltage=float, precursor_index=int, ms_level=int, retention_time=float, collision_energy=float,
        precursor_value=float, product_indices=list, is_profile_spectrum_measured=bool,
        acquisition_condition_index=int, current_total_ion=float, base_peak_mz=float, base_peak_intensity=float)
    assert s._InternalSpectrumDescription__polarity is PolarityTypes.POSITIVE
    assert s._InternalSpectrumDescription__spectrum_type is SpectrumTypes.PROFILE
    pr = s._InternalSpectrumDescription__precursor_range
    assert isinstance(pr, ValueRange) and (pr.min, pr.max) == (100.0, 500.0)
    mr = s._InternalSpectrumDescription__mass_range
    assert (mr.min, mr.max) == (50.0, 2000.0)
    assert s._InternalSpectrumDescription__has_total_ion_base_peak is True
    assert s._InternalSpectrumDescription__supplemental_properties == {"k": "v"}
    assert position(reader) == len(data)


@pytest.mark.parametrize("version, width", [((3, 2, 9), "single"), ((2, 0, 0), "single"), ((3, 3, 0), "double"),
                                            ((3, 6, 0), "double"), ((4, 0, 0), "double")])
def test_spectrum_description_tail_width_follows_the_version(read, version, width):
    data = R.spectrum_description(tail=(0.1, 2.0, 3.0), tail_width=width)
    s, reader = read(InternalSpectrumDescription, data, version=version, index=0)
    expected_tic = 0.10000000149011612 if width == "single" else 0.1
    assert s._InternalSpectrumDescription__current_total_ion == expected_tic
    assert (s._InternalSpectrumDescription__base_peak_mz, s._InternalSpectrumDescription__base_peak_intensity) == (2.0, 3.0)
    assert position(reader) == len(data)
    other = "double" if width == "single" else "single"
    message = "Double could not be read" if width == "double" else "Single could not be read"
    with pytest.raises(VornException, match=f"^{message}$"):
        read(InternalSpectrumDescription, R.spectrum_description(tail=(1, 2, 3), tail_width=other),
             version=version, index=0)


def test_hand_written_spectrum_description_with_float32_tail(read):
    # Retention time 1.5 (id 4), then the tail flag and three singles 1, 2, 3.
    data = bytes.fromhex("801E 04 C7000000000000F83F 3F C60000803F C600000040 C600004040 801F")
    s, reader = read(InternalSpectrumDescription, data, version=(3, 2, 0), index=0)
    assert s._InternalSpectrumDescription__retention_time == 1.5
    assert (s._InternalSpectrumDescription__current_total_ion, s._InternalSpectrumDescription__base_peak_mz,
            s._InternalSpectrumDescription__base_peak_intensity) == (1.0, 2.0, 3.0)
    assert position(reader) == len(data)


def test_spectrum_description_without_tail_flag_fails(read):
    with pytest.raises(VornException, match="^Boolean could not be read$"):
        read(InternalSpectrumDescription, bytes.fromhex("801E 801F"), index=0)


def test_acquisition_condition_of_a_spectrum_description_is_writable():
    s = InternalSpectrumDescription._InternalSpectrumDescription__create_instance(0)
    marker = object()
    s._InternalSpectrumDescription__acquisition_condition = marker
    assert s._InternalSpectrumDescription__acquisition_condition is marker
    s._InternalSpectrumDescription__acquisition_condition = None
    assert s._InternalSpectrumDescription__acquisition_condition is None


def test_spectrum_description_in_a_reference_cycle_is_collected():
    class Condition:
        pass

    s = InternalSpectrumDescription._InternalSpectrumDescription__create_instance(0)
    c = Condition()
    c.description = s
    s._InternalSpectrumDescription__acquisition_condition = c
    gone = weakref.ref(c)
    del s, c
    gc.collect()
    assert gone() is None


# --- reading inside a Zstandard block -----------------------------------------------


@pytest.mark.parametrize("record, error", [
    (R.measurement_description(instrument_manufacturer=9), ValueError),
    (R.measurement_description(after=[(4, V.string("x"))]), VornException),
])
def test_failure_inside_a_block_returns_the_reader_to_the_file(open_reader, record, error):
    block = V.zstd_block(record + b"\x00" * 8)
    reader = open_reader(block + V.symbol(21))
    reader._QelFileReader__set_decompressed_buffer()
    d = MeasurementDescription._MeasurementDescription__create_instance()
    with pytest.raises(error):
        d._MeasurementDescription__read(reader)
    assert position(reader) == len(block)
    assert reader._QelFileReader__read_vorn_symbol() is desc.VornSymbols.END_OF_MEASUREMENT_INDEX_BLOCK


def test_records_read_one_after_another_inside_a_block(open_reader):
    # The layout of an index block: several records in one Zstandard block.
    spectra = [R.spectrum_description(retention_time=0.5 * i, supplemental_properties={"n": str(i)},
                                      tail=(i, i, i)) for i in range(3)]
    block = V.zstd_block(b"".join(spectra))
    reader = open_reader(block + V.symbol(33))
    reader._QelFileReader__set_decompressed_buffer()
    read = []
    for i in range(3):
        s = InternalSpectrumDescription._InternalSpectrumDescription__create_instance(i)
        s._InternalSpectrumDescription__read(reader)
        read.append(s)
    reader._QelFileReader__reset_decompressed_buffer()
    assert [s._InternalSpectrumDescription__retention_time for s in read] == [0.0, 0.5, 1.0]
    assert [s._InternalSpectrumDescription__supplemental_properties for s in read] == [{"n": "0"}, {"n": "1"}, {"n": "2"}]
    assert reader._QelFileReader__read_vorn_symbol() is desc.VornSymbols.END_OF_SPECTRUM_INDEX_BLOCK


@pytest.mark.parametrize("before_end", [1, 2, 5, 17, 30])
def test_record_across_the_end_of_a_file_window(open_reader, before_end):
    record = R.measurement_description("hash", sample_name="s" * 20, dilution_factor=3.0,
                                       supplemental_properties={"key": "value"})
    start = 262144 - before_end
    reader = open_reader(bytes(start) + record + bytes(100))
    reader._QelFileReader__set_buffer(start - 100)
    reader._QelFileReader__get_bytes(100)
    d = MeasurementDescription._MeasurementDescription__create_instance()
    d._MeasurementDescription__read(reader)
    assert (d._MeasurementDescription__hash, d._MeasurementDescription__sample_name,
            d._MeasurementDescription__dilution_factor) == ("hash", "s" * 20, 3.0)
    assert d._MeasurementDescription__supplemental_properties == {"key": "value"}
    assert position(reader) == start + len(record)
