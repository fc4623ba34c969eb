/*
 * Reads one measurement index entry: the position first, then the description, marking where the
 * description starts changing.
 */
#include "vorn/index/index_records.h"

#include "vorn/errors.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"


namespace vorn {

int64_t read_measurement_entry(Reader &reader, MeasurementDescription &description, bool *description_begun) {
    const int64_t position = reader.read_int64();
    if (description_begun) *description_begun = true;
    read_into(reader, description);
    return position;
}

}  // namespace vorn
