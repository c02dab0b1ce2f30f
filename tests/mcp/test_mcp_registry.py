"""The MCP handler registry: dispatch, errors passed through unchanged, and handlers that use the
registry while it dispatches them."""
import gc
import inspect
import json
import threading

import pytest

from zirm_agent._zirm_agent import mcp

McpServer = mcp.McpServer


def test_module_surface():
    assert mcp.__all__ == ["McpServer", "default_tool_definitions"]
    assert McpServer.__module__ == "zirm_agent._zirm_agent.mcp"
    assert McpServer.__text_signature__ == "()"
    assert McpServer.register.__text_signature__ == "($self, method, callback)"
    assert McpServer.handle.__text_signature__ == "($self, method, params_json)"
    assert McpServer.registered_methods.__doc__ == "Names of registered methods."
    assert str(inspect.signature(mcp.default_tool_definitions)) == "()"
    with pytest.raises(TypeError):
        McpServer(1)
    with pytest.raises(TypeError):
        type("Sub", (McpServer,), {})


def test_dispatch():
    s = McpServer()
    assert s.registered_methods() == [] and repr(s) == "McpServer(methods=0)"
    assert s.handle("missing", "{}") is None
    seen = []
    s.register("none", lambda params: seen.append(params))
    s.register("text", lambda params: 'say "hi" é')
    s.register("dict", lambda params: {"n": len(params)})
    assert s.handle("none", '{"raw": [1, 2]} not even checked') == "null"
    assert seen == ['{"raw": [1, 2]} not even checked']
    assert s.handle("text", "") == '"say \\"hi\\" \\u00e9"'
    assert s.handle("dict", "abc") == '{"n": 3}'
    assert sorted(s.registered_methods()) == ["dict", "none", "text"]


def test_replacing_and_case():
    s = McpServer()
    s.register("m", lambda p: 1)
    s.register("m", lambda p: 2)
    s.register("M", lambda p: 3)
    assert repr(s) == "McpServer(methods=2)"
    assert (s.handle("m", ""), s.handle("M", "")) == ("2", "3")


def test_errors_pass_through_unchanged():
    s = McpServer()

    class Boom(Exception):
        pass
    error = Boom("inside")

    def raises(params):
        raise error
    s.register("raises", raises)
    s.register("unserialisable", lambda params: {1, 2})
    s.register("not callable", 42)
    with pytest.raises(Boom) as caught:
        s.handle("raises", "{}")
    assert caught.value is error
    with pytest.raises(TypeError) as caught:
        s.handle("unserialisable", "{}")
    assert "not JSON serializable" in str(caught.value)
    with pytest.raises(TypeError) as caught:
        s.handle("not callable", "{}")
    assert "'int' object is not callable" in str(caught.value)
    with pytest.raises(TypeError) as caught:
        s.register(1, print)
    assert str(caught.value) == "argument 'method': 'int' object is not an instance of 'str'"


def test_a_handler_may_use_the_registry_that_calls_it():
    s = McpServer()

    def installer(params):
        s.register("installed", lambda p: "from " + params)
        return {"methods": sorted(s.registered_methods()), "again": s.handle("installed", "{}")}
    s.register("installer", installer)
    assert json.loads(s.handle("installer", "inner")) == {"methods": ["installed", "installer"],
                                                          "again": '"from inner"'}
    # A handler replacing itself while it runs.
    s.register("self", lambda p: s.register("self", lambda q: "second"))
    assert s.handle("self", "") == "null"
    assert s.handle("self", "") == '"second"'


def test_releasing_a_replaced_handler_may_use_the_registry():
    # The replaced handler's finaliser runs Python code that registers again: it must run after
    # the table's lock is released, or the registry would deadlock on its own lock.
    s = McpServer()
    released = []

    class Finalised:
        def __call__(self, params):
            return "old"

        def __del__(self):
            s.register("from finaliser", lambda p: "fine")
            released.append(s.registered_methods())

    s.register("m", Finalised())
    s.register("m", lambda p: "new")
    gc.collect()
    assert released and sorted(released[0]) == ["from finaliser", "m"]
    assert s.handle("from finaliser", "") == '"fine"'


def test_dropping_the_registry_releases_its_handlers():
    s = McpServer()
    dropped = []

    class Handler:
        def __call__(self, params):
            return None

        def __del__(self):
            dropped.append(True)
    s.register("a", Handler())
    del s
    gc.collect()
    assert dropped == [True]


def test_registering_and_dispatching_from_several_threads():
    s = McpServer()
    errors = []

    def work(n):
        try:
            for i in range(200):
                s.register(f"m{n}-{i % 10}", lambda p, n=n: n)
                assert s.handle(f"m{n}-{i % 10}", "") == str(n)
                s.registered_methods()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(s.registered_methods()) == 80


def test_default_tool_definitions():
    text = mcp.default_tool_definitions()
    assert len(text) == 317 and text == mcp.default_tool_definitions()
    items = [("code_read", "Read a file's contents"), ("code_edit", "Apply a unified diff patch to a file"),
             ("code_search", "Search files for a regex pattern"), ("goal_run", "Run a tier-routed inference turn")]
    lines = ["["] + ["        " + json.dumps({"name": n, "description": d}, separators=(",", ":")) +
                     ("," if i < 3 else "") for i, (n, d) in enumerate(items)] + ["    ]"]
    assert text == "\n".join(lines)
    assert [tool["name"] for tool in json.loads(text)] == ["code_read", "code_edit", "code_search", "goal_run"]
