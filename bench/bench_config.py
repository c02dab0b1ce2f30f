"""Configuration document benchmark: a 200 KB configuration with every section present, read by the
C++ core on both roads (build/bench/bench_config, built by scripts/bench.sh) against Python's
tomllib.loads plus a walk of the same keys, and written back as TOML text against PyPI tomlkit.dumps
of the same configuration as a dict, in one run. Goals: both reads and the write at least 10x faster."""
import json
import os
import pathlib
import subprocess
import tempfile
import tomllib

from timing import best_of

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOL = os.environ.get("ZIRM_BENCH_CONFIG") or str(ROOT / "build" / "bench" / "bench_config")

SINGLE_SECTIONS = '''default_backend = "gpu-0"
default_tier_order = ["FAST", "STANDARD", "COMPLEX", "REVIEW"]

[discovery]
hosts = ["localhost", "gpu-box"]
ollama_ports = [11434]
vllm_ports = [8000, 8080]

[network]
owned_suffixes = [".lan", ".lab"]

[scratch]
dir = "/tmp/scratch"
build_dir = "/tmp/build"

[lifecycle]
setup = "make setup"
test = "cargo test"
lint = "cargo clippy"

[tui]
prompt = "> "
edit_mode = "vi"
color = "dark"
thinking = "stream"
gutter = 2
num_ctx = 32768
mcp_allow_insecure_hosts = ["localhost"]
[tui.permissions]
preset = "workspace_edit"
extra_exec = ["git", "cargo"]
net = ["crates.io"]
prompt_default = "deny"
mcp_net_prompt_default = "allow_session"

[shell]
windows_cmd = false
engine = "host"
env_passthrough = ["PATH", "HOME"]

[intake]
action = ["fix", "add", "remove"]
research = ["find", "look"]
question_mark_disposition = "ask"
adjudicate_decisions = true
adjudicator = { endpoint = "http://judge:8000", model = "judge", kind = "openai" }

[smart_harness]
enabled = true
frame_dir = "/var/frames"
backend = { endpoint = "http://harness:8000", model = "h", kind = "vllm" }
max_retries = 3
[smart_harness.adjudication]
max_calls = 16
timeout_ms = 10000

[context]
manager = "progressive"
compaction_trigger_policy = "message_count"
input_ceiling_pct = 90
features = { tool_offload = true, scratchpad = false }
semantic = { embedding_model = "nomic-embed-text", top_k = 8, on_embed_failure = "warn" }
estimation = { chars_per_token = 4 }

[tools]
max_output_tokens = 20000

[initiative]
default = "measured"
rounds = { patient = 20 }
no_progress = { steer_after = 4, stop_after = 8 }

[tool_exposure]
profile = "auto"
schema_budget_pct = 20

[memory]
provider = "summarizing"
window = 40
soul_file = "~/.soul"

[agents]
enabled = true
path = "agents"

[logs]
max_sessions = 30
max_size_mb = 100

[skills]
search = ["skills", "~/.skills"]
bundled_dir = "bundled"

[conversations]
max_per_workspace = 500
resume = true

[merge]
arrays = "append"

[crew.clamp]
fs_read = "all"
fs_write = { only = ["src", "tests"] }
exec = { only = ["cargo", "git"] }
net = "all"
max_calls = { at_most = 100 }
valid_for_generation = { only = [1, 2, 3] }

[plan.prune]
disabled = false
add_inspect = ["read"]
remove = ["noop"]
'''


