"""Harness session benchmarks, each figure printed beside its goal:

- one full turn in a directory store, against the floor of the same number of durable file
  creations measured in the same run;
- an agent loop in a memory store: 200 turns, each resending the whole history so far (a user
  message and an assistant reply of 1-4 KiB are added per turn after a system message, so the
  last request carries 400 messages), first as `record_rendered_request` alone, then as
  `record_messages` of the whole history followed by `record_rendered_request` (the road that
  keeps the journal linear), then the same 200 `record_messages` of the whole history alone, then
  200 `record_messages` calls of 2 new messages each. Wall time (perf_counter) and process CPU time
  of all threads (process_time) are both taken over the whole loop, so work a call leaves running
  after it returns is counted too;
- journal growth per turn in a directory store, with and without `record_messages` first;
- a 1,000-message `record_rendered_request` as the first call of a fresh process, against the
  peer's first call (goal: at least 1.5x the peer's speed);
- the same loop over 800 turns in a fresh process (record_messages of the whole history, then the
  request, reply, verdict and outcome): time per request byte over the last tenth of the turns
  against turns 181-200 (goal: at most 1.5x), and the process's peak memory against the request
  bodies the memory store retains (goal: at most 1.5x);
- peak and held memory of one `record_rendered_request` of 1,250, 5,000 and 20,000 messages (3, 13
  and 53 MB) as the first call of a fresh process (goal: peak at most 4x the input);
- what the process spends while idle for 2 s after a request.

The Python peer does the least work comparable to a call: for every message the call receives,
`json.dumps` with sorted keys, then BLAKE3 of those bytes. For a turn that is the whole history
the request carries (the reply, verdict and outcome are not given a peer); for `record_messages`
it is the 2 messages passed.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import time

import blake3
import dag_cbor

from zirm_agent._zirm_agent import harness

SCRATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench-session")
TEMPLATE = '{"model":"m"}'
SYSTEM = {"role": "system", "content": "be brief"}

# Prose-like text: letters and spaces, a line break every 64 characters or so, a quote now and then.
ALPHABET = "abcdefghijklmnopqrstuvwxyz" * 4 + " " * 20 + "\n" * 2 + "\"."


def prose(rng):
    return "".join(rng.choices(ALPHABET, k=rng.randint(1024, 4096)))


def messages(n, rng):
    """A system message followed by `n` alternating user and assistant messages of 1-4 KiB."""
    return [SYSTEM] + [{"role": ("user", "assistant")[i % 2], "content": prose(rng)} for i in range(n)]


def python_peer(history):
    for m in history:
        blake3.blake3(json.dumps(m, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()).digest()


def receipt_id(receipt):
    """The receipt's id, read from its end without decoding the request bytes it also carries (the
    receipt is `{"bytes":…,"id":…,"projection":…}` and the projection is an identifier)."""
    start = receipt.rindex('"id":"') + 6
    return receipt[start:receipt.index('"', start)]


def verdict(met):
    return "met" if met else "NOT MET"


# --- One full turn in a directory store ------------------------------------------------------------


def one_turn(directory, history):
    s = harness.Session('{"max_history_nodes": 100000}', directory)
    files_before, appends_before = count_files(directory), journal_length(directory, s.head())
    t0 = time.perf_counter()
    s.start_turn()
    receipt = json.loads(s.record_rendered_request(TEMPLATE, "openai", json.dumps(history)))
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
    history = [SYSTEM] + [{"role": ("user", "assistant")[i % 2], "content": f"message {i} " + "x" * 200}
                          for i in range(19)]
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
    ratio = ours[mid] / floors[mid]
    print(f"one full turn (20-message request, reply, verdict, outcome), directory store, median of {rounds}")
    print(f"  turn {ours[mid] * 1000:.1f} ms, floor of the same {files} fsync'd creations + {heads} head rewrites"
          f" {floors[mid] * 1000:.1f} ms: {ratio:.2f}x the floor (goal <= 1.3x) {verdict(ratio <= 1.3)}")


# --- The agent loop in a memory store --------------------------------------------------------------


def measured(fn):
    """Wall and process CPU seconds (all threads) of fn()."""
    w0, c0 = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - w0, time.process_time() - c0


def agent_turns(turns, rng):
    """Returns a function running `turns` turns in a fresh memory session, each resending the whole
    history so far, and the histories its requests carry (for the peer). The request texts are
    made beforehand (about 100 MB for 200 turns), so the loop times the library, not the host's
    JSON."""
    contents = [prose(rng) for _ in range(2 * turns)]
    history, sent = [SYSTEM], []
    for t in range(turns):
        history.append({"role": "user", "content": contents[2 * t]})
        sent.append(len(history))
        history.append({"role": "assistant", "content": contents[2 * t + 1]})
    encoded = [json.dumps(m) for m in history]
    texts = ["[" + ",".join(encoded[:n]) + "]" for n in sent]

    def run(record_first=False, request=True):
        s = harness.Session()
        for t, text in enumerate(texts):
            answer = contents[2 * t + 1]
            s.start_turn()
            if record_first:
                s.record_messages(text)
            if not request:
                continue
            reply = s.record_reply(receipt_id(s.record_rendered_request(TEMPLATE, "openai", text)), answer.encode())
            s.record_verdict(reply, "answer")
            s.record_outcome(reply, "deliver", answer)

    return run, [history[:n] for n in sent]


def message_batches(calls, rng):
    """Returns a function making `calls` record_messages calls of 2 new 1-4 KiB messages each in a
    fresh memory session, and the lists the calls receive (for the peer)."""
    batches = [[{"role": "user", "content": prose(rng)}, {"role": "assistant", "content": prose(rng)}]
               for _ in range(calls)]
    texts = [json.dumps(b) for b in batches]

    def run():
        s = harness.Session()
        for text in texts:
            s.record_messages(text)

    return run, batches


def report_loop(title, run, peer_inputs, goal=1.5, tries=3):
    """Best of `tries` runs (by wall time) of `run`, against the best of as many peer runs."""
    wall, cpu = min(measured(run) for _ in range(tries))
    peer = min(measured(lambda: [python_peer(x) for x in peer_inputs])[0] for _ in range(tries))
    print(f"  {title}: wall {wall * 1000:.0f} ms, CPU {cpu * 1000:.0f} ms = {cpu / wall:.2f}x wall (goal <= 1.1x)"
          f" {verdict(cpu <= 1.1 * wall)}; Python peer {peer * 1000:.0f} ms, {peer / wall:.2f}x ours"
          f" (goal >= {goal:g}x) {verdict(peer >= goal * wall)}")


def bench_agent_loop(turns=200, calls=200):
    rng = random.Random(3)
    print("agent loop in a memory store, messages of 1-4 KiB, best of 3")
    run, histories = agent_turns(turns, rng)
    report_loop(f"{turns} turns resending the whole history (up to {len(histories[-1])} messages)", run, histories)
    report_loop(f"{turns} turns, record_messages of the whole history then record_rendered_request",
                lambda: run(record_first=True), histories, goal=2)
    report_loop(f"{turns} x record_messages of the whole history", lambda: run(record_first=True, request=False),
                histories, goal=4)
    run, batches = message_batches(calls, rng)
    report_loop(f"{calls} x record_messages of 2 new messages", run, batches)


def bench_journal_growth(turns=12):
    """Files a directory session adds per turn (one per record or material) when a host sends only
    the request, and when it records the conversation first."""
    rng = random.Random(5)
    print(f"journal growth per turn, directory store, {turns} turns")
    for record_first in (False, True):
        d = os.path.join(SCRATCH, f"growth{int(record_first)}")
        shutil.rmtree(d, ignore_errors=True)
        s = harness.Session('{"max_history_nodes": 100000}', d)
        history, counts = [SYSTEM], []
        for t in range(turns):
            history.append({"role": "user", "content": prose(rng)[:64]})
            text = json.dumps(history)
            s.start_turn()
            if record_first:
                s.record_messages(text)
            reply = s.record_reply(receipt_id(s.record_rendered_request(TEMPLATE, "openai", text)), b"a")
            s.record_verdict(reply, "answer")
            s.record_outcome(reply, "deliver", "a")
            history.append({"role": "assistant", "content": "a"})
            counts.append(count_files(d))
        added = [b - a for a, b in zip([0] + counts, counts)]
        road = "record_messages first" if record_first else "request only"
        print(f"  {road:22}: files added per turn {added}")


# --- A cold request and the idle cost --------------------------------------------------------------

COLD = """
import json, random, sys, time
sys.path.insert(0, sys.argv[1])
from bench_session import TEMPLATE, messages, python_peer
history = messages(1000, random.Random(2))
text = json.dumps(history)
from zirm_agent._zirm_agent import harness
s = harness.Session()
s.start_turn()
t0, c0 = time.perf_counter(), time.process_time()
s.record_rendered_request(TEMPLATE, "openai", text)
ours, cpu = time.perf_counter() - t0, time.process_time() - c0
t0 = time.perf_counter()
python_peer(history)
print(json.dumps([ours, cpu, time.perf_counter() - t0, len(text)]))
"""


def bench_cold(tries=3):
    """The first call of a fresh process (best of `tries` processes by wall, with its process CPU
    time), against the peer's first call in the same process."""
    here = os.path.dirname(os.path.abspath(__file__))
    runs = [json.loads(subprocess.run([sys.executable, "-c", COLD, here], check=True, capture_output=True,
                                      text=True).stdout) for _ in range(tries)]
    ours, cpu, _, size = min(runs)
    peer = min(r[2] for r in runs)
    print(f"cold 1000-message record_rendered_request ({size / 1e6:.1f} MB), first call of a fresh process,"
          f" best of {tries}")
    print(f"  wall {ours * 1000:.1f} ms (CPU {cpu * 1000:.1f} ms); Python peer {peer * 1000:.1f} ms,"
          f" {peer / ours:.2f}x ours (goal >= 1.5x) {verdict(peer >= 1.5 * ours)}")


