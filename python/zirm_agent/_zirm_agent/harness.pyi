# Type stubs of the `harness` submodule: one recorded agent run, driven by its host.
from collections.abc import Sequence
from typing import final

__all__ = ["Session"]

@final
class Session:
    """A recorded agent run: every step is admitted, journaled and verified before the run's head moves.

    A directory session holds its run's writer lock for as long as the object lives. Every argument
    error is a TypeError, every refusal of a text or of the run a ValueError naming its kind, and a
    call that re-enters the same session while another call holds it a RuntimeError.
    """

    def __new__(cls, config_json: str = "{}", directory: str | None = None) -> Session: ...
    @staticmethod
    def restore(directory: str, head: str, authority: str) -> Session:
        """Restore only after the recorded run and its authority have been verified."""
    @staticmethod
    def restore_with_config(directory: str, head: str, config_json: str) -> Session: ...
    def run_id(self) -> str: ...
    def checkpoint_path(self) -> str | None: ...
    def config(self) -> str: ...
    def head(self) -> str:
        """The durable head to retain for a subsequent restore."""
    def ensure_writer(self) -> None:
        """Verify this process still owns the current run before host side effects."""
    def start_turn(self) -> None:
        """Reset the host's per-turn navigation and elapsed-time budgets."""
    def account_navigation_elapsed(self, milliseconds: int) -> None:
        """Charge the host's external navigation work to the same elapsed budget."""
    def record_request(self, body_json: str, format: str) -> str:
        """Record the exact request before dispatch, returning its JSON receipt."""
    def record_rendered_request(self, body_json: str, format: str, messages_json: str) -> str: ...
    def record_reply(self, request: str, bytes: bytes) -> str:
        """Record an observation before it can receive a verdict."""
    def record_verdict(self, reply: str, verdict: str) -> None:
        """Classify an observation as answer, narration, or question."""
    def record_failure(self, reply: str, error: str) -> None:
        """Record failed adjudication without turning a pending reply into success."""
    def record_intervention(self, text: str, parent: str) -> str:
        """Append an explicit host intervention, preserving its causal parent."""
    def re_read(self, cid: str, offset: int, max_bytes: int) -> str:
        """Retrieve a bounded page; access and byte limits remain host decisions."""
    def project(self, messages_json: str, max_bytes: int) -> str:
        """Project caller-supplied role/content messages under the host budget."""
    def record_messages(self, messages_json: str) -> None: ...
    def restored_messages(self) -> str: ...
    def retain_tool_output(self, name: str, bytes: bytes) -> str: ...
    def begin_tool_batch(self, reply: str, calls_json: str, messages_json: str) -> list[str]:
        """Commit the assistant envelope and queued occurrences before execution."""
    def start_tool_call(self, invocation: str) -> None:
        """Verify writer authority and record execution intent before host effects."""
    def record_tool_return(
        self, invocation: str, bytes: bytes, kind: str = "observed", retained_sources_json: str = "[]"
    ) -> str:
        """Commit observed bytes immediately. Only an explicitly typed tool error
        uses `failed`; string contents never determine the recorded outcome."""
    def record_tool_delivery(self, invocation: str, message_json: str) -> None:
        """Record the provider envelope after committing the observed return."""
    def record_tool_sources(self, invocation: str, sources_json: str) -> None:
        """Attach retained external sources after the raw return is committed."""
    def resolve_tool_call(self, invocation: str, message_json: str) -> None:
        """Close a queued call using an explicitly host-authored substitute."""
    def interrupt_tool_batch(self, reason: str) -> str:
        """Close remaining protocol slots without replaying external work."""
    def tool_call(self, invocation: str) -> str: ...
    def record_outcome(self, reply: str, outcome: str, delivered: str) -> None: ...
    def record_host_message(self, text: str, parent: str) -> str: ...
    def record_host_envelope(self, message_json: str, parent: str) -> str: ...
    def record_model_message(self, reply: str, text: str) -> str: ...
    def last_message(self) -> str | None: ...
    def catalog(self, messages_json: str, max_bytes: int) -> str: ...
    def project_selection(self, messages_json: str, selected_cids: Sequence[str], max_bytes: int) -> str: ...
    def record_navigation_request(self, catalog_json: str, prompt: str) -> str: ...
    def record_navigation_reply(self, request: str, reply: str) -> None: ...
    def record_navigation_failure(self, request: str, error: str) -> None: ...
    def record_adjudication_request(self, reply: str, prompt: str) -> str: ...
    def record_adjudication_reply(self, request: str, reply: str) -> None: ...
    def record_adjudication_failure(self, request: str, error: str) -> None: ...
    def replay(self, request: str) -> bytes:
        """Replay the verified bytes of a previously recorded request."""
    def pending_replies(self) -> list[str]:
        """Observations which still need a verdict; a pending reply is not success."""
