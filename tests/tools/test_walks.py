"""The walks of `tools.search`, `coder.scan_workspace_for_files` and `coder.build_prompt` over link
graphs: each directory is walked once per call, under the first name met, and nothing is reached
through a link that leads out of the workspace. Each walk runs in a process of its own under a
timeout, so a walk that grows with the number of paths fails instead of hanging the suite."""
import json
import os
import pathlib
import subprocess
import sys

GRAPHS = pathlib.Path(__file__).with_name("walk_graphs.py")

WALKS = """import json, sys
from zirm_agent._zirm_agent import coder, tools
ws = sys.argv[1]
print(json.dumps({"search": [h.path[len(ws) + 1:] for h in tools.search("needle", ws)],
                  "scan": coder.scan_workspace_for_files(ws, "XYZ"),
                  "build_prompt": coder.build_prompt(ws, "XYZ").included_files}))
"""


def test_two_links_to_each_level_cost_one_visit_per_directory(tmp_path):
    # Every level holds n and two links to it, a -> n and b -> n: 3^20 paths lead to the bottom.
    depth = 20
    level = tmp_path
    for i in range(depth + 1):
        (level / "f.rs").write_text(f"needle {i}\n")
        if i < depth:
            (level / "n").mkdir()
            os.symlink("n", level / "a")
            os.symlink("n", level / "b")
        level = level / "n"
    done = subprocess.run([sys.executable, "-c", WALKS, str(tmp_path)], capture_output=True, text=True,
                          timeout=60, cwd="/")
    assert done.returncode == 0, done.stderr
    want = ["a/" * i + "f.rs" for i in range(depth, -1, -1)]
    assert json.loads(done.stdout) == {"search": want, "scan": want, "build_prompt": want}


def test_random_link_graphs(tmp_path):
    rounds = int(os.environ.get("ZIRM_WALK_ROUNDS", "30"))
    seed = os.environ.get("ZIRM_WALK_SEED", "26")
    done = subprocess.run([sys.executable, str(GRAPHS), str(tmp_path), str(rounds), seed], capture_output=True,
                          text=True, timeout=60 + rounds, cwd="/")
    assert done.returncode == 0, done.stdout + done.stderr
    print(done.stdout, end="")
