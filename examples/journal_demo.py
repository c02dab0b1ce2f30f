"""Records one conversation turn in a journal directory with zirm_agent and replays it.

A session is created in a fresh directory; the host records the request it is about to send (as
an OpenAI chat-completions body rendered from the conversation), the model's reply, a verdict on
the reply and the turn's outcome. Every step is verified before the run's head moves; the request
can then be replayed byte for byte from the journal, and every record file is named by the
identifier of its bytes.
"""
import json
import os
import tempfile

from zirm_agent._zirm_agent import frame, harness

directory = os.path.join(tempfile.mkdtemp(prefix="zirm-journal-"), "run")
session = harness.Session('{"max_history_nodes": 1000}', directory)
print("run            ", session.run_id())

session.start_turn()
conversation = [
    {"role": "system", "content": "You are a careful coding agent."},
    {"role": "user", "content": "Rename parse_config to load_config everywhere."},
]
receipt = json.loads(session.record_rendered_request(json.dumps({"model": "local"}), "openai",
                                                     json.dumps(conversation)))
print("request        ", receipt["id"])
print("request bytes  ", receipt["bytes"])

reply = session.record_reply(receipt["id"], b"Renamed 3 call sites and the definition.")
print("reply event    ", reply, "pending:", session.pending_replies() == [reply])
session.record_verdict(reply, "answer")
session.record_outcome(reply, "deliver", "Renamed 3 call sites and the definition.")
print("head           ", session.head())

assert session.replay(receipt["id"]) == receipt["bytes"].encode()
print("replayed the request byte for byte")

records = [name for name in os.listdir(directory) if name.endswith(".cbor")]
for name in records:
    with open(os.path.join(directory, name), "rb") as f:
        assert frame.canonical_id(f.read()) + ".cbor" == name
print(f"{len(records)} record files, each named by the identifier of its bytes")
with open(session.checkpoint_path()) as f:
    print("heads entry    ", f.read().strip() == session.head())
