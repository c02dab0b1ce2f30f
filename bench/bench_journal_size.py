"""The journal of a long tool-heavy run, on disk: what a directory session holds after 100, 200, 300
and 400 turns of an openai-format agent loop, on three roads.

Each turn records the conversation (`record_messages`), records the request, and the model answers
with one tool call (a short text and a `read_file` call); the host runs it, records its return (a
2,000-byte file) and delivers it. So the conversation grows by two messages and about 2.4 KB of
JSON a turn, and the last request of 400 turns carries 802 messages.

- `whole`: every request carries the whole conversation. Each request keeps its rendered body (the
  bytes `replay` gives back) and a projection listing every message it carries, so the bytes a turn
  adds grow with the conversation and the journal with turns x history.
- `carried`: every request carries `project(conversation, budget)`, and the host goes on with the
  projected list as its conversation: each turn elides only what no longer fits, so a turn adds
  about the same records and bytes however long the run.
- `reprojected` (run only when named): every request carries `project(conversation, budget)` of the
  whole conversation, which the host keeps. Each projection journals a unit and an elision for every
  message it leaves out, so the records a turn adds grow with the turns, until the run reaches its
  `max_history_nodes` (100,000 by default) and stops with "harness budget exhausted: session
  journal".

Usage: python bench_journal_size.py [road ...] (default: whole carried)
"""
import json
import os
import shutil
import sys
import time

from zirm_agent._zirm_agent import harness

SCRATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench-journal-size")
TURNS = 400
OUTPUT_BYTES = 2000
BUDGET = 32 * 1024
TOOLS = [{"type": "function", "function": {"name": "read_file", "description": "Read a file of the workspace",
                                           "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}}}]
TEMPLATE = json.dumps({"model": "local-model", "tools": TOOLS})


def on_disk(directory):
    """Record files and material files (not `heads/` and `locks/`), and their bytes."""
    files = [e for e in os.scandir(directory) if e.is_file()]
    return len(files), sum(e.stat().st_size for e in files)


def run(road, directory):
    session = harness.Session("{}", directory)
    conversation = [{"role": "system", "content": "You are a coding agent."},
                    {"role": "user", "content": "Find out why the tests fail and fix it."}]
    t0 = time.perf_counter()
    for t in range(TURNS):
        session.start_turn()
        session.record_messages(json.dumps(conversation))
        try:
            sent = json.dumps(conversation) if road == "whole" else session.project(json.dumps(conversation), BUDGET)
        except ValueError as e:
            print(f"  {road:11}: turn {t + 1} refused: {e}")
            return
        receipt = json.loads(session.record_rendered_request(TEMPLATE, "openai", sent))
        if road == "carried":
            conversation = json.loads(sent)
        path = f"src/module_{t}.py"
        call = {"id": f"call_{t}", "type": "function",
                "function": {"name": "read_file", "arguments": json.dumps({"path": path})}}
        assistant = {"role": "assistant", "content": f"Reading {path}.", "tool_calls": [call]}
        reply = session.record_reply(receipt["id"], json.dumps({"choices": [{"message": assistant}]}).encode())
        conversation.append(assistant)
        (invocation,) = session.begin_tool_batch(
            reply, json.dumps([{"function": {"arguments": {"path": path}, "name": "read_file"}, "id": call["id"]}]),
            json.dumps(conversation))
        session.start_tool_call(invocation)
        output = (f"# {path}\n" + "value = compute(value)\n" * (OUTPUT_BYTES // 22 + 1))[:OUTPUT_BYTES]
        session.record_tool_return(invocation, output.encode())
        result = {"role": "tool", "tool_call_id": call["id"], "content": output}
        session.record_tool_delivery(invocation, json.dumps(result))
        conversation.append(result)
        if (t + 1) % 100 == 0:
            files, size = on_disk(directory)
            print(f"  {road:11}: {t + 1} turns, {files} files, {size / 1e6:.1f} MB, "
                  f"last request {len(sent) / 1e3:.0f} KB, {time.perf_counter() - t0:.0f} s")


def main(roads):
    print(f"journal of a tool-heavy openai-format run in a directory store ({OUTPUT_BYTES}-byte tool output a turn,"
          f" budget {BUDGET} bytes)")
    for road in roads:
        directory = os.path.join(SCRATCH, road)
        shutil.rmtree(directory, ignore_errors=True)
        run(road, directory)
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:] or ["whole", "carried"])
