"""Restore benchmark: journals of 10,000 and 100,000 nodes restored in a fresh process, against the
floor of reading and hashing every record file with b3sum on one thread. Prints nodes per second,
the ratio to the floor, the growth from 10k to 100k nodes and the peak memory the restore adds to
its process beside twice the journal's size."""
import base64
import gc
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dag_cbor

from zirm_agent._zirm_agent import harness

# Room for the largest journal plus the resume records each timed restore appends. The restore is
# given these settings: Session.restore, which takes only the authority, bounds its walk by the
# default of 100,000 nodes before it has read the run's own settings.
SETTINGS = json.dumps({"max_history_nodes": 1_000_000})
SIZES = (10_000, 100_000)
RUNS = 3
MB = 1_000_000

# Peak memory is the process's own high-water mark (VmHWM), which starts afresh at exec. ru_maxrss
# does not: Linux carries over the peak of the forked copy of this benchmark, journal builder and
# all, so it would report the parent's size rather than the restore's. The library's code counts in
# VmHWM as its pages are first run (about 1.8 MB of them in a restore), so a small journal is
# restored first and the mark reset after it (clear_refs): what is left is the memory the restore
# itself takes.
RESTORE = """
import gc, json, resource, sys, time
from zirm_agent._zirm_agent import harness

def high_water_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

directory, head, settings, warm_directory, warm_head = sys.argv[1:]
warm = harness.Session.restore_with_config(warm_directory, warm_head, settings)
warm_head = warm.head()
del warm
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = high_water_kib()
t0 = time.perf_counter()
s = harness.Session.restore_with_config(directory, head, settings)
seconds = time.perf_counter() - t0
print(json.dumps({"seconds": seconds, "before_kib": before, "peak_kib": high_water_kib(),
                  "ru_maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, "head": s.head(),
                  "warm_head": warm_head}))
"""


def turn(s, i):
    """One whole turn: a request, its reply, verdict and outcome, a host message and an
    intervention, so the journal holds the record kinds a real run is made of."""
    s.start_turn()
    body = {"model": "m", "messages": [{"role": "user", "content": f"question {i}"}]}
    receipt = json.loads(s.record_request(json.dumps(body), "openai"))
    reply = s.record_reply(receipt["id"], json.dumps({"choices": [{"message": {"content": f"answer {i}"}}]}).encode())
    s.record_verdict(reply, "answer")
    s.record_outcome(reply, "deliver", f"answer {i}")
    s.record_host_message(f"host note {i}", s.last_message())
    s.record_intervention(f"intervention {i}", s.last_message())


def new_session(directory):
    s = harness.Session(SETTINGS, directory)
    s.record_messages(json.dumps([{"role": "system", "content": "be brief"}, {"role": "user", "content": "go"}]))
    return s


# A journal node in canonical form with a single parent begins with these bytes: a map of two
# entries whose first key is "parents", holding one link (tag 42, 37 bytes: 0x00 and the binary
# identifier). PyPI dag-cbor takes about a millisecond per node, too slow to walk 100,000 of them,
# so nodes of this shape are read directly and any other goes through the full decoder.
ONE_PARENT = bytes([0xA2, 0x67]) + b"parents" + bytes([0x81, 0xD8, 0x2A, 0x58, 0x25, 0x00])


def parent_of(data):
    if data.startswith(ONE_PARENT):
        binary = data[len(ONE_PARENT):len(ONE_PARENT) + 36]
        return "b" + base64.b32encode(binary).decode().lower().rstrip("=")
    parents = dag_cbor.decode(data)["parents"]
    assert len(parents) <= 1, "a journal node with several parents"
    return parents[0].encode("base32") if parents else None


def chain_length(directory, head):
    """Nodes from `head` back to the run's root."""
    n = 0
    while head is not None:
        with open(os.path.join(directory, f"{head}.cbor"), "rb") as f:
            head = parent_of(f.read())
        n += 1
    return n


def calibrate(directory):
    """Nodes written by creation, by one turn and by one intervention, so a journal can be built to
    an exact node count without walking it while it grows."""
    s = new_session(directory)
    base = chain_length(directory, s.head())
    turn(s, 0)
    per_turn = chain_length(directory, s.head()) - base
    s.record_intervention("pad", s.last_message())
    per_pad = chain_length(directory, s.head()) - base - per_turn
    del s
    gc.collect()
    shutil.rmtree(directory)
    assert per_pad == 1, per_pad
    return base, per_turn


def build(directory, nodes, base, per_turn):
    s = new_session(directory)
    turns, pad = divmod(nodes - base, per_turn)
    for i in range(turns):
        turn(s, i)
    for i in range(pad):
        s.record_intervention(f"pad {i}", s.last_message())
    head, settings = s.head(), s.config()
    # The writer lock goes with the session; the restoring process needs it.
    del s
    gc.collect()
    return head, settings


