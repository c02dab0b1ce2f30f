"""File tools benchmarks: apply_patch against GNU patch and git apply on one multi-file diff (exact
and with the files shifted), and search against grep -rn with the same exclusions over a large
tree. Prints each figure beside its peers and the ratios; every result is checked against its
peers' before it is timed. The search tree (50,000 files, about 500 MB) is made once under
build/bench-tools/search and kept for later runs."""
import os
import random
import shutil
import subprocess

from timing import best_of
from zirm_agent._zirm_agent import tools

HERE = os.path.dirname(os.path.abspath(__file__))
SCRATCH = os.path.join(os.path.dirname(HERE), "build", "bench-tools")  # on disk, not a tmpfs

WORDS = ("self value index count result buffer return import from class def for while if else try except "
         "config path name item data error state node tree list dict open close read write parse match").split()


def code_line(rng):
    indent = " " * (4 * rng.randrange(4))
    return indent + " ".join(rng.choice(WORDS) + (str(rng.randrange(100)) if rng.random() < 0.3 else "")
                             for _ in range(rng.randint(3, 10)))


# --- apply_patch -----------------------------------------------------------------------------------

def render(old, edits=None, plan=None):
    """`old` with `edits` (old index -> the lines replacing that line and the next) and `plan` (old
    index -> junk lines inserted before it, or its deletion) applied."""
    out, i = [], 0
    while i < len(old):
        kind, extra = (plan or {}).get(i, (None, None))
        if kind == "insert":
            out.extend(extra)
        if edits and i in edits:
            out.extend(edits[i])
            i += 2
            continue
        if kind != "delete":
            out.append(old[i])
        i += 1
    return out


