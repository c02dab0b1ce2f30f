"""A real agent's long run in a directory store, recorded as docs/guide.md advises, then restored.

The run: a coding agent in the openai format. Each turn the host records the whole conversation
(`record_messages`), then the request (`record_rendered_request`), then the model's reply, which asks
for 2-5 tool calls (`begin_tool_batch`); each call is started, returns 0.2-1.5 KB of output and is
delivered verbatim. The conversation grows by about 3.5 KB a turn, so the request bodies the
journal retains grow with it and the bytes on disk grow with the square of the turns. The run is
built once to 400 turns on the machine's disk (not a tmpfs: durable writes must cost what they
cost), and copied aside as it stands after 100 and 200 turns.

Figures, each beside its goal:

- restore (`Session.restore_with_config` in a fresh process) of the run at 100, 200 and 400 turns,
  against `b3sum --num-threads 1` over the same record files: 5 pairs, each a restore then a b3sum
  pass right after it, so that both meet the machine alike; the median of the pairs' ratios, goal
  <= 3x;
- the `openat` calls of one restore, counted by `strace -f -c -e trace=openat`, beside the number of
  record files: goal <= 2x. The calls the interpreter makes to start and import the module, counted
  the same way in a process that only imports it, are given apart and taken off;
- restore time per byte on disk from 100 to 400 turns: goal, it does not grow;
- peak memory of the restoring process (VmHWM, beyond what it held before the call) against the
  bytes of the record files: goal <= 2x;
- the cost of a turn against its floor: each of turns 11-20 and 191-200 is timed, then the same
  files it added (the same count, each of the same size) and the same number of head entry
  replacements are made durably by a minimal loop (temporary file, write, fsync, rename, fsync of
  the directory) in the run's own directory, under names the store never reads (a leading dot), so
  that they meet the same directory and the same file system state as the run's files; each turn's
  floor three times right after it (the median taken), the disk synced before each window; a
  window's ratio is the median of its turns'. Goal: the ratio at turns 191-200 at most 1.5x the
  ratio at turns 11-20, i.e. history adds no work beyond the bytes a turn writes. The process CPU
  time of the turns and of their floors is given beside, for a machine whose disk is busy (the
  floor's time is mostly waiting on it).

Every input text of a turn is made before the turn is timed.
"""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from zirm_agent._zirm_agent import harness

from bench_restore import parent_of

TURNS = 400
SNAPSHOTS = (100, 200)
WINDOWS = ((10, 20), (190, 200))  # zero-based turn ranges: turns 11-20 and 191-200
PAIRS = 5
SETTINGS = json.dumps({"max_history_nodes": 1_000_000})
TEMPLATE = json.dumps({"model": "coder", "temperature": 0})
SCRATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench-agent-run")
MB = 1_000_000

CODE = "abcdefghijklmnopqrstuvwxyz" * 3 + "    " * 6 + "\n" * 4 + "()[]{}=.,:_\"'#+-*/0123456789"
TOOLS = ("read_file", "run_tests", "search", "list_dir", "write_file")


def text(rng, low, high):
    return "".join(rng.choices(CODE, k=rng.randint(low, high)))


def verdict(met):
    return "met" if met else "NOT MET"


# --- The run -----------------------------------------------------------------------------------------


class Conversation:
    """The messages so far as their JSON texts, so that each turn's list is one join."""

    def __init__(self, rng):
        self.texts = [json.dumps({"role": "system", "content": "You are a coding agent. " + text(rng, 600, 600)}),
                      json.dumps({"role": "user", "content": "The tests in tests/ fail; find out why and fix it."})]

    def add(self, message):
        self.texts.append(json.dumps(message))

    def text(self, extra=()):
        return "[" + ",".join(self.texts + list(extra)) + "]"


def plan_turn(rng, t, conversation):
    """Every text the turn passes, made beforehand."""
    calls = []
    for i in range(rng.randint(2, 5)):
        arguments = {"path": f"src/module_{rng.randint(0, 199)}.py"}
        if rng.random() < 0.3:
            arguments["pattern"] = text(rng, 4, 12).strip() or "x"
        calls.append({"id": f"call_{t}_{i}", "type": "function",
                      "function": {"name": rng.choice(TOOLS), "arguments": json.dumps(arguments)}})
    assistant = {"role": "assistant", "content": text(rng, 40, 240), "tool_calls": calls}
    normalized = [{"function": {"arguments": json.loads(c["function"]["arguments"]), "name": c["function"]["name"]},
                   "id": c["id"]} for c in calls]
    outputs = [text(rng, 200, 1500) for _ in calls]
    deliveries = [json.dumps({"role": "tool", "tool_call_id": c["id"], "content": out})
                  for c, out in zip(calls, outputs)]
    plan = {
        "messages": conversation.text(),
        "reply": json.dumps({"choices": [{"message": assistant}]}).encode(),
        "calls": json.dumps(normalized),
        "with_calls": conversation.text([json.dumps(assistant)]),
        "outputs": [o.encode() for o in outputs],
        "deliveries": deliveries,
    }
    conversation.add(assistant)
    for d in deliveries:
        conversation.texts.append(d)
    return plan


