"""Quantitative and analog functions of a measurement: SRM transitions and SIM
channels of an MS detector, channels of analog detectors, each a function
description with its chromatogram record as the function's data.

The functions return ``files.Function`` objects for ``files.Measurement``;
their chromatogram records are made with ``encodings``. Points are
``(retention time, intensity)`` pairs; the plain and Zstandard segments store
them as 32-bit floats, so ``stored`` gives the values a reader returns.
"""

import struct

from . import encodings as enc
from . import files as F
from . import records as R

# DetectorTypes
NA, MS, DAD, ANALOG = 0, 1, 2, 3
# QuanAnalysisTypes (its NA is 0 too; the stored value is a TinyUInt, so ALL
# = 255 cannot be stored)
SRM, SIM = 1, 2
# CompoundTypes
UNKNOWN, ISTD, REFERENCE = 0, 1, 2
# PolarityTypes
POSITIVE, NEGATIVE = 1, 2


def f32(value):
    """The double a 32-bit float holds for `value`."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def stored(points):
    """The points a reader returns for `points` written in float32 segments."""
    return [(f32(rt), f32(y)) for rt, y in points]


def chromatogram(points=(), *, compressed=False, segments=None, count=None):
    """A chromatogram record: the points in one plain segment (a Zstandard
    segment when `compressed`; no segment at all for no points), or the given
    finished segments (from ``encodings.chromatogram_*``). `count` replaces
    the stored segment count."""
    if segments is None:
        rts = [rt for rt, _ in points]
        ys = [y for _, y in points]
        if not points:
            segments = []
        elif compressed:
            segments = [enc.chromatogram_zstd(rts, ys)]
        else:
            segments = [enc.chromatogram_plain(rts, ys)]
    return enc.chromatogram_record(segments, count)


def quan_function(points=(), *, detector=MS, record=None, leading_flag=None, offset=None, **fields):
    """A non-qualitative function: its quantitative description (detector
    type and the given description fields, see ``records.QUAN``) and, as its
    data, `record` or the chromatogram record of `points`. `leading_flag`
    writes the flag of files before format 3.6; `offset` stores an explicit
    data offset (relative to the function index block's origin) instead."""
    description = R.function_description(
        False, R.quan_description(leading_flag=leading_flag, detector_type=detector, **fields))
    data = chromatogram(points) if record is None else record
    return F.Function(description, data=data, offset=offset)


def srm(compound_name, q1, q3, points=(), **fields):
    """An SRM transition of an MS detector."""
    return quan_function(points, compound_name=compound_name, q1=q1, q3=q3, quan_analysis_type=SRM, **fields)


def sim(compound_name, extract_value, extract_tolerance=None, points=(), **fields):
    """A SIM channel of an MS detector."""
    return quan_function(points, compound_name=compound_name, extract_value=extract_value,
                         extract_tolerance=extract_tolerance, quan_analysis_type=SIM, **fields)


def analog(description, points=(), detector=ANALOG, **fields):
    """An analog channel: a non-qualitative function of a detector other than
    MS, its description stored as the compound name."""
    return quan_function(points, detector=detector, compound_name=description, **fields)


def qual_function(detector=MS, data=b""):
    """A qualitative function (its data is never read by these analyses)."""
    return F.Function(R.function_description(True, R.qual_description(detector_type=detector)), data=data)


def measurement(functions, hash_text="quan", **fields):
    """A measurement of the given functions."""
    return F.Measurement(R.measurement_description(hash_text, **fields), list(functions))
