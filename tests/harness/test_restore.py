"""Restoring a run from its directory: continuing where the dropped writer stopped, the refusals,
one writer at a time across processes, and what a crash, tampering or leftovers do to a journal."""
import gc
import json
import os
import random
import shutil
import subprocess
import sys
import textwrap
import time

import dag_cbor
import pytest
from multiformats import CID

from zirm_agent._zirm_agent import harness
from helpers import raw_id
from session_helpers import ABORTED, RAW_ID, config, message

Session = harness.Session

AUTHORITY = "local-session"
UNSUPPORTED = "frame access denied: unsupported schema, authority, or hermetic resume"
CONVERSATION = json.dumps([message("system", "rules"), message("user", "find it")])


def scaled(name, default):
    """A size of the reliability tests: `default` here, larger when `name` is set in the environment
    (scripts/reliability.sh runs the long versions this way). Never below the default, so a stray
    setting cannot make the CI run weaker than it is."""
    return max(default, int(os.environ.get(name, default)))


def conflict(run_id):
    return f"run writer conflict: run {run_id} already has a writer; release its session before resuming"


def head_entry(run_dir, run_id):
    return (run_dir / "heads" / run_id).read_text().strip()


def journal_node(run_dir, node_id):
    return dag_cbor.decode((run_dir / f"{node_id}.cbor").read_bytes())


def child(script, *args, **popen):
    """A fresh interpreter running `script` with `args` in sys.argv[1:]."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


def run_child(script, *args):
    proc = child(script, *args)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    return out


def left_behind(run_dir, config_json="{}", conversation=CONVERSATION):
    """A dropped writer's run: a conversation, a recorded request and a reply without a verdict."""
    s = Session(config_json, str(run_dir))
    s.record_messages(conversation)
    receipt = json.loads(s.record_rendered_request('{"model":"m"}', "openai", conversation))
    reply = s.record_reply(receipt["id"], b'{"choices":[]}')
    facts = {"run": s.run_id(), "head": s.head(), "reply": reply, "receipt": receipt,
             "pending": s.pending_replies(), "messages": s.restored_messages(), "config": s.config()}
    del s
    gc.collect()
    return facts


# --- Continuing a run ---------------------------------------------------------------------------------

RESTORE_AND_CONTINUE = """
    import json, sys
    from zirm_agent._zirm_agent import harness; Session = harness.Session
    directory, head, request, reply = sys.argv[1:]
    s = Session.restore(directory, head, "local-session")
    facts = {"run": s.run_id(), "restored": s.head(), "pending": s.pending_replies(),
             "messages": s.restored_messages(), "config": s.config(), "replay": s.replay(request).decode()}
    s.record_verdict(reply, "answer")
    facts["head"] = s.head()
    print(json.dumps(facts))
"""


def test_a_fresh_process_restores_and_continues_the_run(run_dir):
    left = left_behind(run_dir)
    got = json.loads(run_child(RESTORE_AND_CONTINUE, run_dir, left["head"], left["receipt"]["id"], left["reply"]))
    assert (got["run"], got["pending"], got["messages"], got["config"]) == (
        left["run"], left["pending"], left["messages"], left["config"])
    assert got["replay"] == left["receipt"]["bytes"]
    # The restore recorded itself right after the head it started from.
    assert journal_node(run_dir, got["restored"]) == {
        "payload": {"resume": {"starting": CID.decode(left["head"]), "authority": AUTHORITY}},
        "parents": [CID.decode(left["head"])],
    }
    assert head_entry(run_dir, left["run"]) == got["head"]

    # And the run goes on here, from the head the other process left.
    s = Session.restore(str(run_dir), got["head"], AUTHORITY)
    assert s.pending_replies() == []
    assert s.replay(left["receipt"]["id"]) == left["receipt"]["bytes"].encode()
    s.record_host_message("next", s.last_message())
    assert head_entry(run_dir, left["run"]) == s.head()


def test_restore_with_the_recorded_settings(run_dir):
    s = Session(config(max_retries=0, auxiliary={"k": [1, 2.5]}), str(run_dir))
    head, settings = s.head(), s.config()
    del s
    restored = Session.restore_with_config(str(run_dir), head, settings)
    assert restored.config() == settings
    assert journal_node(run_dir, restored.head())["parents"] == [CID.decode(head)]


