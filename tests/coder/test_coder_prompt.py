"""The whole-file prompt: which files a task selects, in what order, under what cap, and that
nothing outside the workspace reaches it."""
import os
import pathlib

import pytest

from zirm_agent._zirm_agent import coder

CoderError = coder.CoderError
SYSTEM = coder.WHOLE_FILE_SYSTEM_PROMPT
HEAD = "Files in the workspace (verbatim contents):\n"


def write_tree(root, files):
    for rel, data in files.items():
        path = pathlib.Path(root) / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())


def block(path, contents):
    return f"FILE: {path}\n{contents}\nEND-FILE\n\n"


def coder_error(call, *args):
    with pytest.raises(CoderError) as caught:
        call(*args)
    (message,) = caught.value.args
    return message


def test_the_system_prompt():
    assert SYSTEM == (
        "You are a coding assistant editing files. For each file you change, emit ONLY the complete updated file "
        "contents. Do not include diffs, code fences, prose, or explanations. Start each file with a single line:  "
        "FILE: <relative path>\nThen the verbatim updated file contents, followed by a line containing only "
        "END-FILE. Output the COMPLETE file body only; do NOT repeat the FILE: line inside the body, and do NOT emit "
        "a unified diff. If you do not change a file, do not emit it. Do not invent files that don't exist.")
    assert len(SYSTEM.encode()) == 514 and SYSTEM.isascii() and SYSTEM.count("\n") == 1
    assert coder.DEFAULT_CONTEXT_CAP_CHARS == 32000


def test_listing_skips_names_and_extensions_and_orders_by_component(tmp_path):
    write_tree(tmp_path, {name: "x" for name in [
        "a.rs", "a/b.rs", "src/main.rs", "tests/main.py", "c.h", "types.d.ts", "Main.RS", "notes.txt", "Makefile",
        ".env.py", "view.tsx", ".git/x.rs", "node_modules/y.js", "deep/target/z.go", "deep/.hidden/w.md",
        "deep/node_modules/v.py", "k.toml", "j.java", "p.hpp", "q.cpp", "r.go", "s.js", "t.md", "u.c", "noext",
        "trail."]})
    # A task that names no file selects them all.
    assert coder.scan_workspace_for_files(tmp_path, "XYZ") == [
        "a/b.rs", "a.rs", "c.h", "j.java", "k.toml", "p.hpp", "q.cpp", "r.go", "s.js", "src/main.rs", "t.md",
        "tests/main.py", "types.d.ts", "u.c"]


@pytest.mark.parametrize("task, selected", [
    ("fix main", ["src/main.rs", "tests/main.py"]),
    ("c", ["c.h"]),
    ("see zz.rs", ["zz.rs"]),
    ("in types.d please", ["types.d.ts"]),
    ("MAIN", ["c.h", "other.go", "src/main.rs", "tests/main.py", "types.d.ts", "zz.rs"]),  # case matters
])
def test_selection_by_stem(tmp_path, task, selected):
    write_tree(tmp_path, {name: "x" for name in ["src/main.rs", "tests/main.py", "other.go", "c.h", "zz.rs",
                                                 "types.d.ts"]})
    assert coder.scan_workspace_for_files(tmp_path, task) == selected


def test_links_dangling_outside_and_in_cycles(tmp_path):
    ws = tmp_path / "ws"
    write_tree(tmp_path, {"home/.ssh/id_rsa": "SECRET", "outside/o.rs": "OUT", "ws/src/lib.rs": "fn lib() {}"})
    os.symlink(tmp_path / "home/.ssh/id_rsa", ws / "notes.md")
    os.symlink(tmp_path / "outside", ws / "ext")
    os.symlink("src", ws / "alias")
    os.symlink("missing.rs", ws / "dangling.rs")
    os.symlink("..", ws / "src" / "up")
    # src is listed once, under the first name the walk meets it by.
    assert coder.scan_workspace_for_files(ws, "XYZ") == ["alias/lib.rs"]
    prompt = coder.build_prompt(ws, "read notes.md, ext/o.rs and lib")
    assert prompt.included_files == ["alias/lib.rs"]
    assert "SECRET" not in prompt.user and "OUT" not in prompt.user


def test_prompt_assembly(tmp_path):
    write_tree(tmp_path, {"a.py": "print(1)\n", "b.md": "no newline", "c.rs": "fn c() {}\n"})
    prompt = coder.build_prompt(tmp_path, "  update a and b \n")
    assert prompt.system == SYSTEM
    assert prompt.included_files == ["a.py", "b.md"]
    assert prompt.user == "Task:\nupdate a and b\n\n" + HEAD + block("a.py", "print(1)\n") + block("b.md", "no newline")
    assert repr(prompt) == f"CoderPrompt(system=514 chars, user={len(prompt.user.encode())} chars, included=2)"
    # The selection sees the untrimmed task.
    assert coder.scan_workspace_for_files(tmp_path, " a") == ["a.py"]


