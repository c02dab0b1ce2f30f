"""The Session class itself: construction, settings, accessors, calling conventions, the borrow,
the writer lock across processes, and the files a directory session leaves behind."""
import ast
import fcntl
import gc
import inspect
import json
import os
import pathlib
import random
import subprocess
import sys

import pytest
from multiformats import CID

import zirm_agent._zirm_agent as native
from zirm_agent._zirm_agent import harness
from helpers import ROOT
from session_helpers import ABORTED, FOREIGN, assert_store_files, config, message

Session = harness.Session

DEFAULT_CONFIG = (
    '{"authority":"local-session","authority_context":null,"max_catalog_entries":64,'
    '"max_fetched_bytes":4194304,"max_dereferences":32,"max_navigation_calls":8,"max_retries":2,'
    '"max_elapsed_ms":30000,"max_history_nodes":100000,"max_record_bytes":67108864,'
    '"max_slice_bytes":16384,"auxiliary":null,"hermetic":false,"admitted_inputs":[]}'
)

# The class's documented method table, in its order.
METHOD_ORDER = [
    "restore", "restore_with_config", "run_id", "checkpoint_path", "config", "head", "ensure_writer",
    "start_turn", "account_navigation_elapsed", "record_request", "record_rendered_request",
    "record_reply", "record_verdict", "record_failure", "record_intervention", "re_read", "project",
    "record_messages", "restored_messages", "retain_tool_output", "begin_tool_batch", "start_tool_call",
    "record_tool_return", "record_tool_delivery", "record_tool_sources", "resolve_tool_call",
    "interrupt_tool_batch", "tool_call", "record_outcome", "record_host_message", "record_host_envelope",
    "record_model_message", "last_message", "catalog", "project_selection", "record_navigation_request",
    "record_navigation_reply", "record_navigation_failure", "record_adjudication_request",
    "record_adjudication_reply", "record_adjudication_failure", "replay", "pending_replies",
]


def can_lock(path):
    """Whether a fresh open file can take the exclusive lock on `path` right now."""
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


# --- The class and its module -------------------------------------------------------------------------


def test_module_exports_only_the_session_class():
    assert harness.__name__ == "harness"
    assert harness.__all__ == ["Session"]
    assert native.harness is harness
    assert "harness" not in sys.modules


def test_class_is_final_without_instance_dict(session):
    with pytest.raises(TypeError):
        type("Sub", (Session,), {})
    with pytest.raises(AttributeError):
        session.note = 1
    assert Session.__module__ == "harness"
    assert str(inspect.signature(Session)) == "(config_json='{}', directory=None)"


def test_methods_follow_the_documented_order_and_signatures():
    offered = [name for name in Session.__dict__ if not name.startswith("__")]
    assert offered == METHOD_ORDER and len(offered) == 43
    assert Session.head.__text_signature__ == "($self)"
    assert Session.record_intervention.__text_signature__ == "($self, text, parent)"
    assert Session.record_tool_return.__text_signature__ == (
        '($self, invocation, bytes, kind="observed", retained_sources_json="[]")')
    assert Session.project_selection.__text_signature__ == "($self, messages_json, selected_cids, max_bytes)"
    for name in ("config", "tool_call", "retain_tool_output", "catalog", "project_selection"):
        assert getattr(Session, name).__doc__ is None, name
    assert Session.head.__doc__ == "The durable head to retain for a subsequent restore."
    assert Session.ensure_writer.__doc__ == "Verify this process still owns the current run before host side effects."
    assert Session.record_tool_return.__doc__ == (
        "Commit observed bytes immediately. Only an explicitly typed tool error\n"
        "uses `failed`; string contents never determine the recorded outcome.")
    assert Session.re_read.__doc__ == "Retrieve a bounded page; access and byte limits remain host decisions."
    assert Session.project.__doc__ == "Project caller-supplied role/content messages under the host budget."
    assert Session.interrupt_tool_batch.__doc__ == "Close remaining protocol slots without replaying external work."


