#include "reader_decode.h"

namespace vorn::py {
void bind_reader_decoders(nanobind::module_ &, nanobind::class_<vorn::Reader> &) {}
}
