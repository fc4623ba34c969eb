"""Acquisition conditions, core conditions and their vendor-specific and
triple-quadrupole sub-records: fields, equality and the 31-scheme hash."""

import math
import random

import pytest

from vorn_data_access._internal._description import (
    InternalAcquisitionCondition,
    InternalAcquisitionCoreCondition,
    PolarityTypes,
    SpectrumTypes,
    TripleQScanCondition,
    TripleQScanTypes,
    ValueRange,
    VendorSpecificAdditionalCondition,
    VendorSpecificAdditionalConditionTypes,
)
from vorn_data_access.exception import VornException
from hashutil import reduced
from recordutil import field, position
from vornwriter import records as R
from vornwriter import values as V

CONDITION = InternalAcquisitionCondition
CORE = InternalAcquisitionCoreCondition
VENDOR = VendorSpecificAdditionalCondition
TRIPLE_Q = TripleQScanCondition

WRITERS = {
    CONDITION: R.acquisition_condition,
    CORE: R.acquisition_core_condition,
    VENDOR: R.vendor_condition,
    TRIPLE_Q: R.triple_q_condition,
}

# Fields in hash (and comparison) order.
HASH_FIELDS = {
    CONDITION: ["internal_acquisition_core_condition_index", "precursor_value", "precursor_range",
                "product_indices", "internal_acquisition_core_condition"],
    CORE: ["ms_level", "polarity", "collision_energy", "mass_range", "original_measured_spectrum_type",
           "vendor_specific_additional_condition", "triple_q_scan_condition"],
    VENDOR: ["type", "original_id", "cone_voltage"],
    TRIPLE_Q: ["type", "target_mz", "q1_range", "q3_range"],
}


@pytest.fixture
def read(open_reader):
    """read(cls, data) -> (record, reader): one record read from the start of a file."""

    def run(cls, data):
        reader = open_reader(data)
        name = cls.__name__
        if cls in (CONDITION, CORE):
            record = getattr(cls, f"_{name}__create_instance")(reader)
        else:
            record = getattr(cls, f"_{name}__create_instance")()
            assert all(field(record, f) is None for f in HASH_FIELDS[cls] + (["scan_info_string"] if cls is VENDOR else []))
            getattr(record, f"_{name}__read")(reader)
        return record, reader

    return run


@pytest.fixture
def make(read):
    """make(cls, **fields) -> a record read from what the writer makes of the fields."""
    return lambda cls, **fields: read(cls, WRITERS[cls](**fields))[0]


def reference_hash(record):
    """The 31 scheme computed from the record's Python-visible fields."""
    result = 1
    for name in HASH_FIELDS[type(record)]:
        value = field(record, name)
        if name == "internal_acquisition_core_condition_index":
            term = value
        elif value is None:
            term = 0
        elif isinstance(value, list):
            term = hash(tuple(value))
        else:
            term = hash(value)
        result = 31 * result + term
    return result


# --- reading ----------------------------------------------------------------------


def test_hand_written_records(read):
    c, reader = read(CONDITION, bytes.fromhex("8022 02 C7000000000000F83F 8023"))
    assert c._InternalAcquisitionCondition__precursor_value == 1.5
    assert c._InternalAcquisitionCondition__internal_acquisition_core_condition_index == 0
    assert position(reader) == 14
    core, reader = read(CORE, bytes.fromhex("8022 03 01 8023"))
    assert core._InternalAcquisitionCoreCondition__polarity is PolarityTypes.POSITIVE
    assert position(reader) == 6
    vendor, _ = read(VENDOR, bytes.fromhex("8024 01 03 8025"))
    assert vendor._VendorSpecificAdditionalCondition__type is VendorSpecificAdditionalConditionTypes.THERMO_FISHER_RAW_FILE_READER
    assert vendor._VendorSpecificAdditionalCondition__original_id is None


def test_defaults(make):
    c = make(CONDITION)
    assert c._InternalAcquisitionCondition__internal_acquisition_core_condition_index == 0
    assert [field(c, n) for n in HASH_FIELDS[CONDITION][1:]] == [None] * 4
    core = make(CORE)
    assert core._InternalAcquisitionCoreCondition__polarity is PolarityTypes.NA
    assert core._InternalAcquisitionCoreCondition__original_measured_spectrum_type is SpectrumTypes.NA
    assert [field(core, n) for n in ("ms_level", "collision_energy", "mass_range",
                                     "vendor_specific_additional_condition", "triple_q_scan_condition")] == [None] * 5
    vendor = make(VENDOR)
    assert vendor._VendorSpecificAdditionalCondition__scan_info_string is None
    assert make(TRIPLE_Q)._TripleQScanCondition__q3_range is None


