#include "vorn/errors.h"
// Anchors the core library; the error types are header-only.
