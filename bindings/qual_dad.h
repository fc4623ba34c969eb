// The diode-array share of vorn_data_access.qual: DADAnalysis and DADSpectrum
// (bindings/qual_dad.cpp).
#pragma once

#include "support/support.h"

namespace vorn::py::qual {

// Adds DADAnalysis and DADSpectrum to the module `m`; called once from the
// module's initialisation.
void bind_dad(nb::module_ &m);

}  // namespace vorn::py::qual
