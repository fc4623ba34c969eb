// vorn_data_access.qual: qualitative MS and diode-array analyses, their
// spectra and acquisition conditions.
#include "qual_conditions.h"
#include "qual_dad.h"

using namespace vorn::py;

NB_MODULE(qual, m) {
    require_exceptions();
    qual::bind_conditions(m);
    qual::bind_dad(m);
}