def test_every_property(make, read):
    c = make(CONDITION, internal_acquisition_core_condition_index=-4, precursor_value=445.12,
             precursor_range=(500.0, 100.0), product_indices=[7, 8], before=[(9, V.string("skip"))],
             after=[(55, V.string("no supplemental here"))])
    assert c._InternalAcquisitionCondition__internal_acquisition_core_condition_index == -4
    assert c._InternalAcquisitionCondition__precursor_value == 445.12
    r = c._InternalAcquisitionCondition__precursor_range
    assert isinstance(r, ValueRange) and (r.min, r.max) == (100.0, 500.0)
    assert c._InternalAcquisitionCondition__product_indices == [7, 8]
    assert all(type(x) is int for x in c._InternalAcquisitionCondition__product_indices)
    assert c._InternalAcquisitionCondition__internal_acquisition_core_condition is None

    vendor = R.vendor_condition(type=4, original_id=-7, cone_voltage=20.5, scan_info_string="FTMS + p",
                                after=[(5, V.double(1.0))])
    triple = R.triple_q_condition(type=TripleQScanTypes.NEUTRAL_LOSS, target_mz=98.0, q1_range=(900.0, 100.0),
                                  q3_range=(50.0, 60.0), before=[(0, V.int32_array([1]))])
    data = R.acquisition_core_condition(ms_level=2, collision_energy=30.0, polarity=PolarityTypes.BOTH,
                                        mass_range=(2000.0, 50.0), original_measured_spectrum_type=SpectrumTypes.CENTROID,
                                        vendor_specific_additional_condition=vendor, triple_q_scan_condition=triple,
                                        before=[(8, V.string("skip"))])
    core, reader = read(CORE, data)
    assert position(reader) == len(data)
    assert core._InternalAcquisitionCoreCondition__ms_level == 2
    assert type(core._InternalAcquisitionCoreCondition__ms_level) is int
    assert core._InternalAcquisitionCoreCondition__collision_energy == 30.0
    assert type(core._InternalAcquisitionCoreCondition__collision_energy) is float
    assert core._InternalAcquisitionCoreCondition__polarity is PolarityTypes.BOTH
    mr = core._InternalAcquisitionCoreCondition__mass_range
    assert (mr.min, mr.max) == (50.0, 2000.0)
    assert core._InternalAcquisitionCoreCondition__original_measured_spectrum_type is SpectrumTypes.CENTROID
    v = core._InternalAcquisitionCoreCondition__vendor_specific_additional_condition
    assert isinstance(v, VENDOR)
    assert v is core._InternalAcquisitionCoreCondition__vendor_specific_additional_condition
    assert (v._VendorSpecificAdditionalCondition__type, v._VendorSpecificAdditionalCondition__original_id,
            v._VendorSpecificAdditionalCondition__cone_voltage, v._VendorSpecificAdditionalCondition__scan_info_string
            ) == (VendorSpecificAdditionalConditionTypes.WATERS_MASS_LYNX, -7, 20.5, "FTMS + p")
    t = core._InternalAcquisitionCoreCondition__triple_q_scan_condition
    assert t._TripleQScanCondition__type is TripleQScanTypes.NEUTRAL_LOSS
    assert t._TripleQScanCondition__target_mz == 98.0 and type(t._TripleQScanCondition__target_mz) is float
    assert type(v._VendorSpecificAdditionalCondition__original_id) is int
    q1, q3 = t._TripleQScanCondition__q1_range, t._TripleQScanCondition__q3_range
    assert (q1.min, q1.max, q3.min, q3.max) == (100.0, 900.0, 50.0, 60.0)


def test_repeated_property_keeps_the_later_value(make):
    c = make(CONDITION, precursor_value=1.0, after=[(2, V.double(2.0))])
    assert c._InternalAcquisitionCondition__precursor_value == 2.0
    t = make(TRIPLE_Q, type=0, after=[(1, V.tiny(3))])
    assert t._TripleQScanCondition__type is TripleQScanTypes.NEUTRAL_GAIN


