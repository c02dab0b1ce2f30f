import os
import random
import re
import subprocess
import sys

import pytest

from tools_support import ENOENT, ENOTDIR, error_of, write_tree


def found(hits):
    return [(h.path, h.line_number, h.line) for h in hits]


def test_hits_come_depth_first_in_byte_order_of_names(tmp_path, tools):
    write_tree(tmp_path, {"b.txt": "foo", "a/x.txt": "foo", "c.txt": "foo", "a.txt": "foo", "B.txt": "foo",
                          "a/y/z.txt": "no\nfoo\n"})
    root = str(tmp_path)
    expected = [(f"{root}/{rel}", line, "foo") for rel, line in
                [("B.txt", 1), ("a/x.txt", 1), ("a/y/z.txt", 2), ("a.txt", 1), ("b.txt", 1), ("c.txt", 1)]]
    assert found(tools.search("foo", root)) == expected
    assert found(tools.search("foo", root + "/")) == expected  # no doubled separator


def test_hidden_names_node_modules_and_target_are_skipped_at_every_depth(tmp_path, tools):
    write_tree(tmp_path / "target", {
        ".git/config": "foo", ".env": "foo", "node_modules/m.js": "foo", "target/t": "foo",
        "src/target/t": "foo", "src/.cache/c": "foo", "src/node_modules": "foo",
        "target.txt": "foo", "src/keep.rs": "foo",
    })
    root = str(tmp_path / "target")  # the root itself is searched whatever its name
    assert [h.path for h in tools.search("foo", root)] == [f"{root}/src/keep.rs", f"{root}/target.txt"]


def test_the_cap_is_reached_silently_in_the_middle_of_a_file(tmp_path, tools):
    write_tree(tmp_path, {"a.txt": "hit\n" * 600, "b.txt": "hit\n" * 600})
    hits = tools.search("hit", str(tmp_path))
    assert len(hits) == 1000
    assert (hits[-1].path, hits[-1].line_number) == (f"{tmp_path}/b.txt", 400)


def test_lines_follow_the_line_rule(tmp_path, tools):
    write_tree(tmp_path, {"f": b"a\r\nb\rc\nlast a"})
    assert found(tools.search("a$", str(tmp_path))) == [(f"{tmp_path}/f", 1, "a"), (f"{tmp_path}/f", 3, "last a")]
    assert found(tools.search("^b\rc$", str(tmp_path))) == [(f"{tmp_path}/f", 2, "b\rc")]


def test_files_that_are_not_text_or_too_large_are_skipped(tmp_path, tools):
    write_tree(tmp_path, {"bad": b"foo\xff", "big": b"foo\n" + b"x" * 5242880, "ok": "foo"})
    assert [h.path for h in tools.search("foo", str(tmp_path))] == [f"{tmp_path}/ok"]


def test_errors(tmp_path, tools):
    assert error_of(tools.search, "(", str(tmp_path)).startswith("invalid regex: ")
    assert error_of(tools.search, "x", str(tmp_path / "missing")) == ENOENT
    write_tree(tmp_path, {"file": "x"})
    assert error_of(tools.search, "x", str(tmp_path / "file")) == ENOTDIR


def test_hit_is_an_immutable_result(tmp_path, tools):
    write_tree(tmp_path, {"f": "it's \u00e9\t\"q\" \\ \u2028 \U0001f600"})
    (hit,) = tools.search("it", str(tmp_path))
    assert repr(hit) == (f"Hit(path='{tmp_path}/f', line_number=1, "
                         "line='it\\'s \\u{e9}\\t\\\"q\\\" \\\\ \\u{2028} \\u{1f600}')")
    with pytest.raises(AttributeError):
        hit.line = "x"
    with pytest.raises(TypeError, match=r"^cannot create 'zirm_agent\._zirm_agent\.tools\.Hit' instances$"):
        type(hit)()
    assert (type(hit).__module__, type(hit).__doc__) == ("zirm_agent._zirm_agent.tools", "One search result row.")


def test_link_cycles_and_links_to_ancestors_are_not_walked(tmp_path, tools):
    root = tmp_path / "ws"
    write_tree(root, {"sub/f.txt": "needle-7f3a", "other/g.txt": "needle-7f3a"})
    os.symlink(".", root / "self1")
    os.symlink(".", root / "self2")
    os.symlink("..", root / "sub" / "up")
    os.symlink("/", root / "sub" / "slash")
    os.symlink(str(tmp_path), root / "grandparent")  # the root's own parent
    os.symlink("../other", root / "sub" / "sibling")
    os.symlink("sub", root / "a-sub")
    # Each directory is searched once, under the first name the walk meets it by: sub as a-sub,
    # and other as a-sub/sibling.
    paths = [h.path for h in tools.search("needle-7f3a", str(root))]
    assert paths == [f"{root}/a-sub/f.txt", f"{root}/a-sub/sibling/g.txt"]


