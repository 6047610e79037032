// Python objects for values in their stored form (config/stored_value.hpp).
#pragma once

#include <cstdint>

#include "config/model_config.hpp"
#include "python/frame/python.hpp"

namespace tessaril::py {

// A new Python object for the stored value that starts at `p`: None, bool,
// int, float, str, list or dict, or throws ConversionError. The value is
// read front to back with a stack of its own, so its depth costs no call
// frames.
PyObject* stored_to_python(const std::uint8_t* p);

// A new dict of a configuration's parameters in key-byte order, or throws
// ConversionError.
PyObject* stored_params_to_dict(const StoredParams& params);

}  // namespace tessaril::py
