"""Damaged files, shared by the hostile tests and the fuzzer's replay: what
a damaged file may raise, the damage done to bytes, and the walk through
everything a file holds.

A walk follows a plan: the steps it takes (open the file, make each
measurement and analysis, take each spectrum, read points, chromatograms and
texts), and for each step whether a refusal (one of the plan's errors) fails
the test (MUST), is counted (COUNT) or is let pass (IGNORE). Whatever else
comes out of a step is a fault.

The sweeps run in a child interpreter that caps its own address space, so
that a crash or an allocation of what a stored number claims shows up as a
failure of the child (started by sanitizer.run_sweep):

    python tests/damage.py SWEEP LIMIT ORIGINAL WORK START STOP

damages ORIGINAL's bytes [START, STOP) as the sweep says, one variant at a
time written to WORK, walks each, and prints the number of variants and of
those where a counted step was refused."""

import math
import os
import struct
import sys
from dataclasses import dataclass, field, replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from sanitizer import limit_address_space  # noqa: E402

from vorn_data_access.access import VornFile  # noqa: E402
from vorn_data_access.common import ValueRange  # noqa: E402
from vorn_data_access.exception import VornException, VornVersionException  # noqa: E402
from vorn_data_access.qual import ChromatogramFilterOption  # noqa: E402
from vorn_data_access.zstd import ZstdError  # noqa: E402

# --- what damage may raise ---------------------------------------------------------

# A malformed value or record (a UnicodeDecodeError is a ValueError).
VALUE_ERRORS = (VornException, IndexError, ValueError, struct.error)
# ... and a damaged Zstandard block in a file's data.
DATA_ERRORS = VALUE_ERRORS + (ZstdError,)
# ... and a damaged header that names a version no reader reads.
FILE_ERRORS = DATA_ERRORS + (VornVersionException,)

# The plain exceptions an analysis raises by design: a measurement asked for
# an analysis it does not hold, and a spectrum without profile points.
INDEX_OUT_OF_RANGE = "Index out of range"
NO_PROFILE = "No profile spectrum"


def is_plain(exc, message):
    return type(exc) is Exception and str(exc) == message


# --- the damage ----------------------------------------------------------------------


def damaged_copies(data, start=0, stop=None, *, cut=None, step=1, flips=(), values=(), changed_only=False):
    """The damaged copies of data, as (what, offset, bytes): first cut at every
    step-th offset in [start, stop) (cut "short" drops what follows, "zeros"
    overwrites it with zero bytes so that the length stays), then every byte
    in [start, stop) XORed with each of `flips` and set to each of `values`
    (with changed_only, a value equal to the byte is left out)."""
    data = bytes(data)
    stop = len(data) if stop is None else min(stop, len(data))
    if cut is not None:
        for at in range(start, stop, step):
            yield "cut", at, data[:at] + (bytes(len(data) - at) if cut == "zeros" else b"")
    if flips or values:
        for at in range(start, stop):
            for value in [data[at] ^ mask for mask in flips] + list(values):
                if changed_only and value == data[at]:
                    continue
                yield "byte %#x" % value, at, data[:at] + bytes([value]) + data[at + 1:]


# Bytes that start values of every kind, including counts and lengths.
MARKERS = [0x00, 0x37, 0x38, 0x3F, 0x40, 0x7F, 0x80, 0x8F, 0x9F, 0xAF, 0xB0, 0xC2, 0xC7, 0xCA, 0xCB, 0xCF,
           0xD3, 0xE0, 0xE2, 0xE6, 0xFF]


def flip_bit(rng, data):
    """Flips a random bit of the bytearray data."""
    data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)


def set_byte(rng, data):
    """Sets a random byte of the bytearray data to a random value."""
    data[rng.randrange(len(data))] = rng.randrange(256)


