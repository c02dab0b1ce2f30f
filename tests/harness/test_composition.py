"""A run holding model-driven composition, restored from Python: no method appends composition
records, so a C++ test writes the run as a composing host would (semantic pins, a catalog, its page,
a queued proposal, the proposed event and the decision, then the request bound to the decision's
view), and these tests read its journal with PyPI dag-cbor, restore it, replay the bound request
and go on from where it stopped."""
import gc
import json
import os
import shutil
import subprocess

import blake3
import dag_cbor
import pytest
from multiformats import CID, multihash

from zirm_agent._zirm_agent import harness
from helpers import built_program
from session_helpers import assert_store_files

Session = harness.Session

UNIT_TESTS = built_program("zirm_session_tests")
COMPOSITION_KINDS = {"semantic_pins", "composition_catalog", "composition_page", "composition_queued",
                     "composition_proposed", "composition"}
DIFFERS = "invalid proposal: request differs from accepted composition"


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    if UNIT_TESTS is None:
        pytest.skip("zirm_session_tests is not built (scripts/test.sh builds it before running pytest)")
    directory = tmp_path_factory.mktemp("composed")
    run = subprocess.run(
        [UNIT_TESTS, "--gtest_filter=ComposedJournal.*"],
        env={**os.environ, "ZIRM_COMPOSED_RUN_DIR": str(directory)},
        check=True,
        capture_output=True,
        text=True,
    )
    assert "[  PASSED  ] 1 test." in run.stdout, f"{UNIT_TESTS} lacks the composed journal writer; rebuild it"
    return directory / "run", json.loads((directory / "facts.json").read_text())


@pytest.fixture
def composed(written, tmp_path):
    """A copy of the written run for one test (a restore appends to it), and its facts."""
    run_dir, facts = written
    copy = tmp_path / "run"
    shutil.copytree(run_dir, copy)
    return copy, facts


def text(cid):
    """The identifier's text as the store names its file."""
    return cid if isinstance(cid, str) else cid.encode("base32")


def record(run_dir, cid):
    return dag_cbor.decode((run_dir / f"{text(cid)}.cbor").read_bytes())


def journal_kinds(run_dir, head):
    """The record kinds of the journal from `head` down to its run node, newest first."""
    kinds = []
    node = record(run_dir, head)
    while node["parents"]:
        (kind,) = node["payload"]
        kinds.append(kind)
        node = record(run_dir, node["parents"][0])
    return kinds


def test_the_journal_holds_every_composition_record_and_the_bound_request(composed):
    run_dir, facts = composed
    kinds = journal_kinds(run_dir, facts["head"])
    assert COMPOSITION_KINDS <= set(kinds)
    # The newest records are the bound request and its projection; the decision came just before.
    assert kinds[:3] == ["request", "projection", "composition"]
    head = record(run_dir, facts["head"])
    request = record(run_dir, head["payload"]["request"]["request"])
    assert text(request["composition"]) == facts["decision"]
    decision = record(run_dir, facts["decision"])
    assert decision["outcome"] == "Accepted" and decision["after"] == request["projection"]
    assert decision["bytes"] == len(facts["body"].encode())
    assert len(decision["elisions"]) == 1


def test_a_restored_run_replays_the_composed_request_byte_for_byte(composed):
    run_dir, facts = composed
    s = Session.restore(str(run_dir), facts["head"], "local-session")
    assert s.replay(facts["request"]) == facts["body"].encode()
    assert json.loads(s.restored_messages()) == facts["messages"]
    assert_store_files(run_dir, s)


def test_a_restored_run_goes_on_bound_to_its_composition(composed):
    run_dir, facts = composed
    s = Session.restore(str(run_dir), facts["head"], "local-session")
    with pytest.raises(ValueError) as caught:
        s.record_rendered_request('{"model":"m"}', "openai", json.dumps(facts["messages"][1:]))
    assert str(caught.value) == DIFFERS
    receipt = json.loads(s.record_rendered_request('{"model":"m"}', "openai", json.dumps(facts["messages"])))
    assert receipt["bytes"] == facts["body"]
    request = record(run_dir, receipt["id"])
    assert text(request["composition"]) == facts["decision"]
    s.record_reply(receipt["id"], b'{"choices":[]}')
    head = s.head()
    del s
    gc.collect()

    again = Session.restore(str(run_dir), head, "local-session")
    assert again.replay(receipt["id"]) == facts["body"].encode()
    assert again.replay(facts["request"]) == facts["body"].encode()


def test_a_run_whose_decision_was_altered_is_not_restored(composed):
    run_dir, facts = composed
    path = run_dir / f"{facts['decision']}.cbor"
    decision = dag_cbor.decode(path.read_bytes())
    decision["bytes"] += 1
    path.write_bytes(dag_cbor.encode(decision))
    with pytest.raises(ValueError) as caught:
        Session.restore(str(run_dir), facts["head"], "local-session")
    computed = CID("base32", 1, "dag-cbor", multihash.wrap(blake3.blake3(path.read_bytes()).digest(), "blake3"))
    assert str(caught.value) == (f"frame storage: content verification failed: expected {facts['decision']}, "
                                 f"computed {computed}")


def put(run_dir, value):
    """Stores `value` as a record file under its identifier, as the store names it; returns the CID."""
    data = dag_cbor.encode(value)
    cid = CID("base32", 1, "dag-cbor", multihash.wrap(blake3.blake3(data).digest(), "blake3"))
    (run_dir / f"{text(cid)}.cbor").write_bytes(data)
    return cid


def forge_decision(run_dir, facts, node):
    """The decision node with a decision that claims one byte more than its view renders to."""
    decision = record(run_dir, facts["decision"])
    decision["bytes"] += 1
    return {**node, "payload": {"composition": {"decision": put(run_dir, decision)}}}


def forge_request(run_dir, facts, node):
    """The bound request's node with a request record that no longer names its composition."""
    request = record(run_dir, facts["request"])
    del request["composition"]
    return {**node, "payload": {"request": {"request": put(run_dir, request)}}}


@pytest.mark.parametrize("kind, forge, message", [
    ("composition", forge_decision, "frame integrity: composition candidate or budget was substituted"),
    ("request", forge_request, "frame integrity: request composition binding mismatch"),
], ids=["decision", "request"])
def test_a_forged_record_under_its_own_identifier_is_refused_with_its_reason(composed, kind, forge, message):
    """Each forgery is stored under its true identifier and made the run's head, so the store's
    content check passes and only the verifier's own check can refuse it."""
    run_dir, facts = composed
    node_id = facts["head"]
    while kind not in record(run_dir, node_id)["payload"]:
        node_id = text(record(run_dir, node_id)["parents"][0])
    forged = text(put(run_dir, forge(run_dir, facts, record(run_dir, node_id))))
    (entry,) = (run_dir / "heads").iterdir()
    entry.write_text(forged + "\n")
    with pytest.raises(ValueError) as caught:
        Session.restore(str(run_dir), forged, "local-session")
    assert str(caught.value) == message
