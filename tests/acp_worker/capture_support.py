"""Repositories for the diff-capture tests, and git run by hand the way the capture promises to run
it: the oracle."""
import os
import shutil
import subprocess
import tempfile

GIT = shutil.which("git")
OVERRIDES = ["core.fsmonitor=", "core.hooksPath=/dev/null", "core.pager=cat", "core.sshCommand=false",
             "core.askpass=", "core.editor=false", "protocol.ext.allow=never", "diff.external="]
DIFF = ["diff", "--no-color", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty",
        "--submodule=short"]


def hardened_env(ws):
    env = {"PATH": os.environ["PATH"], "LC_ALL": "C", "LANG": "C", "GIT_CONFIG_GLOBAL": "/dev/null",
           "GIT_CONFIG_SYSTEM": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1", "GIT_TERMINAL_PROMPT": "0",
           "GIT_PAGER": "cat", "GIT_CEILING_DIRECTORIES": os.path.dirname(os.path.realpath(ws)),
           "GIT_ALLOW_PROTOCOL": ""}
    if "HOME" in os.environ:
        env["HOME"] = os.environ["HOME"]
    return env


def hardened(ws, *args, env=None, extra=()):
    """git with the capture's fixed arguments, then `extra` (-c pairs), then `args`."""
    command = [GIT, "--no-optional-locks"]
    for setting in OVERRIDES:
        command += ["-c", setting]
    return subprocess.run(command + list(extra) + list(args), cwd=ws, env=env or hardened_env(ws), capture_output=True)


def plain(ws, *args):
    """git as a user runs it in the repository (for building the test repositories)."""
    env = hardened_env(ws)
    del env["GIT_ALLOW_PROTOCOL"]  # a user may clone
    done = subprocess.run([GIT, "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main",
                           *args], cwd=ws, capture_output=True, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def write(ws, files):
    for rel, data in files.items():
        path = os.path.join(ws, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())


def repo(ws, committed, changes=None, staged=()):
    """A repository at `ws` with `committed` in its first commit (none when empty), then `changes`
    (bytes, str, or None to delete) in the working tree, and `staged` paths added to the index."""
    os.makedirs(ws, exist_ok=True)
    plain(ws, "init", "-q")
    if committed:
        write(ws, committed)
        plain(ws, "add", "-A")
        plain(ws, "commit", "-qm", "init")
    for rel, data in (changes or {}).items():
        if data is None:
            os.remove(os.path.join(ws, rel))
        else:
            write(ws, {rel: data})
    if staged:
        plain(ws, "add", "--", *staged)
    return ws


def oracle_diff(ws):
    """What a user sees: in a copy of the workspace, every untracked file `git status` reports is
    added with --intent-to-add, then `git diff` runs with the capture's arguments."""
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "ws")
        shutil.copytree(ws, copy, symlinks=True)
        # (Not asking the submodules, which would run their own filters.)
        status = hardened(copy, "status", "--porcelain=v1", "-z", "--untracked-files=all",
                          "--ignore-submodules=all").stdout
        # An untracked nested repository ("?? sub/") is not the workspace's own change.
        untracked = [entry[3:] for entry in status.split(b"\0") if entry.startswith(b"?? ") and not entry.endswith(b"/")]
        if untracked:
            done = hardened(copy, "add", "--intent-to-add", "--", *[p.decode("utf-8", "surrogateescape")
                                                                     for p in untracked])
            assert done.returncode == 0, done.stderr
        done = hardened(copy, *DIFF)
        assert done.returncode == 0, done.stderr
        return done.stdout.decode("utf-8", "replace")