def changed_once(rng, data):
    """data with one random change: a bit flipped, a byte set to a marker of
    a short value, or a random byte inserted."""
    data = bytearray(data)
    i = rng.randrange(len(data))
    choice = rng.randrange(3)
    if choice == 0:
        data[i] ^= 1 << rng.randrange(8)
    elif choice == 1:
        data[i] = rng.choice([0x00, 0x3F, 0x7F, 0x80, 0xC2, 0xFF])
    else:
        data.insert(i, rng.randrange(256))
    return bytes(data)


def mutated(rng, data):
    """data with one to four random changes: a byte set, a bit flipped, a
    marker inserted, a byte deleted, or the end cut off."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(5)
        if op == 0 and data:
            set_byte(rng, data)
        elif op == 1 and data:
            flip_bit(rng, data)
        elif op == 2:
            data.insert(rng.randrange(len(data) + 1), rng.choice(MARKERS))
        elif op == 3 and data:
            del data[rng.randrange(len(data))]
        else:
            del data[rng.randrange(len(data) + 1):]
    return bytes(data)


# --- the walk ------------------------------------------------------------------------

MUST, COUNT, IGNORE = "must", "count", "ignore"

MEASUREMENT_FIELDS = (
    "hash", "sample_name", "sample_id", "acquisition_method_file_name", "dilution_factor", "injection_volume",
    "original_file_path", "instrument_product_name", "measurement_user_name", "plate_code", "well_code",
    "measurement_date_time", "instrument_manufacturer", "source_file_definition", "supplemental_properties")
QUAN_FIELDS = ("index", "collision_energy", "compound_name", "q1", "q3", "estimated_retention_time",
               "extract_value", "extract_tolerance", "quan_analysis_type", "compound_type", "polarity",
               "concentration", "supplemental_properties")
ANALOG_FIELDS = ("index", "description", "supplemental_properties")


@dataclass(frozen=True)
class Plan:
    """What a walk does. `escape` is the mode of whatever fails outside a
    step; `measurements` and each kind's `indices` None take them all."""
    errors: tuple = DATA_ERRORS
    index_error: bool = False  # a plain "Index out of range" is a refusal
    open: str = MUST
    escape: str = MUST
    file: tuple = ()
    measurements: tuple | None = (0,)
    measurement: str = MUST
    per_measurement: tuple = ()
    analysis: str = COUNT
    analyses: tuple = ()  # (kind, indices, actions)
    damage: dict = field(default_factory=dict)
    clean_original: bool = False  # the undamaged file walks without a refusal
    sound: object = None  # sound(vf): what must read the same after every variant


class Walk:
    """One walk by a plan; `refused` tells whether a counted step was refused."""

    def __init__(self, plan):
        self.plan = plan
        self.refused = False
        self.conditions = []

    def refusal(self, exc):
        return isinstance(exc, self.plan.errors) or (self.plan.index_error and is_plain(exc, INDEX_OUT_OF_RANGE))

    def step(self, mode, call, *args):
        """call(*args), or None when it is refused and mode lets it pass."""
        if mode == MUST:
            return call(*args)
        try:
            return call(*args)
        except Exception as exc:
            if not self.refusal(exc):
                raise
            if mode == COUNT:
                self.refused = True
            return None

    def do(self, actions, *objects):
        for action in actions:
            action(self, *objects)

    def path(self, path, then=None):
        """Opens and walks the file at path, and calls then(vf) on it while it
        is open; False when opening it was refused."""
        vf = self.step(self.plan.open, VornFile, str(path))
        if vf is None:
            return False
        with vf:
            self.step(self.plan.escape, self.file, vf)
            if then is not None:
                then(vf)
        return True

    def file(self, vf):
        plan = self.plan
        self.do(plan.file, vf)
        measurements = plan.measurements
        for i in range(vf.get_measurement_count()) if measurements is None else measurements:
            m = self.step(plan.measurement, vf.get_measurement, i)
            if m is None:
                continue
            self.do(plan.per_measurement, m)
            for kind, indices, actions in plan.analyses:
                get = getattr(m, "get_%s_analysis" % kind)
                for k in range(getattr(m, "get_%s_analysis_count" % kind)()) if indices is None else indices:
                    a = self.step(plan.analysis, get, k)
                    if a is not None:
                        self.do(actions, a)


