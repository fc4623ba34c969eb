"""Allocation-failure sweeps: one operation is run again and again in a child
interpreter, the n-th allocation inside it failing, for n = 0, 1, 2, ... until
it completes. Every run must end in MemoryError or the right answer, and the
objects it used must then answer exactly as those of a fresh file do.

Two ways to fail an allocation:
- "malloc": a small C library, compiled here with `cc` and preloaded into the
  child (LD_PRELOAD), fails the n-th call of malloc, calloc, realloc and the
  aligned allocators after it is armed. The child runs with
  PYTHONMALLOC=malloc, so Python objects, C++ `new` and the decompressor all
  come from those functions and every one of their allocations is a failure
  point. Not under AddressSanitizer, whose allocator is found first.
- "pymem": the interpreter's own _testcapi.set_nomemory fails the n-th
  allocation of the Python allocators (objects, lists, strings); C++ `new`
  is untouched. It works under AddressSanitizer.

The same library keeps the largest size asked for while it is armed
(largest_allocation()), for tests that an operation allocates nothing that
grows with its input.

The operations and the file they read live here too, so the test process,
the child and a person reproducing a failure all use the same ones: run
`python tests/allocfail.py FILE ANSWERS MODE DIRECTORY [OPERATION,...]` with
ANSWERS written by answers() (ALLOCFAIL_TRACE=1 prints each step).
"""
import copyreg
import datetime
import json
import os
import pickle
import subprocess
import sys
import time
from pathlib import Path

SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

/* Armed: every allocation counts, and the one numbered fail_at fails (none
   when it is negative); the largest size asked for is kept. An allocation of
   the spared size neither counts nor fails. */
static long armed_flag, counted, fail_at = -1, failed, spared = -1;
static size_t largest;

void allocfail_spare(long size) { __atomic_store_n(&spared, size, __ATOMIC_SEQ_CST); }

void allocfail_arm(long n) {
    __atomic_store_n(&counted, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&failed, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&largest, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fail_at, n, __ATOMIC_SEQ_CST);
    __atomic_store_n(&armed_flag, 1, __ATOMIC_SEQ_CST);
}

/* Disarms; returns how many allocations were counted, negative when the
   failure was handed out. */
long allocfail_disarm(void) {
    __atomic_store_n(&armed_flag, 0, __ATOMIC_SEQ_CST);
    long n = __atomic_load_n(&counted, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&failed, __ATOMIC_SEQ_CST) ? -n - 1 : n;
}

/* The largest size asked for while armed (since the last allocfail_arm). */
size_t allocfail_largest(void) { return __atomic_load_n(&largest, __ATOMIC_SEQ_CST); }

static int fail_now(size_t size) {
    if (!__atomic_load_n(&armed_flag, __ATOMIC_RELAXED)) return 0;
    size_t seen = __atomic_load_n(&largest, __ATOMIC_RELAXED);
    while (size > seen && !__atomic_compare_exchange_n(&largest, &seen, size, 0, __ATOMIC_SEQ_CST,
                                                       __ATOMIC_RELAXED)) {
    }
    if ((long) size == __atomic_load_n(&spared, __ATOMIC_RELAXED)) return 0;
    long k = __atomic_fetch_add(&counted, 1, __ATOMIC_SEQ_CST);
    if (k != __atomic_load_n(&fail_at, __ATOMIC_RELAXED)) return 0;
    __atomic_store_n(&failed, 1, __ATOMIC_SEQ_CST);
    errno = ENOMEM;
    return 1;
}

