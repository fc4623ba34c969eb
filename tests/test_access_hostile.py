"""Damaged files: cut at every offset, or with a byte changed anywhere in the
header, the index blocks, the descriptions and the analyses' data. Opening
them and walking every analysis (spectra and profile spectra, TIC, BPC, XIC,
DAD chromatogram and max plot, SRM and analog chromatograms) may
only raise the package's or the runtime's ordinary errors: no crash, no hang,
no huge allocation, and no file left open.

The walk runs in a child interpreter with a limit on its address space, so a
crash or an attempt to allocate what a stored length claims shows up as a
failure of that child rather than of the test run."""

import datetime
import textwrap

import pytest

from sanitizer import run_sweep
from vornwriter import analyses as A
from vornwriter import dad as D
from vornwriter import encodings as enc
from vornwriter import files as F
from vornwriter import quan as Q
from vornwriter import records as R

WALK_MEMORY = 256 << 20
WALKER = textwrap.dedent("""
    import os, struct, sys
    from sanitizer import limit_address_space
    limit_address_space(WALK_MEMORY)
    from vorn_data_access.access import VornFile
    from vorn_data_access.common import ValueRange
    from vorn_data_access.exception import VornException, VornVersionException
    from vorn_data_access.qual import ChromatogramFilterOption
    from vorn_data_access.zstd import ZstdError

    ALLOWED = (VornException, VornVersionException, IndexError, ValueError, struct.error, ZstdError)
    NAMES = ("hash", "sample_name", "sample_id", "acquisition_method_file_name", "dilution_factor",
             "injection_volume", "original_file_path", "instrument_product_name", "measurement_user_name",
             "plate_code", "well_code", "measurement_date_time", "instrument_manufacturer",
             "source_file_definition", "supplemental_properties")

    raised = False

    def guarded(step, *args):
        # Every analysis is walked even when an earlier one failed.
        global raised
        try:
            return step(*args)
        except ALLOWED:
            raised = True

    def spectra(a, profile):
        for i in range(a.get_spectra_count()):
            s = guarded(a.get_spectrum, i)
            if s is None:
                continue
            str(s), s.retention_time
            guarded(s.get_spectrum_points)
            if profile:
                try:
                    s.get_profile_spectrum_points()
                except ALLOWED:
                    pass
                except Exception as exc:  # a block without profile offsets
                    if str(exc) != "No profile spectrum":
                        raise

    def ms(a):
        str(a)
        spectra(a, True)
        everything = ValueRange(-1e300, 1e300)
        for condition in a.unique_acquisition_conditions:
            guarded(a.get_tic, condition)
            guarded(a.get_bpc, condition, ValueRange(0.0, 100.0))
            options = [ChromatogramFilterOption(condition, everything),
                       ChromatogramFilterOption(condition, ValueRange(100.0, 101.0))]
            guarded(a.get_xic, options[0])
            guarded(a.get_multiple_xic, options)

    def dad(a):
        str(a)
        spectra(a, False)
        guarded(a.get_chromatogram, ValueRange(195.0, 215.0))
        guarded(a.get_max_plot, ValueRange(190.0, 260.0), 2.0)

    def quan(a):
        str(a), a.supplemental_properties
        guarded(lambda: a.chromatogram_points)

    def analog(a):
        quan(a)
        a.description

    KINDS = (("qual", ms), ("dad", dad), ("quan", quan), ("analog", analog))

    def walk(path):
        global raised
        raised = False
        with VornFile(path) as vf:
            vf.get_file_format_version(), vf.get_converter_version()
            for i in range(vf.get_measurement_count()):
                m = vf.get_measurement(i)
                str(m)
                for name in NAMES:
                    getattr(m, name)
                for kind, walk_analysis in KINDS:
                    for k in range(getattr(m, "get_%s_analysis_count" % kind)()):
                        a = guarded(getattr(m, "get_%s_analysis" % kind), k)
                        if a is not None:
                            walk_analysis(a)
        if raised:
            raise VornException("an analysis failed")

    original, work = sys.argv[1], sys.argv[2]
    data = open(original, "rb").read()
    start, stop = int(sys.argv[3]), min(int(sys.argv[4]), len(data))
    fds = len(os.listdir("/proc/self/fd"))
    walk(original)  # the undamaged file reads whole
    def variants():
        # Made one at a time: a windowed file's variants together would not
        # fit the address space the walk is allowed.
        for cut in range(start, stop):
            yield "cut", cut, data[:cut]
        for at in range(start, stop):
            for value in (data[at] ^ 0xFF, data[at] ^ 0x01, 0x00, 0xC4):
                changed = bytearray(data)
                changed[at] = value
                yield "byte %#x" % value, at, bytes(changed)
    count = failures = 0
    for kind, at, content in variants():
        count += 1
        with open(work, "wb") as fh:
            fh.write(content)
        try:
            walk(work)
        except ALLOWED:
            failures += 1
        except BaseException as exc:
            print("%s at %d: %s: %s" % (kind, at, type(exc).__name__, exc))
            sys.exit(1)
    assert len(os.listdir("/proc/self/fd")) == fds, "a file stayed open"
    print(count, failures)
""").replace("WALK_MEMORY", str(WALK_MEMORY))


