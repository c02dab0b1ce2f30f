"""One agent turn with a tool call, recorded in a journal directory, then restored and replayed.

The model is played by canned replies (no server is needed): it asks for two tool calls, one that
writes a file and one that the host declines to run. The host records each step before it acts:
the request it sends (the receipt's bytes are what goes on the wire), the reply, the tool batch,
the call's start, its return and its delivery, a host-authored result for the declined call, and
the final answer with its verdict and outcome. The workspace is a scratch git repository; the
change the tool made is captured as a diff. The session is then dropped, which releases the run's
writer lock, and the run is restored from the head its directory names and the authority it was
recorded under; the first request replays byte for byte.

Run: python examples/agent_loop.py
"""
import json
import os
import subprocess
import tempfile

from zirm_agent._zirm_agent import acp_worker, harness, tools

FORMAT = "openai"  # the provider format every request of this run is rendered for
TEMPLATE = json.dumps({"model": "local-model", "temperature": 0})

scratch = tempfile.mkdtemp(prefix="zirm-agent-loop-")
workspace = os.path.join(scratch, "workspace")
journal = os.path.join(scratch, "journal")

# A workspace under git, with one committed file.
os.makedirs(workspace)
git = ["git", "-C", workspace, "-c", "user.name=demo", "-c", "user.email=demo@example.invalid"]
subprocess.run(git + ["init", "-q"], check=True)
with open(os.path.join(workspace, "greet.py"), "w") as f:
    f.write('print("hello")\n')
subprocess.run(git + ["add", "greet.py"], check=True)
subprocess.run(git + ["commit", "-q", "-m", "start"], check=True)

session = harness.Session(json.dumps({"authority": "agent-loop-demo"}), journal)
authority = json.loads(session.config())["authority"]
print("journal:", journal)
print("run:", session.run_id())

conversation = [
    {"role": "system", "content": "You are a coding agent. Use the tools to change files."},
    {"role": "user", "content": "Make greet.py greet the world, and tell me what you changed."},
]

# --- The request, and the model's reply asking for tools ------------------------------------------
session.start_turn()
session.record_messages(json.dumps(conversation))  # keeps the journal linear over many turns
first = json.loads(session.record_rendered_request(TEMPLATE, FORMAT, json.dumps(conversation)))
wire_bytes = first["bytes"].encode()  # send exactly these bytes to the provider
print("request:", first["id"], f"({len(wire_bytes)} bytes)")

# What the provider answered: one assistant message with two tool calls.
assistant = {
    "role": "assistant",
    "content": "",
    "tool_calls": [
        {"id": "call_1", "type": "function",
         "function": {"name": "write_file",
                      "arguments": json.dumps({"path": "greet.py", "text": 'print("hello, world")\n'})}},
        {"id": "call_2", "type": "function",
         "function": {"name": "run_shell", "arguments": json.dumps({"command": "rm -rf /"})}},
    ],
}
reply = session.record_reply(first["id"], json.dumps({"choices": [{"message": assistant}]}).encode())


def normalized(call):
    """A chat tool call in the shape begin_tool_batch admits: arguments as an object, the call's id."""
    arguments = json.loads(call["function"]["arguments"])
    return {"function": {"arguments": arguments, "name": call["function"]["name"]}, "id": call["id"]}


calls = [normalized(c) for c in assistant["tool_calls"]]
conversation.append(assistant)
invocations = session.begin_tool_batch(reply, json.dumps(calls), json.dumps(conversation))
print("tool batch:", len(invocations), "calls")

# --- The first call runs: start, return, deliver -----------------------------------------------
write_call = invocations[0]
session.start_tool_call(write_call)  # checks this process still owns the run before acting
arguments = calls[0]["function"]["arguments"]
written = tools.apply_whole_files(workspace, {arguments["path"]: arguments["text"]})
output = f"wrote {', '.join(written)}"
session.record_tool_return(write_call, output.encode(), "observed")
result = {"role": "tool", "tool_call_id": "call_1", "content": output}
session.record_tool_delivery(write_call, json.dumps(result))
conversation.append(result)

# --- The second call is declined by the host: resolved with a substitute, never started -----------
declined = {"role": "tool", "tool_call_id": "call_2", "content": "The host declined to run this command."}
session.resolve_tool_call(invocations[1], json.dumps(declined))
conversation.append(declined)
states = [json.loads(session.tool_call(i))["state"] for i in invocations]
print("call states:", " ".join(states))

# --- The workspace's change ---------------------------------------------------------------------
diff = acp_worker.capture_diff(workspace)
print("diff:", " | ".join(line for line in diff.splitlines() if line[:1] in "+-" and line[:3] not in ("+++", "---")))

# --- The next request carries the tool results; the model answers -------------------------------
session.start_turn()
session.record_messages(json.dumps(conversation))
second = json.loads(session.record_rendered_request(TEMPLATE, FORMAT, json.dumps(conversation)))
answer = "greet.py now prints hello, world. I did not run the shell command."
final = session.record_reply(second["id"], answer.encode())
session.record_model_message(final, answer)
session.record_verdict(final, "answer")
session.record_outcome(final, "deliver", answer)
print("pending replies:", len(session.pending_replies()))

# --- Restore: drop the session (its lock goes with it), find the head, reopen the run -----------
run_id = session.run_id()
del session
with open(os.path.join(journal, "heads", run_id)) as f:
    head = f.read().strip()
restored = harness.Session.restore(journal, head, authority)
assert restored.run_id() == run_id
assert restored.replay(first["id"]) == wire_bytes
print("restored: replayed the first request byte for byte")
messages = json.loads(restored.restored_messages())
print("restored roles:", " ".join(m["role"] for m in messages))
assert messages[-1] == {"content": answer, "role": "assistant"}
print("ok")
