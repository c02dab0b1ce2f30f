"""The configuration writer against Python's tomllib, over random configuration documents.

A schema written here from the configuration's documentation generates documents with every
section, in every accepted spelling (aliases, one-entry-table enumerations, keys in any order,
unknown keys), serialises them with PyPI `tomlkit`, and predicts what the writer must write for
each key the document sets: its canonical spelling, its value, or nothing. The C++ side is the test
tool config_dump, built with the unit tests (helpers.built_program finds it): it reads each file on
the file road, checks that the value road agrees, writes the configuration out as TOML text and
checks that the text reads back to the same configuration. Here tomllib parses that text, which
must hold the value tree the tool reports and the predicted values.
"""
import json
import math
import random
import subprocess
import tomllib

import pytest

import tomlkit

from helpers import built_program

TOOL = built_program("config_dump")
pytestmark = pytest.mark.skipif(TOOL is None, reason="config_dump not built (cmake -DZIRM_BUILD_TESTS=ON)")

# --- The schema: types, and when the writer writes a key it was given. ---


class Enum:
    def __init__(self, names, aliases=None):
        self.names, self.aliases = names, aliases or {}


class Lst:
    def __init__(self, elem, max_len=3):
        self.elem, self.max_len = elem, max_len


class Mp:
    def __init__(self, elem):
        self.elem = elem


class Rec:
    def __init__(self, fields, strict=False):
        # fields: (key, type, rule); rule: "given" (written whenever given), "ne" (when not empty),
        # "slots" (when not 1), "required"
        self.fields, self.strict = fields, strict


TEXT, BOOL, F64 = "text", "bool", "f64"
U16, U32, U64 = ("int", 65535), ("int", 2**32 - 1), ("int", 2**63 - 1)
TIER = Enum(["FAST", "STANDARD", "COMPLEX", "REVIEW"])
KIND = Enum(["ollama", "openai", "embedded", "anthropic"],
            {"openai-compatible": "openai", "vllm": "openai", "claude": "anthropic"})
TEXTS = Lst(TEXT)
TIERS = Lst(TIER, 5)

BACKEND_REF = Rec([("endpoint", TEXT, "given"), ("model", TEXT, "given"), ("kind", KIND, "given"),
                   ("api_key_env", TEXT, "given"), ("api_key_file", TEXT, "given")], strict=True)
CAPABILITY = Rec([
    ("emits_leading_reasoning", BOOL, "given"), ("thinking_default", BOOL, "given"),
    ("reasoning_content_field", TEXT, "given"),
    ("reasoning_replay_scope", Enum(["never", "current_user_turn", "full_history"]), "given"),
    ("chat_completions", Rec([(k, BOOL, "given") for k in ("cognition", "chat_template_kwargs",
                                                           "parallel_tool_calls",
                                                           "bounded_reasoning_continuation")],
                             strict=True), "given"),
    ("responses", Rec([("reasoning_effort", "ladder", "given")], strict=True), "given"),
], strict=True)
BACKEND = Rec([
    ("name", TEXT, "given"), ("endpoint", TEXT, "given"), ("slots", "slots", "slots"),
    ("model", TEXT, "given"), ("model_path", TEXT, "given"), ("tiers", TIERS, "given"),
    ("kind", KIND, "given"),
    ("api", Enum(["chat_completions", "responses"], {"chat": "chat_completions", "completions": "chat_completions"}), "given"),
    ("api_key_file", TEXT, "given"), ("api_key_env", TEXT, "given"),
    ("serving", Enum(["multiplexer", "instance"]), "given"),
    ("managed", Enum(["shared", "dedicated"]), "given"),
    ("engine", Enum(["ollama", "llamacpp", "vllm"], {"llama-cpp": "llamacpp", "llama.cpp": "llamacpp"}), "given"),
    ("host", TEXT, "given"), ("coexist", BOOL, "given"), ("ram_gib", F64, "given"), ("card", TEXT, "given"),
    ("capability", CAPABILITY, "given"),
    ("provenance", Rec([("source", TEXT, "given"), ("probed", TEXT, "given"), ("derived_serving", BOOL, "given")]), "given"),
])
PROVIDER = Rec([("name", TEXT, "required"), ("command", TEXT, "required"), ("model", TEXT, "given"),
                ("env_pass", TEXTS, "given"), ("tiers", TIERS, "required")])
