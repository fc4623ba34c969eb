"""Writes examples/sample.vorn, the small data file that examples/tour.py opens.

    python examples/make_sample.py [PATH]

The file is made with the test suite's fixture writer (tests/vornwriter, which
needs the `zstandard` package of the test extras). Regenerate it with this
script whenever it should change; never edit it by hand.
"""
import datetime
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import math  # noqa: E402

from vornwriter import analyses as A  # noqa: E402
from vornwriter import dad as D  # noqa: E402
from vornwriter import files as F  # noqa: E402
from vornwriter import quan as Q  # noqa: E402
from vornwriter import records as R  # noqa: E402

MS, DAD, ANALOG = 1, 2, 3
AGILENT, WATERS = 2, 7
POSITIVE = 1                     # PolarityTypes
CENTROID, PROFILE = 1, 2         # SpectrumTypes
AGILENT_MASS_HUNTER = 0          # VendorSpecificAdditionalConditionTypes
ISTD = 1                         # CompoundTypes

# Retention times of the scans, in minutes: 2.0 to 3.1.
SCAN_TIMES = [round(2.0 + 0.1 * i, 1) for i in range(12)]


def peak(rt, apex=2.5, height=1.0, width=0.15):
    """A chromatographic peak's height at retention time `rt`."""
    return height * math.exp(-0.5 * ((rt - apex) / width) ** 2)


def ms_spectrum(xs, ys, **fields):
    """A spectrum of the points with its stored summary: total ion current,
    base peak m/z and base peak intensity."""
    base = max(range(len(ys)), key=lambda k: ys[k])
    return A.spectrum(xs, ys, tail=(float(sum(ys)), xs[base], ys[base]), **fields)


def full_scans():
    """MS analysis whose conditions come from its spectra: full scans (MS1)
    alternating with all-ions fragmentation scans (MS2 at 20 eV), the caffeine
    ion m/z 195.0877 and its fragment m/z 138.0662 eluting at 2.5 min. The
    first full scan also keeps its profile spectrum."""
    spectra = []
    for i, rt in enumerate(SCAN_TIMES):
        h = peak(rt)
        if i % 2 == 0:
            xs = [138.0662, 195.0877, 217.0696, 391.2843]
            ys = [round(2.0e3 * h + 150.0), round(9.5e5 * h + 400.0), round(6.0e4 * h + 90.0), 3200.0]
            fields = dict(ms_level=1, mass_range=(100.0, 1000.0))
        else:
            xs = [110.0713, 138.0662, 195.0877]
            ys = [round(1.1e5 * h + 60.0), round(4.2e5 * h + 120.0), round(8.0e4 * h + 80.0)]
            fields = dict(ms_level=2, collision_energy=20.0, mass_range=(50.0, 1000.0))
        profile = None
        if i == 0:
            profile = ([195.0857, 195.0867, 195.0877, 195.0887, 195.0897],
                       [40.0, 260.0, ys[1], 250.0, 35.0])
        spectra.append(ms_spectrum(xs, ys, profile=profile, retention_time=rt, polarity=POSITIVE,
                                  is_profile_spectrum_measured=True, spectrum_type=CENTROID, **fields))
    return A.qual_function(spectra, supplemental_properties={"Scan": "MS1 + All-ions MS/MS"}, raw=True)


def stored_conditions():
    """MS analysis whose acquisition condition is stored with the function:
    one full-scan condition with the instrument's fragmentor voltage."""
    core = R.acquisition_core_condition(
        ms_level=1, polarity=POSITIVE, mass_range=(100.0, 1000.0), original_measured_spectrum_type=PROFILE,
        vendor_specific_additional_condition=R.vendor_condition(type=AGILENT_MASS_HUNTER, cone_voltage=120.0))
    condition = R.acquisition_condition(internal_acquisition_core_condition_index=0)
    spectra = [ms_spectrum([195.0877, 217.0696], [round(9.0e5 * peak(rt) + 300.0), round(5.0e4 * peak(rt) + 80.0)],
                          retention_time=rt, acquisition_condition_index=0)
               for rt in SCAN_TIMES[::3]]
    return A.qual_function(spectra, cores=[core], conditions=[condition],
                           supplemental_properties={"Scan": "MS1, fragmentor 120 V"}, raw=True)


