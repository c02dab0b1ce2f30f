import pytest

from zirm_agent._zirm_agent import frame as _frame


@pytest.fixture
def frame():
    return _frame
