"""Scorecards and their table: totals, the table's shape, score cells as Python formats them and
display widths as unicodedata measures them."""
import random
import struct
import unicodedata

import pytest

from zirm_agent._zirm_agent import eval as ev


def result(passed=True, score=1.0, evaluator="e", details=""):
    return ev.EvalResult(evaluator, passed, score, details)


def test_the_example_table():
    card = ev.Scorecard()
    assert (card.render_table(), card.all_passed(), card.cases) == ("(no cases)\n", False, [])
    card.push("demo", [ev.EvalResult.pass_("tests_pass", "fine"), result(False, 0.5, "pattern_match", "partial")])
    assert card.render_table() == (
        "| case | evaluator     | pass | score | details |\n"
        "| ---- | ------------- | ---- | ----: | ------- |\n"
        "| demo | tests_pass    | ok   |  1.00 | fine    |\n"
        "| demo | pattern_match | FAIL |  0.50 | partial |\n")
    assert card.all_passed() is False


def test_totals():
    empty = ev.CaseScorecard("c", [])
    assert (empty.mean_score(), empty.all_passed()) == (0.0, False)
    case = ev.CaseScorecard(case_name="c", results=(result(score=0.5), result(score=0.25)))
    assert (case.mean_score(), case.all_passed(), case.case_name) == (0.375, True, "c")
    assert case.results is not case.results and [r.score for r in case.results] == [0.5, 0.25]
    card = ev.Scorecard()
    card.push("a", [])
    assert card.render_table().count("\n") == 2 and card.all_passed() is False
    card = ev.Scorecard()
    card.push("a", [result()])
    card.push("a", [result()])
    assert card.cases == ["a", "a"] and card.all_passed() is True
    assert card.render_table().count("| a ") == 2


def test_long_and_awkward_cells_are_cut_and_escaped():
    card = ev.Scorecard()
    card.push("c" * 30 + "|", [result(evaluator="e\nv", details="x|y\r\n" + "d" * 80)])
    row = card.render_table().splitlines()[2]
    assert row == "| " + "c" * 27 + "\u2026 | e v       | ok   |  1.00 | x\\|y  " + "d" * 53 + "\u2026 |"


def scores():
    rng = random.Random(7)
    exact_ties = [n / 8 for n in range(-16, 17)]
    halves = [k / 1000 + 0.005 for k in range(0, 1000, 7)]
    doubles = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(300)]
    return exact_ties + halves + doubles + [0.0, -0.0, 1e300, -1e-300, 2 / 3, 1e16 + 0.005]


def test_score_cells_are_pythons_two_decimals():
    card = ev.Scorecard()
    values = scores()
    card.push("c", [result(score=s) for s in values])
    cells = [line.split("|")[4].strip() for line in card.render_table().splitlines()[2:]]
    assert cells == [format(s, ".2f").replace("nan", "NaN") for s in values]
    assert [repr(result(score=s)).split("score=")[1][:-1] for s in (0.125, 0.375)] == ["0.12", "0.38"]
    card = ev.Scorecard()
    card.push("c", [result(score=s) for s in (float("nan"), float("inf"), float("-inf"))])
    assert [line.split("|")[4].strip() for line in card.render_table().splitlines()[2:]] == ["NaN", "inf", "-inf"]


BIDI_CONTROLS = {"\u061c", "\u200e", "\u200f", *map(chr, range(0x202A, 0x202F)), *map(chr, range(0x2066, 0x206A))}


def oracle_width(c):
    """The width of a character where the two Unicode versions and the two ways of reading them agree;
    None for the rest: spacing combining marks (Mc), line and paragraph separators, and the
    bidirectional controls, which the table shows as escapes (test_controls_are_shown_as_escapes).
    Format characters (Cf), the soft hyphen among them, take no column."""
    category = unicodedata.category(c)
    if category in ("Cn", "Cs", "Co", "Mc", "Zl", "Zp") or c in BIDI_CONTROLS:
        return None
    if category in ("Mn", "Me"):
        return None if unicodedata.east_asian_width(c) in "WF" else 0
    if unicodedata.east_asian_width(c) in "WF":
        return 2
    return 0 if category == "Cf" else 1


