"""The build's include fence. The text check (cmake/include_fence.cmake), run as the build runs it
over one folder's files: an include may name its own folder's internal/ headers and another
folder's public face, but not another folder's internal/ headers, however spelled, nor a path that
climbs out of its folder. And the compiler's half (cmake/layers.cmake), on a small tree of three
floors built with the text check taken out: a folder sees only the public faces of the floors
below, and every source of a folder, internal/ included, is built."""
import os
import pathlib
import shutil
import subprocess

import pytest

CMAKE_DIR = pathlib.Path(__file__).resolve().parent.parent / "cmake"
FENCE = CMAKE_DIR / "include_fence.cmake"
LEAVES = "includes that leave their folder"
INTERNAL = "includes of another folder's internal/ headers"


def cmake():
    found = shutil.which("cmake")
    assert found, "cmake builds the extension, so it is on PATH wherever the tests run"
    return found


@pytest.mark.parametrize("line, refusal", [
    ('#include "verify/internal/checks.h"', None),
    ('#include "./verify//internal/checks.h"', None),
    ('#include "session/session.h"', None),
    ('#include <string>', None),
    ('  #  include "inference/internal/reactor.h"', INTERNAL),
    ('#include <codec/internal/x.h>', INTERNAL),
    ('#include "config//internal/config_lock.h"', INTERNAL),
    ('#include "./config/internal/config_lock.h"', INTERNAL),
    ('#include "config/./internal/config_lock.h"', INTERNAL),
    ('#include ".//config/.//internal//config_lock.h"', INTERNAL),
    ('#include "../session/session.h"', LEAVES),
    ('#include "verify/../session/internal/x.h"', LEAVES),
    ('#include "/work/src/session/session.h"', LEAVES),
])
def test_fence(tmp_path, line, refusal):
    source = tmp_path / "verify.cc"
    source.write_text(f"// a file of src/verify\n{line}\nint main() {{}}\n")
    stamp = tmp_path / "verify.stamp"
    done = subprocess.run([cmake(), f"-DSTAMP={stamp}", "-DFOLDER=verify", f"-DFILES={source}", "-P", str(FENCE)],
                          capture_output=True, text=True, timeout=60)
    if refusal is None:
        assert done.returncode == 0, done.stderr
        assert stamp.exists()
    else:
        assert done.returncode != 0
        assert refusal in " ".join(done.stderr.split())
        assert f"{source}: {line}" in done.stderr
        assert not stamp.exists()


# Three floors: config below verify below session. verify's public function answers through a
# helper defined only in a source of its internal/; its test source there is not the library's.
TREE = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.20)
project(fence_fixture CXX)
set(CMAKE_CXX_STANDARD 20)
set(ZIRM_LAYERS "config" "verify" "session")
include(cmake/layers.cmake)
zirm_program(probe SOURCES probe.cc USES session)
""",
    # The text check taken out, so that what refuses an include is the compiler alone.
    "cmake/include_fence.cmake": 'file(TOUCH "${STAMP}")\n',
    "src/config/config.h": "int config_value();\n",
    "src/config/config.cc": '#include "config/config.h"\n#include "config/internal/config_lock.h"\n'
                            "int config_value() { return kLockValue; }\n",
    "src/config/internal/config_lock.h": "inline constexpr int kLockValue = 3;\n",
    "src/verify/verify.h": "int verify_all();\n",
    "src/verify/verify.cc": '#include "verify/verify.h"\n#include "config/config.h"\n'
                            '#include "verify/internal/checks.h"\n'
                            "int verify_all() { return check_one() + config_value(); }\n",
    "src/verify/internal/checks.h": "int check_one();\n",
    "src/verify/internal/checks.cc": '#include "verify/internal/checks.h"\nint check_one() { return 4; }\n',
    "src/verify/internal/checks_test.cc": "#error a test is no source of its folder's library\n",
    "src/session/session.cc": "int session_value() { return 0; }\n",
    "probe.cc": "int session_value();\nint main() { return session_value(); }\n",
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("floors")
    for name, text in TREE.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    shutil.copy(CMAKE_DIR / "layers.cmake", root / "cmake")
    # The compilers are not what is tested: no sanitizer runtime preloaded into them.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([cmake(), "-S", root, "-B", root / "build"], capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode == 0, done.stdout + done.stderr

    def build(session_include, target):
        (root / "src/session/session.cc").write_text(
            f'{session_include}\n#include "verify/verify.h"\nint session_value() {{ return verify_all(); }}\n')
        return subprocess.run([cmake(), "--build", root / "build", "--target", target], capture_output=True,
                              text=True, timeout=300, env=env)

    yield root, build


@pytest.mark.parametrize("path", [
    "verify/internal/checks.h",
    "config/internal/config_lock.h",
    "verify//internal/checks.h",
    "./config/internal/config_lock.h",
    "config/./internal/config_lock.h",
])
def test_compiler_refuses_another_folders_internal_header(tree, path):
    _, build = tree
    done = build(f'#include "{path}"', "zirm_session")
    assert done.returncode != 0
    output = done.stdout + done.stderr
    assert path in output
    assert "No such file or directory" in output or "file not found" in output, output


def test_faces_below_compile_and_internal_sources_are_built(tree):
    root, build = tree
    done = build('#include "config/config.h"', "probe")
    assert done.returncode == 0, done.stdout + done.stderr
    # 4 from verify's internal/checks.cc, 3 from config's internal header.
    assert subprocess.run([root / "build" / "probe"], timeout=60).returncode == 7
