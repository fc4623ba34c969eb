"""Shared by the description and index tests: readers opened on files of given
bytes with a format version set, records made and read the way the package
does, and class-private fields reached by their short names.

A test module imports the fixture by the name its tests use:
``from recordutil import open_reader``."""

import itertools

import pytest

from vorn_data_access._internal._description import (
    InternalAcquisitionCondition,
    InternalAcquisitionCoreCondition,
    InternalSpectrumDescription,
)
from vorn_data_access._internal._reader import QelFileReader

CURRENT_VERSION = (3, 6, 0)


@pytest.fixture
def open_reader(tmp_path):
    """open_reader(data, version=(3, 6, 0)) -> a reader at position 0 of a new
    file holding data; version None leaves the reader without a version."""
    count = itertools.count()

    def make(data, version=CURRENT_VERSION):
        path = tmp_path / f"f{next(count)}.vorn"
        path.write_bytes(bytes(data))
        reader = QelFileReader._QelFileReader__create_instance(str(path))
        if version is not None:
            reader._QelFileReader__set_version(*version)
        return reader

    return make


def read_record(cls, reader, index=0):
    """Makes and reads one record of cls at the reader's cursor the way the
    package does: the conditions read in their factory, the others through
    their read method (a spectrum description with ordinal index)."""
    name = cls.__name__
    factory = getattr(cls, f"_{name}__create_instance")
    if cls in (InternalAcquisitionCondition, InternalAcquisitionCoreCondition):
        return factory(reader)
    record = factory(index) if cls is InternalSpectrumDescription else factory()
    getattr(record, f"_{name}__read")(reader)
    return record


def field(record, name):
    """The class-private field `name` of record."""
    return getattr(record, f"_{type(record).__name__}__{name}")


def position(reader):
    return reader._QelFileReader__get_absolute_position()