SECRET = "secret"
MCP = Rec([
    ("name", TEXT, "given"), ("enabled", BOOL, "given"), ("type", Enum(["stdio", "sse", "http"]), "given"),
    ("command", TEXT, "given"), ("args", TEXTS, "ne"), ("login_argv", TEXTS, "ne"), ("env", Mp(SECRET), "ne"),
    ("url", TEXT, "given"), ("headers", Mp(SECRET), "ne"), ("request_timeout_secs", U64, "given"),
])
DGX_BACKEND = Enum(["ollama", "ollama_lb", "in_cluster", "vllm"])
DGX = Rec([
    ("active_node", TEXT, "given"), ("active_endpoint", DGX_BACKEND, "given"), ("active_model", TEXT, "given"),
    ("nodes", Lst(Rec([(k, TEXT, "given") for k in ("name", "ollama", "ollama_lb", "in_cluster", "vllm",
                                                    "ssh_host", "ssh_user")])), "ne"),
    ("formations", Lst(Rec([("name", TEXT, "required"), ("model", TEXT, "required"),
                            ("endpoint", DGX_BACKEND, "given")])), "ne"),
])
DECISION = ["allow_once", "allow_session", "allow_permanent", "deny", "deny_always", "deny_permanent", "back", "exit"]
PERMISSIONS = Rec([
    ("preset", Enum(["read_only", "workspace_edit", "workspace_dev", "workspace_full_access", "full_access", "custom"]), "given"),
    ("extra_exec", TEXTS, "ne"), ("net", TEXTS, "ne"), ("prompt", BOOL, "given"),
    ("prompt_default", Enum(["allow_once", "deny"]), "given"),
    ("mcp_net_prompt_default", Enum(DECISION[:6]), "given"),
])
AUTO_ON_OFF = Enum(["auto", "on", "off"])
TUI = Rec([
    ("prompt", TEXT, "given"), ("no_splash", BOOL, "given"), ("mouse_viewport", BOOL, "given"),
    ("edit_mode", Enum(["emacs", "vi", "nano"]), "given"), ("prefix_key", TEXT, "given"), ("gutter", U16, "given"),
    ("footer", AUTO_ON_OFF, "given"),
    ("color", Enum(["auto", "always", "never", "minimal", "inverted", "dark", "light", "mono"]), "given"),
    ("thinking", Enum(["stream", "fold", "off"]), "given"), ("tool_output_lines", U64, "given"),
    ("spill_lines", U64, "given"), ("time_marker_secs", U64, "given"), ("max_tool_rounds", U64, "given"),
    ("workflow_grace_rounds", U64, "given"), ("narration_nudge_cap", U64, "given"),
    ("narration_intent_line", BOOL, "given"), ("permissions", PERMISSIONS, "given"), ("debug", BOOL, "given"),
    ("trace", BOOL, "given"), ("build_check_cmd", TEXT, "given"), ("num_ctx", U32, "given"),
    ("real_context_discovery", BOOL, "given"), ("connect_timeout_secs", U64, "given"),
    ("inference_timeout_secs", U64, "given"), ("keep_alive", TEXT, "given"), ("markdown", AUTO_ON_OFF, "given"),
    ("mid_loop_trim_threshold", U64, "given"), ("mid_loop_trim_tokens", U64, "given"),
    ("sanitize_mcp_server_names", BOOL, "given"), ("mcp_allow_insecure_hosts", TEXTS, "ne"),
    ("allow_bang_escape", BOOL, "given"), ("allow_shell_commands", BOOL, "given"),
    ("allow_shell_mutations", BOOL, "given"),
])
ADJUDICATION = Rec([
    ("composition_enabled", BOOL, "given"), ("composition_max_bytes", U64, "given"), ("timeout_ms", U64, "given"),
    ("max_calls", U64, "given"), ("total_timeout_ms", U64, "given"), ("max_input_bytes", U64, "given"),
    ("max_output_bytes", U64, "given"), ("max_output_tokens", U32, "given"), ("initial_tool_bytes", U64, "given"),
    ("system_instruction", TEXT, "given"), ("instruction", TEXT, "given"),
    ("navigation_instruction", TEXT, "given"), ("nudge", TEXT, "given"),
], strict=True)
SMART_HARNESS = Rec([
    ("enabled", BOOL, "given"), ("frame_dir", TEXT, "given"), ("backend", BACKEND_REF, "given"),
    ("device", TEXT, "given"), ("model", TEXT, "given"), ("model_path", TEXT, "given"),
    ("adjudication", ADJUDICATION, "given"),
] + [(k, U64, "given") for k in ("max_catalog_entries", "max_fetched_bytes", "max_dereferences",
                                 "max_navigation_calls", "max_retries", "max_elapsed_ms", "max_history_nodes",
                                 "max_record_bytes", "max_slice_bytes")], strict=True)