@pytest.mark.parametrize("cls, data, error, message", [
    (CONDITION, bytes.fromhex("8024 8023"), VornException, "Vorn symbol error"),
    (CONDITION, bytes.fromhex("8022 02 4161 8023"), VornException, "Double could not be read"),
    (CONDITION, bytes.fromhex("8022 01 C1 0100 8023"), VornException, "Int32 could not be read"),
    (CORE, bytes.fromhex("8022 03 04 8023"), ValueError, None),
    (CORE, bytes.fromhex("8022 01 C2 01000000 8023"), VornException, "UInt16 could not be read"),
    (CORE, bytes.fromhex("8022 06 8022 8023"), VornException, "Vorn symbol error"),
    (CORE, bytes.fromhex("8022 09 E8 8023"), VornException, "UnpackData: Unknown data type"),
    (VENDOR, bytes.fromhex("8024 01 05 8025"), ValueError, "5 is not a valid VendorSpecificAdditionalConditionTypes"),
    (VENDOR, bytes.fromhex("8024 8023"), VornException, "Vorn symbol error"),
    (TRIPLE_Q, bytes.fromhex("8024 03 C7000000000000F03F 8025"), VornException, "Double could not be read"),
    (TRIPLE_Q, bytes.fromhex("8024 02 C7000000"), IndexError, None),
])
def test_failures(read, cls, data, error, message):
    with pytest.raises(error) as info:
        read(cls, data)
    if message is not None:
        assert str(info.value) == message


def test_core_condition_link_is_writable(make):
    c, core = make(CONDITION), make(CORE, ms_level=3)
    c._InternalAcquisitionCondition__internal_acquisition_core_condition = core
    assert c._InternalAcquisitionCondition__internal_acquisition_core_condition is core
    c._InternalAcquisitionCondition__internal_acquisition_core_condition = None
    assert c._InternalAcquisitionCondition__internal_acquisition_core_condition is None
    with pytest.raises(TypeError):
        c._InternalAcquisitionCondition__internal_acquisition_core_condition = make(VENDOR)


# --- hash ---------------------------------------------------------------------------


def test_hash_of_records_at_their_defaults(make):
    assert make(CONDITION).__hash__() == 31**5
    assert make(CONDITION, internal_acquisition_core_condition_index=-1).__hash__() == 30 * 31**4
    assert make(VENDOR).__hash__() == 31**3
    assert make(TRIPLE_Q).__hash__() == 31**4
    core = make(CORE)
    na_p, na_s = hash(PolarityTypes.NA), hash(SpectrumTypes.NA)
    assert core.__hash__() == (((31**2 + na_p) * 31 * 31 * 31 + na_s) * 31 * 31)


FULL = {
    CONDITION: dict(internal_acquisition_core_condition_index=-1, precursor_value=-1.0,
                    precursor_range=(2.5, 1.5), product_indices=[-1, 2, 2**31 - 1]),
    CORE: dict(ms_level=65535, polarity=PolarityTypes.NEGATIVE, collision_energy=1e300, mass_range=(1.0, 1e18),
               original_measured_spectrum_type=SpectrumTypes.BOTH,
               vendor_specific_additional_condition=R.vendor_condition(type=1, original_id=-1, cone_voltage=0.5,
                                                                       scan_info_string="s"),
               triple_q_scan_condition=R.triple_q_condition(type=2, target_mz=-0.0, q1_range=(3, 4))),
    VENDOR: dict(type=VendorSpecificAdditionalConditionTypes.SCIEX_ANALYST, original_id=-1, cone_voltage=-1.0),
    TRIPLE_Q: dict(type=TripleQScanTypes.PRODUCT, target_mz=1e-300, q1_range=(-1.0, -2.0), q3_range=(5.0, 5.0)),
}


@pytest.mark.parametrize("cls", list(FULL), ids=lambda c: c.__name__)
def test_hash_folds_the_fields_exactly(make, cls):
    record = make(cls, **FULL[cls])
    exact = record.__hash__()
    assert exact == reference_hash(record)
    assert hash(record) == reduced(exact)


