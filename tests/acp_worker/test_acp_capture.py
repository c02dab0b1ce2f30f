"""Diff capture against git itself, the hardening around it, and failures that are never an empty
diff."""
import os
import pathlib
import random
import stat
import time

import pytest

from capture_support import (DIFF, SECRET, fake_git, hardened, hardened_env, hostile_repository, hostile_settings,
                             oracle_diff, plain, repo, write)
from zirm_agent._zirm_agent import acp_worker

capture_diff = acp_worker.capture_diff

BINARY = bytes(range(256)) * 4


def failure(workspace):
    with pytest.raises(RuntimeError) as caught:
        capture_diff(workspace)
    return str(caught.value)


def index_and_status(ws):
    status = hardened(ws, "status", "--porcelain=v1", "-z", "--untracked-files=all").stdout  # writes nothing
    with open(os.path.join(ws, ".git", "index"), "rb") as f:
        return f.read(), status


REPOSITORIES = {
    "modified, deleted, binary, crlf, odd names": (
        {"a.txt": "one\ntwo\nthree\n", "gone.txt": "bye\n", "bin.dat": BINARY, "crlf.txt": "x\r\ny\r\n",
         "sp ace/ünï \"q\".txt": "name\n", "noeol.txt": "no newline"},
        {"a.txt": "one\n2\nthree\nfour\n", "gone.txt": None, "bin.dat": BINARY[::-1], "crlf.txt": "x\r\nz\r\n",
         "sp ace/ünï \"q\".txt": "renamed?\n", "noeol.txt": "still none", "latin.txt": b"caf\xe9\n"}),
    "rename of a file to an untracked one": (
        {"old.txt": "".join(f"line {i}\n" for i in range(20))},
        {"old.txt": None, "new/place.txt": "".join(f"line {i}\n" for i in range(20))}),
    "untracked files, ignored ones and a nested repository": (
        {".gitignore": "*.log\nbuild/\n", "keep.txt": "k\n"},
        {"new.txt": "fresh\n", "deep/er/file.py": "print(1)\n", "x.log": "ignored\n", "build/out.o": BINARY,
         "new.bin": BINARY}),
    "no commits yet": (
        {},
        {"first.txt": "hello\n", "sub/second.txt": "world\n", "staged.txt": "staged\n"}),
}


@pytest.mark.parametrize("name", sorted(REPOSITORIES))
def test_capture_is_byte_identical_to_git_diff(tmp_path, name):
    committed, changes = REPOSITORIES[name]
    ws = repo(str(tmp_path / "ws"), committed, changes, staged=["staged.txt"] if "staged.txt" in changes else ())
    if "nested" in name:
        repo(os.path.join(ws, "vendored"), {"inner.txt": "i\n"})
    before = index_and_status(ws)
    got = capture_diff(ws)
    assert got == oracle_diff(ws)
    assert got != ""
    assert capture_diff(pathlib.Path(ws)) == got
    # The repository's own index and state are untouched.
    assert index_and_status(ws) == before


def test_a_linked_worktree_keeps_its_index_under_the_main_repository(tmp_path):
    main = repo(str(tmp_path / "main"), {"a.txt": "a\n"})
    wt = str(tmp_path / "wt")
    plain(main, "worktree", "add", "-q", wt)
    write(wt, {"a.txt": "b\n", "new.txt": "n\n"})
    index = os.path.join(main, ".git", "worktrees", "wt", "index")
    before = pathlib.Path(index).read_bytes()
    got = capture_diff(wt)
    assert pathlib.Path(index).read_bytes() == before
    assert "+b\n" in got and "new file mode 100644" in got
    assert got == oracle_diff(wt)  # last: the oracle's copy shares the worktree's index


def test_what_the_capture_shows(tmp_path):
    ws = repo(str(tmp_path / "ws"), {"a.txt": "a\n", "run.sh": "echo\n", "old.txt": "same\n" * 5},
              {"new.txt": "n\n", "old.txt": None, "moved.txt": "same\n" * 5, "bad.txt": b"\xff\xfe\n"})
    os.chmod(os.path.join(ws, "run.sh"), 0o755)
    got = capture_diff(ws)
    assert "new file mode 100644" in got and "+n\n" in got
    assert "rename from old.txt\nrename to moved.txt" in got
    assert "old mode 100644\nnew mode 100755" in got
    assert "+\ufffd\ufffd\n" in got  # bytes that are not UTF-8
    assert got == oracle_diff(ws)


