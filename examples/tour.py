"""A first look at a Vorn data file: versions, measurements and their analyses.

    python examples/tour.py [PATH]

Without PATH it opens the sample file beside this script.
"""
import os
import sys
from pathlib import Path

from vorn_data_access.access import VornFile
from vorn_data_access.exception import VornException, VornVersionException

SAMPLE = Path(__file__).with_name("sample.vorn")


def text(value, empty="-"):
    """A metadata value for display; absent values print as a dash."""
    if value is None or value == "":
        return empty
    if hasattr(value, "name") and hasattr(value, "value"):  # enumeration member
        return value.name
    return str(value)


def show_measurement(m):
    print(f"Measurement {m.index}: {m}")
    rows = [
        ("sample", f"{text(m.sample_name)} (ID {text(m.sample_id)})"),
        ("method", text(m.acquisition_method_file_name)),
        ("instrument", f"{text(m.instrument_product_name)} by {text(m.instrument_manufacturer)}"),
        ("acquired", f"{text(m.measurement_date_time)} by {text(m.measurement_user_name)}"),
        ("plate / well", f"{text(m.plate_code)} / {text(m.well_code)}"),
        ("injection", f"{text(m.injection_volume)} uL, dilution {text(m.dilution_factor)}"),
        ("source file", text(m.original_file_path)),
    ]
    for label, value in rows:
        print(f"  {label:<13}{value}")
    for key, value in m.supplemental_properties.items():
        print(f"  {'':<13}{key} = {value}")
    print(f"  {'analyses':<13}"
          f"{m.get_qual_analysis_count()} MS, "
          f"{m.get_dad_analysis_count()} DAD, "
          f"{m.get_quan_analysis_count()} SRM/SIM, "
          f"{m.get_analog_analysis_count()} analog")


def main(argv):
    path = argv[1] if len(argv) > 1 else os.path.relpath(SAMPLE)
    try:
        with VornFile(path) as vorn:
            print(f"File {vorn}")
            print(f"  format version    {vorn.get_file_format_version()}")
            print(f"  converter version {vorn.get_converter_version()}")
            count = vorn.get_measurement_count()
            print(f"  {count} measurement(s)")
            for i in range(count):
                print()
                show_measurement(vorn.get_measurement(i))
    except (VornException, VornVersionException) as exc:
        print(f"{path}: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