MEMORY = """
import json, random, sys
sys.path.insert(0, sys.argv[1])
from bench_session import TEMPLATE, messages
text = json.dumps(messages(int(sys.argv[2]), random.Random(6)))
from zirm_agent._zirm_agent import harness

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

s = harness.Session('{"max_history_nodes": 100000}')
s.start_turn()
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # starts the high-water mark afresh
receipt = s.record_rendered_request(TEMPLATE, "openai", text)
peak = status("VmHWM")
del receipt
print(json.dumps([len(text), peak - before, status("VmRSS") - before]))
"""


def bench_memory(counts=(1250, 5000, 20000)):
    """Peak and held resident memory of one large request in a fresh process, beyond what the
    process held with its input made; the returned receipt is dropped before the held figure."""
    here = os.path.dirname(os.path.abspath(__file__))
    print("memory of one cold record_rendered_request, fresh process")
    for count in counts:
        size, peak, held = json.loads(subprocess.run([sys.executable, "-c", MEMORY, here, str(count)], check=True,
                                                     capture_output=True, text=True).stdout)
        print(f"  {count + 1:6,} messages, {size / 1e6:4.1f} MB: peak +{peak / 1e6:.0f} MB = {peak / size:.2f}x the"
              f" input (goal <= 4x) {verdict(peak <= 4 * size)}; held afterwards +{held / 1e6:.0f} MB ="
              f" {held / size:.2f}x the input")