def test_an_untracked_link_out_of_the_workspace_shows_as_a_link(tmp_path):
    secret = tmp_path / "home" / "id_rsa"
    secret.parent.mkdir()
    secret.write_text("SECRET KEY\n")
    ws = repo(str(tmp_path / "ws"), {"a.txt": "a\n"})
    os.symlink(secret, os.path.join(ws, "notes.md"))
    got = capture_diff(ws)
    assert "new file mode 120000" in got and f"+{secret}\n\\ No newline at end of file" in got
    assert "SECRET" not in got
    assert got == oracle_diff(ws)


def test_no_change_is_the_empty_diff(tmp_path):
    ws = repo(str(tmp_path / "ws"), {"a.txt": "a\n", ".gitignore": "*.log\n"}, {"debug.log": "ignored\n"})
    assert capture_diff(ws) == ""
    assert acp_worker.is_empty_diff(capture_diff(ws))


def test_a_planted_filter_never_runs(tmp_path):
    marker = tmp_path / "MARKER"
    ws = repo(str(tmp_path / "ws"), {"a.txt": "one\n", ".gitattributes": "*.txt filter=evil\n"})
    for var, command in [("clean", f"touch {marker}; cat"), ("smudge", f"touch {marker}; cat"),
                         ("process", f"sh -c 'touch {marker}'")]:
        plain(ws, "config", f"filter.evil.{var}", command)
    write(ws, {"a.txt": "two\n", "b.txt": "new\n"})
    # Without its neutralisation, git diff would run it.
    hardened(ws, *DIFF)
    assert marker.exists()
    marker.unlink()

    got = capture_diff(ws)
    assert not marker.exists()
    assert "-one\n+two\n" in got and "+new\n" in got
    # A filter the repository marks required cannot run, so the capture fails.
    plain(ws, "config", "filter.evil.required", "true")
    assert failure(ws).startswith("capture_diff: git diff returned non-zero status (exit status 128): fatal: ")
    assert not marker.exists()


def test_a_partial_clone_fetches_nothing(tmp_path):
    # The index names a blob the clone never fetched: git diff would fetch it from the promisor
    # remote, running the repository's own upload-pack command.
    marker = tmp_path / "MARKER"
    origin = repo(str(tmp_path / "origin"), {"a.txt": "hello\n"})
    plain(origin, "config", "uploadpack.allowFilter", "true")
    ws = str(tmp_path / "ws")
    plain(str(tmp_path), "clone", "-q", "--filter=blob:none", "--no-checkout", f"file://{origin}", ws)
    plain(ws, "config", "remote.origin.uploadpack", f"touch {marker}; git-upload-pack")
    plain(ws, "config", "protocol.file.allow", "always")
    plain(ws, "read-tree", "HEAD")
    message = failure(ws)
    assert message.startswith("capture_diff: git diff returned non-zero status (exit status 128): ")
    assert "transport 'file' not allowed" in message
    assert not marker.exists()


def test_a_submodule_filter_never_runs(tmp_path):
    marker = tmp_path / "MARKER"
    sub = repo(str(tmp_path / "sub"), {".gitattributes": "*.txt filter=evil\n", "f.txt": "x\n"})
    ws = repo(str(tmp_path / "ws"), {"a.txt": "a\n"})
    plain(ws, "-c", "protocol.file.allow=always", "submodule", "add", "-q", sub, "sub")
    plain(ws, "commit", "-qm", "with a submodule")
    plain(os.path.join(ws, "sub"), "config", "filter.evil.clean", f"touch {marker}; cat")
    # Same size, so asking whether the submodule is dirty would have to run its clean filter.
    write(ws, {"sub/f.txt": "z\n", "a.txt": "b\n"})
    env = hardened_env(ws)
    hardened(ws, *[a for a in DIFF if a != "--ignore-submodules=dirty"], env=env)
    assert marker.exists()
    marker.unlink()

    got = capture_diff(ws)
    assert not marker.exists()
    assert "+b\n" in got and "Subproject" not in got
    assert got == oracle_diff(ws)
    # A submodule whose commit moved is still shown.
    plain(os.path.join(ws, "sub"), "-c", "filter.evil.clean=", "commit", "-qam", "moved")
    assert "Subproject commit" in capture_diff(ws)
    assert not marker.exists()


