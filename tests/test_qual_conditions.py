"""The value classes of vorn_data_access.qual: AcquisitionCondition, the
vendor-specific and triple-quadrupole scan conditions and
ChromatogramFilterOption. Conditions are built from records read out of
files that the fixture writer makes, as the analyses build them."""

import math

import pytest

from vorn_data_access import qual
from vorn_data_access._internal._description import (
    InternalAcquisitionCondition,
    InternalAcquisitionCoreCondition,
    InternalSpectrumDescription,
    PolarityTypes,
    SpectrumTypes,
    TripleQScanCondition,
    TripleQScanTypes,
    ValueRange,
    VendorSpecificAdditionalCondition,
    VendorSpecificAdditionalConditionTypes as VT,
)
from recordutil import field, open_reader, read_record  # noqa: F401  (fixture)
from vornwriter import records as R

from vorn_data_access.qual import (
    AcquisitionCondition,
    AgilentMassHunterCondition,
    ChromatogramFilterOption,
    NeutralGainScanCondition,
    NeutralLossScanCondition,
    PrecursorIonScanCondition,
    ProductIonScanCondition,
    SCIEXAnalystCondition,
    ShimadzuIoModuleCondition,
    ThermoFisherRawFileReaderCondition,
    WatersMassLynxCondition,
)

VENDOR_CLASSES = [AgilentMassHunterCondition, SCIEXAnalystCondition, ShimadzuIoModuleCondition,
                  ThermoFisherRawFileReaderCondition, WatersMassLynxCondition]
SCAN_CLASSES = [PrecursorIonScanCondition, ProductIonScanCondition, NeutralLossScanCondition,
                NeutralGainScanCondition]


@pytest.fixture
def records(open_reader):
    """Makes records the way the package reads them."""

    class Make:
        @staticmethod
        def vendor(**fields):
            return read_record(VendorSpecificAdditionalCondition, open_reader(R.vendor_condition(**fields)))

        @staticmethod
        def triple_q(**fields):
            return read_record(TripleQScanCondition, open_reader(R.triple_q_condition(**fields)))

        @staticmethod
        def stored(core=None, **fields):
            """A stored condition; `core` (a dict of core fields, or None for
            a condition whose core was never linked) is linked to it."""
            condition = read_record(InternalAcquisitionCondition, open_reader(R.acquisition_condition(**fields)))
            if core is not None:
                core_record = read_record(InternalAcquisitionCoreCondition,
                                          open_reader(R.acquisition_core_condition(**core)))
                condition._InternalAcquisitionCondition__internal_acquisition_core_condition = core_record
            return condition

        @staticmethod
        def spectrum(**fields):
            return read_record(InternalSpectrumDescription, open_reader(R.spectrum_description(**fields)))

    return Make


def test_both_record_types(records):
    core = dict(ms_level=2, polarity=PolarityTypes.POSITIVE, mass_range=(1000.0, 100.0), collision_energy=35.0,
                original_measured_spectrum_type=SpectrumTypes.PROFILE)
    stored = records.stored(core, precursor_value=445.12)
    c = AcquisitionCondition(stored)
    assert (c.ms_level, c.polarity, c.collision_energy, c.precursor_value) == (2, PolarityTypes.POSITIVE, 35.0, 445.12)
    assert c.mass_range is stored._InternalAcquisitionCondition__internal_acquisition_core_condition \
        ._InternalAcquisitionCoreCondition__mass_range
    d = records.spectrum(ms_level=2, polarity=PolarityTypes.POSITIVE, collision_energy=35.0,
                         mass_range=(100.0, 1000.0), is_profile_spectrum_measured=True, precursor_value=445.12)
    s = AcquisitionCondition(d)
    assert s.mass_range is d._InternalSpectrumDescription__mass_range
    assert s == c and hash(s) == hash(c)
    assert str(s) == ("MS2+, [Mass Range] 100.00000 to 1000.00000, [Collision Energy] 35.0, "
                      "[Precursor Value] 445.12, [Original Measured Spectrum Type] Profile")
