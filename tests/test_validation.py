"""ValidationError and the name, version and composite validators."""

import pathlib
import re
import time

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from tessaril import CompositeValidator, ModelConfig, NameValidator, ValidationError, VersionValidator

NAME_EMPTY = "Name cannot be empty"
NAME_CHARS = "Name must contain only alphanumeric characters, dashes, and underscores"
VERSION_EMPTY = "Version cannot be empty"
VERSION_PATTERN = "Version must match semantic versioning pattern (e.g., 1.2.3)"

PROPERTIES = pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "unicode-17.0.0" / "properties.txt"


def findings(validator, name="model", version="1.0.0"):
    return [(e.field, e.message) for e in validator.validate(ModelConfig(name, version))]


# ---- the name rule ----

NAME_CASES = [
    *[(n, None) for n in ["my-model_1", "MODEL", "_", "-", "__init__", "0", "9a"]],
    # letters of any script and case
    *[(n, None) for n in ["modèle", "caf\u00e9", "Ωmega", "中文", "\u01c5", "\u02b0"]],
    # Nd, Nl and No
    *[(n, None) for n in ["x²", "½", "\u216b", "\u0663", "\uff10", "\u3007"]],
    # Alphabetic outside the letter categories
    *[(n, None) for n in ["\u00aa", "\u24b6", "A\u0903"]],
    ("\U00011de0", None),  # a digit new in Unicode 17.0.0
    ("", NAME_EMPTY),
    *[(n, NAME_CHARS) for n in [" ", "a b", "a.b", "a/b", "model.2", "model:1", "a#b", "a\tb"]],
    *[(n, NAME_CHARS) for n in ["\u00a9", "a\u00a0b", "a\u00b7b", "e\u0301", "🙂", "a\u200bb"]],
    # the first rejected character ends the scan, wherever it is
    *[(n, NAME_CHARS) for n in ["a\x00", "\x7f", "modèle.", "中 文", "ok-🙂-ok"]],
]


@pytest.mark.parametrize("name, message", NAME_CASES)
def test_name_rule(name, message):
    expected = [] if message is None else [("name", message)]
    assert findings(NameValidator(), name=name) == expected
    # The version is not the name validator's business, and the name not the version's.
    assert findings(NameValidator(), name=name, version="") == expected
    assert findings(VersionValidator(), name=name) == []


# ---- the version rule ----

VERSION_CASES = [
    *[(v, None) for v in ["1.2.3", "0.0.0", "01.02.03", "+1.2.3", "1.+2.+3"]],
    # parts after the third are not examined
    *[(v, None) for v in ["1.2.3.4", "1.2.3.beta", "1.2.3.", "1.2.3..", "1.2.3.+"]],
    *[(v, None) for v in ["1.2.4294967295", "1.2.+4294967295", "1.2.0000000000004294967295"]],
    *[(v, None) for v in ["4294967295.4294967295.4294967295", "000000000.0.00000000000"]],
    ("", VERSION_EMPTY),
    *[(v, VERSION_PATTERN) for v in ["1.0", "1", "latest", "1,2,3", "."]],
    *[(v, VERSION_PATTERN) for v in ["0.1.0-alpha", "1.2.3-rc.1", "1.2.3+build"]],
    *[(v, VERSION_PATTERN) for v in ["v1.0.0", "-1.2.3", "1.-2.3", "++1.2.3", "+.1.2", "1.2.+"]],
    *[(v, VERSION_PATTERN) for v in ["1..2.3", ".1.2.3", "1.2.", ".."]],
    *[(v, VERSION_PATTERN) for v in [" 1.2.3", "1.2.3 ", "1.2. 3"]],
    *[(v, VERSION_PATTERN) for v in ["1.2.4294967296", "1.2.99999999999999999999", "1.2.10000000000"]],
    *[(v, VERSION_PATTERN) for v in ["4294967296.0.0", "0.4294967296.0", "1.2.18446744073709551617"]],
    ("\u0661.\u0662.\u0663", VERSION_PATTERN),  # Arabic-Indic digits
    ("\uff11.2.3", VERSION_PATTERN),  # fullwidth digit one
]