def fake_git(directory, script):
    """An executable `git` in `directory` running the shell `script`."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "git")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path, 0o755)
    return directory


# --- Hostile repositories ---
# Each setting plants a command that, were it ever run, would create its own marker file in
# `markers`, or points git at a directory outside the workspace that holds SECRET. A setting is
# (where, key, value): where is "super" or "sub" (the submodule's own configuration), "super-attr"
# or "sub-attr" (a line of that repository's .gitattributes), or "gitmodules" (a line of the
# superproject's .gitmodules section for the submodule).
SECRET = "SECRET-KEY-TEXT"


def hostile_settings(markers, outside):
    def run(name):
        return f"touch {markers}/{name}; cat"

    def script(name):
        path = os.path.join(os.path.dirname(markers), "scripts", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\ntouch {markers}/{name}\n")
        os.chmod(path, 0o755)
        return path

    hooks = os.path.join(os.path.dirname(markers), "hooks")
    os.makedirs(hooks, exist_ok=True)
    for hook in ["post-index-change", "pre-commit", "post-checkout", "reference-transaction"]:
        with open(os.path.join(hooks, hook), "w") as f:
            f.write(f"#!/bin/sh\ntouch {markers}/hook-{hook}\n")
        os.chmod(os.path.join(hooks, hook), 0o755)
    settings = []
    for where in ["super", "sub"]:
        settings += [
            (where, "diff.x.command", run(f"{where}-diff-command")),
            (where, "diff.x.textconv", run(f"{where}-textconv")),
            (where, "diff.external", run(f"{where}-diff-external")),
            (where, "filter.evil.clean", run(f"{where}-clean")),
            (where, "filter.evil.smudge", run(f"{where}-smudge")),
            (where, "filter.evil.process", script(f"{where}-process")),
            (where, "core.fsmonitor", script(f"{where}-fsmonitor")),
            (where, "core.hooksPath", hooks),
            (where, "core.pager", run(f"{where}-pager")),
            (where, "core.sshCommand", run(f"{where}-ssh")),
            (where, "credential.helper", "!" + run(f"{where}-credential")),
            (where, "remote.origin.uploadpack", run(f"{where}-uploadpack")),
            (where, "protocol.file.allow", "always"),
            (where, "submodule.recurse", "true"),
            (where, "status.submoduleSummary", "true"),
            (where, "diff.ignoreSubmodules", "none"),
            (where, "core.worktree", outside),
            (where + "-attr", "* diff=x", None),
            (where + "-attr", "* filter=evil", None),
        ]
    settings += [
        ("super", "diff.submodule", "diff"),
        ("super", "diff.submodule", "log"),
        ("super", "submodule.sub.ignore", "none"),
        ("super", "submodule.sub.diff", "diff"),
        ("gitmodules", "ignore", "none"),
        ("gitmodules", "update", "!" + run("gitmodules-update")),
    ]
    return settings


def hostile_repository(base, chosen):
    """A workspace at base/ws with a submodule `sub` whose commit moved, a modified and an untracked
    file in both, and the `chosen` settings planted; an outside directory base/outside holds
    SECRET in files named like the workspace's. Returns the workspace."""
    outside = os.path.join(base, "outside")
    write(outside, {"a.txt": SECRET + "\n", "f.txt": SECRET + "\n", "key": SECRET + "\n"})
    sub = repo(os.path.join(base, "sub"), {"f.txt": "one\n"})
    ws = repo(os.path.join(base, "ws"), {"a.txt": "a\n"})
    plain(ws, "-c", "protocol.file.allow=always", "submodule", "add", "-q", sub, "sub")
    plain(ws, "commit", "-qm", "with a submodule")
    inner = os.path.join(ws, "sub")
    write(inner, {"f.txt": "two\n"})
    plain(inner, "commit", "-qam", "moved")
    write(inner, {"f.txt": "three\n", "new-in-sub.txt": "n\n"})
    write(ws, {"a.txt": "b\n", "new.txt": "n\n"})
    for where, key, value in chosen:
        if where.endswith("-attr"):
            with open(os.path.join(ws if where == "super-attr" else inner, ".gitattributes"), "a") as f:
                f.write(key + "\n")
        elif where == "gitmodules":
            plain(ws, "config", "-f", ".gitmodules", f"submodule.sub.{key}", value)
        else:
            plain(ws if where == "super" else inner, "config", "--add", key, value)
    return ws