def op(mode, call):
    """A step: call(object...) in mode."""
    return lambda walk, *objects: walk.step(mode, call, *objects)


def ops(mode, *calls):
    return tuple(op(mode, call) for call in calls)


def getter(name):
    return lambda obj: getattr(obj, name)


def each_spectrum(mode, *actions):
    """Takes every spectrum of the analysis (in mode) and does the actions on each."""
    def run(walk, a):
        for i in range(a.get_spectra_count()):
            s = walk.step(mode, a.get_spectrum, i)
            if s is not None:
                walk.do(actions, s)
    return run


def conditions(mode):
    """Takes the analysis's unique acquisition conditions for each_condition."""
    def run(walk, a):
        walk.conditions = walk.step(mode, lambda: list(a.unique_acquisition_conditions)) or []
    return run


def each_condition(*actions):
    """The actions on (analysis, condition) for every condition taken."""
    def run(walk, a):
        for c in walk.conditions:
            walk.do(actions, a, c)
    return run


def every_condition(mode, window):
    """One multiple XIC over window for all the conditions taken, if any."""
    def run(walk, a):
        if walk.conditions:
            walk.step(mode, a.get_multiple_xic, [ChromatogramFilterOption(c, window) for c in walk.conditions])
    return run


def profile_points(s):
    try:
        return s.get_profile_spectrum_points()
    except Exception as exc:
        if not is_plain(exc, NO_PROFILE):
            raise


def read_points(s):
    return s.get_spectrum_points()


def xic(window):
    return lambda a, c: a.get_xic(ChromatogramFilterOption(c, window))


def multiple_xic(*windows):
    return lambda a, c: a.get_multiple_xic([ChromatogramFilterOption(c, w) for w in windows])


def chromatogram(window):
    return lambda a: a.get_chromatogram(window)


def max_plot(window, threshold):
    return lambda a: a.get_max_plot(window, threshold)


def chromatogram_points(a):
    return a.chromatogram_points


EVERYTHING = ValueRange(-1e300, 1e300)

# test_access_hostile: a damaged file, every analysis of every measurement.
WHOLE_FILE = Plan(
    errors=FILE_ERRORS, open=COUNT, escape=COUNT, clean_original=True,
    damage=dict(cut="short", flips=(0xFF, 0x01), values=(0x00, 0xC4)),
    file=ops(COUNT, lambda vf: vf.get_file_format_version(), lambda vf: vf.get_converter_version()),
    measurements=None, measurement=COUNT,
    per_measurement=ops(COUNT, str, *map(getter, MEASUREMENT_FIELDS)),
    analyses=(
        ("qual", None, (op(COUNT, str),
                        each_spectrum(COUNT, *ops(COUNT, str, getter("retention_time"), read_points),
                                      op(IGNORE, profile_points)),
                        conditions(COUNT),
                        each_condition(*ops(COUNT, lambda a, c: a.get_tic(c),
                                            lambda a, c: a.get_bpc(c, ValueRange(0.0, 100.0)),
                                            xic(EVERYTHING), multiple_xic(EVERYTHING, ValueRange(100.0, 101.0)))))),
        ("dad", None, (op(COUNT, str),
                       each_spectrum(COUNT, *ops(COUNT, str, getter("retention_time"), read_points)),
                       *ops(COUNT, chromatogram(ValueRange(195.0, 215.0)), max_plot(ValueRange(190.0, 260.0), 2.0)))),
        ("quan", None, ops(COUNT, str, getter("supplemental_properties"), chromatogram_points)),
        ("analog", None, ops(COUNT, str, getter("supplemental_properties"), chromatogram_points,
                             getter("description"))),
    ))