# --- A full journal ----------------------------------------------------------------------------------

JOURNAL_FULL = "harness budget exhausted: session journal"


def six_nodes(run_dir, max_history_nodes):
    """A dropped writer's run of six journal nodes: the run node, a one-message conversation (its
    observation and transcript), a rendered request (projection and request) and its reply, still
    waiting for a verdict."""
    return left_behind(run_dir, config(max_history_nodes=max_history_nodes),
                       json.dumps([message("user", "find it")]))


@pytest.mark.parametrize("reopen", [
    lambda d, left: Session.restore(d, left["head"], AUTHORITY),
    lambda d, left: Session.restore_with_config(d, left["head"], left["config"]),
], ids=["restore", "restore_with_config"])
def test_a_full_journal_reopens_as_it_stands_to_be_read(run_dir, reopen):
    left = six_nodes(run_dir, max_history_nodes=6)
    s = reopen(str(run_dir), left)
    # No resume record fits, so none is written: the run is where its writer left it.
    assert s.head() == left["head"] == head_entry(run_dir, left["run"])
    assert (s.run_id(), s.pending_replies(), s.restored_messages(), s.config()) == (
        left["run"], left["pending"], left["messages"], left["config"])
    assert s.replay(left["receipt"]["id"]) == left["receipt"]["bytes"].encode()
    # Appending is refused as in any full journal, and then for good.
    with pytest.raises(ValueError) as caught:
        s.record_verdict(left["reply"], "answer")
    assert str(caught.value) == JOURNAL_FULL
    with pytest.raises(ValueError) as caught:
        s.record_host_message("more", s.last_message())
    assert str(caught.value) == ABORTED
    assert head_entry(run_dir, left["run"]) == left["head"]
    del s
    gc.collect()
    assert Session.restore(str(run_dir), left["head"], AUTHORITY).head() == left["head"]


def test_a_journal_with_room_for_one_more_node_records_its_restore(run_dir):
    left = six_nodes(run_dir, max_history_nodes=7)
    s = Session.restore(str(run_dir), left["head"], AUTHORITY)
    assert journal_node(run_dir, s.head()) == {
        "payload": {"resume": {"starting": CID.decode(left["head"]), "authority": AUTHORITY}},
        "parents": [CID.decode(left["head"])],
    }
    assert head_entry(run_dir, left["run"]) == s.head()
    with pytest.raises(ValueError) as caught:
        s.record_verdict(left["reply"], "answer")
    assert str(caught.value) == JOURNAL_FULL
    resumed = s.head()
    del s
    gc.collect()
    # Now full: the next restore appends nothing more.
    assert Session.restore(str(run_dir), resumed, AUTHORITY).head() == resumed


# --- Refusals -----------------------------------------------------------------------------------------

UNKNOWN = "bafyr4iaiw6mrbxgdhrbnlq7yrayd5zfeg7fv6edc6vtdlbeihw5ndvkvjq"


@pytest.mark.parametrize("call, message", [
    (lambda d, h: Session.restore(d, UNKNOWN, AUTHORITY), f"frame storage: node not found: {UNKNOWN}"),
    (lambda d, h: Session.restore(d, h, "local-session "), UNSUPPORTED),
    (lambda d, h: Session.restore_with_config(d, h, config(authority="other")), UNSUPPORTED),
    (lambda d, h: Session.restore_with_config(d, h, config(max_retries=3)),
     "frame access denied: resume settings differ from the recorded run contract"),
    (lambda d, h: Session.restore_with_config(d, h, config(max_history_nodes=2)),
     "frame integrity: cyclic or oversized journal"),
    (lambda d, h: Session.restore_with_config(d, h, config(max_slice_bytes=0)),
     "frame access denied: authority and all hard budgets must be nonempty"),
    (lambda d, h: Session.restore_with_config(d, h, "{"), "EOF while parsing an object at line 1 column 1"),
    (lambda d, h: Session.restore(d, RAW_ID, AUTHORITY), None),
])
def test_refusals_name_their_reason_and_leave_the_run_restorable(run_dir, call, message):
    left = left_behind(run_dir)
    with pytest.raises(ValueError) as caught:
        call(str(run_dir), left["head"])
    if message is None:  # the head's own parse error, whatever the codec words it as
        assert "CID" in str(caught.value)
    else:
        assert str(caught.value) == message
    assert head_entry(run_dir, left["run"]) == left["head"]
    Session.restore(str(run_dir), left["head"], AUTHORITY)


