"""Damaged point records: every payload cut short and changed at every byte
decodes or raises one of the errors damage may raise (damage.DATA_ERRORS),
and the reader stays usable."""

import pytest

from damage import DATA_ERRORS, damaged_copies
from vornwriter import encodings as enc

from vorn_data_access._internal._reader import QelFileReader

COEFFS = [2.0, 1.0, 0.5, 1e-3, 0.0, 0.0, 0.0, 0.0, 0.0, 10.5]

SPECTRUM_PAYLOADS = [
    (enc.SPECTRUM_ZSTD_COMPRESSION, enc.plain_payload([1.0, 2.0], [3.0, 4.0])),
    (enc.SPECTRUM_ZSTD_COMPRESSION_WITH_DOUBLE, enc.double_payload([1.0, 2.0], [3.0, 4.0])),
    (enc.SPECTRUM_MZ_AND_ZSTD_COMPRESSION, enc.calibrated_payload(1e-3, 0.1, 5.0, [3, 9], [1.0, 2.0])),
    (enc.SPECTRUM_BY_SCIEX_FORMAT, enc.calibrated_payload(0.1, 1.0, 0.5, [3, 9], [1.0, 2.0])),
    (enc.SPECTRUM_ZSTD_EFFICIENT_COMPRESSION, enc.efficient_payload(1, [100, 105, 200], [1, 2, 3], 2)),
    (enc.SPECTRUM_ZSTD_EFFICIENT_COMPRESSION, enc.efficient_payload(7, [100, 105, 200], [1, 2, 3], 2, 1)),
    (enc.SPECTRUM_MZ_AND_ZSTD_EFFICIENT_COMPRESSION,
     enc.mz_compressed_payload(3, 1e-3, 0.1, 5.0, [3, 9, 11], [1, 2, 3], 2)),
    (enc.SPECTRUM_BY_SCIEX_FORMAT_EFFICIENT_COMPRESSION,
     enc.sciex_payload(5, 0.1, 1.0, 0.5, [30, 31, 40], [1, 2, 3], power=1, step=1)),
    (enc.SPECTRUM_BY_SCIEX_FORMAT_EFFICIENT_COMPRESSION, enc.sciex_payload(6, 0.1, 1.0, 0.5, [30, 31], [1, 2], 2)),
    (enc.SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION,
     enc.agilent_payload(1, 1, 2, 100, 2, [0, 3, 1], COEFFS, [5, 6, 7])),
]
CHROMATOGRAM_PAYLOADS = [
    (enc.CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION, enc.chromatogram_efficient_payload(o, rts, [1, -2, 3], 1, 1))
    for o, rts in [(0, [1, 2, 3]), (3, [1.0, 2.0, 3.0]), (4, [1, 2, 3]), (8, [1, 2, 3]), (9, [1, 2, 3])]
]
DAD_PAYLOADS = [
    (enc.DAD_INTENSITIES_INSTEAD_OF_SPECTRUM, enc.dad_float_payload([1.0, 2.0])),
    (enc.DAD_INTENSITIES_ZSTD_EFFICIENT_COMPRESSION, enc.dad_efficient_payload(3, [1, 2, 3], 2)),
]


def damaged(payload):
    """The payload cut at every length, and with every byte replaced."""
    for _, _, copy in damaged_copies(payload, cut="short", values=(0x00, 0x3F, 0x7F, 0x80, 0xC2, 0xFF),
                                     changed_only=True):
        yield copy


def run(tmp_path, frame, payloads, method, *args):
    good = frame([enc.segment(*payloads[0])])
    records = [good]
    for encoding, payload in payloads:
        records += [frame([enc.segment(encoding, p)]) for p in damaged(payload)]
    path = tmp_path / "damaged.vorn"
    offsets = enc.write_records(path, records)
    reader = QelFileReader._QelFileReader__create_instance(str(path))
    call = getattr(reader, "_QelFileReader__" + method)

    def decode(offset):
        reader._QelFileReader__set_buffer(offset)
        return [tuple(vars_of(p)) for p in call(*args)]

    expected = decode(offsets[0])
    outcomes = 0
    for offset in offsets[1:]:
        try:
            decode(offset)
        except DATA_ERRORS:
            outcomes += 1
        assert decode(offsets[0]) == expected
    assert outcomes > 0


def vars_of(p):
    return (p.retention_time, p.intensity) if hasattr(p, "retention_time") else (p.x, p.intensity)


def test_damaged_spectrum_payloads(tmp_path):
    run(tmp_path, enc.spectrum_record, SPECTRUM_PAYLOADS, "read_spectrum")


def test_damaged_chromatogram_payloads(tmp_path):
    run(tmp_path, enc.chromatogram_record, CHROMATOGRAM_PAYLOADS, "read_chromatogram")


def test_damaged_dad_payloads(tmp_path):
    run(tmp_path, enc.spectrum_record, DAD_PAYLOADS, "read_dad_spectrum", [1.0, 2.0, 3.0])


@pytest.mark.parametrize("method, args", [("read_spectrum", ()), ("read_spectrum_for_multiple_xic", ([],))])
def test_damaged_plain_records(tmp_path, method, args):
    # Records with no block, damaged at every byte (including frame and symbols).
    record = enc.spectrum_record([enc.spectrum_plain([1.0, 2.0], [3.0, 4.0]),
                                  enc.spectrum_efficient(4, [10, 20], [1, 2], 1, 0)])
    records = [record] + list(damaged(record))
    path = tmp_path / "damaged.vorn"
    offsets = enc.write_records(path, records)
    reader = QelFileReader._QelFileReader__create_instance(str(path))
    call = getattr(reader, "_QelFileReader__" + method)
    for offset in offsets:
        reader._QelFileReader__set_buffer(offset)
        try:
            call(*args)
        except DATA_ERRORS:
            pass
    reader._QelFileReader__set_buffer(offsets[0])
    assert [(p.x, p.intensity) for p in reader._QelFileReader__read_spectrum()] == [
        (1.0, 3.0), (2.0, 4.0), (1.0, 1.0), (2.0, 2.0)]
