import inspect
import sys
import weakref

import pytest

import tessaril

CLASSES = [
    "ModelConfig", "ModelConfigBuilder", "NodeId", "GraphNode", "BuildGraph", "NullBackend",
    "TraceLevel", "TraceEvent", "InMemoryTraceSink", "BuildContext", "BuildPipeline",
    "ValidationError", "NameValidator", "VersionValidator", "CompositeValidator",
]
CONSTANTS = ["__version__", "HAS_BURN", "HAS_CUBECL", "HAS_NIMBREL", "HAS_CUDA", "HAS_MIRKELL_ACCEL"]


def test_all_lists_classes_in_order_then_constants():
    assert tessaril.__all__ == CLASSES + CONSTANTS
    assert len(tessaril.__all__) == 21


def test_version_and_flags():
    assert tessaril.__version__ == "1.2.10"
    for flag in CONSTANTS[1:]:
        assert getattr(tessaril, flag) is False


def test_module_doc_and_no_functions():
    assert tessaril.__doc__.splitlines()[0] == (
        "Tessaril Python module - transparent, traceable AI model construction."
    )
    assert not [n for n in dir(tessaril) if callable(getattr(tessaril, n)) and n not in CLASSES]


def test_star_import_binds_everything():
    namespace = {}
    exec("from tessaril import *", namespace)
    assert set(CLASSES + CONSTANTS) <= set(namespace)


def test_reimport_returns_same_module_without_rerunning_body():
    tessaril.extra_attribute = 42
    try:
        del sys.modules["tessaril"]
        import tessaril as again

        assert again is tessaril
        assert again.extra_attribute == 42
        assert len(again.__all__) == len(CLASSES) + len(CONSTANTS)
    finally:
        sys.modules["tessaril"] = tessaril
        del tessaril.extra_attribute


@pytest.mark.parametrize("name", CLASSES)
def test_class_objects(name):
    cls = getattr(tessaril, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name != "TraceLevel":
        assert cls.__doc__ and cls.__text_signature__ is not None


def instances():
    t = tessaril
    cfg = t.ModelConfig("a", "1")
    sink = t.InMemoryTraceSink()
    return [
        cfg, t.ModelConfigBuilder(), t.NodeId(1), t.GraphNode(t.NodeId(1), "n", cfg), t.BuildGraph(),
        t.NullBackend.cpu(), t.TraceLevel.Info, t.TraceEvent("a", "b"), sink,
        t.BuildContext(t.NullBackend.cpu(), sink), t.BuildPipeline(), t.ValidationError("f", "m"),
        t.NameValidator(), t.VersionValidator(), t.CompositeValidator(),
    ]


@pytest.mark.parametrize("obj", instances(), ids=CLASSES)
def test_instances_have_no_dict_no_weakref_no_pickle(obj):
    import copy
    import pickle

    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        vars(obj)
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(TypeError):
        pickle.dumps(obj)
    with pytest.raises(TypeError):
        copy.copy(obj)


def test_getters_are_read_only():
    with pytest.raises(AttributeError):
        tessaril.NodeId(1).value = 2
    with pytest.raises(AttributeError):
        tessaril.ModelConfig("a", "1").name = "x"


def test_identity_semantics_and_truth():
    a, b = tessaril.ModelConfig("a", "1"), tessaril.ModelConfig("a", "1")
    assert a != b and hash(a) != hash(b)
    assert not tessaril.InMemoryTraceSink() and tessaril.NodeId(0)
    with pytest.raises(TypeError):
        tessaril.TraceLevel()
    with pytest.raises(TypeError):
        hash(tessaril.TraceLevel.Info)
    assert tessaril.TraceLevel.Info is tessaril.TraceLevel.Info
    assert tessaril.TraceLevel.__text_signature__ is None


def test_text_signature():
    assert str(inspect.signature(tessaril.NodeId)) == "(value)"
    assert str(inspect.signature(tessaril.TraceEvent)) == "(id, message, level=None, span_id=None, trace_id=None)"
    assert tessaril.ModelConfig.__doc__.startswith("Type-safe configuration for AI model components.")


SUBINTERPRETER = """
import _xxsubinterpreters as interpreters
{first}
try:
    # Newer interpreters make isolated sub-interpreters by default, which refuse
    # every single-phase module themselves; ask for one that lets the module decide.
    sub = interpreters.create(isolated=False)
except TypeError:
    sub = interpreters.create()
try:
    interpreters.run_string(sub, "import tessaril; print('sub imported')")
except interpreters.RunFailedError as e:
    print("sub failed:", e)
{after}
"""


@pytest.mark.parametrize(
    "first, after, expected",
    [
        ("import tessaril", "print(tessaril.NodeId(3))", ["ImportError", "NodeId(3)"]),
        ("", "\ntry:\n    import tessaril\nexcept ImportError as e:\n    print('main failed:', type(e).__name__)",
         ["sub imported", "main failed: ImportError"]),
    ],
)
def test_second_interpreter_cannot_import(run_python, first, after, expected):
    pytest.importorskip("_xxsubinterpreters")
    out = run_python(SUBINTERPRETER.format(first=first, after=after))
    assert out.returncode == 0, out.stderr
    for line in expected:
        assert line in out.stdout
