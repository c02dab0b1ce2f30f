"""Test cases from case directories: case.toml read as tomllib reads it, the loading failures, and
the order and skips of load_all."""
import os
import pathlib
import subprocess
import sys
import tomllib

import pytest

from zirm_agent._zirm_agent import eval as ev

from helpers import MINIMAL_CASE

MINIMAL = MINIMAL_CASE

# Each loads; its fields must be what tomllib reads from the same text.
FIXTURES = {
    "minimal": MINIMAL,
    "full": '''name = "fib"
description = """Two
lines"""
language = 'Rust'
prompt = "Write \\"fib\\"\\t\\u00e9 \\U0001F600"
evaluators = ["tests_pass", "diff_applies", "no_such_evaluator"]
expected_patterns = ['fn\\s+fib', "(?m)^\\\\+"]
expected_output = ""
difficulty = "L3"
[output_match]
run = ["python3", "-c", "print(1)"]
timeout_ms = 18446744073709551615
normalize = ["trim"]
epsilon = 1
extract_pattern = "[0-9]+"
[mock_response]
content = """
fn fib() {}
"""
extra = 1
''',
    # Unknown keys are not looked at: not even a number no 64-bit value holds, nor case_dir.
    "unknown keys": ('case_dir = "/elsewhere"\nhuge = 999999999999999999999999999999999999999999\n'
                     'when = 1979-05-27T07:32:00Z\n' + MINIMAL + '[other.deep]\nx = [1, "a"]\n'),
    "inline tables": '''name = "n"
description = "d"
language = "python"
prompt = "p"
evaluators = ["pattern_match"]
output_match = {}
mock_response = { content = "c", other = true }
''',
}


def write_case(root, name, text, workspace=True):
    d = root / name
    d.mkdir(parents=True)
    (d / "case.toml").write_text(text)
    if workspace:
        (d / "workspace").mkdir()
    return d


@pytest.mark.parametrize("name", FIXTURES)
def test_fields_are_what_tomllib_reads(tmp_path, name):
    d = write_case(tmp_path, "case", FIXTURES[name])
    want = tomllib.loads(FIXTURES[name])
    case = ev.TestCase.load_dir(d)
    for key in ["name", "description", "language", "prompt", "evaluators"]:
        assert getattr(case, key) == want[key], key
    assert case.expected_patterns == want.get("expected_patterns", [])
    assert case.expected_output == want.get("expected_output")
    assert case.mock_response.content == want["mock_response"]["content"]
    assert case.case_dir == str(d)
    assert case.workspace_fixture() == str(d / "workspace")
    assert case.is_rust() == (want["language"].lower() == "rust")


@pytest.mark.parametrize("text, reason", [
    (MINIMAL.replace('[mock_response]\ncontent = "c"\n', ""), "missing field `mock_response`"),
    (MINIMAL.replace('name = "n"\n', "").replace('prompt = "p"\n', ""), "missing field `name`"),
    (MINIMAL.replace('prompt = "p"\n', "").replace("evaluators = []\n", ""), "missing field `prompt`"),
    (MINIMAL.replace('content = "c"', 'other = "c"'), "missing field `content`"),
    # A wrong type is reported before a missing key.
    ('name = 5\n', "invalid type: integer `5`, expected a string"),
    (MINIMAL + "[output_match]\ntimeout_ms = -1\n", "invalid value: integer `-1`, expected u64"),
    (MINIMAL + "[output_match]\ntimeout_ms = 2.5\n", "invalid type: floating point `2.5`, expected u64"),
    ('expected_patterns = "x"\n' + MINIMAL, "invalid type: string \"x\", expected a sequence"),
    ('name = "n"\nname = "m"\n', "TOML parse error"),
])
def test_parse_failures_name_the_file_and_the_reason(tmp_path, text, reason):
    d = write_case(tmp_path, "case", text)
    with pytest.raises(RuntimeError) as caught:
        ev.TestCase.load_dir(d)
    message = str(caught.value)
    assert message.startswith(f"load_dir: parse {d}/case.toml: TOML parse error at line ")
    assert reason in message


def test_other_load_failures(tmp_path):
    (tmp_path / "empty").mkdir()
    with pytest.raises(RuntimeError, match="^load_dir: missing case.toml in .*empty$"):
        ev.TestCase.load_dir(tmp_path / "empty")
    d = write_case(tmp_path, "no_ws", MINIMAL, workspace=False)
    with pytest.raises(RuntimeError) as caught:
        ev.TestCase.load_dir(d)
    assert str(caught.value) == f"load_dir: case n declares no workspace fixture at {d}/workspace"
    (d / "workspace").write_text("a regular file passes")
    assert ev.TestCase.load_dir(d).name == "n"
    d = write_case(tmp_path, "nul", MINIMAL.replace('"n"', '"a\\u0000b"'), workspace=False)
    with pytest.raises(RuntimeError) as caught:
        ev.TestCase.load_dir(d)
    assert str(caught.value) == f"load_dir: case a\0b declares no workspace fixture at {d}/workspace"