# fuzz_replay: what the fuzzer's file walk does, every refusal let pass.
INF = math.inf
FUZZ_FILE = Plan(
    errors=FILE_ERRORS, open=IGNORE, escape=IGNORE, measurements=None, measurement=IGNORE,
    per_measurement=ops(IGNORE, str, *map(getter, MEASUREMENT_FIELDS)), analysis=IGNORE,
    analyses=(
        ("qual", None, (op(IGNORE, str),
                        each_spectrum(IGNORE, *ops(IGNORE, str, read_points, profile_points)),
                        conditions(IGNORE),
                        each_condition(*ops(IGNORE, lambda a, c: a.get_tic(c), lambda a, c: a.get_bpc(c),
                                            xic(ValueRange(-INF, INF)),
                                            multiple_xic(ValueRange(-INF, INF), ValueRange(0.0, 150.0),
                                                         ValueRange(100.0, 1000.0)))))),
        ("dad", None, (op(IGNORE, str),
                       each_spectrum(IGNORE, *ops(IGNORE, str, read_points)),
                       # the first spectrum is read before the missing window is reported
                       op(IGNORE, lambda a: step_past(AttributeError, a.get_chromatogram, None)),
                       *ops(IGNORE, chromatogram(ValueRange(-1e300, 1e300)), chromatogram(ValueRange(200.0, 250.0)),
                            chromatogram(ValueRange(210.0, 210.0)), max_plot(ValueRange(200.0, 250.0), 2.0),
                            max_plot(ValueRange(-1e300, 1e300), 0.0)))),
        ("quan", None, ops(IGNORE, str, chromatogram_points)),
        ("analog", None, ops(IGNORE, str, chromatogram_points)),
    ))


def step_past(error, call, *args):
    try:
        call(*args)
    except error:
        pass


# test_qual_dad_hostile: the DAD analyses of measurement 0; measurement 1,
# undamaged, then reads exactly as before.
DAD_WINDOWS = (ValueRange(0, 1000), ValueRange(205, 215), ValueRange(210, 210), ValueRange(230, 240))


def dad_results(vf):
    """Every DAD analysis of measurement 1, as text (so that NaN equals NaN)."""
    def results(a):
        out = [[(p.x, p.intensity) for p in a.get_spectrum(k).get_spectrum_points()]
               for k in range(a.get_spectra_count())]
        for w in DAD_WINDOWS:
            out.append([(p.spectrum_index, p.retention_time, p.intensity, p.base_x_value)
                        for p in a.get_chromatogram(w)])
            out.append([(p.spectrum_index, p.retention_time, p.intensity, p.base_x_value)
                        for p in a.get_max_plot(w, 2.5)])
        return repr(out)

    m = vf.get_measurement(1)
    return [results(m.get_dad_analysis(i)) for i in range(m.get_dad_analysis_count())]


DAD_FUNCTIONS = Plan(
    index_error=True, damage=dict(flips=(0xFF, 0x01), values=(0x00, 0xC4, 0x7F)), sound=dad_results,
    analyses=(("dad", None, (*ops(MUST, str, getter("supplemental_properties")),
                             each_spectrum(MUST, *ops(MUST, getter("retention_time"),
                                                      getter("supplemental_properties")),
                                           *ops(COUNT, read_points, str)),
                             *(action for w in DAD_WINDOWS for action in ops(COUNT, chromatogram(w), max_plot(w, 2.5))),
                             op(COUNT, lambda a: a.find_nearest_spectrum(1.0)))),))


# test_qual_ms_hostile: the first MS analysis of measurement 0; the last one,
# undamaged, then reads as before.
def last_ms_points(vf):
    m = vf.get_measurement(0)
    last = m.get_qual_analysis(m.get_qual_analysis_count() - 1)
    return [(p.x, p.intensity) for p in last.get_spectrum(0).get_spectrum_points()]


