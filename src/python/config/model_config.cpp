// ModelConfig and ModelConfigBuilder.
#include "config/model_config.hpp"

#include "python/classes.hpp"
#include "python/config/conversion.hpp"
#include "python/config/stored_value.hpp"
#include "python/frame/glue.hpp"

namespace tessaril::py {

namespace {

// --- ModelConfig -------------------------------------------------------------

constexpr const char* kConfigDoc =
    "ModelConfig(name, version)\n--\n\n"
    "Type-safe configuration for AI model components.\n"
    "\n"
    "Parameters are kept sorted by key, whatever order they were set in, so that\n"
    "equal configurations always give the same canonical text and the same hash.\n"
    "\n"
    "Example:\n"
    "    >>> config = ModelConfig(\"encoder\", \"1.0.0\")\n"
    "    >>> config = config.with_param(\"d_model\", 512)\n"
    "    >>> config.param(\"d_model\")\n"
    "    512\n"
    "\n"
    "Attributes:\n"
    "    name (str): Component name.\n"
    "    version (str): Semantic version string.\n"
    "    params (dict): Configuration parameters.\n";

// The interpreter splits off the part before "--" as the method's text signature, which help() and
// inspect show, and keeps the rest as the docstring. It does so only if the text starts with the
// method's own name and a parenthesis, so a renamed method needs its text changed too.
constexpr const char* kWithParamDoc =
    "with_param(key, value)\n--\n\n"
    "Add or update a parameter.\n"
    "\n"
    "The parameter is set on this configuration, and a new configuration copied\n"
    "from it is returned, so calls can be chained.\n"
    "\n"
    "Args:\n"
    "    key: Parameter name.\n"
    "    value: Any JSON-like value: None, bool, int, float, str, or sequences and\n"
    "        mappings of them.\n"
    "\n"
    "Returns:\n"
    "    ModelConfig: A copy holding the parameter.\n"
    "\n"
    "Example:\n"
    "    >>> config = ModelConfig(\"encoder\", \"1.0.0\").with_param(\"layers\", 6)\n";

constexpr const char* kParamDoc =
    "param(key)\n--\n\n"
    "Get a parameter value by key.\n"
    "\n"
    "Args:\n"
    "    key: Parameter name.\n"
    "\n"
    "Returns:\n"
    "    The value, or None when the key is absent.\n"
    "\n"
    "Example:\n"
    "    >>> config.param(\"layers\")\n"
    "    6\n";

// The order here fixes the indices the functions below use: a[0] is the name and a[1] the version.
// The names are also the keywords Python callers may write. The arrays stand at namespace scope
// because each description holds only a span over them.
constexpr const char* kConfigNew[] = {"name", "version"};
constexpr ArgumentDescription kConfigNewArgs{"ModelConfig", "__new__", kConfigNew, 2};
constexpr const char* kWithParam[] = {"key", "value"};
constexpr ArgumentDescription kWithParamArgs{"ModelConfig", "with_param", kWithParam, 2};
constexpr const char* kParam[] = {"key"};
constexpr ArgumentDescription kParamArgs{"ModelConfig", "param", kParam, 1};

// Both parameters are required, so neither slot is null here. The name is extracted first, so when
// both arguments are bad the error is about the name.
ModelConfig construct_config(const Arguments& a) {
  std::string_view name = extract_text(a[0], "name");
  std::string_view version = extract_text(a[1], "version");
  return ModelConfig(name, version);
}

PyObject* config_name(const ModelConfig& c) { return new_str(c.name()); }
PyObject* config_version(const ModelConfig& c) { return new_str(c.version()); }

// Builds a fresh dict on each read, so changing the returned dict does not change the
// configuration: after config.params["layers"] = 6, config.param("layers") answers as before.
PyObject* config_params(const ModelConfig& c) {
  try {
    return stored_params_to_dict(c.params());
  } catch (ConversionError& e) {
    throw PyError(PyExc_ValueError, "Failed to convert params: " + e.text);
  }
}

PyObject* param(const ModelConfig& c, const Arguments& a) {
  const std::uint8_t* value = c.param(extract_text(a[0], "key"));
  // Null means the key is absent. A stored None also comes back as None, so a caller cannot tell
  // the two apart by this method; the params dict shows whether the key exists.
  if (!value) return new_none();
  try {
    return stored_to_python(value);
  } catch (ConversionError& e) {
    throw PyError(PyExc_ValueError, "Failed to convert value: " + e.text);
  }
}

// Changes the receiver and also returns a separate object. After d = c.with_param("layers", 6),
// both c.param("layers") and d.param("layers") give 6, but a later d.with_param leaves c alone.
PyObject* with_param(ModelConfig& c, const Arguments& a) {
  // The key's text lives in the argument, which the caller holds.
  std::string_view key = extract_text(a[0], "key");
  // Conversion may run Python code of the value while the receiver is exclusively borrowed. If
  // that code reads this same configuration, it gets the borrow error instead of a half-made
  // state.
  JsonValue value = convert_value(a[1]);
  // The result first, so that a failure leaves the receiver as it was.
  ModelConfig updated = c.with_param(key, value);
  // Passed without a move, because the assignment below still needs the contents of updated. The
  // Ref owns the new object until release() hands it to the caller.
  Ref result = Ref::steal(create_object<ModelConfigClass>(updated));
  c = std::move(updated);
  return result.release();
}

// Shows the number of parameters, not their contents: with two set, the text is
// ModelConfig(name='encoder', version='1.0.0', params=2).
PyObject* config_repr(const ModelConfig& c) {
  return new_str("ModelConfig(name='" + std::string(c.name()) + "', version='" + std::string(c.version()) +
                 "', params=" + std::to_string(c.params().count) + ")");
}

// --- ModelConfigBuilder ------------------------------------------------------

constexpr const char* kBuilderDoc =
    "ModelConfigBuilder()\n--\n\n"
    "Builder for constructing ModelConfig incrementally.\n"
    "\n"
    "Use it when a configuration is assembled step by step, for example from\n"
    "several sources; every setter returns a new builder and leaves this one as it\n"
    "was, and build() checks that a name and a version were given.\n"
    "\n"
    "Example:\n"
    "    >>> config = (ModelConfigBuilder().name(\"encoder\").version(\"1.0.0\")\n"
    "    ...           .param(\"d_model\", 512).build())\n";

constexpr const char* kBuilderNameDoc =
    "name(name)\n--\n\n"
    "Set the component name.\n"
    "\n"
    "Args:\n"
    "    name: Component name.\n"
    "\n"
    "Returns:\n"
    "    ModelConfigBuilder: A new builder with the name set.\n";

constexpr const char* kBuilderVersionDoc =
    "version(version)\n--\n\n"
    "Set the semantic version.\n"
    "\n"
    "Args:\n"
    "    version: Version text, for example \"1.0.0\".\n"
    "\n"
    "Returns:\n"
    "    ModelConfigBuilder: A new builder with the version set.\n";

constexpr const char* kBuilderParamDoc =
    "param(key, value)\n--\n\n"
    "Add a configuration parameter.\n"
    "\n"
    "Args:\n"
    "    key: Parameter name.\n"
    "    value: Any JSON-like value.\n"
    "\n"
    "Returns:\n"
    "    ModelConfigBuilder: A new builder holding the parameter.\n";

// The $self marker names the receiver in the signature; inspect leaves it out for a bound method.
constexpr const char* kBuildDoc =
    "build($self)\n--\n\n"
    "Build the final ModelConfig.\n"
    "\n"
    "Returns:\n"
    "    ModelConfig: A new configuration from the collected fields.\n"
    "\n"
    "Raises:\n"
    "    ValueError: When the name or the version was never set.\n";

constexpr ArgumentDescription kBuilderNewArgs{"ModelConfigBuilder", "__new__", {}, 0};
constexpr const char* kName[] = {"name"};
constexpr ArgumentDescription kBuilderNameArgs{"ModelConfigBuilder", "name", kName, 1};
constexpr const char* kVersion[] = {"version"};
constexpr ArgumentDescription kBuilderVersionArgs{"ModelConfigBuilder", "version", kVersion, 1};
// Shares its names with ModelConfig.with_param, so renaming a keyword in kWithParam changes both
// methods for Python callers.
constexpr ArgumentDescription kBuilderParamArgs{"ModelConfigBuilder", "param", kWithParam, 2};

// Starts with the name and version unset, the state that build() refuses, and with no parameters.
ModelConfigDraft construct_builder(const Arguments&) { return {}; }

// The three setters hold the receiver exclusively but never change it.
PyObject* builder_name(ModelConfigDraft& b, const Arguments& a) {
  // Copies the whole draft, parameters included, so one builder can serve as the base of several
  // variants. The price is that a chain adding three parameters to an empty builder copies 0, 1
  // and then 2 existing entries.
  ModelConfigDraft next = b;
  next.name = std::string(extract_text(a[0], "name"));
  return create_object<ModelConfigBuilderClass>(std::move(next));
}

PyObject* builder_version(ModelConfigDraft& b, const Arguments& a) {
  ModelConfigDraft next = b;
  next.version = std::string(extract_text(a[0], "version"));
  return create_object<ModelConfigBuilderClass>(std::move(next));
}

PyObject* builder_param(ModelConfigDraft& b, const Arguments& a) {
  std::string key(extract_text(a[0], "key"));
  // Converted before the draft is copied, so a refused value costs no copy.
  JsonValue value = convert_value(a[1]);
  ModelConfigDraft next = b;
  // The last value for a key wins: param("d_model", 512) followed by param("d_model", 256) leaves
  // 256, where a plain insert would keep 512.
  next.params.insert_or_assign(std::move(key), std::move(value));
  return create_object<ModelConfigBuilderClass>(std::move(next));
}

// Reads the draft without consuming it, so build() may be called again and gives another
// configuration. With both fields unset, the error is about the name. The checks ask only whether
// a field was set, so an empty string passes them.
PyObject* build(const ModelConfigDraft& b) {
  if (!b.name) throw PyError(PyExc_ValueError, "name is required");
  if (!b.version) throw PyError(PyExc_ValueError, "version is required");
  return create_object<ModelConfigClass>(ModelConfig(*b.name, *b.version, b.params));
}

}  // namespace

// The definition is made on the first call and lives until the process ends, so the returned
// reference stays valid. with_param needs Exclusive access because it assigns to the receiver;
// param only reads, so Shared lets several reads overlap.
const ClassDefinition& ModelConfigClass::definition() {
  static const ClassDefinition def{
      .name = "ModelConfig",
      .doc = kConfigDoc,
      .methods =
          {
              method<ModelConfigClass, Access::Exclusive, kWithParamArgs, with_param>(kWithParamDoc),
              method<ModelConfigClass, Access::Shared, kParamArgs, param>(kParamDoc),
          },
      .getters =
          {
              getter<ModelConfigClass, config_name>("name", "Component name."),
              getter<ModelConfigClass, config_version>("version", "Semantic version string."),
              getter<ModelConfigClass, config_params>("params", "Configuration parameters as a dictionary."),
          },
      .slots =
          {
              constructor<ModelConfigClass, kConfigNewArgs, construct_config>(),
              object_slot<Py_tp_repr, ModelConfigClass, config_repr>(),
          },
      .attributes = {},
  };
  return def;
}

// Ties the builder functions to the Python class in the same way. There are no getters and no repr
// of its own, so from Python the collected fields show only in what build() returns.
const ClassDefinition& ModelConfigBuilderClass::definition() {
  static const ClassDefinition def{
      .name = "ModelConfigBuilder",
      .doc = kBuilderDoc,
      .methods =
          {
              method<ModelConfigBuilderClass, Access::Exclusive, kBuilderNameArgs, builder_name>(kBuilderNameDoc),
              method<ModelConfigBuilderClass, Access::Exclusive, kBuilderVersionArgs, builder_version>(
                  kBuilderVersionDoc),
              method<ModelConfigBuilderClass, Access::Exclusive, kBuilderParamArgs, builder_param>(kBuilderParamDoc),
              method_noargs<ModelConfigBuilderClass, build>("build", kBuildDoc),
          },
      .getters = {},
      .slots = {constructor<ModelConfigBuilderClass, kBuilderNewArgs, construct_builder>()},
      .attributes = {},
  };
  return def;
}

}  // namespace tessaril::py
