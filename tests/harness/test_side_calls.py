"""Navigation and adjudication exchanges: journaled beside the conversation, never pending, and
their failures kept as a JSON text."""
import json

import pytest

from helpers import ROOT, raw_id
from session_helpers import MALFORMED_ID, message

NO_REQUEST = "frame integrity: navigation reply has no recorded request"


@pytest.fixture
def replied(disk_session):
    """A directory session with one pending model reply."""
    s = disk_session
    s.start_turn()
    receipt = json.loads(s.record_rendered_request('{"model":"m"}', "openai", json.dumps([message("user", "hi")])))
    return s, s.record_reply(receipt["id"], b"model output")


def catalog(*cids):
    return json.dumps({"candidates": [{"cid": c} for c in cids], "max_bytes": 10})


def test_navigation_exchange(replied, run_dir):
    s, reply = replied
    request = s.record_navigation_request(catalog(reply, reply), "which items matter?")
    head = s.head()
    assert s.record_navigation_reply(request, "the first") is None
    assert s.record_navigation_failure(request, 'timed "out"\n') is None
    assert s.record_adjudication_reply(request, "one request, either name") is None
    assert s.head() != head
    assert s.pending_replies() == [reply]  # side answers never become pending replies
    # The failure is kept as the compact JSON object, its text escaped rather than refused.
    assert (run_dir / raw_id(b'{"failure":"timed \\"out\\"\\n"}')).exists()
    assert (run_dir / raw_id(b"which items matter?")).exists()


def test_adjudication_exchange_does_not_adjudicate(replied):
    s, reply = replied
    request = s.record_adjudication_request(reply, "answer, narration or question?")
    assert s.record_adjudication_failure(request, "no answer") is None
    assert s.record_navigation_reply(request, "answer") is None
    assert s.pending_replies() == [reply]
    s.record_verdict(reply, "answer")
    with pytest.raises(ValueError) as caught:
        s.record_adjudication_request(reply, "again?")
    assert str(caught.value) == "frame integrity: adjudication requires an unadjudicated reply"


@pytest.mark.parametrize("call, text", [
    (lambda s, r: s.record_navigation_request("{}", "p"), "frame integrity: catalog has no candidate array"),
    (lambda s, r: s.record_navigation_request("[]", "p"), "frame integrity: catalog has no candidate array"),
    (lambda s, r: s.record_navigation_request('{"candidates":[{}]}', "p"), "frame integrity: catalog card has no CID"),
    (lambda s, r: s.record_navigation_request(catalog(MALFORMED_ID), "p"), "frame integrity: invalid CID: "),
    (lambda s, r: s.record_navigation_request(catalog(s.record_host_message("x", r)), "p"),
     "frame access denied: harness or generated material is not relevance evidence"),
    (lambda s, r: s.record_navigation_request("{", "p"), "EOF while parsing an object at line 1 column 1"),
    (lambda s, r: s.record_adjudication_request(ROOT, "p"), "frame integrity: adjudication requires an unadjudicated reply"),
    (lambda s, r: s.record_navigation_reply(ROOT, "x"), NO_REQUEST),
    (lambda s, r: s.record_navigation_failure(r, "x"), NO_REQUEST),  # a reply is no side request
    (lambda s, r: s.record_adjudication_reply(ROOT, "x"), NO_REQUEST),
    (lambda s, r: s.record_adjudication_failure(ROOT, "x"), NO_REQUEST),
    (lambda s, r: s.record_navigation_reply(MALFORMED_ID, "x"), "invalid CID: "),
])
def test_side_call_refusals(replied, call, text):
    s, reply = replied
    with pytest.raises(ValueError) as caught:
        call(s, reply)
    if text.endswith(": "):
        assert str(caught.value).startswith(text)
    else:
        assert str(caught.value) == text
    s.ensure_writer()  # refusals leave the run usable


def test_answer_methods_name_their_text_argument(session):
    with pytest.raises(TypeError) as caught:
        session.record_navigation_failure(request=ROOT, reply="x")
    assert str(caught.value) == "Session.record_navigation_failure() got an unexpected keyword argument 'reply'"
    with pytest.raises(TypeError) as caught:
        session.record_adjudication_reply(ROOT, reply=1)
    assert str(caught.value) == "argument 'reply': 'int' object is not an instance of 'str'"
