"""Description records fed hostile bytes: mutated and random records, huge
counts and lengths, and very long supplemental texts. Only Python exceptions
may come out, nothing may allocate for what a stored number claims, and the
reader must stay usable afterwards."""

import datetime
import random
import re
import resource
import struct
import time

import pytest

import vorn_data_access._internal._description as desc
from damage import VALUE_ERRORS, mutated
from recordutil import position, read_record
from vornwriter import records as R
from vornwriter import values as V



def _current_address_space():
    status = open("/proc/self/status").read()
    return int(re.search(r"VmSize:\s+(\d+) kB", status).group(1)) * 1024


@pytest.fixture
def limited_memory():
    """Caps the address space at 512 MiB above what the process uses now, so an
    allocation sized by a stored count fails with MemoryError instead of
    passing unnoticed."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = _current_address_space() + (512 << 20)
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def _read(kind, reader):
    """Makes and reads one record of kind ("quan": a quantitative function
    description) the way the package does; returns it."""
    return read_record(desc.FunctionDescription if kind == "quan" else kind, reader)


def _touch(record):
    """Reads every field of a record (and its nested records), and compares and
    hashes the condition records."""
    prefix = f"_{type(record).__name__}__"
    for name in dir(record):
        if name.startswith(prefix) and not name.endswith(("__create_instance", "__read")):
            try:
                value = getattr(record, name)
            except AttributeError:
                continue
            nested = value if isinstance(value, list) else [value]
            for item in nested:
                if type(item).__module__ == desc.__name__:
                    _touch(item)
    if "__eq__" in vars(type(record)):
        assert (record == record) in (True, False)
        hash(record)


# --- seeds: one rich record of every class, as the fixture writer makes them --------

_VENDOR = R.vendor_condition(type=3, original_id=-7, cone_voltage=20.5, scan_info_string="FTMS é",
                             after=[(9, V.double(1.0))])
_TRIPLE_Q = R.triple_q_condition(type=2, target_mz=98.0, q1_range=(900.0, 100.0), q3_range=(5.0, 6.0))
_CORE = R.acquisition_core_condition(
    ms_level=2, collision_energy=30.0, polarity=1, mass_range=(2000.0, 50.0), original_measured_spectrum_type=1,
    vendor_specific_additional_condition=_VENDOR, triple_q_scan_condition=_TRIPLE_Q, before=[(8, V.string("x"))])
_CONDITION = R.acquisition_condition(internal_acquisition_core_condition_index=-1, precursor_value=445.1,
                                     precursor_range=(1.0, 2.0), product_indices=[1, 2, 3])

SEEDS = {
    desc.MeasurementDescription: R.measurement_description(
        "hash", sample_name="s", dilution_factor=1.0, measurement_date_time=datetime.datetime(2020, 1, 1),
        instrument_manufacturer=3, supplemental_properties={"k": "v", "é": "€"},
        after=[(20, V.collection(0xE0, [b"abc"]))]),
    desc.FunctionDescription: R.function_description(True, R.qual_description(
        wavelength_arr=[1.0, 2.0], detector_type=1, unique_acquisition_core_condition_list=[_CORE, _CORE],
        unique_acquisition_condition_list=[_CONDITION, _CONDITION], supplemental_properties={"a": "b"},
        after=[(14, V.int32_array([1]))])),
    "quan": R.function_description(False, R.quan_description(
        collision_energy=1.0, compound_name="c", q1=1.0, q3=2.0, quan_analysis_type=1, compound_type=1,
        detector_type=1, polarity_type=2, concentration=1.0, is_quan_transition=True,
        supplemental_properties={"IsQuanTransition": "x"})),
    desc.InternalSpectrumDescription: R.spectrum_description(
        cone_voltage=1.0, precursor_index=1, ms_level=2, retention_time=1.5, product_indices=[1], polarity=1,
        spectrum_type=2, precursor_range=(1.0, 2.0), mass_range=(3.0, 4.0), is_profile_spectrum_measured=True,
        acquisition_condition_index=0, supplemental_properties={"x": "y"}, tail=(1.0, 2.0, 3.0)),
    desc.InternalAcquisitionCondition: _CONDITION,
    desc.InternalAcquisitionCoreCondition: _CORE,
    desc.VendorSpecificAdditionalCondition: _VENDOR,
    desc.TripleQScanCondition: _TRIPLE_Q,
}

def _cases(kind, count=400):
    rng = random.Random(f"records-{getattr(kind, '__name__', kind)}")
    seed = SEEDS[kind]
    cases = [mutated(rng, seed) for _ in range(count)]
    cases += [bytes(rng.randrange(256) for _ in range(rng.randrange(48))) for _ in range(count // 3)]
    return cases


@pytest.mark.parametrize("kind", list(SEEDS), ids=lambda k: getattr(k, "__name__", k))
def test_mutated_records_raise_only_python_errors_and_leave_the_reader_usable(open_reader, limited_memory, kind):
    # Each case is followed by the intact record. The file starts with a
    # window's worth of padding so that reads also cross window refills.
    seed = SEEDS[kind]
    cases = _cases(kind)
    data = bytearray(bytes(300_000))
    offsets = []
    for case in cases:
        offsets.append((len(data), len(data) + len(case)))
        data += case + seed
    reader = open_reader(bytes(data))
    versions = [(3, 2, 0), (3, 5, 0), (3, 6, 0)]
    for i, (start, intact) in enumerate(offsets):
        reader._QelFileReader__set_version(*versions[i % 3])
        reader._QelFileReader__set_buffer(start, 0, True)
        try:
            _touch(_read(kind, reader))
        except VALUE_ERRORS:
            pass
        reader._QelFileReader__set_buffer(intact, 0, True)
        reader._QelFileReader__set_version(3, 6, 0)
        _touch(_read(kind, reader))
        assert position(reader) == intact + len(seed)


@pytest.mark.parametrize("kind", list(SEEDS), ids=lambda k: getattr(k, "__name__", k))
def test_mutated_records_inside_a_block_leave_the_reader_in_the_file(open_reader, limited_memory, kind):
    seed = SEEDS[kind]
    data = bytearray()
    blocks = []
    for case in _cases(kind, count=150):
        block = V.zstd_block(case)
        blocks.append((len(data), len(data) + len(block)))
        data += block + seed
    reader = open_reader(bytes(data))
    for start, after in blocks:
        reader._QelFileReader__set_buffer(start, 0, True)
        reader._QelFileReader__set_decompressed_buffer()
        try:
            _touch(_read(kind, reader))
        except VALUE_ERRORS:
            assert position(reader) == after
        else:
            reader._QelFileReader__reset_decompressed_buffer()
        _read(kind, reader)
        assert position(reader) == after + len(seed)


_HUGE = V.int32(2**31 - 1)

# Stored counts and lengths far beyond the data: each fails at the end of the
# data without allocating for the number.
HUGE = [
    ("product indices", desc.InternalAcquisitionCondition, bytes.fromhex("8022 04 E2 3F") + _HUGE * 63, IndexError),
    ("wavelengths", desc.FunctionDescription, bytes.fromhex("801C 3F 01 E6 01") + _HUGE, struct.error),
    ("core condition count", desc.FunctionDescription,
     bytes.fromhex("801C 3F 03") + _HUGE + R.acquisition_core_condition(), IndexError),
    ("condition count", desc.FunctionDescription,
     bytes.fromhex("801C 3F 04") + _HUGE + R.acquisition_condition() * 3, IndexError),
    ("hash text length", desc.MeasurementDescription, bytes.fromhex("8016 CA FFFFFFFF 41"), IndexError),
    ("skipped collection", desc.MeasurementDescription, bytes.fromhex("8016 40 14 E0 3F") + _HUGE * 63, IndexError),
    ("supplemental text length", desc.MeasurementDescription, bytes.fromhex("8016 40 37 CB FFFFFFFF"), IndexError),
    ("spectrum product indices", desc.InternalSpectrumDescription, bytes.fromhex("801E 07 E2 01") + _HUGE,
     IndexError),
]


@pytest.mark.parametrize("padding", [0, 300_000], ids=["whole file", "file window"])
@pytest.mark.parametrize("kind, data, error", [case[1:] for case in HUGE], ids=[case[0] for case in HUGE])
def test_huge_counts_and_lengths_fail_at_the_end_of_the_data(open_reader, limited_memory, kind, data, error, padding):
    reader = open_reader(data + bytes(padding))
    with pytest.raises(VALUE_ERRORS) as info:
        _read(kind, reader)
    if not padding:
        assert type(info.value) is error


def test_many_supplemental_keys_are_merged_in_linear_time(open_reader):
    # 100,000 distinct keys with every tenth one stored twice: a key search that
    # walks the entries makes this take many seconds.
    n = 100_000
    pairs = [(f"{i:x}", str(i)) for i in range(n)] + [(f"{i:x}", "again") for i in range(0, n, 10)]
    reader = open_reader(R.measurement_description(supplemental_properties=pairs))
    started = time.perf_counter()
    record = _read(desc.MeasurementDescription, reader)
    props = record._MeasurementDescription__supplemental_properties
    assert time.perf_counter() - started < 3.0
    assert len(props) == n
    assert list(props)[:3] == ["0", "1", "2"] and list(props)[-1] == f"{n - 1:x}"
    assert props["a"] == "again" and props["b"] == "11"
