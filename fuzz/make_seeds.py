"""Writes the fuzzer's seed inputs: files from the tests' fixture writer and
the example sample for the file walk, and records, payloads, descriptions and
value streams for the direct targets. Each seed is a selector byte (the
target, as fuzz/reader_fuzzer.cpp numbers them) and its bytes.

    python fuzz/make_seeds.py DIR
"""
import datetime
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from vornwriter import analyses as A  # noqa: E402
from vornwriter import dad as D  # noqa: E402
from vornwriter import encodings as enc  # noqa: E402
from vornwriter import files as F  # noqa: E402
from vornwriter import quan as Q  # noqa: E402
from vornwriter import records as R  # noqa: E402
from vornwriter import values as w  # noqa: E402
from vornwriter import zstdframes as zf  # noqa: E402

WALK, RECORDS, PAYLOADS, DESCRIPTIONS, VALUES, WALK_LARGE, BITS = range(7)
COEFFS = [2.0, 1.0, 0.5, 1e-3, 0.0, 0.0, 0.0, 0.0, 0.0, 10.5]


def files():
    """Files of every layout the reader knows: versions before and after the
    late jump table, with and without user info and conversion options,
    several measurements and functions of every kind."""
    def desc(i):
        return R.measurement_description(
            "hash%d" % i, sample_name="S%d" % i, sample_id="ID-%d" % i, dilution_factor=1.5,
            measurement_date_time=datetime.datetime(2023, 1, 2, 3, 4, 5), instrument_manufacturer=6,
            supplemental_properties={"a": "1", "b": "2"})

    core = R.acquisition_core_condition(ms_level=2, polarity=1, collision_energy=20.0, mass_range=(50.0, 500.0))
    condition = R.acquisition_condition(internal_acquisition_core_condition_index=0, precursor_value=195.1,
                                        product_indices=[1, 2])
    for version in [(3, 6, 1), (3, 3, 0), (3, 2, 0), (3, 0, 0)]:
        quan_flag = None if version >= (3, 6) else True
        functions = [
            F.Function(R.function_description(True, R.qual_description(
                detector_type=1, unique_acquisition_core_condition_list=[core],
                unique_acquisition_condition_list=[condition])), data=enc.spectrum_plain([1.0, 2.0], [3.0, 4.0])),
            F.Function(R.function_description(True, R.qual_description(detector_type=2,
                                                                       wavelength_arr=[200.0, 210.0]))),
            F.Function(R.function_description(False, R.quan_description(
                leading_flag=quan_flag, detector_type=1, compound_name="caffeine", q1=195.1))),
            F.Function(R.function_description(False, R.quan_description(leading_flag=quan_flag, detector_type=3))),
        ]
        options = F.conversion_options(b"\x06\x04", b"\x02") if version >= (3, 3) else None
        kwargs = dict(version=version, user_info=b"info" if version >= (3, 1) else None,
                      measurements=[F.Measurement(desc(0), functions), F.Measurement(desc(1), functions[:1])])
        if options is not None:
            kwargs["options"] = options
        try:
            yield F.VornFile(**kwargs).build()
        except (TypeError, ValueError):
            yield F.VornFile(version=version, measurements=kwargs["measurements"]).build()
    yield (ROOT / "examples" / "sample.vorn").read_bytes()
    yield from analysis_files()


def analysis_files():
    """Files whose functions carry analyses: MS spectra with descriptions,
    totals and profile records in every encoding, DAD spectra over an axis
    and without one, SRM, SIM and analog chromatograms."""
    ms = [A.spectrum(record=enc.spectrum_record([seg]), retention_time=0.5 + i, ms_level=1,
                     tail=(10.0 + i, 100.0 + i, 5.0 + i),
                     profile=(([100.0, 100.5, 101.0], [1.0, 3.0, 2.0]) if i % 3 == 0 else None))
          for i, seg in enumerate(SPECTRA)]
    axis = D.axis(200.0, 5.0, 12)
    dad = [D.spectrum(list(range(1, 13)), form, power=2 if "scaled" in form else 0, retention_time=0.1 * (k + 1))
           for k, form in enumerate(D.FORMS)]
    dad_split = [D.spectrum(list(range(12)), D.FLOAT, split=[5, 7], forms=[D.FLOAT, D.INT], retention_time=1.0)]
    quan = [Q.srm("caffeine", 195.1, 138.0, [(0.1, 5.0), (0.2, 7.0), (0.3, 2.0)]),
            Q.sim("x", 300.0, 0.5, [(0.1, 1.0)]),
            Q.analog("pressure", [(0.0, 100.0), (1.0, 101.0)]),
            Q.quan_function(record=Q.chromatogram(segments=CHROMATOGRAMS[2:4]))]
    functions = [A.qual_function(ms), D.function(dad, axis), D.function(dad_split, axis),
                 A.dad_function([A.spectrum([200.0, 210.0, 220.0], [1.0, 4.0, 2.0], retention_time=2.0)])] + quan
    yield F.VornFile(measurements=[A.measurement(functions), A.measurement(functions[:1] + quan[:1], "b")]).build()
    for version in [(3, 3, 0), (3, 0, 0)]:
        yield F.VornFile(version=version, measurements=[A.measurement(functions[:3] + quan[:2])]).build()


