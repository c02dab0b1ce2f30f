"""The applier against the diffs real tools write, and against real appliers on shifted files."""
import difflib
import random
import re
import subprocess

import pytest

from zirm_agent._zirm_agent import tools

COMMON = ["", "}", "    return x;", "    pass", "{", "end"]


def random_lines(rng, n, repeats=0.3):
    """`n` lines, about the share `repeats` of them from a few common lines."""
    out = []
    for i in range(n):
        if rng.random() < repeats:
            out.append(rng.choice(COMMON))
        else:
            out.append(f"line {i} {rng.randrange(10**6)}")
    return out


def random_edit(rng, lines):
    """`lines` after a few deletions, insertions and replacements."""
    b = list(lines)
    for _ in range(rng.randint(1, 6)):
        at = rng.randint(0, len(b))
        cut = rng.randint(0, min(4, len(b) - at))
        new = [f"new {rng.randrange(10**6)}" for _ in range(rng.randint(0, 4))]
        if cut == 0 and not new:
            new = ["added"]
        b[at:at + cut] = new
    return b


def text_of(lines, ending="\n", final=True):
    if not lines:
        return b""
    body = ending.join(lines) + (ending if final else "")
    return body.encode()


def run(args, cwd, ok=(0,)):
    done = subprocess.run(args, cwd=cwd, capture_output=True)
    assert done.returncode in ok, (args, done.stderr)
    return done


def gnu_diff(src, context):
    return run(["diff", f"-U{context}", "a/f", "b/f"], src, ok=(0, 1)).stdout.decode(), "f"


def git_diff(src, context):
    out = run(["git", "diff", "--no-index", "--no-color", f"-U{context}", "a/f", "b/f"], src, ok=(0, 1)).stdout
    return out.decode(), "b/f"


def python_diff(src, context):
    a = (src / "a/f").read_bytes().decode().splitlines(keepends=True)
    b = (src / "b/f").read_bytes().decode().splitlines(keepends=True)
    return "".join(difflib.unified_diff(a, b, "a/f", "b/f", n=context)), "f"


def ours(root, target, old, diff):
    """The applier's result: the new bytes, or None when it refused."""
    path = root / target
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(old)
    try:
        tools.apply_patch(diff, str(root))
    except tools.ToolsError:
        assert path.read_bytes() == old  # a refusal writes nothing
        return None
    return path.read_bytes()


@pytest.mark.parametrize("maker, context", [(gnu_diff, 3), (gnu_diff, 0), (gnu_diff, 1), (git_diff, 3),
                                            (git_diff, 0), (python_diff, 3), (python_diff, 0)])
def test_a_diff_applies_to_its_own_old_file(tmp_path, maker, context):
    rng = random.Random(f"{maker.__name__}-{context}")
    for case in range(40):
        a = random_lines(rng, rng.randint(0, 60))
        b = random_edit(rng, a)
        crlf = maker is not python_diff and case % 5 == 0
        ending = "\r\n" if crlf else "\n"
        # difflib writes no "\ No newline at end of file" markers, so its files end in one.
        finals = (True, True) if maker is python_diff else (case % 3 != 1, case % 4 != 2)
        old, new = text_of(a, ending, finals[0]), text_of(b, ending, finals[1])
        src = tmp_path / f"src{case}"
        (src / "a").mkdir(parents=True)
        (src / "b").mkdir()
        (src / "a/f").write_bytes(old)
        (src / "b/f").write_bytes(new)
        diff, target = maker(src, context)
        if old == new:
            continue
        assert ours(tmp_path / f"root{case}", target, old, diff) == new, diff


def shift_plan(rng, lines, hunks_old_ranges, limit=64):
    """A plan of junk lines to insert and plain lines to delete between the hunks (by old line
    index), the running shift staying within `limit`."""
    touched = set()
    for start, count in hunks_old_ranges:
        touched.update(range(max(start - 1, 0), start - 1 + max(count, 1)))
    plan = {}
    drift = 0
    for i in range(len(lines) + 1):
        if i in touched or i - 1 in touched or rng.random() > 0.15:
            continue
        if rng.random() < 0.5 and drift < limit:
            n = rng.randint(1, min(8, limit - drift))
            plan[i] = ("insert", [f"junk {rng.randrange(10**6)}" for _ in range(n)])
            drift += n
        elif i < len(lines) and i not in touched and drift > -limit:
            plan[i] = ("delete", None)
            drift -= 1
    return plan


def hunk_ranges(diff):
    ranges = []
    for line in diff.splitlines():
        if line.startswith("@@ "):
            old = line.split()[1][1:]
            start, _, count = old.partition(",")
            ranges.append((int(start), int(count or 1)))
    return ranges


def shift_file(lines, plan):
    out = []
    for i in range(len(lines) + 1):
        kind, extra = plan.get(i, (None, None))
        if kind == "insert":
            out.extend(extra)
        if i < len(lines) and kind != "delete":
            out.append(lines[i])
    return out