def test_load_all_sorts_by_bytes_and_skips_what_is_no_case(tmp_path):
    for name in ["b", "a10", "a2", "A"]:
        write_case(tmp_path, name, MINIMAL.replace('"n"', f'"{name}"'))
    (tmp_path / "no_toml").mkdir()
    (tmp_path / "file").write_text("x")
    os.symlink("missing", tmp_path / "dangling")
    os.symlink(tmp_path / "b", tmp_path / "link")
    cases = ev.TestCase.load_all(cases_dir=tmp_path)
    assert [c.name for c in cases] == ["A", "a10", "a2", "b", "b"]
    assert cases[-1].case_dir == str(tmp_path / "link")

    write_case(tmp_path, "c", MINIMAL, workspace=False)
    with pytest.raises(RuntimeError) as caught:
        ev.TestCase.load_all(tmp_path)
    assert str(caught.value) == f"load_all: case n declares no workspace fixture at {tmp_path}/c/workspace"

    assert ev.TestCase.load_all(tmp_path / "no_toml") == []
    with pytest.raises(RuntimeError) as caught:
        ev.TestCase.load_all(tmp_path / "nothing")
    assert str(caught.value) == f"load_all: cases dir does not exist: {tmp_path}/nothing"
    with pytest.raises(RuntimeError, match=r"^load_all: Not a directory \(os error 20\)$"):
        ev.TestCase.load_all(tmp_path / "file")


def test_relative_dirs_stay_relative(tmp_path, monkeypatch):
    write_case(tmp_path, "rel", MINIMAL)
    monkeypatch.chdir(tmp_path)
    case = ev.TestCase.load_dir(dir=pathlib.Path("rel"))
    assert (case.case_dir, case.workspace_fixture()) == ("rel", "rel/workspace")


def test_the_case_is_a_value(tmp_path):
    case = ev.TestCase.load_dir(write_case(tmp_path, "v", FIXTURES["full"]))
    first, second = case.mock_response, case.mock_response
    assert first is not second and first.content == second.content
    case.evaluators.append("x")
    assert case.evaluators == ["tests_pass", "diff_applies", "no_such_evaluator"]
    assert repr(case) == ("TestCase(name='fib', language='Rust', "
                          'evaluators=["tests_pass", "diff_applies", "no_such_evaluator"])')
    for attribute in ["name", "mock_response", "case_dir"]:
        with pytest.raises(AttributeError):
            setattr(case, attribute, None)


@pytest.mark.parametrize("call, message", [
    (lambda: ev.TestCase(), "cannot create 'zirm_agent._zirm_agent.eval.TestCase' instances"),
    (lambda: ev.TestCase.load_dir(b"x"), "argument 'dir': 'bytes' object is not an instance of 'str'"),
    (lambda: ev.TestCase.load_all(None), "argument 'cases_dir': 'NoneType' object is not an instance of 'str'"),
    (lambda: ev.MockResponse(1), "argument 'content': 'int' object is not an instance of 'str'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_mock_response():
    assert ev.MockResponse("").content == ""
    assert ev.MockResponse(content="x").content == "x"
    assert ev.MockResponse.__text_signature__ == "(content)"


def test_default_cases_dir_is_absolute():
    assert ev.TestCase.default_cases_dir().endswith("/cases")
    assert os.path.isabs(ev.TestCase.default_cases_dir())


def test_a_fifo_or_a_device_as_case_toml_fails_at_once(tmp_path):
    # In a child interpreter with a time limit, so that a reader that blocked would fail the test
    # rather than hang the run.
    (tmp_path / "fifo").mkdir()
    os.mkfifo(tmp_path / "fifo" / "case.toml")
    (tmp_path / "zero").mkdir()
    os.symlink("/dev/zero", tmp_path / "zero" / "case.toml")
    code = (
        "import sys\n"
        "from zirm_agent._zirm_agent import eval as ev\n"
        "for d in sys.argv[1:]:\n"
        "    try:\n"
        "        ev.TestCase.load_dir(d)\n"
        "    except RuntimeError as e:\n"
        "        print(e)\n")
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path / "fifo"), str(tmp_path / "zero")],
                          capture_output=True, text=True, timeout=30)
    assert done.stdout.splitlines() == [
        f"load_dir: refusing to read '{tmp_path}/fifo/case.toml': not a regular file",
        f"load_dir: refusing to read '{tmp_path}/zero/case.toml': it leads out of '{tmp_path}/zero'"]


@pytest.mark.parametrize("make, reason", [(os.symlink, "it leads out of '{case}'"),
                                           (os.link, "it has 2 hard links")], ids=["symlink", "hard link"])
def test_a_case_toml_leading_out_of_its_case_is_never_read(tmp_path, make, reason):
    """A hostile case's case.toml that links to a credentials file, or is another name of it, is refused
    unread: no line of the file (which would fail to parse, and be quoted) reaches the error."""
    (tmp_path / ".git-credentials").write_text("https://me:ghp_SECRETTOKEN@github.com\n")
    case = tmp_path / "cases" / "hostile"
    (case / "workspace").mkdir(parents=True)
    make(tmp_path / ".git-credentials", case / "case.toml")
    for load in (lambda: ev.TestCase.load_dir(case), lambda: ev.TestCase.load_all(tmp_path / "cases")):
        with pytest.raises(RuntimeError) as caught:
            load()
        assert str(caught.value).split(": ", 1)[1] == (
            f"refusing to read '{case}/case.toml': " + reason.format(case=case))
        assert "SECRET" not in str(caught.value)
