"""A tool-calling agent: the host offers the model a tool, sends each request itself and records
every step in the journal.

The built-in backends of `inference` send text-only requests, so a model is never offered tools
through them. An agent that gives its model tools takes this road instead, each turn:

1. `record_messages` and `record_rendered_request` with a body template that declares the tools;
2. POST exactly the receipt's bytes with an HTTP client of its choice (here the standard library's
   `urllib.request`, so that the example needs nothing else);
3. `record_reply` with the raw bytes the server answered;
4. when the answer asks for tools: `begin_tool_batch`, then for each call `start_tool_call`, run
   the tool, `record_tool_return` and `record_tool_delivery`, and go on to the next turn, whose
   request carries the results;
5. when it answers in text: `record_model_message`, `record_verdict` and `record_outcome`.

The model is played by a stand-in OpenAI-compatible server on 127.0.0.1: it asks for the tool
once, then answers with what the tool returned.

The tool takes the model's path, and a model may ask for anything ("/etc/passwd", "../x", a link
that leads out). `tools.read` takes a path as given, so the host confines it first:
`inside_workspace` resolves the path, links included, and the tool refuses one that leads out of
the workspace with a tool error, which the model gets as the call's output.

Run: python examples/tool_agent.py [--workspace DIR] [PATH ...]
  PATH: what the stand-in model asks to read, each in one call of one batch (default: notes.txt).
  DIR: the workspace (default: a fresh temporary directory); notes.txt is written into it.
"""
import argparse
import http.server
import json
import os
import tempfile
import threading
import urllib.request

from zirm_agent._zirm_agent import harness, tools

arguments = argparse.ArgumentParser(description="A tool-calling agent against a stand-in model.")
arguments.add_argument("--workspace", help="the workspace directory (default: a fresh temporary one)")
arguments.add_argument("paths", nargs="*", default=["notes.txt"], metavar="PATH",
                       help="what the stand-in model asks to read")
options = arguments.parse_args()

# --- The stand-in server: the chat completions endpoint, not streamed -----------------------------
received: list[bytes] = []  # every request body, exactly as it arrived


class StandIn(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        received.append(body)
        asked = json.loads(body)
        last = asked["messages"][-1]
        if last["role"] == "tool":
            results = [m["content"].strip() for m in asked["messages"] if m["role"] == "tool"]
            said = " | ".join(f"{path} says: {result}" for path, result in zip(options.paths, results))
            message = {"role": "assistant", "content": said}
            finish = "stop"
        elif asked.get("tools"):
            calls = [{"id": f"call_{n}", "type": "function",
                      "function": {"name": "read_file", "arguments": json.dumps({"path": path})}}
                     for n, path in enumerate(options.paths, 1)]
            message = {"role": "assistant", "content": None, "tool_calls": calls}
            finish = "tool_calls"
        else:
            message = {"role": "assistant", "content": "I was offered no tool to read files with."}
            finish = "stop"
        answer = json.dumps({"id": f"chatcmpl-{len(received)}", "object": "chat.completion", "model": asked["model"],
                             "choices": [{"index": 0, "message": message, "finish_reason": finish}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
threading.Thread(target=server.serve_forever, daemon=True).start()
ENDPOINT = f"http://127.0.0.1:{server.server_address[1]}/v1/chat/completions"
print("server:", ENDPOINT)

# --- The host ---------------------------------------------------------------------------------------
# No proxy for the server, whatever the environment says.
http_client = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def send(body):
    """POSTs `body` (bytes) unchanged and returns the server's answer as raw bytes."""
    request = urllib.request.Request(ENDPOINT, data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    with http_client.open(request, timeout=60) as response:
        return response.read()


TOOLS = [{"type": "function", "function": {
    "name": "read_file", "description": "Read a text file of the workspace",
    "parameters": {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}}}]
# The body around the messages: the renderer puts the messages in, everything else goes as it is.
TEMPLATE = json.dumps({"model": "local-model", "temperature": 0, "tools": TOOLS})

workspace = options.workspace or tempfile.mkdtemp(prefix="zirm-tool-agent-")
with open(os.path.join(workspace, "notes.txt"), "w") as f:
    f.write("Buy milk. Call Ann at 5.\n")


def inside_workspace(path):
    """`path` (relative to the workspace) resolved, links included, when it lies below the
    workspace; None when it leads out of it (an absolute path, `..`, a link that points out) or is
    no path at all. The check and the tool's own open are two steps: this confines what the model
    asks for, not a workspace that another process changes in between."""
    if not isinstance(path, str) or "\0" in path:
        return None
    root = os.path.realpath(workspace)
    real = os.path.realpath(os.path.join(root, path))
    return real if os.path.commonpath([root, real]) == root else None


def run_tool(call):
    """Runs one call in the normalized shape; the output, and whether the tool failed."""
    if call["function"]["name"] != "read_file":
        return f"unknown tool {call['function']['name']}", True
    path = call["function"]["arguments"].get("path")
    real = inside_workspace(path)
    if real is None:
        return f"refusing to read {path!r}: path leads out of the workspace", True
    try:
        return tools.read(real), False
    except tools.ToolsError as e:
        return str(e), True


def normalized(call):
    """A chat tool call in the shape begin_tool_batch takes: the arguments as an object."""
    arguments = json.loads(call["function"]["arguments"] or "{}")
    return {"function": {"arguments": arguments, "name": call["function"]["name"]}, "id": call["id"]}


session = harness.Session()
conversation = [{"role": "system", "content": "You are a helpful assistant with access to files."},
                {"role": "user", "content": "What is in notes.txt?"}]
receipts = []
for turn in range(8):
    session.start_turn()
    session.record_messages(json.dumps(conversation))
    receipt = json.loads(session.record_rendered_request(TEMPLATE, "openai", json.dumps(conversation)))
    receipts.append(receipt)
    raw = send(receipt["bytes"].encode())  # exactly the receipt's bytes
    reply = session.record_reply(receipt["id"], raw)
    message = json.loads(raw)["choices"][0]["message"]

    if message.get("tool_calls"):
        calls = [normalized(c) for c in message["tool_calls"]]
        conversation.append(message)
        invocations = session.begin_tool_batch(reply, json.dumps(calls), json.dumps(conversation))
        for invocation, call in zip(invocations, calls):
            session.start_tool_call(invocation)  # raises if this process no longer owns the run
            output, failed = run_tool(call)
            session.record_tool_return(invocation, output.encode(), "failed" if failed else "observed")
            result = {"role": "tool", "tool_call_id": call["id"], "content": output}
            session.record_tool_delivery(invocation, json.dumps(result))
            conversation.append(result)
            print(f"tool call: {call['function']['name']} {json.dumps(call['function']['arguments'])} ->",
                  json.loads(session.tool_call(invocation))["state"])
        continue  # the next request carries the results

    answer = message["content"]
    session.record_model_message(reply, answer)
    session.record_verdict(reply, "answer")
    session.record_outcome(reply, "deliver", answer)
    conversation.append({"role": "assistant", "content": answer})
    print("answer:", answer)
    break

server.shutdown()
assert received == [r["bytes"].encode() for r in receipts]
assert all(session.replay(r["id"]) == body for r, body in zip(receipts, received))
print("requests sent:", len(received), "(each exactly its receipt's bytes, as replay gives them back)")
print("tools offered:", ", ".join(t["function"]["name"] for t in json.loads(received[0])["tools"]))
print("pending replies:", len(session.pending_replies()))
print("roles:", " ".join(m["role"] for m in conversation))
print("ok")