# Segments, each made a record of its own by seeds().
SPECTRA = [
    enc.spectrum_plain([1.0, 2.0], [3.0, 4.0]),
    enc.spectrum_zstd([1.0, 2.0], [3.0, 4.0]),
    enc.spectrum_double([1.0, 2.0], [3.0, 4.0]),
    enc.spectrum_quadratic(1e-3, 0.1, 5.0, [3, 9], [1.0, 2.0]),
    enc.spectrum_sciex(0.1, 1.0, 0.5, [3, 9], [1.0, 2.0]),
    enc.spectrum_efficient(1, [100, 105, 200], [1, 2, 3], 2),
    enc.spectrum_efficient(7, [100, 105, 200], [1, 2, 3], 2, 1),
    enc.spectrum_mz_compressed(3, 1e-3, 0.1, 5.0, [3, 9, 11], [1, 2, 3], 2),
    enc.spectrum_sciex_efficient(5, 0.1, 1.0, 0.5, [30, 31, 40], [1, 2, 3], power=1, step=1),
    enc.spectrum_sciex_efficient(6, 0.1, 1.0, 0.5, [30, 31], [1, 2], 2),
    enc.spectrum_agilent(1, 1, 2, 100, 2, [0, 3, 1], COEFFS, [5, 6, 7]),
]
CHROMATOGRAMS = [enc.chromatogram_plain([1.0, 2.0], [3.0, 4.0]), enc.chromatogram_zstd([1.0, 2.0], [3.0, 4.0])] + [
    enc.chromatogram_efficient(o, rts, [1, -2, 3], 1, 1)
    for o, rts in [(0, [1, 2, 3]), (3, [1.0, 2.0, 3.0]), (4, [1, 2, 3]), (8, [1, 2, 3]), (9, [1, 2, 3])]]
DAD = [enc.dad_float([1.0, 2.0]), enc.dad_efficient(3, [1, 2, 3], 2), enc.dad_efficient(0, [1, 2, 3])]
PAYLOADS_ = [
    (0, enc.efficient_payload(1, [100, 105, 200], [1, 2, 3], 2)),
    (1, enc.mz_compressed_payload(3, 1e-3, 0.1, 5.0, [3, 9, 11], [1, 2, 3], 2)),
    (2, enc.sciex_payload(5, 0.1, 1.0, 0.5, [30, 31, 40], [1, 2, 3], power=1, step=1)),
    (3, enc.agilent_payload(1, 1, 2, 100, 2, [0, 3, 1], COEFFS, [5, 6, 7])),
]


def seeds():
    for data in files():
        yield bytes([WALK]) + data
        yield bytes([WALK_LARGE]) + data
    for windowed in (0, 0x80):
        for spectrum in SPECTRA:
            for option in (0x00, 0x10, 0x24, 0x38):
                yield bytes([RECORDS, windowed | option]) + enc.spectrum_record([spectrum]) * 2
        for record in CHROMATOGRAMS:
            yield bytes([RECORDS, windowed | 1]) + enc.chromatogram_record([record]) * 2
        for record in DAD:
            for option in (2, 3, 0x0A, 0x1E):
                yield bytes([RECORDS, windowed | option]) + enc.spectrum_record([record]) * 2 + record
        for decoder, payload in PAYLOADS_:
            yield bytes([PAYLOADS, windowed | decoder]) + enc.zstd_block(payload) * 2
    descriptions = [
        (0, R.measurement_description("h", sample_name="S", supplemental_properties={"a": "1"},
                                      measurement_date_time=datetime.datetime(2023, 1, 2))),
        (1, R.function_description(True, R.qual_description(detector_type=2, wavelength_arr=[200.0, 210.0]))),
        (1, R.function_description(False, R.quan_description(detector_type=1, compound_name="x", q1=1.0))),
        (2, R.spectrum_description(retention_time=1.5, ms_level=1, mass_range=(1.0, 2.0))),
        (3, R.acquisition_condition(internal_acquisition_core_condition_index=0, precursor_value=195.1)),
        (4, R.acquisition_core_condition(ms_level=2, polarity=1, collision_energy=20.0)),
        (5, F.conversion_options(b"\x06\x04", b"\x02")),
    ]
    for kind, record in descriptions:
        yield bytes([DESCRIPTIONS, kind | (6 << 3)]) + record * 2
    values = [w.tiny(7), w.boolean(False), w.symbol(13), w.mini(4000), w.int16(-5), w.uint16(5), w.int32(-7),
              w.uint32(7), w.int64(-9), w.uint64(9), w.single(1.5), w.double(-2.25),
              w.datetime_value(w.EPOCH_TICKS, utc=True), w.string("abc"), w.string("é" * 20, form="medium"),
              w.int32_array([1, -2, 3], split=[1, 2])]
    program = bytes(range(1, 19)) + bytes([0xFF])
    for windowed in (0, 0x80):
        yield bytes([VALUES, windowed]) + program + b"".join(values)
        yield bytes([VALUES, windowed]) + bytes([21, 7, 16, 22, 10, 0xFF]) + w.zstd_block(
            w.int32(5) + w.int32_array([1, 2])) + w.int64(9)