CONTEXT = Rec([
    ("manager", Enum(["standard", "append-only", "progressive", "distributed"]), "given"),
    ("compaction_trigger_policy", Enum(["headroom_aware", "message_count"]), "given"),
    ("features", Rec([(k, BOOL, "given") for k in ("tool_offload", "scratchpad", "semantic", "provenance",
                                                   "experiential", "scheduled")]), "given"),
    ("semantic", Rec([("embedding_model", TEXT, "given"), ("embedding_model_path", TEXT, "given"),
                      ("top_k", U64, "given"), ("embeddings_endpoint", TEXT, "given"),
                      ("embeddings_api", KIND, "given"),
                      ("on_embed_failure", Enum(["disable", "warn"]), "given")]), "given"),
    ("estimation", Rec([("chars_per_token", U64, "given")]), "given"),
    ("summary_input_cap_floor_chars", U64, "given"),
    ("api_surface", Rec([
        ("language_packs", Lst(Rec([("name", TEXT, "required"), ("aliases", TEXTS, "given"),
                                    ("extensions", TEXTS, "required"), ("entry_points", TEXTS, "given"),
                                    ("symbols", Lst(Rec([("pattern", TEXT, "required"), ("kind", TEXT, "required")])),
                                     "required")])), "given"),
        ("max_block_chars", U64, "given"), ("floor_chars", U64, "given"), ("pct_of_budget", U64, "given"),
        ("ceiling_chars", U64, "given"), ("max_symbols_per_file", U64, "given")]), "given"),
    ("input_ceiling_pct", "ceiling", "given"), ("low_budget_pct", U64, "given"),
])
OPTIONAL_TEXTS = Lst(TEXT)
SECTIONS = {
    "backends": (Lst(BACKEND), "given"),
    "default_backend": (TEXT, "given"),
    "discovery": (Rec([("hosts", TEXTS, "given"), ("ollama_ports", Lst(U16), "given"),
                       ("vllm_ports", Lst(U16), "given")]), "given"),
    "network": (Rec([("owned_suffixes", TEXTS, "ne")], strict=True), "given"),
    "providers": (Lst(PROVIDER), "given"),
    "scratch": (Rec([("dir", TEXT, "given"), ("build_dir", TEXT, "given")], strict=True), "given"),
    "default_tier_order": (TIERS, "given"),
    "lifecycle": (Rec([(k, TEXT, "given") for k in ("setup", "format", "lint", "test", "check", "clean")],
                      strict=True), "given"),
    "dgx": (DGX, "given"),
    "tui": (TUI, "given"),
    "shell": (Rec([("windows_cmd", BOOL, "given"), ("engine", Enum(["safe-subset", "host", "brush"]), "given"),
                   ("env_passthrough", OPTIONAL_TEXTS, "given")]), "given"),
    "intake": (Rec([(k, OPTIONAL_TEXTS, "given") for k in ("action", "research", "explain", "collaborative",
                                                          "direct_verbs")]
                   + [("question_mark_disposition", TEXT, "given"), ("adjudicate_decisions", BOOL, "given"),
                      ("adjudicator", BACKEND_REF, "given")]), "given"),
    "smart_harness": (SMART_HARNESS, "given"),
    "context": (CONTEXT, "given"),
    "tools": (Rec([(k, U64, "given") for k in ("max_output_tokens", "output_head_tokens",
                                                "output_cap_chars_per_token")]), "given"),
    "initiative": (Rec([("default", Enum(["patient", "measured", "decisive", "eager"]), "given"),
                        ("families", Mp(Enum(["patient", "measured", "decisive", "eager"])), "given"),
                        ("rounds", Rec([(k, U64, "given") for k in ("patient", "measured", "decisive", "eager")]), "given"),
                        ("no_progress", Rec([("steer_after", U64, "given"), ("stop_after", U64, "given")]), "given")]),
                   "given"),
    "tool_exposure": (Rec([("profile", Enum(["full", "auto", "minimal"]), "given"), ("schema_budget_pct", U16, "given"),
                           ("max_initial_tools", U64, "given"), ("supports_dynamic_catalog", BOOL, "given")]), "given"),
    "pricing": (Rec([("overrides", Mp(Rec([("input_usd_per_1k", F64, "required"),
                                           ("output_usd_per_1k", F64, "required")])), "ne")]), "given"),
    "memory": (Rec([("provider", Enum(["rolling_window", "token_budget", "summarizing"]), "given"),
                    ("window", U64, "given"), ("context_tokens", U32, "given"), ("soul_file", TEXT, "given"),
                    ("note_nudge_interval", U64, "given"), ("extract_notes_on_close", BOOL, "given"),
                    ("disclosure", Enum(["frozen", "index"]), "given")]), "given"),
    "agents": (Rec([("enabled", BOOL, "given"), ("path", TEXT, "given")]), "given"),
    "mcp_servers": (Lst(MCP), "ne"),
    "logs": (Rec([(k, U64, "given") for k in ("max_sessions", "max_size_mb", "max_age_days", "keep_rotated")]), "given"),
    "skills": (Rec([("search", TEXTS, "ne"), ("bundled_dir", TEXT, "ne")]), "given"),
    "model_tuning": (Lst(Rec([("model", TEXT, "required"), ("num_ctx", U32, "given"), ("context_window", U32, "given"),
                              ("real_context_discovery", BOOL, "given")]
                             + [(k, U64, "given") for k in ("mid_loop_trim_threshold", "mid_loop_trim_tokens",
                                                            "max_tool_rounds", "workflow_grace_rounds",
                                                            "narration_nudge_cap")]
                             + [("output_allowance", U32, "given"),
                                ("overflow_retry", Enum(["thinking-off", "off"]), "given"),
                                ("run_allowance", U32, "given")])), "ne"),
    "conversations": (Rec([("max_per_workspace", U64, "given"), ("resume", BOOL, "given")]), "given"),
    "merge": (Rec([("arrays", Enum(["replace", "append"]), "given")]), "given"),
    "permission_presets": (Mp(Rec([("fs_read", "scope", "given"), ("readonly", BOOL, "given"),
                                   ("exec_allow", TEXTS, "given"), ("deny", TEXTS, "given"),
                                   ("max_calls", U64, "given")])), "ne"),
    "modes": (Mp(Rec([(k, TEXT, "given") for k in ("skill", "preset", "framing")])), "ne"),
    "profiles": (Mp(Rec([("techniques", TEXTS, "ne"),
                         ("verify_gate", Rec([("surface_match", Enum(["exact", "prefix"]), "given"),
                                              ("tier", Enum(["off", "advisory", "revert_once", "revert_retry"]), "given")]),
                          "given"),
                         ("retry", Rec([("max_retries", U32, "given")]), "given")])), "ne"),
    "bundles": (Mp(Rec([("about", TEXT, "given"), ("applies_to", TEXTS, "ne"), ("default_profile", TEXT, "given"),
                        ("families", Mp(TEXT), "ne")])), "ne"),
    "loadouts": (Mp(Rec([(k, TEXT, "given") for k in ("provider", "model", "kit", "profile", "role")]
                        + [("settings", Rec([("num_ctx", U32, "given"), ("framing", TEXT, "given")]), "given")])), "ne"),
    "crews": (Mp(Rec([("planner", TEXT, "required"), ("navigator", TEXT, "given"), ("triage", TEXT, "given"),
                      ("loop", TEXT, "given"), ("role_timeout_secs", U64, "given"), ("test", TEXT, "given"),
                      ("budgets", Rec([("max_attempts", U32, "given"), ("max_files_touched", U32, "given"),
                                       ("max_lines_changed", U32, "given"),
                                       ("require_human_review_on", TEXTS, "ne")]), "given")])), "ne"),
    "crew": (Rec([("clamp", Rec([(k, "caveat_text", "required") for k in ("fs_read", "fs_write", "exec", "net")]
                                + [("max_calls", "allowance", "required"),
                                   ("valid_for_generation", "caveat_generation", "required")]), "given")]), "given"),
    "plan": (Rec([("prune", Rec([("disabled", BOOL, "given"), ("add_inspect", TEXTS, "given"),
                                 ("add_gate", TEXTS, "given"), ("remove", TEXTS, "given")]), "given")]), "given"),
}

