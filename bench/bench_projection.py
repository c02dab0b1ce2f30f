"""Projection and bounded re-read benchmarks, each figure printed beside its goal (ratios from one
run, best of REPEAT by wall time):

- `project` of 1,000 and 10,000 messages of 1-4 KiB (a system message, then user and assistant
  messages with a tool call and its result every tenth message) into a budget that keeps about a
  tenth of them, in a memory session that has sent and recorded the conversation before (so the
  call matches the messages to their events, as it does when a host resends its history), against the
  Python peer doing the least comparable work: `json.loads` of the same text, a pick by size from
  the end that keeps tool calls with their results, and `json.dumps` of what it keeps. The session
  also elides every dropped message into a journaled unit and elision event and journals a packet
  and a pointer; the peer does none of that. Goal: at least half the peer's speed (peer time / our
  time >= 0.5), and cost growing linearly (10,000 messages cost at most 10x 1,000 times 1.2).
- `re_read` of a 64 MiB tool output in 16 KiB pages, start to end, in a memory session, against
  one `b3sum --num-threads 1` pass over the same bytes in a file. Goal: total cost linear in the
  size (64 MiB costs at most 4x 16 MiB times 1.2) and at most 3x the b3sum pass at 16 MiB, 3.5x at
  64 MiB. Every page is
  hashed, retained, journaled with its retrieval event and receipt, verified again from the store
  and returned as its JSON page, whose "bytes" array alone is about 3.6 bytes of JSON per byte read.
"""
import json
import os
import random
import subprocess
import tempfile
import time

from zirm_agent._zirm_agent import harness

REPEAT = 3
PAGE = 16384
SYSTEM = {"role": "system", "content": "be brief"}
ALPHABET = "abcdefghijklmnopqrstuvwxyz" * 4 + " " * 20 + "\n" * 2 + "\"."


def prose(rng):
    return "".join(rng.choices(ALPHABET, k=rng.randint(1024, 4096)))


def conversation(n, rng):
    """A system message and `n` messages of 1-4 KiB; every tenth pair is a tool call and its result."""
    out = [SYSTEM]
    for i in range(n):
        if i % 10 == 8:
            out.append({"role": "assistant", "content": "", "tool_calls": [
                {"id": f"call{i}", "type": "function", "function": {"name": "read", "arguments": "{}"}}]})
        elif i % 10 == 9:
            out.append({"role": "tool", "tool_call_id": f"call{i - 1}", "content": prose(rng)})
        else:
            out.append({"role": ("user", "assistant")[i % 2], "content": prose(rng)})
    return out


def tool_ids(m):
    ids = {c["id"] for c in m.get("tool_calls", [])}
    if "tool_call_id" in m:
        ids.add(m["tool_call_id"])
    return ids


def python_peer(text, budget):
    """Keeps the newest messages that fit, each tool call together with its result."""
    messages = json.loads(text)
    partners = {}
    for i, m in enumerate(messages):
        for t in tool_ids(m):
            partners.setdefault(t, []).append(i)
    kept, used = set(), 2
    for i in range(len(messages) - 1, -1, -1):
        if i in kept:
            continue
        group = {j for t in tool_ids(messages[i]) for j in partners[t]} | {i}
        # A message's size taken from its text alone, the least the peer can do.
        cost = sum(len(messages[j].get("content") or "") + 64 for j in group)
        if used + cost <= budget:
            kept |= group
            used += cost
    return json.dumps([messages[i] for i in sorted(kept)], separators=(",", ":"))


def best(run):
    return min(run() for _ in range(REPEAT))


def timed(call):
    t0 = time.perf_counter()
    call()
    return time.perf_counter() - t0


def verdict(met):
    return "met" if met else "NOT MET"


def bench_project(n, rng):
    messages = conversation(n, rng)
    text = json.dumps(messages, separators=(",", ":"))
    budget = len(text) // 10
    settings = json.dumps({"max_catalog_entries": n + 1, "max_history_nodes": 10**7})
    s = harness.Session(settings)
    # Shown to the model once, so that no tool result is an unseen one the projection must keep.
    receipt = s.record_rendered_request('{"model":"m"}', "openai", text)
    s.record_reply(receipt[receipt.rindex('"id":"') + 6:receipt.rindex('","projection"')], b"{}")
    s.record_messages(text)

    def ours():
        s.start_turn()
        return timed(lambda: s.project(text, budget))

    projected = json.loads(s.project(text, budget))
    peer = python_peer(text, budget)
    kept = len(projected) - 2  # the system message and the pointer
    assert 0 < kept < n // 5, kept
    return best(ours), best(lambda: timed(lambda: python_peer(text, budget))), kept, len(json.loads(peer)) - 1


def bench_re_read(size):
    material = random.Random(size).randbytes(size)
    settings = json.dumps({"max_fetched_bytes": 2**63, "max_dereferences": 2**32, "max_history_nodes": 10**7})

    def ours():
        s = harness.Session(settings)
        receipt = json.loads(s.record_rendered_request('{"model":"m"}', "openai", '[{"role":"user","content":"x"}]'))
        s.record_reply(receipt["id"], b"{}")
        output = s.retain_tool_output("dump", material)

        def read_all():
            # The next offset is read off the page's text: decoding each page's "bytes" array in
            # Python would cost more than the re-read itself.
            offset = 0
            while offset is not None:
                page = s.re_read(output, offset, PAGE)
                at = page.rindex('"next_offset":') + 14
                following = page[at:page.index(",", at)]
                offset = None if following == "null" else int(following)
        return timed(read_all)

    with tempfile.NamedTemporaryFile(dir=os.path.dirname(os.path.abspath(__file__))) as f:
        f.write(material)
        f.flush()
        b3 = best(lambda: timed(lambda: subprocess.run(["b3sum", "--num-threads", "1", "--no-names", f.name],
                                                        check=True, capture_output=True)))
    return best(ours), b3


def main():
    rng = random.Random(14)
    print("project into a budget keeping about a tenth (memory session, conversation recorded before):")
    figures = {}
    for n in (1000, 10000):
        ours, peer, kept, peer_kept = bench_project(n, rng)
        figures[n] = ours
        print(f"  {n:6,} messages: project {ours * 1000:8.1f} ms (kept {kept}), Python peer {peer * 1000:8.1f} ms "
              f"(kept {peer_kept}): {peer / ours:5.2f}x the peer's speed (goal >= 0.5x) {verdict(peer / ours >= 0.5)}")
    growth = figures[10000] / figures[1000]
    print(f"  growth 1,000 -> 10,000: {growth:5.1f}x (goal <= 12x) {verdict(growth <= 12)}")

    print("re_read of a tool output in 16 KiB pages, start to end (memory session):")
    costs = {}
    for mib, goal in ((16, 3), (64, 3.5)):
        ours, b3 = bench_re_read(mib << 20)
        costs[mib] = ours
        print(f"  {mib:3} MiB: re_read {ours * 1000:8.1f} ms ({(mib << 20) // PAGE} pages), b3sum --num-threads 1 "
              f"{b3 * 1000:6.1f} ms: {ours / b3:6.2f}x its time (goal <= {goal:g}x) {verdict(ours / b3 <= goal)}")
    growth = costs[64] / costs[16]
    print(f"  growth 16 -> 64 MiB: {growth:5.2f}x (goal <= 4.8x) {verdict(growth <= 4.8)}")


if __name__ == "__main__":
    main()
