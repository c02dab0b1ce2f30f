"""The tool-call lifecycle from Python: batches in every provider format, each call's status as it
moves, returns of every kind with their retained sources, deliveries, host resolutions, the
notices of an interruption, restore closing what a stopped writer left open, and the argument
rules of the methods."""
import json

import pytest

from zirm_agent._zirm_agent import harness
from session_helpers import ABORTED, MALFORMED_ID, RAW_ID, message

Session = harness.Session

FORMATS = ["openai", "anthropic", "ollama", "responses"]
OPENING = [message("user", "read the files")]


def call(i, name="read"):
    return {"function": {"arguments": {"path": f"f{i}"}, "name": name}, "id": f"c{i}"}


def envelope(fmt, names):
    """The provider messages that end with the assistant's calls, under `fmt`."""
    if fmt == "responses":
        return OPENING + [{"type": "function_call", "id": f"fc_{i}", "call_id": f"c{i}", "name": n,
                           "arguments": json.dumps({"path": f"f{i}"})} for i, n in enumerate(names)]
    calls = [{"id": f"c{i}", "type": "function", "function": {"name": n, "arguments": json.dumps({"path": f"f{i}"})}}
             for i, n in enumerate(names)]
    return OPENING + [{"role": "assistant", "content": "", "tool_calls": calls}]


def slot(fmt, i, text):
    if fmt == "responses":
        return {"call_id": f"c{i}", "output": text, "type": "function_call_output"}
    m = {"content": text, "role": "tool"}
    if fmt != "ollama":
        m["tool_call_id"] = f"c{i}"
    return m


class Batch:
    """A session whose current reply asked for one call per name, with the batch begun."""

    def __init__(self, fmt, names=("read",), session=None):
        self.fmt, self.s = fmt, session or Session()
        self.s.start_turn()
        if fmt == "ollama":
            receipt = self.s.record_request(json.dumps({"messages": OPENING}), fmt)
        else:
            receipt = self.s.record_rendered_request('{"model":"m"}', fmt, json.dumps(OPENING))
        self.reply = self.s.record_reply(json.loads(receipt)["id"], b"{}")
        self.messages = envelope(fmt, names)
        self.ids = self.s.begin_tool_batch(self.reply, json.dumps([call(i, n) for i, n in enumerate(names)]),
                                           json.dumps(self.messages))

    def status(self, i):
        return json.loads(self.s.tool_call(self.ids[i]))

    def deliver(self, i, text):
        return self.s.record_tool_delivery(self.ids[i], json.dumps(slot(self.fmt, i, text)))


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_batch_moves_each_call_through_its_states(fmt):
    b = Batch(fmt, ["read", "write"])
    s = b.s
    assert len(b.ids) == 2 and len(set(b.ids)) == 2
    fresh = s.tool_call(b.ids[0])
    assert list(json.loads(fresh)) == ["id", "reply", "ordinal", "call", "state", "execution", "returned",
                                       "retained_sources", "delivery"]
    assert json.loads(fresh) == {"id": b.ids[0], "reply": b.reply, "ordinal": 0, "call": call(0), "state": "queued",
                                 "execution": None, "returned": None, "retained_sources": [], "delivery": None}
    assert fresh == json.dumps(json.loads(fresh), separators=(",", ":"))  # compact, in that order

    assert s.start_tool_call(b.ids[0]) is None
    assert b.status(0)["state"] == "started"
    log = s.retain_tool_output("build log", b"raw log bytes")
    returned = s.record_tool_return(b.ids[0], b"file text", "observed", json.dumps([log]))
    assert (b.status(0)["state"], b.status(0)["returned"], b.status(0)["retained_sources"]) == (
        "returned", returned, [log])
    head = s.head()
    assert s.record_tool_sources(b.ids[0], "[]") is None
    assert s.head() == head  # attaching nothing records nothing
    more = s.retain_tool_output("second log", b"more")
    assert s.record_tool_sources(b.ids[0], json.dumps([more])) is None
    assert b.status(0)["retained_sources"] == [log, more]
    assert b.deliver(0, "file text") is None
    assert b.status(0)["delivery"] not in (None, returned)

    assert s.resolve_tool_call(b.ids[1], json.dumps(slot(fmt, 1, "skipped by the host"))) is None
    assert b.status(1)["state"] == "host_resolved"
    head = s.head()
    closed = json.loads(s.interrupt_tool_batch("nothing open"))
    assert s.head() == head
    assert closed[-2:] == [slot(fmt, 0, "file text"), slot(fmt, 1, "skipped by the host")]
    assert closed == json.loads(s.restored_messages())


