"""Results, the evaluation context, the pattern evaluator's wrapper, RunnerConfig and the module's
surface."""
import os
import pathlib

import numpy
import pytest

import zirm_agent._zirm_agent as native
from zirm_agent._zirm_agent import acp_worker, core, inference
from zirm_agent._zirm_agent import eval as ev

CASE = '''name = "n"
description = "d"
language = "rust"
prompt = "p"
evaluators = []
expected_patterns = ["fn parse", "impl Display"]
[mock_response]
content = "c"
'''


@pytest.fixture
def case(tmp_path):
    (tmp_path / "case").mkdir()
    (tmp_path / "case" / "case.toml").write_text(CASE)
    (tmp_path / "case" / "workspace").mkdir()
    return ev.TestCase.load_dir(tmp_path / "case")


def reply(diff):
    return acp_worker.TaskReply("model", "content", diff, False)


def test_results():
    r = ev.EvalResult("x", False, 2 / 3, "why")
    assert (r.evaluator, r.passed, r.score, r.details) == ("x", False, 2 / 3, "why")
    assert repr(r) == "EvalResult(evaluator='x', passed=false, score=0.67)"
    assert repr(ev.EvalResult.pass_("tests_pass", "ok")) == "EvalResult(evaluator='tests_pass', passed=true, score=1.00)"
    f = ev.EvalResult.fail(evaluator="e", details="d")
    assert (f.passed, f.score) == (False, 0.0)
    assert ev.EvalResult("x", True, 1, "d").score == 1.0
    assert ev.EvalResult("x", numpy.bool_(True), numpy.float32(0.5), "d").passed is True
    with pytest.raises(AttributeError):
        r.score = 1.0


@pytest.mark.parametrize("args, error, message", [
    (("x", 1, 1.0, "d"), TypeError, "argument 'passed': 'int' object is not an instance of 'bool'"),
    (("x", True, "1", "d"), TypeError, "argument 'score': must be real number, not str"),
    ((None, True, 1.0, "d"), TypeError, "argument 'evaluator': 'NoneType' object is not an instance of 'str'"),
    (("x", True, 10 ** 400, "d"), OverflowError, "int too large to convert to float"),
])
def test_result_argument_errors(args, error, message):
    with pytest.raises(error) as caught:
        ev.EvalResult(*args)
    assert str(caught.value) == message


def test_context_holds_copies(case, tmp_path):
    ctx = ev.EvalContext(case, str(tmp_path) + "/", pathlib.Path("base"), reply("d"))
    assert (ctx.workspace, ctx.baseline) == (str(tmp_path) + "/", "base")
    assert ctx.case is not ctx.case and ctx.case.name == "n"
    assert ctx.reply is not ctx.reply and ctx.reply.diff == "d"
    assert type(ctx.reply) is acp_worker.TaskReply


@pytest.mark.parametrize("change, message", [
    ({"baseline": b"b"}, "argument 'baseline': 'bytes' object is not an instance of 'str'"),
    ({"reply": "r"}, "argument 'reply': 'str' object is not an instance of 'TaskReply'"),
    ({"case": None}, "argument 'case': 'NoneType' object is not an instance of 'TestCase'"),
])
def test_context_argument_errors(case, change, message):
    args = dict(case=case, workspace="w", baseline="b", reply=reply(""))
    with pytest.raises(TypeError) as caught:
        ev.EvalContext(**(args | change))
    assert str(caught.value) == message


def test_pattern_match_through_its_wrapper(case):
    evaluator = ev.PatternMatchEvaluator()
    assert evaluator.name() == "pattern_match"
    r = evaluator.evaluate(ev.EvalContext(case, "w", "b", reply("+fn parse(x)\n")))
    assert (r.evaluator, r.passed, r.score, r.details) == ("pattern_match", True, 0.5, "1/2 patterns matched")
    # Text only in the reply's content is not searched.
    r = evaluator.evaluate(ctx=ev.EvalContext(case, "w", "b", acp_worker.TaskReply("m", "impl Display", "", False)))
    assert (r.passed, r.details) == (False, "no expected pattern matched the diff (tried 2)")
    with pytest.raises(TypeError, match="^argument 'ctx': 'str' object is not an instance of 'EvalContext'$"):
        evaluator.evaluate("ctx")


