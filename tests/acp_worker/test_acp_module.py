"""The acp_worker submodule's surface: its classes, their constructors, reprs and immutability."""
import inspect
import os
import pathlib

import pytest

import zirm_agent._zirm_agent as native
from zirm_agent._zirm_agent import acp_worker

TaskReply, Session = acp_worker.TaskReply, acp_worker.Session
MODULE = "zirm_agent._zirm_agent.acp_worker"


def test_module_surface():
    assert acp_worker.__all__ == ["Session", "TaskReply", "is_empty_diff", "capture_diff"]
    assert native.acp_worker is acp_worker
    for cls in (TaskReply, Session):
        assert cls.__module__ == MODULE
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert TaskReply.__doc__ == ("One ACP `prompt` reply. `model_id` is mandatory \u2014 the constructor\n"
                                 "raises if it's empty.")
    assert TaskReply.__text_signature__ == "(model_id, content, diff, diff_applied, emission_shape=None)"
    assert Session.__text_signature__ == "(workspace_path, coder_enabled=False, model_override=None)"
    assert Session.__doc__ == "Per-session ACP state."
    assert str(inspect.signature(TaskReply.from_json)) == "(s)"
    assert TaskReply.from_json.__text_signature__ == "($cls, s)"
    assert TaskReply.to_json.__text_signature__ == "($self)"
    assert str(inspect.signature(acp_worker.capture_diff)) == "(workspace)"
    assert acp_worker.capture_diff.__doc__ == ("Capture `git diff --no-color` at `workspace`. Mirrors what the ACP\n"
                                               "worker does post-turn.")
    assert acp_worker.is_empty_diff.__doc__ == "True if `diff` is empty per the worker's definition."


def test_one_task_reply_class_for_every_reply():
    made = TaskReply("m", "c", "d", False)
    read = TaskReply.from_json(made.to_json())
    assert type(made) is type(read) is acp_worker.TaskReply


@pytest.mark.parametrize("diff, empty", [("", True), (" \n", True), ("\t\r\n\u3000\u2028\x85", True),
                                         ("\x1f", False), ("\u200b", False), (" x", False)])
def test_empty_diff_follows_the_blank_rule(diff, empty):
    assert TaskReply("m", "", diff, False).empty_diff is empty
    assert acp_worker.is_empty_diff(diff) is empty


def test_constructor_checks():
    with pytest.raises(RuntimeError) as caught:
        TaskReply("", "c", "d", True)
    assert str(caught.value) == "TaskReply.model_id is mandatory and must not be empty"
    assert TaskReply(" ", "c", "d", True).model_id == " "
    r = TaskReply(model_id="m", diff="d", content="c", emission_shape=None, diff_applied=True)
    assert (r.model_id, r.content, r.diff, r.empty_diff, r.diff_applied, r.emission_shape) == \
        ("m", "c", "d", False, True, None)


@pytest.mark.parametrize("call, message", [
    (lambda: TaskReply("m", "c", "d", 1), "argument 'diff_applied': 'int' object is not an instance of 'bool'"),
    (lambda: TaskReply("m", "c", b"d", True), "argument 'diff': 'bytes' object is not an instance of 'str'"),
    (lambda: TaskReply("m", "c", "d", True, 5), "argument 'emission_shape': 'int' object is not an instance of 'str'"),
    (lambda: TaskReply("m", "c", "d"), "TaskReply.__new__() missing 1 required positional argument: 'diff_applied'"),
    (lambda: TaskReply.from_json(b"{}"), "argument 's': 'bytes' object is not an instance of 'str'"),
    (lambda: Session(b"/w"), "argument 'workspace_path': 'bytes' object is not an instance of 'str'"),
    (lambda: Session("/w", coder_enabled=None),
     "argument 'coder_enabled': 'NoneType' object is not an instance of 'bool'"),
    (lambda: Session("/w", colour=1), "Session.__new__() got an unexpected keyword argument 'colour'"),
    (lambda: acp_worker.is_empty_diff(None), "argument 'diff': 'NoneType' object is not an instance of 'str'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_task_reply_repr():
    assert repr(TaskReply("m", "c", "d", True, "prose")) == \
        "TaskReply(model_id='m', empty_diff=false, diff_applied=true, emission_shape=Some(\"prose\"))"
    assert repr(TaskReply("it's", "c", "", False)) == \
        "TaskReply(model_id='it's', empty_diff=true, diff_applied=false, emission_shape=None)"
    odd = 'a"b\\c\t\r\n\x00\x01\x7f\'é\u0301\u200b\xa0\U0001f600'
    assert repr(TaskReply("m", "", "", False, odd)).endswith(
        'emission_shape=Some("a\\"b\\\\c\\t\\r\\n\\0\\u{1}\\u{7f}\'é\\u{301}\\u{200b}\\u{a0}\U0001f600"))')


def test_session_holds_its_three_values():
    s = Session(pathlib.Path("/w/x"), True, "model")
    assert (s.workspace_path, s.coder_enabled, s.model_override) == ("/w/x", True, "model")
    assert repr(Session("/w")) == "Session(workspace_path='/w', coder_enabled=false, model_override=None)"
    assert repr(Session("/w", model_override="x")) == \
        "Session(workspace_path='/w', coder_enabled=false, model_override=Some(\"x\"))"
    odd = Session(os.fsdecode(b"/w/\xff"))
    assert odd.workspace_path == "/w/\ufffd"
    assert repr(odd) == "Session(workspace_path='/w/\ufffd', coder_enabled=false, model_override=None)"


def test_instances_are_immutable_and_reads_are_new_objects():
    r = TaskReply("m", "content", "d", True, "s")
    s = Session("/w")
    for obj, names in [(r, ["model_id", "content", "diff", "empty_diff", "diff_applied", "emission_shape"]),
                       (s, ["workspace_path", "coder_enabled", "model_override"])]:
        for name in names:
            with pytest.raises(AttributeError):
                setattr(obj, name, getattr(obj, name))
        with pytest.raises(AttributeError):
            obj.other = 1
    assert r.content == "content" and r.content is not r.content