@pytest.mark.parametrize("fmt", FORMATS)
def test_an_interruption_closes_every_open_slot_with_a_notice(fmt):
    b = Batch(fmt, ["read", "read", "read"])
    s = b.s
    s.start_tool_call(b.ids[0])
    s.start_tool_call(b.ids[1])
    failure = s.record_tool_return(b.ids[1], b"no such file", "failed")
    messages = json.loads(s.interrupt_tool_batch("the host stopped"))
    assert [b.status(i)["state"] for i in range(3)] == ["uncertain", "failed", "not_started"]
    details = [
        "The harness did not observe this call return. It may have had side effects; verify state before "
        "deciding whether to issue a new call.",
        f"The harness observed a typed tool failure but did not finish its presentation. Retained return: "
        f"{failure}. Additional retained sources: . Use re_read for bounded access.",
        "The harness did not start this call.",
    ]
    notices = [slot(fmt, i, f"Harness notice for invocation {b.ids[i]}: {details[i]} Reason: the host stopped")
               for i in range(3)]
    assert messages[-3:] == notices
    assert [b.status(i)["delivery"] for i in range(3)] != [None] * 3
    with pytest.raises(ValueError, match="tool invocation already has a delivery"):
        b.deliver(1, "no such file")
    # The conversation goes on from the notices.
    s.record_messages(json.dumps(messages))


def test_restore_closes_a_call_the_previous_writer_left_open(run_dir):
    b = Batch("openai", ["read"], Session(directory=str(run_dir)))
    b.s.start_tool_call(b.ids[0])
    head, invocation = b.s.head(), b.ids[0]
    del b
    restored = Session.restore(str(run_dir), head, "local-session")
    status = json.loads(restored.tool_call(invocation))
    assert status["state"] == "uncertain"
    notice = json.loads(restored.restored_messages())[-1]
    assert notice["tool_call_id"] == "c0"
    assert notice["content"].endswith("Reason: resumed after the previous writer stopped")


def test_a_re_read_call_returns_the_page_the_harness_recorded():
    b = Batch("openai", ["re_read"])
    s = b.s
    s.start_tool_call(b.ids[0])
    with pytest.raises(ValueError) as caught:
        s.record_tool_return(b.ids[0], b"a page", "observed")
    assert str(caught.value) == "frame integrity: re_read must preserve retrieval or host provenance"
    with pytest.raises(ValueError) as caught:
        s.record_tool_return(b.ids[0], b"not a page", "retrieval")
    assert str(caught.value) == "frame integrity: retrieval return has no exact admitted receipt"
    page = s.re_read(b.reply, 0, 2)
    returned = s.record_tool_return(b.ids[0], page.encode(), "retrieval")
    assert b.status(0)["returned"] == returned
    b.deliver(0, page)  # verbatim
    other = Batch("openai", ["read"])
    other.s.start_tool_call(other.ids[0])
    with pytest.raises(ValueError) as caught:
        other.s.record_tool_return(other.ids[0], b"x", "retrieval")
    assert str(caught.value) == "frame integrity: retrieval return requires the re_read invocation"


def test_a_host_return_on_a_re_read_call_is_the_harness_own(session):
    b = Batch("openai", ["re_read"], session)
    session.start_tool_call(b.ids[0])
    session.record_tool_return(b.ids[0], "é".encode(), "host")
    # A presentation that changes generated material is refused.
    with pytest.raises(ValueError, match="cannot generate another presentation from already generated material"):
        b.deliver(0, "changed")


# --- Argument rules ---------------------------------------------------------------------------------


@pytest.fixture
def started():
    b = Batch("openai", ["read"])
    b.s.start_tool_call(b.ids[0])
    return b


@pytest.mark.parametrize("args, error, text", [
    (dict(bytes=b"x", kind="Observed"), ValueError, "tool return kind must be observed, failed, retrieval, or host"),
    (dict(bytes=b"\xff", kind="host"), ValueError, "invalid utf-8 sequence of 1 bytes from index 0"),
    (dict(bytes=b"\xe2\x82", kind="retrieval"), ValueError, "incomplete utf-8 byte sequence from index 0"),
    # The sources are read before the kind, and both before the invocation text is parsed.
    (dict(invocation=MALFORMED_ID, bytes=b"x", kind="Bad", retained_sources_json="[1]"), ValueError,
     "invalid type: integer `1`, expected a string at line 1 column 2"),
    (dict(bytes=b"x", kind=None), TypeError, "argument 'kind': 'None' is not an instance of 'str'"),
    (dict(bytes=bytearray(b"x")), TypeError, "argument 'bytes': 'bytearray' object is not an instance of 'bytes'"),
    (dict(invocation=RAW_ID, bytes=b"x"), ValueError, None),
])
def test_record_tool_return_arguments(started, args, error, text):
    args.setdefault("invocation", started.ids[0])
    head = started.s.head()
    with pytest.raises(error) as caught:
        started.s.record_tool_return(**args)
    if text is not None:
        assert str(caught.value) == text
    assert started.s.head() == head and started.status(0)["state"] == "started"