def test_runner_config(tmp_path):
    config = ev.RunnerConfig(tmp_path / "worker")
    assert config.worker_bin == str(tmp_path / "worker")
    assert (config.mock_endpoint, config.model_override, config.timeout_ms, config.coder_mode) == (
        None, None, 60000, False)
    assert config.with_model("m").with_timeout_ms(1500).with_coder_mode(on=True) is config
    assert config.with_mock_endpoint(url="http://127.0.0.1:1") is config
    assert (config.model_override, config.timeout_ms, config.coder_mode, config.mock_endpoint) == (
        "m", 1500, True, "http://127.0.0.1:1")
    for ms in [0, 1, 999, 1001, 2 ** 53 + 1, 2 ** 63, 2 ** 64 - 1]:
        assert config.with_timeout_ms(ms).timeout_ms == ms
    with pytest.raises(OverflowError):
        config.with_timeout_ms(-1)
    with pytest.raises(OverflowError):
        config.with_timeout_ms(2 ** 64)
    with pytest.raises(TypeError, match="^argument 'timeout_ms': "):
        config.with_timeout_ms(1.5)
    with pytest.raises(TypeError, match="^argument 'on': 'int' object is not an instance of 'bool'$"):
        config.with_coder_mode(1)
    assert config.timeout_ms == 2 ** 64 - 1 and config.coder_mode is True  # unchanged by the failures
    assert config.with_coder_mode(numpy.bool_(False)).coder_mode is False
    with pytest.raises(TypeError, match="^argument 'worker_bin': 'bytes' object"):
        ev.RunnerConfig(b"/bin/worker")


def test_module_surface():
    assert "eval" in native.__all__
    assert ev.__name__ == "eval"
    assert ev.__all__ == [name for name in [
        "MockResponse", "TestCase", "EvalResult", "CaseScorecard", "Scorecard", "EvalContext",
        "DiffNonemptyEvaluator", "DiffAppliesEvaluator", "RustCompilesEvaluator", "TestsPassEvaluator",
        "PatternMatchEvaluator", "RunnerConfig", "default_evaluator_names", "evaluator_known"]
        if hasattr(ev, name)]
    for name in ev.__all__:
        obj = getattr(ev, name)
        if isinstance(obj, type):
            assert obj.__module__ == "zirm_agent._zirm_agent.eval"
            with pytest.raises(TypeError):
                type("Sub", (obj,), {})


def test_registry_functions():
    names = ev.default_evaluator_names()
    assert names == ["diff_nonempty", "diff_applies", "rust_compiles", "tests_pass", "pattern_match", "python_imports"]
    names.append("x")
    assert ev.default_evaluator_names()[-1] == "python_imports"
    assert ev.evaluator_known("output_matches") and "output_matches" not in names
    assert [ev.evaluator_known(name=n) for n in ["", "Pattern_Match", " tests_pass", "tests_pass"]] == [
        False, False, False, True]
    with pytest.raises(TypeError, match="^argument 'name': 'int' object is not an instance of 'str'$"):
        ev.evaluator_known(3)


@pytest.mark.parametrize("cls, name", [
    (ev.DiffNonemptyEvaluator, "diff_nonempty"),
    (ev.DiffAppliesEvaluator, "diff_applies"),
    (ev.RustCompilesEvaluator, "rust_compiles"),
    (ev.TestsPassEvaluator, "tests_pass"),
    (ev.PatternMatchEvaluator, "pattern_match"),
])
def test_every_wrapper_follows_one_pattern(cls, name):
    evaluator = cls()
    assert evaluator.name() == name
    assert cls.__doc__ == f"Python wrapper for `{cls.__name__}`."
    assert cls.__text_signature__ == "()"
    with pytest.raises(TypeError, match="^argument 'ctx': 'NoneType' object is not an instance of 'EvalContext'$"):
        evaluator.evaluate(None)


