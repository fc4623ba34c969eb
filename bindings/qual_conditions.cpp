// AcquisitionCondition, the vendor-specific and scan condition classes and
// ChromatogramFilterOption.
#include "qual_conditions.h"

namespace vorn::py::qual {

void bind_conditions(nb::module_ &) {}

nb::object make_acquisition_condition(nb::handle) { throw nb::type_error("AcquisitionCondition is not bound yet"); }

nb::handle acquisition_condition_type() { return nb::none(); }

}  // namespace vorn::py::qual