def test_on_shifted_files_it_agrees_with_gnu_patch_and_git_apply_or_refuses(tmp_path):
    rng = random.Random("drift")
    agreed = refused = they_misplaced = 0
    for case in range(120):
        unique = case % 2 == 0
        a = random_lines(rng, rng.randint(20, 160), repeats=0 if unique else 0.85)
        # Replacements in place keep the line count, so one plan shifts the old and the new file alike.
        b = list(a)
        for _ in range(rng.randint(1, 5)):
            at = rng.randrange(len(b))
            b[at] = f"changed {rng.randrange(10**6)}"
        src = tmp_path / f"src{case}"
        (src / "a").mkdir(parents=True)
        (src / "b").mkdir()
        (src / "a/f").write_bytes(text_of(a))
        (src / "b/f").write_bytes(text_of(b))
        diff, _ = gnu_diff(src, 3 if unique else 1)  # short contexts make repeated places likely
        plan = shift_plan(rng, a, hunk_ranges(diff))
        old, expected = text_of(shift_file(a, plan)), text_of(shift_file(b, plan))

        mine = ours(tmp_path / f"ours{case}", "f", old, diff)
        results = {}
        for name, args in (("patch", ["patch", "-s", "-p1", "--fuzz=0", "--no-backup-if-mismatch"]),
                           ("git", ["git", "apply", "-p1"])):
            root = tmp_path / f"{name}{case}"
            root.mkdir()
            (root / "f").write_bytes(old)
            done = subprocess.run(args, cwd=root, input=diff.encode(), capture_output=True)
            results[name] = (root / "f").read_bytes() if done.returncode == 0 else None
        if mine is None:
            refused += 1
            assert not unique, diff  # with every line distinct nothing is ambiguous
        else:
            assert mine == expected, diff  # never a misplaced edit
        for name, theirs in results.items():
            if unique:
                assert theirs == expected, name  # where the lines say where they go, all agree
                agreed += 1
            elif theirs is not None and theirs != expected:
                they_misplaced += 1
    print(f"\nagreed {agreed} times; refused {refused} of 60 repetitive cases, in which the others misplaced "
          f"{they_misplaced} edits")
    assert agreed == 120 and 0 < refused < 30, (agreed, refused)


def loosened(rng, diff):
    """`diff` with some context lines given other white space and some hunk headers moved a few
    lines, so that the applier's fuzzier roads are taken."""
    out = []
    for line in diff.splitlines(keepends=True):
        if line.startswith("@@ ") and rng.random() < 0.4:
            line = re.sub(r"^@@ -(\d+)", lambda m: f"@@ -{max(int(m.group(1)) + rng.randint(-5, 5), 1)}", line)
        elif line.startswith(" ") and rng.random() < 0.3:
            line = " " + rng.choice(("\t", "", " ")) + line[1:].rstrip("\n") + rng.choice(("", " ", "\t")) + "\n"
        out.append(line)
    return "".join(out)


def test_file_patches_of_one_file_apply_as_calls_one_after_another(tmp_path):
    """A diff holding several file patches of one file gives what applying them in as many calls,
    in order, gives: the same bytes, or the first refusal's message with nothing written."""
    rng = random.Random("sections")
    outcomes = {"ok": 0, "refused": 0}
    for case in range(120):
        lines = random_lines(rng, rng.randint(0, 150), repeats=rng.choice((0, 0.5, 0.9)))
        start = text_of(lines, "\n", rng.random() < 0.8)
        sections, current = [], start
        for step in range(rng.randint(2, 6)):
            new = text_of(random_edit(rng, current.decode().splitlines()), "\n", rng.random() < 0.8)
            src = tmp_path / f"src{case}-{step}"
            (src / "a").mkdir(parents=True)
            (src / "b").mkdir()
            (src / "a/f").write_bytes(current)
            (src / "b/f").write_bytes(new)
            diff, _ = gnu_diff(src, rng.choice((0, 1, 3)))
            if diff:
                sections.append(loosened(rng, diff))
            current = new
        if not sections:
            continue

        apart = tmp_path / f"apart{case}"
        apart.mkdir()
        (apart / "f").write_bytes(start)
        expected = None
        for section in sections:
            try:
                tools.apply_patch(section, str(apart))
            except tools.ToolsError as e:
                expected = (str(e), start)
                break
        if expected is None:
            expected = ("ok", (apart / "f").read_bytes())

        whole = tmp_path / f"whole{case}"
        whole.mkdir()
        (whole / "f").write_bytes(start)
        try:
            tools.apply_patch("".join(sections), str(whole))
            got = ("ok", (whole / "f").read_bytes())
        except tools.ToolsError as e:
            got = (str(e), (whole / "f").read_bytes())
        assert got == expected, "".join(sections)
        outcomes["ok" if expected[0] == "ok" else "refused"] += 1
    assert min(outcomes.values()) > 20, outcomes