def test_argument_errors_name_the_argument(run_dir):
    with pytest.raises(TypeError, match="argument 'head'"):
        Session.restore(str(run_dir), 1, AUTHORITY)
    with pytest.raises(TypeError) as caught:
        Session.restore(str(run_dir), UNKNOWN)
    assert str(caught.value) == "Session.restore() missing 1 required positional argument: 'authority'"


def test_an_older_head_is_refused_once_the_run_moved_on(run_dir):
    left = left_behind(run_dir)
    with pytest.raises(ValueError) as caught:
        Session.restore(str(run_dir), left["run"], AUTHORITY)
    assert str(caught.value) == (
        f"run writer conflict: run {left['run']} expected head {left['run']}, current head {left['head']}; "
        "resume the current locator or create a new run explicitly")


@pytest.mark.parametrize("restore", [
    lambda d: Session.restore(d, UNKNOWN, AUTHORITY),
    lambda d: Session.restore_with_config(d, UNKNOWN, "{}"),
], ids=["restore", "restore_with_config"])
def test_a_missing_directory_is_opened_as_the_constructor_opens_it(tmp_path, restore):
    # Made with its parents, then found to hold no such head; nothing is written into it.
    missing = tmp_path / "absent" / "runs"
    with pytest.raises(ValueError) as caught:
        restore(str(missing))
    assert str(caught.value) == f"frame storage: node not found: {UNKNOWN}"
    assert missing.is_dir() and list(missing.iterdir()) == []


# --- Storage failures --------------------------------------------------------------------------------


def resume_node_id(head):
    """The identifier of the resume record a restore from `head` appends, computed apart from the
    library (dag-cbor, multiformats and blake3 from PyPI)."""
    import blake3
    from multiformats import multihash

    node = {"payload": {"resume": {"starting": CID.decode(head), "authority": AUTHORITY}},
            "parents": [CID.decode(head)]}
    digest = blake3.blake3(dag_cbor.encode(node)).digest()
    return str(CID("base32", 1, "dag-cbor", multihash.wrap(digest, "blake3")))


@pytest.mark.parametrize("block, reason", [
    (lambda path: path.mkdir(), "record is not a regular file"),
    (lambda path: path.write_bytes(b"other bytes"), "occupied content address contains different bytes"),
], ids=["directory", "other bytes"])
def test_a_failed_record_write_reads_with_one_storage_prefix(run_dir, block, reason):
    run, head = small_journal(run_dir)
    resume = resume_node_id(head)
    target = os.path.join(os.path.realpath(run_dir), f"{resume}.cbor")
    block(run_dir / f"{resume}.cbor")
    with pytest.raises(ValueError) as caught:
        Session.restore(str(run_dir), head, AUTHORITY)
    assert str(caught.value) == f"frame storage: Insert: {target}: {reason}"
    assert head_entry(run_dir, run) == head


def test_failed_reads_and_raw_writes_read_with_one_storage_prefix(run_dir):
    run, head = small_journal(run_dir)
    node = run_dir / f"{head}.cbor"
    saved = node.read_bytes()
    node.unlink()
    node.mkdir()
    with pytest.raises(ValueError) as caught:
        Session.restore(str(run_dir), head, AUTHORITY)
    assert str(caught.value) == "frame storage: Get: record is not a regular file"
    node.rmdir()
    node.write_bytes(saved)

    # Raw material goes to its own file, outside the record store's insert.
    s = Session.restore(str(run_dir), head, AUTHORITY)
    (run_dir / RAW_NOTE).mkdir()
    with pytest.raises(ValueError) as caught:
        s.record_intervention(NOTE, s.last_message())
    assert str(caught.value) == f"frame storage: {os.path.join(os.path.realpath(run_dir), RAW_NOTE)}: " \
                                "record is not a regular file"


NOTE = "a note whose material file is in the way"
RAW_NOTE = raw_id(NOTE.encode())


# --- One writer at a time -----------------------------------------------------------------------------


