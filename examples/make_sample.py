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

from vornwriter import files as F  # noqa: E402
from vornwriter import records as R  # noqa: E402

MS, DAD, ANALOG = 1, 2, 3
AGILENT, WATERS = 2, 7
SRM = 1


def qual(detector, **fields):
    return F.Function(R.function_description(True, R.qual_description(detector_type=detector, **fields)))


def quan(detector, **fields):
    return F.Function(R.function_description(False, R.quan_description(detector_type=detector, **fields)))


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
                qual(MS, supplemental_properties={"Scan": "MS1"}),
                qual(MS, supplemental_properties={"Scan": "All-ions MS/MS"}),
                qual(DAD, wavelength_arr=[210.0, 254.0, 273.0]),
            ]),
            F.Measurement(plasma, [
                quan(MS, compound_name="caffeine", q1=195.1, q3=138.1, quan_analysis_type=SRM),
                quan(MS, compound_name="paraxanthine", q1=181.1, q3=124.1, quan_analysis_type=SRM),
                quan(ANALOG, compound_name="UV 254 nm"),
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
