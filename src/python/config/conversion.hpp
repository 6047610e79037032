// Conversion between Python objects and stored JSON values.
#pragma once

#include <string>

#include "config/json_value.hpp"
#include "graph/metadata_map.hpp"
#include "python/frame/python.hpp"

namespace tessaril::py {

// Why a value could not be converted; callers put `text` into their own
// ValueError message.
struct ConversionError {
  std::string text;
};

// Throws the pending Python exception: as itself when it is no Exception
// (KeyboardInterrupt, SystemExit, ...), otherwise as the ConversionError
// "{type}: {str()}".
[[noreturn]] void fail_python();

// Converts any Python object into a value, or throws ConversionError. May run
// Python code of the object (len(), items, keys(), isinstance hooks).
JsonValue python_to_json(PyObject* obj);

// A new Python object for a stored value, or throws ConversionError.
PyObject* json_to_python(const JsonValue& value);

// Sets dict[key] to the converted value, or throws ConversionError.
void dict_from_entries(PyObject* dict, std::string_view key, const JsonValue& value);

// A new dict of the map's entries in its own order, or throws ConversionError.
PyObject* metadata_to_dict(const MetadataMap& map);

// python_to_json, refusals raised as ValueError "Failed to convert value: {}".
JsonValue convert_value(PyObject* obj);

}  // namespace tessaril::py