def test_a_second_restore_in_this_process_is_refused_while_the_first_lives(run_dir):
    left = left_behind(run_dir)
    first = Session.restore(str(run_dir), left["head"], AUTHORITY)
    with pytest.raises(ValueError) as caught:
        Session.restore(str(run_dir), first.head(), AUTHORITY)
    assert str(caught.value) == conflict(left["run"])
    head = first.head()
    del first
    gc.collect()
    assert Session.restore(str(run_dir), head, AUTHORITY).run_id() == left["run"]


HOLD_THE_RUN = """
    import sys
    from zirm_agent._zirm_agent import harness; Session = harness.Session
    s = Session.restore(sys.argv[1], sys.argv[2], "local-session")
    print(s.head(), flush=True)
    sys.stdin.readline()
"""

TRY_THE_RUN = """
    import sys
    from zirm_agent._zirm_agent import harness; Session = harness.Session
    try:
        Session.restore(sys.argv[1], sys.argv[2], "local-session")
        print("restored")
    except ValueError as e:
        print(e)
"""


def test_a_second_process_opening_a_live_run_is_refused(run_dir):
    # The writer that created the run is alive here: another process may not take the run.
    s = Session(directory=str(run_dir))
    assert run_child(TRY_THE_RUN, run_dir, s.head()).strip() == conflict(s.run_id())
    run, head = s.run_id(), s.head()
    del s
    gc.collect()

    # Nor may this process take it while another process holds it, until that one is gone.
    holder = child(HOLD_THE_RUN, run_dir, head, stdin=subprocess.PIPE)
    try:
        held = holder.stdout.readline().strip()
        assert held, holder.stderr.read()
        with pytest.raises(ValueError) as caught:
            Session.restore(str(run_dir), held, AUTHORITY)
        assert str(caught.value) == conflict(run)
    finally:
        holder.communicate("\n", timeout=60)
    assert Session.restore(str(run_dir), held, AUTHORITY).run_id() == run


# --- Reliability --------------------------------------------------------------------------------------

APPEND_UNTIL_KILLED = """
    import json, sys
    from zirm_agent._zirm_agent import harness; Session = harness.Session
    s = Session(directory=sys.argv[1])
    s.record_messages(json.dumps([{"role": "user", "content": "go"}]))
    parent = s.last_message()
    print(s.run_id(), s.head(), flush=True)
    i = 0
    while True:
        s.record_intervention(f"note {i}", parent)  # one journal record per call
        print(s.head(), flush=True)
        i += 1
"""


def test_a_writer_killed_at_any_moment_loses_nothing_it_reported(tmp_path):
    rng = random.Random(5)
    rounds = scaled("ZIRM_CRASH_ROUNDS", 50)
    for n in range(rounds):
        run_dir = tmp_path / f"run{n}"
        proc = child(APPEND_UNTIL_KILLED, run_dir)
        first = proc.stdout.readline().split()
        assert len(first) == 2, proc.stderr.read()
        run, reported = first
        time.sleep(rng.uniform(0, 0.03))
        proc.kill()
        # The rest is read through the file readline used: communicate() would read the pipe's
        # descriptor and miss the lines readline had already buffered.
        out = proc.stdout.read()
        proc.wait(timeout=60)
        proc.stdout.close()
        proc.stderr.close()
        # Only whole lines were reported; a line cut by the kill was never told.
        lines = out.split("\n")[:-1]
        if lines:
            reported = lines[-1]
        head = head_entry(run_dir, run)
        s = Session.restore(str(run_dir), head, AUTHORITY)
        if head != reported:
            assert journal_node(run_dir, head)["parents"] == [CID.decode(reported)], n
        assert journal_node(run_dir, s.head())["payload"]["resume"]["starting"] == CID.decode(head)
        del s


SECOND_WRITER = """
    import os, sys
    from zirm_agent._zirm_agent import harness; Session = harness.Session
    directory, run, parent = sys.argv[1:]
    entry = os.path.join(directory, "heads", run)
    for _ in range(200):
        try:
            s = Session.restore(directory, open(entry).read().strip(), "local-session")
        except ValueError:
            continue  # the first writer moved the entry meanwhile
        print(s.head(), flush=True)
        for i in range(3):
            try:
                s.record_intervention(f"theirs {i}", parent)
            except ValueError:
                break
            print(s.head(), flush=True)
        break
"""


