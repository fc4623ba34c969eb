// vorn_data_access._internal._enum: the record symbols and the internal
// enumerations, as plain enum.Enum classes.
#include "support/support.h"

NB_MODULE(_enum, m) {
    using vorn::py::EnumCache;
    EnumCache::create(m, "VornSymbols", "Enum",
                      {
                          {"NONE", 0},
                          {"START_OF_VORN", 1},
                          {"LIMIT_OF_VORN", 2},
                          {"BEGIN_OF_VORN_DESCRIPTION", 3},
                          {"END_OF_VORN_DESCRIPTION", 4},
                          {"BEGIN_OF_CONVERSION_OPTION", 6},
                          {"END_OF_CONVERSION_OPTION", 7},
                          {"GLOBAL_JUMP_TABLE", 10},
                          {"BEGIN_OF_SPECTRUM", 13},
                          {"END_OF_SPECTRUM", 14},
                          {"BEGIN_OF_CHROMATOGRAM", 15},
                          {"END_OF_CHROMATOGRAM", 16},
                          {"BEGIN_OF_MEASUREMENT_INDEX_BLOCK", 20},
                          {"END_OF_MEASUREMENT_INDEX_BLOCK", 21},
                          {"BEGIN_OF_MEASUREMENT_DESCRIPTION", 22},
                          {"END_OF_MEASUREMENT_DESCRIPTION", 23},
                          {"BEGIN_OF_FUNCTION_INDEX_BLOCK", 26},
                          {"END_OF_FUNCTION_INDEX_BLOCK", 27},
                          {"BEGIN_OF_FUNCTION_DESCRIPTION", 28},
                          {"END_OF_FUNCTION_DESCRIPTION", 29},
                          {"BEGIN_OF_SPECTRUM_DESCRIPTION", 30},
                          {"END_OF_SPECTRUM_DESCRIPTION", 31},
                          {"BEGIN_OF_SPECTRUM_INDEX_BLOCK", 32},
                          {"END_OF_SPECTRUM_INDEX_BLOCK", 33},
                          {"BEGIN_OF_ACQUISITION_CONDITION", 34},
                          {"END_OF_ACQUISITION_CONDITION", 35},
                          {"BEGIN_OF_ADDITIONAL_CONDITION", 36},
                          {"END_OF_ADDITIONAL_CONDITION", 37},
                          {"SPECTRUM_NO_COMPRESSION", 40},
                          {"SPECTRUM_ZSTD_COMPRESSION", 41},
                          {"SPECTRUM_MZ_AND_ZSTD_COMPRESSION", 42},
                          {"SPECTRUM_BY_SCIEX_FORMAT", 43},
                          {"CHROMATOGRAM_NO_COMPRESSION", 45},
                          {"CHROMATOGRAM_ZSTD_COMPRESSION", 46},
                          {"CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION", 47},
                          {"SPECTRUM_ZSTD_COMPRESSION_WITH_DOUBLE", 50},
                          {"DAD_INTENSITIES_INSTEAD_OF_SPECTRUM", 51},
                          {"SPECTRUM_ZSTD_EFFICIENT_COMPRESSION", 52},
                          {"SPECTRUM_MZ_AND_ZSTD_EFFICIENT_COMPRESSION", 53},
                          {"SPECTRUM_BY_SCIEX_FORMAT_EFFICIENT_COMPRESSION", 54},
                          {"DAD_INTENSITIES_ZSTD_EFFICIENT_COMPRESSION", 55},
                          {"SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION", 56},
                      });
    EnumCache::create(m, "DetectorTypes", "Enum",
                      {{"NA", 0}, {"MS", 1}, {"DAD", 2}, {"ANALOG", 3}});
    EnumCache::create(m, "VendorSpecificAdditionalConditionTypes", "Enum",
                      {{"AGILENT_MASS_HUNTER", 0},
                       {"SCIEX_ANALYST", 1},
                       {"SHIMADZU_IO_MODULE", 2},
                       {"THERMO_FISHER_RAW_FILE_READER", 3},
                       {"WATERS_MASS_LYNX", 4}});
    EnumCache::create(m, "TripleQScanTypes", "Enum",
                      {{"PRECURSOR", 0}, {"PRODUCT", 1}, {"NEUTRAL_LOSS", 2}, {"NEUTRAL_GAIN", 3}});
}
