"""The converter front-end: option classes, the converter program's argument
list, and ZemConverter's runner, driven with a stand-in converter program
(tests/zemc_standin/zemc.exe) found on PATH."""

import concurrent.futures
import copy
import gc
import json
import math
import os
import pickle
import shlex
import subprocess
import sys
import tempfile
import threading
import time
import types
from pathlib import Path

import pytest

import vorn_data_access.converter as converter_module
from vorn_data_access.common import AnalysisTypes, QuanAnalysisTypes
from vorn_data_access.converter import (
    AdditionalOptions,
    ConvertOptions,
    ManufacturerOptions,
    QualOptions,
    QuanOptions,
    ShimadzuOptions,
    WatersOptions,
    ZemConverter,
)
from vorn_data_access.exception import ZemConverterException
from clearedutil import CLEARED, clear, raises_cleared
from copyutil import COPIES, SHALLOW

STANDIN = Path(__file__).parent / "zemc_standin" / "zemc.exe"
TIMEOUT = 20
# Tests replace time.sleep for the runner; their own waits use the real one.
real_sleep = time.sleep
real_temporary_file = tempfile.TemporaryFile

MISSING = (
    "The application for Zem conversion, zemc.exe, did not function properly. "
    "Please reinstall the Vorn SDK. "
)
UTF8_FAULT = "Command interrupted. 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"


# --------------------------------------------------------------------------- fixtures


def child_pids():
    """Processes (zombies included) whose parent is this test process."""
    me = os.getpid()
    pids = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == me:
            pids.add(int(entry))
    return pids


@pytest.fixture(autouse=True)
def nothing_left_behind():
    """Every test ends with no thread and no child process of its own left."""
    threads = set(threading.enumerate())
    pids = child_pids()
    yield
    gc.collect()  # a converter the test dropped releases a pool it kept
    deadline = time.monotonic() + 5
    for t in set(threading.enumerate()) - threads:
        t.join(max(0.0, deadline - time.monotonic()))
    while child_pids() - pids and time.monotonic() < deadline:
        real_sleep(0.01)
    assert [t.name for t in set(threading.enumerate()) - threads] == []
    assert child_pids() - pids == set()


@pytest.fixture
def make_converter(monkeypatch):
    def make():
        with monkeypatch.context() as m:
            m.setattr(sys, "platform", "win32")
            return ZemConverter()

    return make


@pytest.fixture
def conv(make_converter):
    """A converter with options of its own, so tests never change the shared defaults."""
    c = make_converter()
    c.convert_options = fresh_options()
    return c


@pytest.fixture
def restore_shared_defaults():
    yield
    o = ConvertOptions()
    o.qual_options.keep_profile_spectra = False
    o.qual_options.keep_only_ms1_spectra = False
    o.quan_options.desired_quan_analysis_type = QuanAnalysisTypes.ALL
    o.additional_options.force_split_by_measurement = False
    o.manufacturer_options.shimadzu_options.use_shimadzu_post_processing = False
    o.manufacturer_options.waters_options.keep_last_ms_function_in_mse = False


class Standin:
    """The stand-in program first on PATH, with its plan and its records."""

    def __init__(self, tmp_path, monkeypatch):
        self.dir = tmp_path
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        self.program = self.bin / "zemc.exe"
        self.program.write_text(
            f'#!/bin/sh\nexec {shlex.quote(sys.executable)} -I -S {shlex.quote(str(STANDIN))} "$@"\n'
        )
        self.program.chmod(0o755)
        self.argv_file = tmp_path / "argv.json"
        self.monkeypatch = monkeypatch
        monkeypatch.setenv("PATH", str(self.bin))
        monkeypatch.setenv("ZEMC_STANDIN_ARGV", str(self.argv_file))
        self.plan()

    def plan(self, *steps):
        self.monkeypatch.setenv("ZEMC_STANDIN_PLAN", json.dumps(steps))

    def argv(self):
        return json.loads(self.argv_file.read_text())

    def path(self, name):
        return str(self.dir / name)

    def release(self, name):
        (self.dir / name).touch()

    def wait_for(self, name):
        deadline = time.monotonic() + TIMEOUT
        while not (self.dir / name).exists():
            assert time.monotonic() < deadline, f"the stand-in never reached {name}"
            real_sleep(0.005)


@pytest.fixture
def standin(tmp_path, monkeypatch):
    return Standin(tmp_path, monkeypatch)


def fresh_options():
    o = ConvertOptions()
    o.qual_options = QualOptions()
    o.quan_options = QuanOptions()
    m = ManufacturerOptions()
    m.shimadzu_options = ShimadzuOptions()
    m.waters_options = WatersOptions()
    o.manufacturer_options = m
    o.additional_options = AdditionalOptions()
    return o


def outcome(future):
    """The future's result, or the exception it raises."""
    try:
        return future.result(TIMEOUT)
    except BaseException as e:  # noqa: B036 - the outcome is what is tested
        return e


def converter_error(future, message):
    e = outcome(future)
    assert type(e) is ZemConverterException, repr(e)
    assert str(e) == message
    return e


# --------------------------------------------------------------------------- option classes

PLAIN_FIELDS = [
    (QualOptions, "keep_profile_spectra", False),
    (QualOptions, "keep_only_ms1_spectra", False),
    (QuanOptions, "desired_quan_analysis_type", QuanAnalysisTypes.ALL),
    (ShimadzuOptions, "use_shimadzu_post_processing", False),
    (WatersOptions, "keep_last_ms_function_in_mse", False),
    (AdditionalOptions, "force_split_by_measurement", False),
    (ConvertOptions, "desired_analysis_type", AnalysisTypes.ALL),
]

SHARED_FIELDS = [
    (ManufacturerOptions, "shimadzu_options", ShimadzuOptions),
    (ManufacturerOptions, "waters_options", WatersOptions),
    (ConvertOptions, "qual_options", QualOptions),
    (ConvertOptions, "quan_options", QuanOptions),
    (ConvertOptions, "manufacturer_options", ManufacturerOptions),
    (ConvertOptions, "additional_options", AdditionalOptions),
]


@pytest.mark.parametrize("cls, name, default", PLAIN_FIELDS)
def test_plain_field_reads_its_default_until_assigned_and_stores_anything(cls, name, default):
    a, b = cls(), cls()
    assert getattr(a, name) is default
    value = object()
    setattr(a, name, value)
    assert getattr(a, name) is value
    assert getattr(b, name) is default and getattr(cls(), name) is default
    setattr(a, name, None)  # no checks: None is stored like anything else
    assert getattr(a, name) is None
    with pytest.raises(AttributeError):
        delattr(a, name)


@pytest.mark.parametrize("cls, name, field_cls", SHARED_FIELDS)
def test_object_field_default_is_one_object_shared_by_the_class(cls, name, field_cls):
    a, b = cls(), cls()
    shared = getattr(a, name)
    assert type(shared) is field_cls
    assert getattr(b, name) is shared
    own = field_cls()
    setattr(a, name, own)
    assert getattr(a, name) is own
    assert getattr(b, name) is shared and getattr(cls(), name) is shared


def test_sharing_reaches_every_level():
    assert ConvertOptions().manufacturer_options.shimadzu_options is ManufacturerOptions().shimadzu_options
    assert ConvertOptions().manufacturer_options.waters_options is ManufacturerOptions().waters_options
    # Option objects compare and hash by identity.
    assert QualOptions() != QualOptions()
    q = QualOptions()
    assert q == q and hash(q) == hash(q)


def test_change_through_a_shared_default_reaches_every_user(make_converter, restore_shared_defaults):
    before = ConvertOptions()
    before.qual_options.keep_profile_spectra = True
    assert ConvertOptions().qual_options.keep_profile_spectra is True
    conv = make_converter()  # uses the shared default ConvertOptions
    assert conv.convert_options is make_converter().convert_options
    arrays = []
    conv._ZemConverter__add_option_string(arrays, False)
    assert arrays == ["-kp"]


