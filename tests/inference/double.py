"""A scripted HTTP/1.1 server on 127.0.0.1 standing in for Ollama and OpenAI-compatible servers.

Each path has a script: a list of responders, used in order, the last one repeated. A responder is a
function of the request handler that writes the whole response. Every request is recorded.
"""
import gzip
import http.server
import json
import select
import threading
import time


class Double:
    def __init__(self):
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        self.closed = threading.Event()
        self.client_gone = threading.Semaphore(0)  # released once per held connection the client closed
        double = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True  # a head and a body written apart must not wait for an ACK

            def log_message(self, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with double.lock:
                    double.requests.append((self.command, self.path, dict(self.headers), body))
                    script = double.routes.get(self.path.split("?")[0])
                    responder = (script.pop(0) if len(script) > 1 else script[0]) if script else None
                if responder is None:
                    reply(404, b"no route")(self)
                else:
                    responder(self)

            do_GET = do_POST = handle_one

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def script(self, path, *responders):
        with self.lock:
            self.routes[path] = list(responders)

    def bodies(self, path):
        return [json.loads(b) for m, p, h, b in self.requests if p == path and b]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.closed.set()
        self.server.shutdown()
        self.server.server_close()


def head(handler, status, headers, reason=None):
    handler.send_response_only(status, reason)
    for name, value in headers:
        handler.send_header(name, value)
    handler.end_headers()
    handler.wfile.flush()


def reply(status, body, headers=(), reason=None):
    def respond(h):
        head(h, status, [("Content-Length", str(len(body))), *headers], reason)
        h.wfile.write(body)
    return respond


def ndjson(*records):
    return b"".join(json.dumps(r).encode() + b"\n" for r in records)


def ollama_stream(text, model="llama3", pieces=2):
    step = max(1, len(text) // pieces)
    parts = [text[i:i + step] for i in range(0, len(text), step)] or [""]
    records = [{"model": model, "message": {"role": "assistant", "content": p}, "done": False} for p in parts]
    records.append({"model": model, "message": {"role": "assistant", "content": ""}, "done": True,
                    "prompt_eval_count": 3, "eval_count": 5})
    return ndjson(*records)


def sse(*events, done=1):
    out = b"".join(b"data: " + json.dumps(e).encode() + b"\n\n" for e in events)
    return out + b"data: [DONE]\n\n" * done


def openai_stream(text, model="qwen", pieces=2, done=1):
    step = max(1, len(text) // pieces)
    parts = [text[i:i + step] for i in range(0, len(text), step)] or [""]
    chunk = {"id": "c1", "object": "chat.completion.chunk", "model": model}
    events = [dict(chunk, choices=[{"index": 0, "delta": {"content": p}, "finish_reason": None}]) for p in parts]
    events.append(dict(chunk, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}]))
    events.append(dict(chunk, choices=[], usage={"prompt_tokens": 3, "completion_tokens": 5}))
    return sse(*events, done=done)


def models(*ids):
    return json.dumps({"object": "list", "data": [{"id": i, "object": "model"} for i in ids]}).encode()


def chunked(body, piece=1, headers=()):
    """Transfer-Encoding: chunked, `piece` bytes per chunk."""
    def respond(h):
        head(h, 200, [("Transfer-Encoding", "chunked"), *headers])
        for i in range(0, len(body), piece):
            part = body[i:i + piece]
            h.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            h.wfile.flush()
        h.wfile.write(b"0\r\n\r\n")
    return respond


def eof_delimited(body):
    """No length and no chunking: the body ends when the server closes the connection."""
    def respond(h):
        head(h, 200, [("Connection", "close")])
        h.wfile.write(body)
        h.close_connection = True
    return respond


def short_length(body, claimed):
    """Claims `claimed` bytes, sends `body`, then closes."""
    def respond(h):
        head(h, 200, [("Content-Length", str(claimed))])
        h.wfile.write(body)
        h.wfile.flush()
        h.close_connection = True
    return respond


def gzipped(body, status=200):
    packed = gzip.compress(body)
    return reply(status, packed, [("Content-Encoding", "gzip")])


def gzip_bomb(decoded_bytes):
    packed = gzip.compress(b"\0" * decoded_bytes, compresslevel=9)
    return reply(200, packed, [("Content-Encoding", "gzip")])


def hold_until_client_closes(double):
    """Sends the head and one byte, then waits for the client to close the connection."""
    def respond(h):
        head(h, 200, [("Content-Length", "100000")])
        h.wfile.write(b"{")
        h.wfile.flush()
        while not double.closed.is_set():
            readable, _, _ = select.select([h.connection], [], [], 0.05)
            if readable and h.connection.recv(1) == b"":
                double.client_gone.release()
                break
        h.close_connection = True
    return respond


def raw(data):
    """Writes `data` as it stands, whatever HTTP it holds, then closes the connection."""
    def respond(h):
        try:
            h.wfile.write(data)
            h.wfile.flush()
        except OSError:
            pass  # the client may close first (a head it refused midway)
        h.close_connection = True
    return respond


def redirect(location, status=302):
    return reply(status, b"", [("Location", location)])


def delayed(seconds, responder):
    def respond(h):
        time.sleep(seconds)
        responder(h)
    return respond
