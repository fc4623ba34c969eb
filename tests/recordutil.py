"""Shared by the description, index and access tests: records made and read
the way the package does, and class-private fields reached by their short
names (files and readers of given bytes are conftest.py's fixtures
`write_file` and `open_reader`)."""

from vorn_data_access._internal._description import (
    InternalAcquisitionCondition,
    InternalAcquisitionCoreCondition,
    InternalSpectrumDescription,
)

CURRENT_VERSION = (3, 6, 0)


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
