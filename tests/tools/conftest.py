import pytest

from zirm_agent._zirm_agent import tools as _tools


@pytest.fixture
def tools():
    return _tools
