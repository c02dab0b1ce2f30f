"""Awaitable inference calls over loopback against Python HTTP clients: one `complete` of a 20 MB
event stream against httpx streaming with json.loads per data line; 100 concurrent `complete`s of
64 KB streams against httpx.AsyncClient and aiohttp; 1,000 sequential small calls on a kept-alive
connection against httpx.AsyncClient (p50 and p99); and the peak RSS of a process during a 20 MB
stream. The server is a separate process serving pre-built bytes. Goals: 20 MB at least 2x httpx's
wall time with CPU at most 1.2x wall; 100 concurrent at most both peers' wall and half their CPU;
sequential p50 and p99 at most httpx's; peak RSS at most 3x the body. A peer that is not installed
is left out."""
import asyncio
import http.server
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def sse_body(size):
    """An OpenAI event stream of about `size` bytes: content deltas, a usage chunk, [DONE]."""
    head = '{"id":"c1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"'
    tail = '"},"finish_reason":null}]}'
    line = f"data: {head}token {tail}\n\n"
    lines = [line] * max(1, size // len(line))
    lines.append('data: {"id":"c1","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n'
                 'data: {"id":"c1","model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}}\n\n'
                 "data: [DONE]\n\n")
    return "".join(lines).encode()


BODIES = {"/big": 20_000_000, "/mid": 64 * 1024, "/small": 200}


def serve():
    bodies = {path: sse_body(size) for path, size in BODIES.items()}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            body = bodies[self.path[:-len("/v1/chat/completions")]]
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 512  # 100 connections opened at once must not overflow the backlog

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def content_of(lines, loads=json.loads):
    """What a Python client does with the stream: parse each data line, join the deltas."""
    parts = []
    for line in lines:
        if line.startswith("data: ") and line != "data: [DONE]":
            chunk = loads(line[6:])
            if chunk["choices"]:
                parts.append(chunk["choices"][0]["delta"].get("content") or "")
    return "".join(parts)


PAYLOAD = {"model": "m", "messages": [{"role": "user", "content": "hi"}], "stream": True}


def timed(fn):
    """Wall and process CPU seconds (all threads) of `fn()`, and its result."""
    w, c = time.perf_counter(), time.process_time()
    result = fn()
    return time.perf_counter() - w, time.process_time() - c, result


def ours(url):
    from zirm_agent._zirm_agent import inference
    return inference.LocalVllmBackend(url, "m")


def request():
    from zirm_agent._zirm_agent import inference
    return inference.ChatRequest().user("hi")


async def awaited(start):
    return await start()


def call(start):
    """Runs `start()`, an awaitable call, in a new event loop and gives its result."""
    return asyncio.run(awaited(start))


def best(runs, fn):
    return min((timed(fn) for _ in range(runs)), key=lambda t: t[0])


def big_stream(base):
    url = base + "/big"
    backend = ours(url)
    want = call(lambda: backend.complete(request())).content  # warm: connection and runtime
    wall, cpu, got = best(3, lambda: call(lambda: backend.complete(request())).content)
    assert got == want and got.startswith("token token")
    print(f"complete of a 20 MB stream: {wall * 1e3:.0f} ms wall, CPU {cpu / wall:.2f}x wall")
    try:
        import httpx
    except ImportError:
        print("  httpx not installed")
        return
    with httpx.Client() as client:
        def peer():
            with client.stream("POST", url + "/v1/chat/completions", json=PAYLOAD) as r:
                return content_of(r.iter_lines())
        assert peer() == got
        pwall, pcpu, _ = best(3, peer)
    print(f"  httpx streaming + json.loads: {pwall * 1e3:.0f} ms wall; ours is {pwall / wall:.1f}x faster "
          f"(goal >= 2x, CPU <= 1.2x wall)")


def concurrent(base):
    url = base + "/mid"
    backend = ours(url)

    async def mine():
        return [r.content for r in await asyncio.gather(*(backend.complete(request()) for _ in range(100)))]

    asyncio.run(mine())
    wall, cpu, got = best(3, lambda: asyncio.run(mine()))
    print(f"100 concurrent completes of 64 KB: {wall * 1e3:.0f} ms wall, {cpu * 1e3:.0f} ms CPU")
    peers = {}
    try:
        import httpx

        async def with_httpx():
            limits = httpx.Limits(max_connections=100)
            async with httpx.AsyncClient(limits=limits) as client:
                async def one():
                    async with client.stream("POST", url + "/v1/chat/completions", json=PAYLOAD) as r:
                        return content_of([line async for line in r.aiter_lines()])
                return await asyncio.gather(*(one() for _ in range(100)))
        peers["httpx.AsyncClient"] = with_httpx
    except ImportError:
        print("  httpx not installed")
    try:
        import aiohttp

        async def with_aiohttp():
            async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=100)) as session:
                async def one():
                    async with session.post(url + "/v1/chat/completions", json=PAYLOAD) as r:
                        return content_of([line.decode().rstrip("\n") async for line in r.content])
                return await asyncio.gather(*(one() for _ in range(100)))
        peers["aiohttp"] = with_aiohttp
    except ImportError:
        print("  aiohttp not installed")
    for name, peer in peers.items():
        assert asyncio.run(peer()) == got
        pwall, pcpu, _ = best(3, lambda: asyncio.run(peer()))
        print(f"  {name}: {pwall * 1e3:.0f} ms wall, {pcpu * 1e3:.0f} ms CPU; ours {wall / pwall:.2f}x its wall "
              f"(goal <= 1), {cpu / pcpu:.2f}x its CPU (goal <= 0.5)")