@pytest.mark.parametrize("version, message", VERSION_CASES)
def test_version_rule(version, message):
    expected = [] if message is None else [("version", message)]
    assert findings(VersionValidator(), version=version) == expected
    assert findings(VersionValidator(), name="", version=version) == expected
    assert findings(NameValidator(), version=version) == []


def reference_version_finding(version):
    """The version rule restated: the message of its finding, or None."""
    if version == "":
        return VERSION_EMPTY
    parts = version.split(".")
    if len(parts) < 3:
        return VERSION_PATTERN
    for part in parts[:3]:
        m = re.fullmatch(r"\+?([0-9]+)", part)  # [0-9] is ASCII digits only
        if m is None or int(m.group(1)) > 2**32 - 1:
            return VERSION_PATTERN
    return None


number_like = st.one_of(
    st.integers(0, 2**40).map(str),
    st.integers(2**32 - 3, 2**32 + 3).map(str),
    st.tuples(st.sampled_from(["", "+", "0", "000000000", "+00", "++", "-"]), st.integers(0, 2**33)).map(
        lambda t: t[0] + str(t[1])
    ),
    st.text(alphabet="0123456789+-", max_size=12),
)
versions = st.one_of(
    st.lists(number_like, max_size=5).map(".".join),
    st.text(alphabet="0123456789.+- a\u0663\uff10", max_size=25),
    st.text(max_size=12),
)


@settings(max_examples=600, deadline=None)
@given(versions)
@example("1.2.4294967295")
@example("1.2.4294967296")
@example("1.2.+")
def test_version_rule_matches_reference(version):
    message = reference_version_finding(version)
    expected = [] if message is None else [("version", message)]
    assert findings(VersionValidator(), version=version) == expected


# ---- every Unicode scalar value through the name rule ----


def read_name_oracle(path):
    """A table over all code points: 1 where the name rule accepts the character.

    Accepted are the code points that are Alphabetic or of general category Nd,
    Nl or No, read straight from the property file, plus "-" and "_" (the ASCII
    letters and digits are Alphabetic and Nd there).
    """
    accepted = bytearray(0x110000)
    counted = {}
    declared = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        header = re.fullmatch(r"# (\w+): (\d+) code points in \d+ ranges", line)
        if header:
            declared[header[1]] = int(header[2])
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        points, prop = (s.strip() for s in line.split(";"))
        first, _, last = points.partition("..")
        lo, hi = int(first, 16), int(last or first, 16)
        counted[prop] = counted.get(prop, 0) + hi - lo + 1
        if prop in ("Alphabetic", "Nd", "Nl", "No"):
            accepted[lo : hi + 1] = b"\x01" * (hi - lo + 1)
    # The file states each property's size; a parse that disagrees is no oracle.
    assert counted == declared
    accepted[ord("-")] = accepted[ord("_")] = 1
    return accepted


@pytest.fixture(scope="module")
def name_oracle():
    if not PROPERTIES.is_file():
        pytest.skip(f"Unicode 17.0.0 property file not found at {PROPERTIES}; the name-rule sweep needs it")
    return read_name_oracle(PROPERTIES)


def test_name_oracle_spot_checks(name_oracle):
    # A few answers the oracle must give, so that a broken parse cannot pass.
    for c in "aZ09-_ª²½Ⅻ٣０〇\u24b6\u0903\U00011de0":
        assert name_oracle[ord(c)], hex(ord(c))
    for c in " .:/#\t\x00\x7f\u00a0\u00a9\u00b7\u0301\u200b🙂\ue000\U0010ffff":
        assert not name_oracle[ord(c)], hex(ord(c))


