import pytest

from tessaril import (
    BuildContext,
    BuildGraph,
    BuildPipeline,
    InMemoryTraceSink,
    ModelConfig,
    NullBackend,
    TraceLevel,
)

from helpers import graph_with

NO_NODE = "Stage 'validation' failed: validation error: graph must contain at least one node"


def events(sink):
    return [(e.id, int(e.level), e.message) for e in sink.events()]


DEBUG, INFO, WARN = 0, 1, 2


# --- NullBackend and BuildContext --------------------------------------------

def test_null_backend():
    b = NullBackend.cpu()
    assert (b.name, b.device) == ("null", "cpu")
    assert repr(b) == "NullBackend(name='null', device='cpu')"
    assert repr(NullBackend("")) == "NullBackend(name='null', device='')"
    assert repr(NullBackend(device="it's\n")) == "NullBackend(name='null', device='it's\n')"
    assert NullBackend.cpu() != NullBackend.cpu()
    with pytest.raises(TypeError) as info:
        NullBackend(1)
    assert str(info.value) == "argument 'device': 'int' object cannot be cast as 'str'"
    with pytest.raises(TypeError):
        NullBackend.cpu(1)


def test_context(sink):
    assert repr(BuildContext(NullBackend("gpu:0"), sink)) == "BuildContext(backend='null')"
    assert repr(BuildContext.with_null_backend()) == "BuildContext(backend='null')"
    assert repr(BuildContext(trace=sink, backend=NullBackend.cpu())) == "BuildContext(backend='null')"
    assert len(sink) == 0


@pytest.mark.parametrize(
    "args, text",
    [
        ((InMemoryTraceSink(), NullBackend.cpu()),
         "argument 'backend': 'InMemoryTraceSink' object cannot be cast as 'NullBackend'"),
        ((NullBackend.cpu(), None), "argument 'trace': 'NoneType' object cannot be cast as 'InMemoryTraceSink'"),
        ((None, None), "argument 'backend': 'NoneType' object cannot be cast as 'NullBackend'"),
        ((NullBackend.cpu(),), "BuildContext.__new__() missing 1 required positional argument: 'trace'"),
    ],
)
def test_context_argument_errors(args, text):
    with pytest.raises(TypeError) as info:
        BuildContext(*args)
    assert str(info.value) == text


def test_context_outlives_the_objects_it_was_built_from():
    sink = InMemoryTraceSink()
    backend = NullBackend.cpu()
    ctx = BuildContext(backend, sink)
    del backend
    BuildPipeline.standard().execute(ctx, graph_with(1))
    assert len(sink) == 6
    del sink
    BuildPipeline.standard().execute(ctx, graph_with(1))


# --- BuildPipeline -----------------------------------------------------------

def test_presets_and_with_stage():
    p = BuildPipeline()
    assert len(p) == 0 and not p and repr(p) == "BuildPipeline(stages=[])"
    assert repr(BuildPipeline.standard()) == 'BuildPipeline(stages=["validation", "hashing"])'
    assert repr(BuildPipeline.for_training()) == repr(BuildPipeline.standard())
    assert BuildPipeline.for_training() is not BuildPipeline.standard()
    assert repr(BuildPipeline.for_inference()) == 'BuildPipeline(stages=["hashing"])'
    q = p.with_stage("hashing")
    assert len(p) == 0 and len(q) == 1 and q
    assert repr(q.with_stage("a").with_stage(name="b")) == 'BuildPipeline(stages=["hashing", "a", "b"])'
    with pytest.raises(TypeError) as info:
        p.with_stage(1)
    assert str(info.value) == "argument 'name': 'int' object cannot be cast as 'str'"
    with pytest.raises(UnicodeEncodeError):
        p.with_stage("\udcff")
    with pytest.raises(TypeError):
        BuildPipeline(1)
    with pytest.raises(TypeError):
        BuildPipeline.standard(1)