def test_an_empty_workspace(tmp_path):
    prompt = coder.build_prompt(tmp_path, "anything")
    assert prompt.user == "Task:\nanything\n\n" + HEAD
    assert prompt.included_files == []
    assert coder.scan_workspace_for_files(tmp_path, "anything") == []


def test_the_cap_is_kept_exactly_at_its_boundary(tmp_path):
    first = 20000
    overhead = len(block("a.md", ""))
    write_tree(tmp_path, {"a.md": "x" * (first - overhead), "b.md": "é" * ((32000 - first - overhead) // 2)})
    prompt = coder.build_prompt(tmp_path, "XYZ")
    section = prompt.user[len("Task:\nXYZ\n\n" + HEAD):]
    assert len(section.encode()) == 32000
    assert prompt.included_files == ["a.md", "b.md"]
    # One byte more and the second file is dropped, and everything after it.
    write_tree(tmp_path, {"b.md": "é" * ((32000 - first - overhead) // 2) + "y", "c.md": "small"})
    prompt = coder.build_prompt(tmp_path, "XYZ")
    assert prompt.included_files == ["a.md"]
    # A first file that does not fit leaves the section empty.
    write_tree(tmp_path, {"a.md": "x" * 32000})
    assert coder.build_prompt(tmp_path, "XYZ").included_files == []


def test_unreadable_selected_files(tmp_path):
    write_tree(tmp_path, {"a.md": "ok", "b.md": b"\xff\xfe", "c.md": "x" * 40000, "d.md": b"\xff"})
    assert coder_error(coder.build_prompt, tmp_path, "XYZ") == \
        f"workspace error: read {tmp_path}/b.md: stream did not contain valid UTF-8"
    # The file that does not fit is still checked; the ones after it are never read.
    write_tree(tmp_path, {"b.md": "fine", "c.md": "x" * 40000})
    assert coder.build_prompt(tmp_path, "XYZ").included_files == ["a.md", "b.md"]
    write_tree(tmp_path, {"c.md": b"x" * 40000 + b"\xc3"})
    assert coder_error(coder.build_prompt, tmp_path, "XYZ") == \
        f"workspace error: read {tmp_path}/c.md: stream did not contain valid UTF-8"
    # The scan alone reads no file.
    assert coder.scan_workspace_for_files(tmp_path, "XYZ") == ["a.md", "b.md", "c.md", "d.md"]


def test_workspace_errors(tmp_path):
    missing = tmp_path / "missing"
    assert coder_error(coder.build_prompt, missing, "t") == \
        f"workspace error: read_dir {missing}: No such file or directory (os error 2)"
    (tmp_path / "file.rs").write_text("x")
    assert coder_error(coder.scan_workspace_for_files, tmp_path / "file.rs", "t") == \
        f"workspace error: read_dir {tmp_path}/file.rs: Not a directory (os error 20)"
    odd = os.fsdecode(bytes(tmp_path) + b"/\xff")
    assert coder_error(coder.build_prompt, odd, "t") == \
        f"workspace error: read_dir {tmp_path}/\ufffd: No such file or directory (os error 2)"


def test_names_that_are_not_utf8(tmp_path):
    (tmp_path / os.fsdecode(b"n\xffme.rs")).write_text("fn x() {}\n")
    prompt = coder.build_prompt(tmp_path, "XYZ")
    assert prompt.included_files == ["n\ufffdme.rs"]
    assert "FILE: n\ufffdme.rs\nfn x() {}\n\nEND-FILE" in prompt.user


def test_arguments(tmp_path):
    assert coder.build_prompt(task="t", workspace=str(tmp_path)).included_files == []
    with pytest.raises(TypeError) as caught:
        coder.build_prompt(tmp_path)
    assert str(caught.value) == "build_prompt() missing 1 required positional argument: 'task'"
    with pytest.raises(TypeError) as caught:
        coder.scan_workspace_for_files(bytes(tmp_path), "t")
    assert str(caught.value) == "argument 'workspace': 'bytes' object is not an instance of 'str'"
    with pytest.raises(TypeError) as caught:
        coder.build_prompt(tmp_path, 5)
    assert str(caught.value) == "argument 'task': 'int' object is not an instance of 'str'"
