"""The journal-recording methods of Session: a turn end to end, the receipt, replay, the message
list, and the refusals a host meets, each leaving the session usable."""
import json
import subprocess
import sys
import textwrap

import pytest
from multiformats import CID

from zirm_agent._zirm_agent import harness
from helpers import ROOT
from session_helpers import ABORTED, FOREIGN, MALFORMED_ID, RAW_ID, assert_store_files, config, message

Session = harness.Session

HISTORY = [message("system", "be brief"), message("user", "hi")]
TEMPLATE = json.dumps({"model": "m"})
OUTCOMES = "one of `continue`, `tool_dispatch`, `await_operator`, `deliver`, `incomplete`, `cancelled`, `failed`"


def receipt_of(s, fmt="openai", messages=HISTORY):
    return json.loads(s.record_rendered_request(TEMPLATE, fmt, json.dumps(messages)))


@pytest.fixture
def turn(session):
    """A memory session with one recorded request and its reply, still without a verdict."""
    session.start_turn()
    receipt = receipt_of(session)
    return session, receipt, session.record_reply(receipt["id"], b"model output")


def digest(text):
    return bytes(CID.decode(text).raw_digest)


# --- A turn end to end ----------------------------------------------------------------------------


def test_turn_in_a_directory_store(disk_session, run_dir):
    s = disk_session
    s.start_turn()
    body = {"model": "m", "messages": [message("user", "hi")]}
    text = s.record_request(json.dumps(body), "openai")
    receipt = json.loads(text)
    assert text == json.dumps(receipt, separators=(",", ":"), ensure_ascii=False)  # compact
    assert list(receipt) == ["bytes", "id", "projection"]
    assert json.loads(receipt["bytes"]) == body
    assert s.replay(receipt["id"]) == receipt["bytes"].encode()

    reply = s.record_reply(receipt["id"], b"it is done")
    assert s.pending_replies() == [reply]
    said = s.record_model_message(reply, "it is done")
    assert said.startswith("b") and said != reply
    assert s.record_verdict(reply, "answer") is None
    assert s.pending_replies() == []
    assert s.record_outcome(reply, "deliver", "it is done") is None
    assert s.record_host_message("thanks", reply).startswith("b")
    assert s.record_intervention("stop here", reply).startswith("b")
    assert s.ensure_writer() is None
    assert_store_files(run_dir, s)


# The bodies each provider format renders for the same template and history: the leading system
# message stays a message for chat completions and moves to its own member for the other two.
RENDERED = {
    "openai": '{"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],"model":"m"}',
    "anthropic": '{"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","system":"be brief"}',
    "responses": '{"input":[{"content":"hi","role":"user"}],"instructions":"be brief","model":"m"}',
}


@pytest.mark.parametrize("fmt", RENDERED)
def test_rendered_request_is_replayed_byte_for_byte(session, fmt):
    receipt = receipt_of(session, fmt)
    assert receipt["bytes"] == RENDERED[fmt]
    assert session.replay(receipt["id"]) == RENDERED[fmt].encode()
    assert CID.decode(receipt["projection"]).codec.name == "dag-cbor"