@pytest.mark.parametrize(
    "name, shown",
    [
        ("", '""'),
        ('a"b', r'"a\"b"'),
        ("it's", "\"it's\""),
        ("a\\b", r'"a\\b"'),
        ("\x00\t\r\n", r'"\0\t\r\n"'),
        ("\x01\x7f", r'"\u{1}\u{7f}"'),
        ("a b", '"a b"'),
        ("\u00a0\u0301\u200b\u2028\u2029\u3000\ufeff", r'"\u{a0}\u{301}\u{200b}\u{2028}\u{2029}\u{3000}\u{feff}"'),
        ("\ue000\U000e0001\u0378", r'"\u{e000}\u{e0001}\u{378}"'),
        ("modèle中文🙂", '"modèle中文🙂"'),
    ],
)
def test_repr_quotes_stage_names(name, shown):
    assert repr(BuildPipeline().with_stage(name)) == f"BuildPipeline(stages=[{shown}])"


# --- execute -------------------------------------------------------------------

def test_standard_run_events_and_result(ctx, sink):
    g = graph_with(2)
    result = BuildPipeline.standard().execute(ctx, g)
    h = g.stable_hash()
    assert events(sink) == [
        ("pipeline.start", INFO, "Executing pipeline with 2 stages"),
        ("stage.validation.start", DEBUG, "Starting stage 'validation' (1/2)"),
        ("stage.validation", INFO, "validated 2 nodes"),
        ("stage.hashing.start", DEBUG, "Starting stage 'hashing' (2/2)"),
        ("stage.hashing", INFO, f"computed graph hash: {h}"),
        ("pipeline.complete", INFO, "Pipeline completed successfully (2 stages)"),
    ]
    assert all(e.span_id is None and e.trace_id is None for e in sink.events())
    assert result is not g and result.stable_hash() == h and len(result) == 2
    assert result.add_node("x", ModelConfig("x", "1")) == type(result.nodes[0].id)(3)
    assert len(g) == 2 and g.stable_hash() == h


def test_empty_graph_fails_at_validation(ctx, sink):
    with pytest.raises(RuntimeError) as info:
        BuildPipeline.standard().execute(ctx, BuildGraph())
    assert str(info.value) == NO_NODE and info.value.args == (NO_NODE,)
    assert events(sink) == [
        ("pipeline.start", INFO, "Executing pipeline with 2 stages"),
        ("stage.validation.start", DEBUG, "Starting stage 'validation' (1/2)"),
    ]
    BuildPipeline().execute(ctx, BuildGraph())
    assert len(sink) == 4


def test_failure_stops_later_stages(ctx, sink):
    p = BuildPipeline().with_stage("x").with_stage("validation").with_stage("hashing")
    with pytest.raises(RuntimeError, match="^Stage 'validation' failed"):
        p.execute(ctx, BuildGraph())
    assert events(sink) == [
        ("pipeline.start", INFO, "Executing pipeline with 3 stages"),
        ("stage.x.start", DEBUG, "Starting stage 'x' (1/3)"),
        ("stage.x", WARN, "Unknown stage 'x' skipped"),
        ("stage.validation.start", DEBUG, "Starting stage 'validation' (2/3)"),
    ]