def test_display_widths_agree_with_unicodedata():
    chars = [chr(i) for i in range(0xA1, 0x30000) if oracle_width(chr(i)) is not None]
    chars += [chr(i) for i in range(0x20, 0x7F) if chr(i) != "|"]
    card = ev.Scorecard()
    for c in chars:
        card.push(c, [result()])
    card.push("x" * 20, [result()])
    lines = card.render_table().splitlines()[2:-1]
    wrong = []
    for c, line in zip(chars, lines, strict=True):
        rest = line[2 + len(c):]
        width = 20 - (len(rest) - len(rest.lstrip(" ")) - 1)
        if width != oracle_width(c):
            wrong.append((hex(ord(c)), width, oracle_width(c)))
    assert wrong == [] and len(chars) > 100000


@pytest.mark.parametrize("results, message", [
    ("ab", "argument 'results': Can't extract `str` to `Vec`"),
    ([1], "argument 'results': 'int' object is not an instance of 'EvalResult'"),
    ((r for r in []), "argument 'results': 'generator' object is not an instance of 'Sequence'"),
    ({}, "argument 'results': 'dict' object is not an instance of 'Sequence'"),
])
def test_results_must_be_a_sequence_of_results(results, message):
    card = ev.Scorecard()
    with pytest.raises(TypeError) as caught:
        card.push("c", results)
    assert str(caught.value) == message
    with pytest.raises(TypeError) as caught:
        ev.CaseScorecard("c", results)
    assert str(caught.value) == message
    assert card.cases == []


def test_push_holds_the_scorecard_while_it_reads_the_results():
    card = ev.Scorecard()
    seen = []

    class Results:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError
            for call in (card.render_table, lambda: card.push("inner", [])):
                with pytest.raises(RuntimeError) as caught:
                    call()
                seen.append(str(caught.value))
            return result()

    card.push("outer", Results())
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert card.cases == ["outer"]

    class Broken(Results):
        def __getitem__(self, i):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        card.push("broken", Broken())
    assert card.cases == ["outer"]


def test_controls_are_shown_as_escapes():
    """No terminal sequence, cut or whole, no reordering control and no line separator reaches the table:
    a FAIL row after a cell that opens an OSC sequence or clears lines stays on screen, and splitting the
    table into lines (str.splitlines breaks at U+2028, U+2029 and U+0085 too) gives one line a row."""
    card = ev.Scorecard()
    hostile = ["\x1b]8;;http://x\x07" + "y" * 70, "\x1b[2K\x1b[1A\x1b[31mok", "\u202eLIAF\u2066", "\x9b2J\x00\x08\x7f\t",
               "a\u2028b\u2029c\x85d\x0b\x0c\x1c\x1d\x1e"]
    card.push("c", [result(details=d) for d in hostile] + [result(False, 0.0, "e", "real failure")])
    table = card.render_table()
    lines = table.splitlines()
    assert len(lines) == 2 + len(hostile) + 1 == table.count("\n")
    assert [line.split("|")[5].strip() for line in lines[2:]] == [
        "\\x1b]8;;http://x\\x07" + "y" * 39 + "\u2026",
        "\\x1b[2K\\x1b[1A\\x1b[31mok",
        "\\u202eLIAF\\u2066",
        "\\x9b2J\\x00\\x08\\x7f\\x09",
        "a\\u2028b\\u2029c\\x85d\\x0b\\x0c\\x1c\\x1d\\x1e",
        "real failure"]
    assert "| FAIL |" in lines[-1]
    assert not [c for c in table if c != "\n" and (unicodedata.category(c) in ("Cc", "Zl", "Zp") or c in BIDI_CONTROLS)]
