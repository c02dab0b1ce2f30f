"""Every Python example of the user's guide runs as it stands, each in a process of its own, and its
configuration file loads."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

from zirm_agent._zirm_agent import core

GUIDE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "guide.md"
EXAMPLES = re.findall(r"^```python\n(.*?)^```$", GUIDE.read_text(), flags=re.S | re.M)
CONFIGS = re.findall(r"^```toml\n(.*?)^```$", GUIDE.read_text(), flags=re.S | re.M)


def test_the_guide_has_examples():
    assert len(EXAMPLES) >= 9 and CONFIGS


@pytest.mark.parametrize("code", EXAMPLES, ids=[f"example{i + 1}" for i in range(len(EXAMPLES))])
def test_guide_example_runs(code, tmp_path):
    env = dict(os.environ, HOME=str(tmp_path), TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("text", CONFIGS)
def test_guide_configuration_loads(text, tmp_path):
    path = tmp_path / "config.toml"
    path.write_text(text)
    config = core.Config.load(path)
    assert [b.name for b in config.backends] == ["local"]
