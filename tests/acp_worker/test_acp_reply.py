"""The ACP reply record and its JSON wire form; Python's json is the oracle wherever no float is
involved."""
import json
import math
import random
import struct

import pytest

from zirm_agent._zirm_agent import acp_worker

TaskReply = acp_worker.TaskReply

FIELDS = ["model_id", "content", "diff", "empty_diff", "diff_applied", "emission_shape", "raw_emission", "metrics"]


def compact(obj):
    """The oracle's form of a wire object: compact, keys as given, non-ASCII kept."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def reply_dict(**overrides):
    d = {"model_id": "m", "content": "c", "diff": "d", "empty_diff": False, "diff_applied": True}
    d.update(overrides)
    return d


def decode_error(text):
    with pytest.raises(RuntimeError) as caught:
        TaskReply.from_json(text)
    return str(caught.value)


def random_text(rng):
    alphabet = ["a", " ", "\n", "\t", "\r", '"', "\\", "/", "\x00", "\x1f", "\x7f", "\x08", "\x0c", "é", "\u2028",
                "\U0001f600", "{", "]", ":", ","]
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))


def test_a_constructed_reply_writes_five_members_in_field_order():
    r = TaskReply("m", "c", "", False)
    assert r.to_json() == compact({"model_id": "m", "content": "c", "diff": "", "empty_diff": True,
                                   "diff_applied": False})
    shaped = TaskReply("m", "c", "d", True, "prose")
    assert shaped.to_json() == compact(reply_dict(emission_shape="prose"))


def test_texts_are_escaped_exactly_as_json_requires():
    rng = random.Random(7)
    for _ in range(300):
        d = reply_dict(model_id=random_text(rng) or "m", content=random_text(rng), diff=random_text(rng),
                       emission_shape=random_text(rng))
        r = TaskReply(d["model_id"], d["content"], d["diff"], True, d["emission_shape"])
        d["empty_diff"] = r.empty_diff
        assert r.to_json() == compact(d)
        back = TaskReply.from_json(r.to_json())
        assert (back.model_id, back.content, back.diff, back.emission_shape) == \
            (d["model_id"], d["content"], d["diff"], d["emission_shape"])
    r = TaskReply("m", "a\x1fb/c\x7f", "", False)
    assert '"content":"a\\u001fb/c\x7f"' in r.to_json()


def test_raw_emission_and_metrics_are_kept_though_not_attributes():
    metrics = {"elapsed_ms": 18446744073709551615, "usage": {"input_tokens": 4294967295, "output_tokens": 0},
               "attempts": {"attempts": 3, "usage_missing": 1, "in_tokens": 5, "out_tokens": 6,
                            "usage_complete": False},
               "model_id": "mm", "endpoint": "http://e", "hallucinations": 2, "end_reason": "round_cap"}
    d = reply_dict(emission_shape="s", raw_emission="FILE: a\n", metrics=metrics)
    text = compact(d)
    r = TaskReply.from_json(text)
    assert r.to_json() == text
    assert not hasattr(r, "raw_emission") and not hasattr(r, "metrics")
    # Read in any order, with white space and unknown members of any depth, written back in order.
    shuffled = dict(reversed(list(d.items())), extra={"deep": [[[{"x": None}]]]})
    shuffled["metrics"] = dict(reversed(list(metrics.items())), future=[1, {"a": [2]}])
    assert TaskReply.from_json(json.dumps(shuffled, indent=2)).to_json() == text


def test_long_texts_read_as_python_json_reads_them():
    """Texts of every length around the reader's blocks, its stage and a large buffer, dense with
    escapes and written both with and without \\u escapes for the non-ASCII characters."""
    rng = random.Random(11)
    for size in (*range(0, 200, 7), 4095, 4096, 4097, 4160, 65_537, 2 << 20):
        # Joined once: appending to a str copies it whole where the allocator cannot grow it in
        # place, as under the sanitizers.
        pieces, length = [], 0
        while length < size:
            pieces.append(random_text(rng))
            length += len(pieces[-1])
        content = "".join(pieces)
        for ascii_only in (False, True):
            text = json.dumps(reply_dict(content=content, diff=content[: size // 3]), ensure_ascii=ascii_only,
                              separators=(",", ":"))
            back = TaskReply.from_json(text)
            expected = json.loads(text)
            assert (back.content, back.diff) == (expected["content"], expected["diff"]), size


def test_the_positional_form_takes_fields_in_table_order():
    assert TaskReply.from_json('["m","c","d",true,false]').to_json() == \
        compact({"model_id": "m", "content": "c", "diff": "d", "empty_diff": True, "diff_applied": False})
    full = '["m","c","d",false,true,null,"raw",[5,null,null,null,"mm","e",0,null]]'
    assert TaskReply.from_json(full).to_json() == compact(
        reply_dict(raw_emission="raw", metrics={"elapsed_ms": 5, "model_id": "mm", "endpoint": "e"}))
    assert TaskReply.from_json(compact(reply_dict(metrics={"elapsed_ms": 1, "usage": [1, 2], "model_id": "m",
                                                            "endpoint": "e"}))).to_json() == compact(
        reply_dict(metrics={"elapsed_ms": 1, "usage": {"input_tokens": 1, "output_tokens": 2}, "model_id": "m",
                            "endpoint": "e"}))


@pytest.mark.parametrize("cost, written", [
    ("2", "2.0"), ("0.5", "0.5"), ("1234.5678", "1234.5678"), ("0.00001", "0.00001"), ("1e-5", "0.00001"),
    ("1e15", "1000000000000000.0"), ("1e16", "1e+16"), ("1.5e20", "1.5e+20"), ("0.000001", "1e-6"),
    ("2.5e-7", "2.5e-7"), ("0", "0.0"), ("-0.0", "-0.0"), ("-3.25", "-3.25"), ("18446744073709551616", "1.8446744073709552e+19"),
    ("5e-324", "5e-324"), ("1.7976931348623157e308", "1.7976931348623157e+308"),
])
def test_cost_is_written_in_the_shortest_form(cost, written):
    text = compact(reply_dict()).replace("}", ',"metrics":{"elapsed_ms":1,"cost_usd":' + cost +
                                        ',"model_id":"m","endpoint":"e"}}')
    out = TaskReply.from_json(text).to_json()
    assert '"cost_usd":' + written + "," in out
    assert TaskReply.from_json(out).to_json() == out


def test_random_costs_read_back_exactly_with_the_digits_python_chooses():
    rng = random.Random(11)
    for _ in range(2000):
        v = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if not math.isfinite(v):
            continue
        text = compact(reply_dict(metrics={"elapsed_ms": 0, "cost_usd": v, "model_id": "m", "endpoint": "e"}))
        written = TaskReply.from_json(text).to_json().split('"cost_usd":')[1].split(",")[0]
        assert float(written) == v
        digits = lambda s: s.lstrip("-").split("e")[0].replace(".", "").strip("0")
        assert digits(written) == digits(repr(v)), (written, repr(v))


def test_absent_and_null_optionals():
    m = {"elapsed_ms": 1, "usage": None, "attempts": None, "cost_usd": None, "model_id": "m", "endpoint": "e",
         "end_reason": None}
    r = TaskReply.from_json(compact(reply_dict(emission_shape=None, raw_emission=None, metrics=m)))
    assert r.emission_shape is None
    assert r.to_json() == compact(reply_dict(metrics={"elapsed_ms": 1, "model_id": "m", "endpoint": "e"}))
    # hallucinations: 0 is left out, absent reads as 0, null is refused.
    zero = compact(reply_dict(metrics={"elapsed_ms": 1, "model_id": "m", "endpoint": "e", "hallucinations": 0}))
    assert "hallucinations" not in TaskReply.from_json(zero).to_json()
    assert decode_error(zero.replace('"hallucinations":0', '"hallucinations":null')).startswith(
        "decode: invalid type: null, expected u32 at line 1 column ")


def test_values_are_kept_as_received():
    r = TaskReply.from_json(compact(reply_dict(model_id="", diff="", empty_diff=False)))
    assert (r.model_id, r.diff, r.empty_diff) == ("", "", False)


def test_end_reasons():
    def with_reason(reason):
        return compact(reply_dict(metrics={"elapsed_ms": 1, "model_id": "m", "endpoint": "e", "end_reason": reason}))
    names = ["completed", "awaiting_operator", "narration_cap_exhausted", "narration_final_round", "round_cap",
             "run_allowance", "no_progress", "empty", "cancelled", "failed", "repair_exhausted",
             "verification_incomplete"]
    for name in names:
        assert TaskReply.from_json(with_reason(name)).to_json() == with_reason(name)
    assert TaskReply.from_json(with_reason({"completed": None})).to_json() == with_reason("completed")
    expected = "one of " + ", ".join(f"`{n}`" for n in names)
    assert decode_error(with_reason("Completed")).startswith(
        f"decode: unknown variant `Completed`, expected {expected} at line 1 column ")
    assert decode_error(with_reason(5)).startswith(
        "decode: invalid type: integer `5`, expected variant identifier at line 1 column ")


def at(text, marker, message):
    """The error `message` at the byte just after the first `marker` in `text` (one line)."""
    return f"decode: {message} at line 1 column {text.index(marker) + len(marker)}"


@pytest.mark.parametrize("metrics, marker, message", [
    ('{"elapsed_ms":-1', "-1", "invalid value: integer `-1`, expected u64"),
    ('{"elapsed_ms":1.0', "1.0", "invalid type: floating point `1.0`, expected u64"),
    ('{"elapsed_ms":18446744073709551616', "616", "invalid value: integer `18446744073709551616`, expected u64"),
    ('{"elapsed_ms":"1"', '"1"', 'invalid type: string "1", expected u64'),
    ('{"elapsed_ms":1,"usage":{"input_tokens":4294967296', "296",
     "invalid value: integer `4294967296`, expected u32"),
    ('{"elapsed_ms":1,"usage":5', ":5", "invalid type: integer `5`, expected struct TokenUsage"),
    ('{"elapsed_ms":1,"cost_usd":"x"', '"x"', 'invalid type: string "x", expected f64'),
    ('{"elapsed_ms":1,"cost_usd":1e400', "1e400", "number out of range"),
    ('{"elapsed_ms":1,"model_id":null', "null", "invalid type: null, expected a string"),
    ('{"elapsed_ms":1,"attempts":{"attempts":1,"usage_missing":0,"in_tokens":0,"out_tokens":0,'
     '"usage_complete":1', "complete\":1", "invalid type: integer `1`, expected a boolean"),
    ("[5]", "[5]", "invalid length 4, expected struct TurnMetrics with 8 elements"),
    ('{"elapsed_ms":1,"elapsed_ms":2', '"elapsed_ms":1,"elapsed_ms"', "duplicate field `elapsed_ms`"),
    ('{"elapsed_ms":1,"model_id":"m"}', '{"elapsed_ms":1,"model_id":"m"}', "missing field `endpoint`"),
])
def test_field_errors_name_the_value_and_the_place(metrics, marker, message):
    text = compact(reply_dict())[:-1] + ',"metrics":' + metrics + ',"x":1}}'
    assert decode_error(text) == at(text, marker, message)


@pytest.mark.parametrize("text, message", [
    ('{"content":"c","diff":"d","empty_diff":true,"diff_applied":false}', "missing field `model_id`"),
    ('{"model_id":"m","content":"c","diff":"d","empty_diff":true}', "missing field `diff_applied`"),
    ('{"model_id":"m","model_id":null', "duplicate field `model_id`"),
    ('["m","c","d",true]', "invalid length 4, expected struct TaskReply with 8 elements"),
    ('["m","c","d",true,false,null,null,null,1]', "trailing characters"),
    ('["m","c","d",true,false,]', "trailing comma"),
    ('"m"', 'invalid type: string "m", expected struct TaskReply'),
    ("null", "invalid type: null, expected struct TaskReply"),
    ('{"model_id":"m","content":"c","diff":"d","empty_diff":true,"diff_applied":false} {}', "trailing characters"),
    ('{"model_id":"m","content":"c","diff":"d","empty_diff":"yes"', 'invalid type: string "yes", expected a boolean'),
])
def test_record_errors_are_placed_where_reading_stopped(text, message):
    got = decode_error(text)
    assert got.startswith("decode: " + message + " at line 1 column "), got
    if message.startswith("missing"):
        assert got.endswith(f"column {len(text)}")


def test_positions_count_lines_and_the_bytes_of_the_line():
    assert decode_error("") == "decode: EOF while parsing a value at line 1 column 0"
    assert decode_error("  \n ") == "decode: EOF while parsing a value at line 2 column 1"
    assert decode_error('{\n"content": 1}') == "decode: invalid type: integer `1`, expected a string at line 2 column 12"
    ok = compact(reply_dict()) + " \n\t\r "
    assert TaskReply.from_json(ok).to_json() == compact(reply_dict())


@pytest.mark.parametrize("text", ['{"model_id":"m",', '{"model_id" "m"}', '{"model_id":"m"', '{"model_id":"\\x"}',
                                  '{"model_id":"\x01"}', "{1:2}", '{"model_id":tru}', "[", '{"a":[1,]}', "nul",
                                  "01"])
def test_syntax_errors_fail_as_python_json_fails(text):
    with pytest.raises(json.JSONDecodeError):
        json.loads(text)
    assert decode_error(text).startswith("decode: ")


def test_lone_surrogates_are_refused():
    # Python's json lets them through; a Python str cannot hold what they stand for as UTF-8.
    assert decode_error('{"model_id":"\\ud800"}').startswith("decode: unexpected end of hex escape")
    assert decode_error('{"model_id":"\\udc00"}').startswith("decode: lone leading surrogate in hex escape")


def test_unknown_values_of_any_depth_are_skipped():
    depth = 200_000
    deep = "[" * depth + "]" * depth
    objects = '{"k":' * depth + "null" + "}" * depth
    for junk in (deep, objects):
        text = compact(reply_dict())[:-1] + ',"junk":' + junk + "}"
        assert TaskReply.from_json(text).to_json() == compact(reply_dict())
    # The records' own nesting keeps its limit, and a skipped value must still be well formed.
    assert decode_error(compact(reply_dict())[:-1] + ',"junk":[[1,]]}').startswith("decode: trailing comma")