def long_history(count=300, size=2048):
    """A conversation of about 600 KB whose texts hold every byte a JSON string must escape."""
    pieces = ["plain words ", '"quoted", ', "back\\slash ", "[bracket], {brace} ", "line\nbreak ", "\x01\x1f "]
    return [message(("user", "assistant")[i % 2], "".join(pieces[(i + k) % len(pieces)] for k in range(size // 12)))
            for i in range(count)]


def test_long_conversation_renders_and_reads_like_python(session):
    messages = long_history()
    text = json.dumps(messages, indent=1)  # white space between elements, as a host may send it
    receipt = json.loads(session.record_rendered_request(TEMPLATE, "openai", text))
    expected = json.dumps({"messages": messages, "model": "m"}, sort_keys=True, separators=(",", ":"))
    assert receipt["bytes"] == expected
    assert session.replay(receipt["id"]) == expected.encode()
    # The next request repeats every message already journaled and adds one.
    messages.append(message("user", "and one more"))
    again = json.loads(session.record_rendered_request(TEMPLATE, "openai", json.dumps(messages)))
    assert again["bytes"] == json.dumps({"messages": messages, "model": "m"}, sort_keys=True, separators=(",", ":"))
    # The same long text with one fault near its end is refused as a whole, with its position.
    broken = text[:-1] + ",]"
    with pytest.raises(ValueError) as caught:
        session.record_rendered_request(TEMPLATE, "openai", broken)
    line = broken.count("\n") + 1
    assert str(caught.value) == f"trailing comma at line {line} column 2"


def test_recording_starts_no_threads():
    """A long request and a short one, in a fresh interpreter, run on the calling thread alone."""
    script = textwrap.dedent("""
        import json, os
        from zirm_agent._zirm_agent import harness
        threads = lambda: len(os.listdir("/proc/self/task"))
        before = threads()
        s = harness.Session()
        history = [{"role": ("user", "assistant")[i % 2], "content": "x" * 4000} for i in range(400)]
        s.record_rendered_request('{"model": "m"}', "openai", json.dumps(history))
        s.record_messages(json.dumps(history[-2:]))
        print(json.dumps([before, threads()]))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert json.loads(out) == [1, 1]


def test_long_request_that_outgrows_the_history_limit_aborts_the_session():
    s = Session(config(max_history_nodes=100))
    with pytest.raises(ValueError, match="session journal"):
        s.record_rendered_request(TEMPLATE, "openai", json.dumps(long_history()))
    with pytest.raises(ValueError) as caught:
        s.record_rendered_request(TEMPLATE, "openai", json.dumps(HISTORY))
    assert str(caught.value) == ABORTED


@pytest.mark.parametrize("fmt, messages, refusal", [
    ("openai", HISTORY[::-1],
     "invalid proposal: invalid OpenAI chat message order: system messages must precede conversation history"),
    ("anthropic", [message("user", [{"type": "text", "text": "hi"}])],
     "frame integrity: Anthropic source rendering requires canonical text messages; "
     "use the native request path for structured content"),
])
def test_request_that_cannot_render_is_refused_before_anything_is_recorded(session, fmt, messages, refusal):
    head = session.head()
    with pytest.raises(ValueError) as caught:
        receipt_of(session, fmt, messages)
    assert str(caught.value) == refusal
    assert session.head() == head
    receipt = receipt_of(session, fmt)  # the run goes on
    assert session.replay(receipt["id"]) == receipt["bytes"].encode()


# --- Replies, verdicts and the pending set ------------------------------------------------------


def test_pending_replies_are_in_identifier_order(turn):
    s, receipt, first = turn
    second = s.record_reply(receipt["id"], b"another reading")
    assert s.pending_replies() == sorted([first, second], key=digest)
    s.record_failure(first, "adjudicator timed out")
    assert s.pending_replies() == [second]
    s.record_verdict(second, "question")
    assert s.pending_replies() == []


def test_an_adjudicated_reply_takes_no_second_verdict(turn):
    s, _, reply = turn
    s.record_verdict(reply, "question")
    for call, text in [
        (lambda: s.record_verdict(reply, "answer"), "frame integrity: verdict requires an unadjudicated observation"),
        (lambda: s.record_failure(reply, "late"), "frame integrity: failure requires an unadjudicated observation"),
        (lambda: s.record_model_message(reply, "late"), "frame integrity: model text requires an unadjudicated reply"),
    ]:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == text
    assert s.record_outcome(reply, "await_operator", "which file?") is None  # an outcome still names it


def test_outcome_must_name_a_model_observation(turn):
    s, _, reply = turn
    host = s.record_host_message("a host line", reply)
    with pytest.raises(ValueError) as caught:
        s.record_outcome(host, "deliver", "")
    assert str(caught.value) == "frame integrity: outcome must name a model observation"


# --- The message list -----------------------------------------------------------------------------


def test_fresh_session_has_no_messages(session):
    assert session.last_message() is None
    assert session.restored_messages() == "[]"
    assert session.pending_replies() == []


def test_recorded_messages_are_restored(session):
    messages = [message("user", "a"), message("assistant", "b \"quoted\"")]
    session.record_messages(json.dumps(messages))
    assert json.loads(session.restored_messages()) == messages
    assert session.last_message() is not None


def test_last_message_follows_the_model_message(turn):
    s, _, reply = turn
    said = s.record_model_message(reply, "here it is")
    assert s.last_message() == said
    assert json.loads(s.restored_messages())[-1] == message("assistant", "here it is")


def test_last_message_follows_host_messages(turn):
    s, _, reply = turn
    sent = s.record_host_message("next question", reply)
    assert s.last_message() == sent
    envelope = s.record_host_envelope(json.dumps(message("tool", "result")), reply)
    assert s.last_message() == envelope


# --- Refusals ------------------------------------------------------------------------------------

INVALID_CID = "invalid CID: "
NOT_PROFILE = "CID is not the content-addressable profile: "


@pytest.mark.parametrize("call, error, text", [
    # argument collection and conversion
    (lambda s: s.record_reply("x"), TypeError, "Session.record_reply() missing 1 required positional argument: 'bytes'"),
    (lambda s: s.record_reply(request="x", data=b""), TypeError,
     "Session.record_reply() got an unexpected keyword argument 'data'"),
    (lambda s: s.record_reply(MALFORMED_ID, bytearray(b"x")), TypeError,
     "argument 'bytes': 'bytearray' object is not an instance of 'bytes'"),
    (lambda s: s.record_request(b"{}", "openai"), TypeError,
     "argument 'body_json': 'bytes' object is not an instance of 'str'"),
    # structured texts
    (lambda s: s.record_reply(MALFORMED_ID, b"x"), ValueError, INVALID_CID),
    (lambda s: s.record_intervention("x", RAW_ID), ValueError, NOT_PROFILE),
    (lambda s: s.record_host_message("x", MALFORMED_ID), ValueError, INVALID_CID),
    (lambda s: s.replay(RAW_ID), ValueError, NOT_PROFILE),
    (lambda s: s.record_verdict(MALFORMED_ID, "Answer"), ValueError,
     "unknown variant `Answer`, expected one of `answer`, `narration`, `question`"),
    (lambda s: s.record_verdict(MALFORMED_ID, "answer "), ValueError,
     "unknown variant `answer `, expected one of `answer`, `narration`, `question`"),
    (lambda s: s.record_request("{} x", "openai"), ValueError, "trailing characters at line 1 column 4"),
    (lambda s: s.record_messages('{"role":"user"}'), ValueError,
     "invalid type: map, expected a sequence at line 1 column 0"),
    (lambda s: s.record_rendered_request(TEMPLATE, "openai", "null"), ValueError,
     "invalid type: null, expected a sequence at line 1 column 4"),
    # the operations
    (lambda s: s.record_request("[]", "openai"), ValueError, "frame integrity: request must be an object"),
    (lambda s: s.record_request('{"model":"m"}', "openai"), ValueError, "frame integrity: request has no message input"),
    (lambda s: s.record_rendered_request(TEMPLATE, "gemini", "[]"), ValueError,
     "frame integrity: unsupported provider renderer"),
    (lambda s: s.record_reply(ROOT, b"x"), ValueError, "frame access denied: reply has no admitted request"),
    (lambda s: s.record_verdict(ROOT, "answer"), ValueError,
     "frame integrity: verdict requires an unadjudicated observation"),
    (lambda s: s.record_failure(ROOT, "x"), ValueError, "frame integrity: failure requires an unadjudicated observation"),
    (lambda s: s.record_model_message(ROOT, "x"), ValueError, "frame integrity: model text requires an unadjudicated reply"),
    (lambda s: s.record_outcome(ROOT, "deliver", ""), ValueError, "frame integrity: outcome observation is absent"),
    (lambda s: s.record_outcome(ROOT, "tool_dispatch", ""), ValueError,
     "frame integrity: tool dispatch requires normalized call records"),
    (lambda s: s.record_outcome(ROOT, "Deliver", ""), ValueError,
     f"frame integrity: unknown variant `Deliver`, expected {OUTCOMES}"),
    (lambda s: s.record_host_envelope(json.dumps(message("assistant", "x")), ROOT), ValueError,
     "frame integrity: host envelope must be a user or tool message"),
    (lambda s: s.replay(ROOT), ValueError, "frame access denied: request is outside this session"),
])
def test_refusals_change_nothing(session, call, error, text):
    head = session.head()
    with pytest.raises(error) as caught:
        call(session)
    assert str(caught.value).startswith(text) if text in (INVALID_CID, NOT_PROFILE) else str(caught.value) == text
    assert session.head() == head
    session.record_messages("[]")  # still usable: nothing aborted


def test_request_format_is_fixed_for_the_session(session):
    receipt_of(session, "openai")
    with pytest.raises(ValueError) as caught:
        receipt_of(session, "anthropic")
    assert str(caught.value).startswith("frame access denied: ")


# --- Material too long to be stored ---------------------------------------------------------------

LIMIT = 1 << 20
OVER_LIMIT = "harness budget exhausted: record bytes exceed limit 1048576"
LONG = "x" * (LIMIT + 1)
NEW_AND_LONG = json.dumps([message("user", "new"), message("user", LONG)])


@pytest.fixture
def small_turn():
    """A memory session whose records may hold 1 MiB, with a request, its reply (still without a
    verdict) and an adjudication request about it."""
    s = Session(config(max_record_bytes=LIMIT))
    s.start_turn()
    receipt = receipt_of(s)
    reply = s.record_reply(receipt["id"], b"model output")
    return s, receipt, reply, s.record_adjudication_request(reply, "judge")


@pytest.mark.parametrize("call", [
    # Material kept as it is given, or inside a message: its length alone is too much.
    lambda s, receipt, reply, asked: s.record_reply(receipt["id"], LONG.encode()),
    lambda s, receipt, reply, asked: s.record_intervention(LONG, reply),
    lambda s, receipt, reply, asked: s.record_failure(reply, LONG),
    lambda s, receipt, reply, asked: s.record_host_message(LONG, s.last_message()),
    lambda s, receipt, reply, asked: s.record_model_message(reply, LONG),
    lambda s, receipt, reply, asked: s.record_outcome(reply, "continue", LONG),
    lambda s, receipt, reply, asked: s.record_navigation_request('{"candidates":[]}', LONG),
    lambda s, receipt, reply, asked: s.record_adjudication_reply(asked, LONG),
    lambda s, receipt, reply, asked: s.record_adjudication_failure(asked, LONG),
    # JSON whose every string is recorded whole (in a message, or in the request's template): one
    # string too long refuses the text as it is read, before a message before it is recorded, and
    # before the operation looks at what the text says.
    lambda s, receipt, reply, asked: s.record_messages(NEW_AND_LONG),
    lambda s, receipt, reply, asked: s.record_rendered_request(TEMPLATE, "openai", NEW_AND_LONG),
    lambda s, receipt, reply, asked: s.record_request(
        json.dumps({"model": LONG, "messages": [message("user", "new")]}), "openai"),
    lambda s, receipt, reply, asked: s.record_host_envelope(json.dumps(message("assistant", LONG)), reply),
], ids=["reply", "intervention", "failure", "host message", "model message", "outcome", "navigation request",
        "adjudication reply", "adjudication failure", "messages", "rendered request", "request",
        "host envelope"])
def test_material_too_long_to_be_stored_is_refused_before_anything_is_recorded(small_turn, call):
    s = small_turn[0]
    head = s.head()
    with pytest.raises(ValueError) as caught:
        call(*small_turn)
    assert str(caught.value) == OVER_LIMIT
    assert s.head() == head
    s.record_messages("[]")  # still usable: nothing aborted


def test_json_is_refused_only_for_a_string_it_would_record(small_turn):
    s = small_turn[0]
    # A member replaced by a later one of the same key is not recorded; escapes make a string's
    # text longer than the string.
    replaced = '{"content":"' + LONG + '","role":"user","content":"kept"}'
    escaped = '{"content":"' + "\\u0041" * (LIMIT // 2) + '","role":"user"}'
    s.record_messages("[" + replaced + "," + escaped + "]")
    assert json.loads(s.restored_messages()) == [message("user", "kept"), message("user", "A" * (LIMIT // 2))]
    s.record_host_envelope(replaced, s.last_message())
    # A text that does not read as JSON fails as such, however long its strings.
    with pytest.raises(ValueError) as caught:
        s.record_messages('[{"content":"' + LONG + '"} x]')
    assert str(caught.value) == f"expected `,` or `]` at line 1 column {len(LONG) + 17}"


# --- Aborting -------------------------------------------------------------------------------------


def test_history_limit_aborts_the_session():
    s = Session(config(max_history_nodes=1))  # the run node alone fills it
    head = s.head()
    with pytest.raises(ValueError) as caught:
        s.record_messages("[]")
    assert str(caught.value) == "harness budget exhausted: session journal"
    for call in (lambda: s.record_messages("[]"), s.restored_messages, s.ensure_writer,
                 lambda: s.record_request('{"messages":[]}', "openai")):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == ABORTED
    assert (s.head(), s.last_message(), s.pending_replies()) == (head, None, [])


def test_append_after_the_head_entry_moved_aborts(disk_session):
    s = disk_session
    with open(s.checkpoint_path(), "w") as entry:
        entry.write(ROOT + "\n")
    with pytest.raises(ValueError) as caught:
        s.record_messages("[]")
    assert str(caught.value).startswith("run writer conflict: ")
    with pytest.raises(ValueError) as caught:
        s.record_messages("[]")
    assert str(caught.value) == ABORTED
