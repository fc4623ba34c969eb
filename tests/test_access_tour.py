"""The README's tour: examples/tour.py on the committed sample file."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
import zstandard

from vorn_data_access.access import VornFile
from vornwriter import files as F

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def tour(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, str(EXAMPLES / "tour.py"), *args], capture_output=True, text=True,
                            env=env, cwd=EXAMPLES.parent, timeout=60)
    return result.returncode, result.stdout, result.stderr


def test_tour_prints_the_sample():
    code, out, err = tour()
    assert code == 0, err
    lines = out.splitlines()
    assert lines[0] == "File " + os.path.join("examples", "sample.vorn")
    for expected in [
        "  format version    3.6.0",
        "  converter version 2.3.17",
        "  2 measurement(s)",
        "Measurement 0: [Sample Name] Caffeine standard 10 ng/mL, [Sample ID] STD-010, "
        "[#Qual] 2, [#Quan] 0, [#DAD] 1, [#Analog] 0",
        "  instrument   Demo Q-TOF 2 by AGILENT",
        "  acquired     2024-03-14 09:26:53 by a.moreau",
        "  analyses     2 MS, 1 DAD, 0 SRM/SIM, 0 analog",
        "Measurement 1: [Sample Name] Plasma extract 7, [Sample ID] PL-0007, "
        "[#Qual] 0, [#Quan] 3, [#DAD] 0, [#Analog] 1",
        "  analyses     0 MS, 0 DAD, 3 SRM/SIM, 1 analog",
    ]:
        assert expected in lines


def test_tour_shows_every_kind_of_analysis():
    """Each analysis of the sample is printed through the public API: MS
    conditions with TIC, BPC, profile and XIC lines, the DAD axis, chromatogram
    and max plot, the SRM transitions and the analog trace."""
    code, out, err = tour()
    assert code == 0, err
    lines = out.splitlines()
    for expected in [
        "  MS analysis [0] 12 spectra, 2 spectrum conditions",
        "    condition  MS1+, [Mass Range] 100.00000 to 1000.00000, [Original Measured Spectrum Type] Profile",
        "    condition  MS2+, [Mass Range] 50.00000 to 1000.00000, [Collision Energy] 20.0, "
        "[Original Measured Spectrum Type] Profile",
        "      profile  5 points from m/z 195.0857 to 195.0897",
        "  MS analysis [1] 4 spectra, 1 spectrum conditions",
        "    condition  MS1+, [Mass Range] 100.00000 to 1000.00000, [Original Measured Spectrum Type] Profile; "
        "Agilent|MassHunter: [Fragmentor Voltage] 120",
        "      profile  No profile spectrum",
        "  DAD analysis [0] 12 spectra",
        "    wavelengths 200 to 300 nm (11 per spectrum)",
        "  SRM/SIM [0] SRM, caffeine, 195.1 > 138.1",
        "  SRM/SIM [2] SRM, caffeine-d9, 204.2 > 144.1",
        "  analog [0] UV 254 nm",
    ]:
        assert expected in lines
    for prefix, count in [("      TIC ", 3), ("      BPC ", 3), ("      XIC ", 4), ("    273 +/- 5 nm ", 1),
                          ("    max plot ", 1), ("    60 points, apex ", 3), ("    30 points, apex ", 1)]:
        assert sum(line.startswith(prefix) for line in lines) == count, prefix


def test_every_spectrum_of_the_sample_reads_its_profile():
    """The first full scan keeps its profile spectrum; every other spectrum
    of the sample has none, which the public API reports as such."""
    with_profile = []
    with VornFile(str(EXAMPLES / "sample.vorn")) as vf:
        for i in range(vf.get_measurement_count()):
            m = vf.get_measurement(i)
            for j in range(m.get_qual_analysis_count()):
                a = m.get_qual_analysis(j)
                for k in range(a.get_spectra_count()):
                    spectrum = a.get_spectrum(k)
                    try:
                        points = spectrum.get_profile_spectrum_points()
                    except Exception as error:
                        assert type(error) is Exception and str(error) == "No profile spectrum", (i, j, k)
                        continue
                    with_profile.append((i, j, k, len(points)))
    assert with_profile == [(0, 0, 0, 5)]


def test_sample_is_what_the_script_makes(tmp_path):
    """The committed sample is exactly what the script makes: its frames are
    stored rather than compressed, so its bytes do not depend on the
    compressor library."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        import make_sample
    finally:
        sys.path.remove(str(EXAMPLES))
    fresh = tmp_path / "fresh.vorn"
    fresh.write_bytes(make_sample.build())
    assert fresh.read_bytes() == (EXAMPLES / "sample.vorn").read_bytes()
    committed = tour()
    regenerated = tour(str(fresh))
    assert committed[0] == regenerated[0] == 0
    assert committed[1].splitlines()[1:] == regenerated[1].splitlines()[1:]


@pytest.mark.parametrize("size", [0, 1, 200, F.RAW_BLOCK_LIMIT, F.RAW_BLOCK_LIMIT + 1, 3 * F.RAW_BLOCK_LIMIT + 7])
def test_stored_frames_decompress(size):
    data = bytes((i * 7 + i // 256) & 0xFF for i in range(size))
    frame = F.raw_zstd_frame(data)
    assert len(frame) == 9 + size + 3 * max(1, -(-size // F.RAW_BLOCK_LIMIT))
    assert zstandard.ZstdDecompressor().decompress(frame) == data


def test_tour_reports_a_bad_file(tmp_path):
    bad = tmp_path / "bad.vorn"
    bad.write_bytes(b"\x80\x01\x80\x03\x41x")
    code, out, err = tour(str(bad))
    assert code == 1 and err.strip() == str(bad) + ": Vorn header is not correct"
