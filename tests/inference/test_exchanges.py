"""Chat exchanges, model listings and discovery through Python, against scripted servers on
127.0.0.1: the replies, the exact error texts with their prefixes, retries and wire faults."""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from double import (Double, chunked, eof_delimited, gzip_bomb, gzipped, head, models, ndjson, ollama_stream,
                    openai_stream, raw, redirect, reply, short_length, sse)
import zirm_agent._zirm_agent as native
from zirm_agent._zirm_agent import inference

PROXY_VARIABLES = ["http_proxy", "https_proxy", "all_proxy", "no_proxy"]
SSE = [("Content-Type", "text/event-stream")]


@pytest.fixture(autouse=True)
def quiet_network(monkeypatch):
    for name in list(os.environ):
        if name.lower() in PROXY_VARIABLES:
            monkeypatch.delenv(name)
    monkeypatch.setenv("ZIRM_HTTP_BACKOFF_BASE_MS", "0")
    monkeypatch.delenv("OLLAMA_HOST", raising=False)


@pytest.fixture
def double():
    with Double() as d:
        yield d


def request():
    return inference.ChatRequest().user("hi")


async def outcome_of(backend):
    """The reply's content, or the error text after its "complete: " prefix."""
    try:
        reply_ = await backend.complete(request())
    except RuntimeError as e:
        assert str(e).startswith("complete: ")
        return str(e)[len("complete: "):]
    assert reply_.model_id == backend.model_id()
    return reply_.content


def chunk(**fields):
    return dict({"id": "c1", "model": "qwen"}, **fields)


def delta(text, **extra):
    return chunk(choices=[{"index": 0, "delta": {"content": text}, "finish_reason": None}], **extra)


def switching_protocols(h):
    """A 101 answer that was never asked for, the other protocol's first bytes, then the end."""
    head(h, 101, [("Upgrade", "websocket"), ("Connection", "Upgrade")])
    h.wfile.write(b"hello")
    h.close_connection = True