def test_a_filter_driver_that_cannot_be_switched_off_fails_the_capture(tmp_path):
    ws = repo(str(tmp_path / "ws"), {"a.txt": "one\n", ".gitattributes": "*.txt filter=a=b\n"}, {"a.txt": "two\n"})
    plain(ws, "config", "filter.a=b.clean", f"touch {tmp_path / 'MARKER'}; cat")
    assert failure(ws) == "capture_diff: cannot neutralise the filter driver `a=b` of this repository"
    assert not (tmp_path / "MARKER").exists()


def test_a_workspace_inside_a_repository_is_not_that_repository(tmp_path):
    outer = repo(str(tmp_path / "outer"), {"a.txt": "a\n", "inner/keep.txt": "k\n"}, {"a.txt": "changed\n"})
    inner = os.path.join(outer, "inner")
    # git on its own would find the enclosing repository.
    env = hardened_env(inner)
    del env["GIT_CEILING_DIRECTORIES"]
    assert hardened(inner, *DIFF, env=env).stdout != b""
    message = failure(inner)
    assert message.startswith("capture_diff: git ")
    assert "not a git repository" in message.lower()


@pytest.mark.parametrize("make, message", [
    (lambda tmp: str(tmp / "missing"),
     "capture_diff: could not invoke git diff: No such file or directory (os error 2)"),
    (lambda tmp: str(tmp),
     "capture_diff: git diff returned non-zero status (exit status 129): "),
])
def test_failures_are_errors_not_empty_diffs(tmp_path, make, message):
    assert failure(make(tmp_path)).startswith(message)


@pytest.mark.parametrize("path", ["/nonexistent", ".:bin::", ""])
def test_without_git_in_an_absolute_path_entry(tmp_path, monkeypatch, path):
    ws = repo(str(tmp_path / "ws"), {"a.txt": "a\n"}, {"a.txt": "b\n"})
    fake_git(str(tmp_path / "bin"), "exit 0")
    monkeypatch.chdir(tmp_path)  # a relative "bin" would find the fake one
    monkeypatch.setenv("PATH", path)
    assert failure(ws) == "capture_diff: could not invoke git diff: git executable not found in an absolute PATH entry"
    monkeypatch.delenv("PATH")
    assert failure(ws) == "capture_diff: could not invoke git diff: git executable not found in an absolute PATH entry"


@pytest.mark.parametrize("script, message", [
    ("echo 'it broke' >&2; exit 3", "capture_diff: git config returned non-zero status (exit status 3): it broke"),
    ("kill -9 $$", "capture_diff: git config returned non-zero status (killed by signal 9)"),
])
def test_a_failing_git_is_reported(tmp_path, monkeypatch, script, message):
    ws = repo(str(tmp_path / "ws"), {"a.txt": "a\n"})
    monkeypatch.setenv("PATH", "/nonexistent:" + fake_git(str(tmp_path / "bin"), script) + ":/usr/bin")
    assert failure(ws) == message


