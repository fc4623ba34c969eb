// vorn_data_access._internal._enum: the record symbols and the internal
// enumerations, as plain enum.Enum classes made from the core's table.
#include "support/enums.h"
#include "support/support.h"

VORN_MODULE(_enum, m, "enum") { vorn::py::create_enums(m, vorn::py::kInternalEnums); }
