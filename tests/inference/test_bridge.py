"""The asyncio bridge of the awaitable calls, each case in a child interpreter with a time limit: the
loop never waits on a transfer; cancelling removes the transfer and posts nothing; a loop closed
before its call ends; exit and fork with calls in flight; idle means no thread wakes and nothing
grows."""
import os
import subprocess
import sys
import textwrap

import pytest

from double import Double, delayed, hold_until_client_closes, ollama_stream, reply

PRELUDE = """
import asyncio, gc, os, sys, time
from zirm_agent._zirm_agent import inference as inf
URL = sys.argv[1]
def threads(): return len(os.listdir("/proc/self/task"))
def fds(): return len(os.listdir("/proc/self/fd"))
def backend(): return inf.LocalOllamaBackend(URL, "llama3")
def request(): return inf.ChatRequest().user("hi")
"""

PROXY_VARIABLES = ["http_proxy", "https_proxy", "all_proxy", "no_proxy"]


def child_env():
    env = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
    env["ZIRM_HTTP_BACKOFF_BASE_MS"] = "0"
    return env


def run_child(code, url, timeout=60):
    done = subprocess.run([sys.executable, "-X", "dev", "-c", PRELUDE + textwrap.dedent(code), url],
                          capture_output=True, text=True, timeout=timeout, env=child_env())
    # Development mode reports warnings and unclosed resources; its slow-step notices depend on the
    # machine's load and are left out.
    noise = [line for line in done.stderr.splitlines() if not (line.startswith("Executing <") and " took " in line)]
    assert (done.returncode, noise) == (0, []), done.stderr
    return done


@pytest.fixture
def double():
    with Double() as d:
        d.script("/api/chat", reply(200, ollama_stream("hello")))
        d.script("/slow/api/chat", hold_until_client_closes(d))
        d.script("/late/api/chat", delayed(0.5, reply(200, ollama_stream("late"))))
        yield d


def test_the_loop_runs_while_a_transfer_waits(double):
    done = run_child("""
        async def main():
            fut = inf.LocalOllamaBackend(URL + "/slow", "m").complete(request())
            ticks = 0
            while ticks < 20:
                await asyncio.sleep(0.01)
                ticks += 1
            print(fut.done(), ticks)
            fut.cancel()
        asyncio.run(main())
    """, double.url)
    assert done.stdout.split() == ["False", "20"]


def test_cancelling_closes_the_transfer_and_posts_nothing(double):
    done = run_child("""
        async def main():
            loop = asyncio.get_running_loop()
            errors = []
            loop.set_exception_handler(lambda loop, context: errors.append(context))
            fut = inf.LocalOllamaBackend(URL + "/slow", "m").complete(request())
            await asyncio.sleep(0.2)
            fut.cancel()
            try:
                await fut
            except asyncio.CancelledError:
                print("cancelled")
            await asyncio.sleep(0.3)
            print(fut.cancelled(), errors)
        asyncio.run(main())
    """, double.url)
    assert done.stdout.split("\n")[:2] == ["cancelled", "True []"]
    assert double.client_gone.acquire(timeout=10)


def test_a_thousand_cancelled_calls_leave_threads_and_descriptors_as_they_were(double):
    # Each round cancels 1,000 calls on new backends and 1,000 on one shared backend: the threads stay
    # three, and the descriptors do not grow with the calls (the shared backend's pool may keep a
    # few idle connections).
    done = run_child("""
        async def cancel_many(b):
            for i in range(1000):
                inf.LocalOllamaBackend(URL + "/slow", "m").complete(request()).cancel()
                b.complete(request()).cancel()
                if i % 100 == 0:
                    await asyncio.sleep(0)
            await b.complete(request())
            gc.collect()
            await asyncio.sleep(0.2)
            return threads(), fds()
        async def main():
            b = backend()
            await b.complete(request())
            before = (threads(), fds())
            first = await cancel_many(b)
            second = await cancel_many(b)
            print(before[0], first[0], second[0], first[1] - before[1] < 10, second[1] - before[1] < 10)
        asyncio.run(main())
    """, double.url, timeout=120)
    assert done.stdout.split() == ["3", "3", "3", "True", "True"], done.stdout


def test_a_loop_closed_before_its_call_ends_drops_the_outcome(double):
    done = run_child("""
        loop = asyncio.new_event_loop()
        async def start():
            return backend().complete(request()), inf.LocalOllamaBackend(URL + "/late", "m").complete(request())
        futures = loop.run_until_complete(start())
        loop.close()
        time.sleep(1.0)
        print("survived", [f.done() for f in futures])
    """, double.url)
    assert done.stdout.strip() == "survived [False, False]"


def test_exit_with_calls_in_flight_joins_the_threads_first(double):
    # Registered before the module's own hook, this hook runs after it: by then only the main thread
    # is left.
    done = run_child("""
        import atexit
        atexit.register(lambda: print("threads at exit:", threads()))
        async def main():
            inf.LocalOllamaBackend(URL + "/slow", "m").complete(request())
            inf.LocalOllamaBackend(URL + "/late", "m").complete(request())
            await backend().complete(request())
            print("threads running:", threads())
        asyncio.run(main())
    """, double.url)
    assert done.stdout.splitlines() == ["threads running: 3", "threads at exit: 1"]


def test_a_call_after_the_exit_hook_is_refused():
    done = run_child("""
        import atexit
        async def late():
            try:
                backend().complete(request())
            except RuntimeError as e:
                print(e)
        atexit.register(lambda: asyncio.run(late()))
        async def main():
            print(await inf.BackendRegistry().len())
        asyncio.run(main())
    """, "http://127.0.0.1:9")
    assert done.stdout.splitlines() == ["0", "complete: local inference runtime has shut down"]


def test_a_forked_child_starts_its_own_runtime(double):
    done = run_child("""
        async def call(b):
            return (await b.complete(request())).content
        b = backend()
        print("parent", asyncio.run(call(b)), threads(), flush=True)
        pid = os.fork()
        if pid == 0:
            try:
                print("child", threads(), asyncio.run(call(b)), threads(), flush=True)
            finally:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("parent again", asyncio.run(call(b)), status)
    """, double.url)
    assert done.stdout.splitlines() == ["parent hello 3", "child 1 hello 3", "parent again hello 0"]


def test_idle_threads_never_wake_and_nothing_grows(double):
    done = run_child("""
        def switches():
            out = {}
            for tid in os.listdir("/proc/self/task"):
                if int(tid) == os.getpid():
                    continue
                with open(f"/proc/self/task/{tid}/status") as f:
                    out[tid] = [l for l in f if "ctxt_switches" in l]
            return out
        async def main():
            b = backend()
            await b.complete(request())
            before = (threads(), fds())
            for _ in range(1000):
                await b.complete(request())
            after = (threads(), fds())
            await asyncio.sleep(0.1)
            quiet = switches()
            await asyncio.sleep(0.5)
            print(before == after, quiet == switches(), before)
        asyncio.run(main())
    """, double.url, timeout=120)
    assert done.stdout.startswith("True True"), done.stdout
