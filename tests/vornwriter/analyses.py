"""Qualitative functions: the spectrum index block with its spectrum records
and profile records, and whole functions and files made of them.

A spectrum index block is self-contained: its offsets count from the byte
after its opening symbol, and the spectrum records are placed right after the
block, so the block and its records can stand anywhere in a file. The
function writers return ``files.Function`` objects whose data is exactly that
(block, then records), ready for ``files.Measurement``.

Everything here is plain bytes; the spectrum records come from
``vornwriter.encodings`` and the descriptions from ``vornwriter.records``.
"""
from __future__ import annotations

from dataclasses import dataclass

from . import encodings as enc
from . import files
from . import records as rec
from . import values as v

BEGIN_OF_SPECTRUM_INDEX_BLOCK = 32
END_OF_SPECTRUM_INDEX_BLOCK = 33

MS = 1   # DetectorTypes.MS
DAD = 2  # DetectorTypes.DAD


@dataclass
class Spectrum:
    """One spectrum of a block: its description record, its spectrum record
    and, optionally, its profile record. ``offset`` / ``profile_offset``
    replace the computed offsets (relative to the block's origin)."""
    description: bytes
    record: bytes = b""
    profile: bytes | None = None
    offset: int | None = None
    profile_offset: int | None = None


def points_record(xs, ys) -> bytes:
    """A spectrum record of one plain segment holding the points (float32)."""
    return enc.spectrum_record([enc.spectrum_plain(xs, ys)])


def spectrum(xs=(), ys=(), *, profile=None, record=None, **description) -> Spectrum:
    """A spectrum of plain float32 points (or the given ``record`` bytes) with
    a description made of the keyword fields (``records.spectrum_description``).
    ``profile`` is an (xs, ys) pair or a finished record."""
    if record is None:
        record = points_record(list(xs), list(ys))
    if isinstance(profile, tuple):
        profile = points_record(list(profile[0]), list(profile[1]))
    return Spectrum(rec.spectrum_description(**description), record, profile)


def spectrum_index_block(spectra: list[Spectrum], *, has_profile: bool | None = None, count: int | None = None,
                         segments=None, profile_segments=None, offsets: list[int] | None = None,
                         profile_offsets: list[int] | None = None, descriptions: bytes | None = None,
                         frame: bytes | None = None, raw: bool = False, end: bytes | None = None,
                         position: int | None = None) -> bytes:
    """The block followed by the spectrum and profile records it points at.

    ``has_profile`` defaults to whether any spectrum has a profile record.
    In a block with profile offsets, a spectrum without a profile record
    stores the offset of file position 0, which means "no profile": minus
    the block's origin, so ``position`` (the block's absolute position in the
    file) must be given; without it such a spectrum stores 0, its profile
    position then being the block's origin. ``count`` replaces the stored
    spectrum count; ``segments`` / ``profile_segments`` give the values per
    segment of the offset arrays; ``offsets`` / ``profile_offsets`` replace
    the stored arrays whole (any length); ``descriptions`` replaces the bytes
    inside the Zstandard block and ``frame`` the frame itself; ``end``
    replaces the closing symbol."""
    if has_profile is None:
        has_profile = needs_profile_offsets(spectra)
    no_profile = 0 if position is None else -(position + 2)  # offsets count from the byte after the symbol
    n = len(spectra) if count is None else count
    stored = offsets if offsets is not None else [0] * len(spectra)
    stored_profile = profile_offsets if profile_offsets is not None else [0] * len(spectra)
    descs = b"".join(s.description for s in spectra) if descriptions is None else descriptions
    packed = files.zstd_block(descs, raw, frame)
    closing = v.symbol(END_OF_SPECTRUM_INDEX_BLOCK) if end is None else end

    def head(offs, profs):
        out = v.uint32(n) + v.boolean(has_profile) + v.int64_array(offs, segments)
        if has_profile:
            out += v.int64_array(profs, profile_segments)
        return out

    # The block's length depends on the number of offsets only.
    body_len = len(head(stored, stored_profile)) + len(packed) + len(closing)
    data = bytearray()
    computed, computed_profile = [], []
    for s in spectra:
        computed.append(s.offset if s.offset is not None else body_len + len(data))
        data += s.record
    for s in spectra:
        if s.profile_offset is not None:
            computed_profile.append(s.profile_offset)
        elif s.profile is not None:
            computed_profile.append(body_len + len(data))
            data += s.profile
        else:
            computed_profile.append(no_profile)
    if offsets is None:
        stored = computed
    if profile_offsets is None:
        stored_profile = computed_profile
    block = head(stored, stored_profile) + packed + closing
    assert len(block) == body_len
    return v.symbol(BEGIN_OF_SPECTRUM_INDEX_BLOCK) + block + bytes(data)


def needs_profile_offsets(spectra: list[Spectrum]) -> bool:
    return any(s.profile is not None for s in spectra)


def qual_function(spectra: list[Spectrum], *, detector_type: int = MS, cores=None, conditions=None,
                  wavelength_arr=None, supplemental_properties=None, block: bytes | None = None,
                  **block_options) -> files.Function:
    """A qualitative function: its description (detector type, optional
    stored core-condition and condition lists as lists of record bytes or
    (count, records) pairs, DAD wavelength axis, supplemental properties) and
    its data, the spectrum index block (or the given ``block`` bytes).

    A block whose spectra without a profile record point at file position 0
    depends on where it is placed: its data is then the function of that
    position that makes it (``files.Function``)."""
    body = rec.qual_description(wavelength_arr=wavelength_arr, detector_type=detector_type,
                                unique_acquisition_core_condition_list=cores,
                                unique_acquisition_condition_list=conditions,
                                supplemental_properties=supplemental_properties)
    has_profile = block_options.get("has_profile")
    if has_profile is None:
        has_profile = needs_profile_offsets(spectra)
    placed = (has_profile and "profile_offsets" not in block_options
              and any(s.profile is None and s.profile_offset is None for s in spectra))
    if block is not None:
        data = block
    elif placed:
        def data(position):
            return spectrum_index_block(spectra, position=position, **block_options)
    else:
        data = spectrum_index_block(spectra, **block_options)
    return files.Function(rec.function_description(True, body), data)


def dad_function(spectra: list[Spectrum], wavelength_arr=None, **options) -> files.Function:
    """A qualitative diode-array function."""
    return qual_function(spectra, detector_type=DAD, wavelength_arr=wavelength_arr, **options)


def quan_function(record: bytes = b"", **fields) -> files.Function:
    """A quantitative function whose data is the given chromatogram record."""
    return files.Function(rec.function_description(False, rec.quan_description(**fields)), record)


def measurement(functions: list[files.Function], hash_text: str = "h", **fields) -> files.Measurement:
    return files.Measurement(rec.measurement_description(hash_text, **fields), list(functions))


def write_file(path, *measurements: files.Measurement, **file_options) -> int:
    """Writes a data file holding the measurements; returns its size."""
    return files.VornFile(measurements=list(measurements), **file_options).write(path)


def write_functions(path, *functions: files.Function, **file_options) -> int:
    """Writes a data file of one measurement holding the functions."""
    return write_file(path, measurement(list(functions)), **file_options)
