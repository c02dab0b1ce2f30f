"""The `inference` submodule's surface and its chat values: Message, ChatRequest, ChatReply, ModelInfo
and duration_millis."""
import pytest

import zirm_agent._zirm_agent as native
from zirm_agent._zirm_agent import core, inference

Message, ChatRequest, ChatReply = inference.Message, inference.ChatRequest, inference.ChatReply

NAMES = ["Message", "ChatRequest", "ChatReply", "ModelInfo", "LocalOllamaBackend", "LocalVllmBackend",
         "BackendRegistry", "duration_millis", "ZirmError"]


def test_module_surface():
    assert native.__all__.index("inference") == native.__all__.index("tools") + 1
    assert native.__all__.index("coder") == native.__all__.index("inference") + 1
    assert inference.__name__ == "inference"
    assert inference.__all__ == NAMES
    assert inference.ZirmError is core.ZirmError
    for name in NAMES[:7]:
        cls = getattr(inference, name)
        assert (cls.__module__, cls.__name__, cls.__qualname__) == ("zirm_agent._zirm_agent.inference", name, name)
        assert cls.__bases__ == (object,)


@pytest.mark.parametrize("obj, signature, doc", [
    (Message, "(role, content)", "One chat message (role + content)."),
    (Message.system, "($cls, content)", None),
    (Message.assistant, "($cls, content)", None),
    (ChatRequest, "()", "A chat completion request: messages + optional `max_tokens`."),
    (ChatRequest.user, "($self, content)", "Append a user message and return `self` for chaining."),
    (ChatRequest.with_max_tokens, "($self, n)", "Set `max_tokens` and return `self` for chaining."),
    (ChatReply, "(content, model_id)", "A chat completion reply (content + model id)."),
    (ChatReply.audit_string, "($self, backend_name)", '"backend=<name> model_id=<id>" \u2014 audit-trail line.'),
    (inference.ModelInfo, None, "One row from `LocalVllmBackend.list_models`."),
    (inference.duration_millis, "(ms)", "`Duration` builder exported for tests that want to tweak timeouts."),
])
def test_docstrings_and_text_signatures(obj, signature, doc):
    assert (obj.__text_signature__, obj.__doc__) == (signature, doc)


def test_chaining_returns_the_request_and_keeps_order():
    r = ChatRequest()
    assert (r.messages, r.max_tokens) == ([], None)
    assert r.user("hi") is r and r.system("be brief") is r and r.assistant("ok") is r
    assert [(m.role, m.content) for m in r.messages] == [("user", "hi"), ("system", "be brief"), ("assistant", "ok")]
    first, second = r.messages, r.messages
    assert first is not second and first[0] is not second[0]
    first.append(Message("tool", "x"))
    assert len(r.messages) == 3


@pytest.mark.parametrize("n, error, message", [
    (-1, OverflowError, "number too small to fit in target type"),
    (4294967296, OverflowError, "number too large to fit in target type"),
    (2**70, OverflowError, "number too large to fit in target type"),
    (-(2**70), OverflowError, "number too small to fit in target type"),
    ("5", TypeError, None),
    (None, TypeError, None),
])
def test_with_max_tokens_refusals_keep_the_earlier_value(n, error, message):
    r = ChatRequest().with_max_tokens(7)
    with pytest.raises(error) as e:
        r.with_max_tokens(n)
    if message:
        assert str(e.value) == message
    else:
        assert "'n'" in str(e.value)
    assert r.max_tokens == 7


def test_with_max_tokens_bounds_and_replacement():
    class Index:
        def __index__(self):
            return 12

    r = ChatRequest()
    assert r.with_max_tokens(0).max_tokens == 0
    assert r.with_max_tokens(4294967295).max_tokens == 4294967295
    assert r.with_max_tokens(n=Index()).max_tokens == 12


def test_messages_take_any_role_and_the_class_methods_fix_it():
    assert (Message("tool", "x").role, Message("", "").content) == ("tool", "")
    assert Message(content="c", role="r").role == "r"
    assert [Message.system("a").role, Message.user("a").role, Message.assistant("a").role] == \
        ["system", "user", "assistant"]
    for bad in (lambda: Message(b"user", "x"), lambda: Message("user", None), lambda: Message("user")):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError, match="argument 'content'"):
        ChatRequest().user(3)


def test_reprs_escape_only_the_content():
    odd = "it's\n\u00e9\t\"\\\x7f\U0001f600"
    shown = "it\\'s\\n\\u{e9}\\t\\\"\\\\\\u{7f}\\u{1f600}"
    assert repr(Message(odd, odd)) == f"Message(role='{odd}', content='{shown}')"
    assert repr(ChatReply(odd, odd)) == f"ChatReply(model_id='{odd}', content='{shown}')"
    assert repr(ChatRequest()).startswith("<zirm_agent._zirm_agent.inference.ChatRequest object at ")


def test_chat_reply_and_audit_string():
    r = ChatReply("", "")
    assert (r.content, r.model_id) == ("", "")
    assert r.audit_string("vllm-local") == "backend=vllm-local model_id="
    assert ChatReply("hi", "m").audit_string(backend_name="x y") == "backend=x y model_id=m"
    assert not hasattr(r, "token_usage")


def test_values_are_final_and_immutable():
    with pytest.raises(TypeError, match=r"^cannot create 'zirm_agent._zirm_agent.inference.ModelInfo' instances$"):
        inference.ModelInfo()
    m = Message("user", "x")
    with pytest.raises(AttributeError):
        m.role = "system"
    for cls in (Message, ChatRequest, ChatReply):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert m != Message("user", "x")  # identity, not content


@pytest.mark.parametrize("ms", [0, 1500, 18446744073709551615])
def test_duration_millis(ms):
    assert inference.duration_millis(ms) == ms


@pytest.mark.parametrize("ms, error", [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError)])
def test_duration_millis_refusals(ms, error):
    with pytest.raises(error):
        inference.duration_millis(ms)