MS_FIRST_FUNCTION = Plan(
    index_error=True, open=IGNORE, escape=COUNT, measurement=COUNT,
    damage=dict(cut="zeros", flips=(0xFF, 0x01), values=(0x00, 0x7F, 0xC3)),
    analyses=(("qual", (0,), (op(COUNT, str), conditions(COUNT),
                              each_spectrum(COUNT, *ops(COUNT, *map(getter, ("retention_time", "acquisition_condition",
                                                                             "supplemental_properties",
                                                                             "product_indices"))),
                                            *ops(IGNORE, read_points, profile_points)),
                              each_condition(*ops(COUNT, lambda a, c: a.get_tic(c),
                                                  lambda a, c: a.get_bpc(c, ValueRange(0, 100)),
                                                  lambda a, c: str(c), lambda a, c: hash(c))),
                              every_condition(IGNORE, ValueRange(0, 1000)))),))
# The same with the descriptions damaged, where the last function moves.
MS_DESCRIPTIONS = replace(MS_FIRST_FUNCTION, sound=None)
MS_FIRST_FUNCTION = replace(MS_FIRST_FUNCTION, sound=last_ms_points)


# test_quan: the quantitative and analog analyses of measurement 0; measurement 1,
# undamaged, then reads exactly as before.
def quan_readings(a, names):
    for name in names:
        getattr(a, name)
    str(a), repr(a)
    return [(p.retention_time, p.intensity) for p in a.chromatogram_points]


def quan_results(vf):
    m = vf.get_measurement(1)
    got = ([quan_readings(m.get_quan_analysis(i), QUAN_FIELDS) for i in range(m.get_quan_analysis_count())],
           [quan_readings(m.get_analog_analysis(i), ANALOG_FIELDS) for i in range(m.get_analog_analysis_count())],
           str(m))
    # The damaged measurement made a second time.
    Walk(QUAN_FUNCTIONS).step(IGNORE, vf.get_measurement, 0)
    return got


QUAN_FUNCTIONS = Plan(
    escape=COUNT, measurement=COUNT, damage=dict(flips=(0xFF, 0x01), values=(0x00, 0x40, 0x80, 0xC4)),
    sound=quan_results,
    analyses=(("quan", None, ops(COUNT, *map(getter, QUAN_FIELDS), str, repr, chromatogram_points)),
              ("analog", None, ops(COUNT, *map(getter, ANALOG_FIELDS), str, repr, chromatogram_points))))

SWEEPS = {"whole_file": WHOLE_FILE, "dad_functions": DAD_FUNCTIONS, "ms_first_function": MS_FIRST_FUNCTION,
          "ms_descriptions": MS_DESCRIPTIONS, "quan_functions": QUAN_FUNCTIONS}


# --- the sweep -----------------------------------------------------------------------


def sweep(plan, original, work, start, stop):
    """Walks every damaged variant of the bytes [start, stop) of the file at
    original; returns the number of variants and of those refused."""
    data = Path(original).read_bytes()
    fds = len(os.listdir("/proc/self/fd"))
    if plan.clean_original:
        walk = Walk(plan)
        walk.path(original)
        assert not walk.refused, "the undamaged file was refused"
    expected = None
    if plan.sound is not None:
        with VornFile(str(original)) as vf:
            expected = plan.sound(vf)

    def same(vf):
        assert plan.sound(vf) == expected, "the undamaged part reads differently"

    count = refusals = 0
    # Made one at a time: a windowed file's variants together would not fit
    # the address space the walk is allowed.
    for what, at, content in damaged_copies(data, start, stop, **plan.damage):
        count += 1
        Path(work).write_bytes(content)
        walk = Walk(plan)
        try:
            walk.path(work, same if plan.sound is not None else None)
        except BaseException as exc:
            print("%s at %d: %s: %s" % (what, at, type(exc).__name__, exc))
            sys.exit(1)
        refusals += walk.refused
    assert len(os.listdir("/proc/self/fd")) == fds, "a file stayed open"
    return count, refusals


def main(name, limit, original, work, start, stop):
    limit_address_space(int(limit))
    print(*sweep(SWEEPS[name], original, work, int(start), int(stop)))


if __name__ == "__main__":
    main(*sys.argv[1:])