def chain_from(run_dir, head):
    """The journal nodes from `head` back to the run node."""
    nodes = set()
    while head is not None:
        nodes.add(head)
        parents = journal_node(run_dir, head)["parents"]
        head = parents[0].encode("base32") if parents else None
    return nodes


def test_two_writers_past_the_run_lock_lose_nothing_either_was_told(tmp_path):
    # With locks/ removed a second process restores the run while the first goes on appending:
    # only the head entry stands between them, and whichever loses a race for it must be refused.
    for n in range(3):
        run_dir = tmp_path / f"run{n}"
        first = Session(directory=str(run_dir))
        first.record_messages(json.dumps([message("user", "go")]))
        run, parent = first.run_id(), first.last_message()
        reported = [first.head()]
        shutil.rmtree(run_dir / "locks")
        second = child(SECOND_WRITER, run_dir, run, parent)
        for i in range(30):
            try:
                first.record_intervention(f"mine {i}", parent)
            except ValueError as refused:
                assert str(refused).startswith(f"run writer conflict: run {run} expected head "), refused
                break
            reported.append(first.head())
        out, err = second.communicate(timeout=60)
        assert second.returncode == 0, err
        reported += out.split()
        missing = set(reported) - chain_from(run_dir, head_entry(run_dir, run))
        assert not missing, n
        del first


def small_journal(run_dir, turns=0):
    """A run holding a conversation, followed by `turns` whole turns (a rendered request, its
    reply, verdict and outcome, a host message and an intervention), so that every record kind a
    turn writes is tampered with once the journal grows past the bare conversation."""
    s = Session(directory=str(run_dir))
    conversation = json.dumps([message("user", "hi")])
    s.record_messages(conversation)
    for i in range(turns):
        s.start_turn()
        receipt = json.loads(s.record_rendered_request('{"model":"m"}', "openai", conversation))
        reply = s.record_reply(receipt["id"], b'{"choices":[]}')
        s.record_verdict(reply, "answer")
        s.record_outcome(reply, "deliver", f"answer {i}")
        s.record_host_message(f"host {i}", s.last_message())
        s.record_intervention(f"note {i}", s.last_message())
    run, head = s.run_id(), s.head()
    del s
    gc.collect()
    return run, head


TAMPER = """
    import itertools, json, os, signal, sys
    from zirm_agent._zirm_agent import harness; Session = harness.Session
    directory, head = sys.argv[1:]
    files = sorted(os.path.join(directory, f) for f in os.listdir(directory)
                   if os.path.isfile(os.path.join(directory, f)))
    accepted, attempts = [], 0

    def attempt(what):
        global attempts
        attempts += 1
        # A restore that hangs is killed by the alarm's default action, however large the journal.
        signal.alarm(20)
        try:
            Session.restore(directory, head, "local-session")
            accepted.append(what)
        except ValueError:
            pass
        signal.alarm(0)

    def rewrite(path, data):
        os.chmod(path, 0o644)
        with open(path, "wb") as f:
            f.write(data)

    for path in files:
        original = open(path, "rb").read()
        for i in range(len(original)):
            rewrite(path, original[:i] + bytes([original[i] ^ 0x20]) + original[i + 1:])
            attempt(f"flip {path} {i}")
            rewrite(path, original[:i])
            attempt(f"truncate {path} {i}")
        rewrite(path, original)
    for a, b in itertools.combinations(files, 2):
        da, db = open(a, "rb").read(), open(b, "rb").read()
        rewrite(a, db)
        rewrite(b, da)
        attempt(f"swap {a} {b}")
        rewrite(a, da)
        rewrite(b, db)
    print(json.dumps({"attempts": attempts, "accepted": accepted}))
"""


def test_every_tampered_journal_is_refused_without_a_crash_or_a_hang(run_dir):
    turns = scaled("ZIRM_TAMPER_TURNS", 0)
    run, head = small_journal(run_dir, turns)
    proc = child(TAMPER, run_dir, head)
    # Every byte of every file is tampered with and each attempt reads the whole journal, so the
    # whole run grows with the square of the journal's size; a single hung attempt is caught
    # sooner by the child's own alarm.
    out, err = proc.communicate(timeout=120 * (1 + turns) ** 2)
    assert proc.returncode == 0, err
    result = json.loads(out)
    assert result["accepted"] == []
    assert result["attempts"] > 500
    # Every file was put back, so the journal is whole again.
    assert Session.restore(str(run_dir), head, AUTHORITY).run_id() == run