def test_name_rule_over_every_scalar_value(name_oracle):
    validate = NameValidator().validate
    scalars = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
    start = time.perf_counter()
    alone = [cp for cp in scalars if (not validate(ModelConfig(chr(cp), "1.0.0"))) != name_oracle[cp]]
    between = [cp for cp in scalars if (not validate(ModelConfig(f"a{chr(cp)}b", "1.0.0"))) != name_oracle[cp]]
    elapsed = time.perf_counter() - start
    assert alone == [] and between == [], (
        f"disagreements with the Unicode data: alone {[hex(c) for c in alone[:20]]} ({len(alone)}), "
        f"between letters {[hex(c) for c in between[:20]]} ({len(between)})"
    )
    print(f"name rule sweep: {2 * len(scalars)} validate calls in {elapsed:.2f} s")


# ---- ValidationError ----


@pytest.mark.parametrize(
    "field, message, text, representation",
    [
        ("name", "bad", "name: bad", "ValidationError(field='name', message='bad')"),
        ("", "", ": ", "ValidationError(field='', message='')"),
        ("f", "it's wrong", "f: it's wrong", "ValidationError(field='f', message='it's wrong')"),
        ("a'b\"c", 'x\\n"', "a'b\"c: x\\n\"", "ValidationError(field='a'b\"c', message='x\\n\"')"),
        ("ñ", "中\x00文\n", "ñ: 中\x00文\n", "ValidationError(field='ñ', message='中\x00文\n')"),
    ],
)
def test_validation_error_texts(field, message, text, representation):
    err = ValidationError(field, message)
    assert (err.field, err.message) == (field, message)
    assert str(err) == text
    assert repr(err) == representation


def test_validation_error_keywords_and_str_subclass():
    class Text(str):
        pass

    err = ValidationError(message="m", field=Text("f"))
    assert (err.field, err.message) == ("f", "m")
    assert type(err.field) is str


def test_validation_error_is_a_plain_immutable_value():
    err = ValidationError("f", "m")
    assert not isinstance(err, Exception) and not isinstance(err, BaseException)
    with pytest.raises(TypeError):
        raise err
    for attribute in ("field", "message"):
        with pytest.raises(AttributeError):
            setattr(err, attribute, "x")
        with pytest.raises(AttributeError):
            delattr(err, attribute)
    assert (err.field, err.message) == ("f", "m")
    other = ValidationError("f", "m")
    assert err != other and not err == other
    assert hash(err) == object.__hash__(err)  # by identity


# ---- binding and argument errors ----

CONFIG = ModelConfig("model", "1.0.0")


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: ValidationError("f"), TypeError,
         "ValidationError.__new__() missing 1 required positional argument: 'message'"),
        (lambda: ValidationError(), TypeError,
         "ValidationError.__new__() missing 2 required positional arguments: 'field' and 'message'"),
        (lambda: ValidationError("f", "m", "x"), TypeError,
         "ValidationError.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: ValidationError("f", "m", field="g"), TypeError,
         "ValidationError.__new__() got multiple values for argument 'field'"),
        (lambda: ValidationError("f", "m", code=1), TypeError,
         "ValidationError.__new__() got an unexpected keyword argument 'code'"),
        (lambda: ValidationError(1, "m"), TypeError, "argument 'field': 'int' object cannot be cast as 'str'"),
        (lambda: ValidationError(1, 2), TypeError, "argument 'field': 'int' object cannot be cast as 'str'"),
        (lambda: ValidationError("f", None), TypeError,
         "argument 'message': 'NoneType' object cannot be cast as 'str'"),
        (lambda: ValidationError("f", b"m"), TypeError,
         "argument 'message': 'bytes' object cannot be cast as 'str'"),
        (lambda: NameValidator(1), TypeError, "NameValidator.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: VersionValidator(x=1), TypeError,
         "VersionValidator.__new__() got an unexpected keyword argument 'x'"),
        (lambda: CompositeValidator([]), TypeError,
         "CompositeValidator.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: NameValidator().validate(), TypeError,
         "NameValidator.validate() missing 1 required positional argument: 'config'"),
        (lambda: VersionValidator().validate(CONFIG, CONFIG), TypeError,
         "VersionValidator.validate() takes 1 positional arguments but 2 were given"),
        (lambda: CompositeValidator().validate(cfg=CONFIG), TypeError,
         "CompositeValidator.validate() got an unexpected keyword argument 'cfg'"),
        (lambda: CompositeValidator().validate(CONFIG, config=CONFIG), TypeError,
         "CompositeValidator.validate() got multiple values for argument 'config'"),
        (lambda: NameValidator().validate("c"), TypeError,
         "argument 'config': 'str' object cannot be cast as 'ModelConfig'"),
        (lambda: VersionValidator().validate(None), TypeError,
         "argument 'config': 'NoneType' object cannot be cast as 'ModelConfig'"),
        (lambda: CompositeValidator().validate(NameValidator()), TypeError,
         "argument 'config': 'NameValidator' object cannot be cast as 'ModelConfig'"),
        (lambda: CompositeValidator().with_name_validator().validate(ValidationError("name", "x")), TypeError,
         "argument 'config': 'ValidationError' object cannot be cast as 'ModelConfig'"),
    ],
)
def test_call_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == text


