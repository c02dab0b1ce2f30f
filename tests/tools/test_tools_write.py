import os
import stat

import pytest

from tools_support import ENOENT, ENOTDIR, EISDIR, ESCAPES, error_of, snapshot, write_tree

GIT = "refusing to write '{}': path leads into a `.git` directory"
NO_FILE = "refusing to write '{}': path names no file"


def leftovers(root):
    return [p for p in snapshot(root) if p.endswith(".zirm-tmp")]


def test_pairs_are_written_in_order_until_one_fails(tmp_path, tools):
    assert tools.apply_whole_files(str(tmp_path), {"a/b.txt": "x", "new/dir/f.txt": "y"}) == ["a/b.txt",
                                                                                             "new/dir/f.txt"]
    assert (tmp_path / "new/dir/f.txt").read_text() == "y"
    assert stat.S_IMODE((tmp_path / "new/dir").stat().st_mode) == 0o755 & ~current_umask()
    assert error_of(tools.apply_whole_files, str(tmp_path), {"c.txt": "1", "../evil": "2", "d.txt": "3"}) == \
        ESCAPES.format("../evil")
    assert (tmp_path / "c.txt").read_text() == "1"
    assert not (tmp_path / "d.txt").exists() and not (tmp_path.parent / "evil").exists()
    assert leftovers(tmp_path) == []


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_an_empty_dict_opens_nothing(tmp_path, tools):
    assert tools.apply_whole_files(str(tmp_path / "missing"), {}) == []
    assert error_of(tools.apply_whole_files, str(tmp_path / "missing"), {"a": "b"}) == ENOENT
    assert not (tmp_path / "missing").exists()


def test_a_bad_pair_is_refused_before_anything_is_written(tmp_path, tools):
    class Files(dict):
        pass
    with pytest.raises(TypeError, match="^argument 'files': 'int' object is not an instance of 'str'$"):
        tools.apply_whole_files(str(tmp_path), Files({"a.txt": "x", "b.txt": 1}))
    with pytest.raises(TypeError, match="^argument 'files': 'list' object is not an instance of 'dict'$"):
        tools.apply_whole_files(str(tmp_path), [("a.txt", "x")])
    assert snapshot(tmp_path) == {}


@pytest.mark.parametrize("path, message", [
    ("../evil", ESCAPES), ("/etc/x", ESCAPES), ("a/../../b", ESCAPES),
    (".git/config", GIT), (".GIT/hooks/pre-commit", GIT), ("sub/.Git/x", GIT), ("x/.git", GIT), ("./.gIt", GIT),
    ("", NO_FILE), (".", NO_FILE), ("./", NO_FILE), ("a/\0b", None),
])
def test_refused_paths_write_nothing(tmp_path, tools, path, message):
    ws = tmp_path / "ws"
    write_tree(ws, {".git/config": "[core]", "sub/.Git/x": "kept"})
    before = snapshot(tmp_path)
    expected = message.format(path) if message else "file name contained an unexpected NUL byte"
    assert error_of(tools.apply_whole_files, str(ws), {path: "pwned"}) == expected
    assert snapshot(tmp_path) == before


def test_a_parent_linked_into_git_is_refused(tmp_path, tools):
    write_tree(tmp_path, {".git/hooks/README": "x"})
    os.symlink(".git/hooks", tmp_path / "hooks")
    os.symlink(".git", tmp_path / "meta")
    before = snapshot(tmp_path)
    for path in ("hooks/pre-commit", "meta/hooks/post-checkout"):
        assert error_of(tools.apply_whole_files, str(tmp_path), {path: "#!/bin/sh\n"}) == GIT.format(path)
    assert snapshot(tmp_path) == before


def test_planted_temporary_names_never_redirect_the_write(tmp_path, tools):
    ws, outside = tmp_path / "ws", tmp_path / "outside"
    write_tree(outside, {"victim": "original", "other": "original"})
    write_tree(ws, {"x.txt": "old", "y.txt": "old"})
    # A hard link and a symbolic link under the names a fixed temporary name would take, and
    # under names with the random part's form.
    os.link(outside / "victim", ws / "x.txt.zirm-tmp")
    os.symlink(outside / "other", ws / "y.txt.zirm-tmp")
    for name in ("x.txt.aaaaaaaa.zirm-tmp", "y.txt.00000000.zirm-tmp"):
        os.symlink(outside / "victim", ws / name)
    planted = sorted(leftovers(ws))
    assert tools.apply_whole_files(str(ws), {"x.txt": "new", "y.txt": "new"}) == ["x.txt", "y.txt"]
    assert ((ws / "x.txt").read_text(), (ws / "y.txt").read_text()) == ("new", "new")
    assert (outside / "victim").read_text() == (outside / "other").read_text() == "original"
    assert sorted(leftovers(ws)) == planted


@pytest.mark.parametrize("mode", [0o755, 0o600, 0o640])
def test_the_replaced_file_keeps_its_mode(tmp_path, tools, mode):
    write_tree(tmp_path, {"run.sh": "old"})
    os.chmod(tmp_path / "run.sh", mode)
    tools.apply_whole_files(str(tmp_path), {"run.sh": "new"})
    assert stat.S_IMODE(os.stat(tmp_path / "run.sh").st_mode) == mode
    assert (tmp_path / "run.sh").read_text() == "new"


def test_a_linked_target_is_replaced_and_its_file_left_alone(tmp_path, tools):
    write_tree(tmp_path, {"real.txt": "real"})
    os.symlink("real.txt", tmp_path / "link.txt")
    tools.apply_whole_files(str(tmp_path), {"link.txt": "new"})
    assert not os.path.islink(tmp_path / "link.txt")
    assert ((tmp_path / "link.txt").read_text(), (tmp_path / "real.txt").read_text()) == ("new", "real")


def test_links_are_followed_only_beneath_the_directory_holding_them(tmp_path, tools):
    ws, outside = tmp_path / "ws", tmp_path / "outside"
    write_tree(outside, {"keep": "k"})
    write_tree(ws, {"a/sub/f": "x", "b/g": "y"})
    os.symlink(outside, ws / "out")
    os.symlink("sub", ws / "a" / "down")
    os.symlink("../b", ws / "a" / "up")
    os.symlink(outside / "keep", ws / "outfile")
    before = snapshot(outside)
    assert tools.apply_whole_files(str(ws), {"a/down/f": "followed"}) == ["a/down/f"]
    assert (ws / "a/sub/f").read_text() == "followed"
    assert error_of(tools.apply_whole_files, str(ws), {"out/new": "x"}) == ESCAPES.format("out/new")
    assert error_of(tools.apply_whole_files, str(ws), {"a/up/g": "x"}) == ESCAPES.format("a/up/g")
    assert tools.apply_whole_files(str(ws), {"outfile": "replaced"}) == ["outfile"]
    assert snapshot(outside) == before
    assert (ws / "b/g").read_text() == "y"


def test_a_file_in_the_way_of_a_directory(tmp_path, tools):
    write_tree(tmp_path, {"dir": "a file", "d/e": "x"})
    assert error_of(tools.apply_whole_files, str(tmp_path), {"dir/file": "x"}) == ENOTDIR
    assert error_of(tools.apply_whole_files, str(tmp_path), {"d": "x"}) == EISDIR
    assert leftovers(tmp_path) == []
