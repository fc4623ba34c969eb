// DADAnalysis and DADSpectrum.
#include "qual_dad.h"

namespace vorn::py::qual {

void bind_dad(nb::module_ &) {}

}  // namespace vorn::py::qual