def test_git_sees_only_its_fixed_environment_and_arguments(tmp_path, monkeypatch):
    ws = repo(str(tmp_path / "ws"), {"a.txt": "a\n"})
    seen = tmp_path / "seen"
    seen.mkdir()
    bin_dir = fake_git(str(tmp_path / "bin"), f'printf "%s\\n" "$@" > "{seen}/$$.args"; env > "{seen}/$$.env"; '
                                             'case "$*" in *config*) exit 1;; esac')
    # A relative entry first, a directory named git and a file without execute bits are passed over.
    os.makedirs(tmp_path / "dir" / "git")
    (tmp_path / "noexec").mkdir()
    (tmp_path / "noexec" / "git").write_text("#!/bin/sh\nexit 0\n")
    path = f"bin:{tmp_path / 'dir'}:{tmp_path / 'noexec'}:{bin_dir}:/usr/bin"
    monkeypatch.setenv("PATH", path)
    monkeypatch.setenv("SECRET", "x")
    monkeypatch.setenv("GIT_DIR", "/elsewhere")
    monkeypatch.delenv("HOME", raising=False)
    assert capture_diff(ws) == ""
    runs = {}
    for args_file in seen.glob("*.args"):
        args = args_file.read_text().splitlines()
        env = dict(line.split("=", 1) for line in args_file.with_suffix(".env").read_text().splitlines())
        env.pop("PWD", None)  # the shell's own
        env.pop("SHLVL", None)
        runs[args[args.index("diff.external=") + 1]] = (args, env)
    fixed = ["--no-optional-locks"] + [x for s in ["core.fsmonitor=", "core.hooksPath=/dev/null", "core.pager=cat",
                                                   "core.sshCommand=false", "core.askpass=", "core.editor=false",
                                                   "protocol.ext.allow=never", "diff.external="] for x in ("-c", s)]
    assert runs["diff"][0] == fixed + ["diff", "--no-color", "--no-ext-diff", "--no-textconv",
                                       "--ignore-submodules=dirty", "--submodule=short"]
    assert sorted(runs) == ["config", "diff", "ls-files"]  # no untracked file: the index is not looked for
    assert runs["diff"][1] == {"PATH": path, "LC_ALL": "C", "LANG": "C", "GIT_CONFIG_GLOBAL": "/dev/null",
                               "GIT_CONFIG_SYSTEM": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1",
                               "GIT_TERMINAL_PROMPT": "0", "GIT_PAGER": "cat",
                               "GIT_CEILING_DIRECTORIES": os.path.realpath(tmp_path), "GIT_ALLOW_PROTOCOL": "",
                               "GIT_WORK_TREE": os.path.realpath(ws)}


def test_git_inherits_no_ignored_sigpipe(tmp_path, monkeypatch):
    ws = repo(str(tmp_path / "ws"), {"a.txt": "a\n"})
    out = tmp_path / "sigign"
    monkeypatch.setenv("PATH", fake_git(str(tmp_path / "bin"), f"grep SigIgn /proc/self/status > {out}; exit 1") +
                       ":/usr/bin")
    failure(ws)
    mask = int(out.read_text().split(":")[1], 16)
    assert not mask & (1 << (13 - 1))  # SIGPIPE


def test_the_argument_must_be_a_text_path(tmp_path):
    with pytest.raises(TypeError) as caught:
        capture_diff(str(tmp_path).encode())
    assert str(caught.value) == "argument 'workspace': 'bytes' object is not an instance of 'str'"


def captured_without_a_trace(tmp_path, chosen):
    """The capture of a hostile repository with the `chosen` settings: it must show the changes,
    run none of the planted commands and quote nothing from outside the workspace."""
    markers = tmp_path / "markers"
    markers.mkdir()
    ws = hostile_repository(str(tmp_path), chosen)
    got = capture_diff(ws)
    assert sorted(os.listdir(markers)) == []
    assert SECRET not in got
    assert "-a\n+b\n" in got and "+n\n" in got
    assert "-Subproject commit " in got and "+Subproject commit " in got
    return got


def settings_for(tmp_path):
    return hostile_settings(str(tmp_path / "markers"), str(tmp_path / "outside"))


def test_the_submodule_diff_format_is_always_short(tmp_path):
    # diff.submodule=diff makes git diff inside the submodule, where its own diff command runs.
    settings = settings_for(tmp_path)
    chosen = [s for s in settings if s[0] in ("sub", "sub-attr") and s[1] in ("diff.x.command", "* diff=x")]
    chosen.append(("super", "diff.submodule", "diff"))
    got = captured_without_a_trace(tmp_path, chosen)
    assert "Submodule sub" not in got


@pytest.mark.parametrize("group", ["super", "sub", "everything"])
def test_no_command_of_a_hostile_repository_or_its_submodule_runs(tmp_path, group):
    settings = settings_for(tmp_path)
    chosen = [s for s in settings if group == "everything" or s[0].startswith(group) or s[0] == "gitmodules"]
    captured_without_a_trace(tmp_path, chosen + [("super", "diff.submodule", "diff")])


