// One entry of the measurement index block. The index records themselves
// (which hold the file's reader and their description objects) live in the
// binding layer; the core reads positions and descriptions.
#pragma once

#include <cstdint>

namespace vorn {

class Reader;
struct MeasurementDescription;

// One entry of the measurement index block at the reader's cursor: the int64
// absolute position of the measurement's function index block, returned, and
// the measurement description, read into `description`. `description_begun`,
// when given, is set once the position is read and the description's read
// begins (a failure before it leaves `description` untouched).
int64_t read_measurement_entry(Reader &reader, MeasurementDescription &description,
                               bool *description_begun = nullptr);

}  // namespace vorn