def test_links_that_leave_the_root_are_not_followed(tmp_path, tools):
    """As confined as `read` below a workspace: a link leading out, absolute or climbing, to a
    directory or a file, is skipped."""
    write_tree(tmp_path, {"etc/shadow": "root:needle-7f3a", "home/.ssh/id_rsa": "needle-7f3a KEY",
                          "ws/in.txt": "needle-7f3a", "ws/sub/deep.txt": "needle-7f3a"})
    root = tmp_path / "ws"
    os.symlink(tmp_path / "etc", root / "etcdocs")
    os.symlink("../home/.ssh", root / "keys")
    os.symlink(tmp_path / "home/.ssh/id_rsa", root / "key.txt")
    os.symlink("../../etc/shadow", root / "sub" / "shadow.txt")
    os.symlink("deep.txt", root / "sub" / "near.txt")  # stays inside: searched
    paths = [h.path for h in tools.search("needle-7f3a", str(root))]
    assert paths == [f"{root}/in.txt", f"{root}/sub/deep.txt", f"{root}/sub/near.txt"]


def test_fifos_in_the_tree_never_block_the_walk(tmp_path):
    write_tree(tmp_path, {"a.txt": "foo", "z.txt": "foo"})
    os.mkfifo(tmp_path / "m.fifo")
    os.symlink("m.fifo", tmp_path / "n.link")
    script = ("import sys\nfrom zirm_agent._zirm_agent import tools\n"
              "print(len(tools.search('foo', sys.argv[1])))\n")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=20,
                          cwd="/")
    assert done.stdout == "2\n", done.stderr


def lines_of(text):
    r"""The line rule: split at "\n", a "\r" before it dropped, no empty line after a final "\n"."""
    *pieces, last = text.split("\n")
    return [p[:-1] if p.endswith("\r") else p for p in pieces] + ([last] if last else [])


# Patterns whose meaning RE2 and Python's re share on ASCII text (Python spells \z as \Z).
PATTERNS = ["a", "^a", "a$", "^$", "b+c", "\\s", "a\\sb", "[^a]", ".", "^.*$", "\\bab\\b", "(?i)AB", "\\Aa",
            "a\\z", "(?s)a.b", "x*", "\\d+", "c\r", "a\\nb", "[\\s\\S]b", "(?m)^b", "(?-m:^b)",
            # Patterns with a literal every match holds, which the search looks for first.
            "ab", "1x", "a b", "ab+c", "x?ab", "ba{2}", "[ab]c1", "(a|b)c1", "1\\t", "ab\\s*$", "\\Aab", "c1$",
            "\\bxab", "(?P<n>a)bc", "b\\.?c"]


def assert_lines_as_python_finds_them(tmp_path, tools, pattern, text):
    (tmp_path / "f").write_text(text, newline="")
    lines = lines_of(text)
    expected = [(n, l) for n, l in enumerate(lines, 1) if re.search(pattern.replace("\\z", "\\Z"), l)][:1000]
    assert [(h.line_number, h.line) for h in tools.search(pattern, str(tmp_path))] == expected


@pytest.mark.parametrize("pattern", PATTERNS)
def test_each_line_is_matched_on_its_own(tmp_path, tools, pattern):
    rng = random.Random(pattern)
    pieces = ["a", "b", "c", " ", "ab", "\r", "1", "x", "\t"]
    text = "".join(rng.choice(pieces + ["\n", "\r\n"]) for _ in range(4000))
    assert_lines_as_python_finds_them(tmp_path, tools, pattern, text)


# Patterns without a literal, most of whose matches begin with a byte of a narrow range, over text
# where those bytes are rare in the first half and common in the second: the search skips to them,
# then gives up skipping.
@pytest.mark.parametrize("pattern", ["[A-Z]{2}", "[A-Z]+a", "Q|Z", "^[QZ]", "[QZ]$", "Z\\d?", "[P-R]\\s", "(?i)q",
                                     "\\bQ", "\\BQ", "[QZ]|\\Bb", "Q*", "(?:^|b)Q", "Q\\z", "[^a-z]Z"])
def test_lines_found_by_the_bytes_that_begin_matches(tmp_path, tools, pattern):
    rng = random.Random(pattern)
    pieces = ["a", "b", "c", " ", "ab", "1", "\t", "\n", "\n", "\r\n"]
    rare = ["Q", "Z", "QZ", "R ", "ZZa", "Z1"]
    text = "".join(rng.choice(rare if rng.random() < (0.001 if i < 20000 else 0.2) else pieces) for i in range(40000))
    assert_lines_as_python_finds_them(tmp_path, tools, pattern, text)
