// The converter's settings that a file stores in its header from format 3.3
// on. They are read so the header can be read past them and kept as they were
// stored; nothing in the package acts on them.
#pragma once

#include <optional>

namespace vorn {

class Reader;

struct ConversionOptions {
    std::optional<int> desired_analysis_type_id;
    bool keep_only_ms1 = false;
    bool keep_profile_spectra = false;
    std::optional<int> desired_quan_analysis_type_id;
    bool keep_last_ms_function_in_mse = false;
    int mz_accuracy_power = 5;
    int rt_accuracy_power = 5;
    int ms_intensity_accuracy_power = 0;
    int dad_intensity_accuracy_power = 0;
    int analog_intensity_accuracy_power = 0;
    bool use_specified_chromatogram_intensity_precision = false;

    // Reads the record at the reader's cursor, from its opening to its closing
    // symbol. The reader must already hold the file's format version.
    void read(Reader &reader);
};

}  // namespace vorn