# Every field of the option classes, with its class-wide default: a value, or
# the class of the one object shared by the class.
PRIVATE_FIELDS = [
    (QualOptions, "keep_profile_spectra", False),
    (QualOptions, "keep_only_ms1_spectra", False),
    (QuanOptions, "desired_quan_analysis_type", QuanAnalysisTypes.ALL),
    (ShimadzuOptions, "use_shimadzu_post_processing", False),
    (WatersOptions, "keep_last_ms_function_in_mse", False),
    (ManufacturerOptions, "shimadzu_options", ShimadzuOptions),
    (ManufacturerOptions, "waters_options", WatersOptions),
    (AdditionalOptions, "force_split_by_measurement", False),
    (ConvertOptions, "qual_options", QualOptions),
    (ConvertOptions, "quan_options", QuanOptions),
    (ConvertOptions, "manufacturer_options", ManufacturerOptions),
    (ConvertOptions, "desired_analysis_type", AnalysisTypes.ALL),
    (ConvertOptions, "additional_options", AdditionalOptions),
]


@pytest.mark.parametrize("cls, name, default", PRIVATE_FIELDS)
def test_class_wide_defaults_are_class_attributes_of_the_private_names(cls, name, default, monkeypatch):
    private = f"_{cls.__name__}__{name}"
    held = vars(cls)[private]  # the class's own attribute
    if isinstance(default, type):
        assert type(held) is default
    else:
        assert held is default
    mine, fresh = cls(), cls()
    assert getattr(fresh, name) is held and getattr(fresh, private) is held
    own = object()
    setattr(mine, name, own)  # the property assigns the object's own field
    assert getattr(mine, private) is own and vars(cls)[private] is held
    # A replaced class attribute is read by every object that never assigned its own.
    replacement = object()
    monkeypatch.setattr(cls, private, replacement)
    assert getattr(fresh, name) is replacement and getattr(cls(), name) is replacement
    assert getattr(fresh, private) is replacement
    assert getattr(mine, name) is own
    # The private name assigns and drops the object's own field, as in any class.
    setattr(fresh, private, None)
    assert getattr(fresh, name) is None and vars(cls)[private] is replacement
    delattr(fresh, private)
    assert getattr(fresh, name) is replacement
    with pytest.raises(AttributeError):
        delattr(fresh, private)
    # A class without the attribute leaves unassigned fields without a value.
    monkeypatch.delattr(cls, private)
    with pytest.raises(AttributeError, match=private):
        getattr(cls(), name)
    assert getattr(mine, name) is own


@pytest.mark.parametrize(
    "cls, name, value, flags",
    [
        (QualOptions, "keep_profile_spectra", True, ["-kp"]),
        (QuanOptions, "desired_quan_analysis_type", QuanAnalysisTypes.SIM, ["-sim"]),
        (ConvertOptions, "desired_analysis_type", AnalysisTypes.DAD, ["-dad"]),
        (ManufacturerOptions, "waters_options", "keep last", ["--keep-last-msfunc"]),
    ],
)
def test_a_replaced_class_wide_default_reaches_the_argument_list(make_converter, monkeypatch, cls, name, value, flags):
    if value == "keep last":
        value = WatersOptions()
        value.keep_last_ms_function_in_mse = True
    conv = make_converter()
    options = ConvertOptions()  # fresh objects: none has a field of its own
    options.qual_options = QualOptions()
    options.quan_options = QuanOptions()
    options.manufacturer_options = ManufacturerOptions()
    options.additional_options = AdditionalOptions()
    conv.convert_options = options
    monkeypatch.setattr(cls, f"_{cls.__name__}__{name}", value)
    arrays = []
    conv._ZemConverter__add_option_string(arrays, False)
    assert arrays == flags


class Holder:
    """Closes a reference cycle through a field and tells when it is collected."""

    collected = False

    def __call__(self, value):
        pass

    def __del__(self):
        type(self).collected = True


@pytest.mark.parametrize("kind", ["converter callback", "converter options", "option field"])
def test_reference_cycles_through_fields_are_collected(make_converter, kind):
    Holder.collected = False
    holder = Holder()
    if kind == "option field":
        holder.owner = ConvertOptions()
        holder.owner.qual_options = holder
    else:
        holder.owner = make_converter()
        if kind == "converter callback":
            holder.owner.progress_report_callback = holder
        else:
            holder.owner.convert_options = holder
    del holder
    gc.collect()
    assert Holder.collected


# --------------------------------------------------------------------------- copies and pickles
# Options copy and pickle as objects of plain classes with these fields do: a
# field assigned to the object is in the copy; one that reads the class-wide
# default is not, and the copy reads the class-wide default too.


def own_value(default):
    """A value other than the class-wide default: a new options object, True,
    or another member of the default's enumeration."""
    if isinstance(default, type):
        return default()
    if default is False:
        return True
    return next(member for member in type(default) if member is not default)


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("cls, name, default", PRIVATE_FIELDS)
def test_options_copy_the_fields_they_hold_and_leave_the_others_unassigned(cls, name, default, how, monkeypatch):
    options = cls()
    value = own_value(default)
    setattr(options, name, value)
    duplicate = COPIES[how](options)
    assert type(duplicate) is cls and duplicate is not options
    got = getattr(duplicate, name)
    if how == SHALLOW or not isinstance(default, type):
        assert got is value
    else:
        assert type(got) is default and got is not value
    # Every other field reads the class-wide default, whatever the class holds by then.
    for other_cls, other, _ in PRIVATE_FIELDS:
        if other_cls is cls and other != name:
            replacement = object()
            monkeypatch.setattr(cls, f"_{cls.__name__}__{other}", replacement)
            assert getattr(duplicate, other) is replacement
    assert getattr(duplicate, name) is got


def dotted_get(options, dotted):
    for name in dotted.split("."):
        options = getattr(options, name)
    return options


@pytest.mark.parametrize("how", COPIES)
def test_nested_options_are_copied_or_shared_and_give_the_same_program_options(make_converter, how):
    options = fresh_options()
    options.qual_options.keep_profile_spectra = True
    options.manufacturer_options.waters_options.keep_last_ms_function_in_mse = True
    options.desired_analysis_type = AnalysisTypes.QUAL | AnalysisTypes.DAD
    del options.manufacturer_options._ManufacturerOptions__shimadzu_options  # reads the shared default again
    duplicate = COPIES[how](options)
    for dotted in ("qual_options", "quan_options", "manufacturer_options", "manufacturer_options.waters_options",
                   "additional_options"):
        mine, theirs = dotted_get(duplicate, dotted), dotted_get(options, dotted)
        assert type(mine) is type(theirs) and (mine is theirs) == (how == SHALLOW)
    assert duplicate.manufacturer_options.shimadzu_options is ManufacturerOptions().shimadzu_options
    conv = make_converter()
    flags = []
    for o in (options, duplicate):
        conv.convert_options = o
        arrays = []
        conv._ZemConverter__add_option_string(arrays, False)
        flags.append(arrays)
    assert flags[0] == flags[1] and {"-kp", "-qual", "-dad", "--keep-last-msfunc"} <= set(flags[0])


class LabelledQualOptions(QualOptions):
    """A caller's subclass whose constructor takes an argument."""

    def __init__(self, label):
        super().__init__()
        self.label = label


class NotedWatersOptions(WatersOptions):
    __slots__ = ("note",)


