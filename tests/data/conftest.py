import pytest

from zirm_agent._zirm_agent import data as _data


@pytest.fixture
def data():
    return _data


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "data.db")


@pytest.fixture
def write_csv(tmp_path):
    """Writes a CSV file (a str is written as UTF-8 with its line ends as they are) and returns its path."""
    count = 0

    def write(content):
        nonlocal count
        count += 1
        path = tmp_path / f"in{count}.csv"
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(path)

    return write