def receipt_id(receipt):
    """The receipt's id, read from its end without decoding the body it also carries."""
    start = receipt.rindex('"id":"') + 6
    return receipt[start:receipt.index('"', start)]


def run_turn(s, plan):
    s.start_turn()
    s.record_messages(plan["messages"])
    request = receipt_id(s.record_rendered_request(TEMPLATE, "openai", plan["messages"]))
    reply = s.record_reply(request, plan["reply"])
    invocations = s.begin_tool_batch(reply, plan["calls"], plan["with_calls"])
    for invocation, output, delivery in zip(invocations, plan["outputs"], plan["deliveries"]):
        s.start_tool_call(invocation)
        s.record_tool_return(invocation, output)
        s.record_tool_delivery(invocation, delivery)


# --- The floor of a turn -----------------------------------------------------------------------------

def appends_between(directory, old_head, new_head):
    """Journal nodes from `new_head` back to `old_head`: the turn's head entry replacements."""
    n, node = 0, new_head
    while node != old_head:
        with open(os.path.join(directory, node + ".cbor"), "rb") as f:
            node = parent_of(f.read())
        n += 1
    return n


def record_files(directory):
    return {e.name: e.stat().st_size for e in os.scandir(directory) if e.is_file() and not e.name.startswith(".")}


def durable_create(dir_fd, name, payload):
    tmp = name + ".new"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=dir_fd)
    os.write(fd, payload)
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
    os.fsync(dir_fd)


def floor(directory, name, sizes, appends):
    """The turn's files made again with their sizes beside the run's own, and as many head entries
    replaced beside the run's: wall and process CPU seconds."""
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    heads_fd = os.open(os.path.join(directory, "heads"), os.O_RDONLY | os.O_DIRECTORY)
    payloads = [os.urandom(size) for size in sizes]
    head = os.urandom(60)
    t0, c0 = time.perf_counter(), time.process_time()
    for i, payload in enumerate(payloads):
        durable_create(dir_fd, f".floor-{name}-{i}", payload)
    for _ in range(appends):
        durable_create(heads_fd, ".floor", head)
    elapsed, cpu = time.perf_counter() - t0, time.process_time() - c0
    os.close(heads_fd)
    os.close(dir_fd)
    return elapsed, cpu


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


# --- Restore -----------------------------------------------------------------------------------------

RESTORE = """
import json, sys, time
from zirm_agent._zirm_agent import harness

def high_water():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

directory, head, settings = sys.argv[1:]
before = high_water()
t0 = time.perf_counter()
s = harness.Session.restore_with_config(directory, head, settings)
seconds = time.perf_counter() - t0
print(json.dumps({"seconds": seconds, "peak": high_water() - before, "head": s.head()}))
"""

IMPORT_ONLY = "from zirm_agent._zirm_agent import harness"


