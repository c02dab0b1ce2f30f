import pytest

from zirm_agent._zirm_agent import harness

Session = harness.Session


@pytest.fixture
def session():
    return Session()


@pytest.fixture
def run_dir(tmp_path):
    return tmp_path / "runs"


@pytest.fixture
def disk_session(run_dir):
    return Session(directory=str(run_dir))
