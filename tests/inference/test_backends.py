"""The backend classes and the registry: their synchronous members, argument checks, and the awaitable
convention as far as it needs no server."""
import asyncio

import pytest

from zirm_agent._zirm_agent import core, inference

Vllm, Ollama, Registry = inference.LocalVllmBackend, inference.LocalOllamaBackend, inference.BackendRegistry
TIERS = [core.Tier.Fast, core.Tier.Standard, core.Tier.Complex, core.Tier.Review]


@pytest.mark.parametrize("obj, signature, doc", [
    (Vllm, "(endpoint, model, api_key=None)", "vLLM (OpenAI-compatible) HTTP backend."),
    (Ollama, "(endpoint, model)", "Ollama-compatible HTTP backend."),
    (Registry, "()", "Registry of inference backends; pick by tier."),
    (Vllm.complete, "($self, request)", None),
    (Vllm.endpoint, "($self)", None),
    (Vllm.list_models, "($self)", "`GET /v1/models`. Returns an awaitable yielding `list[ModelInfo]`."),
    (Ollama.endpoint, "($self)", "Endpoint URL the backend is bound to."),
    (Ollama.name, "($self)", None),
    (Ollama.complete, "($self, request)",
     "Issue one chat completion. Returns an awaitable yielding a\n`ChatReply`. Retries 5xx/connection errors "
     "transparently."),
    (Ollama.discover, "($cls, model)",
     "Probe endpoints (env first, then defaults) and return a\nbackend bound to the first reachable one. Awaitable."),
    (Ollama.discover_strict, "($cls, model)",
     "Strict probe: every candidate (including any env override)\nmust respond to `/api/tags` for selection. "
     "Awaitable."),
    (Registry.register_vllm, "($self, backend)", "Register a `LocalVllmBackend`."),
    (Registry.register_ollama, "($self, backend)", "Register a `LocalOllamaBackend`."),
    (Registry.names, "($self)", "Backend names in registration order. Awaitable."),
    (Registry.len, "($self)", "Backend count. Awaitable."),
])
def test_docstrings_and_text_signatures(obj, signature, doc):
    assert (obj.__text_signature__, obj.__doc__) == (signature, doc)


def test_default_endpoints_doc_and_copies():
    assert Ollama.default_endpoints.__text_signature__ == "($cls)"
    assert "discover_with_candidates" in Ollama.default_endpoints.__doc__
    first = Ollama.default_endpoints()
    assert len(first) == 5 and first[-1] == "http://127.0.0.1:11434"
    first.append("x")
    assert len(Ollama.default_endpoints()) == 5


def test_accessors_give_the_constructor_texts():
    v = Vllm("http://h:8000/", "qwen", api_key="k")
    o = Ollama(model="llama3", endpoint="http://h:11434")
    assert (v.name(), v.endpoint(), v.model_id()) == ("vllm-local", "http://h:8000/", "qwen")
    assert (o.name(), o.endpoint(), o.model_id()) == ("ollama-local", "http://h:11434", "llama3")
    assert all(b.supports_tier(t) for b in (v, o) for t in TIERS)
    with pytest.raises(TypeError, match="argument 'tier'"):
        v.supports_tier("FAST")
    assert repr(v).startswith("<zirm_agent._zirm_agent.inference.LocalVllmBackend object at ")
    with pytest.raises(TypeError):
        len(Registry())


@pytest.mark.parametrize("key", ["a\nb", "a\rb", "\0", "k\x7f", "tab\there", "\x1f"])
def test_api_keys_with_control_characters_are_refused(key):
    with pytest.raises(ValueError, match="^api_key must not contain control characters$") as e:
        Vllm("http://h", "m", key)
    assert key not in str(e.value)


@pytest.mark.parametrize("call, name", [
    (lambda: Vllm(b"http://h", "m"), "endpoint"),
    (lambda: Vllm("http://h", None), "model"),
    (lambda: Vllm("http://h", "m", 5), "api_key"),
    (lambda: Ollama("http://h", "m", "key"), None),
    (lambda: Registry(1), None),
])
def test_constructor_argument_errors(call, name):
    with pytest.raises(TypeError) as e:
        call()
    if name:
        assert f"argument '{name}'" in str(e.value)


async def test_registry_order_and_repeats():
    r, v, o = Registry(), Vllm("http://h", "m"), Ollama("http://h", "m")
    assert (await r.names(), await r.len()) == ([], 0)
    await r.register_vllm(v)
    await r.register_vllm(backend=v)
    await r.register_ollama(o)
    assert (await r.names(), await r.len()) == (["vllm-local", "vllm-local", "ollama-local"], 3)


async def test_registering_the_wrong_class_raises_at_the_call():
    r = Registry()
    with pytest.raises(TypeError, match="argument 'backend'"):
        r.register_vllm(Ollama("http://h", "m"))
    with pytest.raises(TypeError, match="argument 'backend'"):
        r.register_ollama(Vllm("http://h", "m"))
    assert await r.len() == 0


async def test_a_future_never_awaited_still_does_its_work():
    r = Registry()
    pending = r.register_vllm(Vllm("http://h", "m"))
    assert isinstance(pending, asyncio.Future) and pending.get_loop() is asyncio.get_running_loop()
    del pending
    for _ in range(100):
        if await r.len() == 1:
            break
        await asyncio.sleep(0.01)
    assert await r.len() == 1


def test_outside_a_running_loop_nothing_starts():
    r, v = Registry(), Vllm("http://h", "m")
    calls = [lambda: r.register_vllm(v), r.names, r.len, lambda: v.complete(inference.ChatRequest()), v.list_models,
             lambda: Ollama.discover("m"), lambda: Ollama.discover_strict("m")]
    for call in calls:
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    # A bad argument is reported first.
    with pytest.raises(TypeError, match="argument 'request'"):
        v.complete("hi")
    with pytest.raises(TypeError, match="argument 'model'"):
        Ollama.discover(None)

    async def count():
        return await r.len()
    assert asyncio.run(count()) == 0