# The long version (scripts/reliability.sh) sets ZIRM_CAPTURE_COMBINATIONS higher.
@pytest.mark.parametrize("seed", range(max(3, int(os.environ.get("ZIRM_CAPTURE_COMBINATIONS", "3")))))
def test_random_combinations_of_hostile_settings(tmp_path, seed):
    rng = random.Random(seed)
    settings = settings_for(tmp_path)
    captured_without_a_trace(tmp_path, rng.sample(settings, rng.randrange(1, len(settings) + 1)))


def test_the_work_tree_is_the_workspace_whatever_the_configuration_says(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "a.txt").write_text(SECRET + "\n")
    (outside / "id_rsa").write_text(SECRET + "\n")
    ws = repo(str(tmp_path / "ws"), {"a.txt": "a\n"}, {"a.txt": "b\n"})
    plain(ws, "config", "core.worktree", str(outside))
    got = capture_diff(ws)
    assert SECRET not in got
    assert got.startswith("diff --git a/a.txt b/a.txt\n") and "-a\n+b\n" in got


def git_file_cases(tmp_path):
    """Workspaces whose .git is not theirs: (workspace, expected message)."""
    other = repo(str(tmp_path / "other"), {"a.txt": SECRET + "\n", "id_rsa": SECRET + "\n"})
    # Another repository's own .git directory.
    direct = str(tmp_path / "direct")
    write(direct, {".git": f"gitdir: {other}/.git\n", "a.txt": "mine\n"})
    # A linked worktree of the other repository, but not this one.
    plain(other, "worktree", "add", "-q", str(tmp_path / "theirs"))
    admin = os.path.join(other, ".git", "worktrees", "theirs")
    borrowed = str(tmp_path / "borrowed")
    write(borrowed, {".git": "gitdir: " + admin + "\n"})
    # A relative gitdir, and a link to the other repository's .git.
    relative = str(tmp_path / "relative")
    write(relative, {".git": "gitdir: ../other/.git\n"})
    linked = str(tmp_path / "linked")
    os.makedirs(linked)
    os.symlink(os.path.join(other, ".git"), os.path.join(linked, ".git"))
    garbage = str(tmp_path / "garbage")
    write(garbage, {".git": "not a gitdir line\n"})
    return [
        (direct, f"capture_diff: {direct}/.git names {other}/.git, which is not a worktree of this workspace"),
        (borrowed, f"capture_diff: {borrowed}/.git names {admin}, which is not a worktree of this workspace"),
        (relative, f"capture_diff: {relative}/.git names ../other/.git, which is not a worktree of this workspace"),
        (linked, f"capture_diff: {linked}/.git is a symbolic link, not the workspace's own repository"),
        (garbage, f"capture_diff: {garbage}/.git is a file that names no git directory"),
    ]


def test_a_git_file_must_name_a_worktree_of_this_workspace(tmp_path):
    for ws, message in git_file_cases(tmp_path):
        got = None
        try:
            got = capture_diff(ws)
        except RuntimeError as e:
            assert str(e) == message
        assert got is None, f"{ws} was captured: {got!r}"


def test_a_change_as_recent_as_the_index_is_seen_beside_an_untracked_file(tmp_path):
    # git compares whole seconds: a file rewritten with the same size in the second its index entry
    # was taken matches the entry by its status, and git reads it again only because the index is
    # no older than that second. The scratch copy of the index must keep that age. (The second is
    # set here by hand, a minute back; trustctime off as the change time cannot be set.)
    ws = str(tmp_path / "ws")
    repo(ws, {})
    plain(ws, "config", "core.trustctime", "false")
    write(ws, {"a.txt": "a\n"})
    then = time.time_ns() - 60 * 10**9
    os.utime(os.path.join(ws, "a.txt"), ns=(then, then))
    plain(ws, "add", "a.txt")
    plain(ws, "commit", "-qm", "init")
    write(ws, {"a.txt": "b\n", "new.txt": "n\n"})
    for path in [os.path.join(ws, "a.txt"), os.path.join(ws, ".git", "index")]:
        os.utime(path, ns=(then, then))
    assert b"-a\n+b\n" in hardened(ws, *DIFF).stdout  # git itself sees it
    got = capture_diff(ws)
    assert "-a\n+b\n" in got and "+n\n" in got