OLLAMA_CASES = {
    "stream": ([reply(200, ollama_stream("hello world", pieces=4))], "hello world", 1),
    "reasoning removed": ([reply(200, ollama_stream("<think>plan</think>Hello"))], "Hello", 1),
    "503 then success": ([reply(503, b"busy"), reply(200, ollama_stream("ok"))], "ok", 2),
    "chunked byte by byte": ([chunked(ollama_stream("bytes", pieces=5))], "bytes", 1),
    "gzip": ([gzipped(ollama_stream("packed"))], "packed", 1),
    "EOF-delimited": ([eof_delimited(ollama_stream("to the end"))], "to the end", 1),
    "non-ASCII split by chunks": ([chunked(ollama_stream("h\u00e9llo \U0001f600"), piece=1)], "h\u00e9llo \U0001f600", 1),
    "status phrase from the table, not the server": (
        [reply(503, b"busy", reason="Melting")], "Ollama returned 503 Service Unavailable: busy", 5),
    "unknown status": ([reply(599, b"odd")], "Ollama returned 599 <unknown status code>: odd", 5),
    "client error not retried": ([reply(404, b"no such model")], "Ollama returned 404 Not Found: no such model", 1),
    "an unasked 101 shows its status": ([switching_protocols], "Ollama returned 101 Switching Protocols: hello", 1),
    "error record": ([reply(200, ndjson({"error": "model not found", "done": True}))],
                     "Ollama response error: model not found", 1),
    "error record with a code": ([reply(200, ndjson({"error": {"code": 1}, "done": True}))],
                                 'Ollama response error: {"code":1}', 1),
    "no done": ([reply(200, ndjson({"message": {"content": "x"}, "done": False}))],
                "Ollama stream ended before done", 1),
    "done not a boolean": ([reply(200, ndjson({"done": "true"}))], "Ollama stream frame has no boolean done marker", 1),
    "after the terminal record": ([reply(200, ollama_stream("x") + b'{"done":false}\n')],
                                  "Ollama stream continued after its terminal frame", 1),
    "a status line, then the connection closes": (
        [raw(b"HTTP/1.1 200 OK\r\n")],
        "Ollama request failed: connection closed before the response head was complete", 5),
    "a header line over the head's limit": (
        [raw(b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n")],
        "Ollama response head exceeds 102400 bytes", 1),
    "header lines over the head's limit": (
        [raw(b"HTTP/1.1 200 OK\r\n" + b"X-Line: " + b"a" * 990 + b"\r\n" * 1 + (b"X-Line: " + b"a" * 990 + b"\r\n") * 2000)],
        "Ollama response head exceeds 102400 bytes", 1),
}


@pytest.mark.parametrize("body, start", [
    (ollama_stream("x")[:-20] + b"\xff\xfe" + ollama_stream("y"), "complete: invalid Ollama stream UTF-8: "),
    (ollama_stream("x") + '{"message":{"content":"\u00e9'.encode()[:-1], "complete: invalid Ollama stream UTF-8: "),
    (b'{"done":false}\n{oops\n', "complete: invalid Ollama stream record 2: "),
])
async def test_ollama_fold_errors_name_the_fault(double, body, start):
    double.script("/api/chat", reply(200, body))
    with pytest.raises(RuntimeError) as e:
        await inference.LocalOllamaBackend(double.url, "m").complete(request())
    assert str(e.value).startswith(start), str(e.value)


async def test_a_call_never_awaited_still_makes_its_exchange(double):
    double.script("/api/chat", reply(200, ollama_stream("ok")))
    inference.LocalOllamaBackend(double.url, "m").complete(request())
    for _ in range(200):
        if double.requests:
            break
        await asyncio.sleep(0.01)
    assert [r[:2] for r in double.requests] == [("POST", "/api/chat")]


async def test_ollama_request_body(double):
    double.script("/api/chat", reply(200, ollama_stream("ok")))
    b = inference.LocalOllamaBackend(double.url + "//", "llama3")
    r = inference.ChatRequest().system("s").user("u")
    call = b.complete(r.with_max_tokens(7))
    r.user("added after the call")
    await call
    method, path, headers, raw = double.requests[-1]
    assert (method, path, "Authorization" in headers) == ("POST", "/api/chat", False)
    assert raw == (b'{"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],"model":"llama3",'
                   b'"options":{"num_predict":7},"stream":true}')


VLLM_CASES = {
    "stream with a usage chunk": ([reply(200, openai_stream("hi there", pieces=3), SSE)], "hi there", 1),
    "chunked byte by byte": ([chunked(openai_stream("tiny"), piece=1)], "tiny", 1),
    "gzip": ([gzipped(openai_stream("packed"))], "packed", 1),
    "plain JSON body": ([reply(200, json.dumps({"model": "qwen", "choices": [{"message": {"content": "whole"}}]})
                               .encode())], "whole", 1),
    "missing [DONE]": ([reply(200, openai_stream("x", done=0), SSE)], "OpenAI stream ended before [DONE]", 1),
    "doubled [DONE]": ([reply(200, openai_stream("x", done=2), SSE)], "OpenAI stream sent data after [DONE]", 1),
    "error chunk with a code": ([reply(200, sse({"error": {"message": "overloaded", "code": 503}}), SSE)],
                                'OpenAI stream returned 503: {"code":503,"message":"overloaded"}', 5),
    "error chunk without a code": ([reply(200, sse({"error": {"message": "bad"}}), SSE)],
                                   'OpenAI stream error: {"message":"bad"}', 1),
    "identity change retried once": ([reply(200, sse(delta("a"), delta("b", id="c22")), SSE),
                                      reply(200, openai_stream("stable"), SSE)], "stable", 2),
    "identity change twice": ([reply(200, sse(delta("a"), delta("b", id="c22")), SSE)],
                              "stream changed response ID at data frame 2 (2-byte value became 3-byte value)", 2),
    "a body that says request failed is no transport failure": (
        [reply(400, b"validation of your request failed")],
        "vLLM returned 400 Bad Request: validation of your request failed", 1),
    "context length not retried": ([reply(400, b'{"error":"maximum context length exceeded"}')],
                                   'vLLM returned 400 Bad Request: {"error":"maximum context length exceeded"}', 1),
}


KINDS = {"ollama": (inference.LocalOllamaBackend, "llama3", "/api/chat", OLLAMA_CASES),
         "vllm": (inference.LocalVllmBackend, "qwen", "/v1/chat/completions", VLLM_CASES)}


@pytest.mark.parametrize("kind, script, outcome, attempts", [
    pytest.param(kind, *case, id=f"{kind}: {name}") for kind, (*_, cases) in KINDS.items() for name, case in cases.items()
])
async def test_exchange(double, kind, script, outcome, attempts):
    """The reply's content or the error text, and the attempts made (retries included)."""
    cls, model, path, _ = KINDS[kind]
    double.script(path, *script)
    assert await outcome_of(cls(double.url, model)) == outcome
    assert len(double.bodies(path)) == attempts


@pytest.mark.parametrize("key, sent", [(None, None), ("", None), ("k-1", "Bearer k-1")])
async def test_vllm_request_and_key(double, key, sent):
    double.script("/v1/chat/completions", reply(200, openai_stream("ok"), SSE))
    b = inference.LocalVllmBackend(double.url + "/", "qwen", key) if key is not None else \
        inference.LocalVllmBackend(double.url + "/", "qwen")
    reply_ = await b.complete(request())
    assert (reply_.content, reply_.model_id) == ("ok", "qwen")
    _, path, headers, raw = double.requests[-1]
    assert (path, headers.get("Authorization")) == ("/v1/chat/completions", sent)
    assert json.loads(raw) == {"messages": [{"content": "hi", "role": "user"}], "model": "qwen", "stream": True,
                               "stream_options": {"include_usage": True}}


async def test_list_models(double):
    double.script("/v1/models", reply(200, models("a", "b/c")), reply(500, b"down"),
                  reply(200, b'{"object":"list"}'))
    b = inference.LocalVllmBackend(double.url, "m")
    rows = await b.list_models()
    assert [(type(r).__name__, r.id, repr(r)) for r in rows] == \
        [("ModelInfo", "a", "ModelInfo(id='a')"), ("ModelInfo", "b/c", "ModelInfo(id='b/c')")]
    for text in ("list_models: vLLM list_models returned 500 Internal Server Error: down",
                 "list_models: vLLM list_models response missing 'data' array"):
        with pytest.raises(RuntimeError) as e:
            await b.list_models()
        assert str(e.value) == text


@pytest.mark.parametrize("content_type, body, text", [
    ("text/plain; charset=iso-8859-1", b"\xe9chec", "\u00e9chec"),
    ('text/plain; Charset="ISO-8859-1"', b"\xe9chec \x80", "\u00e9chec \u20ac"),
    ("text/plain", b"\xff\xfeo\x00k\x00", "ok"),
    ("text/plain; charset=iso-8859-1", b"\xfe\xff\x00o\x00k", "ok"),
    ("text/plain; charset=utf-8", b"\xef\xbb\xbfok", "ok"),
    ("text/plain", b"\xe9chec", "\ufffdchec"),
    ("text/plain; charset=utf-16le", b"o\x00\x00\xd8", "o\ufffd"),
    ("text/plain; charset=shift_jis", "\u65e5\u672c".encode("shift_jis"), "\u65e5\u672c"),
    ("text/plain; charset=no-such-charset", b"ok\xff", "ok\ufffd"),
])
async def test_list_models_reads_an_error_body_in_its_charset(double, content_type, body, text):
    double.script("/v1/models", reply(400, body, [("Content-Type", content_type)]))
    with pytest.raises(RuntimeError) as e:
        await inference.LocalVllmBackend(double.url, "m").list_models()
    assert str(e.value) == "list_models: vLLM list_models returned 400 Bad Request: " + text


async def test_error_texts_keep_what_follows_a_nul(double):
    double.script("/api/chat", reply(404, b"a\0b"))
    double.script("/v1/models", reply(404, b"a\0b"))
    with pytest.raises(RuntimeError) as e:
        await inference.LocalOllamaBackend(double.url, "m").complete(request())
    assert str(e.value) == "complete: Ollama returned 404 Not Found: a\0b"
    with pytest.raises(RuntimeError) as e:
        await inference.LocalVllmBackend(double.url, "m").list_models()
    assert str(e.value) == "list_models: vLLM list_models returned 404 Not Found: a\0b"


async def test_secrets_stay_out_of_error_texts(double):
    double.script("/v1/chat/completions", reply(401, b"bad key sk-secret-1 for user:hunter22"))
    url = double.url.replace("http://", "http://user:hunter22@")
    with pytest.raises(RuntimeError) as e:
        await inference.LocalVllmBackend(url, "m", "sk-secret-1").complete(request())
    assert str(e.value).startswith("complete: vLLM returned 401 Unauthorized: ")
    assert "sk-secret-1" not in str(e.value) and "hunter22" not in str(e.value)


# A credential a server echoes back, in each form it can take, is scrubbed from what the server sent;
# the library's own words around it stay as they are, whatever the credential spells.
@pytest.mark.parametrize("userinfo, key, echoed", [
    pytest.param("me:r", None, ["r"], id="one letter"),
    pytest.param("me:returned", None, ["returned"], id="a word of the library's text"),
    pytest.param("me:p%40ss", None, ["p%40ss", "p@ss"], id="percent-encoded"),
    pytest.param("me:s3cret", None, [], id="base64 of the Basic credentials"),
    pytest.param(None, "Bad", ["Bad"], id="an API key that is a word of the library's text"),
])
async def test_credentials_are_scrubbed_from_what_the_server_sent(double, userinfo, key, echoed):
    def echo(h):
        reply(400, " ".join([h.headers["Authorization"], *echoed]).encode())(h)
    double.script("/v1/chat/completions", echo)
    url = double.url.replace("http://", f"http://{userinfo}@") if userinfo else double.url
    with pytest.raises(RuntimeError) as e:
        await inference.LocalVllmBackend(url, "m", key).complete(request())
    scheme = "Bearer" if key else "Basic"
    assert str(e.value) == f"complete: vLLM returned 400 Bad Request: {scheme} [redacted]" + " [redacted]" * len(echoed)


async def test_short_body_and_cap(double):
    double.script("/api/chat", short_length(ollama_stream("x"), 100000))
    with pytest.raises(RuntimeError) as e:
        await inference.LocalOllamaBackend(double.url, "m").complete(request())
    assert str(e.value).startswith("complete: Ollama request failed reading response: ")
    assert len(double.bodies("/api/chat")) == 5
    double.script("/api/chat", gzip_bomb(65 << 20))
    with pytest.raises(RuntimeError) as e:
        await inference.LocalOllamaBackend(double.url, "m").complete(request())
    assert str(e.value) == "complete: Ollama response body exceeds 67108864 bytes"
    assert len(double.bodies("/api/chat")) == 6


async def test_redirects_drop_the_key_across_ports_and_never_reach_files(double, tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("do not read")
    with Double() as other:
        other.script("/v1/models", reply(200, models("moved")))
        double.script("/v1/models", redirect(other.url + "/v1/models"))
        b = inference.LocalVllmBackend(double.url, "m", "k")
        assert [r.id for r in await b.list_models()] == ["moved"]
        assert double.requests[-1][2]["Authorization"] == "Bearer k"
        assert "Authorization" not in other.requests[-1][2]
    double.script("/v1/models", redirect(f"file://{secret}"))
    with pytest.raises(RuntimeError) as e:
        await inference.LocalVllmBackend(double.url, "m").list_models()
    assert str(e.value).startswith("list_models: vLLM list_models request failed: ")
    assert "do not read" not in str(e.value)
    with pytest.raises(RuntimeError) as e:
        await inference.LocalOllamaBackend(f"file://{secret}", "m").complete(request())
    assert str(e.value).startswith("complete: Ollama request failed: ")


async def test_discover_takes_the_environment_host_unprobed(double, monkeypatch):
    monkeypatch.setenv("OLLAMA_HOST", double.url)
    found = await inference.LocalOllamaBackend.discover(model="llama3")
    assert type(found) is inference.LocalOllamaBackend
    assert (found.endpoint(), found.model_id(), found.name()) == (double.url, "llama3", "ollama-local")
    assert double.requests == []
    double.script("/api/tags", reply(200, b'{"models":[]}'))
    double.script("/api/chat", reply(200, ollama_stream("found")))
    strict = await inference.LocalOllamaBackend.discover_strict("llama3")
    assert double.requests[0][:2] == ("GET", "/api/tags")
    assert (await strict.complete(request())).content == "found"


def test_discovery_over_the_built_in_candidates_when_none_answers():
    unshare = shutil.which("unshare")
    ip = shutil.which("ip")
    if not unshare or not ip or subprocess.run([unshare, "-n", ip, "link", "set", "lo", "up"],
                                               capture_output=True).returncode != 0:
        pytest.skip("no network namespace available")
    code = textwrap.dedent("""
        import asyncio, os
        from zirm_agent._zirm_agent import inference
        os.environ.pop("OLLAMA_HOST", None)
        async def main():
            for call in (inference.LocalOllamaBackend.discover, inference.LocalOllamaBackend.discover_strict):
                try:
                    await call("m")
                except RuntimeError as e:
                    print(e)
        asyncio.run(main())
    """)
    env = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES and k != "OLLAMA_HOST"}
    done = subprocess.run([unshare, "-n", "sh", "-c", f'{ip} link set lo up && exec "$0" -c "$1"', sys.executable,
                           code], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "discover: no reachable Ollama endpoint found (tried 5 candidates)",
        "discover_strict: discover_strict: no reachable Ollama endpoint (tried 5 candidates)",
    ]


# The fault is a C++ exception; ASan preloaded into an interpreter that is not instrumented cannot
# intercept a throw (the C++ unit test of the same fault runs under it instead).
@pytest.mark.skipif(os.environ.get("ZIRM_SANITIZED") == "1", reason="ASan cannot intercept a C++ throw here")
async def test_a_fault_inside_a_task_fails_its_awaitable_with_task_fault(double, monkeypatch):
    # The test build injects a fault into every chat attempt of a backend made while
    # ZIRM_TEST_TASK_FAULT is set; a release build has no such hook.
    double.script("/api/chat", reply(200, ollama_stream("ok")))
    monkeypatch.setenv("ZIRM_TEST_TASK_FAULT", "injected")
    faulty = inference.LocalOllamaBackend(double.url, "m")
    monkeypatch.delenv("ZIRM_TEST_TASK_FAULT")
    with pytest.raises(native.TaskFault) as e:
        await faulty.complete(request())
    assert str(e.value) == "internal fault in an inference task: injected"
    assert (native.TaskFault.__module__, native.TaskFault.__name__) == ("zirm_agent._zirm_agent", "TaskFault")
    assert native.TaskFault.__mro__[1:] == (Exception, BaseException, object)
    assert (await inference.LocalOllamaBackend(double.url, "m").complete(request())).content == "ok"
    assert len(double.bodies("/api/chat")) == 1