WAVELENGTHS = [200.0 + 10.0 * i for i in range(11)]  # 200 to 300 nm


def diode_array():
    """DAD analysis over 200-300 nm: caffeine absorbs most at 273 nm."""
    spectra = []
    for rt in SCAN_TIMES:
        h = peak(rt, apex=2.45)
        values = [round(12.0 + 850.0 * h * math.exp(-0.5 * ((w - 273.0) / 14.0) ** 2)
                        + 300.0 * h * math.exp(-0.5 * ((w - 205.0) / 8.0) ** 2), 3) for w in WAVELENGTHS]
        spectra.append(D.spectrum(values, D.SCALED_INT, power=3, raw_frame=True, retention_time=rt))
    return D.function(spectra, WAVELENGTHS, raw=True)


def transition(compound, q1, q3, apex, height, **fields):
    """An SRM transition whose chromatogram has a peak at `apex` minutes."""
    times = [round(1.0 + 0.05 * i, 2) for i in range(60)]
    points = [(t, round(height * peak(t, apex, 1.0, 0.08) + 25.0)) for t in times]
    return Q.srm(compound, q1, q3, points, polarity_type=POSITIVE, collision_energy=22.0,
                 estimated_retention_time=apex, **fields)


def analog_channel():
    """The UV detector's trace at 254 nm, one point every 0.1 min."""
    points = [(round(1.0 + 0.1 * i, 1), round(0.002 + 0.35 * peak(1.0 + 0.1 * i, 2.1, 1.0, 0.1), 4))
              for i in range(30)]
    return Q.analog("UV 254 nm", points)


def build() -> bytes:
    caffeine = R.measurement_description(
        "6f1c0a52d9e3",
        sample_name="Caffeine standard 10 ng/mL",
        sample_id="STD-010",
        acquisition_method_file_name="C18_gradient_12min.m",
        dilution_factor=1.0,
        injection_volume=2.0,
        original_file_path="D:\\Data\\2024-03\\caffeine_std_010.d",
        instrument_product_name="Demo Q-TOF 2",
        measurement_user_name="a.moreau",
        plate_code="P-03",
        well_code="A1",
        measurement_date_time=datetime.datetime(2024, 3, 14, 9, 26, 53),
        instrument_manufacturer=AGILENT,
        source_file_definition="vendor acquisition folder",
        supplemental_properties={"Column": "C18 2.1x100 mm", "Column temperature": "40 C"},
    )
    plasma = R.measurement_description(
        "b37e90c4a218",
        sample_name="Plasma extract 7",
        sample_id="PL-0007",
        acquisition_method_file_name="MRM_panel_v4.exp",
        dilution_factor=5.0,
        injection_volume=10.0,
        original_file_path="E:\\Runs\\plasma_07.raw",
        instrument_product_name="Demo triple quad 5",
        measurement_user_name="j.okafor",
        plate_code="P-11",
        well_code="C4",
        measurement_date_time=datetime.datetime(2024, 5, 2, 16, 5, 11),
        instrument_manufacturer=WATERS,
        source_file_definition="vendor raw file",
        supplemental_properties={"Ionisation": "ESI+"},
    )
    f = F.VornFile(
        version=(3, 6, 0),
        converter=(2, 3, 17),
        user_info=b"sample file of vorn_data_access",
        options=F.conversion_options(b"\x06\x04", b"\x07\x03"),
        integrity=F.Integrity(),
        # Stored (not compressed) frames: the file's bytes follow from this
        # script alone, whatever compressor library is installed.
        raw_frames=True,
        measurements=[
            F.Measurement(caffeine, [
                full_scans(),
                stored_conditions(),
                diode_array(),
            ]),
            F.Measurement(plasma, [
                transition("caffeine", 195.1, 138.1, 2.1, 8.4e4, concentration=10.0),
                transition("paraxanthine", 181.1, 124.1, 1.8, 3.1e4),
                transition("caffeine-d9", 204.2, 144.1, 2.08, 5.0e4, compound_type=ISTD, concentration=5.0),
                analog_channel(),
            ]),
        ],
    )
    return f.build()


def main(argv):
    path = Path(argv[1]) if len(argv) > 1 else HERE / "sample.vorn"
    data = build()
    path.write_bytes(data)
    print(f"wrote {path} ({len(data)} bytes)")


if __name__ == "__main__":
    main(sys.argv)