def test_a_skip_reads_as_a_pass_and_shows_as_skip(tmp_path):
    (tmp_path / "case").mkdir()
    (tmp_path / "case" / "case.toml").write_text(CASE.replace('"rust"', '"python"'))
    (tmp_path / "case" / "workspace").mkdir()
    case = ev.TestCase.load_dir(tmp_path / "case")
    ctx = ev.EvalContext(case, str(tmp_path / "case" / "workspace"), "b", reply("+x\n"))
    r = ev.RustCompilesEvaluator().evaluate(ctx)
    assert (r.evaluator, r.passed, r.score) == ("rust_compiles", True, 1.0)
    assert not hasattr(r, "skipped")
    nonempty = ev.DiffNonemptyEvaluator().evaluate(ctx)
    assert (nonempty.passed, nonempty.details) == (True, "captured 3 bytes of diff")
    card = ev.Scorecard()
    card.push(case.name, [r, nonempty])
    assert [line.split("|")[3].strip() for line in card.render_table().splitlines()[2:]] == ["skip", "ok"]
    assert card.all_passed()
    # The skipped flag travels with every copy of the result.
    again = ev.Scorecard()
    again.push("n", ev.CaseScorecard("n", [r]).results)
    assert again.render_table().splitlines()[2].split("|")[3].strip() == "skip"


def test_paths_that_are_not_utf8_show_as_replacement_characters(case, tmp_path):
    """Details never hold raw bytes: reading them and drawing the scorecard never raise."""
    odd = os.fsdecode(bytes(tmp_path) + b"/base\xff")
    with open(odd, "w"):
        pass  # a file, not a directory
    ctx = ev.EvalContext(case, odd, odd, reply("--- a/a\n+++ b/a\n@@ -1 +1 @@\n-a\n+b\n"))
    applies = ev.DiffAppliesEvaluator().evaluate(ctx)
    assert applies.details.startswith(f"copy baseline: copy {tmp_path}/base\ufffd -> ")
    assert applies.details.endswith(": Path is not a directory!")
    compiles = ev.RustCompilesEvaluator().evaluate(ctx)
    assert compiles.details == f"no Cargo.toml at {tmp_path}/base\ufffd/Cargo.toml"
    card = ev.Scorecard()
    card.push("c", [applies, compiles])
    assert card.render_table().count("| FAIL |") == 2


@pytest.mark.parametrize("call", [
    lambda t: ev.TestCase.load_dir(str(t / "case") + "\0/junk"),
    lambda t: ev.TestCase.load_all(str(t) + "\0x"),
    lambda t: ev.EvalContext(ev.TestCase.load_dir(t / "case"), str(t) + "\0x", "b", reply("")),
    lambda t: ev.EvalContext(ev.TestCase.load_dir(t / "case"), "w", str(t) + "\0x", reply("")),
    lambda t: ev.RunnerConfig(str(t) + "\0x"),
    lambda t: ev.RunnerConfig("w").with_mock_endpoint("http://127.0.0.1:1/\0x"),
    lambda t: acp_worker.capture_diff(str(t) + "\0x"),
    lambda t: acp_worker.Session(str(t) + "\0x"),
    lambda t: core.Config.load(str(t) + "/c.toml\0x"),
    lambda t: core.BackendConfig("n", "http://127.0.0.1:1/\0x", "m", []),
    lambda t: inference.LocalVllmBackend("http://127.0.0.1:1/\0x", "m"),
    lambda t: inference.LocalOllamaBackend("http://127.0.0.1:1/\0x", "m"),
], ids=["load_dir", "load_all", "workspace", "baseline", "worker_bin", "mock_endpoint", "capture_diff",
        "acp_session", "config_load", "backend_config", "vllm", "ollama"])
def test_a_path_or_endpoint_holding_nul_is_refused(case, tmp_path, call):
    """The system would read such a name cut at the NUL: it is refused as os refuses it."""
    with pytest.raises(ValueError, match="^embedded null character$"):
        call(tmp_path)