def record_files(directory):
    return sorted(e.name for e in os.scandir(directory) if e.is_file() and not e.name.startswith("."))


WARM_NODES = 200


def restore_once(directory, head, settings, warm):
    proc = subprocess.run([sys.executable, "-c", RESTORE, directory, head, settings, *warm],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"restore of {head} failed:\n{proc.stderr}")
    got = json.loads(proc.stdout)
    assert got["head"] != head, "the restore appended no resume record"
    return got


def floor_once(directory, file_list):
    t0 = time.perf_counter()
    subprocess.run(["xargs", "-0", "-a", file_list, "b3sum", "--num-threads", "1", "--no-names"],
                   cwd=directory, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def measure(scratch, nodes, base, per_turn, warm):
    directory = os.path.join(scratch, f"journal{nodes}")
    t0 = time.perf_counter()
    head, settings = build(directory, nodes, base, per_turn)
    built = time.perf_counter() - t0
    assert chain_length(directory, head) == nodes

    files = record_files(directory)
    stats = [os.stat(os.path.join(directory, name)) for name in files]
    size = sum(st.st_size for st in stats)
    allocated = sum(st.st_blocks * 512 for st in stats)
    # Names go to xargs through a file, which splits them into command lines within argv limits.
    file_list = os.path.join(scratch, f"files{nodes}")
    with open(file_list, "wb") as f:
        f.write(b"\0".join(name.encode() for name in files))
    lines = subprocess.run(["xargs", "-0", "-a", file_list, "b3sum", "--num-threads", "1", "--no-names"],
                           cwd=directory, check=True, capture_output=True).stdout.count(b"\n")
    assert lines == len(files), (lines, len(files))

    runs = []
    for _ in range(RUNS):
        got = restore_once(directory, head, settings, warm)
        head = got["head"]
        warm[1] = got["warm_head"]
        runs.append(got)
    floor = min(floor_once(directory, file_list) for _ in range(RUNS))
    shutil.rmtree(directory)
    os.unlink(file_list)
    return {"nodes": nodes, "built": built, "files": len(files), "size": size, "allocated": allocated,
            "restore": min(r["seconds"] for r in runs), "floor": floor,
            "peak": max(r["peak_kib"] for r in runs) * 1024, "before": max(r["before_kib"] for r in runs) * 1024,
            "ru_maxrss": max(r["ru_maxrss_kib"] for r in runs) * 1024}


def report(m):
    added = m["peak"] - m["before"]
    goal = 2 * m["size"]
    print(f"  {m['nodes']:,} nodes: built in {m['built']:.1f} s; {m['files']:,} record files, "
          f"{m['size'] / MB:.1f} MB ({m['allocated'] / MB:.1f} MB allocated in 4 KiB pages)")
    print(f"    zirm restore                      {m['restore']:8.3f} s   {m['nodes'] / m['restore']:12,.0f} nodes/s")
    print(f"    floor: b3sum --num-threads 1      {m['floor']:8.3f} s   restore takes {m['restore'] / m['floor']:5.2f}x "
          f"its time (goal <= 3x)")
    print(f"    peak memory of the restoring process {m['peak'] / MB:7.1f} MB (VmHWM, reset after a warm-up restore; before: "
          f"{m['before'] / MB:.1f} MB; its ru_maxrss, which carries the forked parent's peak: {m['ru_maxrss'] / MB:.1f} MB)")
    print(f"      added by the restore {added / MB:.1f} MB = {added / m['size']:.2f}x the journal's {m['size'] / MB:.1f} MB"
          f" (goal <= 2x) {'met' if added <= goal else 'NOT MET'}")


def main():
    on_tmpfs = os.path.isdir("/dev/shm")
    scratch = tempfile.mkdtemp(prefix="zirm-bench-restore-", dir="/dev/shm" if on_tmpfs else None)
    # A SIGTERM unwinds like an exception, so the scratch directory goes with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        base, per_turn = calibrate(os.path.join(scratch, "calibrate"))
        print(f"Session.restore_with_config with the run's recorded settings, in a fresh process (min of {RUNS}; "
              f"each run appends one resume node), against b3sum over every record file (min of {RUNS}); MB = 10^6 bytes")
        if on_tmpfs:
            print("  journals built on /dev/shm (tmpfs), so building and restoring are not dominated by fsync")
        else:
            print(f"  /dev/shm is missing: journals built in {scratch}, on disk")
        warm_directory = os.path.join(scratch, "warm")
        warm = [warm_directory, build(warm_directory, WARM_NODES, base, per_turn)[0]]
        results = []
        for nodes in SIZES:
            results.append(measure(scratch, nodes, base, per_turn, warm))
            report(results[-1])
        small, large = results
        print(f"  cost ratio {large['nodes'] // 1000}k/{small['nodes'] // 1000}k: restore "
              f"{large['restore'] / small['restore']:5.1f}, floor {large['floor'] / small['floor']:5.1f} (linear: about 10)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
