import inspect
import os
import subprocess
import sys

import pytest

import zirm_agent._zirm_agent as native
from zirm_agent._zirm_agent import frame
from helpers import body, event

FRAME_FUNCTIONS = ["root", "root_id", "elide", "unit_id", "verify_unit", "unit_canonical",
                   "unit_identity_canonical", "canonical_id", "unit_from_canonical"]


def test_import_prints_nothing():
    done = subprocess.run([sys.executable, "-c", "import zirm_agent._zirm_agent"],
                          capture_output=True, text=True, cwd="/")
    assert done.returncode == 0, done.stderr
    assert (done.stdout, done.stderr) == ("", "")


START_UP_ORDER = ["frame", "harness", "core", "data", "tools", "inference", "coder", "eval", "acp_worker", "mcp"]


def test_submodules_and_their_names():
    # The submodules built so far, in their start-up order, each an attribute of the module.
    assert native.__all__ == [name for name in START_UP_ORDER if name in native.__all__]
    assert native.__all__[:2] == ["frame", "harness"]
    assert all(getattr(native, name).__name__ == name for name in native.__all__)
    assert frame.__name__ == "frame"
    assert frame.__all__ == ["Event"] + FRAME_FUNCTIONS
    assert not any(name.endswith("frame") for name in sys.modules if name != "frame")
    assert frame.root.__module__ == "frame"
    for name in FRAME_FUNCTIONS:
        assert getattr(frame, name).__name__ == name


def test_event_class_is_final_and_has_no_instance_dict(frame):
    with pytest.raises(TypeError):
        type("Sub", (frame.Event,), {})
    e = event(body(origin="tool"))
    with pytest.raises(AttributeError):
        e.note = 1
    assert frame.Event.__name__ == "Event"
    assert e != frame.Event.from_canonical(e.canonical())  # identity, not content


def test_text_signatures():
    assert str(inspect.signature(frame.root)) == "(kind, material, seq)"
    assert str(inspect.signature(frame.elide)) == "(source, start, end, root_id)"
    assert frame.Event.__text_signature__ == "(body_json, parent_events=None)"
    assert str(inspect.signature(frame.Event.from_json)) == "(raw_json, parent_events=None)"
    assert frame.Event.__doc__.endswith("Structural admission does not grant host authority or verify payload bytes.")
    assert frame.root.__doc__ == "Address an operator_prompt, user_action, or harness_event by its bytes."


