"""A first look at a Vorn data file: versions, measurements and every analysis
they hold (MS spectra and chromatograms, diode-array data, SRM/SIM transitions,
analog traces).

    python examples/tour.py [PATH]

Without PATH it opens the sample file beside this script.
"""
import os
import sys
from collections.abc import Sequence
from enum import Enum
from pathlib import Path

from vorn_data_access.access import Measurement, VornFile
from vorn_data_access.common import ChromatogramPoint, SpectrumBasedChromatogramPoint, ValueRange
from vorn_data_access.exception import VornException, VornVersionException
from vorn_data_access.qual import ChromatogramFilterOption, DADAnalysis, QualAnalysis
from vorn_data_access.quan import AnalogAnalysis, QuanAnalysis

SAMPLE = Path(__file__).with_name("sample.vorn")
FIRST = 3        # points shown of each chromatogram
XIC_WIDTH = 0.01  # m/z half-width of the extracted-ion windows

Chromatogram = Sequence[ChromatogramPoint | SpectrumBasedChromatogramPoint]


def text(value: object, empty: str = "-") -> str:
    """A metadata value for display; absent values print as a dash."""
    if value is None or value == "":
        return empty
    if isinstance(value, Enum):  # enumeration member
        return value.name
    return str(value)


def points(chromatogram: Chromatogram, first: int = FIRST) -> str:
    """The first points of a chromatogram as "rt: intensity" pairs."""
    shown = ", ".join(f"{p.retention_time:g}: {p.intensity:g}" for p in chromatogram[:first])
    more = len(chromatogram) - first
    return shown + (f", ... ({more} more)" if more > 0 else "")


def apex(chromatogram: Chromatogram) -> str:
    """The highest point of a chromatogram, as "intensity at rt"."""
    if not chromatogram:
        return "no points"
    top = max(chromatogram, key=lambda p: p.intensity)
    return f"{top.intensity:g} at {top.retention_time:g} min"


def show_ms(analysis: QualAnalysis) -> None:
    print(f"  MS analysis {analysis}")
    for condition in analysis.unique_acquisition_conditions:
        print(f"    condition  {condition}")
        print(f"      TIC      {points(analysis.get_tic(condition))}")
        print(f"      BPC      {points(analysis.get_bpc(condition))}")
    first = analysis.get_spectrum(0)
    spectrum_points = first.get_spectrum_points()
    base = max(spectrum_points, key=lambda p: p.intensity)
    print(f"    spectrum   {first} at {first.retention_time:g} min, base peak m/z {base.x:.4f} ({base.intensity:g})")
    try:
        profile = first.get_profile_spectrum_points()
        print(f"      profile  {len(profile)} points from m/z {profile[0].x:.4f} to {profile[-1].x:.4f}")
    except Exception as exc:  # the analysis keeps no profile of this spectrum
        print(f"      profile  {exc}")
    # Extracted-ion chromatograms of the first spectrum's two largest peaks,
    # under its own condition, in one pass over the spectra.
    largest = sorted(spectrum_points, key=lambda p: p.intensity, reverse=True)[:2]
    options = [ChromatogramFilterOption(first.acquisition_condition, ValueRange(p.x - XIC_WIDTH, p.x + XIC_WIDTH))
               for p in largest]
    for option, xic in zip(options, analysis.get_multiple_xic(options)):
        print(f"      XIC      {option.extract_mz_range}: apex {apex(xic)}")


def show_dad(analysis: DADAnalysis) -> None:
    print(f"  DAD analysis {analysis}")
    axis = [p.x for p in analysis.get_spectrum(0).get_spectrum_points()]
    print(f"    wavelengths {min(axis):g} to {max(axis):g} nm ({len(axis)} per spectrum)")
    window = ValueRange(268.0, 278.0)
    print(f"    273 +/- 5 nm  {points(analysis.get_chromatogram(window))}")
    max_plot = analysis.get_max_plot(ValueRange(min(axis), max(axis)), 0.0)
    shown = ", ".join(f"{p.retention_time:g}: {p.intensity:g} at {p.base_x_value:g} nm" for p in max_plot[:FIRST])
    print(f"    max plot      {shown}, ... apex {apex(max_plot)}")


def show_quan(analysis: QuanAnalysis) -> None:
    print(f"  SRM/SIM {analysis}")
    details = [("compound type", analysis.compound_type), ("polarity", analysis.polarity),
               ("collision energy", analysis.collision_energy), ("expected rt", analysis.estimated_retention_time),
               ("concentration", analysis.concentration)]
    print("    " + ", ".join(f"{label} {text(value)}" for label, value in details))
    chromatogram = analysis.chromatogram_points
    print(f"    {len(chromatogram)} points, apex {apex(chromatogram)}")


def show_analog(analysis: AnalogAnalysis) -> None:
    print(f"  analog {analysis}")
    chromatogram = analysis.chromatogram_points
    print(f"    {len(chromatogram)} points, apex {apex(chromatogram)}")


def show_measurement(m: Measurement) -> None:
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
    for i in range(m.get_qual_analysis_count()):
        show_ms(m.get_qual_analysis(i))
    for i in range(m.get_dad_analysis_count()):
        show_dad(m.get_dad_analysis(i))
    for i in range(m.get_quan_analysis_count()):
        show_quan(m.get_quan_analysis(i))
    for i in range(m.get_analog_analysis_count()):
        show_analog(m.get_analog_analysis(i))


def main(argv: list[str]) -> int:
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
