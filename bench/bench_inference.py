"""Stream folding benchmark: fold a 20 MB chat-completion event stream (200,000 chunks) and an
80 MB one with the C++ core (build/bench/bench_inference, built by scripts/bench.sh) against
Python splitting lines and calling json.loads per data line, and orjson.loads when orjson is
installed. Goals: at least 5x json and 2x orjson at 20 MB; 80 MB at most 4.5x the 20 MB time."""
import json
import os
import pathlib
import subprocess
import tempfile

from timing import best_of

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOL = os.environ.get("ZIRM_BENCH_INFERENCE") or str(ROOT / "build" / "bench" / "bench_inference")


def sse_body(chunks):
    """An OpenAI event stream of `chunks` content deltas (about 100 bytes each), a usage chunk and [DONE]."""
    head = 'data: {"id":"chatcmpl-1","model":"m","choices":[{"index":0,"delta":{"content":"'
    lines = [head + f'tok{i % 1000:03d} "}},"finish_reason":' + ("null" if i + 1 < chunks else '"stop"') + "}]}\n\n"
             for i in range(chunks)]
    lines.append('data: {"id":"chatcmpl-1","model":"m","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":'
                 f'{chunks}}}}}\n\ndata: [DONE]\n\n')
    return "".join(lines).encode()


def python_fold(body, loads):
    """What a Python client does: split the lines, parse each data line, join the deltas."""
    parts = []
    for line in body.split(b"\n"):
        if not line.startswith(b"data: ") or line == b"data: [DONE]":
            continue
        chunk = loads(line[6:])
        for choice in chunk["choices"]:
            parts.append(choice["delta"].get("content") or "")
    return "".join(parts)


def main():
    if not os.access(TOOL, os.X_OK):
        print(f"bench_inference: skipped, {TOOL} is not built (cmake -DZIRM_BUILD_BENCH=ON, target bench_inference)")
        return
    bodies = {"20 MB": sse_body(200_000), "80 MB": sse_body(800_000)}
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for name, body in bodies.items():
            path = pathlib.Path(tmp) / f"stream-{len(body)}.sse"
            path.write_bytes(body)
            files.append(str(path))
        out = subprocess.run([TOOL, *files], check=True, capture_output=True, text=True).stdout
    ours = dict(zip(bodies, (json.loads(line) for line in out.splitlines())))
    small = bodies["20 MB"]
    r = ours["20 MB"]
    assert r["answer_bytes"] == len(python_fold(small, json.loads).encode())
    peers = [("json.loads", json.loads, 5.0)]
    try:
        import orjson
        peers.append(("orjson.loads", orjson.loads, 2.0))
    except ImportError:
        print("bench_inference: orjson is not installed; its comparison is skipped")
    for peer, loads, goal in peers:
        py = best_of(2, lambda: python_fold(small, loads))
        print(f"fold 20 MB ({r['bytes']} bytes, 200000 chunks): decode_response {r['fold_s'] * 1e3:.1f} ms, "
              f"Python split + {peer} {py * 1e3:.1f} ms: {py / r['fold_s']:.1f}x faster (goal >= {goal:g}x)")
    ratio = ours["80 MB"]["fold_s"] / r["fold_s"]
    print(f"fold linearity: 80 MB takes {ratio:.2f}x the 20 MB time (goal <= 4.5x)")


if __name__ == "__main__":
    main()
