"""Shared by the reader tests: readers opened on files of given bytes, whose
class-private members are reached by their short names (``r.read_int32()``
for ``_QelFileReader__read_int32``).

A test module imports the fixture under the name its tests use, e.g.
``from readerutil import reader as open_file``: pytest knows a fixture by the
name it has in the module."""

import itertools

import pytest

from vorn_data_access._internal._reader import QelFileReader


class Priv:
    """Reaches the reader's class-private members by their short names."""

    def __init__(self, obj):
        object.__setattr__(self, "obj", obj)

    def __getattr__(self, name):
        return getattr(self.obj, "_QelFileReader__" + name)

    def __setattr__(self, name, value):
        setattr(self.obj, "_QelFileReader__" + name, value)


def _opener(tmp_path):
    count = itertools.count()

    def open_reader(data, name=None):
        # A new file for every reader, so that a reader opened earlier in the
        # same test keeps its own bytes.
        path = tmp_path / (name or f"data{next(count)}.vorn")
        path.write_bytes(bytes(data))
        return Priv(QelFileReader._QelFileReader__create_instance(str(path)))

    return open_reader


@pytest.fixture
def reader(tmp_path):
    """reader(data=b"\\x00", name=None): a reader on a new file holding data."""
    open_reader = _opener(tmp_path)

    def make(data=b"\x00", name=None):
        return open_reader(data, name)

    return make


@pytest.fixture
def reader_and_bytes(tmp_path):
    """reader_and_bytes(data, name=None): a reader on a new file holding data,
    and the data as bytes."""
    open_reader = _opener(tmp_path)

    def make(data, name=None):
        return open_reader(data, name), bytes(data)

    return make
