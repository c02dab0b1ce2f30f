"""Classifying a model's reply: whole files, a unified diff or prose."""
import pytest

from zirm_agent._zirm_agent import coder, tools

F = "```"
DIFF = "--- a/x.py\n+++ b/x.py\n@@ -1 +1 @@\n-a\n+b"


def files(raw):
    e = coder.normalize_emission(raw)
    assert e.kind == "whole_files" and e.is_whole_files() and not e.is_prose() and not e.is_unified_diff()
    assert e.as_unified_diff() is None and e.as_prose() is None
    return e.as_whole_files()


@pytest.mark.parametrize("raw, expected", [
    (f"{F}text\nFILE: a.py\nline 1\nline 2\nEND-FILE\n{F}", {"a.py": "line 1\nline 2\n"}),
    ("FILE: a.py\n\n  indented\n   \nEND-FILE", {"a.py": "\n  indented\n   \n"}),
    ("FILE: a.py\r\none\r\ntwo\r\nEND-FILE\r\n", {"a.py": "one\ntwo\n"}),
    ("FILE: first.py\n\n\nFILE: second.py\nbody\nEND-FILE", {"second.py": "body\n"}),
    ("FILE: a.py\nA\nFILE: b.py\nB\n", {"a.py": "A\n", "b.py": "B\n"}),
    ("FILE: a.py\none\nEND-FILE\nFILE: a.py\ntwo\nEND-FILE", {"a.py": "two\n"}),
    ("FILE: a.py\nx\n   END-FILE   \nFILE: b.py\ny", {"a.py": "x\n", "b.py": "y\n"}),
    ("FILE: \nempty path\nEND-FILE", {"": "empty path\n"}),
    ("FILE:   spaced.py  \nx\nEND-FILE", {"spaced.py": "x\n"}),
    ("Here you go:\nFILE: a.py\nx\nEND-FILE\nThat is all.", {"a.py": "x\n"}),
    ("FILE: a.py\n" + DIFF + "\nEND-FILE", {"a.py": DIFF + "\n"}),  # the header test comes first
    ("FILE: a.py\nEND-FILE", {"a.py": ""}),
    ("FILE: a.py\n\n\nEND-FILE", {"a.py": ""}),
    ("FILE: z.py\nz\nEND-FILE\nFILE: b.py\nb\nEND-FILE", {"b.py": "b\n", "z.py": "z\n"}),
])
def test_whole_files(raw, expected):
    got = files(raw)
    assert got == expected
    assert list(got) == sorted(expected)


@pytest.mark.parametrize("raw, kind, text", [
    ("", "prose", ""),
    ("  \n\t ", "prose", ""),
    ("  just words  \n", "prose", "just words"),
    ("intro\n FILE: a.py\nx", "prose", "intro\n FILE: a.py\nx"),
    ("FILE:a.py\nx", "prose", "FILE:a.py\nx"),
    (DIFF, "unified_diff", DIFF),
    (f"{F}diff\n{DIFF}\n{F}", "unified_diff", DIFF),
    (f"{F}diff\n{DIFF}\n\n\n", "unified_diff", DIFF),
    (f"Explanation first.\n{F}diff\n{DIFF}\n{F}", "unified_diff", f"Explanation first.\n{F}diff\n{DIFF}\n{F}"),
    ("--- a\n+++ b\n-x\n+y", "prose", "--- a\n+++ b\n-x\n+y"),
    ("+++ b\n--- a\n@@ -1 +1 @@", "prose", "+++ b\n--- a\n@@ -1 +1 @@"),
    ("x\n--- a\n+++ b\n@@ -1 +1 @@", "unified_diff", "x\n--- a\n+++ b\n@@ -1 +1 @@"),
    (f"{F}", "prose", ""),
    (f"{F}python", "prose", "python"),
])
def test_diff_and_prose(raw, kind, text):
    e = coder.normalize_emission(raw)
    assert e.kind == kind
    assert e.as_whole_files() is None
    assert (e.as_unified_diff(), e.as_prose()) == ((text, None) if kind == "unified_diff" else (None, text))
    assert repr(e) == f"Emission.{kind}({len(text.encode())} chars)"


def test_whole_files_emission_keeps_pairs_as_they_are():
    e = coder.whole_files_emission({"b": " b \n\n", "a": "", "é": "x"})
    assert e.as_whole_files() == {"a": "", "b": " b \n\n", "é": "x"}
    assert list(e.as_whole_files()) == ["a", "b", "é"]
    assert repr(e) == "Emission.whole_files(3 files)"
    assert repr(coder.whole_files_emission({})) == "Emission.whole_files(0 files)"

    class Sub(dict):
        pass
    assert coder.whole_files_emission(Sub(x="y")).as_whole_files() == {"x": "y"}
    for bad, message in [([("a", "b")], "argument 'files': 'list' object is not an instance of 'dict'"),
                         ({"a": 1}, "argument 'files': 'int' object is not an instance of 'str'"),
                         ({1: "a"}, "argument 'files': 'int' object is not an instance of 'str'")]:
        with pytest.raises(TypeError) as caught:
            coder.whole_files_emission(bad)
        assert str(caught.value) == message


def test_reads_return_new_objects():
    e = coder.normalize_emission("FILE: a.py\nx\nEND-FILE")
    first = e.as_whole_files()
    first["b"] = "changed"
    assert e.as_whole_files() == {"a.py": "x\n"}


# A file written back from the model's echo of it keeps its final newline, whether or not the model
# copies the blank line our prompt shows before END-FILE for such a file.
@pytest.mark.parametrize("contents", ["def f():\n    return 1\n", "x = 1\n\n", "no final newline"])
def test_files_written_back_keep_their_final_newline(tmp_path, contents):
    (tmp_path / "m.py").write_text(contents)
    prompt = coder.build_prompt(tmp_path, "edit m.py")
    echoed = prompt.user.split("(verbatim contents):\n", 1)[1]
    trimmed = echoed.replace("\n\nEND-FILE", "\nEND-FILE")  # a model that drops the blank line
    for reply in (echoed, trimmed, f"{F}\n{echoed}{F}"):
        written = coder.normalize_emission(reply).as_whole_files()
        tools.apply_whole_files(tmp_path, written)
        on_disk = (tmp_path / "m.py").read_text()
        expected = contents.rstrip("\n") + "\n"  # a file's text ends with exactly one line feed
        assert on_disk == expected, reply
        (tmp_path / "m.py").write_text(contents)