def test_leftover_temporary_files_are_ignored(run_dir):
    run, head = small_journal(run_dir)
    leftovers = [run_dir / ".tmpAbC123", run_dir / "heads" / ".tmpXyZ789"]
    for path in leftovers:
        path.write_bytes((run_dir / f"{head}.cbor").read_bytes()[:5])
    s = Session.restore(str(run_dir), head, AUTHORITY)
    assert journal_node(run_dir, s.head())["parents"] == [CID.decode(head)]
    assert all(path.read_bytes() for path in leftovers)


# --- Settings at the depth limit ----------------------------------------------------------------------


def nested(depth):
    return "[" * depth + "0" + "]" * depth


def test_settings_as_deep_as_a_run_records_them_restore(run_dir):
    settings = '{"auxiliary":' + nested(123) + "}"
    s = Session(settings, str(run_dir))
    head = s.head()
    del s
    assert json.loads(run_child("""
        import sys
        from zirm_agent._zirm_agent import harness; Session = harness.Session
        print(Session.restore_with_config(sys.argv[1], sys.argv[2], sys.argv[3]).config())
    """, run_dir, head, settings))["auxiliary"] == json.loads(nested(123))


@pytest.mark.parametrize("depth, message", [
    (124, "recursion limit exceeded at line 1 column 137"),
    (126, "recursion limit exceeded at line 1 column 137"),
])
def test_deeper_settings_are_refused_before_the_run_is_created(run_dir, depth, message):
    with pytest.raises(ValueError) as caught:
        Session('{"auxiliary":' + nested(depth) + "}", str(run_dir))
    assert str(caught.value) == message
    assert not (run_dir / "heads").exists()


# --- Links inside the store directory -----------------------------------------------------------------


def linked_store(run_dir, outside, what):
    """A journal whose store directory holds a link planted where the store keeps `what`; returns
    the head to restore and the message the refusal must read."""
    run, head = small_journal(run_dir)
    store = os.path.realpath(run_dir)
    if what in ("locks", "heads"):
        saved = run_dir / f"saved-{what}"
        if (run_dir / what).exists():
            (run_dir / what).rename(saved)
        (run_dir / what).symlink_to(outside, target_is_directory=True)
        return head, f"frame storage: {store}/{what} is a symbolic link, not a directory of this store"
    if what == "lock file":
        (run_dir / "locks" / run).unlink()
        (run_dir / "locks" / run).symlink_to(outside / "created-by-the-lock")
        return head, f"frame storage: {store}/locks/{run} is a symbolic link, not a file of this store"
    if what == "head entry":
        (outside / "head").write_text(head + "\n")
        (run_dir / "heads" / run).unlink()
        (run_dir / "heads" / run).symlink_to(outside / "head")
        return head, "frame storage: record is not a regular file"
    assert what == "record"
    node = run_dir / f"{head}.cbor"
    (outside / "node").write_bytes(node.read_bytes())
    node.unlink()
    node.symlink_to(outside / "node")
    return head, "frame storage: Get: record is not a regular file"


@pytest.mark.parametrize("what", ["locks", "heads", "lock file", "head entry", "record"])
def test_links_inside_the_store_are_refused_and_nothing_is_made_at_their_target(tmp_path, run_dir, what):
    outside = tmp_path / "outside"
    outside.mkdir()
    head, refusal = linked_store(run_dir, outside, what)
    before = sorted(os.listdir(outside))
    with pytest.raises(ValueError) as caught:
        Session.restore(str(run_dir), head, AUTHORITY)
    assert str(caught.value) == refusal
    assert sorted(os.listdir(outside)) == before
    if what in ("locks", "heads"):
        # A new run in that store is refused alike.
        with pytest.raises(ValueError) as caught:
            Session(directory=str(run_dir))
        assert str(caught.value) == refusal
        assert sorted(os.listdir(outside)) == before