void *malloc(size_t n) { return fail_now(n) ? NULL : __libc_malloc(n); }
void *calloc(size_t n, size_t size) { return fail_now(n * size) ? NULL : __libc_calloc(n, size); }
void *realloc(void *p, size_t n) { return fail_now(n) ? NULL : __libc_realloc(p, n); }
void *memalign(size_t a, size_t n) { return fail_now(n) ? NULL : __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { return fail_now(n) ? NULL : __libc_memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) {
    if (fail_now(n)) return ENOMEM;
    void *p = __libc_memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
"""

def build_shim(directory):
    """Compiles the failing allocator into `directory`; returns its path."""
    source = Path(directory) / "allocfail.c"
    library = Path(directory) / "liballocfail.so"
    source.write_text(SHIM_SOURCE)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return library


def largest_allocation(function):
    """The largest single allocation (bytes) that function() asks for, in a
    process that preloads the library (with PYTHONMALLOC=malloc, Python
    objects included)."""
    import ctypes
    lib = ctypes.CDLL(None)
    lib.allocfail_arm.argtypes, lib.allocfail_arm.restype = [ctypes.c_long], None
    lib.allocfail_disarm.argtypes, lib.allocfail_disarm.restype = [], ctypes.c_long
    lib.allocfail_largest.argtypes, lib.allocfail_largest.restype = [], ctypes.c_size_t
    lib.allocfail_arm(-1)  # counts, fails nothing
    try:
        function()
    finally:
        lib.allocfail_disarm()
    return lib.allocfail_largest()


# --- the file ------------------------------------------------------------------


def write_file(path):
    """One small file holding every kind of analysis: MS with conditions made
    from the spectra, MS with stored conditions, DAD, SRM, SIM and analog."""
    from vornwriter import analyses as an
    from vornwriter import dad as D
    from vornwriter import files as F
    from vornwriter import quan as Q
    from vornwriter import records as rec

    POS, NEG = 1, 2
    props = {"Instrument": "Bench 2", "Run": "7"}
    derived = an.qual_function([
        an.spectrum([100.0, 101.0, 150.5], [10.0, 30.0, 5.0], retention_time=1.0, ms_level=1, polarity=POS,
                    mass_range=(50.0, 500.0), supplemental_properties={"FragmentorVoltage": "120"},
                    cone_voltage=20.0),
        an.spectrum([100.0, 150.5], [7.0, 9.0], retention_time=2.0, ms_level=2, polarity=POS, collision_energy=25.0,
                    precursor_value=400.25, precursor_range=(399.0, 401.5), product_indices=[3, 4],
                    profile=([100.0, 100.5], [1.0, 2.0])),
        an.spectrum([101.0, 102.0], [4.0, 8.0], retention_time=3.0, ms_level=1, polarity=NEG,
                    supplemental_properties={"ConeVoltage": "35"}, cone_voltage=35.0),
        an.spectrum([100.0], [2.0], retention_time=4.0, ms_level=1, polarity=POS, mass_range=(50.0, 500.0),
                    supplemental_properties={"FragmentorVoltage": "120"}, cone_voltage=20.0),
    ], supplemental_properties=props)
    cores = [
        rec.acquisition_core_condition(
            ms_level=2, polarity=POS, collision_energy=25.0, mass_range=(40.0, 600.0),
            vendor_specific_additional_condition=rec.vendor_condition(type=4, original_id=3, cone_voltage=35.0,
                                                                      scan_info_string="scan"),
            triple_q_scan_condition=rec.triple_q_condition(type=1, target_mz=500.25, q1_range=(1.0, 2.0),
                                                           q3_range=(50.0, 600.0))),
        rec.acquisition_core_condition(ms_level=1, polarity=NEG),
    ]
    conditions = [
        rec.acquisition_condition(internal_acquisition_core_condition_index=0, precursor_value=500.25,
                                  precursor_range=(499.0, 501.0), product_indices=[1, 2]),
        rec.acquisition_condition(internal_acquisition_core_condition_index=1),
    ]
    stored = an.qual_function([
        an.spectrum([200.0, 201.0], [3.0, 6.0], retention_time=1.5, acquisition_condition_index=0),
        an.spectrum([200.0, 250.0], [1.0, 2.0], retention_time=2.5, acquisition_condition_index=1),
        an.spectrum([201.0], [5.0], retention_time=3.5, acquisition_condition_index=0),
    ], cores=cores, conditions=conditions)
    axis = [200.0, 210.0, 220.0, 230.0]
    dad = D.function([D.spectrum([1.0, 4.0, 2.0, 0.5], retention_time=1.0),
                      D.spectrum([3.0, 1.0, 6.0, 2.0], retention_time=2.0),
                      D.spectrum([0.0, 2.5, 2.5, 7.0], retention_time=3.0)], axis)
    srm = Q.srm("caffeine", 195.1, 138.0, [(1.0, 10.0), (2.0, 40.0), (3.0, 15.0)], compound_type=Q.ISTD,
                polarity_type=POS, collision_energy=20.0, estimated_retention_time=2.0, concentration=1.5,
                supplemental_properties={"Dwell": "5"})
    sim = Q.sim("theobromine", 181.07, 0.5, [(1.0, 1.0), (2.0, 2.0)], polarity_type=NEG)
    analog = Q.analog("pump pressure", [(0.5, 100.0), (1.5, 120.0), (2.5, 110.0)])
    measurement = F.Measurement(
        rec.measurement_description("every kind", sample_name="mix", sample_id="S-1", dilution_factor=2.0,
                                    measurement_date_time=datetime.datetime(2024, 5, 6, 7, 8, 9),
                                    supplemental_properties={"Operator": "K"}),
        [derived, stored, dad, srm, sim, analog])
    F.VornFile(measurements=[measurement]).write(path)


# --- the package ---------------------------------------------------------------


def package_modules():
    """The names of the package's extension modules, found beside its
    __init__.py without importing any of them."""
    import importlib.machinery
    import importlib.util
    root = Path(importlib.util.find_spec("vorn_data_access").origin).parent
    names = []
    for path in sorted(root.rglob("*")):
        suffix = next((s for s in importlib.machinery.EXTENSION_SUFFIXES if path.name.endswith(s)), None)
        if suffix:
            names.append("vorn_data_access." + ".".join(path.relative_to(root).parts)[: -len(suffix)])
    return names


def package_functions():
    """Every function and method that a module of the package defines, in
    its namespace or its classes (nested ones included), each once."""
    import importlib
    found, seen = [], set()

    def walk(namespace, module_name):
        for value in vars(namespace).values():
            if id(value) in seen:
                continue
            if type(value).__name__ in ("nb_func", "nb_method"):
                seen.add(id(value))
                found.append(value)
            elif isinstance(value, type) and value.__module__ == module_name:
                seen.add(id(value))
                walk(value, module_name)

    for name in package_modules():
        walk(importlib.import_module(name), name)
    return found


def public_classes():
    """The classes of the public modules that help() is asked about: those
    each defines, enumerations aside."""
    import enum
    import importlib
    out = []
    for name in package_modules():
        if name.split(".")[-1].startswith("_") or "._" in name:
            continue
        module = importlib.import_module(name)
        out += [value for key, value in sorted(vars(module).items())
                if isinstance(value, type) and value.__module__ == name and not key.startswith("_")
                and not issubclass(value, enum.Enum)]
    return out


# --- what the operations answer, as plain data ----------------------------------


def plain(value):
    """A result as plain data that compares exactly (floats by their bits,
    so that -0.0 and NaN compare as stored) and survives JSON."""
    from vorn_data_access.common import (ChromatogramPoint, SpectrumBasedChromatogramPoint, SpectrumPoint,
                                         ValueRange)
    if isinstance(value, float):
        return ["f", value.hex()]
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return ["dict", [[plain(k), plain(v)] for k, v in value.items()]]
    if isinstance(value, SpectrumPoint):
        return plain(("sp", value.x, value.intensity))
    if isinstance(value, ChromatogramPoint):
        return plain(("cp", value.retention_time, value.intensity))
    if isinstance(value, SpectrumBasedChromatogramPoint):
        return plain(("sbcp", value.spectrum_index, value.retention_time, value.intensity, value.base_x_value))
    if isinstance(value, ValueRange):
        return plain(("range", value.min, value.max))
    if hasattr(value, "name") and hasattr(value, "value"):  # enumeration member
        return ["enum", type(value).__name__, value.value]
    if isinstance(value, datetime.datetime):
        return ["datetime", value.isoformat()]
    raise TypeError(f"no plain form for {type(value).__name__}")


def condition_answer(c):
    return plain([str(c), repr(c), hash(c), c.ms_level, c.polarity, c.collision_energy, c.mass_range,
                  c.precursor_value, c.precursor_range, c.original_measured_spectrum_type,
                  [str(x) for x in c.additional_conditions], c == c])


def qual_answer(a):
    """Everything an MS analysis shows: its text, properties, conditions and
    spectra (points, profile, condition of each)."""
    out = [str(a), a.get_spectra_count(), plain(a.supplemental_properties),
           [condition_answer(c) for c in a.unique_acquisition_conditions]]
    for i in range(a.get_spectra_count()):
        s = a.get_spectrum(i)
        try:
            profile = plain(s.get_profile_spectrum_points())
        except MemoryError:
            raise
        except Exception as e:  # no profile: the exception is the answer
            profile = [type(e).__name__, str(e)]
        out.append([str(s), plain(s.retention_time), plain(s.get_spectrum_points()), profile,
                    s.precursor_index, plain(s.product_indices), plain(s.spectrum_type),
                    plain(s.supplemental_properties), condition_answer(s.acquisition_condition),
                    a.unique_acquisition_conditions.index(s.acquisition_condition)])
    return out


def dad_answer(a):
    out = [str(a), a.get_spectra_count(), plain(a.supplemental_properties)]
    for i in range(a.get_spectra_count()):
        s = a.get_spectrum(i)
        out.append([str(s), plain(s.retention_time), plain(s.get_spectrum_points())])
    return out


def quan_answer(a):
    return [str(a), repr(a), plain(a.chromatogram_points), plain(a.compound_name), plain(a.compound_type),
            plain(a.polarity), plain(a.collision_energy), plain(a.estimated_retention_time),
            plain(a.concentration), plain(a.q1), plain(a.q3), plain(a.extract_value), plain(a.extract_tolerance),
            plain(a.quan_analysis_type), plain(a.supplemental_properties)]


def analog_answer(a):
    return [str(a), repr(a), plain(a.chromatogram_points), plain(a.description), plain(a.supplemental_properties)]


def measurement_answer(m):
    return [str(m), m.index, plain(m.sample_name), plain(m.sample_id), plain(m.dilution_factor),
            plain(m.measurement_date_time), plain(m.supplemental_properties), m.get_qual_analysis_count(),
            m.get_dad_analysis_count(), m.get_quan_analysis_count(), m.get_analog_analysis_count()]


class Objects:
    """The objects the operations work on, made without failures."""

    def __init__(self, path):
        from vorn_data_access.access import VornFile
        from vorn_data_access.common import ValueRange
        from vorn_data_access.qual import ChromatogramFilterOption

        self.path = path
        self.file = VornFile(path)
        self.measurement = self.file.get_measurement(0)
        m = self.measurement
        self.derived = m.get_qual_analysis(0)
        self.stored = m.get_qual_analysis(1)
        self.dad = m.get_dad_analysis(0)
        self.derived_conditions = list(self.derived.unique_acquisition_conditions)
        self.stored_conditions = list(self.stored.unique_acquisition_conditions)
        self.options = [ChromatogramFilterOption(self.derived_conditions[0], ValueRange(99.5, 100.5)),
                        ChromatogramFilterOption(self.derived_conditions[-1], ValueRange(100.0, 151.0),
                                                 ValueRange(1.5, 3.5))]
        self.window = ValueRange(205.0, 225.0)
        self.condition_record = (self.stored._QualAnalysis__function_index._FunctionIndex__function_description
                                 ._FunctionDescription__qual_description
                                 ._QualDescription__unique_acquisition_condition_list[0])
        # A reader that no other operation moves: its fields stay as the open
        # left them.
        self.reader_file = VornFile(path)
        self.reader = self.reader_file._VornFile__reader
        self.reader_fields = sorted(name for name, value in vars(type(self.reader)).items()
                                    if isinstance(value, property) and name.startswith("_QelFileReader__"))
        self.functions = package_functions()
        self.public_classes = public_classes()
        # Zstandard data of several frames: raw, RLE and compressed blocks
        # behind a 1 MiB window, a skippable frame, and the compressor's
        # blocks with their content size stated.
        from vornwriter import zstdframes as zf
        from vorn_data_access import zstd
        self.decompress = zstd.decompress
        self.zstd_data = (
            zf.frame_of(0x50, [zf.raw_block(b"abc" * 100), zf.rle_block(7, 5000), zf.raw_literals_block(b"xyz" * 50)])
            + bytes.fromhex("502a4d18") + (4).to_bytes(4, "little") + b"note"
            + zf.reheaded(bytes(range(60)) * 100, 17, zf.WINDOW_128_KIB, 6000))
        # Each module's namespace, as a module imported again must show it.
        from reimportutil import namespace
        self.module_names = package_modules()
        self.namespaces = {name: namespace(sys.modules[name]) for name in self.module_names}


def reader_field_answer(value):
    """A field of a reader as plain data: the objects it hands out by what
    they answer."""
    import hashlib
    kind = type(value).__name__
    if kind == "_Stream":
        return ["stream", value.closed]
    if kind == "DateTimeParser":
        return ["parser", plain(value._DateTimeParser__get_datetime(0x08D5_0F8B_5B3E_4C80))]
    if kind == "IntegerBitConverter":
        return ["converter", value._IntegerBitConverter__length_of_bit_field]
    if isinstance(value, bytes):
        return ["bytes", len(value), hashlib.sha256(value).hexdigest()]
    return plain(value)


def help_text(cls):
    """What help(cls) prints."""
    import pydoc
    return pydoc.render_doc(cls, renderer=pydoc.plaintext)


def signature_answer(function, result):
    """A function's signature (as text) and docstring."""
    signature, doc = result
    return [function.__qualname__, None if signature is None else str(signature), doc]


def _chromatograms(a, conditions, getter):
    from vorn_data_access.common import ValueRange
    return [plain(getattr(a, getter)(c)) for c in conditions] + \
           [plain(getattr(a, getter)(conditions[0], ValueRange(1.5, 3.0)))]


def _condition_texts(o):
    from vorn_data_access.qual import AcquisitionCondition
    made = AcquisitionCondition(o.condition_record)
    return [condition_answer(made), made == o.stored_conditions[0],
            [condition_answer(c) for c in o.derived_conditions + o.stored_conditions]]


def _open_file(o):
    from vorn_data_access.access import VornFile
    # Closed by a call, not by `with`: nanobind's bound-method objects (which
    # `with` makes of __enter__ and __exit__) are made without a check.
    f = VornFile(o.path)
    try:
        return [str(f), plain(f.get_file_format_version()), plain(f.get_converter_version()),
                f.get_measurement_count(), measurement_answer(f.get_measurement(0))]
    finally:
        f.close()


def _open_file_ms_stored(o):
    """A new file's MS analysis with stored conditions: every condition
    record reaches Python for the first time."""
    from vorn_data_access.access import VornFile
    f = VornFile(o.path)
    try:
        return qual_answer(f.get_measurement(0).get_qual_analysis(1))
    finally:
        f.close()


def _copy_answer(value):
    # At module level: a function made during a run meets the interpreter's
    # defect with function objects that cannot be allocated.
    from vorn_data_access.qual import AcquisitionCondition, ChromatogramFilterOption
    if isinstance(value, AcquisitionCondition):
        return condition_answer(value)
    if isinstance(value, ChromatogramFilterOption):
        return [str(value), condition_answer(value.acquisition_condition)]
    return plain([sorted(value.__getstate__()), value.qual_options.keep_profile_spectra,
                  value.qual_options.keep_only_ms1_spectra, value.desired_analysis_type])


def _copies(o):
    """Pickles (every protocol) of the value objects: the conditions (with
    their vendor and scan conditions), the filter options, and converter
    options holding options of their own; and copies made as copy.copy makes
    them, through __reduce__ and __setstate__. (copy.copy and copy.deepcopy
    themselves are left out: the interpreter's copy module can end the
    process when its own allocations fail, for any class.)"""
    from vorn_data_access.converter import ConvertOptions, QualOptions
    options = ConvertOptions()
    options.qual_options = QualOptions()
    options.qual_options.keep_profile_spectra = True
    values = [*o.derived_conditions, *o.stored_conditions, *o.options, options]
    copies = []
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        try:
            data = pickle.dumps(values, protocol)
        except pickle.PicklingError as e:
            # The interpreter's pickler loses the MemoryError of a failed
            # allocation while it looks a class up in its module ("Exception
            # ignored in PySys_GetObject") and reports a failed import.
            if "import of module" in str(e):
                raise MemoryError(str(e)) from e
            raise
        copies += pickle.loads(data)
    for value in values:
        make, args, state = value.__reduce__()
        duplicate = make(*args)
        duplicate.__setstate__(state)
        copies.append(duplicate)
    return [_copy_answer(value) for value in copies]


# Each operation: its name and what it does with the objects (returning its
# answer as plain data). The first ones open something new each time; the
# others ask objects that are already open.
OPERATIONS = {
    "open_file": _open_file,
    "open_ms_derived": lambda o: qual_answer(o.measurement.get_qual_analysis(0)),
    "open_ms_stored": lambda o: qual_answer(o.measurement.get_qual_analysis(1)),
    "open_file_ms_stored": _open_file_ms_stored,
    "open_dad": lambda o: dad_answer(o.measurement.get_dad_analysis(0)),
    "open_quan": lambda o: [quan_answer(o.measurement.get_quan_analysis(i)) for i in range(2)],
    "open_analog": lambda o: analog_answer(o.measurement.get_analog_analysis(0)),
    "read_ms_derived": lambda o: (o.derived._QualAnalysis__read(), qual_answer(o.derived))[1],
    "tic": lambda o: _chromatograms(o.derived, o.derived_conditions, "get_tic")
    + _chromatograms(o.stored, o.stored_conditions, "get_tic"),
    "bpc": lambda o: _chromatograms(o.derived, o.derived_conditions, "get_bpc"),
    "xic": lambda o: plain(o.derived.get_xic(o.options[1])),
    "multiple_xic": lambda o: plain(o.derived.get_multiple_xic(o.options)),
    "dad_chromatogram": lambda o: plain(o.dad.get_chromatogram(o.window)),
    "dad_max_plot": lambda o: plain(o.dad.get_max_plot(o.window, 0.5)),
    "zstd_decompress": lambda o: o.decompress(o.zstd_data).hex(),
    "condition_texts": _condition_texts,
    "copies": _copies,
    # Every private field of a reader, read at once (the run returns the
    # objects; their answers are taken once the failures have stopped).
    "reader_fields": lambda o: [getattr(o.reader, name) for name in o.reader_fields],
}

# How an operation's result becomes its answer, where that is not the
# result itself.
FINISH = {
    "reader_fields": lambda o, result: [[name, reader_field_answer(value)]
                                        for name, value in zip(o.reader_fields, result)],
}


# --- modules imported again ---------------------------------------------------------


class Reimport:
    """The modules `names` imported again: prepare() removes them from
    sys.modules (every entry of the package with `everything`, the packages
    then imported again) and makes their new module objects (module_from_spec);
    run() executes each and enters it in sys.modules. Only the execution
    meets the failures: the interpreter's own search and loading of a module
    ends the process when their allocations fail (CPython 3.13)."""

    def __init__(self, objects, names, everything):
        self.objects, self.names, self.everything = objects, names, everything

    def prepare(self):
        import importlib
        import importlib.util
        from reimportutil import PACKAGE, purge
        if self.everything:
            purge()
            importlib.import_module(PACKAGE + "._internal")
        for name in self.names:
            sys.modules.pop(name, None)
        self.modules = [importlib.util.module_from_spec(importlib.util.find_spec(name)) for name in self.names]

    def run(self):
        for module in self.modules:
            module.__spec__.loader.exec_module(module)
            sys.modules[module.__name__] = module
        return self.modules

    def finish(self, modules):
        """Each new module's name and what it holds otherwise than the first
        execution's namespace (nothing), then a file opened anew."""
        from reimportutil import differences
        o = self.objects
        return [[[m.__name__, differences(m, o.namespaces[m.__name__])] for m in modules], _open_file(o)]


# --- the converter's start ---------------------------------------------------------


class RecordingPool:
    """Stands in for the converter's thread pool: a submitted run is not run
    (the interpreter's own pool and process start do not survive failing
    allocations), its future holds what the run was given."""

    def __init__(self, max_workers=None):
        pass

    def submit(self, fn, *args):
        import concurrent.futures
        future = concurrent.futures.Future()
        future.set_result([list(args[0]), args[1]])
        return future

    def shutdown(self, wait=True, cancel_futures=False):
        pass


def converter_start(destination):
    """A new converter, made as on the platform it is made for, and the start
    of a conversion: the options read, the program's arguments made, the run
    handed to the pool."""
    from vorn_data_access import converter as converter_module
    from vorn_data_access.converter import ZemConverter
    converter_module.ThreadPoolExecutor = RecordingPool
    platform, sys.platform = sys.platform, "win32"
    try:
        converter = ZemConverter()
    finally:
        sys.platform = platform
    return converter.convert(["a.raw", "-b.raw"], destination, True).result(0)


# --- __setstate__, all or nothing ----------------------------------------------------


class SetState:
    """One value object given one state through __setstate__. prepare()
    makes the object afresh (`make()`) and the state (`state(fields)`, from
    the private names of the object's fields; every object in it is new, so
    that identity tells it from what the object held). A run that fails must
    leave the object's fields, __dict__ and slots exactly as they were
    (after()); one that completes gives it the whole state, the rest of its
    __dict__ kept (finish(), by the role of each object)."""

    def __init__(self, make, state):
        self.make, self.state_of = make, state

    def prepare(self):
        from copyutil import holdings
        self.obj = self.make()
        self.before = holdings(self.obj)
        self.state = self.state_of([name for kind, name, _ in self.before if kind in ("own", "default")])
        dicts = self.state if isinstance(self.state, tuple) else (self.state,)
        self.given = [value for d in dicts if d for value in d.values()]

    def run(self):
        self.obj.__setstate__(self.state)

    def after(self, result):
        from copyutil import holdings, holdings_roles, same_holdings
        if isinstance(result, BaseException) and not same_holdings(holdings(self.obj), self.before):
            return (f"__setstate__ raised {type(result).__name__} and left "
                    f"{holdings_roles(holdings(self.obj), self.before, self.given)}")
        return None

    def finish(self, result):
        from copyutil import holdings, holdings_roles
        return holdings_roles(holdings(self.obj), self.before, self.given)


def _new(name):
    return ["new", name]  # a new object each time


def setstate_cases(o):
    """__setstate__ of a condition of the file, a filter option, converter
    options holding options of their own, and a caller's subclasses of a
    condition and of converter options whose objects hold a __dict__ and
    __slots__ values: the state names fields, replaces an entry of the
    __dict__, adds more and sets both slots (one empty before)."""
    import copy
    from vorn_data_access.common import ValueRange
    from vorn_data_access.converter import ConvertOptions, QualOptions
    from vorn_data_access.qual import AcquisitionCondition, ChromatogramFilterOption

    class ExtendedCondition(AcquisitionCondition):
        __slots__ = ("__dict__", "tag", "note")

    class ExtendedQualOptions(QualOptions):
        __slots__ = ("__dict__", "tag", "note")

    def options():
        made = ConvertOptions()
        made.qual_options = QualOptions()
        return made

    def extended(cls, *args):
        def make():
            made = cls(*args)
            made.kept, made.replaced, made.tag = _new("kept"), _new("replaced"), _new("tag")
            return made
        return make

    def fields(fields):
        return {name: _new(name) for name in fields}

    def everything(fields):
        # A key that is no str makes the __dict__ (which shares its keys
        # with the class's other objects) change its form, which allocates.
        return ({**{name: _new(name) for name in fields[:2]}, "replaced": _new("replaced"),
                 **{f"added{i}": _new(f"added{i}") for i in range(6)}, 7: _new("7")},
                {"tag": _new("tag"), "note": _new("note")})

    return [
        SetState(lambda: copy.copy(o.stored_conditions[0]), fields),
        SetState(lambda: ChromatogramFilterOption(o.derived_conditions[0], ValueRange(99.5, 100.5)),
                 lambda names: (fields(names), None)),
        SetState(options, lambda names: fields(names[1:3])),
        SetState(extended(ExtendedCondition, None), everything),
        SetState(extended(ExtendedQualOptions), everything),
    ]


# --- operations -------------------------------------------------------------------


class Operation:
    """run() is what the failures hit; finish(result) turns its result into
    the answer once they have stopped; check() asks the same objects again.
    prepare(), when given, runs before each run without failures (it makes
    what the run works on); after(result), when given, judges each run as it
    ends, failed or not, before anything else runs: None, or what is wrong.

    An operation of `steps` (operations themselves) is swept one step after
    the other, each until it completes; its answer is the list of theirs.
    Independent steps cost the sum of their sweeps, where one operation made
    of them all would cost the square of its length. A step with a `stride`
    fails only allocation offset, offset + stride, ... of its runs: a
    sample, for steps too long to fail one by one."""

    def __init__(self, run=None, finish=None, check=None, steps=None, stride=1, offset=0, prepare=None,
                 after=None):
        self.run = run
        self.steps = steps
        self.stride, self.offset = stride, offset
        self.prepare, self.after = prepare, after
        self.finish = finish or (lambda result: result)
        if steps is not None:
            self.check = check or (lambda: [step.check() for step in steps])
        else:
            self.check = check or self._check

    def _check(self):
        if self.prepare:
            self.prepare()
        return self.finish(self.run())


def operations(path, directory):
    """Every operation, by name, on one set of objects of the file."""
    objects = Objects(path)
    out = {}
    for name, op in OPERATIONS.items():
        finish = FINISH.get(name)
        out[name] = Operation(lambda op=op: op(objects),
                              finish and (lambda result, finish=finish: finish(objects, result)))
    # What inspect.signature() and help() take from each function: its
    # __signature__ and __doc__.
    out["signatures"] = Operation(steps=[
        Operation(lambda f=f: (f.__signature__, f.__doc__), lambda result, f=f: signature_answer(f, result))
        for f in objects.functions])
    # help() on each public class, as its text. A text takes thousands of
    # allocations: each class's are sampled, every HELP_STRIDE-th, each class
    # from another offset so that the classes together meet every residue.
    # Pickling caches a class's __slotnames__ on it, which help() then shows:
    # cached first, so that the text does not depend on what ran before.
    for cls in objects.public_classes:
        copyreg._slotnames(cls)
    out["help"] = Operation(steps=[
        Operation(lambda cls=cls: help_text(cls), stride=HELP_STRIDE, offset=i % HELP_STRIDE)
        for i, cls in enumerate(objects.public_classes)])
    destination = str(Path(directory) / "out.vorn")
    out["converter_start"] = Operation(lambda: converter_start(destination))
    out["setstate"] = Operation(steps=[
        Operation(case.run, case.finish, prepare=case.prepare, after=case.after) for case in setstate_cases(objects)])
    # Each module removed from sys.modules and imported again, then every
    # entry of the package at once.
    out["reimport"] = Operation(steps=[
        Operation(case.run, case.finish, prepare=case.prepare)
        for case in [*(Reimport(objects, [name], False) for name in objects.module_names),
                     Reimport(objects, objects.module_names, True)]])
    return out


def difference(got, want, where="answer"):
    """Where two answers first differ, and what each holds there."""
    if isinstance(got, list) and isinstance(want, list):
        for i, (g, w) in enumerate(zip(got, want)):
            if g != w:
                return difference(g, w, f"{where}[{i}]")
        return f"{where}: {len(got)} items, not {len(want)}"
    return f"{where}: {got!r}, not {want!r}"


# Every operation the sweep runs.
OPERATION_NAMES = [*OPERATIONS, "signatures", "help", "converter_start", "setstate", "reimport"]

HELP_STRIDE = 17

# CPython 3.13.0 frees a code object still in use when the function object
# made of it cannot be allocated (MAKE_FUNCTION), and later crashes. Code
# that defines functions as it runs (pydoc) cannot be swept there: in
# "malloc" mode the allocations of a function object's size are spared
# (neither counted nor failed) for these operations; "pymem" mode cannot
# tell them apart.
FUNCTION_OBJECT_DEFECT = sys.version_info[:3] == (3, 13, 0)
MAKES_FUNCTIONS = {"help"}


def jsonable(answer):
    return json.loads(json.dumps(answer))


def answers(path, directory):
    """The answer of every operation on a fresh file, as JSON data."""
    return {name: jsonable(op.check()) for name, op in operations(path, directory).items()}


# --- the sweep (in the child) --------------------------------------------------------


class Failer:
    """Runs a function with the n-th allocation failing."""

    def __init__(self, mode):
        self.mode = mode
        self._completed = 0
        if mode == "malloc":
            import ctypes
            lib = ctypes.CDLL(None)
            self._arm, self._disarm = lib.allocfail_arm, lib.allocfail_disarm
            self._arm.argtypes, self._arm.restype = [ctypes.c_long], None
            self._disarm.argtypes, self._disarm.restype = [], ctypes.c_long
            self.spare = lib.allocfail_spare
            self.spare.argtypes, self.spare.restype = [ctypes.c_long], None
        else:
            import _testcapi
            self._testcapi = _testcapi

    def run(self, n, function):
        """(the result or the exception, whether the failure was reached)."""
        if self.mode == "malloc":
            self._arm(n)
            try:
                result = function()
            except BaseException as e:  # noqa: B036 - judged by the caller
                result = e
            return result, self._disarm() < 0
        # set_nomemory counts from its own call, whose result is one
        # allocation. It does not tell whether the failure was reached, and a
        # run may complete after a failure it could do without: the sweep
        # ends after ten completed runs in a row.
        self._testcapi.set_nomemory(n + 1, n + 2)
        try:
            result = function()
        except BaseException as e:  # noqa: B036
            result = e
        self._testcapi.remove_mem_hooks()
        if isinstance(result, BaseException):
            self._completed = 0
            return result, True
        self._completed += 1
        return result, self._completed < 10


def interpreter_null_error(error):
    """The SystemError that the interpreter raises where one of its own
    functions failed an allocation without setting an error (its compiler
    and tokenizer, a Python call whose frame could not be allocated). One
    that names an object of nanobind's, or the package's, is not."""
    if type(error) is not SystemError:
        return False
    text = str(error)
    if "nanobind" in text or "vorn" in text:
        return False
    return text == "error return without exception set" or text.endswith(" returned NULL without setting an exception")


def out_of_memory(error):
    """MemoryError, or what the interpreter itself raises when it cannot
    allocate a lock (threading's locks, which a started conversion makes), or
    for one of its own allocations that failed without an error."""
    return (isinstance(error, MemoryError) or (type(error) is RuntimeError and str(error) == "can't allocate lock")
            or interpreter_null_error(error))


def sweep(failer, name, op, expected, check_each, limit=100000):
    """Fails allocation n = 0, 1, 2, ... of op.run() until a
    run completes without reaching its failure. Each run must end in
    MemoryError or the expected answer; with check_each the objects must
    then answer as expected again (else only once, at the end). Returns
    (runs, runs that ended in MemoryError)."""
    if op.steps is not None:
        assert len(op.steps) == len(expected), f"{name}: {len(op.steps)} steps, {len(expected)} answers"
        runs = memory_errors = 0
        for i, (step, step_expected) in enumerate(zip(op.steps, expected)):
            step_runs, step_errors = sweep(failer, f"{name}[{i}]", step, step_expected, check_each, limit)
            runs += step_runs
            memory_errors += step_errors
        return runs, memory_errors
    memory_errors = runs = 0
    n = op.offset
    failer._completed = 0
    trace = os.environ.get("ALLOCFAIL_TRACE")
    while n < limit:
        if trace:
            print(f"{name} {n}", file=sys.stderr, flush=True)
        if op.prepare:
            op.prepare()
        result, reached = failer.run(n, op.run)
        runs += 1
        wrong = op.after(result) if op.after else None
        if wrong:
            raise AssertionError(f"{name}: with allocation {n} failing, {wrong}")
        if not isinstance(result, BaseException):
            try:
                result = jsonable(op.finish(result))
            except Exception as e:
                if not out_of_memory(e):
                    raise
                result = e
        if out_of_memory(result):
            memory_errors += 1
        elif isinstance(result, BaseException):
            raise AssertionError(f"{name}: with allocation {n} failing: {type(result).__name__}: {result}") \
                from result
        elif result != expected:
            raise AssertionError(f"{name}: with allocation {n} failing, {difference(result, expected)}")
        if check_each or not reached:
            again = jsonable(op.check())
            if again != expected:
                raise AssertionError(f"{name}: after allocation {n} failed, the objects' "
                                     f"{difference(again, expected)}")
        if not reached:
            break
        n += op.stride
    return runs, memory_errors


def child(path, answers_file, mode, directory, names):
    """Sweeps each named operation twice: first cold (each run the first of
    its kind in the process as far as it got; no check until the end), then
    with the objects checked after every run. Prints one JSON line per
    operation and phase."""
    expected = json.loads(Path(answers_file).read_text())
    failer = Failer(mode)
    # nanobind's instance table grows inside functions that cannot fail
    # cleanly; instances made and dropped now leave it room enough.
    from vorn_data_access.common import ValueRange
    room = [ValueRange(0.0, 1.0) for _ in range(4096)]
    del room
    ops = operations(path, directory)
    for check_each in (False, True):
        for name in names:
            started = time.perf_counter()
            if FUNCTION_OBJECT_DEFECT and name in MAKES_FUNCTIONS:
                if mode != "malloc":
                    raise SystemExit(f"{name} cannot be swept in {mode} mode on this interpreter")
                failer.spare(sys.getsizeof(lambda: None))
            runs, memory_errors = sweep(failer, name, ops[name], expected[name], check_each)
            if mode == "malloc":
                failer.spare(-1)
            print(json.dumps({"operation": name, "checked": check_each, "runs": runs,
                              "memory_errors": memory_errors,
                              "seconds": round(time.perf_counter() - started, 3)}), flush=True)


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).parent))
    path_, answers_, mode_, directory_ = sys.argv[1:5]
    names_ = sys.argv[5].split(",") if len(sys.argv) > 5 and sys.argv[5] else list(json.loads(
        Path(answers_).read_text()))
    child(path_, answers_, mode_, directory_, names_)