def make_patch_corpus(base, files=200, hunks=10, lines=600, drift=30):
    """Trees a/ (old), b/ (new), sa/ and sb/ (both shifted alike: junk lines inserted and lines
    deleted between the edited places, the running shift within +-drift); returns the diff of a/
    to b/."""
    rng = random.Random(7)
    for f in range(files):
        old = [f"{code_line(rng)}  # {f}:{i}" for i in range(lines)]
        spots = sorted(rng.sample(range(10, lines - 10, 12), hunks))
        edits = {at: [f"changed {f}:{at}:{k} {code_line(rng)}" for k in range(rng.randint(1, 3))] for at in spots}
        plan, shift = {}, 0
        for at in range(0, lines, 3):
            if any(-5 <= at - s <= 6 for s in spots):
                continue
            step = rng.randint(-3, 3)
            if step > 0 and shift + step <= drift:
                plan[at] = ("insert", [f"junk {rng.randrange(10**9)}" for _ in range(step)])
                shift += step
            elif step < 0 and shift > -drift:
                plan[at] = ("delete", None)
                shift -= 1
        rel = f"pkg{f % 20}/mod{f}.py"
        for sub, text in (("a", old), ("b", render(old, edits)), ("sa", render(old, None, plan)),
                          ("sb", render(old, edits, plan))):
            path = os.path.join(base, sub, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                out.write("\n".join(text) + "\n")
    done = subprocess.run(["diff", "-ruN", "a", "b"], cwd=base, capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    return done.stdout


def tree_bytes(root):
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


def bench_apply_patch(runs=7):
    base = os.path.join(SCRATCH, "patch")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    diff = make_patch_corpus(base)
    hunks = sum(1 for line in diff.splitlines() if line.startswith("@@ "))
    files = sum(1 for line in diff.splitlines() if line.startswith("+++ "))
    print(f"apply_patch: one diff of {files} files, {hunks} hunks ({len(diff) / 1e6:.1f} MB)")
    work = os.path.join(base, "work")

    def fresh(source):
        def prepare():
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(os.path.join(base, source), work)
            return work
        return prepare

    def ours(root):
        tools.apply_patch(diff, root)

    def gnu_patch(root):
        subprocess.run(["patch", "-s", "-p1", "--fuzz=0", "--no-backup-if-mismatch"], cwd=root, input=diff,
                       text=True, check=True)

    def git_apply(root):
        subprocess.run(["git", "apply", "-p1"], cwd=root, input=diff, text=True, check=True)

    for label, source, expected in (("exact", "a", "b"), ("drift +-30", "sa", "sb")):
        want = tree_bytes(os.path.join(base, expected))
        times = {}
        for name, fn in (("zirm apply_patch", ours), ("GNU patch --fuzz=0", gnu_patch), ("git apply", git_apply)):
            fn(fresh(source)())
            assert tree_bytes(work) == want, (name, label)
            times[name] = best_of(runs, fn, fresh(source))
        mine = times["zirm apply_patch"]
        print(f"  {label}")
        print(f"    zirm apply_patch       {mine * 1e3:8.1f} ms")
        print(f"    GNU patch --fuzz=0     {times['GNU patch --fuzz=0'] * 1e3:8.1f} ms   zirm is "
              f"{times['GNU patch --fuzz=0'] / mine:5.1f}x faster (goal >= 3x)")
        print(f"    git apply              {times['git apply'] * 1e3:8.1f} ms   zirm is "
              f"{times['git apply'] / mine:5.1f}x faster (goal >= 2x)")
    shutil.rmtree(base, ignore_errors=True)


# --- adversarial hunks ------------------------------------------------------------------------------

def near_miss_hunk(context):
    """A hunk of `context` lines "a" and then a removal of a line "b" that no file holds: it almost
    matches everywhere in a file of lines "a"."""
    return f"@@ -1,{context + 1} +1,{context + 1} @@\n" + " a\n" * context + "-b\n+c\n"


def bench_adversarial_hunks(sizes=(250_000, 500_000, 1_000_000), runs=3):
    """Hunks that match nowhere but almost everywhere: the applier's work must grow linearly with
    the file and the diff. Prints the time at n, 2n and 4n lines and the growth between them."""
    base = os.path.join(SCRATCH, "adversarial")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    path = os.path.join(base, "f")
    mismatch = "context mismatch: hunk near line 1 does not match the file"

    def expect_mismatch(call):
        try:
            call()
        except tools.ToolsError as e:
            assert str(e).startswith(mismatch), e
        else:
            raise AssertionError("the hunk applied")

    def on_disk(n):
        """A file of n lines "a" and a hunk of n/2 of them, through apply_patch and edit."""
        with open(path, "w") as out:
            out.write("a\n" * n)
        diff = "--- a/f\n+++ b/f\n" + near_miss_hunk(n // 2)
        expect_mismatch(lambda: tools.edit(path, diff))  # edit takes the same road
        return len(diff), best_of(runs, lambda: expect_mismatch(lambda: tools.apply_patch(diff, base)))

    def created(n):
        """One diff that creates a file of n lines "a" and then sends a hunk of n/2 of them."""
        diff = (f"--- /dev/null\n+++ b/g\n@@ -0,0 +1,{n} @@\n" + "+a\n" * n +
                "--- a/g\n+++ b/g\n" + near_miss_hunk(n // 2))
        return len(diff), best_of(runs, lambda: expect_mismatch(lambda: tools.apply_patch(diff, base)))

    for label, shape in (("a file of n lines \"a\", a hunk of n/2 that misses", on_disk),
                         ("one diff creating n lines \"a\", then a hunk of n/2 that misses", created)):
        print(f"adversarial hunks: {label}")
        before = None
        for n in sizes:
            size, took = shape(n)
            growth = f"   x{took / before:4.2f} for twice the lines" if before else ""
            print(f"    n = {n:9,}  diff {size / 1e6:5.2f} MB   {took * 1e3:8.1f} ms{growth}")
            before = took
    shutil.rmtree(base, ignore_errors=True)


def bench_many_sections(sizes=((100_000, 16_000), (200_000, 32_000), (400_000, 64_000)), runs=3):
    """One diff of many one-line file patches of one file, jumping from one end of the file to the
    other: each must cost about its own size, not the file's. Prints the time at (n lines, k file
    patches), doubled twice, and the growth between them; the largest diff is about 4 MB."""
    base = os.path.join(SCRATCH, "sections")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    path = os.path.join(base, "f")
    shapes = (("exact", ""), ("matching only with trailing white space ignored", " "))
    for label, trailing in shapes:
        print(f"many file patches of one file: {label}")
        before = None
        for n, k in sizes:
            text = "".join(f"l{i}{trailing}\n" for i in range(n))
            stride = n // k
            at = [stride * (s // 2 if s % 2 == 0 else k - 1 - s // 2) for s in range(k)]
            diff = "".join(f"--- a/f\n+++ b/f\n@@ -{p + 1} +{p + 1} @@\n-l{p}\n+LINE {p}\n" for p in at)

            def prepare():
                with open(path, "w") as out:
                    out.write(text)

            took = best_of(runs, lambda _: tools.apply_patch(diff, base), prepare)
            with open(path) as f:
                assert f.read().count("LINE") == k
            growth = f"   x{took / before:4.2f} for twice the lines" if before else ""
            print(f"    n = {n:9,}  k = {k:6,}  diff {len(diff) / 1e6:5.2f} MB   {took * 1e3:8.1f} ms{growth}")
            before = took
    shutil.rmtree(base, ignore_errors=True)


# --- search ----------------------------------------------------------------------------------------

LITERAL = "needle_7f3a"
CLASS = "[A-Z][a-z]+Error[0-9]{3}"  # classes around a literal, as most code searches are
BARE_CLASS = "[A-Z]{5}"  # classes alone: no literal to look for first


def make_search_corpus(root, files=50000, size=10000):
    """`files` text files of about `size` bytes in nested directories, with a few hundred lines that
    the literal and the class pattern match, and trees that the search skips (.git, node_modules,
    target, hidden files) holding matches of their own."""
    marker = os.path.join(root, ".complete")
    if os.path.exists(marker):
        return
    shutil.rmtree(root, ignore_errors=True)
    rng = random.Random(11)
    pool = [code_line(rng) for _ in range(5000)]
    for f in range(files):
        rel = f"d{f % 50}/e{(f // 50) % 20}/f{f}.py"
        lines, total = [], 0
        while total < size:
            line = rng.choice(pool)
            if rng.random() < 0.00006:
                line += " " + rng.choice([LITERAL, f"Value{rng.choice(['Key', 'Type', 'Index'])}Error{rng.randrange(100, 999)}"])
            lines.append(line)
            total += len(line) + 1
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write("\n".join(lines) + "\n")
    for skipped in (".git/objects/x", "node_modules/m/index.js", "target/debug/out", "d0/.cache", "d1/target/t"):
        path = os.path.join(root, skipped)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(f"{LITERAL} ValueError123\n" * 100)
    open(marker, "w").close()


def bench_search(runs=5):
    root = os.path.join(SCRATCH, "search")
    make_search_corpus(root)
    total = sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(root) for n in ns)
    count = sum(len(ns) for _, _, ns in os.walk(root))
    print(f"search: {count} files, {total / 1e6:.0f} MB")
    excludes = ["--exclude=.*", "--exclude-dir=.*", "--exclude=node_modules", "--exclude-dir=node_modules",
                "--exclude=target", "--exclude-dir=target"]

    def grep(pattern, locale):
        env = dict(os.environ, LC_ALL=locale)
        done = subprocess.run(["grep", "-rnE", *excludes, pattern, root], capture_output=True, env=env)
        assert done.returncode in (0, 1), done.stderr
        return done.stdout

    for label, pattern in (("literal", LITERAL), ("character class", CLASS), ("character class alone", BARE_CLASS)):
        hits = tools.search(pattern, root)
        assert len(hits) < 1000, "the corpus must stay below the hit cap, so that every file is read"
        expected = grep(pattern, "C").decode().splitlines()
        assert sorted(f"{h.path}:{h.line_number}:{h.line}" for h in hits) == sorted(expected), label
        mine = best_of(runs, lambda: tools.search(pattern, root))
        print(f"  {label} {pattern!r} ({len(hits)} hits)")
        print(f"    zirm search            {mine * 1e3:8.1f} ms")
        for locale in ("C", "C.UTF-8"):
            theirs = best_of(runs, lambda: grep(pattern, locale))
            print(f"    grep -rn (LC_ALL={locale:7}) {theirs * 1e3:6.1f} ms   zirm takes {mine / theirs:4.2f}x its time "
                  f"(goal <= 1x)")


if __name__ == "__main__":
    bench_adversarial_hunks()
    bench_many_sections()
    bench_apply_patch()
    bench_search()
