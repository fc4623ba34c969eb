"""Shared by the description, index, access and analysis tests: records made
and read the way the package does, class-private fields reached by their
short names, and files of given functions opened (files and readers of given
bytes are conftest.py's fixtures `write_file` and `open_reader`)."""

import struct

from vorn_data_access._internal._description import (
    InternalAcquisitionCondition,
    InternalAcquisitionCoreCondition,
    InternalSpectrumDescription,
)

from vorn_data_access.access import VornFile
from vornwriter import analyses as an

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


# Stored offsets (signed 64-bit) whose sum with the origin of any block of a
# small file lies outside the file: the largest, whose sum passes 2^63 - 1,
# and the smallest. A position is the exact sum, origin + offset.
OUTSIDE_OFFSETS = [2**63 - 1, -(2**63)]


def bits(pairs):
    """Exact bit patterns of the numbers in pairs, so that 0.0 and -0.0 (and
    every last bit) differ."""
    return [struct.pack("<d", float(x)) for pair in pairs for x in pair]


def open_file(tmp_path, *functions, name="f.vorn", **options):
    """A VornFile of one measurement holding the functions, written to
    tmp_path / name (the options go to analyses.write_functions)."""
    path = tmp_path / name
    an.write_functions(path, *functions, **options)
    return VornFile(str(path))


def open_analysis(tmp_path, spectra, **function_options):
    """The first qualitative MS analysis of a file of one function."""
    vf = open_file(tmp_path, an.qual_function(spectra, **function_options))
    return vf.get_measurement(0).get_qual_analysis(0)


def points(spectrum):
    """A spectrum's points as (x, intensity)."""
    return [(p.x, p.intensity) for p in spectrum.get_spectrum_points()]


def block_position(vf, kind=0):
    """The position of the spectrum index block of measurement 0's
    qualitative function `kind`."""
    return vf.get_measurement(0)._Measurement__qual_index_list[kind]._FunctionIndex__position