def percentiles(samples):
    samples = sorted(samples)
    return samples[len(samples) // 2], samples[int(len(samples) * 0.99) - 1]


def sequential(base):
    url = base + "/small"
    backend = ours(url)

    async def mine():
        times = []
        for _ in range(1000):
            t = time.perf_counter()
            await backend.complete(request())
            times.append(time.perf_counter() - t)
        return times

    asyncio.run(mine())
    p50, p99 = percentiles(asyncio.run(mine()))
    print(f"1,000 sequential small completes: p50 {p50 * 1e6:.0f} us, p99 {p99 * 1e6:.0f} us")
    try:
        import httpx
    except ImportError:
        print("  httpx not installed")
        return

    async def peer():
        times = []
        async with httpx.AsyncClient() as client:
            for _ in range(1000):
                t = time.perf_counter()
                async with client.stream("POST", url + "/v1/chat/completions", json=PAYLOAD) as r:
                    content_of([line async for line in r.aiter_lines()])
                times.append(time.perf_counter() - t)
        return times

    asyncio.run(peer())
    q50, q99 = percentiles(asyncio.run(peer()))
    print(f"  httpx.AsyncClient: p50 {q50 * 1e6:.0f} us, p99 {q99 * 1e6:.0f} us; ours {p50 / q50:.2f}x and "
          f"{p99 / q99:.2f}x (goal <= 1)")


def peak_rss(base):
    """In a fresh process: the growth of the peak RSS over one 20 MB complete."""
    # VmHWM, the peak of this process's own memory: ru_maxrss would carry over the parent's peak
    # through fork and exec.
    code = f"""
import asyncio, sys
sys.path.insert(0, {HERE!r})
from bench_inference_calls import call, ours, request
def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
backend = ours({base + '/small'!r})
call(lambda: backend.complete(request()))
before = peak()
big = ours({base + '/big'!r})
reply = call(lambda: big.complete(request()))
print(before, peak(), len(reply.content))
"""
    before, after, length = map(int, subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                               check=True).stdout.split())
    body = BODIES["/big"]
    assert length > 100_000, length
    print(f"peak RSS growth during a 20 MB stream: {(after - before) / 1024:.0f} MiB, "
          f"{(after - before) * 1024 / body:.2f}x the body (goal <= 3x)")


def main():
    for name in list(os.environ):
        if name.lower() in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
            del os.environ[name]
    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve"], stdout=subprocess.PIPE, text=True)
    try:
        base = f"http://127.0.0.1:{server.stdout.readline().strip()}"
        for bench in sys.argv[1:] and [globals()[name] for name in sys.argv[1:]] or \
                (big_stream, concurrent, sequential, peak_rss):
            bench(base)
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    if sys.argv[1:] == ["serve"]:
        serve()
    else:
        main()
