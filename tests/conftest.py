"""The fixtures the test modules share. Each has one name, which every test
that uses it asks for."""

import itertools
import sys
from pathlib import Path

import pytest

# The fixture writer and the helper modules live beside the tests.
sys.path.insert(0, str(Path(__file__).parent))

from readerutil import Priv  # noqa: E402
from recordutil import CURRENT_VERSION  # noqa: E402
from vorn_data_access._internal._reader import QelFileReader  # noqa: E402
from vornwriter import files as F  # noqa: E402


@pytest.fixture
def write_file(tmp_path):
    """write_file(data) -> the path, as text, of a new file holding data
    (bytes, or a files.VornFile built)."""
    count = itertools.count()

    def write(data):
        if isinstance(data, F.VornFile):
            data = data.build()
        path = tmp_path / f"f{next(count)}.vorn"
        path.write_bytes(bytes(data))
        return str(path)

    return write


@pytest.fixture
def open_reader(write_file):
    """open_reader(data, version=(3, 6, 0)) -> a reader at position 0 of a new
    file holding data; version None leaves the reader without a version."""

    def make(data, version=CURRENT_VERSION):
        reader = QelFileReader._QelFileReader__create_instance(write_file(data))
        if version is not None:
            reader._QelFileReader__set_version(*version)
        return reader

    return make


@pytest.fixture
def reader(write_file):
    """reader(data=b"\\x00") -> a reader on a new file holding data, whose
    class-private members are reached by their short names (readerutil.Priv)."""

    def make(data=b"\x00"):
        return Priv(QelFileReader._QelFileReader__create_instance(write_file(data)))

    return make


@pytest.fixture
def reader_and_bytes(reader):
    """reader_and_bytes(data) -> reader(data), and data as bytes."""

    def make(data):
        return reader(data), bytes(data)

    return make