@pytest.mark.parametrize("call, error, message", [
    (lambda: frame.root("operator_prompt", b""), TypeError,
     "root() missing 1 required positional argument: 'seq'"),
    (lambda: frame.root(), TypeError,
     "root() missing 3 required positional arguments: 'kind', 'material', and 'seq'"),
    (lambda: frame.verify_unit(), TypeError,
     "verify_unit() missing 2 required positional arguments: 'unit' and 'source'"),
    (lambda: frame.root("a", b"", 0, 1), TypeError,
     "root() takes 3 positional arguments but 4 were given"),
    (lambda: frame.Event("{}", None, 3), TypeError,
     "Event.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: frame.root_id(root="{}", data=1), TypeError,
     "root_id() got an unexpected keyword argument 'data'"),
    (lambda: frame.root_id("{}", root="{}"), TypeError,
     "root_id() got multiple values for argument 'root'"),
    (lambda: frame.root(1, b"", 0), TypeError,
     "argument 'kind': 'int' object is not an instance of 'str'"),
    (lambda: frame.root(None, b"", 0), TypeError,
     "argument 'kind': 'None' is not an instance of 'str'"),
    (lambda: frame.root("user_action", bytearray(b"x"), 0), TypeError,
     "argument 'material': 'bytearray' object is not an instance of 'bytes'"),
    (lambda: frame.root("user_action", "x", 0), TypeError,
     "argument 'material': 'str' object is not an instance of 'bytes'"),
    (lambda: frame.root("user_action", b"", "5"), TypeError,
     "argument 'seq': 'str' object cannot be interpreted as an integer"),
    (lambda: frame.Event("{}", "abc"), TypeError,
     "argument 'parent_events': Can't extract `str` to `Vec`"),
    (lambda: frame.Event("{}", {1}), TypeError,
     "argument 'parent_events': 'set' object is not an instance of 'Sequence'"),
    (lambda: frame.Event("{}", [1]), TypeError,
     "argument 'parent_events': 'int' object is not an instance of 'Event'"),
    (lambda: frame.Event.from_canonical(bytearray()), TypeError,
     "argument 'canonical': 'bytearray' object is not an instance of 'bytes'"),
])
def test_argument_errors_use_the_interpreters_wording(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


NONE_BY_TYPE = "'NoneType' object is not an instance of 'str'"
NONE_BARE = "'None' is not an instance of 'str'"


@pytest.mark.parametrize("call, name, reason", [
    # The coding-workflow and data submodules name a None by its type, like any other object...
    (lambda: native.tools.search(None, "."), "pattern", NONE_BY_TYPE),
    (lambda: native.tools.read(None), "path", NONE_BY_TYPE),
    (lambda: native.data.query("x.db", None), "sql", NONE_BY_TYPE),
    (lambda: native.coder.normalize_emission(None), "raw", NONE_BY_TYPE),
    (lambda: native.eval.MockResponse(None), "content", NONE_BY_TYPE),
    (lambda: native.acp_worker.TaskReply(None, "", "", False), "model_id", NONE_BY_TYPE),
    (lambda: native.acp_worker.TaskReply.from_json(None), "s", NONE_BY_TYPE),
    (lambda: native.mcp.McpServer().register(None, print), "method", NONE_BY_TYPE),
    # ... while the journal's submodules say 'None'.
    (lambda: frame.canonical_id(None), "canonical", "'None' is not an instance of 'bytes'"),
    (lambda: native.harness.Session(None), "config_json", NONE_BARE),
    (lambda: native.core.ModelId(None), "id", NONE_BARE),
])
def test_a_none_argument_is_worded_by_its_submodule(call, name, reason):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == f"argument '{name}': {reason}"


def test_the_wording_comes_back_after_a_nested_call():
    # Converting `path` runs Python code that calls into frame; `patch` is converted after it.
    class Path:
        def __fspath__(self):
            with pytest.raises(TypeError, match=NONE_BARE):
                frame.root(None, b"", 0)
            return "file.txt"

    with pytest.raises(TypeError) as caught:
        native.tools.edit(Path(), None)
    assert str(caught.value) == f"argument 'patch': {NONE_BY_TYPE}"


@pytest.mark.parametrize("call, error, message", [
    (lambda: frame.root("a\0b", b"", 0), ValueError,
     "unknown variant `a\0b`, expected one of `operator_prompt`, `user_action`, `harness_event`"),
    (lambda: frame.root_id(**{"r\0t": "{}"}), TypeError, "root_id() got an unexpected keyword argument 'r\0t'"),
])
def test_exception_texts_keep_what_follows_a_nul(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize("seq", [-1, 2**64])
def test_out_of_range_integers_raise_overflow_error(seq):
    with pytest.raises(OverflowError):
        frame.root("operator_prompt", b"", seq)


def test_lone_surrogate_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        frame.root_id("\ud800")


def test_methods_without_parameters_refuse_arguments(frame):
    e = event(body(origin="tool"))
    with pytest.raises(TypeError):
        e.id(1)
    with pytest.raises(TypeError):
        frame.Event.id(object())


def test_bytes_subclasses_are_accepted(frame):
    class B(bytes):
        pass
    assert frame.root("user_action", B(b"abc"), 1) == frame.root("user_action", b"abc", 1)


# A daemon thread is inside a call that runs Python code (an argument's __index__, a sequence's
# __getitem__) when the interpreter finalises. The object cleared at exit sleeps, handing the
# interpreter lock over; the daemon thread, taking it back, is ended by the interpreter with
# pthread_exit, whose unwinding must pass through the call unharmed.
DAEMON_AT_EXIT = """
import threading, time
from zirm_agent._zirm_agent import frame

class Index:
    def __index__(self):
        while True:
            time.sleep(0.001)

class Parents:
    def __len__(self):
        return 1
    def __getitem__(self, i):
        while True:
            time.sleep(0.001)

class SleepAtExit:
    def __del__(self):
        time.sleep(0.05)

calls = {"index": lambda: frame.root("harness_event", b"x", Index()),
         "sequence": lambda: frame.Event("{}", Parents())}
keeper = SleepAtExit()
inside = threading.Event()

def daemon():
    inside.set()
    calls[CALL]()

threading.Thread(target=daemon, daemon=True).start()
inside.wait()
time.sleep(0.01)
"""


# AddressSanitizer does not follow the forced unwind that pthread_exit starts: the frames it skips
# keep their poison, and the thread's teardown writing there is reported as a stack overflow. The
# normal run covers this; the sanitizer run sets ZIRM_SANITIZED.
@pytest.mark.skipif(os.environ.get("ZIRM_SANITIZED") == "1", reason="ASan misreads a thread's forced unwind")
@pytest.mark.parametrize("call", ["index", "sequence"])
def test_daemon_thread_ended_at_exit_inside_a_call(call):
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", f"CALL = {call!r}\n" + DAEMON_AT_EXIT],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert "FATAL" not in done.stderr
