import enum
import pickle

import pytest

from vorn_data_access import exception
from vorn_data_access._internal import _enum
from vorn_data_access._internal._enum import (
    DetectorTypes,
    TripleQScanTypes,
    VendorSpecificAdditionalConditionTypes,
    VornSymbols,
)

GAPS = [5, 8, 9, 11, 12, 17, 18, 19, 24, 25, 38, 39, 44, 48, 49]


def test_symbols_are_the_format_numbers_in_order():
    values = [m.value for m in VornSymbols]
    assert values == sorted(set(range(57)) - set(GAPS))
    assert len(VornSymbols) == 42
    assert list(VornSymbols)[0] is VornSymbols.NONE
    assert list(VornSymbols)[-1] is VornSymbols.SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION
    assert VornSymbols(13) is VornSymbols.BEGIN_OF_SPECTRUM
    assert VornSymbols(22) is VornSymbols.BEGIN_OF_MEASUREMENT_DESCRIPTION
    assert VornSymbols(56).name == "SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION"


@pytest.mark.parametrize(
    "cls, members",
    [
        (DetectorTypes, [("NA", 0), ("MS", 1), ("DAD", 2), ("ANALOG", 3)]),
        (
            VendorSpecificAdditionalConditionTypes,
            [
                ("AGILENT_MASS_HUNTER", 0),
                ("SCIEX_ANALYST", 1),
                ("SHIMADZU_IO_MODULE", 2),
                ("THERMO_FISHER_RAW_FILE_READER", 3),
                ("WATERS_MASS_LYNX", 4),
            ],
        ),
        (TripleQScanTypes, [("PRECURSOR", 0), ("PRODUCT", 1), ("NEUTRAL_LOSS", 2), ("NEUTRAL_GAIN", 3)]),
    ],
)
def test_small_enumerations(cls, members):
    assert [(m.name, m.value) for m in cls] == members
    assert cls.__module__ == "vorn_data_access._internal._enum"
    assert cls.__qualname__ == cls.__name__
    assert cls.__bases__ == (enum.Enum,)


@pytest.mark.parametrize(
    "cls, value",
    [(VornSymbols, v) for v in (5, 44, 57, -1)] + [(DetectorTypes, 4), (TripleQScanTypes, 4)],
)
def test_unknown_value_raises_value_error(cls, value):
    with pytest.raises(ValueError):
        cls(value)


def test_members_are_distinct_objects_not_ints():
    zeros = [DetectorTypes.NA, VendorSpecificAdditionalConditionTypes.AGILENT_MASS_HUNTER,
             TripleQScanTypes.PRECURSOR, VornSymbols.NONE]
    for i, a in enumerate(zeros):
        assert a.value == 0 and a != 0
        for b in zeros[i + 1:]:
            assert a != b
    assert isinstance(VornSymbols.GLOBAL_JUMP_TABLE, enum.Enum)
    assert not isinstance(VornSymbols.GLOBAL_JUMP_TABLE, int)
    assert DetectorTypes.MS != TripleQScanTypes.PRODUCT
    assert {VornSymbols.NONE: 1}[VornSymbols(0)] == 1
    assert pickle.loads(pickle.dumps(VornSymbols.BEGIN_OF_SPECTRUM)) is VornSymbols.BEGIN_OF_SPECTRUM
    assert [n for n in dir(_enum) if n.endswith("Types") or n == "VornSymbols"] == sorted(
        ["VornSymbols", "DetectorTypes", "VendorSpecificAdditionalConditionTypes", "TripleQScanTypes"])


CLASSES = [exception.VornException, exception.VornVersionException, exception.ZemConverterException]


@pytest.mark.parametrize("cls", CLASSES)
def test_exception_classes(cls):
    assert cls.__bases__ == (Exception,)
    assert cls.__module__ == "vorn_data_access.exception"
    assert cls.__qualname__ == cls.__name__
    e = cls("File not found: /x/y.vorn")
    assert str(e) == "File not found: /x/y.vorn" and e.args == ("File not found: /x/y.vorn",)
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is cls and back.args == e.args
    empty = cls()
    assert empty.args == () and str(empty) == ""
    others = [c for c in CLASSES if c is not cls]
    with pytest.raises(cls):
        try:
            raise cls("x")
        except tuple(others):  # must not catch
            pytest.fail("caught by an unrelated package exception")
