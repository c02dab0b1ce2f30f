"""zirm_agent: the Python package around the native core ``zirm_agent._zirm_agent``."""
