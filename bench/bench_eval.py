"""Evaluation benchmarks, in one run, each result checked against its Python peer's first:

  load_all     TestCase.load_all over 1,000 generated case directories against a tomllib loader
               that does what it does (sorted listing, status checks, the keys' types, the
               workspace test). Goal: at least 5x faster.
  score        PatternMatchEvaluator and DiffNonemptyEvaluator on each of the 1,000 cases, every
               result pushed into a Scorecard, and the table rendered, against a Python peer (re,
               unicodedata for the display widths, format(x, ".2f")). Goal: at least 3x faster.

The cases are made once under build/bench-eval and kept for later runs."""
import os
import re
import tomllib
import unicodedata

from timing import best_of
from zirm_agent._zirm_agent import acp_worker
from zirm_agent._zirm_agent import eval as ev

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(os.path.dirname(HERE), "build", "bench-eval", "cases")
COUNT = 1000


def make_cases():
    if os.path.isdir(CASES) and len(os.listdir(CASES)) == COUNT:
        return
    for i in range(COUNT):
        d = os.path.join(CASES, f"case-{i:04d}")
        os.makedirs(os.path.join(d, "workspace"), exist_ok=True)
        with open(os.path.join(d, "case.toml"), "w") as f:
            f.write(f'''# case {i}
name = "case-{i} \u00e9\u4e00"
description = "Generated case {i} for the benchmark, with a sentence of text"
language = "{'rust' if i % 2 else 'python'}"
prompt = """Implement the function number {i}.
It takes a list and returns the sum of the squares.
"""
evaluators = ["diff_nonempty", "diff_applies", "pattern_match", "tests_pass"]
expected_patterns = ['fn\\s+f{i}', "sum", 'impl\\s+Display', "x{i % 13}"]
difficulty = "L{i % 3 + 1}"

[output_match]
run = ["cargo", "run", "--quiet"]
timeout_ms = {1000 + i}
normalize = ["trim", "collapse_ws"]
epsilon = 0.001

[mock_response]
content = """FILE: src/lib.rs
pub fn f{i}(xs: &[i64]) -> i64 {{ xs.iter().map(|x| x * x).sum() }}
"""
''')


def tomllib_load_all(cases_dir):
    """What load_all does, in Python."""
    out = []
    for name in sorted(os.listdir(cases_dir), key=os.fsencode):
        p = os.path.join(cases_dir, name)
        if not os.path.isdir(p) or not os.path.exists(os.path.join(p, "case.toml")):
            continue
        with open(os.path.join(p, "case.toml"), "rb") as f:
            doc = tomllib.load(f)
        for key in ("name", "description", "language", "prompt"):
            assert isinstance(doc[key], str)
        assert all(isinstance(e, str) for e in doc["evaluators"])
        patterns = doc.get("expected_patterns", [])
        assert all(isinstance(e, str) for e in patterns)
        assert isinstance(doc["mock_response"]["content"], str)
        assert os.path.exists(os.path.join(p, "workspace"))
        out.append((doc["name"], doc["language"], patterns, p))
    return out


def width(text):
    w = 0
    for c in text:
        if ord(c) < 0xA1:
            w += 1
        elif unicodedata.east_asian_width(c) in "WF":
            w += 2
        elif unicodedata.category(c) not in ("Mn", "Me", "Cf", "Mc"):
            w += 1
    return w


def prepare(text, max_width):
    text = text.replace("\n", " ").replace("\r", " ").replace("|", "\\|")
    if max_width is None or width(text) <= max_width:
        return text
    out, used = [], 0
    for c in text:
        cw = 0 if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else width(c)
        if used + cw > max_width - 1:
            break
        used += cw
        out.append(c)
    return "".join(out) + "\u2026"


COLUMNS = [("case", 28, "<"), ("evaluator", 16, "<"), ("pass", None, "<"), ("score", None, ">"), ("details", 60, "<")]


def render(rows):
    cells = [[prepare(h, m) for h, m, _ in COLUMNS]] + [[prepare(c, m) for c, (_, m, _) in zip(r, COLUMNS)] for r in rows]
    widths = [max(3, *(width(line[i]) for line in cells)) for i in range(len(COLUMNS))]
    lines = []
    for n, line in enumerate(cells):
        parts = []
        for c, w, (_, _, align) in zip(line, widths, COLUMNS):
            pad = " " * (w - width(c))
            parts.append(pad + c if align == ">" else c + pad)
        lines.append("| " + " | ".join(parts) + " |\n")
        if n == 0:
            lines.append("| " + " | ".join("-" * (w - 1) + (":" if a == ">" else "-")
                                           for w, (_, _, a) in zip(widths, COLUMNS)) + " |\n")
    return "".join(lines)


def python_score(cases, diff):
    rows = []
    for name, _, patterns, _ in cases:
        compiled = [re.compile(p) for p in patterns]
        matched = sum(1 for r in compiled if r.search(diff))
        rows.append((name, "pattern_match", "ok" if matched else "FAIL", format(matched / len(patterns), ".2f"),
                     f"{matched}/{len(patterns)} patterns matched"))
        rows.append((name, "diff_nonempty", "ok", format(1.0, ".2f"), f"captured {len(diff.encode())} bytes of diff"))
    return render(rows)


def native_score(contexts):
    card = ev.Scorecard()
    pattern, nonempty = ev.PatternMatchEvaluator(), ev.DiffNonemptyEvaluator()
    for case, ctx in contexts:
        card.push(case.name, [pattern.evaluate(ctx), nonempty.evaluate(ctx)])
    return card.render_table()


def main():
    make_cases()
    native_cases = ev.TestCase.load_all(CASES)
    peer_cases = tomllib_load_all(CASES)
    assert [(c.name, c.language, c.expected_patterns, c.case_dir) for c in native_cases] == peer_cases
    t_native = best_of(5, lambda: ev.TestCase.load_all(CASES))
    t_peer = best_of(5, lambda: tomllib_load_all(CASES))
    print(f"load_all  1,000 cases: native {t_native * 1e3:8.2f} ms  tomllib {t_peer * 1e3:8.2f} ms  "
          f"{t_peer / t_native:5.1f}x (goal >= 5x)")

    diff = "--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1 +1,3 @@\n+pub fn f7(xs: &[i64]) -> i64 {\n+    xs.iter().sum()\n+}\n"
    reply = acp_worker.TaskReply("m", "", diff, False)
    contexts = [(c, ev.EvalContext(c, c.workspace_fixture(), c.workspace_fixture(), reply)) for c in native_cases]
    assert native_score(contexts) == python_score(peer_cases, diff)
    t_native = best_of(5, lambda: native_score(contexts))
    t_peer = best_of(5, lambda: python_score(peer_cases, diff))
    print(f"score     1,000 cases: native {t_native * 1e3:8.2f} ms  python  {t_peer * 1e3:8.2f} ms  "
          f"{t_peer / t_native:5.1f}x (goal >= 3x)")


if __name__ == "__main__":
    main()
