# Type stubs of the native extension module zirm_agent._zirm_agent.
from . import frame as frame
from . import harness as harness
from . import data as data
from . import tools as tools

__all__: list[str]

class InternalFault(BaseException):
    """An internal fault of the native core, caught before it could reach the interpreter."""