def repeated(i):
    """One round of the list and map entries, numbered i."""
    return f'''
[[backends]]
name = "gpu-{i}"
endpoint = "http://gpu-{i}:8000"
slots = {1 + i % 4}
model = "qwen-{i % 5}"
tiers = ["FAST", "COMPLEX"]
kind = "{('vllm', 'ollama', 'openai')[i % 3]}"
api = "chat_completions"
serving = "instance"
engine = "vllm"
ram_gib = {64 + i % 64}
capability = {{ emits_leading_reasoning = true, reasoning_replay_scope = "current_user_turn", chat_completions = {{ parallel_tool_calls = true }}, responses = {{ reasoning_effort = ["low", "medium", "high"] }} }}
provenance = {{ source = "operator", derived_serving = false }}

[[providers]]
name = "provider-{i}"
command = "run-provider --id {i}"
env_pass = ["HOME", "PATH"]
tiers = ["STANDARD"]

[[mcp_servers]]
name = "server-{i}"
command = "mcp-server-{i}"
args = ["--port", "{9000 + i}"]
env = {{ TOKEN = {{ env = "TOKEN_{i}" }}, MODE = "fast" }}
request_timeout_secs = {30 + i % 30}

[[model_tuning]]
model = "model-{i}"
num_ctx = {8192 + i}
max_tool_rounds = {10 + i % 10}
overflow_retry = "thinking-off"

[[dgx.nodes]]
name = "node-{i}"
ollama = "http://node-{i}:11434"
vllm = "http://node-{i}:8000"
ssh_host = "node-{i}.lan"

[[dgx.formations]]
name = "formation-{i}"
model = "model-{i}"
endpoint = "vllm"

[[context.api_surface.language_packs]]
name = "lang-{i}"
aliases = ["l{i}"]
extensions = [".l{i}"]
entry_points = ["main.l{i}"]
symbols = [{{ pattern = "fn (\\\\w+)", kind = "function" }}, {{ pattern = "struct (\\\\w+)", kind = "type" }}]

[permission_presets.preset-{i}]
fs_read = ["src", "docs"]
readonly = {str(i % 2 == 0).lower()}
exec_allow = ["git"]
deny = ["rm"]
max_calls = {i}

[modes.mode-{i}]
skill = "skill-{i}"
preset = "preset-{i}"

[profiles.profile-{i}]
techniques = ["plan", "test"]
verify_gate = {{ surface_match = "prefix", tier = "advisory" }}
retry = {{ max_retries = 3 }}

[bundles.bundle-{i}]
about = "Bundle {i}"
applies_to = ["rust"]
default_profile = "profile-{i}"
families = {{ review = "profile-{i}" }}

[loadouts.loadout-{i}]
provider = "provider-{i}"
model = "model-{i}"
settings = {{ num_ctx = 16384, framing = "plain" }}

[crews.crew-{i}]
planner = "loadout-{i}"
navigator = "loadout-{i}"
role_timeout_secs = 600
budgets = {{ max_attempts = 3, require_human_review_on = ["secrets"] }}

[pricing.overrides.model-{i}]
input_usd_per_1k = 0.{i % 10}5
output_usd_per_1k = 1.{i % 10}
'''


def config_text(size):
    parts, total, i = [SINGLE_SECTIONS], len(SINGLE_SECTIONS), 0
    while total < size:
        part = repeated(i)
        parts.append(part)
        total += len(part) + 24
        i += 1
    parts.append("\n[initiative.families]\n")
    parts += [f'family-{n} = "{("patient", "eager")[n % 2]}"\n' for n in range(i)]
    return "".join(parts)


def walk(v):
    """Visits every key and value of a parsed document, as a reader of each section would."""
    if isinstance(v, dict):
        n = 0
        for k, e in v.items():
            n += len(k) + walk(e)
        return n
    if isinstance(v, list):
        return sum(walk(e) for e in v)
    return 1


def main():
    if not os.access(TOOL, os.X_OK):
        print(f"bench_config: skipped, {TOOL} is not built (cmake -DZIRM_BUILD_BENCH=ON, target bench_config)")
        return
    try:
        import tomlkit
    except ImportError:
        tomlkit = None
    text = config_text(200 * 1024)
    parsed = tomllib.loads(text)
    missing = {"backends", "default_backend", "discovery", "network", "providers", "scratch", "default_tier_order",
               "lifecycle", "dgx", "tui", "shell", "intake", "smart_harness", "context", "tools", "initiative",
               "tool_exposure", "pricing", "memory", "agents", "mcp_servers", "logs", "skills", "model_tuning",
               "conversations", "merge", "permission_presets", "modes", "profiles", "bundles", "loadouts", "crews",
               "crew", "plan"} - parsed.keys()
    assert not missing, missing
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "config.toml"
        path.write_text(text, encoding="utf-8")
        ours = json.loads(subprocess.run([TOOL, str(path)], check=True, capture_output=True, text=True).stdout)
    py_read = best_of(7, lambda: walk(tomllib.loads(text)))
    print(f"config read ({ours['bytes']} bytes, every section): file road {ours['file_road_s'] * 1e3:.2f} ms, "
          f"value road {ours['value_road_s'] * 1e3:.2f} ms; tomllib.loads + walk {py_read * 1e3:.1f} ms: "
          f"{py_read / ours['file_road_s']:.1f}x and {py_read / ours['value_road_s']:.1f}x faster (goal >= 10x)")
    if tomlkit is None:
        print("config write: skipped, PyPI tomlkit is not installed (scripts/setup.sh installs it)")
        return
    py_write = best_of(3, lambda: tomlkit.dumps(parsed))
    print(f"config write ({ours['written_bytes']} bytes of TOML): {ours['write_s'] * 1e3:.2f} ms; tomlkit.dumps of "
          f"the same configuration as a dict {py_write * 1e3:.1f} ms: {py_write / ours['write_s']:.1f}x faster "
          f"(goal >= 10x)")


if __name__ == "__main__":
    main()