def test_hash_of_a_linked_condition_includes_its_core_condition(make):
    c = make(CONDITION, **FULL[CONDITION])
    core = make(CORE, **FULL[CORE])
    c._InternalAcquisitionCondition__internal_acquisition_core_condition = core
    exact = c.__hash__()
    assert exact == reference_hash(c)
    assert exact % 31 == hash(core) % 31
    assert hash(c) == reduced(exact)


def test_hash_grows_beyond_64_bits_and_reduces_like_the_runtime(make):
    core = make(CORE, **FULL[CORE])
    exact = core.__hash__()
    assert abs(exact) >= 2**63
    assert hash(core) == reduced(exact)


# --- equality -----------------------------------------------------------------------

# A second value for each compared field.
OTHER = {
    CONDITION: dict(internal_acquisition_core_condition_index=0, precursor_value=-2.0, precursor_range=(2.5, 1.0),
                    product_indices=[-1, 2]),
    CORE: dict(ms_level=1, polarity=PolarityTypes.POSITIVE, collision_energy=1e299, mass_range=(1.0, 2.0),
               original_measured_spectrum_type=SpectrumTypes.PROFILE,
               vendor_specific_additional_condition=R.vendor_condition(type=1, original_id=-1, cone_voltage=0.25),
               triple_q_scan_condition=R.triple_q_condition(type=2)),
    VENDOR: dict(type=VendorSpecificAdditionalConditionTypes.AGILENT_MASS_HUNTER, original_id=1, cone_voltage=1.0),
    TRIPLE_Q: dict(type=TripleQScanTypes.PRECURSOR, target_mz=0.0, q1_range=(-1.0, 2.0), q3_range=(5.0, 6.0)),
}

DIFFERING = [(cls, name, other) for cls in OTHER for name, other in OTHER[cls].items()]
DIFFERING += [(cls, name, None) for cls in OTHER for name in OTHER[cls]
              if name != "internal_acquisition_core_condition_index"]


def test_records_of_equal_content_are_equal_and_hash_alike(make):
    for cls, fields in FULL.items():
        a, b = make(cls, **fields), make(cls, **fields)
        assert a is not b
        assert a == b and not (a != b)
        assert hash(a) == hash(b) and a.__hash__() == b.__hash__()


@pytest.mark.parametrize("cls, name, other", DIFFERING,
                         ids=[f"{c.__name__}-{n}-{'none' if o is None else 'value'}" for c, n, o in DIFFERING])
def test_records_differing_in_one_compared_field_are_unequal(make, cls, name, other):
    a = make(cls, **FULL[cls])
    b = make(cls, **{**FULL[cls], name: other})
    assert a != b and b != a
    assert not (a == b)


def test_vendor_records_differing_only_in_scan_info_are_equal(make):
    a = make(VENDOR, type=3, scan_info_string="one")
    b = make(VENDOR, type=3, scan_info_string="two")
    assert a == b and hash(a) == hash(b)
    core_a = make(CORE, vendor_specific_additional_condition=R.vendor_condition(type=3, scan_info_string="one"))
    core_b = make(CORE, vendor_specific_additional_condition=R.vendor_condition(type=3, scan_info_string="two"))
    assert core_a == core_b and hash(core_a) == hash(core_b)


def test_conditions_compare_their_linked_core_conditions(make):
    a, b = make(CONDITION), make(CONDITION)
    a._InternalAcquisitionCondition__internal_acquisition_core_condition = make(CORE, ms_level=1)
    assert a != b
    b._InternalAcquisitionCondition__internal_acquisition_core_condition = make(CORE, ms_level=1)
    assert a == b and hash(a) == hash(b)
    b._InternalAcquisitionCondition__internal_acquisition_core_condition = make(CORE, ms_level=2)
    assert a != b


NAN_FIELDS = [
    (CONDITION, dict(precursor_value=math.nan)),
    (CONDITION, dict(precursor_range=(math.nan, 1.0))),
    (CORE, dict(collision_energy=math.nan)),
    (CORE, dict(vendor_specific_additional_condition=R.vendor_condition(cone_voltage=math.nan))),
    (VENDOR, dict(cone_voltage=math.nan)),
    (TRIPLE_Q, dict(target_mz=math.nan)),
    (TRIPLE_Q, dict(q3_range=(1.0, math.nan))),
]


