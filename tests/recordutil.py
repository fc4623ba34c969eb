"""Shared by the description, index and access tests: files written from given
bytes, readers opened on them with a format version set, records made and
read the way the package does, and class-private fields reached by their
short names.

A test module imports a fixture under the name its tests use, e.g.
``from recordutil import write_file as vorn``: pytest knows a fixture by the
name it has in the module."""

import itertools

import pytest

from vorn_data_access._internal._description import (
    InternalAcquisitionCondition,
    InternalAcquisitionCoreCondition,
    InternalSpectrumDescription,
)
from vorn_data_access._internal._reader import QelFileReader
from vornwriter import files as F

CURRENT_VERSION = (3, 6, 0)


def _writer(tmp_path):
    count = itertools.count()

    def write(data):
        if isinstance(data, F.VornFile):
            data = data.build()
        path = tmp_path / f"f{next(count)}.vorn"
        path.write_bytes(bytes(data))
        return str(path)

    return write


@pytest.fixture
def write_file(tmp_path):
    """write_file(data) -> the path, as text, of a new file holding data
    (bytes, or a files.VornFile built)."""
    return _writer(tmp_path)


@pytest.fixture
def open_reader(tmp_path):
    """open_reader(data, version=(3, 6, 0)) -> a reader at position 0 of a new
    file holding data; version None leaves the reader without a version."""
    write_file = _writer(tmp_path)

    def make(data, version=CURRENT_VERSION):
        reader = QelFileReader._QelFileReader__create_instance(write_file(data))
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


def offset_position(origin, offset):
    """origin + offset as a stored position: a two's-complement 64-bit sum,
    which a sum past 2^63 - 1 leaves negative."""
    return (origin + offset + 2**63) % 2**64 - 2**63