@pytest.mark.parametrize("how", COPIES)
def test_subclass_objects_copy_as_their_class_with_their_own_attributes(how):
    labelled = LabelledQualOptions(["mine"])
    labelled.keep_only_ms1_spectra = True
    noted = NotedWatersOptions()
    noted.note = "mse"
    l, n = COPIES[how]([labelled, noted])
    assert (type(l), type(n)) == (LabelledQualOptions, NotedWatersOptions)
    assert l.label == ["mine"] and (l.label is labelled.label) == (how == SHALLOW)
    assert l.keep_only_ms1_spectra is True and l.__getstate__().keys() == {"_QualOptions__keep_only_ms1_spectra", "label"}
    assert n.note == "mse" and n.keep_last_ms_function_in_mse is False


@pytest.mark.parametrize("how", [how for how in COPIES if how != SHALLOW])
def test_option_cycles_are_kept(how):
    options = ConvertOptions()
    options.additional_options = options
    options.qual_options = QualOptions()
    options.qual_options.keep_profile_spectra = options
    duplicate = COPIES[how](options)
    assert duplicate is not options and duplicate.additional_options is duplicate
    assert duplicate.qual_options.keep_profile_spectra is duplicate


def test_options_that_were_never_initialised_or_states_they_cannot_take():
    bare = QualOptions.__new__(QualOptions)
    for duplicate in (copy.copy, copy.deepcopy, pickle.dumps, lambda o: o.__getstate__()):
        with pytest.raises(TypeError, match="never initialised"):
            duplicate(bare)
    # The state completes an object that __new__ made, as unpickling does.
    bare.__setstate__({"_QualOptions__keep_profile_spectra": True})
    assert (bare.keep_profile_spectra, bare.keep_only_ms1_spectra) == (True, False)
    options = QualOptions()
    options.keep_only_ms1_spectra = "own"
    for state, error in [(5, TypeError), (({}, 5), TypeError), ({"_QualOptions__keep_profile_spectra": 1, "x": 2},
                                                                 AttributeError)]:
        with pytest.raises(error):
            options.__setstate__(state)
        assert options.__getstate__() == {"_QualOptions__keep_only_ms1_spectra": "own"}
    with pytest.raises(TypeError):
        QualOptions.__setstate__(WatersOptions(), {})


def test_a_subclass_that_hands_no_state_still_gets_a_complete_copy():
    class Stateless(AdditionalOptions):
        def __getstate__(self):
            return None

    options = Stateless()
    options.force_split_by_measurement = True
    duplicate = copy.deepcopy(options)
    assert type(duplicate) is Stateless and duplicate.force_split_by_measurement is False


# --------------------------------------------------------------------------- argument list


def set_path(options, dotted, value):
    *parents, last = dotted.split(".")
    target = options
    for p in parents:
        target = getattr(target, p)
    setattr(target, last, value)


ALL_FLAGS = [
    "-f",
    "-ms1",
    "-kp",
    "-srm",
    "-sim",
    "-qual",
    "-dad",
    "--force-split-by-measurement",
    "--keep-last-msfunc",
    "--use-shimadzu-post-processing",
]


@pytest.mark.parametrize(
    "settings, overwrite, expected",
    [
        ({}, False, []),
        ({}, True, ["-f"]),
        ({}, "yes", ["-f"]),  # tested for truth
        ({"qual_options.keep_only_ms1_spectra": True, "qual_options.keep_profile_spectra": True}, False, ["-ms1", "-kp"]),
        ({"qual_options.keep_profile_spectra": 1, "qual_options.keep_only_ms1_spectra": ""}, False, ["-kp"]),
        ({"quan_options.desired_quan_analysis_type": QuanAnalysisTypes.NA}, False, []),
        ({"quan_options.desired_quan_analysis_type": QuanAnalysisTypes.SIM}, False, ["-sim"]),
        ({"quan_options.desired_quan_analysis_type": QuanAnalysisTypes.SRM | QuanAnalysisTypes.SIM}, False, ["-srm", "-sim"]),
        ({"quan_options.desired_quan_analysis_type": 3}, False, ["-srm", "-sim"]),
        ({"quan_options.desired_quan_analysis_type": 255}, False, []),
        ({"desired_analysis_type": AnalysisTypes.NA}, False, []),
        ({"desired_analysis_type": AnalysisTypes.QUAN | AnalysisTypes.ANALOG}, False, ["-quan", "-analog"]),
        (
            {"desired_analysis_type": AnalysisTypes.QUAL | AnalysisTypes.QUAN | AnalysisTypes.DAD | AnalysisTypes.ANALOG},
            False,
            [],
        ),
        ({"desired_analysis_type": 8}, False, ["-analog"]),
        ({"additional_options.force_split_by_measurement": True}, False, ["--force-split-by-measurement"]),
        ({"manufacturer_options.waters_options.keep_last_ms_function_in_mse": True}, False, ["--keep-last-msfunc"]),
        (
            {"manufacturer_options.shimadzu_options.use_shimadzu_post_processing": True},
            False,
            ["--use-shimadzu-post-processing"],
        ),
        (
            {
                "qual_options.keep_only_ms1_spectra": True,
                "qual_options.keep_profile_spectra": True,
                "quan_options.desired_quan_analysis_type": QuanAnalysisTypes.SRM | QuanAnalysisTypes.SIM,
                "desired_analysis_type": AnalysisTypes.QUAL | AnalysisTypes.DAD,
                "additional_options.force_split_by_measurement": True,
                "manufacturer_options.waters_options.keep_last_ms_function_in_mse": True,
                "manufacturer_options.shimadzu_options.use_shimadzu_post_processing": True,
            },
            True,
            ALL_FLAGS,
        ),
    ],
)
def test_option_flags(conv, settings, overwrite, expected):
    for dotted, value in settings.items():
        set_path(conv.convert_options, dotted, value)
    arrays = ["before"]
    assert conv._ZemConverter__add_option_string(arrays, overwrite) is None
    assert arrays == ["before"] + expected


@pytest.mark.parametrize(
    "absent, message",
    [
        (["convert_options"], "convert_options is null."),
        (["qual_options"], "qual_options is null."),
        (["quan_options"], "quan_options is null."),
        (["qual_options", "quan_options"], "qual_options is null."),
        (["additional_options"], "additional_options is null."),
        (["manufacturer_options"], "manufacturer_options is null."),
        (["manufacturer_options.waters_options"], "waters_options is null."),
        (["manufacturer_options.shimadzu_options"], "shimadzu_options is null."),
    ],
)
def test_absent_option_objects_raise_the_general_exception(conv, absent, message):
    for dotted in absent:
        if dotted == "convert_options":
            conv.convert_options = None
        else:
            set_path(conv.convert_options, dotted, None)
    arrays = []
    with pytest.raises(Exception) as e:
        conv._ZemConverter__add_option_string(arrays, True)
    assert type(e.value) is Exception and str(e.value) == message
    assert arrays == []  # the list changes only once every check has passed
    with pytest.raises(Exception) as e:
        conv.convert("raw", "out.vorn", True)
    assert type(e.value) is Exception and str(e.value) == message
    # Nothing was started.
    assert conv._ZemConverter__executor is None and conv._ZemConverter__is_converting is False


@pytest.mark.parametrize(
    "dotted, value",
    [("quan_options.desired_quan_analysis_type", "SRM"), ("desired_analysis_type", QuanAnalysisTypes.SRM)],
)
def test_a_type_of_another_kind_is_refused_when_the_list_is_built(conv, dotted, value):
    set_path(conv.convert_options, dotted, value)
    with pytest.raises(TypeError, match=dotted.split(".")[-1]):
        conv._ZemConverter__add_option_string([], False)


HEAD = ["--background", "--vorn-protocol-version", "1", "-dest"]


