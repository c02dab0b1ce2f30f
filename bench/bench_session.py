"""Harness session benchmarks: one full turn in a directory store against the floor of the same
number of durable file creations, and recording a rendered request of many messages against a
Python peer doing the least comparable work."""
import json
import os
import random
import shutil
import tempfile
import time

import blake3
import dag_cbor

from zirm_agent._zirm_agent import harness

SCRATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench-session")


# Prose-like text: letters and spaces, a line break every 64 characters or so, a quote now and then.
ALPHABET = "abcdefghijklmnopqrstuvwxyz" * 4 + " " * 20 + "\n" * 2 + "\"."


def messages(n, rng):
    out = []
    for i in range(n):
        role = ("user", "assistant")[i % 2]
        out.append({"role": role, "content": "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1024, 4096)))})
    return [{"role": "system", "content": "be brief"}] + out


def one_turn(directory, history):
    s = harness.Session('{"max_history_nodes": 100000}', directory)
    files_before, appends_before = count_files(directory), journal_length(directory, s.head())
    t0 = time.perf_counter()
    s.start_turn()
    receipt = json.loads(s.record_rendered_request('{"model":"m"}', "openai", json.dumps(history)))
    reply = s.record_reply(receipt["id"], b"the reply")
    s.record_verdict(reply, "answer")
    s.record_outcome(reply, "deliver", "the reply")
    elapsed = time.perf_counter() - t0
    # Every append rewrites the heads entry, itself a durable file creation.
    return elapsed, count_files(directory) - files_before, journal_length(directory, s.head()) - appends_before


def journal_length(directory, head):
    """Nodes from `head` back to the run node, read with an independent CBOR decoder."""
    length, node = 0, head
    while node is not None:
        with open(os.path.join(directory, node + ".cbor"), "rb") as f:
            parents = dag_cbor.decode(f.read())["parents"]
        length += 1
        node = parents[0].encode("base32") if parents else None
    return length


def count_files(directory):
    return sum(1 for name in os.listdir(directory) if not name.startswith("."))


def floor(directory, files, head_rewrites, size=2048):
    """The same number of fsync'd file creations (temporary file, write, fsync, rename, directory
    fsync), plus the head rewrites, done by a minimal loop."""
    os.makedirs(directory, exist_ok=True)
    payload = os.urandom(size)
    t0 = time.perf_counter()
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    for i in range(files + head_rewrites):
        tmp = os.path.join(directory, f".tmp{i}")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, payload)
        os.fsync(fd)
        os.close(fd)
        os.rename(tmp, os.path.join(directory, f"f{i}" if i < files else "head"))
        os.fsync(dir_fd)
    os.close(dir_fd)
    return time.perf_counter() - t0


def bench_turn(rounds=5):
    rng = random.Random(1)
    history = [{"role": "system", "content": "be brief"}] + [
        {"role": ("user", "assistant")[i % 2], "content": f"message {i} " + "x" * 200} for i in range(19)]
    ours, floors, files, heads = [], [], 0, 0
    for r in range(rounds):
        d = os.path.join(SCRATCH, f"turn{r}")
        shutil.rmtree(d, ignore_errors=True)
        t, files, heads = one_turn(d, history)
        ours.append(t)
        f = os.path.join(SCRATCH, f"floor{r}")
        shutil.rmtree(f, ignore_errors=True)
        floors.append(floor(f, files, heads))
    ours.sort(), floors.sort()
    mid = rounds // 2
    print(f"one full turn (20-message request, reply, verdict, outcome) in a directory store, median of {rounds}")
    print(f"  zirm session turn           {ours[mid] * 1000:8.1f} ms ({files} files written, {heads} head rewrites)")
    print(f"  floor: same fsync'd creations {floors[mid] * 1000:6.1f} ms   ratio {ours[mid] / floors[mid]:5.2f} (goal <= 1.5)")


def python_peer(history):
    for m in history:
        blake3.blake3(json.dumps(m, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()).digest()


def bench_rendered_request():
    """Best of three calls for both sides, each after one call of the same size that is not
    counted: that first call pays for what a process pays once (starting the helper threads,
    memory fresh from the kernel), and is shown on its own."""
    rng = random.Random(2)
    print("record_rendered_request in a memory store, messages of 1-4 KiB")
    times = {}
    for n in (100, 1000):
        history = messages(n, rng)
        text = json.dumps(history)
        calls = []
        for _ in range(4):
            s = harness.Session()
            s.start_turn()
            t0 = time.perf_counter()
            s.record_rendered_request('{"model":"m"}', "openai", text)
            calls.append(time.perf_counter() - t0)
        first, best = calls[0], min(calls[1:])
        peer = min([timed(lambda: python_peer(history)) for _ in range(4)][1:])
        times[n] = best
        print(f"  {n:5d} messages: zirm {best * 1000:8.1f} ms   Python peer {peer * 1000:8.1f} ms"
              f"   zirm is {peer / best:5.2f}x faster (goal >= 5x)   first call of this size {first * 1000:.1f} ms")
    print(f"  cost ratio 1000/100: {times[1000] / times[100]:5.1f} (linear: about 10)")


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


if __name__ == "__main__":
    os.makedirs(SCRATCH, exist_ok=True)
    try:
        bench_turn()
        bench_rendered_request()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