def sample(version, integrity, padding=b""):
    def desc(i):
        return R.measurement_description(
            "hash%d" % i, sample_name="S%d" % i, sample_id="ID-%d" % i, dilution_factor=1.5,
            measurement_date_time=datetime.datetime(2023, 1, 2, 3, 4, 5), instrument_manufacturer=6,
            supplemental_properties={"a": "1", "b": "2"})

    quan_flag = None if version >= (3, 6) else True
    cores = [R.acquisition_core_condition(ms_level=1, polarity=1, mass_range=(50.0, 500.0))]
    conditions = [R.acquisition_condition(internal_acquisition_core_condition_index=0)]
    ms = [A.spectrum([100.0, 100.5, 101.0], [1.0, 3.0, 2.0], retention_time=0.5, acquisition_condition_index=0,
                     tail=(6.0, 100.5, 3.0), tail_width="double" if version >= (3, 3) else "single",
                     profile=([100.0, 101.0], [2.0, 2.5])),
          A.spectrum(record=enc.spectrum_record([enc.spectrum_zstd([99.0, 100.2], [4.0, 1.0])]), retention_time=1.0,
                     acquisition_condition_index=0)]
    axis = D.axis(200.0, 10.0, 3)
    dad = [D.spectrum([1.0, 4.0, 2.0], retention_time=0.5), D.spectrum([1, 2, 3], D.INT, retention_time=1.0)]
    functions = [
        A.qual_function(ms, cores=cores, conditions=conditions),
        D.function(dad, axis),
        Q.srm("caffeine", 195.1, 138.0, [(0.1, 5.0), (0.2, 7.0)], leading_flag=quan_flag),
        Q.analog("pressure", [(0.0, 100.0)], leading_flag=quan_flag),
    ]
    return F.VornFile(version=version, user_info=b"info", integrity=F.Integrity() if integrity else None,
                      options=F.conversion_options(b"\x06\x04", b"\x02"), padding=padding,
                      measurements=[F.Measurement(desc(0), functions), F.Measurement(desc(1), functions[:1])])


def run_walker(tmp_path, f, start=0, stop=10**9):
    original = tmp_path / "original.vorn"
    original.write_bytes(f.build())
    return run_sweep(WALKER, WALK_MEMORY, original, start, stop, timeout=300)


@pytest.mark.parametrize("version,integrity", [((3, 6, 1), False), ((3, 6, 1), True), ((3, 2, 0), False)])
def test_damaged_small_files(tmp_path, version, integrity):
    variants, failures = run_walker(tmp_path, sample(version, integrity))
    assert failures > variants // 2  # most damage is noticed


def test_damaged_windowed_file(tmp_path):
    """A file larger than one window: damage near the blocks at its end."""
    f = sample((3, 6, 0), False, padding=b"\x01" * 300000)
    size = len(f.build())
    run_walker(tmp_path, f, start=size - 700, stop=size)
    run_walker(tmp_path, f, start=0, stop=120)