def test_worked_example_reaches_the_program_in_order(conv, standin):
    o = conv.convert_options
    o.qual_options.keep_only_ms1_spectra = True
    o.qual_options.keep_profile_spectra = True
    o.quan_options.desired_quan_analysis_type = QuanAnalysisTypes.SRM
    o.desired_analysis_type = AnalysisTypes.QUAL | AnalysisTypes.DAD
    future = conv.convert(["a.raw", "b.raw"], "out.vorn", True)
    assert isinstance(future, concurrent.futures.Future)
    assert outcome(future) == ""
    assert standin.argv() == ["a.raw", "b.raw", *HEAD, "out.vorn", "-f", "-ms1", "-kp", "-srm", "-qual", "-dad"]
    assert conv._ZemConverter__process.args[0] == "zemc.exe"


@pytest.mark.parametrize(
    "sources, expected",
    [
        ("one path.raw", ["one path.raw"]),  # a string is one path, not characters
        ([], []),
        ((p for p in ["x.raw", "y.raw"]), ["x.raw", "y.raw"]),
        ([Path("dir/p.raw")], ["dir/p.raw"]),
        # A path that begins with "-" cannot be taken for an option.
        ("-f", ["./-f"]),
        (["-dest", b"-kp", Path("-x.raw"), "a-b"], ["./-dest", "./-kp", "./-x.raw", "a-b"]),
    ],
)
def test_sources_as_the_program_receives_them(conv, standin, sources, expected):
    assert outcome(conv.convert(sources, "out.vorn", overwrite=False)) == ""
    assert standin.argv() == expected + HEAD + ["out.vorn"]


def test_convert_takes_its_three_arguments_by_keyword_and_needs_them(conv, standin):
    future = conv.convert(destination_file_path="d.vorn", overwrite=0, source_file_paths="s.raw")
    assert outcome(future) == ""
    assert standin.argv() == ["s.raw", *HEAD, "d.vorn"]
    with pytest.raises(TypeError):
        conv.convert("s.raw", "d.vorn")
    with pytest.raises(TypeError):
        conv.convert("s.raw", "d.vorn", False, source="x")


def test_a_source_that_cannot_be_iterated_is_refused_before_anything_starts(conv):
    with pytest.raises(TypeError):
        conv.convert(42, "d.vorn", False)
    assert conv._ZemConverter__is_converting is False


# --------------------------------------------------------------------------- construction


def test_construction_is_refused_off_windows():
    with pytest.raises(ZemConverterException) as e:
        ZemConverter()
    assert str(e.value) == "ZemConverter works only on Windows."


def test_a_converter_that_was_never_initialised_is_refused_with_a_type_error():
    bare = ZemConverter.__new__(ZemConverter)
    for call in (bare.cancel, lambda: bare.convert("src", "dest", False)):
        with pytest.raises(TypeError, match="never initialised"):
            call()


def test_a_new_converter_reads_only_class_defaults(make_converter):
    a, b = make_converter(), make_converter()
    assert a.convert_options is b.convert_options and type(a.convert_options) is ConvertOptions
    assert a.progress_report_callback is None
    assert a._ZemConverter__executor is None and a._ZemConverter__process is None
    assert a._ZemConverter__conversion_result == ""
    assert a._ZemConverter__is_converting is False and a._ZemConverter__is_cancelled is False
    own = ConvertOptions()
    a.convert_options = own
    assert a.convert_options is own and b.convert_options is not own
    a.convert_options = None
    assert a.convert_options is None
    a.progress_report_callback = 5  # stored unchecked
    assert a.progress_report_callback == 5
    assert a.cancel() is None  # idle: nothing happens


# --------------------------------------------------------------------------- the output protocol


def progress_run(conv, standin, *steps):
    """Runs the stand-in with the given steps; returns (progress values, outcome, callback threads)."""
    values, threads = [], []

    def report(v):
        values.append(v)
        threads.append(threading.current_thread())

    conv.progress_report_callback = report
    standin.plan(*steps)
    return values, outcome(conv.convert("raw", standin.path("out.vorn"), False)), threads


@pytest.mark.parametrize(
    "out, progress, result_lines",
    [
        ("### Start Progress\r\n12.5\r\n### End Progress\r\n", [12.5], []),
        ("### Start Progress with more text\r\n7\r\n", [7.0], []),
        # A line that differs from a marker anywhere in its beginning is a data line.
        ("## Start Progress\r\n5\r\n", [], []),
        ("###  Start Progress\r\n5\r\n", [], []),
        ("### Start Progress\r\n 7 \r\nabc\r\n8\r\n1e3\r\n-inf\r\n1_5\r\n", [7.0, 8.0, 1000.0, -math.inf, 15.0], []),
        ("### Start Progress\r\n\r\n9\r\n", [9.0], []),
        ("### Start ConversionResult\r\n\r\nx\r\n### End ConversionResult\r\n", [], ["\r\n", "x\r\n"]),
        # Overlapping blocks: a data line inside both is reported and collected.
        (
            "### Start Progress\r\n### Start ConversionResult\r\n3\r\n### End Progress\r\n4\r\n"
            "### End ConversionResult\r\n5\r\n",
            [3.0],
            ["3\r\n", "4\r\n"],
        ),
        # An end marker while off and a second start marker change nothing.
        (
            "### End ConversionResult\r\n### Start ConversionResult\r\n### Start ConversionResult x\r\n"
            "a\r\n### End ConversionResult\r\nb\r\n",
            [],
            ["a\r\n"],
        ),
        # A marker line is never a result line.
        ("### Start ConversionResult\r\n### End Progress\r\n### Start Progress\r\n", [], []),
        ("### Start ConversionResult\nunix\nMeßwert µ\r\n", [], ["unix\n", "Meßwert µ\r\n"]),
        # The last line may lack its line end.
        ("### Start ConversionResult\r\nlast", [], ["last"]),
    ],
)
def test_protocol(conv, standin, out, progress, result_lines):
    values, result, threads = progress_run(conv, standin, ["out", out])
    assert values == progress and all(type(v) is float for v in values)
    assert result == os.linesep.join(result_lines)
    assert conv._ZemConverter__conversion_result == result
    assert all(t is not threading.main_thread() and t.name.startswith("ThreadPoolExecutor") for t in threads)


def test_result_and_error_lines_are_joined_with_the_platform_line_separator(conv, standin, monkeypatch):
    monkeypatch.setattr(os, "linesep", "\r\n")
    _, result, _ = progress_run(conv, standin, ["result", ["first", "second"]])
    assert result == "first\r\n\r\nsecond\r\n"
    _, result, _ = progress_run(conv, standin, ["result", ["only"]])
    assert result == "only\r\n"
    standin.plan(["err", "bad\r\nworse\r\n"])
    converter_error(conv.convert("raw", "out.vorn", False), "bad\r\n\r\nworse\r\n")


def test_progress_goes_to_the_callback_the_property_holds_at_each_value(conv, standin):
    seen = []

    def second(v):
        seen.append(("second", v))

    def first(v):
        seen.append(("first", v))
        conv.progress_report_callback = second

    conv.progress_report_callback = first
    standin.plan(["progress", [1, 2]])
    assert outcome(conv.convert("raw", "out.vorn", False)) == ""
    assert seen == [("first", 1.0), ("second", 2.0)]


@pytest.mark.parametrize("callback", [None, 42, "not callable"])
def test_progress_without_a_callable_callback_is_dropped(conv, standin, callback):
    conv.progress_report_callback = callback
    standin.plan(["progress", [1, 2]], ["result", ["done"]])
    assert outcome(conv.convert("raw", "out.vorn", False)) == "done\r\n"


def test_a_callback_that_raises_does_not_end_the_run(conv, standin):
    seen = []

    def fails(v):
        seen.append(v)
        raise ValueError("callback failed")

    conv.progress_report_callback = fails
    standin.plan(["progress", [1, 2, 3]], ["result", ["done"]])
    assert outcome(conv.convert("raw", "out.vorn", False)) == "done\r\n"
    assert seen == [1.0, 2.0, 3.0]