# --- Generating a document and what the writer must write for it. ---

WORDS = ["", "a", "gpu", "Name With Spaces", "é ☃ 𝄞", 'q"uote', "back\\slash", "two\nlines", "tab\there",
         "ctrl\x01\x7f", "dots.in.it", "#hash", "=equals", "[bracket]"]
OMIT = object()  # the writer writes nothing for the key


def one_entry(r, name):
    """An enumeration value in one of its forms."""
    form = r.randrange(4)
    if form == 0:
        return name
    return {name: {} if form % 2 else []}


def gen(r, t, depth=0):
    """(value for the document, value the writer must write)."""
    if t == TEXT:
        s = r.choice(WORDS)
        return s, s
    if t == BOOL:
        b = r.random() < 0.5
        return b, b
    if t == F64:
        f = r.choice([0.0, -0.0, 1.5, -2.25, 1e300, 5e-324, math.inf, -math.inf, 3.0, 0.1])
        return f, f
    if isinstance(t, tuple) and t[0] == "int":
        n = r.choice([0, 1, 2, t[1], r.randrange(t[1] + 1)])
        return n, n
    if t == "slots":
        n = r.choice([1, 2, 2**63 - 1, r.randrange(1, 1000)])
        return n, (OMIT if n == 1 else n)
    if t == "ceiling":
        n = r.choice([0, 1, 50, 99, 100, 250])
        return n, (n if 1 <= n <= 99 else 80)
    if t == "ladder":
        levels = ["minimal", "low", "medium", "high"]
        chosen = sorted(r.sample(range(4), r.randint(1, 4)))
        return [one_entry(r, levels[i]) for i in chosen], [levels[i] for i in chosen]
    if t == "scope":
        if r.random() < 0.5:
            k = r.choice(["all", "none"])
            return k, k
        items = [r.choice(WORDS) for _ in range(r.randrange(3))]
        return items, items
    if t in ("caveat_text", "caveat_generation"):
        if r.random() < 0.3:
            return one_entry(r, "all"), "all"
        if t == "caveat_text":
            items = [r.choice(WORDS) for _ in range(r.randrange(4))]
        else:
            items = [r.choice([0, 3, 2**63 - 1]) for _ in range(r.randrange(4))]
        return {"only": items}, {"only": sorted(set(items))}
    if t == "allowance":
        if r.random() < 0.4:
            return one_entry(r, "unlimited"), "unlimited"
        n = r.choice([0, 5, 2**63 - 1])
        return {"at_most": n}, {"at_most": n}
    if t == SECRET:
        form = r.randrange(3)
        if form == 0:
            s = r.choice(WORDS)
            return s, s
        keys = [k for k in ("env", "file", "cmd") if r.random() < 0.5]
        if form == 1:
            ref = {k: r.choice(WORDS) for k in keys}
            return ref, dict(ref)
        values = [r.choice(WORDS) for _ in range(r.randrange(4))]
        return values, dict(zip(("env", "file", "cmd"), values))
    if isinstance(t, Enum):
        spelling = r.choice(t.names + list(t.aliases))
        return one_entry(r, spelling), t.aliases.get(spelling, spelling)
    if isinstance(t, Lst):
        pairs = [gen(r, t.elem, depth + 1) for _ in range(r.randrange(t.max_len + 1))]
        return [p[0] for p in pairs], [p[1] for p in pairs]
    if isinstance(t, Mp):
        doc, want = {}, {}
        for _ in range(r.randrange(3)):
            name = r.choice(WORDS + ["zeta", "alpha"])
            doc[name], want[name] = gen(r, t.elem, depth + 1)
        return doc, want
    if isinstance(t, Rec):
        doc, want = {}, {}
        fields = list(t.fields)
        r.shuffle(fields)
        for key, ft, rule in fields:
            if rule != "required" and r.random() < 0.45:
                continue
            if key == "request_timeout_secs" and r.random() < 0.5:
                doc_key = "requestTimeoutSecs"
            else:
                doc_key = key
            doc[doc_key], w = gen(r, ft, depth + 1)
            if w is OMIT or (rule == "ne" and w in ([], {}, "")):
                continue
            want[key] = w
        if not t.strict and r.random() < 0.3:
            doc["x_unknown_" + str(r.randrange(100))] = {"nested": [1, 2.5, "x"]}
        return doc, want
    raise AssertionError(t)


