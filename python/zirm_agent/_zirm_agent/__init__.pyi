# Type stubs of the native extension module zirm_agent._zirm_agent.
from . import frame as frame
from . import harness as harness
from . import core as core
from . import data as data
from . import tools as tools
from . import inference as inference
from . import coder as coder
from . import eval as eval
from . import acp_worker as acp_worker
from . import mcp as mcp

__all__ = ["frame", "harness", "core", "data", "tools", "inference", "coder", "eval", "acp_worker", "mcp"]

class InternalFault(BaseException):
    """An internal fault of the native core, caught before it could reach the interpreter."""

class TaskFault(Exception):
    """An internal fault inside an inference task."""