def test_lone_surrogate_text_is_an_unprefixed_encode_error():
    with pytest.raises(UnicodeEncodeError):
        ValidationError("f", "\ud800")
    with pytest.raises(UnicodeEncodeError):
        ValidationError("\udfff", 1)  # the first failing argument wins


@pytest.mark.parametrize("method", ["with_name_validator", "with_version_validator"])
def test_with_methods_take_no_arguments(method):
    with pytest.raises(TypeError, match="takes no arguments"):
        getattr(CompositeValidator(), method)(1)


VALIDATORS = {
    "name": NameValidator(),
    "version": VersionValidator(),
    "composite": CompositeValidator().with_name_validator().with_version_validator(),
}


def test_validate_meets_exclusive_borrow_of_its_config():
    cfg = ModelConfig("bad name", "1.0")
    seen = {}

    class Probe(dict):
        # Runs while cfg.with_param converts this value, i.e. with cfg exclusively borrowed.
        def keys(self):
            for label, validator in VALIDATORS.items():
                try:
                    seen[label] = validator.validate(cfg)
                except RuntimeError as e:
                    seen[label] = e
            return super().keys()

    cfg.with_param("p", Probe(a=1))
    assert set(seen) == set(VALIDATORS)
    for label, outcome in seen.items():
        assert type(outcome) is RuntimeError and str(outcome) == "Already mutably borrowed", label
    # Every borrow was given back: the configuration can be validated and changed again.
    assert [e.message for e in VALIDATORS["composite"].validate(cfg)] == [NAME_CHARS, VERSION_PATTERN]
    cfg.with_param("q", 1)


def test_validate_accepts_keyword_and_releases_borrows_after_failure():
    cfg = ModelConfig("", "1.0.0")
    for validator in VALIDATORS.values():
        with pytest.raises(TypeError):
            validator.validate(object())
        assert [str(e) for e in validator.validate(config=cfg)] == [str(e) for e in validator.validate(cfg)]
    cfg.with_param("k", "v")  # no borrow left behind
    assert [e.message for e in NameValidator().validate(config=cfg)] == [NAME_EMPTY]


# ---- results are new objects ----


@pytest.mark.parametrize("label", list(VALIDATORS))
def test_each_call_returns_new_list_of_new_objects(label):
    validator = VALIDATORS[label]
    failing = ModelConfig("", "")
    first, second = validator.validate(failing), validator.validate(failing)
    assert type(first) is list and first is not second
    assert all(type(e) is ValidationError for e in first)
    assert [str(e) for e in first] == [str(e) for e in second]
    assert all(a is not b and a != b for a, b in zip(first, second))
    passing = ModelConfig("ok", "1.2.3")
    a, b = validator.validate(passing), validator.validate(passing)
    assert a == [] and b == [] and a is not b
    a.append(1)
    assert validator.validate(passing) == []


# ---- the composite ----


def composite(*rules):
    v = CompositeValidator()
    for rule in rules:
        v = v.with_name_validator() if rule == "name" else v.with_version_validator()
    return v


