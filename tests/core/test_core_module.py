"""The `core` submodule's value classes: tiers, the router, identifiers, entries and ZirmError."""
import io
import sys

import pytest

import zirm_agent._zirm_agent as native
from zirm_agent._zirm_agent import core

Tier = core.Tier


def test_module_surface():
    assert native.__all__[:3] == ["frame", "harness", "core"]
    assert core.__all__ == ["Tier", "Classification", "Router", "ModelId", "SessionId", "BackendConfig",
                            "ProviderConfig", "Config", "ZirmError"]
    for name in core.__all__[:-1]:
        cls = getattr(core, name)
        assert cls.__module__ == "zirm_agent._zirm_agent.core"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert core.ZirmError.__name__ == "PyZirmError" and core.ZirmError.__module__ == "_zirm_agent"
    assert core.ZirmError.__bases__ == (Exception,)
    assert core.Router.with_override.__text_signature__ == "($cls, tier)"
    assert core.Router.classify.__text_signature__ == "($self, prompt)"
    assert core.Config.load.__doc__ == "Load configuration from an explicit TOML file."
    assert core.ProviderConfig.__text_signature__ == "(name, command, tiers, env_pass=None, model=None)"


def test_tiers_are_four_shared_values():
    assert [str(t) for t in (Tier.Fast, Tier.Standard, Tier.Complex, Tier.Review)] == \
        ["FAST", "STANDARD", "COMPLEX", "REVIEW"]
    assert repr(Tier.Review) == "Tier.Review" and int(Tier.Complex) == 2
    assert Tier.parse("fast") is Tier.Fast and Tier.parse("Review") is Tier.Review
    assert core.Router.with_override(Tier.Fast).classify("review this") is Tier.Fast
    assert core.Config().default_tier_order[0] is Tier.Fast
    assert Tier.Fast == 0 and Tier.Standard == 1 and Tier.Fast != 1
    assert Tier.Fast != 0.0 and Tier.Fast != "FAST"
    for bad in (lambda: Tier.Fast < Tier.Review, lambda: {Tier.Fast}, lambda: Tier()):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError, match=r"^cannot create 'zirm_agent._zirm_agent.core.Classification' instances$"):
        core.Classification()


@pytest.mark.parametrize("text,shown", [("fast ", "FAST "), ("Fastest", "FASTEST"), ("ｆａｓｔ", "ｆａｓｔ")])
def test_tier_parse_refusals(text, shown):
    with pytest.raises(core.ZirmError) as e:
        Tier.parse(text)
    assert e.value.args == (f"invalid tier: {shown} (expected FAST|STANDARD|COMPLEX|REVIEW)",)


@pytest.mark.parametrize("prompt,tier,confidence,reason", [
    ("Please REVIEW this", Tier.Review, 0.85, "review keyword detected"),
    ("the page preview", Tier.Review, 0.85, "review keyword detected"),
    ("an upgrade", Tier.Review, 0.85, "review keyword detected"),
    ("the architecture", Tier.Complex, 0.8, "complex keyword detected"),
    ("refactor after the review", Tier.Review, 0.85, "review keyword detected"),
    ("x" * 199, Tier.Fast, 0.7, "short prompt (199 chars < 200)"),
    ("x" * 200, Tier.Standard, 0.5, "no keyword match, length >= 200"),
    ("é" * 100, Tier.Standard, 0.5, "no keyword match, length >= 200"),
    ("é" * 50, Tier.Fast, 0.7, "short prompt (100 chars < 200)"),
    ("ｒｅｖｉｅｗ", Tier.Fast, 0.7, "short prompt (18 chars < 200)"),
])
def test_router(prompt, tier, confidence, reason):
    c = core.Router().classify_detailed(prompt)
    assert (c.tier, c.confidence, c.reasons) == (tier, confidence, [reason])
    assert c.tier is tier and core.Router().classify(prompt) is tier
    assert c.reasons is not c.reasons


def test_classification_repr():
    assert repr(core.Router().classify_detailed("")) == \
        'Classification(tier=Fast, confidence=0.70, reasons=["short prompt (0 chars < 200)"])'
    assert repr(core.Router.with_override(Tier.Complex).classify_detailed("review")) == \
        'Classification(tier=Complex, confidence=1.00, reasons=["tier override active"])'
    with pytest.raises(TypeError):
        core.Router.with_override(2)


def test_session_ids():
    a, b = core.SessionId(), core.SessionId()
    assert a != b
    for s in (str(a), str(b)):
        assert len(s) == 36 and s[14] == "4" and s[19] in "89ab"
    text = str(a)
    for form in (text.upper(), "{" + text + "}", "urn:uuid:" + text, text.replace("-", "")):
        parsed = core.SessionId.parse(form)
        assert parsed == a and str(parsed) == text and hash(parsed) == hash(a)
    assert a != text and repr(a) == f"SessionId('{text}')"
    with pytest.raises(core.ZirmError, match=r"^invalid session id: invalid length: found 31$"):
        core.SessionId.parse("0" * 31)
    with pytest.raises(TypeError):
        a < b
    nil = core.SessionId.parse("00000000-0000-0000-0000-000000000000")
    assert hash(nil) == 0


def test_model_ids():
    empty = core.ModelId("")
    assert hash(empty) == 0xcbf29ce484222325 - (1 << 64) and repr(empty) == "ModelId('')"
    assert repr(core.ModelId("it's")) == "ModelId('it's')"
    assert core.ModelId("a") == core.ModelId("a") and core.ModelId("a") != "a"
    assert core.ModelId("m").as_str() == "m" and str(core.ModelId("m")) == "m"


def test_backend_and_provider_entries():
    b = core.BackendConfig("n", "http://e", "   ", (Tier.Fast, Tier.Review))
    assert (b.name, b.endpoint, b.model, b.tiers) == ("n", "http://e", "", [Tier.Fast, Tier.Review])
    assert core.BackendConfig("n", "e", " m ", []).model == " m "
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        core.BackendConfig("n", "e", "m", "FAST")
    with pytest.raises(TypeError):
        core.BackendConfig("n", "e", "m", iter([Tier.Fast]))
    with pytest.raises(TypeError, match="argument 'tiers'"):
        core.BackendConfig("n", "e", "m", [0])
    p = core.ProviderConfig("p", "cmd", [Tier.Fast])
    assert (p.env_pass, p.model, p.tiers) == ([], None, [Tier.Fast])
    p = core.ProviderConfig(name="p", command="c", tiers=range(0), env_pass=("A", "B"), model="m")
    assert (p.env_pass, p.model, p.tiers) == (["A", "B"], "m", [])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        core.ProviderConfig("p", "c", [], env_pass="A")


def test_config_getters_copy():
    c = core.Config()
    first, second = c.backends, c.backends
    assert first is not second and first[0] is not second[0]
    assert [(b.name, b.model) for b in first] == [(b.name, b.model) for b in second] == [("ollama", "llama3.1:8b")]
    assert first[0].tiers == [Tier.Fast, Tier.Standard, Tier.Complex, Tier.Review]
    assert c.providers == []


def test_load_errors(tmp_path):
    with pytest.raises(core.ZirmError, match=r"^io error: "):
        core.Config.load(tmp_path / "missing.toml")
    bad = tmp_path / "bad.toml"
    bad.write_text("x = \n")
    with pytest.raises(core.ZirmError) as e:
        core.Config.load(str(bad))
    assert str(e.value).startswith("config error: TOML parse error at line 1, column") and str(bad) not in str(e.value)
    assert repr(e.value).startswith("PyZirmError('config error:")
    with pytest.raises(TypeError):
        core.Config.load(bytes(bad))
