"""What harness calls cost a host between and during them, in wall time (perf_counter) and process
CPU time of all threads (process_time), memory store, messages of 1-4 KiB, best of 3 runs by wall:

  messages        200 x record_messages of 2 new messages each
  messages 2 ms   the same with time.sleep(0.002) after each call
  pinned          the first case in a child process bound to CPU 0 from its start (as under
                  `taskset -c 0`), so any thread the library starts shares that one CPU
  turns 200 ms    40 turns (start_turn, record_rendered_request resending the whole history,
                  record_reply, record_verdict, record_outcome), time.sleep(0.2) after each
  threads         threads alive in a fresh process (/proc/self/task) after import and after
                  one request

"busy" is the wall time inside the calls, sleeps left out; CPU is counted over the whole run,
sleeps included, so whatever runs while the host sleeps shows there. Only prints; no goals.
"""
import json
import os
import random
import subprocess
import sys
import time

# Taken before the library is loaded, for the threads case.
TASKS_BEFORE_IMPORT = len(os.listdir("/proc/self/task"))

from bench_session import SYSTEM, TEMPLATE, messages, prose, receipt_id

from zirm_agent._zirm_agent import harness


class Clock:
    """Wall time inside the timed calls, total wall time and process CPU time of a run."""

    def __init__(self):
        self.busy = 0.0
        self.w0, self.c0 = time.perf_counter(), time.process_time()

    def call(self, fn, *args):
        t0 = time.perf_counter()
        out = fn(*args)
        self.busy += time.perf_counter() - t0
        return out

    def stop(self):
        return self.busy, time.perf_counter() - self.w0, time.process_time() - self.c0


def record_messages(calls=200, between=0.0):
    rng = random.Random(1)
    texts = [json.dumps([{"role": "user", "content": prose(rng)}, {"role": "assistant", "content": prose(rng)}])
             for _ in range(calls)]
    s = harness.Session()
    clock = Clock()
    for text in texts:
        clock.call(s.record_messages, text)
        if between:
            time.sleep(between)
    return clock.stop()


def turns(count=40, between=0.2):
    rng = random.Random(2)
    history = [SYSTEM]
    s = harness.Session()
    clock = Clock()
    for _ in range(count):
        history.append({"role": "user", "content": prose(rng)})
        answer = prose(rng)
        text = json.dumps(history)  # outside the calls, inside the run's CPU: small beside them
        clock.call(s.start_turn)
        reply = clock.call(s.record_reply, receipt_id(clock.call(s.record_rendered_request, TEMPLATE, "openai", text)),
                           answer.encode())
        clock.call(s.record_verdict, reply, "answer")
        clock.call(s.record_outcome, reply, "deliver", answer)
        history.append({"role": "assistant", "content": answer})
        if between:
            time.sleep(between)
    return clock.stop()


def best(run, tries=3):
    return min((run() for _ in range(tries)), key=lambda r: r[1])


def show(title, figures):
    busy, wall, cpu = figures
    print(f"  {title:<16} busy {busy * 1000:7.1f} ms  wall {wall * 1000:7.1f} ms  CPU {cpu * 1000:7.1f} ms"
          f"  CPU/busy {cpu / busy:5.2f}")


def child(case):
    """Runs in a child process: prints its figures as JSON."""
    if case == "pinned":
        os.sched_setaffinity(0, {0})
        print(json.dumps(best(record_messages)))
    elif case == "threads":
        tasks = lambda: len(os.listdir("/proc/self/task"))
        counts = {"before import": TASKS_BEFORE_IMPORT, "after import": tasks()}
        s = harness.Session()
        counts["after a session is made"] = tasks()
        s.start_turn()
        s.record_rendered_request(TEMPLATE, "openai", json.dumps(messages(20, random.Random(3))))
        counts["after a 20-message request"] = tasks()
        s.start_turn()
        s.record_rendered_request(TEMPLATE, "openai", json.dumps(messages(1000, random.Random(3))))
        counts["after a 1000-message request"] = tasks()
        print(json.dumps(counts))


def in_child(case):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), case], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        child(sys.argv[1])
        sys.exit()
    print(f"harness calls, memory store, best of 3 by wall (load average {os.getloadavg()[0]:.1f}"
          f" on {os.cpu_count()} CPUs)")
    show("messages", best(record_messages))
    show("messages 2 ms", best(lambda: record_messages(between=0.002)))
    show("pinned", in_child("pinned"))
    show("turns 200 ms", best(turns))
    print("  threads alive:  " + ", ".join(f"{n} {when}" for when, n in in_child("threads").items()))
