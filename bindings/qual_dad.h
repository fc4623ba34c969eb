// The diode-array share of vorn_data_access.qual: DADAnalysis and DADSpectrum
// (bindings/qual_dad.cpp).
#pragma once

#include "support/support.h"

namespace vorn::py::qual {

// Adds DADAnalysis and DADSpectrum to the module `m`; called once from the
// module's initialisation.
void bind_dad(nb::module_ &m);

// DADAnalysis.__create_instance(function_index, index): a new analysis with
// its spectrum index block read.
nb::object make_dad_analysis(nb::handle function_index, nb::handle index);

}  // namespace vorn::py::qual