def gen_document(r):
    doc, want = {}, {}
    for key, (t, rule) in SECTIONS.items():
        if r.random() < 0.2:
            continue
        doc[key], w = gen(r, t)
        if rule == "ne" and w in ([], {}):
            continue
        want[key] = w
    doc["unknown_top_level"] = {"anything": [1, {"x": "y"}]}
    return doc, want


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def holds(written, want, path="", tables_exact=False):
    """Every key `want` names is written with that value (records may hold more: their defaults)."""
    if isinstance(want, dict) and isinstance(written, dict):
        problems = []
        for k, v in want.items():
            if k not in written:
                problems.append(f"{path}.{k}: not written")
            else:
                problems += holds(written[k], v, f"{path}.{k}")
        return problems
    if isinstance(want, list) and isinstance(written, list):
        if len(want) != len(written):
            return [f"{path}: {written!r} != {want!r}"]
        return [p for i, (w, v) in enumerate(zip(written, want)) for p in holds(w, v, f"{path}[{i}]")]
    return [] if same(written, want) else [f"{path}: {written!r} != {want!r}"]


def untag(v):
    if isinstance(v, list):
        return [untag(e) for e in v]
    if set(v) == {"type", "value"} and isinstance(v["value"], str):
        t, s = v["type"], v["value"]
        return {"string": lambda: s, "integer": lambda: int(s), "float": lambda: float(s),
                "bool": lambda: s == "true"}[t]()
    return {k: untag(e) for k, e in v.items()}


