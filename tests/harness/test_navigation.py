"""Long conversations from Python: the navigation catalog and its cards, projection by the
session's choice and by a navigator's, the bounded re-read of events and packets, every budget at
its limit and one past it, and journals of elided and re-read material that restore."""
import json

import pytest
from multiformats import CID

from zirm_agent._zirm_agent import harness
from session_helpers import MALFORMED_ID, RAW_ID, config, message

Session = harness.Session

POINTER = ("Earlier material is retained in frame {}. Call re_read with that CID to retrieve bounded slices; "
           "a slice reports whether more remains.")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def size(messages):
    return len(compact(messages).encode())


def budget(text):
    return "harness budget exhausted: " + text


def refused(call):
    with pytest.raises(ValueError) as caught:
        call()
    return str(caught.value)


def cards(s, messages, max_bytes=10**6):
    return json.loads(s.catalog(json.dumps(messages), max_bytes))


def frame_of(projected):
    """The packet a projection's pointer message names."""
    (pointer,) = [m for m in projected if isinstance(m, dict) and m.get("content", "").startswith("Earlier")]
    return pointer["content"].split("frame ")[1].split(".")[0]


# --- The catalog ----------------------------------------------------------------------------------


def test_an_empty_conversation_still_costs_a_call():
    s = Session(config(max_navigation_calls=1))
    assert s.catalog("[]", 10) == '{"candidates":[],"host_pinned":[],"max_bytes":8}'
    assert refused(lambda: s.catalog("[]", 1)) == budget("navigation time or calls")
    s.start_turn()
    assert json.loads(s.catalog("[]", 1))["max_bytes"] == 0


def test_the_pointer_and_host_pinned_material_are_reserved(session):
    system = message("system", "s" * 90)
    assert len(compact(system)) == 120
    catalog = cards(session, [system, message("user", "hi")], 1000)
    # The pointer message with a 59-character identifier is 219 bytes; 2 more; the pinned system
    # message 120 + 1.
    assert len(json.dumps({"content": POINTER.format("b" * 59), "role": "user"}, separators=(",", ":"))) == 219
    assert catalog["max_bytes"] == 1000 - 221 - 121
    assert len(catalog["host_pinned"]) == 1
    assert [c["role"] for c in catalog["candidates"]] == ["user"]
    assert catalog["candidates"][0]["required"] is True  # the latest operator message


def test_the_window_keeps_the_newest_entries(session):
    replies = [message("assistant", f"reply {i}") for i in range(70)]
    catalog = cards(session, replies)
    assert [c["excerpt"] for c in catalog["candidates"]] == [f"reply {i}" for i in range(6, 70)]
    card = catalog["candidates"][0]
    assert list(card) == ["bytes", "cid", "excerpt", "pairs", "required", "role"]
    assert card["bytes"] == len(compact(replies[6])) + 1 and card["pairs"] == []


@pytest.mark.parametrize("count, outcome", [(3, "ok"), (4, budget("protected catalog entries"))])
def test_protected_entries_beyond_the_bound_are_refused(count, outcome):
    s = Session(config(max_catalog_entries=3))
    results = [{"role": "tool", "tool_call_id": f"t{i}", "content": "unseen"} for i in range(count)]
    if outcome == "ok":
        assert [c["required"] for c in cards(s, results)["candidates"]] == [True] * count
    else:
        assert refused(lambda: cards(s, results)) == outcome


def test_excerpts_count_characters_not_bytes(session):
    ascii_text, emoji_text = "a" * 200, "\U0001F600" * 160 + "b" * 10
    catalog = cards(session, [message("assistant", ascii_text), message("assistant", emoji_text),
                              {"role": "user", "content": [{"type": "text", "text": "blocks"}]}])
    assert [c["excerpt"] for c in catalog["candidates"]] == ["a" * 160, "\U0001F600" * 160, ""]