def test_a_callback_may_cancel_or_convert_on_the_worker_thread(conv, standin):
    # The callback runs inside the run: a convert there is refused as busy,
    # a cancel there ends the run it is called from.
    seen = []

    def report(v):
        try:
            conv.convert("raw", "again.vorn", False)
        except ZemConverterException as e:
            seen.append(str(e))
        conv.cancel()

    conv.progress_report_callback = report
    dest = standin.path("out.vorn")
    standin.plan(["dest", "partial"], ["progress", [1]], ["wait", standin.path("go")], ["result", ["ok"]])
    converter_error(conv.convert("raw", dest, False), "Cancelled.")
    assert seen == ["Already converting."]
    assert conv._ZemConverter__process.returncode not in (0, None)  # killed
    assert Path(dest).read_text() == "partial"
    # The converter takes the next conversion.
    conv.progress_report_callback = None
    standin.plan(["result", ["ok"]])
    assert outcome(conv.convert("raw", dest, False)) == "ok\r\n"


def test_a_callback_that_raises_outside_the_exception_family_ends_the_run_with_it(conv, standin):
    def interrupt(v):
        raise KeyboardInterrupt

    conv.progress_report_callback = interrupt
    dest = standin.path("out.vorn")
    standin.plan(["dest", "partial"], ["progress", [1]], ["wait", standin.path("go")])
    assert type(outcome(conv.convert("raw", dest, False))) is KeyboardInterrupt
    assert conv._ZemConverter__process.returncode not in (0, None)  # killed by the clean-up
    assert Path(dest).read_text() == "partial"  # not an interrupted reading: kept
    assert conv._ZemConverter__is_converting is False and conv._ZemConverter__executor is None


# --------------------------------------------------------------------------- failures of a run


def test_standard_error_fails_the_run_and_removes_nothing(conv, standin):
    dest = standin.path("out.vorn")
    standin.plan(["dest", "written"], ["result", ["ok"]], ["err", "first\r\nsecond\r\n"])
    e = converter_error(conv.convert("raw", dest, False), "first\r\n" + os.linesep + "second\r\n")
    assert e.__cause__ is None
    assert Path(dest).read_text() == "written"
    assert conv._ZemConverter__process.returncode == 0  # ended by itself, not killed
    assert conv._ZemConverter__conversion_result == "ok\r\n"  # built, but not delivered


def test_a_blank_line_on_standard_error_is_a_failure(conv, standin):
    standin.plan(["err", "\r\n"])
    converter_error(conv.convert("raw", "out.vorn", False), "\r\n")


def test_a_non_zero_exit_without_error_text_is_success(conv, standin):
    standin.plan(["result", ["converted"]], ["exit", 3])
    assert outcome(conv.convert("raw", "out.vorn", False)) == "converted\r\n"
    assert conv._ZemConverter__process.returncode == 3


@pytest.mark.parametrize("existed, overwrite, removed", [(False, False, True), (True, True, True), (True, False, False)])
def test_undecodable_output_kills_the_child_and_removes_its_partial_output(
    conv, standin, monkeypatch, existed, overwrite, removed
):
    dest = Path(standin.path("out.vorn"))
    if existed:
        dest.write_text("the caller's earlier file")
    removals = []
    real_remove = os.remove
    monkeypatch.setattr(os, "remove", lambda p: (removals.append(p), real_remove(p)))
    standin.plan(["dest", "partial"], ["out_hex", "ff0d0a"], ["wait", standin.path("never")])
    e = converter_error(conv.convert("raw", str(dest), overwrite), UTF8_FAULT)
    assert isinstance(e.__cause__, UnicodeDecodeError)
    assert conv._ZemConverter__process.returncode == -9  # killed
    assert dest.exists() is not removed
    assert removals == ([str(dest)] if removed else [])
    assert conv._ZemConverter__is_converting is False and conv._ZemConverter__executor is None


def test_removal_of_an_output_that_never_appeared_gives_up_after_100_attempts(conv, standin, monkeypatch):
    removals, pauses = [], []
    real_remove = os.remove
    monkeypatch.setattr(os, "remove", lambda p: (removals.append(p), real_remove(p)))
    monkeypatch.setattr(time, "sleep", pauses.append)
    standin.plan(["out_hex", "ff0a"], ["wait", standin.path("never")])
    converter_error(conv.convert("raw", standin.path("out.vorn"), False), UTF8_FAULT)
    assert len(removals) == 100 and pauses == [0.1] * 100


def test_undecodable_error_text_after_the_child_ended_removes_nothing(conv, standin, monkeypatch):
    removals = []
    monkeypatch.setattr(os, "remove", removals.append)
    dest = standin.path("out.vorn")
    standin.plan(["dest", "complete"], ["err_hex", "ff0a"])
    converter_error(conv.convert("raw", dest, False), UTF8_FAULT)
    assert Path(dest).read_text() == "complete" and removals == []
    assert conv._ZemConverter__process.returncode == 0


def test_a_destination_that_begins_with_a_dash_is_removed_under_the_name_given_to_the_child(
    conv, standin, monkeypatch
):
    monkeypatch.chdir(standin.dir)
    standin.plan(["dest", "partial"], ["out_hex", "ff0a"], ["wait", standin.path("never")])
    converter_error(conv.convert("raw", "-out.vorn", False), UTF8_FAULT)
    assert standin.argv()[-1] == "./-out.vorn"
    assert not (standin.dir / "-out.vorn").exists()


@pytest.mark.parametrize("path_value", ["empty directory", ""])
def test_a_missing_program_fails_the_future_and_keeps_the_pool(conv, standin, monkeypatch, path_value):
    monkeypatch.chdir(standin.dir)
    if path_value:
        empty = standin.dir / "empty"
        empty.mkdir()
        path_value = str(empty)
    monkeypatch.setenv("PATH", path_value)
    e = converter_error(conv.convert("raw", "out.vorn", False), MISSING + "https://vorn-sdk.example.org/download")
    assert isinstance(e.__cause__, FileNotFoundError)
    assert conv._ZemConverter__is_converting is False
    pool = conv._ZemConverter__executor
    assert isinstance(pool, concurrent.futures.ThreadPoolExecutor)
    # The next conversion is accepted and runs on the pool that was kept.
    monkeypatch.setenv("PATH", str(standin.bin))
    standin.plan(["result", ["ok"]])
    future = conv.convert("raw", "out.vorn", False)
    assert conv._ZemConverter__executor is pool
    assert outcome(future) == "ok\r\n"
    assert conv._ZemConverter__executor is None


def test_other_start_failures_reach_the_future_unchanged(conv, standin, monkeypatch):
    standin.program.chmod(0o644)  # found, but cannot be run
    assert type(outcome(conv.convert("raw", "out.vorn", False))) is PermissionError
    failure = OSError(28, "No space left on device")

    def no_temporary_file(*args, **kwargs):
        raise failure

    monkeypatch.setattr(tempfile, "TemporaryFile", no_temporary_file)
    assert outcome(conv.convert("raw", "out.vorn", False)) is failure
    assert conv._ZemConverter__is_converting is False
    conv._ZemConverter__executor.shutdown()  # kept for a next conversion that does not come


@pytest.mark.parametrize("dest", [None, "out\0.vorn"])
def test_a_destination_the_child_start_refuses_fails_the_run_and_leaves_the_converter_ready(conv, standin, dest):
    argv = ["zemc.exe", "raw", "--background", "--vorn-protocol-version", "1", "-dest", dest]
    with pytest.raises(Exception) as refused:
        subprocess.Popen(argv, stdout=subprocess.PIPE)
    e = outcome(conv.convert("raw", dest, False))
    assert type(e) is type(refused.value) and str(e) == str(refused.value)
    assert conv._ZemConverter__is_converting is False
    standin.plan(["result", ["next"]])
    assert outcome(conv.convert("raw", "out.vorn", False)) == "next\r\n"


