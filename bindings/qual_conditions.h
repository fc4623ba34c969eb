// The value classes of vorn_data_access.qual as the rest of the module sees
// them: AcquisitionCondition, its nine vendor-specific and scan condition
// classes, and ChromatogramFilterOption (bindings/qual_conditions.cpp).
#pragma once

#include "description.h"
#include "support/support.h"
#include "vorn/records/records.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn::py::qual {

// Adds AcquisitionCondition, the nine condition classes (in their declared
// order) and ChromatogramFilterOption to the module `m`. Called once from the
// module's initialisation, after the modules it needs were imported.
void bind_conditions(nb::module_ &m);

// AcquisitionCondition(argument), exactly as a caller's construction does it:
// from an InternalAcquisitionCondition record (a stored unique condition) or
// an InternalSpectrumDescription object. Errors of the condition classes'
// constructors pass through as Python exceptions (nb::python_error).
nb::object make_acquisition_condition(nb::handle argument);

// The same from the records' objects, for a caller that holds them. A stored
// condition whose core condition was never linked is read as an empty core.
nb::object make_acquisition_condition(RecordObject<vorn::InternalAcquisitionCondition> &stored);
nb::object make_acquisition_condition(SpectrumDescriptionObject &description);

// The key by which the unique conditions made from the spectra are sorted:
// (ms_level, polarity value, (collision_energy is not None,
// collision_energy)). A condition the package made is read in place, its
// polarity's value taken from the member by identity, so that no Python code
// runs (a member's `value` is a property written in Python); any other
// object is asked through its attributes.
nb::object condition_order_key(nb::handle condition);

}  // namespace vorn::py::qual