LONG_LOOP = """
import json, random, sys, time
sys.path.insert(0, sys.argv[1])
from bench_session import ALPHABET, SYSTEM, TEMPLATE, receipt_id
from zirm_agent._zirm_agent import harness

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

def compact(m):
    return len(json.dumps(m, separators=(",", ":"), sort_keys=True))

turns = int(sys.argv[2])
rng = random.Random(8)
encoded, body = [json.dumps(SYSTEM)], len('{"messages":[],"model":"m"}') + compact(SYSTEM)
s = harness.Session('{"max_history_nodes": 1000000}')
before = status("VmRSS")
times, sizes, bodies = [], [], 0
for t in range(turns):
    question = {"role": "user", "content": "".join(rng.choices(ALPHABET, k=rng.randint(1024, 4096)))}
    answer = "".join(rng.choices(ALPHABET, k=rng.randint(1024, 4096)))
    encoded.append(json.dumps(question))
    body += compact(question) + 1
    text = "[" + ",".join(encoded) + "]"
    t0 = time.perf_counter()
    s.start_turn()
    s.record_messages(text)
    reply = s.record_reply(receipt_id(s.record_rendered_request(TEMPLATE, "openai", text)), answer.encode())
    s.record_verdict(reply, "answer")
    s.record_outcome(reply, "deliver", answer)
    times.append(time.perf_counter() - t0)
    sizes.append(len(text))
    bodies += body
    assistant = {"role": "assistant", "content": answer}
    encoded.append(json.dumps(assistant))
    body += compact(assistant) + 1
print(json.dumps({"times": times, "sizes": sizes, "bodies": bodies, "peak": status("VmHWM") - before}))
"""


def bench_long_loop(turns=800):
    """The agent loop of bench_agent_loop run longer, in a fresh process, each turn timed alone."""
    here = os.path.dirname(os.path.abspath(__file__))
    got = json.loads(subprocess.run([sys.executable, "-c", LONG_LOOP, here, str(turns)], check=True,
                                    capture_output=True, text=True).stdout)
    times, sizes = got["times"], got["sizes"]

    def per_byte(first, last):
        return sum(times[first:last]) / sum(sizes[first:last]) * 1e9

    early, late = per_byte(180, 200), per_byte(turns - turns // 10, turns)
    print(f"agent loop in a memory store, {turns} turns (record_messages then the request), fresh process")
    print(f"  time per request byte: turns 181-200 {early:.2f} ns, turns {turns - turns // 10 + 1}-{turns} {late:.2f} ns:"
          f" {late / early:.2f}x (goal <= 1.5x) {verdict(late <= 1.5 * early)}")
    peak = got["peak"] / got["bodies"]
    print(f"  peak memory +{got['peak'] / 1e6:.0f} MB = {peak:.2f}x the {got['bodies'] / 1e6:.0f} MB of request bodies"
          f" the store keeps (goal <= 1.5x) {verdict(peak <= 1.5)}")


def bench_idle(seconds=2.0):
    history = messages(1000, random.Random(4))
    s = harness.Session()
    s.start_turn()
    s.record_rendered_request(TEMPLATE, "openai", json.dumps(history))
    c0 = time.process_time()
    time.sleep(seconds)
    idle = time.process_time() - c0
    print(f"idle cost: process CPU over {seconds:.0f} s of sleep after a 1000-message request")
    print(f"  {idle * 1000:.1f} ms (goal <= 5 ms) {verdict(idle <= 0.005)}")


if __name__ == "__main__":
    os.makedirs(SCRATCH, exist_ok=True)
    try:
        bench_turn()
        bench_agent_loop()
        bench_journal_growth()
        bench_cold()
        bench_long_loop()
        bench_memory()
        bench_idle()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
