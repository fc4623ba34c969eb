#include "vorn/index/conversion_options.h"

#include "vorn/reader/reader.h"

namespace vorn {

void ConversionOptions::read(Reader &reader) {
    reader.confirm_vorn_symbol(Symbol::BEGIN_OF_CONVERSION_OPTION);
    // Converters before format 3.6 always used the specified chromatogram
    // intensity precision and did not store the switch; a stored value still
    // wins below.
    if (reader.major_version() == 3 && reader.minor_version().value_or(0) <= 5)
        use_specified_chromatogram_intensity_precision = true;
    while (reader.is_tiny_uint()) {
        switch (reader.read_tiny_uint()) {
            case 1: desired_analysis_type_id = reader.read_tiny_uint(); break;
            case 2: keep_only_ms1 = true; break;          // a flag: no value follows
            case 3: keep_profile_spectra = true; break;   // a flag: no value follows
            case 4: desired_quan_analysis_type_id = reader.read_mini_uint(); break;
            case 5: keep_last_ms_function_in_mse = reader.read_bool(); break;
            case 6: mz_accuracy_power = reader.read_tiny_uint(); break;
            case 7: rt_accuracy_power = reader.read_tiny_uint(); break;
            case 8: ms_intensity_accuracy_power = reader.read_tiny_uint(); break;
            case 9: dad_intensity_accuracy_power = reader.read_tiny_uint(); break;
            case 10: analog_intensity_accuracy_power = reader.read_tiny_uint(); break;
            case 11: use_specified_chromatogram_intensity_precision = reader.read_bool(); break;
            default: reader.skip_object(); break;
        }
    }
    reader.confirm_vorn_symbol(Symbol::END_OF_CONVERSION_OPTION);
}

}  // namespace vorn
