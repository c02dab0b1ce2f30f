import os
import subprocess
import sys

import pytest

from tools_support import EISDIR, ENOENT, error_of

MAX = 5242880


def test_the_cap_passes_its_own_size_and_refuses_one_byte_more(tmp_path, tools):
    f = tmp_path / "f.txt"
    f.write_bytes(b"a" * MAX)
    assert len(tools.read(str(f))) == MAX
    f.write_bytes(b"a" * (MAX + 1))
    assert error_of(tools.read, str(f)) == f"file too large: {MAX + 1} bytes (max {MAX})"


@pytest.mark.parametrize("data, where", [
    (b"abc\xffdef", "invalid utf-8 sequence of 1 bytes from index 3"),
    (b"ab\xc3", "incomplete utf-8 byte sequence from index 2"),
    (b"a\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"),
    (b"ok\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 2"),  # a surrogate
    (b"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"),  # above U+10FFFF
])
def test_utf8_errors_name_the_sequence_and_its_position(tmp_path, tools, data, where):
    f = tmp_path / "f"
    f.write_bytes(data)
    assert error_of(tools.read, str(f)) == f"file is not valid UTF-8: {where}"


def test_text_comes_back_unchanged(tmp_path, tools):
    text = "\ufeffline\r\nnext\rsame\nlast"
    (tmp_path / "f").write_bytes(text.encode())
    assert tools.read(tmp_path / "f") == text  # a path-like argument is accepted


def test_operating_system_errors(tmp_path, tools):
    assert error_of(tools.read, str(tmp_path / "missing")) == ENOENT
    assert error_of(tools.read, str(tmp_path)) == EISDIR
    assert error_of(tools.read, str(tmp_path / "a\0b")) == "file name contained an unexpected NUL byte"


def test_fifos_and_devices_are_refused_without_blocking(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # A child process, so that a read that blocked on the writer-less FIFO could not hang the suite.
    script = ("import sys\nfrom zirm_agent._zirm_agent import tools\n"
              "for p in sys.argv[1:]:\n"
              "    try: tools.read(p)\n"
              "    except tools.ToolsError as e: print(e.args[0])\n")
    done = subprocess.run([sys.executable, "-c", script, str(fifo), "/dev/zero", "/dev/null"],
                          capture_output=True, text=True, timeout=20, cwd="/")
    assert done.stdout.splitlines() == [f"refusing to read '{p}': not a regular file"
                                        for p in (fifo, "/dev/zero", "/dev/null")], done.stderr


@pytest.mark.parametrize("arg, message", [
    (b"/etc/hostname", "argument 'path': 'bytes' object is not an instance of 'str'"),
    (3, "argument 'path': 'int' object is not an instance of 'str'"),
    (None, "argument 'path': 'NoneType' object is not an instance of 'str'"),
])
def test_path_arguments_are_str_or_path_like(tools, arg, message):
    with pytest.raises(TypeError) as caught:
        tools.read(arg)
    assert str(caught.value) == message


def test_a_path_like_that_gives_bytes_is_refused(tools):
    class BytesPath:
        def __fspath__(self):
            return b"/etc/hostname"
    with pytest.raises(TypeError, match="^argument 'path': 'bytes' object is not an instance of 'str'$"):
        tools.read(BytesPath())