@pytest.mark.parametrize(
    "rules, name, version, expected",
    [
        ((), "", "", []),
        ((), "a b", "x", []),
        (("version", "name"), "", "", [("version", VERSION_EMPTY), ("name", NAME_EMPTY)]),
        (("name", "version"), "", "", [("name", NAME_EMPTY), ("version", VERSION_EMPTY)]),
        (("name", "version"), "", "1.0", [("name", NAME_EMPTY), ("version", VERSION_PATTERN)]),
        (("name", "name"), "", "1.2.3", [("name", NAME_EMPTY), ("name", NAME_EMPTY)]),
        (("name", "version", "name"), "a.b", "v1", [("name", NAME_CHARS), ("version", VERSION_PATTERN),
                                                     ("name", NAME_CHARS)]),
        (("version", "version", "name"), "ok", "1..2", [("version", VERSION_PATTERN)] * 2),
        (("name", "version"), "a b", "1.2.3.4", [("name", NAME_CHARS)]),
        (("name", "version"), "model", "1.2.3", []),
    ],
)
def test_composite_findings_in_list_order(rules, name, version, expected):
    v = composite(*rules)
    assert findings(v, name, version) == expected
    assert repr(v) == str(v) == "CompositeValidator(validators=[" + ", ".join(f'"{r}"' for r in rules) + "])"


def test_composite_with_methods_leave_receiver_unchanged():
    c1 = CompositeValidator()
    c2 = c1.with_name_validator()
    c3 = c2.with_name_validator()
    c4 = c2.with_version_validator()
    assert len({id(c) for c in (c1, c2, c3, c4)}) == 4
    assert repr(c1) == "CompositeValidator(validators=[])"
    assert repr(c2) == 'CompositeValidator(validators=["name"])'
    assert repr(c3) == 'CompositeValidator(validators=["name", "name"])'
    assert repr(c4) == 'CompositeValidator(validators=["name", "version"])'
    assert [e.message for e in c3.validate(ModelConfig("", "1.0.0"))] == [NAME_EMPTY, NAME_EMPTY]
    assert c1.validate(ModelConfig("", "")) == []
    assert type(c2) is CompositeValidator


def test_long_composite_chain():
    v = CompositeValidator()
    for i in range(300):
        v = v.with_version_validator() if i % 3 == 2 else v.with_name_validator()
    assert repr(v).count('"name"') == 200 and repr(v).count('"version"') == 100
    got = [e.field for e in v.validate(ModelConfig("", ""))]
    assert got == ["version" if i % 3 == 2 else "name" for i in range(300)]


@pytest.mark.parametrize("cls", [NameValidator, VersionValidator])
def test_stateless_validator_repr(cls):
    assert repr(cls()) == str(cls()) == cls.__name__
    assert cls() != cls()


# ---- documentation ----

DOCS = [
    (ValidationError, "(field, message)", "Validation error describing what failed and why.",
     ["Example:", "Attributes:"]),
    (NameValidator, "()", "Validator for model component names.", ["Example:"]),
    (VersionValidator, "()", "Validator for semantic version strings.", ["Example:"]),
    (CompositeValidator, "()", "Composite validator combining multiple validation rules.",
     ["Why composite validators:", "Example:"]),
    (NameValidator.validate, "(config)", "Validate a configuration's name field.", ["Args:", "Returns:"]),
    (VersionValidator.validate, "(config)", "Validate a configuration's version field.", ["Args:", "Returns:"]),
    (CompositeValidator.validate, "(config)", "Run all validators on a configuration.", ["Args:", "Returns:"]),
    (CompositeValidator.with_name_validator, "($self)", "Add name validation.", ["Returns:"]),
    (CompositeValidator.with_version_validator, "($self)", "Add version validation.", ["Returns:"]),
]


@pytest.mark.parametrize("obj, signature, summary, sections", DOCS)
def test_docstrings(obj, signature, summary, sections):
    assert obj.__text_signature__ == signature
    lines = obj.__doc__.splitlines()
    assert lines[0] == summary
    assert [s for s in sections if s in lines] == sections


def test_getter_docstrings():
    assert ValidationError.field.__doc__ == "Name of the invalid field."
    assert ValidationError.message.__doc__ == "Error description."
