"""Frame benchmarks: identifier checks of event nodes, root hashing, and peak memory of the
canonical-bytes check. Prints each figure beside its peer and the ratio."""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import blake3
import dag_cbor
from multiformats import CID

from zirm_agent._zirm_agent import frame


def best_rate(fn, seconds=1.0, batch=2000):
    """Calls per second of the fastest of several timed batches."""
    best = 0.0
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        t0 = time.perf_counter()
        for _ in range(batch):
            fn()
        best = max(best, batch / (time.perf_counter() - t0))
    return best


def sample_event_node():
    root = frame.root_id(frame.root("operator_prompt", b"prompt", 0))
    content = lambda m: json.loads(frame.root("user_action", m, 0))["content"]
    a = frame.Event(json.dumps({"root": root, "origin": "model", "kind": "observation", "payload": content(b"a"),
                                "seq": 1, "sources": [], "depth": 0}))
    b = frame.Event(json.dumps({"root": root, "origin": "tool", "kind": "observation", "payload": content(b"b"),
                                "seq": 2, "sources": [], "depth": 0}))
    e = frame.Event(json.dumps({"root": root, "origin": "model", "kind": "retrieval", "payload": content(b"c"),
                                "seq": 1234567, "sources": [a.id()], "depth": 0}), [a, b])
    return e.canonical()


def bench_canonical_id():
    data = sample_event_node()

    def python_peer():
        value = dag_cbor.decode(data)
        assert dag_cbor.encode(value) == data
        return str(CID("base32", 1, "dag-cbor", ("blake3", blake3.blake3(data).digest())))

    assert frame.canonical_id(data) == python_peer()
    ours = best_rate(lambda: frame.canonical_id(data))
    peer = best_rate(python_peer, batch=200)
    bare = best_rate(lambda: blake3.blake3(data).digest())
    print(f"canonical_id, {len(data)}-byte event node")
    print(f"  zirm canonical_id          {ours:12,.0f} calls/s")
    print(f"  dag-cbor + blake3 (Python) {peer:12,.0f} calls/s   zirm is {ours / peer:6.1f}x faster (goal >= 30x)")
    print(f"  bare blake3(b).digest()    {bare:12,.0f} calls/s   zirm takes {bare / ours:5.2f}x its time (goal <= 3x)")


def bench_root(size=64 * 1024 * 1024, runs=7):
    data = os.urandom(size)
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data)
        path = f.name
    try:
        ours = min(timed(lambda: frame.root("user_action", data, 0)) for _ in range(runs))
        b3 = min(timed(lambda: subprocess.run(["b3sum", "--num-threads", "1", "--no-names", path],
                                              check=True, capture_output=True)) for _ in range(runs))
        digest = CID.decode(json.loads(frame.root("user_action", data, 0))["content"]).digest[2:].hex()
        out = subprocess.run(["b3sum", "--num-threads", "1", "--no-names", path], check=True,
                             capture_output=True, text=True).stdout.strip()
        assert digest == out
    finally:
        os.unlink(path)
    mib = size / (1 << 20)
    print(f"root over {mib:.0f} MiB of material")
    print(f"  zirm root                  {mib / ours:12,.0f} MiB/s")
    print(f"  b3sum --num-threads 1      {mib / b3:12,.0f} MiB/s   zirm takes {ours / b3:5.2f}x its time (goal <= 1.25x)")


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


MEMORY_CHILD = r"""
import resource, sys
from zirm_agent._zirm_agent import frame
kind, size = sys.argv[1], int(sys.argv[2])
def rss_kib():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
before = rss_kib()
if kind == "array":
    # An array of tiny integers: the head, then one byte per item.
    n = size - 5
    data = b"\x9a" + n.to_bytes(4, "big") + bytes(n)
else:
    # A map of distinct four-character keys with null values, written in descending key order, so
    # that the check must look for repeated keys: six bytes per entry.
    n = (size - 5) // 6
    digits = bytes(range(0x21, 0x7f))
    table = [bytes([digits[i // 94], digits[i % 94]]) for i in range(94 * 94)]
    entries = bytearray()
    for hi in reversed(range(len(table))):
        prefix = b"\x64" + table[hi]
        for lo in reversed(range(len(table))):
            entries += prefix + table[lo] + b"\xf6"
        if len(entries) >= 6 * n:
            break
    count = len(entries) // 6
    data = b"\xba" + count.to_bytes(4, "big") + bytes(entries)
    del entries
try:
    frame.canonical_id(data)
except ValueError:
    pass
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(len(data), (peak - before) * 1024)
"""


def bench_memory(size=64 * 1024 * 1024):
    print(f"peak memory of canonical_id")
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, "array", str(size)], check=True,
                         capture_output=True, text=True).stdout.split()
    length, peak = int(out[0]), int(out[1])
    print(f"  {length / (1 << 20):.0f} MiB array of tiny items: peak {peak / (1 << 20):8.1f} MiB including the input"
          f" = {peak / length:4.2f}x the input (goal <= 4x)")
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, "map", str(size)], check=True,
                         capture_output=True, text=True).stdout.split()
    length, peak = int(out[0]), int(out[1])
    print(f"  {length / (1 << 20):.0f} MiB map of out-of-order keys: peak {peak / (1 << 20):8.1f} MiB including"
          f" the input and its construction = {peak / length:4.2f}x the input")


if __name__ == "__main__":
    bench_canonical_id()
    bench_root()
    bench_memory()
