"""Resources over time: opening, walking and closing files many times holds
memory and open file descriptors flat."""

import datetime
import gc
import os
from pathlib import Path

import pytest

from sanitizer import UNDER_ASAN
from vornwriter import files as F
from vornwriter import records as R

from vorn_data_access.access import VornFile

SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "sample.vorn"
# Under the sanitizer only descriptors are counted (see below), and a file
# left open shows after one round: fewer rounds keep that run short.
ROUNDS = 1_000 if UNDER_ASAN else 10_000
WARM_UP = 500
# What RSS may grow by over all the rounds: a leak of 100 bytes a round
# (one small object) goes beyond it.
RSS_ALLOWANCE = 1 << 20
FIELDS = ("hash", "sample_name", "sample_id", "acquisition_method_file_name", "dilution_factor",
          "injection_volume", "original_file_path", "instrument_product_name", "measurement_user_name",
          "plate_code", "well_code", "measurement_date_time", "instrument_manufacturer",
          "source_file_definition", "supplemental_properties")


def larger_file(path):
    """A file of several windows: eight measurements of four functions each,
    their function index blocks behind 600 KB of function data."""
    functions = [
        F.Function(R.function_description(True, R.qual_description(detector_type=1)), data=b"\x00" * 150_000),
        F.Function(R.function_description(True, R.qual_description(detector_type=2, wavelength_arr=[200.0, 210.0])),
                   data=b"\x01" * 150_000),
        F.Function(R.function_description(False, R.quan_description(detector_type=1, compound_name="caffeine",
                                                                    q1=195.1)), data=b"\x02" * 150_000),
        F.Function(R.function_description(False, R.quan_description(detector_type=3)), data=b"\x03" * 150_000),
    ]
    measurements = [
        F.Measurement(R.measurement_description(
            "hash%d" % i, sample_name="S%d" % i, sample_id="ID-%d" % i, dilution_factor=1.5,
            measurement_date_time=datetime.datetime(2023, 1, 2, 3, 4, 5), instrument_manufacturer=6,
            supplemental_properties={"a": "1", "b": "2"}), functions if i == 0 else functions[:2])
        for i in range(8)]
    path.write_bytes(F.VornFile(version=(3, 6, 0), user_info=b"info", integrity=F.Integrity(),
                                measurements=measurements).build())
    return path


def walk(path):
    with VornFile(path) as vf:
        vf.get_file_format_version(), vf.get_converter_version()
        for i in range(vf.get_measurement_count()):
            m = vf.get_measurement(i)
            str(m), repr(m)
            m.get_qual_analysis_count(), m.get_dad_analysis_count()
            m.get_quan_analysis_count(), m.get_analog_analysis_count()
            for name in FIELDS:
                getattr(m, name)


def rss():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_open_walk_close_many_times_holds_memory_and_descriptors(tmp_path):
    big = larger_file(tmp_path / "larger.vorn")
    assert os.path.getsize(big) > 2 * 262144
    paths = [SAMPLE, big]
    for _ in range(WARM_UP):
        for path in paths:
            walk(path)
    gc.collect()
    rss_before, fds_before = rss(), open_descriptors()
    for _ in range(ROUNDS):
        for path in paths:
            walk(path)
    gc.collect()
    assert open_descriptors() == fds_before
    if not UNDER_ASAN:
        # The sanitizer holds freed memory back in quarantine: RSS says
        # nothing there, and its own leak checks stand in.
        grown = rss() - rss_before
        assert grown <= RSS_ALLOWANCE, "RSS grew by %d bytes over %d rounds" % (grown, ROUNDS)
