// ValidationError, NameValidator, VersionValidator and CompositeValidator:
// the name and version rules for Python code. Findings come back as a new
// list of ValidationError objects; they are never raised.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "python/classes.hpp"
#include "python/frame/glue.hpp"
#include "validation/composite.hpp"
#include "validation/rules.hpp"

namespace tessaril::py {

namespace {

// A new list holding a new ValidationError object per finding, in order.
PyObject* findings_list(std::vector<ValidationError> findings) {
  return new_object_list<ValidationErrorClass>(findings);
}

// Adapts the result of a single rule to the list form: an empty optional becomes an empty list, a
// filled one a list of one. The Python caller therefore gets a list in both cases and never None.
PyObject* findings_list(std::optional<ValidationError> finding) {
  std::vector<ValidationError> findings;
  if (finding) findings.push_back(std::move(*finding));
  // The vector argument selects the overload above, so this call is not recursive.
  return findings_list(std::move(findings));
}

// The `config` argument of every validate(), borrowed shared for the call.
Shared<ModelConfigClass> borrow_config(const Arguments& a) { return borrow_argument<ModelConfigClass>(a[0], "config"); }

// Shared by the three validate() descriptions below. Its single entry stands for position 0, the
// index borrow_config() reads, so a new parameter must go after it or that index must change too.
constexpr const char* kValidateParameters[] = {"config"};

// ---- ValidationError ----

constexpr const char* kErrorDoc =
    "ValidationError(field, message)\n--\n\n"
    "Validation error describing what failed and why.\n"
    "\n"
    "A validator's validate() returns a list of these, one per finding, and an\n"
    "empty list when the configuration passes. A finding is a plain value: it is\n"
    "never raised, and it is not an exception.\n"
    "\n"
    "Example:\n"
    "    >>> errors = NameValidator().validate(ModelConfig(\"\", \"1.0.0\"))\n"
    "    >>> errors[0].field\n"
    "    'name'\n"
    "    >>> print(errors[0])\n"
    "    name: Name cannot be empty\n"
    "\n"
    "Attributes:\n"
    "    field (str): Name of the invalid field.\n"
    "    message (str): Error description.\n";

// The order is the positional order: construct_error() reads index 0 as the field and index 1 as
// the message.
constexpr const char* kErrorParameters[] = {"field", "message"};
// The closing 2 matches the two entries of kErrorParameters, just as the other descriptions here
// end in 1 for the lone config and 0 for no parameters. Change the array and the number together.
constexpr ArgumentDescription kErrorNew{"ValidationError", "__new__", kErrorParameters, 2};

// Both views refer to text they do not own, so they are passed on at once, while the arguments are
// still there, and are not kept past this call. Nothing here limits the field to "name" or
// "version": Python code may build a finding for any field.
ValidationError construct_error(const Arguments& a) {
  std::string_view field = extract_text(a[0], "field");
  std::string_view message = extract_text(a[1], "message");
  return ValidationError::make(field, message);
}

PyObject* error_field(const ValidationError& e) { return new_str(e.field); }
PyObject* error_message(const ValidationError& e) { return new_str(e.message); }
PyObject* error_str(const ValidationError& e) { return new_str(e.field + ": " + e.message); }
// The field "name" with the message "bad" gives ValidationError(field='name', message='bad'). The
// two texts go between the quotes as they stand.
PyObject* error_repr(const ValidationError& e) {
  return new_str("ValidationError(field='" + e.field + "', message='" + e.message + "')");
}

// ---- NameValidator and VersionValidator ----

NoValue construct_stateless(const Arguments&) { return {}; }

// CPython splits such a text at the "--" line: the part before it becomes __text_signature__ and
// the rest becomes __doc__. This works only while the word before the parenthesis equals the name
// of the class or method, so a rename has to be made in both places.
constexpr const char* kNameDoc =
    "NameValidator()\n--\n\n"
    "Validator for model component names.\n"
    "\n"
    "A name passes when it is not empty and every character is an ASCII letter or\n"
    "digit, a hyphen \"-\", an underscore \"_\", or a letter or number of any other\n"
    "script (Unicode 17.0.0: Alphabetic, or general category Nd, Nl or No). Spaces,\n"
    "punctuation such as \".\", \"/\" and \":\", symbols, emoji and non-alphabetic\n"
    "combining marks are rejected. The text is taken as it is: not normalised,\n"
    "trimmed or case-folded.\n"
    "\n"
    "Example:\n"
    "    >>> NameValidator().validate(ModelConfig(\"my-model_1\", \"1.0.0\"))\n"
    "    []\n"
    "    >>> NameValidator().validate(ModelConfig(\"my model\", \"1.0.0\"))[0].message\n"
    "    'Name must contain only alphanumeric characters, dashes, and underscores'\n";

constexpr const char* kNameValidateDoc =
    "validate(config)\n--\n\n"
    "Validate a configuration's name field.\n"
    "\n"
    "Args:\n"
    "    config (ModelConfig): The configuration whose name is checked.\n"
    "\n"
    "Returns:\n"
    "    list[ValidationError]: A new list, empty when the name passes, otherwise\n"
    "    holding the one finding for the field \"name\".\n";

// By the split described here, 1.2.3-rc.1 has the parts 1, 2, 3-rc and 1 and fails on the third,
// while 1.2.3.beta passes because beta is the fourth. The limit of 4294967295 is the largest
// unsigned 32-bit value.
constexpr const char* kVersionDoc =
    "VersionValidator()\n--\n\n"
    "Validator for semantic version strings.\n"
    "\n"
    "The version is split at every \".\"; each of its first three parts must be a\n"
    "number: at most one leading \"+\", then ASCII digits with a value of at most\n"
    "4294967295. Parts after the third are not examined.\n"
    "\n"
    "Accepts: 1.2.3, 0.0.0, 01.02.03, +1.2.3, 1.2.3.4, 1.2.3.beta\n"
    "Rejects: 1.0, v1.0.0, 1.2.3-rc.1, 1..2.3, 1.2.4294967296\n"
    "\n"
    "Example:\n"
    "    >>> VersionValidator().validate(ModelConfig(\"encoder\", \"1.2.3\"))\n"
    "    []\n"
    "    >>> VersionValidator().validate(ModelConfig(\"encoder\", \"1.0\"))[0].field\n"
    "    'version'\n";

constexpr const char* kVersionValidateDoc =
    "validate(config)\n--\n\n"
    "Validate a configuration's version field.\n"
    "\n"
    "Args:\n"
    "    config (ModelConfig): The configuration whose version is checked.\n"
    "\n"
    "Returns:\n"
    "    list[ValidationError]: A new list, empty when the version passes,\n"
    "    otherwise holding the one finding for the field \"version\".\n";

constexpr ArgumentDescription kNameNew{"NameValidator", "__new__", {}, 0};
// The descriptions serve as template arguments in the definition() functions below, so they have
// to be constants with static storage.
constexpr ArgumentDescription kNameValidate{"NameValidator", "validate", kValidateParameters, 1};
constexpr ArgumentDescription kVersionNew{"VersionValidator", "__new__", {}, 0};
constexpr ArgumentDescription kVersionValidate{"VersionValidator", "validate", kValidateParameters, 1};

// The validator itself is ignored because it holds no state, so two instances give the same answer
// for the same configuration. The borrow is a local variable and thus lasts until the result list
// has been built.
PyObject* name_validate(const NoValue&, const Arguments& a) {
  Shared<ModelConfigClass> config = borrow_config(a);
  return findings_list(name_rule(*config));
}
PyObject* version_validate(const NoValue&, const Arguments& a) {
  Shared<ModelConfigClass> config = borrow_config(a);
  return findings_list(version_rule(*config));
}

PyObject* name_repr(const NoValue&) { return new_str("NameValidator"); }
PyObject* version_repr(const NoValue&) { return new_str("VersionValidator"); }

// ---- CompositeValidator ----

constexpr const char* kCompositeDoc =
    "CompositeValidator()\n--\n\n"
    "Composite validator combining multiple validation rules.\n"
    "\n"
    "Holds an ordered list of rules, each \"name\" or \"version\", built by chaining\n"
    "with_name_validator() and with_version_validator() from an empty\n"
    "CompositeValidator(). validate() runs every listed rule, in list order, and\n"
    "returns all of their findings.\n"
    "\n"
    "Why composite validators:\n"
    "    - one call checks a configuration against every rule the caller needs\n"
    "    - every finding is reported, not only the first\n"
    "    - each with_ method returns a new validator, so one in use is never changed\n"
    "\n"
    "Example:\n"
    "    >>> v = CompositeValidator().with_name_validator().with_version_validator()\n"
    "    >>> v\n"
    "    CompositeValidator(validators=[\"name\", \"version\"])\n"
    "    >>> [str(e) for e in v.validate(ModelConfig(\"\", \"\"))]\n"
    "    ['name: Name cannot be empty', 'version: Version cannot be empty']\n";

constexpr const char* kCompositeValidateDoc =
    "validate(config)\n--\n\n"
    "Run all validators on a configuration.\n"
    "\n"
    "The rules run from first to last, each whatever the earlier ones found, and\n"
    "their findings are collected in that order; a rule listed twice reports twice.\n"
    "\n"
    "Args:\n"
    "    config (ModelConfig): The configuration to check.\n"
    "\n"
    "Returns:\n"
    "    list[ValidationError]: A new list of every finding, empty when the\n"
    "    configuration passes every rule (or when no rule is listed).\n";

// The $self marks the receiver in the text signature, which lets inspect.signature() leave it out
// for a bound method.
constexpr const char* kWithNameDoc =
    "with_name_validator($self)\n--\n\n"
    "Add name validation.\n"
    "\n"
    "Returns:\n"
    "    CompositeValidator: A new validator whose rules are this one's followed by\n"
    "    \"name\"; this one is unchanged.\n";

constexpr const char* kWithVersionDoc =
    "with_version_validator($self)\n--\n\n"
    "Add version validation.\n"
    "\n"
    "Returns:\n"
    "    CompositeValidator: A new validator whose rules are this one's followed by\n"
    "    \"version\"; this one is unchanged.\n";

constexpr ArgumentDescription kCompositeNew{"CompositeValidator", "__new__", {}, 0};
constexpr ArgumentDescription kCompositeValidate{"CompositeValidator", "validate", kValidateParameters, 1};

// Starts with no rules and takes no arguments to set them. Validating with such an object yields
// an empty list whatever the configuration holds.
CompositeValidator construct_composite(const Arguments&) { return {}; }

// One borrow spans the whole run, so every listed rule reads the configuration under the same
// shared access and not under one borrow per rule.
PyObject* composite_validate(const CompositeValidator& v, const Arguments& a) {
  Shared<ModelConfigClass> config = borrow_config(a);
  return findings_list(v.validate(*config));
}

// The receiver is const and the extended copy goes into a new Python object. Calling this twice in
// a chain lists "name" twice, and an invalid name is then reported twice.
PyObject* with_name(const CompositeValidator& v) {
  return create_object<CompositeValidatorClass>(v.with(ValidationRule::Name));
}
// Call order decides rule order: adding version first and name second puts version findings ahead
// of name findings.
PyObject* with_version(const CompositeValidator& v) {
  return create_object<CompositeValidatorClass>(v.with(ValidationRule::Version));
}

// With the rules Name and Version the text grows to CompositeValidator(validators=["name",
// "version"]); with none it is CompositeValidator(validators=[]).
PyObject* composite_repr(const CompositeValidator& v) {
  std::string text = "CompositeValidator(validators=[";
  for (std::size_t i = 0; i < v.rules.size(); ++i) {
    // The separator goes before each label except the first, which leaves no trailing comma.
    if (i > 0) text += ", ";
    text += '"';
    text += rule_label(v.rules[i]);
    text += '"';
  }
  text += "])";
  return new_str(text);
}

}  // namespace

// The definition is a static local: it is built on the first call, under the language's
// thread-safe initialisation, and later calls return the same object, so the reference stays valid
// after return.
const ClassDefinition& ValidationErrorClass::definition() {
  // Designated initialisers must follow the member order of ClassDefinition. Both text slots are
  // filled because str() would otherwise fall back to the repr form.
  static const ClassDefinition def{
      .name = "ValidationError",
      .doc = kErrorDoc,
      .methods = {},
      .getters =
          {
              getter<ValidationErrorClass, error_field>("field", "Name of the invalid field."),
              getter<ValidationErrorClass, error_message>("message", "Error description."),
          },
      .slots =
          {
              constructor<ValidationErrorClass, kErrorNew, construct_error>(),
              object_slot<Py_tp_repr, ValidationErrorClass, error_repr>(),
              object_slot<Py_tp_str, ValidationErrorClass, error_str>(),
          },
      .attributes = {},
  };
  return def;
}

const ClassDefinition& NameValidatorClass::definition() {
  static const ClassDefinition def{
      .name = "NameValidator",
      .doc = kNameDoc,
      .methods = {method<NameValidatorClass, Access::Shared, kNameValidate, name_validate>(kNameValidateDoc)},
      .getters = {},
      .slots =
          {
              constructor<NameValidatorClass, kNameNew, construct_stateless>(),
              object_slot<Py_tp_repr, NameValidatorClass, name_repr>(),
          },
      .attributes = {},
  };
  return def;
}

// name_validate() and version_validate() have the same signature, as do the two repr functions, so
// a mix-up between this table and the previous one would still compile. Check each function
// against its class when copying an entry.
const ClassDefinition& VersionValidatorClass::definition() {
  static const ClassDefinition def{
      .name = "VersionValidator",
      .doc = kVersionDoc,
      .methods = {method<VersionValidatorClass, Access::Shared, kVersionValidate, version_validate>(
          kVersionValidateDoc)},
      .getters = {},
      .slots =
          {
              constructor<VersionValidatorClass, kVersionNew, construct_stateless>(),
              object_slot<Py_tp_repr, VersionValidatorClass, version_repr>(),
          },
      .attributes = {},
  };
  return def;
}

// The two with_ methods take no arguments and so have no ArgumentDescription; their Python names
// are given here as strings and must agree with the first line of their doc texts. The name of
// validate() comes with kCompositeValidate. No str slot is set, so str() gives the repr text.
const ClassDefinition& CompositeValidatorClass::definition() {
  static const ClassDefinition def{
      .name = "CompositeValidator",
      .doc = kCompositeDoc,
      .methods =
          {
              method_noargs<CompositeValidatorClass, with_name>("with_name_validator", kWithNameDoc),
              method_noargs<CompositeValidatorClass, with_version>("with_version_validator", kWithVersionDoc),
              method<CompositeValidatorClass, Access::Shared, kCompositeValidate, composite_validate>(
                  kCompositeValidateDoc),
          },
      .getters = {},
      .slots =
          {
              constructor<CompositeValidatorClass, kCompositeNew, construct_composite>(),
              object_slot<Py_tp_repr, CompositeValidatorClass, composite_repr>(),
          },
      .attributes = {},
  };
  return def;
}

}  // namespace tessaril::py