EXCHANGES = {
    "chat": [message("user", "go"),
             {"role": "assistant", "content": "", "tool_calls": [
                 {"id": "c1", "type": "function", "function": {"name": "read", "arguments": "{}"}}]},
             {"role": "tool", "tool_call_id": "c1", "content": "file"}],
    "anthropic": [message("user", "go"),
                  {"role": "assistant", "content": [{"type": "tool_use", "id": "c1", "name": "read", "input": {}}]},
                  {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c1", "content": "file"}]}],
    "responses": [message("user", "go"),
                  {"type": "function_call", "id": "fc_1", "call_id": "c1", "name": "read", "arguments": "{}"},
                  {"type": "function_call_output", "call_id": "c1", "output": "file"}],
}


@pytest.mark.parametrize("shape", EXCHANGES)
def test_cards_of_one_exchange_name_their_pairs(session, shape):
    catalog = cards(session, EXCHANGES[shape])
    assert [c["pairs"] for c in catalog["candidates"]] == [[], ["c1"], ["c1"]]
    # The result is the last tool exchange, so it is required, and its call with it.
    assert [c["required"] for c in catalog["candidates"]] == [True, True, True]


CALL = {"role": "assistant", "content": "", "tool_calls": [
    {"id": "c1", "type": "function", "function": {"name": "read", "arguments": "{}"}}]}
RESULT = {"role": "tool", "tool_call_id": "c1", "content": "r" * 300}


def dispatched(s, messages):
    """Records a request showing the model `messages`, and its reply: a tool result among them is
    then no longer unseen, and nothing requires it."""
    receipt = json.loads(s.record_rendered_request('{"model":"m"}', "openai", json.dumps(messages)))
    return s.record_reply(receipt["id"], b"seen")


def test_an_exchange_cut_by_the_window_gets_no_card():
    s = Session(config(max_catalog_entries=2))
    dispatched(s, [CALL, RESULT])
    last = {"role": "tool", "tool_call_id": "c2", "content": "last"}
    conversation = [message("assistant", "done"), message("assistant", "more"), CALL, RESULT, last]
    # The window holds the last two: c1's result, whose call lies before it, and c2's, which is
    # required as the last tool exchange.
    catalog = cards(s, conversation)
    assert [c["excerpt"] for c in catalog["candidates"]] == ["last"]
    assert catalog["candidates"][0]["pairs"] == ["c2"]


def test_pairs_are_in_byte_order(session):
    catalog = cards(session, [{"role": "assistant", "content": "x", "tool_calls": [{"id": i} for i in "baB"]}])
    assert catalog["candidates"][0]["pairs"] == ["B", "a", "b"]


def test_the_catalog_text_is_compact_with_its_members_in_order(session):
    text = session.catalog(json.dumps([message("system", "rules"), message("user", 'say "hi"\\\n\x01\x7f é'),
                                       {"role": "assistant", "content": "x", "tool_calls": [{"id": 'q"\\é'}]}]),
                           10**6)
    catalog = json.loads(text)
    assert list(catalog) == ["candidates", "host_pinned", "max_bytes"] and len(catalog["host_pinned"]) == 1
    assert [list(card) for card in catalog["candidates"]] == [["bytes", "cid", "excerpt", "pairs", "required",
                                                               "role"]] * 2
    assert text == json.dumps(catalog, separators=(",", ":"), ensure_ascii=False)


# --- Projection -----------------------------------------------------------------------------------


def conversation(n=8, size_each=100):
    return [message("user" if i % 2 == 0 else "assistant", f"{i:02d} " + "x" * size_each) for i in range(n)]


def test_messages_that_fit_come_back_unchanged_and_cost_a_call():
    s = Session(config(max_navigation_calls=1))
    messages = conversation()
    projected = s.project(json.dumps(messages), size(messages))
    assert json.loads(projected) == messages and projected == compact(messages)
    assert refused(lambda: s.project("[]", 2)) == budget("navigation time or calls")


@pytest.mark.parametrize("max_bytes, outcome", [(2, "[]"), (1, budget("projection bytes"))])
def test_an_empty_conversation_projects_within_two_bytes(session, max_bytes, outcome):
    assert (session.project("[]", max_bytes) if outcome == "[]" else refused(lambda: session.project("[]", max_bytes))) \
        == outcome


def test_projection_elides_the_oldest_and_points_at_them(session):
    messages = [message("system", "be brief")] + conversation(12)
    projected = json.loads(session.project(json.dumps(messages), 1200))
    assert size(projected) <= 1200
    assert projected[0] == messages[0]  # instructions first, then the pointer
    packet = frame_of(projected)
    assert projected[1] == {"content": POINTER.format(packet), "role": "user"}
    kept = projected[2:]
    assert kept == messages[-len(kept):] and 0 < len(kept) < 12
    # The packet holds the elided messages, in order, as one re-readable text.
    page = json.loads(session.re_read(packet, 0, 16384))
    assert page["complete"] and json.loads(page["text"]) == messages[1:len(messages) - len(kept)]


def test_a_budget_below_the_pointer_reserve_keeps_only_what_is_required(session):
    messages = conversation(6)
    projected = json.loads(session.project(json.dumps(messages), 511))
    # The latest operator message alone, after the pointer.
    assert projected[1:] == [messages[4]] and projected[0]["content"].startswith("Earlier")


def test_projection_never_splits_a_tool_exchange(session):
    # c1's result was shown to the model, so nothing requires it; c2's is the last exchange.
    first = [message("user", "x" * 300), CALL, RESULT]
    dispatched(session, first)
    later = {"role": "tool", "tool_call_id": "c2", "content": "late"}
    messages = first + [message("assistant", "y" * 300), later]
    session.record_messages(json.dumps(messages))
    kept = set()
    for max_bytes in range(700, 1900, 25):
        session.start_turn()
        projected = json.loads(session.project(json.dumps(messages), max_bytes))
        assert (CALL in projected) == (RESULT in projected), max_bytes
        kept.add(CALL in projected)
    assert kept == {True, False}


@pytest.mark.parametrize("spare, outcome", [(0, "ok"), (-1, budget("protected inputs and re-read pointer do not fit"))])
def test_protected_inputs_and_the_pointer_must_fit(spare, outcome):
    s = Session()
    messages = conversation(4) + [message("user", "k" * 100)]
    # The kept message, a comma, and the pointer message, whose packet identifier has 59 characters.
    fits = size([messages[-1]]) + 1 + len(compact({"content": POINTER.format("b" * 59), "role": "user"}))
    call = lambda: s.project(json.dumps(messages), fits + spare)
    if outcome == "ok":
        projected = json.loads(call())
        assert size(projected) == fits and projected[1] == messages[-1]
    else:
        assert refused(call) == outcome


# --- Navigator selections ---------------------------------------------------------------------------


@pytest.fixture
def navigated():
    s = Session(config(max_retries=1))
    messages = conversation(6)
    # Recorded, so that every later call matches the same events whatever it projected.
    s.record_messages(json.dumps(messages))
    cids = [c["cid"] for c in cards(s, messages)["candidates"]]
    return s, messages, cids


def test_a_selection_keeps_what_it_names(navigated):
    s, messages, cids = navigated
    projected = json.loads(s.project_selection(json.dumps(messages), (cids[4], cids[5]), 10**6))
    assert projected[1:] == messages[4:] and frame_of(projected)


def test_selections_are_bounded_per_turn(navigated):
    s, messages, cids = navigated
    retry = budget("navigation retry or no-progress bound")
    s.project_selection(json.dumps(messages), [cids[4]], 10**6)
    assert refused(lambda: s.project_selection(json.dumps(messages), [cids[4]], 10**6)) == retry
    s.project_selection(json.dumps(messages), [cids[3], cids[4]], 10**6)
    # max_retries 1: two selections a turn, whatever the third is.
    assert refused(lambda: s.project_selection(json.dumps(messages), [cids[4], cids[3]], 10**6)) == retry
    s.start_turn()
    s.project_selection(json.dumps(messages), [cids[4]], 10**6)


@pytest.mark.parametrize("pick, max_bytes, outcome", [
    (lambda cids: [cids[0]], 10**6, "invalid proposal: selection drops pinned input or unseen result"),
    (lambda cids: [cids[4], cids[4]], 10**6, "invalid proposal: duplicate or unauthorized selection"),
    (lambda cids: [cids[4], RAW_ID], 10**6, None),
    (lambda cids: [cids[4]], 0, budget("projection bytes")),
])
def test_selection_refusals(navigated, pick, max_bytes, outcome):
    s, messages, cids = navigated
    text = refused(lambda: s.project_selection(json.dumps(messages), pick(cids), max_bytes))
    if outcome is None:
        assert text.startswith("frame integrity: CID is not the content-addressable profile: ")
    else:
        assert text == outcome


def test_a_selection_at_its_size_fits_and_one_byte_less_does_not(navigated):
    s, messages, cids = navigated
    measure = size([messages[4]])
    assert refused(lambda: s.project_selection(json.dumps(messages), [cids[4]], measure - 1)) == budget(
        "projection bytes")
    # The same list again counts as no progress, so the fitting one is another list.
    s.start_turn()
    measured = s.project_selection(json.dumps(messages[4:5]), [cids[4]], measure)
    assert json.loads(measured) == [messages[4]]


def test_a_selection_that_splits_an_exchange_is_a_proposal_error(session):
    messages = EXCHANGES["chat"] + [message("user", "next")]
    cids = [c["cid"] for c in cards(session, messages)["candidates"]]
    # The result (required: the last exchange) without its call, which nothing requires.
    assert refused(lambda: session.project_selection(json.dumps(messages), [cids[2], cids[3]], 10**6)) == (
        "invalid proposal: selection splits a tool exchange")


def test_selected_cids_must_be_a_sequence_of_str(session):
    for bad, text in [("abc", "argument 'selected_cids': Can't extract `str` to `Vec`"),
                      (5, "argument 'selected_cids': 'int' object is not an instance of 'Sequence'"),
                      ([1], "argument 'selected_cids': 'int' object is not an instance of 'str'")]:
        with pytest.raises(TypeError) as caught:
            session.project_selection("[]", bad, 10)
        assert str(caught.value) == text
    assert session.project_selection("[]", (), 10) == "[]"


# --- The bounded re-read ------------------------------------------------------------------------------


@pytest.fixture
def reply():
    s = Session(config(max_slice_bytes=8))
    receipt = json.loads(s.record_rendered_request('{"model":"m"}', "openai", json.dumps([message("user", "hi")])))
    return s, s.record_reply(receipt["id"], "0123456789é".encode())


def test_an_event_reads_page_by_page(reply):
    s, event = reply
    first = s.re_read(event, 0, 8)
    page = json.loads(first)
    assert list(page) == ["bytes", "cid", "complete", "end", "next_offset", "offset", "retrieval", "text",
                          "total_bytes"]
    assert first == compact(page)
    assert page | {"retrieval": None} == {"bytes": list(b"01234567"), "cid": event, "complete": False, "end": 8,
                                          "next_offset": 8, "offset": 0, "retrieval": None, "text": "01234567",
                                          "total_bytes": 12}
    assert CID.decode(page["retrieval"]).codec.name == "dag-cbor"
    # A page that cuts a character in two has no text, only bytes.
    cut = json.loads(s.re_read(event, 8, 3))
    assert (cut["bytes"], cut["text"], cut["next_offset"]) == (list(b"89\xc3"), None, 11)
    last = json.loads(s.re_read(event, 11, 8))
    assert (last["bytes"], last["text"], last["complete"], last["next_offset"]) == ([0xA9], None, True, None)
    empty = json.loads(s.re_read(event, 12, 8))
    assert (empty["bytes"], empty["text"], empty["complete"]) == ([], "", True)
    assert refused(lambda: s.re_read(event, 13, 8)) == "invalid proposal: retrieval offset exceeds material"


@pytest.mark.parametrize("cid, max_bytes, outcome", [
    (MALFORMED_ID, 0, budget("retrieval bounds")),
    (MALFORMED_ID, 9, budget("retrieval bounds")),
    (RAW_ID, 8, "frame integrity: CID is not the content-addressable profile: "),
    (MALFORMED_ID, 8, "frame integrity: invalid CID: "),
])
def test_bounds_come_before_the_identifier(reply, cid, max_bytes, outcome):
    s, _ = reply
    assert refused(lambda: s.re_read(cid, 0, max_bytes)).startswith(outcome)


def test_only_admitted_events_and_packets_are_read(reply):
    s, _ = reply
    assert refused(lambda: s.re_read(s.head(), 0, 8)) == "frame access denied: CID absent from authorized session closure"


def test_a_packet_reads_as_one_text():
    s = Session()
    messages = ['"a"', '"ab"', '"keep"']
    values = [json.loads(m) for m in messages]
    cids = [c["cid"] for c in cards(s, values)["candidates"]]
    packet = frame_of(json.loads(s.project_selection(json.dumps(values), [cids[2]], 10**6)))
    first = json.loads(s.re_read(packet, 0, 5))
    assert (first["text"], first["next_offset"], first["total_bytes"]) == ('["a",', 5, 10)
    second = json.loads(s.re_read(packet, 5, 5))
    assert (second["text"], second["complete"]) == ('"ab"]', True)
    assert refused(lambda: s.re_read(packet, 11, 5)) == "invalid proposal: retrieval offset exceeds packet"


# --- Budgets at their limit and one past it -------------------------------------------------------------


@pytest.mark.parametrize("calls", ["catalog", "project", "mixed"])
def test_navigation_calls_are_shared_and_reset_by_a_turn(calls):
    s = Session(config(max_navigation_calls=2))
    call = {"catalog": lambda: s.catalog("[]", 10), "project": lambda: s.project("[]", 10)}
    order = ["catalog", "project"] if calls == "mixed" else [calls, calls]
    for name in order:
        call[name]()
    assert refused(call[order[0]]) == budget("navigation time or calls")
    s.start_turn()
    call[order[1]]()


@pytest.mark.parametrize("name", ["catalog", "project", "project_selection", "re_read"])
def test_navigation_time_is_charged_at_its_limit_and_refused_past_it(reply, name):
    s, event = reply
    calls = {"catalog": lambda: s.catalog("[]", 10), "project": lambda: s.project("[]", 10),
             "project_selection": lambda: s.project_selection("[]", [], 10),
             "re_read": lambda: s.re_read(event, 0, 8)}
    s.account_navigation_elapsed(30000)  # exactly max_elapsed_ms: still allowed in ...
    # ... and the call's own time takes the total past it, so its result is withheld.
    assert refused(calls[name]) == budget("navigation elapsed time")
    assert refused(calls[name]) == budget("navigation elapsed time")
    s.start_turn()
    calls[name]()


def test_dereferences_and_fetched_bytes_are_bounded_per_turn():
    s = Session(config(max_dereferences=2, max_fetched_bytes=24))
    receipt = json.loads(s.record_rendered_request('{"model":"m"}', "openai", json.dumps([message("user", "hi")])))
    event = s.record_reply(receipt["id"], b"0123456789ab")  # 12 bytes, charged whole per read
    s.re_read(event, 0, 4)
    s.re_read(event, 4, 4)  # 24 bytes fetched: at the limit
    assert refused(lambda: s.re_read(event, 8, 4)) == budget("retrieval bounds")
    s.start_turn()
    s.re_read(event, 8, 4)
    short = Session(config(max_fetched_bytes=12 + 11))
    receipt = json.loads(short.record_rendered_request('{"model":"m"}', "openai", json.dumps([message("user", "hi")])))
    event = short.record_reply(receipt["id"], b"0123456789ab")
    short.re_read(event, 0, 4)
    assert refused(lambda: short.re_read(event, 4, 4)) == budget("retrieval source bytes or dereferences")


@pytest.mark.parametrize("settings, outcome", [
    (dict(max_dereferences=3), "ok"),
    (dict(max_dereferences=2), budget("retrieval dereferences")),
    (dict(max_fetched_bytes=3 * 31), "ok"),
    (dict(max_fetched_bytes=3 * 31 - 1), budget("retrieval source bytes")),
])
def test_a_packet_read_is_bounded_by_its_members(settings, outcome):
    s = Session(config(**settings))
    values = [message("user", "one"), message("user", "two"), message("user", "six"), message("user", "keep")]
    assert all(len(compact(v)) == 31 for v in values[:3])  # each member's whole material
    cids = [c["cid"] for c in cards(s, values)["candidates"]]
    packet = frame_of(json.loads(s.project_selection(json.dumps(values), [cids[3]], 10**6)))
    read = lambda: json.loads(s.re_read(packet, 0, 16384))
    if outcome == "ok":
        assert read()["complete"]
    else:
        assert refused(read) == outcome


# --- Journals of elided and re-read material ------------------------------------------------------------


def test_elided_and_re_read_material_restores_and_verifies_again(run_dir):
    s = Session(directory=str(run_dir))
    messages = conversation(6)
    s.record_messages(json.dumps(messages))
    packet = frame_of(json.loads(s.project(json.dumps(messages), 600)))
    page_text = s.re_read(packet, 0, 100)
    page = json.loads(page_text)
    # A page of the harness's own material quoted back in a tool message: the quoting message is
    # generated material (depth 1) whatever the page was read from, so it transcribes, and again.
    note = s.record_host_message("a note of the host", s.last_message())
    quoted = s.re_read(note, 0, 100)
    quoting = messages + [{"role": "tool", "content": quoted}]
    s.record_messages(json.dumps(quoting))
    head = s.head()
    s.record_messages(json.dumps(quoting))
    assert s.head() != head  # one transcript record, no message admitted again
    head = s.head()
    del s

    restored = Session.restore(str(run_dir), head, "local-session")
    assert json.loads(restored.restored_messages()) == quoting
    assert json.loads(restored.re_read(packet, 0, 100))["bytes"] == page["bytes"]
    # The pages came back with their receipts: one is still an admitted retrieval return.
    restored.start_turn()
    receipt = json.loads(restored.record_rendered_request('{"model":"m"}', "openai", json.dumps(quoting)))
    reply = restored.record_reply(receipt["id"], b"{}")
    call = {"function": {"arguments": {"cid": packet}, "name": "re_read"}, "id": "c0"}
    wire = {"role": "assistant", "content": "", "tool_calls": [
        {"id": "c0", "type": "function", "function": {"name": "re_read", "arguments": json.dumps({"cid": packet})}}]}
    (invocation,) = restored.begin_tool_batch(reply, json.dumps([call]), json.dumps(quoting + [wire]))
    restored.start_tool_call(invocation)
    restored.record_tool_return(invocation, page_text.encode(), "retrieval")
    assert json.loads(restored.tool_call(invocation))["state"] == "returned"
