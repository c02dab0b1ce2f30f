"""The type stubs of the coding-workflow submodules name what each module holds, in its order, and
give every callable the parameters and defaults its text signature shows."""
import ast
import pathlib
import types

import pytest

import zirm_agent._zirm_agent as native


def parameters(f):
    """A stub function's parameters as a text signature shows them (name=default)."""
    names = [a.arg for a in f.args.args]
    defaults = [ast.unparse(d) for d in f.args.defaults]
    plain = len(names) - len(defaults)
    return names[:plain] + [f"{n}={d}" for n, d in zip(names[plain:], defaults)]


def decorators(f):
    return {getattr(d, "id", None) for d in f.decorator_list}


@pytest.mark.parametrize("name", ["acp_worker", "coder", "eval", "mcp"])
def test_stubs_match_the_module(name):
    module = getattr(native, name)
    stub = pathlib.Path(native.__file__).parent / "_zirm_agent" / f"{name}.pyi"
    tree = ast.parse(stub.read_text())
    declared = []
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            declared.append(node.name)
        elif isinstance(node, ast.AnnAssign) and node.target.id != "__all__":
            declared.append(node.target.id)
    assert declared == module.__all__

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            assert getattr(module, node.name).__text_signature__ == "(" + ", ".join(parameters(node)) + ")"
        elif isinstance(node, ast.AnnAssign) and node.target.id != "__all__":
            assert type(getattr(module, node.target.id)).__name__ == ast.unparse(node.annotation)
        elif isinstance(node, ast.ClassDef):
            cls = getattr(module, node.name)
            if isinstance(cls, type) and issubclass(cls, BaseException):
                continue
            members = {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
            new = members.pop("__new__", None)
            if new is None:
                assert cls.__text_signature__ is None, node.name  # no constructor
            else:
                assert cls.__text_signature__ == "(" + ", ".join(parameters(new)[1:]) + ")", node.name
            assert sorted(members) == sorted(n for n in cls.__dict__ if not n.startswith("_")), node.name
            for member, f in members.items():
                held = cls.__dict__[member]
                if "property" in decorators(f):
                    assert isinstance(held, types.GetSetDescriptorType), member
                    continue
                receiver = "$cls" if "classmethod" in decorators(f) else "$self"
                kind = "classmethod_descriptor" if receiver == "$cls" else "method_descriptor"
                assert type(held).__name__ == kind, member
                shown = [receiver] + parameters(f)[1:]
                assert getattr(cls, member).__text_signature__ == "(" + ", ".join(shown) + ")", member
