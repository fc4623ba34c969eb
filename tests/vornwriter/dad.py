"""Diode-array functions: DAD spectrum records in every intensity segment
form, DAD spectra for a spectrum index block, and DAD functions with and
without a wavelength axis.

A DAD spectrum record stores intensities only; the wavelengths are the
function's axis (stored once, as singles, in its qualitative description).
A DAD function without an axis stores its spectra as ordinary spectrum
records with their own x values (``analyses.spectrum``).

Every writer also knows the values a reader decodes from what it wrote
(``decoded``), so tests compare against the stored values rather than the
ones they asked for: singles are rounded, scaled integers divided.
"""
from __future__ import annotations

import struct

from . import analyses
from . import encodings as enc
from . import files

# Intensity segment forms: the float segment (symbol 51) and the four
# options of the efficient segment (symbol 55).
FLOAT = "float"        # single-precision values
INT = "int"            # option 0: 32-bit integers as they are
LONG = "long"          # option 1: 64-bit integers
SCALED_INT = "scaled_int"    # option 2: 32-bit integers / 10^power
SCALED_LONG = "scaled_long"  # option 3: 64-bit integers / 10^power
FORMS = (FLOAT, INT, LONG, SCALED_INT, SCALED_LONG)
_OPTION = {INT: 0, LONG: 1, SCALED_INT: 2, SCALED_LONG: 3}


def single(x: float) -> float:
    """The value a stored single reads back as."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def stored(values, form: str, power: int = 0) -> list:
    """What a segment of `form` stores for the wanted intensities: singles
    for the float form, integers (scaled by 10^power) for the others."""
    if form == FLOAT:
        return [float(x) for x in values]
    scale = 10 ** power if form in (SCALED_INT, SCALED_LONG) else 1
    return [round(x * scale) for x in values]


def decoded(values, form: str, power: int = 0) -> list[float]:
    """The doubles a reader decodes from stored(values, form, power)."""
    raw = stored(values, form, power)
    if form == FLOAT:
        return [single(x) for x in raw]
    if form in (SCALED_INT, SCALED_LONG):
        return [v / 10 ** power for v in raw]
    return [float(v) for v in raw]


def segment(values, form: str = FLOAT, power: int = 0, raw_frame: bool = False) -> bytes:
    """One intensity segment of the given form holding the values; with
    `raw_frame` its Zstandard frame stores the payload in raw blocks (so
    that damage to the frame's bytes reaches the payload itself)."""
    numbers = stored(values, form, power)
    if form == FLOAT:
        symbol, payload = enc.DAD_INTENSITIES_INSTEAD_OF_SPECTRUM, enc.dad_float_payload(numbers)
    else:
        symbol, payload = enc.DAD_INTENSITIES_ZSTD_EFFICIENT_COMPRESSION, enc.dad_efficient_payload(
            _OPTION[form], numbers, power)
    if raw_frame:
        return enc.symbol(symbol) + enc.zstd_block(payload, frame=files.raw_zstd_frame(payload))
    return enc.segment(symbol, payload)


def record(values=(), form: str = FLOAT, power: int = 0, split=None, forms=None, raw_frame: bool = False) -> bytes:
    """A DAD spectrum record. `split` gives the lengths of consecutive
    segments (one segment of everything by default; [] writes none);
    `forms` gives each segment its own form."""
    values = list(values)
    if split is None:
        split = [len(values)] if values else []
    assert sum(split) == len(values)
    segments, at = [], 0
    for k, size in enumerate(split):
        f = forms[k] if forms is not None else form
        segments.append(segment(values[at:at + size], f, power, raw_frame))
        at += size
    return enc.spectrum_record(segments)


def spectrum(values=(), form: str = FLOAT, power: int = 0, split=None, forms=None, *, record_bytes=None,
             raw_frame: bool = False, **description) -> analyses.Spectrum:
    """A DAD spectrum of a spectrum index block: its description (keyword
    fields of ``records.spectrum_description``, e.g. retention_time) and its
    DAD record (or the given ``record_bytes``)."""
    raw = record_bytes if record_bytes is not None else record(values, form, power, split, forms, raw_frame)
    return analyses.spectrum(record=raw, **description)


def function(spectra, wavelengths=None, **options):
    """A DAD function: with `wavelengths` its axis (stored as singles), else
    none (its spectra then are ordinary spectrum records)."""
    return analyses.dad_function(list(spectra), wavelength_arr=None if wavelengths is None else list(wavelengths),
                                 **options)


def axis(start: float, step: float, n: int) -> list[float]:
    """An ascending axis of n wavelengths as the reader sees it (singles)."""
    return [single(start + step * i) for i in range(n)]