def test_retrieval_sources_are_refused_before_the_invocation_is_read(started):
    source = started.s.retain_tool_output("log", b"raw")
    with pytest.raises(ValueError) as caught:
        started.s.record_tool_return(MALFORMED_ID, b"x", "retrieval", json.dumps([source]))
    assert str(caught.value) == "retained sources apply only to observed or failed returns"
    # An observed return takes any bytes unchanged.
    started.s.record_tool_return(started.ids[0], b"\xff", retained_sources_json=json.dumps([source]))


@pytest.mark.parametrize("call, text", [
    (lambda b: b.s.start_tool_call(b.ids[0]), "frame integrity: only a queued tool call can start"),
    (lambda b: b.s.tool_call(b.reply), "frame integrity: tool invocation is not admitted"),
    (lambda b: b.s.retain_tool_output("", b"x"), "frame integrity: tool output requires a name"),
    (lambda b: b.s.record_tool_sources(b.ids[0], "[]"),
     "frame integrity: source attachment requires an undelivered external return"),
    (lambda b: b.deliver(0, "x"), "frame integrity: delivery requires an observed return"),
    (lambda b: b.s.resolve_tool_call(b.ids[0], json.dumps(slot("openai", 0, "x"))),
     "frame integrity: host resolution requires a queued invocation"),
    (lambda b: b.s.resolve_tool_call(b.ids[0], json.dumps(slot("openai", 0, "x") | {"extra": 1})),
     "frame integrity: tool delivery does not match its original provider slot"),
    (lambda b: b.s.begin_tool_batch(b.reply, json.dumps([call(0)]), json.dumps(b.messages)),
     "frame integrity: tool batch is incomplete; record delivery or interrupt_tool_batch before continuation"),
    (lambda b: b.s.tool_call(MALFORMED_ID), None),
    (lambda b: b.s.record_tool_sources(b.ids[0], "{}"), "invalid type: map, expected a sequence at line 1 column 0"),
    (lambda b: b.s.begin_tool_batch(b.reply, "{}", "[]"), "invalid type: map, expected a sequence at line 1 column 0"),
])
def test_refusals_leave_the_call_where_it_was(started, call, text):
    head = started.s.head()
    with pytest.raises(ValueError) as caught:
        call(started)
    if text is not None:
        assert str(caught.value) == text
    else:
        assert str(caught.value).startswith("invalid CID: ")
    assert started.s.head() == head and started.status(0)["state"] == "started"


def test_retain_tool_output_before_any_reply_aborts_at_the_append(session):
    with pytest.raises(ValueError) as caught:
        session.retain_tool_output("log", b"x")
    assert str(caught.value) == "frame integrity: tool output lacks its name, origin, or invocation parent"
    with pytest.raises(ValueError) as caught:
        session.retain_tool_output("log", b"x")
    assert str(caught.value) == ABORTED


def test_tool_call_shares_the_borrow_and_refuses_an_aborted_session(started):
    s, invocation = started.s, started.ids[0]
    seen = []

    class Probe:
        def __index__(self):
            try:
                s.tool_call(invocation)
            except RuntimeError as e:
                seen.append(str(e))
            return 0

    s.account_navigation_elapsed(Probe())
    assert seen == ["Already mutably borrowed"]
    # A failed append aborts the session (a dispatched reply takes no delivery); tool_call then
    # refuses too.
    with pytest.raises(ValueError, match="reply already has a terminal control outcome"):
        s.record_outcome(started.reply, "deliver", "x")
    with pytest.raises(ValueError) as caught:
        s.tool_call(invocation)
    assert str(caught.value) == ABORTED


def test_tool_methods_name_their_arguments(session):
    with pytest.raises(TypeError) as caught:
        session.record_tool_return("x")
    assert str(caught.value) == "Session.record_tool_return() missing 1 required positional argument: 'bytes'"
    with pytest.raises(TypeError) as caught:
        session.interrupt_tool_batch(None)
    assert str(caught.value) == "argument 'reason': 'None' is not an instance of 'str'"
    with pytest.raises(TypeError) as caught:
        session.begin_tool_batch("x", "[]", "[]", "[]")
    assert str(caught.value) == "Session.begin_tool_batch() takes 3 positional arguments but 4 were given"