def test_type_stubs_match_the_class():
    stub = pathlib.Path(native.__file__).parent / "_zirm_agent" / "harness.pyi"
    tree = ast.parse(stub.read_text())
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Session"]
    functions = [f for f in cls.body if isinstance(f, ast.FunctionDef)]
    def params(f):
        # A defaulted parameter is shown as the text signature shows it: name="value".
        names = [a.arg for a in f.args.args]
        defaults = [json.dumps(ast.literal_eval(d)) for d in f.args.defaults]
        return names[:len(names) - len(defaults)] + [
            f"{n}={d}" for n, d in zip(names[len(names) - len(defaults):], defaults)]
    stubbed = {f.name: params(f) for f in functions}
    static = {f.name for f in functions if any(getattr(d, "id", None) == "staticmethod" for d in f.decorator_list)}
    assert stubbed.pop("__new__") == ["cls", 'config_json="{}"', "directory=null"]
    assert list(stubbed) == [name for name in Session.__dict__ if not name.startswith("__")]
    for name, params in stubbed.items():
        # A static method has no receiver to mark with "$".
        receiver = "" if name in static else "$"
        assert isinstance(Session.__dict__[name], staticmethod) == (name in static), name
        assert getattr(Session, name).__text_signature__ == "(" + receiver + ", ".join(params) + ")", name


def test_receiver_must_be_a_session(session):
    with pytest.raises(TypeError, match="Session"):
        Session.head(object())
    with pytest.raises(TypeError):
        session.head(1)


# --- Construction and settings ----------------------------------------------------------------------


def test_default_session_is_in_memory(session):
    assert session.config() == DEFAULT_CONFIG
    assert session.checkpoint_path() is None
    assert session.head() == session.run_id()
    assert CID.decode(session.run_id()).codec.name == "dag-cbor"
    assert session.ensure_writer() is None


@pytest.mark.parametrize("text", ["[]", " {}\n", "{}"])
def test_empty_settings_texts_give_the_defaults(text):
    assert Session(text).config() == DEFAULT_CONFIG


def test_settings_are_kept_and_written_back():
    s = Session(config(authority="me", max_retries=0, admitted_inputs=["b", "a", "a"], auxiliary={"z": 1, "a": [1.5]}))
    written = json.loads(s.config())
    assert (written["authority"], written["max_retries"], written["admitted_inputs"]) == ("me", 0, ["a", "b"])
    assert '"auxiliary":{"a":[1.5],"z":1}' in s.config()


def test_two_sessions_with_the_same_settings_are_two_runs():
    assert Session().run_id() != Session().run_id()


@pytest.mark.parametrize("text, message", [
    ("null", "invalid type: null, expected struct SessionConfig at line 1 column 4"),
    ('{"max_retries":-1}', "invalid value: integer `-1`, expected usize at line 1 column 17"),
    ("{} x", "trailing characters at line 1 column 4"),
])
def test_refused_settings_texts(text, message):
    with pytest.raises(ValueError) as caught:
        Session(text)
    assert str(caught.value) == message


@pytest.mark.parametrize("members, message", [
    ({"max_record_bytes": 0}, "harness budget exhausted: record bytes limit must be positive"),
    ({"authority": ""}, "frame access denied: authority and all hard budgets must be nonempty"),
    ({"max_slice_bytes": 0}, "frame access denied: authority and all hard budgets must be nonempty"),
    ({"hermetic": True}, "frame access denied: hermetic sessions require an explicit admitted-input contract"),
])
@pytest.mark.parametrize("on_disk", [False, True])
def test_refused_settings_values(members, message, on_disk, run_dir):
    directory = str(run_dir) if on_disk else None
    with pytest.raises(ValueError) as caught:
        Session(config(**members), directory)
    assert str(caught.value) == message
    if "max_record_bytes" in members:
        assert not run_dir.exists()  # the limit is refused before the directory is made


