"""__setstate__ of the value classes changes all or nothing: a state that
fails anywhere (its fields, the names it puts into the instance's __dict__,
its slot values) raises and leaves the object's fields, __dict__ and slots
as they were. (tests/allocfail.py sweeps the same with every
allocation failing in turn.) And a state never carries the cleared mark."""

import pytest

from clearedutil import CLEARED, clear
from copyutil import holdings, holdings_roles, same_holdings
from vorn_data_access.common import ValueRange
from vorn_data_access.converter import ConvertOptions, QualOptions
from vorn_data_access.qual import AcquisitionCondition, ChromatogramFilterOption


class ExtendedCondition(AcquisitionCondition):
    __slots__ = ("__dict__", "tag", "note")


class ExtendedFilterOption(ChromatogramFilterOption):
    __slots__ = ("__dict__", "tag", "note")


class ExtendedQualOptions(QualOptions):
    __slots__ = ("__dict__", "tag", "note")


class SlottedCondition(AcquisitionCondition):
    __slots__ = ("tag", "note")


class SlottedQualOptions(QualOptions):
    __slots__ = ("tag", "note")


class GuardedCondition(ExtendedCondition):
    """Its `note` slot goes through a property whose setter stores the value
    and then refuses it."""

    @property
    def note(self):
        return ExtendedCondition.note.__get__(self)

    @note.setter
    def note(self, value):
        ExtendedCondition.note.__set__(self, value)
        raise Refused("note refused")

    @note.deleter
    def note(self):
        ExtendedCondition.note.__delete__(self)


class Refused(Exception):
    pass


class BadKey:
    """A key whose hash raises, once the state that holds it is made."""

    def __init__(self):
        self.hashed = False

    def __hash__(self):
        if self.hashed:
            raise Refused("no hash")
        self.hashed = True
        return 1


class CollidingKey:
    """A key that hashes as "kept" does and refuses to be compared."""

    def __hash__(self):
        return hash("kept")

    def __eq__(self, other):
        raise Refused("no comparison")


def made(cls):
    obj = {ExtendedCondition: lambda: ExtendedCondition(None), GuardedCondition: lambda: GuardedCondition(None),
           ExtendedFilterOption: lambda: ExtendedFilterOption(None, ValueRange(1.0, 2.0)),
           ExtendedQualOptions: ExtendedQualOptions, SlottedCondition: lambda: SlottedCondition(None),
           SlottedQualOptions: SlottedQualOptions}[cls]()
    if hasattr(obj, "__dict__"):
        obj.kept, obj.replaced = ["kept"], ["replaced"]
    obj.tag = ["tag"]
    if isinstance(obj, QualOptions):
        obj.keep_profile_spectra = ["own"]
    return obj


def first_field(obj):
    base = next(c for c in type(obj).__mro__ if c.__module__.startswith("vorn_data_access"))
    return sorted(n for n in dir(base) if n.startswith(f"_{base.__name__}__"))[0]


# Each state names a field first (so that a field changed too early shows),
# then fails in what follows: its other names or its slot values.
HOSTILE = {
    "a slot name that is not a str": (lambda f: ({f: ["new"], "added": ["new"]}, {"tag": ["new"], 5: ["new"]}),
                                      TypeError),
    "a key whose hash raises": (lambda f: ({f: ["new"], BadKey(): ["new"]}, None), Refused),
    "slot values that are not a dict": (lambda f: ({f: ["new"], "added": ["new"]}, [("tag", ["new"])]), TypeError),
    "a key whose hash raises after valid ones": (
        lambda f: ({f: ["new"], "a": ["new"], "b": ["new"], "replaced": ["new"], "c": ["new"], "d": ["new"],
                    "e": ["new"], BadKey(): ["new"]}, {"tag": ["new"]}), Refused),
    "a key the dict cannot compare": (lambda f: ({f: ["new"], "added": ["new"], CollidingKey(): ["new"]}, None),
                                      Refused),
}


@pytest.mark.parametrize("cls", [ExtendedCondition, ExtendedFilterOption, ExtendedQualOptions])
@pytest.mark.parametrize("case", HOSTILE)
def test_a_state_failing_after_its_fields_changes_nothing(cls, case):
    make_state, error = HOSTILE[case]
    obj = made(cls)
    before = holdings(obj)
    with pytest.raises(error):
        obj.__setstate__(make_state(first_field(obj)))
    assert same_holdings(holdings(obj), before), holdings_roles(holdings(obj), before, [])


# Without a __dict__, a slot name that names no slot has nowhere to go.
@pytest.mark.parametrize("cls", [SlottedCondition, SlottedQualOptions])
@pytest.mark.parametrize("slots", [{"tag": ["new"], "nope": ["new"]}, {"tag": ["new"], "__module__": "elsewhere"}],
                         ids=["an unknown slot name", "a class attribute that is no slot"])
def test_a_slot_name_an_object_cannot_take_changes_nothing(cls, slots):
    obj = made(cls)
    before = holdings(obj)
    with pytest.raises(AttributeError):
        obj.__setstate__(({first_field(obj): ["new"]}, slots))
    assert same_holdings(holdings(obj), before), holdings_roles(holdings(obj), before, [])


def test_a_slot_setter_that_fails_has_every_slot_and_the_dict_given_back():
    obj = made(GuardedCondition)
    before = holdings(obj)
    new = [["field"], ["added"], ["tag"], ["note"]]
    with pytest.raises(Refused):
        obj.__setstate__(({first_field(obj): new[0], "added": new[1]}, {"tag": new[2], "note": new[3]}))
    assert same_holdings(holdings(obj), before), holdings_roles(holdings(obj), before, new)
    assert not hasattr(obj, "note")
    # The failing setter first: its own slot is emptied again.
    with pytest.raises(Refused):
        obj.__setstate__(({}, {"note": new[3], "tag": new[2]}))
    assert same_holdings(holdings(obj), before)


@pytest.mark.parametrize("cls", [ExtendedCondition, ExtendedFilterOption, ExtendedQualOptions])
def test_a_state_taken_whole_keeps_other_entries_of_the_dict(cls):
    obj = made(cls)
    before = holdings(obj)
    new = [["field"], ["replaced"], ["added"], ["tag"], ["note"]]
    field = first_field(obj)
    # A slot value under a name that is no slot goes into the __dict__, as
    # setattr() puts it there.
    obj.__setstate__(({field: new[0], "replaced": new[1]}, {"tag": new[3], "note": new[4], "added": new[2]}))
    roles = {(kind, name): role for kind, name, role in holdings_roles(holdings(obj), before, new)}
    assert roles[("own", field)] == "given"
    assert (roles[("item", "kept")], roles[("item", "replaced")], roles[("item", "added")]) == \
        ("before", "given", "given")
    assert (roles[("slot", "tag")], roles[("slot", "note")]) == ("given", "given")
    assert list(obj.__dict__) == ["kept", "replaced", "added"]


@pytest.mark.parametrize("cls", [QualOptions, ConvertOptions, ExtendedQualOptions])
def test_an_object_the_collector_cleared_hands_out_no_state(cls):
    obj = cls()
    clear(obj)
    for method in (obj.__getstate__, obj.__reduce__):
        with pytest.raises(ReferenceError, match=CLEARED):
            method()
