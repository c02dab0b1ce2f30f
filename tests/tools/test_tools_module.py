import ast
import inspect
import pathlib

import pytest

import zirm_agent
import zirm_agent._zirm_agent as native
from zirm_agent._zirm_agent import tools

NAMES = ["Hit", "read", "edit", "search", "apply_patch", "apply_whole_files", "ToolsError"]


def test_the_module_and_its_place_in_start_up():
    assert "tools" in native.__all__  # its place in the start-up order: test_module.py
    assert tools.__name__ == "tools"
    assert tools.__all__ == NAMES
    assert (tools.ToolsError.__name__, tools.ToolsError.__module__) == ("PyToolsError", "_zirm_agent")
    assert tools.ToolsError.__bases__ == (Exception,) and tools.ToolsError.__doc__ is None


@pytest.mark.parametrize("fn, signature, doc", [
    (tools.read, "(path)", "Read a UTF-8 file from disk with size + encoding validation."),
    (tools.edit, "(path, patch)", "Apply a single-file unified diff to `path`."),
    (tools.search, "(pattern, root)",
     "Regex-search every text file under `root`. Returns the list of\nhits (capped at the internal `MAX_HITS` limit)."),
    (tools.apply_patch, "(diff, root)", "Apply a multi-file unified diff under `root`."),
    (tools.apply_whole_files, "(workspace, files)",
     "Atomically write a set of `(relative_path -> contents)` pairs into\n`workspace`. Returns the list of relative "
     "paths written."),
])
def test_signatures_and_docstrings(fn, signature, doc):
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
    assert fn.__module__ == "tools"


@pytest.mark.parametrize("call, message", [
    (lambda: tools.search("x"), "search() missing 1 required positional argument: 'root'"),
    (lambda: tools.search(pattern=1, root="."), "argument 'pattern': 'int' object is not an instance of 'str'"),
    (lambda: tools.apply_patch(b"diff", "."), "argument 'diff': 'bytes' object is not an instance of 'str'"),
    (lambda: tools.edit(".", patch=None), "argument 'patch': 'NoneType' object is not an instance of 'str'"),
    (lambda: tools.read(path=".", other=1), "read() got an unexpected keyword argument 'other'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_keyword_arguments_and_path_like_roots(tmp_path):
    (tmp_path / "f").write_text("needle\n")
    assert [h.line for h in tools.search(root=tmp_path, pattern="need")] == ["needle"]
    assert tools.apply_whole_files(files={"g": "x"}, workspace=tmp_path) == ["g"]


def test_the_stubs_name_what_the_module_holds():
    stub = pathlib.Path(zirm_agent.__file__).parent / "_zirm_agent" / "tools.pyi"
    tree = ast.parse(stub.read_text())
    declared = [n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))]
    assert sorted(declared) == sorted(NAMES)