def run(files):
    out = subprocess.run([TOOL, *map(str, files)], check=True, capture_output=True).stdout
    results = [json.loads(line) for line in out.decode().splitlines()]
    assert [r["path"] for r in results] == [str(f) for f in files]
    return results


def test_random_documents_are_written_canonically_and_read_back(tmp_path):
    r = random.Random(16)
    files, wants = [], []
    for i in range(300):
        doc, want = gen_document(r)
        path = tmp_path / f"doc{i:03d}.toml"
        path.write_text(tomlkit.dumps(doc), encoding="utf-8")
        files.append(path)
        wants.append(want)
    failures = []
    for f, want, res in zip(files, wants, run(files)):
        if res["error"] is not None or res["write_error"] is not None:
            failures.append(f"{f}: {res['error'] or res['write_error']}")
            continue
        if not res["roads_agree"]:
            failures.append(f"{f}: the value road reads it otherwise")
        if not res["fixed_point"]:
            failures.append(f"{f}: the written text does not read back to the same configuration")
        written = tomllib.loads(res["written"])
        if not same(written, untag(res["tree"])):
            failures.append(f"{f}: tomllib reads the written text otherwise than the value tree")
        problems = holds(written, want)
        if problems:
            failures.append(f"{f}: {problems[:5]}")
        if any(k.startswith("x_unknown") or k == "unknown_top_level" for k in json.dumps(written).split('"')):
            failures.append(f"{f}: an unknown key was written")
    assert failures == []


def test_the_writer_leaves_out_what_is_unset_and_keeps_what_is_always_written(tmp_path):
    """The empty document and the document of every section given empty."""
    empty = tmp_path / "empty.toml"
    empty.write_text("", encoding="utf-8")
    sections = tmp_path / "sections.toml"
    sections.write_text("".join(f"[{k}]\n" for k, (t, _) in SECTIONS.items() if isinstance(t, Rec)),
                        encoding="utf-8")
    res_empty, res_sections = run([empty, sections])
    assert res_empty["fixed_point"] and res_sections["fixed_point"]
    assert tomllib.loads(res_empty["written"]) == {
        "backends": [], "providers": [], "default_tier_order": ["FAST", "STANDARD", "COMPLEX", "REVIEW"],
        "discovery": {"hosts": ["localhost"], "ollama_ports": [11434],
                      "vllm_ports": [8000, 8080, 8001, 8002, 8003]},
        "network": {}, "agents": {"enabled": True}}
    written = tomllib.loads(res_sections["written"])
    assert written["network"] == {} and written["scratch"] == {} and written["lifecycle"] == {}
    assert written["skills"] == {} and written["shell"] == {} and written["intake"] == {}
    assert written["pricing"] == {} and written["dgx"] == {"active_endpoint": "ollama"}
    assert written["crew"]["clamp"] == {"fs_read": "all", "fs_write": "all", "exec": "all", "net": "all",
                                        "max_calls": "unlimited", "valid_for_generation": "all"}
    assert written["smart_harness"]["adjudication"]["nudge"].startswith("The requested work is still unfinished.")
    assert len(written["smart_harness"]["adjudication"]["instruction"]) == 1236
    assert written["initiative"] == {"families": {}, "rounds": {"patient": 12, "measured": 3, "decisive": 2, "eager": 1},
                                     "no_progress": {"steer_after": 8, "stop_after": 12}}