# --------------------------------------------------------------------------- busy and cancelled


def test_convert_while_converting_is_refused_at_once(conv, standin):
    standin.plan(["touch", standin.path("ready")], ["wait", standin.path("go")], ["result", ["done"]])
    future = conv.convert("raw", "out.vorn", False)
    standin.wait_for("ready")
    with pytest.raises(ZemConverterException) as e:
        conv.convert("other", "other.vorn", False)
    assert str(e.value) == "Already converting."
    options = conv.convert_options
    conv.convert_options = None  # the option checks come first
    with pytest.raises(Exception, match=r"^convert_options is null\.$"):
        conv.convert("other", "other.vorn", False)
    conv.convert_options = options
    assert conv._ZemConverter__is_converting is True
    standin.release("go")
    assert outcome(future) == "done\r\n"
    assert conv._ZemConverter__is_converting is False


@pytest.fixture
def fast_thread_switching():
    """Threads switch after every few instructions, so races show quickly."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_of_simultaneous_converts_exactly_one_starts(conv, standin, fast_thread_switching):
    standin.plan(["touch", standin.path("ready")], ["wait", standin.path("go")], ["result", ["done"]])
    try:
        for _ in range(3):
            barrier = threading.Barrier(8)
            outcomes = [None] * 8

            def start(i):
                barrier.wait(TIMEOUT)
                try:
                    outcomes[i] = conv.convert("raw", "out.vorn", False)
                except Exception as e:  # noqa: BLE001 - the outcome is what is tested
                    outcomes[i] = e

            threads = [threading.Thread(target=start, args=(i,)) for i in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(TIMEOUT)
            started = [o for o in outcomes if isinstance(o, concurrent.futures.Future)]
            refused = [o for o in outcomes if not isinstance(o, concurrent.futures.Future)]
            assert len(started) == 1, outcomes
            assert [(type(e), str(e)) for e in refused] == [(ZemConverterException, "Already converting.")] * 7
            # The one run is the converter's: cancel reaches it.
            conv.cancel()
            converter_error(started[0], "Cancelled.")
    finally:
        standin.release("go")  # runs that cancel could not reach end


def test_cancel_racing_convert_never_fails_the_start(conv, standin, fast_thread_switching):
    standin.plan(["result", ["done"]])
    futures, failures = [], []
    stop = threading.Event()

    def converting():
        while not stop.is_set():
            try:
                futures.append(conv.convert("raw", "out.vorn", False))
            except ZemConverterException as e:
                if str(e) != "Already converting.":
                    failures.append(e)
            except Exception as e:  # noqa: BLE001 - every other failure is the fault
                failures.append(e)

    def cancelling():
        while not stop.is_set():
            conv.cancel()

    threads = [threading.Thread(target=converting), threading.Thread(target=cancelling)]
    for t in threads:
        t.start()
    real_sleep(1.0)
    stop.set()
    for t in threads:
        t.join(TIMEOUT)
    assert failures == []
    assert futures
    for future in futures:
        e = outcome(future)
        assert e == "done\r\n" or isinstance(e, concurrent.futures.CancelledError) or (
            type(e) is ZemConverterException and str(e) == "Cancelled."
        ), repr(e)
    assert conv._ZemConverter__is_converting is False


def test_cancel_while_the_child_runs(conv, standin):
    dest = standin.path("out.vorn")
    standin.plan(
        ["dest", "partial"],
        ["err", "a warning\r\n"],
        ["touch", standin.path("ready")],
        ["wait", standin.path("never")],
    )
    future = conv.convert("raw", dest, False)
    standin.wait_for("ready")
    assert conv.cancel() is None
    assert conv._ZemConverter__is_cancelled is True and conv._ZemConverter__is_converting is False
    assert conv._ZemConverter__executor is None
    assert conv.cancel() is None  # a second cancel does nothing
    converter_error(future, "Cancelled.")
    assert Path(dest).read_text() == "partial"  # left as the child wrote it
    assert conv._ZemConverter__process.returncode == -9
    assert conv._ZemConverter__is_cancelled is False


def test_cancel_before_the_pool_begins_the_run_cancels_the_future(conv, standin, monkeypatch):
    gates = []
    real_pool = concurrent.futures.ThreadPoolExecutor

    class BusyPool(concurrent.futures.ThreadPoolExecutor):
        """A pool whose worker is held by earlier work."""

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            gates.append(threading.Event())
            self.submit(gates[-1].wait, TIMEOUT)

    monkeypatch.setattr(converter_module, "ThreadPoolExecutor", BusyPool)
    future = conv.convert("raw", "out.vorn", False)
    conv.cancel()
    assert future.cancelled()
    with pytest.raises(concurrent.futures.CancelledError):
        future.result(TIMEOUT)
    gates[0].set()
    assert not standin.argv_file.exists()
    # The converter stays in its cancelled state until the next conversion.
    assert conv._ZemConverter__is_cancelled is True and conv._ZemConverter__is_converting is False
    monkeypatch.setattr(converter_module, "ThreadPoolExecutor", real_pool)
    standin.plan(["result", ["next"]])
    future = conv.convert("raw", "out.vorn", False)
    assert conv._ZemConverter__is_cancelled is False
    assert outcome(future) == "next\r\n"


def test_cancel_after_the_run_began_but_before_the_child_started_prevents_the_start(conv, standin, monkeypatch):
    entered, proceed = threading.Event(), threading.Event()

    def slow_temporary_file(*args, **kwargs):
        entered.set()
        proceed.wait(TIMEOUT)
        return real_temporary_file(*args, **kwargs)

    monkeypatch.setattr(tempfile, "TemporaryFile", slow_temporary_file)
    future = conv.convert("raw", "out.vorn", False)
    assert entered.wait(TIMEOUT)
    conv.cancel()
    proceed.set()
    converter_error(future, "Cancelled.")
    assert not standin.argv_file.exists()  # never started
    assert conv._ZemConverter__process is None
    assert conv._ZemConverter__is_cancelled is False


def test_cancel_while_the_child_is_being_started_kills_it_once_started(conv, standin, monkeypatch):
    started, proceed = threading.Event(), threading.Event()

    class SlowPopen(subprocess.Popen):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            started.set()
            proceed.wait(TIMEOUT)

    monkeypatch.setattr(subprocess, "Popen", SlowPopen)
    standin.plan(["wait", standin.path("never")])
    future = conv.convert("raw", "out.vorn", False)
    assert started.wait(TIMEOUT)
    conv.cancel()  # the child exists but is not known to the converter yet
    proceed.set()
    converter_error(future, "Cancelled.")
    assert conv._ZemConverter__process.returncode == -9


def test_cancel_after_the_child_ended_but_before_the_run_finished(conv, standin):
    def cancel_once_the_child_has_ended(value):
        conv._ZemConverter__process.wait(TIMEOUT)
        conv.cancel()

    conv.progress_report_callback = cancel_once_the_child_has_ended
    dest = standin.path("out.vorn")
    standin.plan(["dest", "complete"], ["progress", [50]], ["result", ["done"]])
    converter_error(conv.convert("raw", dest, False), "Cancelled.")
    assert Path(dest).read_text() == "complete"
    assert conv._ZemConverter__process.returncode == 0


def test_cancel_after_the_run_ended_does_nothing(conv, standin):
    standin.plan(["result", ["done"]])
    future = conv.convert("raw", "out.vorn", False)
    assert outcome(future) == "done\r\n"
    conv.cancel()
    assert future.result() == "done\r\n"
    assert conv._ZemConverter__is_cancelled is False


class HeldStderrFile:
    """A temporary file whose rewind waits for a gate: holds a run between
    the end of its output and the rest of its work."""

    def __init__(self, gate):
        self.file = real_temporary_file()
        self.gate = gate

    def fileno(self):
        return self.file.fileno()

    def seek(self, *args):
        self.gate.wait(TIMEOUT)
        return self.file.seek(*args)

    def __getattr__(self, name):
        return getattr(self.file, name)


def test_a_conversion_started_while_a_cancelled_run_finishes_keeps_its_own_state(conv, standin, monkeypatch):
    gate = threading.Event()
    made = []

    def temporary_file(*args, **kwargs):
        made.append(None)
        return HeldStderrFile(gate) if len(made) == 1 else real_temporary_file(*args, **kwargs)

    monkeypatch.setattr(tempfile, "TemporaryFile", temporary_file)
    standin.plan(["result", ["old"]], ["touch", standin.path("old ready")], ["wait", standin.path("never")])
    old = conv.convert("raw", "old.vorn", False)
    standin.wait_for("old ready")
    conv.cancel()  # the old run is now held after its output ended

    standin.plan(["touch", standin.path("new ready")], ["wait", standin.path("go")], ["result", ["new"]])
    new = conv.convert("raw", "new.vorn", False)
    standin.wait_for("new ready")
    new_child, new_pool = conv._ZemConverter__process, conv._ZemConverter__executor

    gate.set()
    # The old run reports its cancellation, not its result ...
    converter_error(old, "Cancelled.")
    # ... and its clean-up left the new run's flags, child and pool alone.
    assert conv._ZemConverter__is_converting is True and conv._ZemConverter__is_cancelled is False
    assert conv._ZemConverter__process is new_child and new_child.poll() is None
    assert conv._ZemConverter__executor is new_pool and not new_pool._shutdown
    standin.release("go")
    assert outcome(new) == "new\r\n"


def test_a_conversion_started_while_the_previous_run_cleans_up_gets_its_own_pool(conv, standin, monkeypatch):
    in_cleanup, gate = threading.Event(), threading.Event()

    def pause(seconds):
        if not in_cleanup.is_set():
            in_cleanup.set()
            gate.wait(TIMEOUT)

    monkeypatch.setattr(time, "sleep", pause)
    standin.plan(["out_hex", "ff0a"], ["wait", standin.path("never")])
    first = conv.convert("raw", standin.path("first.vorn"), False)
    assert in_cleanup.wait(TIMEOUT)  # removing an output that never appeared
    assert conv._ZemConverter__is_converting is False
    standin.plan(["result", ["second"]])
    second = conv.convert("raw", standin.path("second.vorn"), False)
    assert outcome(second) == "second\r\n"
    gate.set()
    converter_error(first, UTF8_FAULT)


@pytest.mark.parametrize("how", ["cancel", "undecodable output"])
def test_killing_a_child_that_ended_meanwhile_is_not_a_failure(conv, standin, monkeypatch, how):
    class EndsBeforeTheKill(subprocess.Popen):
        def kill(self):
            super().kill()
            self.wait()
            raise ProcessLookupError(3, "No such process")

    monkeypatch.setattr(subprocess, "Popen", EndsBeforeTheKill)
    if how == "cancel":
        standin.plan(["touch", standin.path("ready")], ["wait", standin.path("never")])
        future = conv.convert("raw", "out.vorn", False)
        standin.wait_for("ready")
        assert conv.cancel() is None
        converter_error(future, "Cancelled.")
    else:
        monkeypatch.setattr(time, "sleep", lambda s: None)
        standin.plan(["out_hex", "ff0a"], ["wait", standin.path("never")])
        converter_error(conv.convert("raw", standin.path("out.vorn"), False), UTF8_FAULT)


def test_a_child_that_closes_its_output_early_is_awaited_without_polling(conv, standin, monkeypatch):
    polls = []

    class CountingPopen(subprocess.Popen):
        def poll(self):
            polls.append(None)
            return super().poll()

    monkeypatch.setattr(subprocess, "Popen", CountingPopen)
    standin.plan(
        ["result", ["written before closing"]],
        ["close_out", None],
        ["touch", standin.path("closed")],
        ["wait", standin.path("go")],
        ["exit", 0],
    )
    future = conv.convert("raw", "out.vorn", False)
    standin.wait_for("closed")
    real_sleep(0.2)
    assert not future.done()
    standin.release("go")
    assert outcome(future) == "written before closing\r\n"
    assert len(polls) <= 2


@pytest.mark.parametrize("minor, expected", [(None, {"wait": False, "cancel_futures": True}), (8, {"wait": False})])
def test_the_pool_is_made_per_conversion_and_shut_down_without_waiting(conv, standin, monkeypatch, minor, expected):
    made, shutdowns = [], []

    class RecordingPool(concurrent.futures.ThreadPoolExecutor):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

        def shutdown(self, *args, **kwargs):
            shutdowns.append((args, kwargs))
            super().shutdown(*args, **kwargs)

    monkeypatch.setattr(converter_module, "ThreadPoolExecutor", RecordingPool)
    if minor is not None:

        class OldVersion(tuple):
            pass

        old = OldVersion((3, minor, 0, "final", 0))
        old.minor = minor
        monkeypatch.setattr(sys, "version_info", old)
    for n in range(2):
        future = conv.convert("raw", "out.vorn", False)
        assert isinstance(conv._ZemConverter__executor, RecordingPool)
        assert outcome(future) == ""
        assert conv._ZemConverter__executor is None
    assert made == [((1,), {})] * 2
    assert shutdowns == [((), expected)] * 2


@pytest.mark.parametrize(
    "name, service",
    [
        ("ThreadPoolExecutor", concurrent.futures.ThreadPoolExecutor),
        ("os", os),
        ("subprocess", subprocess),
        ("sys", sys),
        ("tempfile", tempfile),
        ("time", time),
    ],
)
def test_the_services_stand_in_the_module_namespace(name, service):
    assert getattr(converter_module, name) is service


@pytest.mark.parametrize("replaced", ["subprocess", "subprocess.Popen"])
def test_a_process_service_replaced_in_the_module_namespace_is_used_by_the_next_run(conv, standin, monkeypatch, replaced):
    standin.plan(["result", ["ok"]])
    assert outcome(conv.convert("raw", "out.vorn", False)) == "ok\r\n"
    started = []

    class RecordingPopen(subprocess.Popen):
        def __init__(self, args, **kwargs):
            started.append(list(args))
            super().__init__(args, **kwargs)

    if replaced == "subprocess":
        monkeypatch.setattr(
            converter_module, "subprocess", types.SimpleNamespace(Popen=RecordingPopen, PIPE=subprocess.PIPE)
        )
    else:
        monkeypatch.setattr(converter_module.subprocess, "Popen", RecordingPopen)
    assert outcome(conv.convert("raw", "out.vorn", False)) == "ok\r\n"
    assert started == [["zemc.exe", "raw", "--background", "--vorn-protocol-version", "1", "-dest", "out.vorn"]]


def test_services_replaced_in_the_module_namespace_are_used(conv, standin, monkeypatch):
    with monkeypatch.context() as m:
        m.setattr(converter_module, "sys", types.SimpleNamespace(platform="win32"))
        ZemConverter()  # the platform is read through the module's name
    monkeypatch.setattr(converter_module, "os", types.SimpleNamespace(linesep="|", path=os.path, remove=os.remove))
    standin.plan(["result", ["a", "b"]])
    assert outcome(conv.convert("raw", "out.vorn", False)) == "a\r\n|b\r\n"
    failure = OSError(28, "No space left on device")

    def no_temporary_file():
        raise failure

    monkeypatch.setattr(converter_module, "tempfile", types.SimpleNamespace(TemporaryFile=no_temporary_file))
    assert outcome(conv.convert("raw", "out.vorn", False)) is failure
    conv._ZemConverter__executor.shutdown()  # kept for a next conversion that does not come


def test_the_module_loads_only_common_and_exception_of_the_package():
    code = (
        "import sys, vorn_data_access.converter; "
        "print(sorted(m for m in sys.modules if m.startswith('vorn_data_access')))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(
        ["vorn_data_access", "vorn_data_access.common", "vorn_data_access.converter", "vorn_data_access.exception"]
    )


# --------------------------------------------------------------------------- interpreter shutdown

EXIT_WITH_A_CONVERSION_RUNNING = """
import signal, sys, threading
# Ctrl-C raises KeyboardInterrupt, as in a terminal, even when the test run
# was started in the background (which ignores SIGINT for its children).
signal.signal(signal.SIGINT, signal.default_int_handler)
from vorn_data_access.converter import ZemConverter
platform, sys.platform = sys.platform, "win32"
conv = ZemConverter()
sys.platform = platform
future = conv.convert("src", sys.argv[1], False)
# Runs first at shutdown, before the interpreter waits for the conversion.
threading._register_atexit(lambda: open(sys.argv[2], "w").close())
"""


def processes_naming(text):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


@pytest.mark.parametrize("interrupted", [False, True])
def test_interpreter_exit_awaits_a_running_conversion_and_ctrl_c_there_cancels_it(standin, interrupted):
    # Ctrl-C while the interpreter waits at exit must not leave the worker
    # inside a run while the interpreter is torn down (it crashed when the
    # child then wrote or ended), nor leave the child running.
    dest = standin.path("out.vorn")
    standin.plan(["progress", [1]], ["wait", standin.path("go")], ["dest", "done"], ["result", ["ok"]])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    shutdown = standin.path("shutdown")
    proc = subprocess.Popen(
        [sys.executable, "-c", EXIT_WITH_A_CONVERSION_RUNNING, dest, shutdown],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        standin.wait_for("shutdown")
        real_sleep(0.2)
        assert proc.poll() is None  # still waiting for the conversion
        if interrupted:
            proc.send_signal(2)
        else:
            standin.release("go")
        _, err = proc.communicate(timeout=TIMEOUT)
    finally:
        standin.release("go")  # never leave a stand-in waiting
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert "Fatal Python error" not in err and "leaked" not in err
    assert processes_naming(dest) == []
    assert Path(dest).exists() is not interrupted


# --------------------------------------------------------------------------- cleared by the collector
# The collector clears the objects of an unreachable cycle in any order, and a
# finaliser of the same collection may take one back and use it. A field the
# clear emptied raises ReferenceError: it neither reads as never assigned
# (the class-wide default) nor reaches a state or the program's options.


@pytest.mark.parametrize("assigned", [False, True])
@pytest.mark.parametrize("cls, name, default", PRIVATE_FIELDS)
def test_a_cleared_option_reads_neither_its_value_nor_the_class_wide_default(cls, name, default, assigned):
    private = f"_{cls.__name__}__{name}"
    options = cls()
    if assigned:
        setattr(options, name, own_value(default))
    clear(options)
    reads = {"property": lambda: getattr(options, name), "private name": lambda: getattr(options, private),
             "state": options.__getstate__, "reduce": options.__reduce__,
             **{how: (lambda how=how: COPIES[how](options)) for how in COPIES}}
    assert [what for what, read in reads.items() if not raises_cleared(read)] == []
    # Assigned again, the field reads what it was given; dropped, the class-wide default.
    value = own_value(default)
    setattr(options, name, value)
    assert getattr(options, name) is value
    delattr(options, private)
    assert getattr(options, name) is vars(cls)[private]


@pytest.mark.parametrize("dotted", ["", "qual_options", "quan_options", "manufacturer_options",
                                    "manufacturer_options.waters_options", "manufacturer_options.shimadzu_options",
                                    "additional_options"])
def test_a_cleared_options_object_fails_the_argument_list_and_starts_nothing(conv, dotted):
    clear(dotted_get(conv.convert_options, dotted) if dotted else conv.convert_options)
    arrays = []
    assert raises_cleared(lambda: conv._ZemConverter__add_option_string(arrays, True))
    assert arrays == []
    assert raises_cleared(lambda: conv.convert("raw", "out.vorn", True))
    assert conv._ZemConverter__executor is None and conv._ZemConverter__is_converting is False


class Recorded:
    """Stands in for the services a conversion would use, and records each use."""

    def __init__(self, monkeypatch):
        self.uses = []
        monkeypatch.setattr(converter_module, "ThreadPoolExecutor", lambda *a: self.uses.append("pool"))
        monkeypatch.setattr(converter_module, "subprocess",
                            types.SimpleNamespace(Popen=lambda *a, **k: self.uses.append("child"), PIPE=-1))
        monkeypatch.setattr(converter_module, "tempfile",
                            types.SimpleNamespace(TemporaryFile=lambda: self.uses.append("file")))

    def path(self, name):
        """A path object that records it was used."""
        recorded = self

        class Path:
            def __fspath__(self):
                recorded.uses.append(name)
                return name

        return Path()


@pytest.mark.parametrize("given_again", [False, True])
def test_a_cleared_converter_reads_no_field_and_starts_nothing(make_converter, monkeypatch, given_again):
    conv = make_converter()
    clear(conv)
    if given_again:
        # Its options and callback assigned again, the pool and child it held
        # are still unknown: it stays unable to convert.
        conv.convert_options = fresh_options()
        conv.progress_report_callback = None
    else:
        reads = {"convert_options": lambda: conv.convert_options,
                 "progress_report_callback": lambda: conv.progress_report_callback,
                 **{name: (lambda name=name: getattr(conv, f"_ZemConverter__{name}"))
                    for name in ("executor", "process", "conversion_result", "convert_options",
                                 "progress_report_callback")}}
        assert [what for what, read in reads.items() if not raises_cleared(read)] == []
    recorded = Recorded(monkeypatch)
    source, dest = recorded.path("source"), recorded.path("dest")
    calls = {"convert": lambda: conv.convert([source], dest, False),
             "convert by keyword": lambda: conv.convert(source_file_paths=[source], destination_file_path=dest,
                                                        overwrite=True),
             "start": lambda: conv._ZemConverter__convert(["raw"], "out.vorn"),
             "run here": lambda: conv._ZemConverter__execute(["zemc.exe", "raw"], "out.vorn")}
    assert [what for what, call in calls.items() if not raises_cleared(call)] == []
    assert recorded.uses == []
    assert conv._ZemConverter__is_converting is False and conv.cancel() is None


# --------------------------------------------------------------------------- memory exhaustion

START_WITHOUT_MEMORY = """
import concurrent.futures, sys, _testcapi
import vorn_data_access.converter as converter

