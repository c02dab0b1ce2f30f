"""mypy's stubtest finds nothing in the type stubs that the running module does not have, and
nothing in the module that the stubs leave out or give another shape."""
import sys

from mypy import stubtest

import zirm_agent._zirm_agent as native


def test_the_stubs_match_the_runtime(monkeypatch, capsys):
    # The submodules are attributes of the extension module, not importable modules of their own;
    # stubtest imports each by its dotted name, so each is put in sys.modules under that name.
    assert native.__all__
    for name in native.__all__:
        monkeypatch.setitem(sys.modules, f"zirm_agent._zirm_agent.{name}", getattr(native, name))
    code = stubtest.test_stubs(stubtest.parse_options(["zirm_agent._zirm_agent"]))
    report = capsys.readouterr().out
    # The extension module and every submodule, each checked.
    assert (code, report.strip()) == (0, f"Success: no issues found in {len(native.__all__) + 1} modules"), report