def frame_seeds():
    """Zstandard frames whose blocks exceed the block maximum of their 1 KiB
    window (raw, RLE, compressed, literals), valid blocks behind a 2 GiB
    window, and frames that end with an empty block (a stream compressor's
    flushed blocks), stating their content size, more than it, or less,
    frames whose checksum or sequences are damaged, and damaged frames
    followed by spare bytes, each as a block of the payload decoders'
    records."""
    data = bytes(range(256)) * 20
    content = b"".join(b"%d,%d;" % (i, i * i % 97) for i in range(1500))
    flushed = zf.flushed_blocks(content, 17, chunk=4000)
    frames = [
        zf.frame_of(zf.WINDOW_1_KIB, [zf.raw_block(data[:1546]), zf.raw_block(data[1546:3000])]),
        zf.frame_of(zf.WINDOW_1_KIB, [zf.rle_block(7, 4096), zf.rle_block(8, 100)], 4196),
        zf.frame_of(zf.WINDOW_1_KIB, [zf.raw_literals_block(data[:4096])]),
        zf.frame_of(zf.WINDOW_1_KIB, [zf.rle_literals_block(9, 4096)] * 3),
        zf.reheaded(data * 4, 17, zf.WINDOW_2_GIB),
        zf.reheaded(data * 4, 17, zf.WINDOW_1_KIB),
        zf.header(zf.WINDOW_128_KIB) + flushed,
        zf.header(zf.WINDOW_128_KIB, len(content)) + flushed,
        zf.header(zf.WINDOW_128_KIB, len(content) + 32) + flushed,
        zf.header(zf.WINDOW_128_KIB, len(content) - 32) + flushed,
        zf.frame_of(0x50, [zf.raw_literals_block(data[:100]), zf.rle_block(3, 50), zf.raw_block(b"")], 150),
        zf.frame_of(0x50, [zf.raw_literals_block(data[:100]), zf.raw_block(b"")], 200),
    ]
    checksummed = zf.checksummed(content)
    # Frames stating more than their blocks decode to, and less; a checksum
    # that does not match; sequences that do not decode.
    damaged = frames[8:10] + frames[11:] + [
        checksummed[:-1] + bytes([checksummed[-1] ^ 1]),
        zf.frame_of(0x50, [zf.raw_literals_block(data[:100], sequences=b"\x01\x00\x00")]),
    ]
    # Damaged frames alone, and followed by spare bytes: 8 zero bytes, 9
    # others, a frame header cut short.
    spare = [b"", bytes(8), bytes(range(1, 10)), zf.header(zf.WINDOW_128_KIB, 1000)[:9]]
    frames += [frame + tail for frame in damaged for tail in spare]
    for frame in frames:
        yield bytes([PAYLOADS, 0]) + w.zstd_block(b"", frame=frame)


def bit_seeds():
    for length in (6, 11, 12, 0, -1, 63, 64):
        for offset in (0, 4, 13, -1):
            yield bytes([BITS, length & 0xFF]) + (offset & 0xFFFFFFFF).to_bytes(4, "little") + b"\x9a\xbc\xde"


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for i, seed in enumerate(list(seeds()) + list(frame_seeds()) + list(bit_seeds())):
        (out / ("seed-%03d" % i)).write_bytes(seed)


if __name__ == "__main__":
    main()