@pytest.mark.parametrize("cls, fields", NAN_FIELDS, ids=lambda x: getattr(x, "__name__", ""))
def test_record_holding_nan_is_unequal_to_itself(make, cls, fields):
    record = make(cls, **fields)
    assert not (record == record)
    assert record != record
    assert record != make(cls, **fields)
    assert hash(record) == hash(record)


@pytest.mark.parametrize("cls", list(WRITERS), ids=lambda c: c.__name__)
def test_comparison_with_other_objects_is_false(make, cls):
    record = make(cls)
    others = [None, 0, 5, "x", make(VENDOR if cls is not VENDOR else TRIPLE_Q)]
    if cls in (VENDOR, TRIPLE_Q):
        others.append(make(TRIPLE_Q if cls is VENDOR else VENDOR))
    for other in others:
        assert record.__eq__(other) is False
        assert (record == other) is False and (other == record) is False
        assert record != other and other != record


# --- randomised cross-check against the Python-visible fields -------------------------

NAN = math.nan
# Small pools, so that records often agree in some fields and are often equal.
POOLS = {
    CONDITION: dict(internal_acquisition_core_condition_index=[None, 0, -1, 2**31 - 1, -2**31],
                    precursor_value=[None, -1.0, -0.0, 0.0, math.inf, NAN],
                    precursor_range=[None, (1.0, -1.0), (-0.0, 0.0), (0.5, 0.5), (1.0, NAN)],
                    product_indices=[None, [], [-1], [-1, 2**31 - 1, -2**31]]),
    CORE: dict(ms_level=[None, 0, 1, 65535],
               polarity=[None, 0, 1, 3],
               collision_energy=[None, -1.0, 1e300, -math.inf, NAN],
               mass_range=[None, (2.0, 1.0), (-1.0, 1e18)],
               original_measured_spectrum_type=[None, 0, 2, 3],
               vendor_specific_additional_condition=[None, R.vendor_condition(),
                                                     R.vendor_condition(type=0, original_id=-1, cone_voltage=-1.0),
                                                     R.vendor_condition(type=0, original_id=-1, cone_voltage=-1.0,
                                                                        scan_info_string="other")],
               triple_q_scan_condition=[None, R.triple_q_condition(type=1, q3_range=(3.0, 4.0))]),
    VENDOR: dict(type=[None, 0, 4], original_id=[None, -1, -2, 2**31 - 1], cone_voltage=[None, -1.0, 0.5, NAN],
                 scan_info_string=[None, "a", "b"]),
    TRIPLE_Q: dict(type=[None, 0, 3], target_mz=[None, -1.0, 2.0**70, NAN], q1_range=[None, (1.0, 2.0), (NAN, 0.0)],
                   q3_range=[None, (-1.0, -1.0)]),
}


def _holds_nan(record):
    for name in HASH_FIELDS[type(record)]:
        value = field(record, name)
        if isinstance(value, float) and math.isnan(value):
            return True
        if isinstance(value, ValueRange) and (math.isnan(value.min) or math.isnan(value.max)):
            return True
        if type(value) in HASH_FIELDS and _holds_nan(value):
            return True
    return False


def reference_equal(a, b):
    if type(b) is not type(a):
        return False
    return all(not (field(a, name) != field(b, name)) for name in HASH_FIELDS[type(a)])


@pytest.mark.parametrize("cls", list(POOLS), ids=lambda c: c.__name__)
def test_hash_and_equality_agree_with_the_fields_on_random_records(make, cls):
    rng = random.Random(f"conditions-{cls.__name__}")
    records = [make(cls, **{name: rng.choice(pool) for name, pool in POOLS[cls].items()}) for _ in range(120)]
    if cls is CONDITION:
        cores = [make(CORE, ms_level=1), make(CORE, ms_level=1), make(CORE, collision_energy=NAN)]
        for record in records:
            link = rng.choice(cores + [None])
            record._InternalAcquisitionCondition__internal_acquisition_core_condition = link
    equal_pairs = 0
    for i, a in enumerate(records):
        for b in records[i:]:
            assert (a == b) is reference_equal(a, b)
            assert (a != b) is not reference_equal(a, b)
            equal_pairs += a is not b and a == b
            if a == b:
                assert hash(a) == hash(b)
    for record in records:
        if not _holds_nan(record):
            assert record.__hash__() == reference_hash(record)
            assert hash(record) == reduced(record.__hash__())
    assert equal_pairs > 0
