// The decoders of QelFileReader and the XicInfo class are bound from their own
// source; bindings/reader.cpp calls this after binding the reader itself.
#pragma once

#include <nanobind/nanobind.h>

namespace vorn {
class Reader;
}

namespace vorn::py {
void bind_reader_decoders(nanobind::module_ &m, nanobind::class_<vorn::Reader> &reader_class);
}