def run_python(code, *args, strace=None):
    command = [sys.executable, "-c", code, *args]
    if strace:
        command = ["strace", "-f", "-c", "-e", "trace=openat", "-o", strace] + command
    proc = subprocess.run(command, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{command[:3]} failed:\n{proc.stderr}")
    return proc.stdout


def openat_calls(code, *args):
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        stdout = run_python(code, *args, strace=out.name)
        m = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?openat\s*$", out.read(), re.M)
        return int(m.group(1)) if m else 0, stdout


def head_of(directory):
    entry = next(name for name in os.listdir(os.path.join(directory, "heads")) if not name.startswith("."))
    with open(os.path.join(directory, "heads", entry)) as f:
        return f.read().strip()


def b3sum(directory, names_file):
    t0 = time.perf_counter()
    subprocess.run(["xargs", "-0", "-a", names_file, "b3sum", "--num-threads", "1", "--no-names"],
                   cwd=directory, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def measure_restore(directory, turns):
    files = record_files(directory)
    size = sum(files.values())
    names_file = directory + ".names"
    with open(names_file, "wb") as f:
        f.write(b"\0".join(name.encode() for name in sorted(files)))
    pairs = []
    for _ in range(PAIRS):
        got = json.loads(run_python(RESTORE, directory, head_of(directory), SETTINGS))
        pairs.append((got, b3sum(directory, names_file)))
    opens, _ = openat_calls(RESTORE, directory, head_of(directory), SETTINGS)
    interpreter, _ = openat_calls(IMPORT_ONLY)
    os.unlink(names_file)
    return {"turns": turns, "files": len(files), "size": size,
            "ratio": median(got["seconds"] / floor_s for got, floor_s in pairs),
            "restore": median(got["seconds"] for got, _ in pairs), "floor": median(floor_s for _, floor_s in pairs),
            "peak": max(got["peak"] for got, _ in pairs), "opens": opens - interpreter,
            "interpreter_opens": interpreter}


def report_restore(m):
    ratio = m["ratio"]
    print(f"  {m['turns']} turns: {m['files']:,} record files, {m['size'] / MB:.1f} MB")
    print(f"    restore {m['restore']:.3f} s, b3sum -t1 {m['floor']:.3f} s (medians); median of the pairs' ratios"
          f" {ratio:.2f}x (goal <= 3x) {verdict(ratio <= 3)}")
    per_file = m["opens"] / m["files"]
    print(f"    openat {m['opens']:,} ({per_file:.2f} per file; goal <= 2) {verdict(per_file <= 2)}; the interpreter's"
          f" own start and import, taken off: {m['interpreter_opens']:,}")
    peak = m["peak"] / m["size"]
    print(f"    peak memory +{m['peak'] / MB:.1f} MB = {peak:.2f}x the record bytes (goal <= 2x) {verdict(peak <= 2)}")


# --- Main --------------------------------------------------------------------------------------------


def main():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    run_dir = os.path.join(SCRATCH, "run")
    rng = random.Random(41)
    conversation = Conversation(rng)
    s = harness.Session(SETTINGS, run_dir)
    windows = {w: [] for w in WINDOWS}
    snapshots = []
    t0 = time.perf_counter()
    for t in range(TURNS):
        plan = plan_turn(rng, t, conversation)
        window = next((w for w in WINDOWS if w[0] <= t < w[1]), None)
        if window is not None and t == window[0]:
            os.sync()  # what the turns before wrote is on the disk before the window is timed
        if window is None:
            run_turn(s, plan)
        else:
            before, head = record_files(run_dir), s.head()
            t1, c1 = time.perf_counter(), time.process_time()
            run_turn(s, plan)
            elapsed, cpu = time.perf_counter() - t1, time.process_time() - c1
            added = record_files(run_dir).items() - before.items()
            appends = appends_between(run_dir, head, s.head())
            # The floor three times over, its median taken: a single fsync can take ten times another.
            floors = [floor(run_dir, f"{t}-{k}", [size for _, size in added], appends) for k in range(3)]
            windows[window].append((elapsed, median(f[0] for f in floors), len(added),
                                    sum(size for _, size in added), appends, cpu, median(f[1] for f in floors)))
        if t + 1 in SNAPSHOTS:
            copy = os.path.join(SCRATCH, f"run{t + 1}")
            shutil.copytree(run_dir, copy, ignore=shutil.ignore_patterns("locks"))
            snapshots.append((t + 1, copy))
    built = time.perf_counter() - t0
    del s
    snapshots.append((TURNS, run_dir))

    print(f"a coding agent's run in the openai format, directory store on disk, record_messages every turn;"
          f" {TURNS} turns built in {built:.0f} s")
    print("cost of a turn against its floor (the same files with the same sizes and the same head entry"
          " replacements, made durably in the run's directory)")
    ratios, cpu_ratios = [], []
    for (first, last), rows in windows.items():
        ours, floors = sum(r[0] for r in rows), sum(r[1] for r in rows)
        cpu, floor_cpu = sum(r[5] for r in rows), sum(r[6] for r in rows)
        ratios.append(median(r[0] / r[1] for r in rows))
        cpu_ratios.append(median(r[5] / r[6] for r in rows))
        print(f"  turns {first + 1}-{last}: {ours / len(rows) * 1000:.1f} ms a turn, floor {floors / len(rows) * 1000:.1f}"
              f" ms ({sum(r[2] for r in rows) / len(rows):.1f} files of {sum(r[3] for r in rows) / len(rows) / 1000:.0f} KB"
              f" and {sum(r[4] for r in rows) / len(rows):.1f} head entries a turn): median {ratios[-1]:.2f}x the floor;"
              f" CPU {cpu / len(rows) * 1000:.1f} ms against {floor_cpu / len(rows) * 1000:.1f} ms, {cpu_ratios[-1]:.2f}x")
    growth = ratios[1] / ratios[0]
    print(f"  late ratio / early ratio {growth:.2f} (goal <= 1.5) {verdict(growth <= 1.5)};"
          f" of the CPU times {cpu_ratios[1] / cpu_ratios[0]:.2f}")

    print(f"restore in a fresh process (each appends one resume node) against b3sum over the same record files,"
          f" {PAIRS} pairs; MB = 10^6 bytes")
    results = []
    for turns, directory in snapshots:
        results.append(measure_restore(directory, turns))
        report_restore(results[-1])
    per_byte = [r["restore"] / r["size"] for r in results]
    growth = per_byte[-1] / per_byte[0]
    print(f"  restore time per byte on disk: " + ", ".join(f"{p * 1e9:.2f} ns" for p in per_byte) +
          f" at {', '.join(str(r['turns']) for r in results)} turns; {results[-1]['turns']}/{results[0]['turns']}"
          f" {growth:.2f} (goal <= 1) {verdict(growth <= 1)}")


if __name__ == "__main__":
    # A SIGTERM unwinds like an exception, so the scratch directory goes with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        main()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