class IdlePool:
    \"\"\"Takes the run and never begins it: only the start is measured.\"\"\"
    def __init__(self, workers):
        pass
    def submit(self, fn, *args):
        return concurrent.futures.Future()
    def shutdown(self, **kwargs):
        pass

converter.ThreadPoolExecutor = concurrent.futures.ThreadPoolExecutor = IdlePool
platform, sys.platform = sys.platform, "win32"
conv = converter.ZemConverter()
sys.platform = platform
for n in range(5000):
    _testcapi.set_nomemory(n, 0)
    try:
        future = conv.convert(["a", "b"], "out.vorn", True)
    except MemoryError:
        _testcapi.remove_mem_hooks()
        assert not conv._ZemConverter__is_converting, n
        continue
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        sys.exit("allocation %d: %s: %s" % (n, type(e).__name__, e))
    _testcapi.remove_mem_hooks()
    break
else:
    sys.exit("the start never succeeded")
conv.cancel()
print("ok", n)
"""


def test_a_start_without_memory_raises_memory_error_and_leaves_the_converter_idle():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run(
        [sys.executable, "-c", START_WITHOUT_MEMORY], env=env, capture_output=True, text=True, timeout=TIMEOUT
    )
    assert proc.returncode == 0 and proc.stdout.startswith("ok"), proc.stdout + proc.stderr
