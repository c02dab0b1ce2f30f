"""The asyncio bridge of the awaitable calls, each case in a child interpreter with a time limit: the
loop never waits on a transfer; cancelling removes the transfer and posts nothing, and opens nothing
more; a loop closed before its call ends; exit and fork with calls in flight; idle means no thread
wakes and nothing grows; a process short of descriptors or of room for a thread fails one call and
leaves nothing half made."""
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


# A server that accepts and never answers, in a process of its own so that what it accepts is not
# counted among the caller's descriptors. Each line on its input has it drain its backlog and answer
# with the number of connections it has accepted.
SILENT_SERVER = """
import select, socket, sys
listener = socket.create_server(("127.0.0.1", 0), backlog=4096)
listener.setblocking(False)
print(listener.getsockname()[1], flush=True)
held = []
for line in sys.stdin:
    while select.select([listener], [], [], 0)[0]:
        try:
            held.append(listener.accept()[0])
        except BlockingIOError:
            break
    print(len(held), flush=True)
"""


def test_once_cancelled_a_call_opens_no_more_connections():
    # Calls are made faster than the network thread begins them, so some have begun when the loop's
    # callbacks cancel them all; from then on the caller's descriptors and the server's connections
    # do not grow.
    done = run_child(f"""
        import subprocess
        def accepted():
            server.stdin.write("count\\n")
            server.stdin.flush()
            return int(server.stdout.readline())
        async def main(url):
            b = inf.LocalOllamaBackend(url, "m")
            calls = [b.complete(request()) for _ in range(5000)]
            for call in calls:
                call.cancel()
            await asyncio.sleep(0)  # the futures' callbacks cancel the calls
            descriptors, connections = fds(), accepted()
            # The network thread aborts the cancelled calls before it answers this.
            settled = inf.BackendRegistry().len()
            most = descriptors
            while not settled.done():
                most = max(most, fds())
                await asyncio.sleep(0)
            print(most - descriptors, accepted() - connections)
        with subprocess.Popen([sys.executable, "-c", {SILENT_SERVER!r}], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) as server:
            asyncio.run(main("http://127.0.0.1:" + server.stdout.readline().strip()))
            server.kill()
    """, "unused", timeout=120)
    assert done.stdout.split() == ["0", "0"], done.stdout


OUT_OF_DESCRIPTORS = "Too many open files (os error 24)"
OUT_OF_THREADS = "Resource temporarily unavailable (os error 11)"


# A process out of descriptors, or out of room for a thread's stack, fails the call that needed one
# with the reason, and nothing of what could not be made stays half made: once the shortage is over,
# every later call on every backend is sent and answered. Cold, the first call needs the library's
# threads and the network thread's own descriptor; warm, a connection.
@pytest.mark.skipif(os.environ.get("ZIRM_SANITIZED") == "1",
                    reason="a sanitized process cannot run short of descriptors or memory and still check itself")
@pytest.mark.parametrize("shortage, warm, starved, refusal", [
    ("descriptors", False, "backend().complete(request())",
     "complete: local inference runtime cannot start: " + OUT_OF_DESCRIPTORS),
    ("descriptors", False, "inf.BackendRegistry().len()",
     "local inference runtime cannot start: " + OUT_OF_DESCRIPTORS),
    ("descriptors", True, "backend().complete(request())",
     "complete: Ollama request failed: cannot open a connection: " + OUT_OF_DESCRIPTORS),
    ("address space", False, "backend().complete(request())",
     "complete: local inference runtime cannot start: " + OUT_OF_THREADS),
])
def test_a_shortage_fails_one_call_and_leaves_nothing_half_made(double, shortage, warm, starved, refusal):
    done = run_child(f"""
        import resource
        def starve(shortage):
            if shortage == "address space":
                # Room for small allocations, none for a thread's stack.
                with open("/proc/self/status") as status:
                    size = next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize"))
                limit = resource.getrlimit(resource.RLIMIT_AS)
                resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), limit[1]))
                return lambda: resource.setrlimit(resource.RLIMIT_AS, limit)
            limit = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(limit[0], 4096), limit[1]))
            held = []
            try:
                while True:
                    held.append(os.open(os.devnull, os.O_RDONLY))
            except OSError:
                pass
            def relieve():
                for fd in held:
                    os.close(fd)
                resource.setrlimit(resource.RLIMIT_NOFILE, limit)
            return relieve
        async def outcome(call):
            try:  # a call may refuse at once, or through its future
                got = await asyncio.wait_for(call(), 30)  # a guard against a hang, never the outcome
            except RuntimeError as e:
                return str(e)
            except asyncio.TimeoutError:
                return "no answer"
            return getattr(got, "content", got)
        async def main():
            b = backend()
            if {warm}:
                print(await outcome(lambda: b.complete(request())))
            relieve = starve({shortage!r})
            print(await outcome(lambda: {starved}))
            relieve()
            print(await outcome(lambda: b.complete(request())))
            print(await outcome(lambda: backend().complete(request())))
            print(await outcome(lambda: inf.BackendRegistry().len()))
        asyncio.run(main())
    """, double.url)
    assert done.stdout.splitlines() == ["hello"] * warm + [refusal, "hello", "hello", "0"]
    assert len(double.bodies("/api/chat")) == 2 + warm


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
