"""Random graphs of directory links for the walks of `tools.search`, `coder.scan_workspace_for_files`
and `coder.build_prompt`, and a model of what each walk must find in them.

Run as a script: `walk_graphs.py DIR ROUNDS SEED` builds ROUNDS random workspaces under DIR (real
directories in a random tree, links between them that form chains, diamonds and cycles, links to
files, dangling links, and links leading out of the workspace, absolute or climbing), calls each
walk twice on each, and checks that every call finds exactly what the model says: each directory
once, under the first name met in a depth-first walk in byte order of names, nothing reached
through a link that leads out. With ZIRM_WALK_CALL_SECONDS set, a call that takes longer fails
its round too. Prints the first failure, with the workspace's links, and a summary line with the
slowest call; exits 1 when a round failed.
"""
import os
import random
import shutil
import stat
import sys
import time

NEEDLE = "needle-5e1d"
OUTSIDE = "outside-7c1b"
NAMES = ["a", "b", "c", "d", "e", "f", "g", "h", "target", ".hid"]


def skipped(name):
    return name.startswith(".") or name in ("node_modules", "target")


def free_name(rng, directory):
    taken = set(os.listdir(directory))
    free = [n for n in NAMES if n not in taken]
    return rng.choice(free) if free else None


def build(rng, base):
    """A random workspace `base/ws` beside a directory `base/out` it must never reach into."""
    ws, out = os.path.join(base, "ws"), os.path.join(base, "out")
    os.makedirs(os.path.join(out, "deep"))
    for path in (os.path.join(out, "secret.rs"), os.path.join(out, "deep", "key.rs")):
        with open(path, "w") as f:
            f.write(OUTSIDE + "\n")
    os.makedirs(ws)
    dirs = [ws]
    for _ in range(rng.randint(0, 10)):
        parent = rng.choice(dirs)
        name = free_name(rng, parent)
        if name is not None:
            os.mkdir(os.path.join(parent, name))
            dirs.append(os.path.join(parent, name))
    files = []
    for d in dirs:
        for _ in range(rng.randint(0, 2)):
            name = free_name(rng, d)
            if name is not None:
                with open(os.path.join(d, name + ".rs"), "w") as f:
                    f.write(NEEDLE + "\n")
                files.append(os.path.join(d, name + ".rs"))
    links = []
    for _ in range(rng.randint(0, 14)):
        place = rng.choice(dirs)
        name = free_name(rng, place)
        if name is None:
            continue
        kind = rng.choice(["dir", "dir", "dir", "file", "link", "out", "out-file", "dangling"])
        if kind == "dir":
            target = os.path.relpath(rng.choice(dirs), place)
        elif kind == "file" and files:
            target = os.path.relpath(rng.choice(files), place)
        elif kind == "link" and links:
            target = os.path.relpath(rng.choice(links), place)
        elif kind in ("out", "out-file"):
            where = out if kind == "out" else os.path.join(out, "secret.rs")
            target = where if rng.random() < 0.5 else os.path.relpath(where, place)
        else:
            target = "missing"
        os.symlink(target, os.path.join(place, name))
        links.append(os.path.join(place, name))
    return ws


def expected(ws):
    """The relative paths of the regular files the walk must report, in its order."""
    root = os.path.realpath(ws)
    seen = set()
    p = root
    while True:  # the root and its ancestors are never walked through a link
        st = os.stat(p)
        seen.add((st.st_dev, st.st_ino))
        if p == "/":
            break
        p = os.path.dirname(p)
    found = []

    def walk(real_dir, rel):
        for name in sorted(os.listdir(real_dir)):
            if skipped(name):
                continue
            real = os.path.realpath(os.path.join(real_dir, name))
            if not (real == root or real.startswith(root + "/")) or not os.path.exists(real):
                continue
            st = os.stat(real)
            if stat.S_ISDIR(st.st_mode):
                if (st.st_dev, st.st_ino) not in seen:
                    seen.add((st.st_dev, st.st_ino))
                    walk(real, rel + name + "/")
            elif stat.S_ISREG(st.st_mode):
                found.append(rel + name)

    walk(root, "")
    return found


def links_of(ws):
    out = []
    for d, dirnames, filenames in os.walk(ws):
        for n in dirnames + filenames:
            p = os.path.join(d, n)
            if os.path.islink(p):
                out.append(f"{os.path.relpath(p, ws)} -> {os.readlink(p)}")
    return out


def check(ws, tools, coder, timings, limit):
    """The first way a walk of `ws` differs from the model, or a call slower than `limit` seconds
    takes, or None."""
    want = expected(ws)
    calls = {
        "search": lambda: [(h.path, h.line) for h in tools.search(NEEDLE + "|" + OUTSIDE, ws)],
        "scan": lambda: coder.scan_workspace_for_files(ws, "XYZ"),
        "build_prompt": lambda: coder.build_prompt(ws, "XYZ"),
    }
    listed = [p for p in want if p.rsplit("/", 1)[-1].endswith(".rs")]  # a link to a file keeps its own name
    wanted = {
        "search": [(f"{ws}/{p}", NEEDLE) for p in want],
        "scan": listed,
        "build_prompt": listed,
    }
    for name, call in calls.items():
        results = []
        for _ in range(2):
            start = time.monotonic()
            got = call()
            timings.append(time.monotonic() - start)
            if limit is not None and timings[-1] > limit:
                return f"{name}: a call took {timings[-1]:.3f} s"
            if name == "build_prompt":
                if OUTSIDE in got.user:
                    return f"{name}: text from outside the workspace in the prompt"
                got = got.included_files
            results.append(got)
        if results[0] != wanted[name]:
            return f"{name}: got {results[0]}\n  want {wanted[name]}"
        if results[1] != results[0]:
            return f"{name}: a second call gave {results[1]}"
    return None


def main(argv):
    from zirm_agent._zirm_agent import coder, tools

    base, rounds, seed = argv[1], int(argv[2]), int(argv[3])
    limit = float(os.environ["ZIRM_WALK_CALL_SECONDS"]) if os.environ.get("ZIRM_WALK_CALL_SECONDS") else None
    rng = random.Random(seed)
    timings = []
    for i in range(rounds):
        ws = build(rng, os.path.join(base, str(i)))
        problem = check(ws, tools, coder, timings, limit)
        if problem is not None:
            print(f"round {i} (seed {seed}): {problem}")
            print("  links: " + "; ".join(links_of(ws)))
            return 1
        shutil.rmtree(os.path.join(base, str(i)))
    print(f"  summary: {rounds} rounds, {len(timings)} calls, slowest {max(timings, default=0):.4f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
