"""The build's include fence (cmake/include_fence.cmake), run as the build runs it over one folder's
files: an include may name its own folder's internal/ headers and another folder's public face,
but not another folder's internal/ headers, nor a path that climbs out of its folder."""
import pathlib
import shutil
import subprocess

import pytest

FENCE = pathlib.Path(__file__).resolve().parent.parent / "cmake" / "include_fence.cmake"
LEAVES = "includes that leave their folder"
INTERNAL = "includes of another folder's internal/ headers"


@pytest.mark.parametrize("line, refusal", [
    ('#include "verify/internal/checks.h"', None),
    ('#include "session/session.h"', None),
    ('#include <string>', None),
    ('  #  include "inference/internal/reactor.h"', INTERNAL),
    ('#include <codec/internal/x.h>', INTERNAL),
    ('#include "../session/session.h"', LEAVES),
    ('#include "verify/../session/internal/x.h"', LEAVES),
    ('#include "/work/src/session/session.h"', LEAVES),
])
def test_fence(tmp_path, line, refusal):
    cmake = shutil.which("cmake")
    assert cmake, "cmake builds the extension, so it is on PATH wherever the tests run"
    source = tmp_path / "verify.cc"
    source.write_text(f"// a file of src/verify\n{line}\nint main() {{}}\n")
    stamp = tmp_path / "verify.stamp"
    done = subprocess.run([cmake, f"-DSTAMP={stamp}", "-DFOLDER=verify", f"-DFILES={source}", "-P", str(FENCE)],
                          capture_output=True, text=True, timeout=60)
    if refusal is None:
        assert done.returncode == 0, done.stderr
        assert stamp.exists()
    else:
        assert done.returncode != 0
        assert refusal in " ".join(done.stderr.split())
        assert f"{source}: {line}" in done.stderr
        assert not stamp.exists()