def test_directory_is_created_with_its_parents_and_resolved(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    s = Session(directory=str(tmp_path / "link" / "a" / "b"))
    run = s.run_id()
    resolved = os.path.realpath(tmp_path / "real" / "a" / "b")
    assert s.checkpoint_path() == os.path.join(resolved, "heads", run)
    assert s.head() == run
    assert open(s.checkpoint_path()).read() == run + "\n"
    assert os.path.getsize(os.path.join(resolved, "locks", run)) == 0


def test_existing_directory_is_reused(run_dir):
    run_dir.mkdir()
    first, second = Session(directory=str(run_dir)), Session(directory=str(run_dir))
    assert first.run_id() != second.run_id()
    assert sorted(os.listdir(run_dir / "heads")) == sorted([first.run_id(), second.run_id()])


HEAD = "bafyr4iaiw6mrbxgdhrbnlq7yrayd5zfeg7fv6edc6vtdlbeihw5ndvkvjq"


# A run is created and restored through one directory opening, so each refuses a path alike.
@pytest.mark.parametrize("open_run", [
    lambda d: Session(directory=d),
    lambda d: Session.restore(d, HEAD, "local-session"),
    lambda d: Session.restore_with_config(d, HEAD, "{}"),
], ids=["constructor", "restore", "restore_with_config"])
@pytest.mark.parametrize("relative, message", [
    ("", "frame storage: No such file or directory (os error 2)"),
    ("file", "frame storage: File exists (os error 17)"),
    ("file/below", "frame storage: Not a directory (os error 20)"),
    ("new\0dir", "frame storage: file name contained an unexpected NUL byte"),
])
def test_directory_refusals(tmp_path, open_run, relative, message):
    (tmp_path / "file").write_bytes(b"")
    directory = str(tmp_path / relative) if relative else ""
    with pytest.raises(ValueError) as caught:
        open_run(directory)
    assert str(caught.value) == message
    assert sorted(os.listdir(tmp_path)) == ["file"]  # a NUL path touches nothing


# --- Calling conventions --------------------------------------------------------------------------


@pytest.mark.parametrize("call, error, message", [
    (lambda s: Session(foo=1), TypeError, "Session.__new__() got an unexpected keyword argument 'foo'"),
    (lambda s: Session("{}", None, 1), TypeError,
     "Session.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda s: Session("{}", config_json="{}"), TypeError,
     "Session.__new__() got multiple values for argument 'config_json'"),
    (lambda s: Session(None), TypeError, "argument 'config_json': 'None' is not an instance of 'str'"),
    (lambda s: Session(directory=b"/tmp"), TypeError, "argument 'directory': 'bytes' object is not an instance of 'str'"),
    (lambda s: s.account_navigation_elapsed(), TypeError,
     "Session.account_navigation_elapsed() missing 1 required positional argument: 'milliseconds'"),
    (lambda s: s.account_navigation_elapsed("5"), TypeError,
     "argument 'milliseconds': 'str' object cannot be interpreted as an integer"),
    (lambda s: s.account_navigation_elapsed(1.0), TypeError,
     "argument 'milliseconds': 'float' object cannot be interpreted as an integer"),
])
def test_argument_errors_use_the_interpreters_wording(session, call, error, message):
    with pytest.raises(error) as caught:
        call(session)
    assert str(caught.value) == message


@pytest.mark.parametrize("ms", [-1, 2**64])
def test_out_of_range_milliseconds_raise_overflow_error(session, ms):
    with pytest.raises(OverflowError):
        session.account_navigation_elapsed(ms)


def test_elapsed_time_accepts_every_unsigned_value(session):
    for ms in (0, 600, 600, 2**64 - 1, 2**64 - 1, 1):  # saturates instead of failing
        assert session.account_navigation_elapsed(ms) is None


def test_lone_surrogate_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        Session("\ud800")


class Reenter:
    """An integer whose conversion calls back into a session, as a hostile host object could."""

    def __init__(self, call):
        self.call, self.seen = call, []

    def __index__(self):
        try:
            self.call()
            self.seen.append("ran")
        except RuntimeError as e:
            self.seen.append(str(e))
        return 0


@pytest.mark.parametrize("method, refusal", [
    ("start_turn", "Already borrowed"),
    ("ensure_writer", "Already borrowed"),
    ("head", "Already mutably borrowed"),
    ("config", "Already mutably borrowed"),
])
def test_reentrant_call_during_argument_conversion_is_refused(session, method, refusal):
    probe = Reenter(getattr(session, method))
    session.account_navigation_elapsed(probe)
    assert probe.seen == [refusal]
    getattr(session, method)()  # the borrow was given back


def test_failed_conversion_gives_the_borrow_back(session):
    def boom():
        raise KeyError("from the host")
    probe = Reenter(boom)
    probe.__class__ = type("Raising", (Reenter,), {"__index__": lambda self: boom()})
    with pytest.raises(KeyError):
        session.account_navigation_elapsed(probe)
    session.start_turn()


# --- The writer -----------------------------------------------------------------------------------


def test_edited_head_entry_aborts_the_session(disk_session):
    s = disk_session
    head = s.head()
    with open(s.checkpoint_path(), "w") as entry:
        entry.write(ROOT + "\n")
    with pytest.raises(ValueError) as caught:
        s.ensure_writer()
    assert str(caught.value).startswith("run writer conflict: ")
    with pytest.raises(ValueError) as caught:
        s.ensure_writer()
    assert str(caught.value) == ABORTED
    assert (s.head(), s.run_id()) == (head, head)  # reading still works
    assert s.config() == DEFAULT_CONFIG


def test_forked_child_cannot_use_the_parents_session(disk_session):
    s = disk_session
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child reports what it saw and leaves without running any cleanup
        try:
            said = []
            for call in (lambda: s.record_messages("[]"), s.ensure_writer):
                try:
                    call()
                    said.append("accepted")
                except ValueError as e:
                    said.append(str(e))
            os.write(write_end, json.dumps(said).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        child_said = json.loads(pipe.read())
    os.waitpid(pid, 0)
    assert child_said == [FOREIGN, ABORTED]
    assert s.ensure_writer() is None  # the parent still owns the run
    s.record_messages("[]")


def test_lock_lives_with_the_session_and_is_not_inherited(run_dir):
    s = Session(directory=str(run_dir))
    lock = run_dir / "locks" / s.run_id()
    # A child started while the session is open, with every inheritable descriptor kept.
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"], close_fds=False)
    try:
        assert not can_lock(lock)
        del s
        gc.collect()
        assert can_lock(lock)
    finally:
        child.kill()
        child.wait()


def test_files_are_named_by_the_blake3_identifier_of_their_bytes(disk_session, run_dir):
    disk_session.record_messages(json.dumps([message("user", "hello")]))
    assert_store_files(run_dir, disk_session)


# Compact message texts of every length that matters to BLAKE3 (one block, one chunk, a power of
# two of chunks, and one past each), read in one list, so their identities are computed together.
TEXT_LENGTHS = [63, 64, 65, 1023, 1024, 1025, 2047, 2048, 2049, 3072, 4096, 4097, 8193, 16384, 16385]


@pytest.mark.parametrize("road", ["record_messages", "record_rendered_request"])
def test_messages_read_together_are_named_by_their_blake3_identifiers(disk_session, run_dir, road):
    rng = random.Random(30)
    empty = len(json.dumps(message("user", ""), separators=(",", ":")))
    history = [message("user", "".join(rng.choice("abcdef gh") for _ in range(n - empty)))
               for n in TEXT_LENGTHS]
    text = json.dumps(history)  # spaced, so its messages' bytes are not their compact texts
    if road == "record_messages":
        disk_session.record_messages(text)
    else:
        disk_session.record_rendered_request('{"model":"m"}', "openai", text)
    sizes = {p.stat().st_size for p in run_dir.iterdir() if p.is_file() and p.suffix != ".cbor"}
    assert sizes >= set(TEXT_LENGTHS)
    assert_store_files(run_dir, disk_session)
