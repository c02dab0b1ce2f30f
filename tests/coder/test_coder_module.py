"""The coder submodule's surface: names, classes without constructors, the error class."""
import inspect

import pytest

import zirm_agent._zirm_agent as native
from zirm_agent._zirm_agent import coder


def test_module_surface():
    assert coder.__all__ == ["Emission", "CoderPrompt", "normalize_emission", "build_prompt",
                             "scan_workspace_for_files", "whole_files_emission", "CoderError",
                             "DEFAULT_CONTEXT_CAP_CHARS", "WHOLE_FILE_SYSTEM_PROMPT"]
    assert native.coder is coder
    assert coder.DEFAULT_CONTEXT_CAP_CHARS == 32000
    assert len(coder.WHOLE_FILE_SYSTEM_PROMPT) == 514
    for name in ["normalize_emission", "build_prompt", "scan_workspace_for_files", "whole_files_emission"]:
        assert getattr(coder, name).__module__ == "coder"
    assert str(inspect.signature(coder.build_prompt)) == "(workspace, task)"
    assert coder.normalize_emission.__doc__ == "Parse a raw model reply into an [`Emission`]."


def test_the_error_class():
    error = coder.CoderError
    assert (error.__name__, error.__module__, error.__bases__) == ("PyCoderError", "_zirm_agent", (Exception,))
    assert error.__doc__ is None
    with pytest.raises(error):
        coder.build_prompt("/nonexistent/workspace", "t")


@pytest.mark.parametrize("cls", [coder.Emission, coder.CoderPrompt])
def test_classes_have_no_constructor_and_are_final(cls):
    assert cls.__module__ == "zirm_agent._zirm_agent.coder"
    with pytest.raises(TypeError) as caught:
        cls()
    assert str(caught.value) == f"cannot create 'zirm_agent._zirm_agent.coder.{cls.__name__}' instances"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_emission_members_and_immutability(tmp_path):
    e = coder.normalize_emission("hello")
    assert type(e).kind.__doc__ == 'One of `"whole_files"`, `"unified_diff"`, `"prose"`.'
    assert type(e).is_prose.__doc__ == "True iff this is `Emission::Prose`."
    with pytest.raises(AttributeError):
        e.kind = "prose"
    p = coder.build_prompt(tmp_path, "t")
    for name in ["system", "user", "included_files"]:
        with pytest.raises(AttributeError):
            setattr(p, name, getattr(p, name))
    assert p.included_files is not p.included_files