@pytest.mark.parametrize(
    "pipeline, nodes, expected",
    [
        (BuildPipeline(), 0, [("pipeline.start", INFO, "Executing pipeline with 0 stages"),
                              ("pipeline.complete", INFO, "Pipeline completed successfully (0 stages)")]),
        (BuildPipeline().with_stage("x"), 1, [
            ("pipeline.start", INFO, "Executing pipeline with 1 stages"),
            ("stage.x.start", DEBUG, "Starting stage 'x' (1/1)"),
            ("stage.x", WARN, "Unknown stage 'x' skipped"),
            ("pipeline.complete", INFO, "Pipeline completed successfully (1 stages)")]),
        (BuildPipeline().with_stage(""), 0, [
            ("pipeline.start", INFO, "Executing pipeline with 1 stages"),
            ("stage..start", DEBUG, "Starting stage '' (1/1)"),
            ("stage.", WARN, "Unknown stage '' skipped"),
            ("pipeline.complete", INFO, "Pipeline completed successfully (1 stages)")]),
        (BuildPipeline().with_stage("Validation").with_stage(" validation"), 0, [
            ("pipeline.start", INFO, "Executing pipeline with 2 stages"),
            ("stage.Validation.start", DEBUG, "Starting stage 'Validation' (1/2)"),
            ("stage.Validation", WARN, "Unknown stage 'Validation' skipped"),
            ("stage. validation.start", DEBUG, "Starting stage ' validation' (2/2)"),
            ("stage. validation", WARN, "Unknown stage ' validation' skipped"),
            ("pipeline.complete", INFO, "Pipeline completed successfully (2 stages)")]),
        (BuildPipeline().with_stage('a"\n'), 0, [
            ("pipeline.start", INFO, "Executing pipeline with 1 stages"),
            ('stage.a"\n.start', DEBUG, "Starting stage 'a\"\n' (1/1)"),
            ('stage.a"\n', WARN, "Unknown stage 'a\"\n' skipped"),
            ("pipeline.complete", INFO, "Pipeline completed successfully (1 stages)")]),
    ],
)
def test_event_sequences(ctx, sink, pipeline, nodes, expected):
    pipeline.execute(ctx, graph_with(nodes))
    assert events(sink) == expected


def test_inference_and_repeated_hashing(ctx, sink):
    empty = BuildGraph()
    BuildPipeline.for_inference().execute(ctx, empty)
    assert [e[0] for e in events(sink)] == ["pipeline.start", "stage.hashing.start", "stage.hashing",
                                            "pipeline.complete"]
    assert events(sink)[2][2] == f"computed graph hash: {empty.stable_hash()}"
    sink2 = InMemoryTraceSink()
    BuildPipeline.for_inference().with_stage("hashing").execute(BuildContext(NullBackend.cpu(), sink2),
                                                               graph_with(3))
    hashes = [e.message for e in sink2.events() if e.id == "stage.hashing"]
    assert len(hashes) == 2 and hashes[0] == hashes[1]


def test_validation_counts_nodes_only(ctx, sink):
    g = graph_with(3)
    g.add_edge(type(g.nodes[0].id)(9), type(g.nodes[0].id)(9))
    BuildPipeline().with_stage("validation").execute(ctx, g)
    assert ("stage.validation", INFO, "validated 3 nodes") in events(sink)


def test_repeated_runs_and_shared_stores(sink):
    ctx1 = BuildContext(NullBackend.cpu(), sink)
    ctx2 = BuildContext(NullBackend("other"), sink)
    g = graph_with(1)
    r1 = BuildPipeline.standard().execute(ctx1, g)
    r2 = BuildPipeline.standard().execute(graph=g, ctx=ctx2)
    assert r1 is not r2 and r1.stable_hash() == r2.stable_hash()
    ids = [e[0] for e in events(sink)]
    assert ids[:6] == ids[6:] and len(ids) == 12
    assert all(e.level == TraceLevel.Info or e.level == TraceLevel.Debug for e in sink.events())
    BuildPipeline.standard().execute(BuildContext.with_null_backend(), g)
    assert len(sink) == 12


@pytest.mark.parametrize(
    "args, text",
    [
        ((None, BuildGraph()), "argument 'ctx': 'NoneType' object cannot be cast as 'BuildContext'"),
        ((None, None), "argument 'ctx': 'NoneType' object cannot be cast as 'BuildContext'"),
        (("ctx", None), "argument 'ctx': 'str' object cannot be cast as 'BuildContext'"),
    ],
)
def test_execute_argument_errors(args, text):
    with pytest.raises(TypeError) as info:
        BuildPipeline.standard().execute(*args)
    assert str(info.value) == text


def test_execute_graph_argument_errors(ctx, sink):
    with pytest.raises(TypeError) as info:
        BuildPipeline.standard().execute(ctx, [])
    assert str(info.value) == "argument 'graph': 'list' object cannot be cast as 'BuildGraph'"
    with pytest.raises(TypeError) as info:
        BuildPipeline.standard().execute(ctx)
    assert str(info.value) == "BuildPipeline.execute() missing 1 required positional argument: 'graph'"
    assert len(sink) == 0
