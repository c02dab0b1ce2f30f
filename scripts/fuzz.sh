#!/usr/bin/env bash
# Builds a fuzz harness with libFuzzer, ASan and UBSan, generates a seed corpus and runs it:
# fuzz/cbor_canonical.cc (the canonical DAG-CBOR check, the default), fuzz/json_read.cc (the
# JSON reader and string writers), fuzz/toml.cc (the TOML parser, its rendering and the
# configuration readers), fuzz/config.cc (the configuration document on both roads and its
# writer) or fuzz/inference_folds.cc (the inference stream folds, reasoning splitter and endpoint
# parser), chosen by ZIRM_FUZZ_TARGET=cbor_canonical|json_read|toml|config|inference_folds.
#
# Usage: scripts/fuzz.sh [SECONDS] [libFuzzer options...]
#   SECONDS defaults to 600. Work files go to $ZIRM_FUZZ_OUT (default build/fuzz-<target>); the
#   corpus there grows across runs, and crashing inputs are written there as crash-*.
#   ZIRM_FUZZ_EXTRA_SOURCES: further C++ sources to link into the harness (space separated).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECS=${1:-600}
if [ $# -gt 0 ]; then shift; fi
TARGET=${ZIRM_FUZZ_TARGET:-cbor_canonical}
case "$TARGET" in
  cbor_canonical) OUT=${ZIRM_FUZZ_OUT:-$ROOT/build/fuzz-cbor} ;;
  json_read) OUT=${ZIRM_FUZZ_OUT:-$ROOT/build/fuzz-json} ;;
  toml) OUT=${ZIRM_FUZZ_OUT:-$ROOT/build/fuzz-toml} ;;
  config) OUT=${ZIRM_FUZZ_OUT:-$ROOT/build/fuzz-config} ;;
  inference_folds) OUT=${ZIRM_FUZZ_OUT:-$ROOT/build/fuzz-inference} ;;
  *) echo "unknown fuzz target: $TARGET" >&2; exit 2 ;;
esac
mkdir -p "$OUT/obj" "$OUT/seeds" "$OUT/corpus"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# clang, and the libFuzzer/sanitizer runtime that matches its major version.
if ! command -v clang++ >/dev/null 2>&1; then apt_install clang; fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/p.cc"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cc" -o "$probe/p" 2>/dev/null; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  apt_install "libclang-rt-${major}-dev"
fi

B3=$(ls -d /usr/share/cargo/registry/blake3-*/c 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$B3" ]; then
  apt_install librust-blake3-dev
  B3=$(ls -d /usr/share/cargo/registry/blake3-*/c | sort -V | tail -n 1)
fi

SAN="-fsanitize=address,undefined -fno-sanitize-recover=all"
CFLAGS="-O1 -g -fno-omit-frame-pointer $SAN"

echo "building the harness in $OUT" >&2
objs=()
for src in blake3.c blake3_dispatch.c blake3_portable.c; do
  obj="$OUT/obj/b3_${src%.c}.o"
  clang $CFLAGS -DBLAKE3_NO_SSE2 -DBLAKE3_NO_SSE41 -DBLAKE3_NO_AVX2 -DBLAKE3_NO_AVX512 \
    -c "$B3/$src" -o "$obj"
  objs+=("$obj")
done
pids=()
shopt -s nullglob
# The configuration harnesses need only the text layer and the configuration.
case "$TARGET" in
  toml|config) dirs="common toml config" ;;
  inference_folds) dirs="common json toml config inference" ;;
  *) dirs="common codec json toml config" ;;
esac
sources=()
for dir in $dirs; do sources+=("$ROOT"/src/"$dir"/*.cc); done
for src in "${sources[@]}" ${ZIRM_FUZZ_EXTRA_SOURCES:-}; do
  case "$src" in *_test.cc) continue ;; esac
  obj="$OUT/obj/$(basename "$(dirname "$src")")_$(basename "${src%.cc}").o"
  clang++ -std=c++20 $CFLAGS -fsanitize=fuzzer-no-link -I"$ROOT/src" -I"$B3" -c "$src" -o "$obj" &
  pids+=($!)
  objs+=("$obj")
done
shopt -u nullglob
for pid in "${pids[@]}"; do wait "$pid"; done
rm -f "$OUT/libcore.a"
ar rcs "$OUT/libcore.a" "${objs[@]}"
clang++ -std=c++20 $CFLAGS -fsanitize=fuzzer -I"$ROOT/src" "$ROOT/fuzz/$TARGET.cc" \
  "$OUT/libcore.a" -o "$OUT/fuzz_$TARGET"

if [ "$TARGET" = json_read ]; then
  # Seeds: a message list as hosts send it, every escape, nesting, numbers and near misses.
  printf '%s' '[{"role": "system", "content": "be brief"}, {"role": "user", "content": "a \"q\"\n\u00e9\ud83d\ude00"}]' >"$OUT/seeds/messages"
  printf '%s' '{"a":[1,-2,2.5e-3,1e400,-0,18446744073709551616],"b":{"c":null,"d":true},"\u0000\/":"\b\f\r\t"}' >"$OUT/seeds/values"
  printf '%s' '"\ud83d\u0041"' >"$OUT/seeds/lone_surrogate"
  printf '%s' '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]' >"$OUT/seeds/deep"
  printf '"\xc3\xa9\xff\x01"' >"$OUT/seeds/bad_bytes"
  printf '%s\n' '"\\u"' '"\\"' '"\""' '"\\n"' '"\\ud800\\udc00"' '"true"' '"null"' '"\": "' '"{\""' >"$OUT/json.dict"
  echo "fuzzing for ${SECS}s" >&2
  exec "$OUT/fuzz_json_read" -max_total_time="$SECS" -print_final_stats=1 -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 -dict="$OUT/json.dict" -artifact_prefix="$OUT/" "$@" \
    "$OUT/corpus" "$OUT/seeds"
fi

if [ "$TARGET" = inference_folds ]; then
  # Seeds: an OpenAI event stream with tool calls and usage, an Ollama stream, endpoints.
  cat >"$OUT/seeds/sse" <<'SSE'
event: message
data: {"id":"r","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"<think>a</think>b","reasoning_content":"r"}}]}

data:{"id":"r","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]},"finish_reason":"tool_calls"}]}
data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}}
data: {"error":{"code":"503","message":"busy"}}
data: [DONE]
SSE
  printf '%s\n' '{"message":{"content":"He"},"done":false}' '' '{"message":{"content":"llo"},"done":true,"eval_count":2}' >"$OUT/seeds/ollama"
  printf '%s' 'http://u:p@[::ffff:127.0.0.1]:11434/' >"$OUT/seeds/endpoint6"
  printf '%s' 'http://0x7f.1/' >"$OUT/seeds/endpoint4"
  printf '%s\n' '"data: "' '"[DONE]"' '"event: error"' '"\"choices\":[{\"delta\":{"' '"\"tool_calls\":[{\"index\":"' \
    '"\"finish_reason\":\"stop\""' '"\"done\":true"' '"<think>"' '"</think>"' '"http://"' '"[::"' '"0x"' >"$OUT/inference.dict"
  echo "fuzzing for ${SECS}s" >&2
  exec "$OUT/fuzz_inference_folds" -max_total_time="$SECS" -print_final_stats=1 -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 -dict="$OUT/inference.dict" -artifact_prefix="$OUT/" "$@" \
    "$OUT/corpus" "$OUT/seeds"
fi

if [ "$TARGET" = toml ]; then
  # Seeds: the toml-test corpus where Debian's package puts it, and a configuration of every form.
  corpus=$(find /usr/share/gocode -type d -path '*toml-test/tests' 2>/dev/null | head -n 1 || true)
  if [ -n "$corpus" ]; then
    find "$corpus" -name '*.toml' | while read -r f; do
      cp "$f" "$OUT/seeds/$(printf '%s' "$f" | md5sum | cut -c1-16)"
    done
  fi
  cat >"$OUT/seeds/config" <<'TOML'
# settings
[tui]
color = { dark = {} }
footer = "on"
ports = [1, 0x10, 0o7, 0b1, -0, +5]
[[crews]]
name = """multi \
  line"""
when = 1979-05-27 07:32:00.5-07:00
big = 18446744073709551615
huge = 1e999
a.b."c" = {x.y = [ [], {}, ], 'q' = 1.5e-3}
TOML
  cat >"$OUT/toml.dict" <<'DICT'
"["
"[["
"]]"
"{"
"}"
" = "
"."
"\x22\x22\x22"
"'''"
"\\u"
"\\U"
"#"
"\x0d\x0a"
"1979-05-27T"
"07:32:00"
"inf"
"nan"
"0x"
"e+"
"$__toml_private_datetime"
DICT
  echo "fuzzing for ${SECS}s" >&2
  exec "$OUT/fuzz_toml" -max_total_time="$SECS" -print_final_stats=1 -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 -dict="$OUT/toml.dict" -artifact_prefix="$OUT/" "$@" \
    "$OUT/corpus" "$OUT/seeds"
fi

if [ "$TARGET" = config ]; then
  # Seeds: documents with every section in their usual forms, in array and one-entry-table forms,
  # and with what the two roads hold differently (date-times, surplus values, wide integers).
  cat >"$OUT/seeds/sections" <<'TOML'
default_backend = "gpu"
default_tier_order = ["REVIEW", "FAST"]
[[backends]]
name = "gpu"
endpoint = "http://gpu:8000"
slots = 4
tiers = ["FAST", "COMPLEX"]
kind = "vllm"
api = "chat"
engine = "llama.cpp"
ram_gib = 96
capability = { chat_completions = { cognition = false }, responses = { reasoning_effort = ["low", "high"] } }
provenance = { source = "s", derived_serving = true }
[discovery]
hosts = ["a"]
vllm_ports = []
[network]
owned_suffixes = [".lan"]
[[providers]]
name = "p1"
command = "run"
tiers = []
[scratch]
dir = "/tmp/s"
[lifecycle]
test = "cargo test"
[dgx]
active_endpoint = "in_cluster"
nodes = [{ name = "spark", vllm = "v" }]
formations = [{ name = "f", model = "m" }]
[tui]
edit_mode = "vi"
gutter = 0
[tui.permissions]
prompt_default = "deny"
mcp_net_prompt_default = "deny_permanent"
[shell]
engine = "host"
[intake]
adjudicator = { model = "judge", kind = "claude" }
[smart_harness]
backend = { endpoint = "http://e" }
[smart_harness.adjudication]
max_calls = 3
[context]
input_ceiling_pct = 100
semantic = { embeddings_api = "openai-compatible" }
[[context.api_surface.language_packs]]
name = "rust"
extensions = [".rs"]
symbols = [{ pattern = "fn", kind = "function" }]
[tools]
max_output_tokens = 1
[initiative]
default = "measured"
families = { a = { eager = {} } }
[tool_exposure]
profile = "minimal"
[pricing.overrides]
m = { input_usd_per_1k = 0.5, output_usd_per_1k = nan }
[memory]
provider = "token_budget"
[agents]
enabled = false
[[mcp_servers]]
name = "files"
env = { TOKEN = "literal", OTHER = { env = "HOME" } }
headers = { A = ["E", "F"] }
requestTimeoutSecs = 30
[logs]
max_size_mb = 10
[skills]
search = ["a"]
[[model_tuning]]
model = "m1"
overflow_retry = "thinking-off"
[conversations]
resume = true
[merge]
arrays = "append"
[permission_presets.p]
fs_read = ["b", "a"]
max_calls = 0
[modes]
review = { skill = "s" }
[profiles.fast]
verify_gate = { tier = "advisory" }
retry = {}
[bundles.b]
families = { f = "" }
[loadouts.coder]
settings = { num_ctx = 8192 }
[crews.review]
planner = "p"
budgets = { require_human_review_on = ["secrets"] }
[crew.clamp]
fs_read = { only = ["b", "a"] }
fs_write = "all"
exec = "all"
net = { all = [] }
max_calls = { at_most = 5 }
valid_for_generation = { only = [3, 1] }
[plan.prune]
disabled = true
TOML
  cat >"$OUT/seeds/forms" <<'TOML'
backends = [["local", "", 4, "m", "p", [{FAST = {}}], {openai = []}]]
providers = [["p", "c", "m", [], ["FAST"]]]
tui = ["ready", true]
smart_harness = [true, "f", ["e", "m", "ollama"]]
context = ["progressive", "message_count", [true, false], ["m"], [4], 1, [[], 4000], 50, 15]
crew = [["all", "all", "all", {only = []}, {at_most = 1}, "all"]]
plan = [[true, ["i"]]]
initiative = ["eager", {a = "patient"}, [7, 6], [1, 2]]
TOML
  cat >"$OUT/seeds/roads" <<'TOML'
tools = [1, 2, 3, 4]
scratch = 1979-05-27
tui.keep_alive = 1979-05-27T07:32:00Z
mcp_servers = [{request_timeout_secs = 18446744073709551615}]
modes = 1979-05-27
junk = [1e999]
permission_presets.p.fs_read = 1979-05-27
TOML
  # Every key and spelling of the configuration's declarations, and the TOML punctuation.
  grep -ohE '"[A-Za-z_][A-Za-z0-9_.-]*"' "$ROOT"/src/config/backends.h "$ROOT"/src/config/machines.h \
    "$ROOT"/src/config/runtime.h "$ROOT"/src/config/orchestration.h "$ROOT"/src/config/document.h \
    | sort -u >"$OUT/config.dict"
  printf '%s\n' '"["' '"[["' '"]]"' '"{"' '"}"' '" = "' '"."' '"1979-05-27"' '"9223372036854775808"' \
    '"1e999"' '"nan"' '"{}"' '"[]"' >>"$OUT/config.dict"
  echo "fuzzing for ${SECS}s" >&2
  exec "$OUT/fuzz_config" -max_total_time="$SECS" -print_final_stats=1 -max_len=8192 \
    -timeout=10 -rss_limit_mb=2048 -dict="$OUT/config.dict" -artifact_prefix="$OUT/" "$@" \
    "$OUT/corpus" "$OUT/seeds"
fi

# Seeds: canonical values of every kind, a typical record with links, and near misses.
python3 - "$OUT/seeds" <<'PY'
import os, struct, sys
out = sys.argv[1]

def head(major, n):
    m = major << 5
    if n < 24: return bytes([m | n])
    for ai, w in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * w): return bytes([m | ai]) + n.to_bytes(w, "big")

def enc(v):
    if v is None: return b"\xf6"
    if v is True: return b"\xf5"
    if v is False: return b"\xf4"
    if isinstance(v, int): return head(0, v) if v >= 0 else head(1, -1 - v)
    if isinstance(v, float): return b"\xfb" + struct.pack(">d", v)
    if isinstance(v, str): b = v.encode(); return head(3, len(b)) + b
    if isinstance(v, bytes): return head(2, len(v)) + v
    if isinstance(v, list): return head(4, len(v)) + b"".join(enc(x) for x in v)
    if isinstance(v, dict):
        items = sorted(((enc(k), enc(x)) for k, x in v.items()), key=lambda e: e[0])
        return head(5, len(items)) + b"".join(k + x for k, x in items)
    if isinstance(v, tuple):  # ("link", binary identifier)
        return b"\xd8\x2a" + enc(b"\x00" + v[1])

profile = ("link", bytes([1, 0x71, 0x1e, 32]) + bytes(range(32)))
raw = ("link", bytes([1, 0x55, 0x1e, 32]) + bytes(range(32, 64)))
v0 = ("link", bytes([0x12, 0x20]) + bytes(range(64, 96)))
record = {"kind": "event", "seq": 42, "parents": [profile, raw], "payload": {"text": "héllo ☃ 𝄞",
          "blob": b"\x00\x01\x02", "n": -300, "f": 1.5, "ok": True, "none": None, "v0": v0},
          "time": 1700000000000, "tags": ["a", "bb", "ccc"]}
seeds = {
    "record": enc(record),
    "ints": enc([0, 23, 24, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1,
                 -1, -24, -25, -256, -257, -2**64]),
    "floats": enc([0.0, -0.0, 1.5, 1e300, -2.5e-310]),
    "nested": enc([[[[{"a": [{"b": {}}]}]]]]),
    "links": enc([profile, raw, v0]),
    "noncanonical_int": b"\x18\x05",
    "unordered_map": b"\xa2\x63seq\x01\x64kind\x02",
    "duplicate_key": b"\xa2\x61a\x01\x61a\x02",
    "half_float": b"\xf9\x3e\x00",
    "single_float": b"\xfa\x3f\xc0\x00\x00",
    "nan_in_map": b"\xa1\x61a\xfb\x7f\xf8\x00\x00\x00\x00\x00\x00",
    "indefinite": b"\x9f\x01\xff",
    "bad_utf8": b"\x62\xc3\x28",
    "link_trailing": b"\xd8\x2a\x58\x26\x00" + profile[1] + b"\x00",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY

cat >"$OUT/cbor.dict" <<'DICT'
"\xd8\x2a"
"\x58\x25\x00\x01\x71\x1e\x20"
"\x58\x25\x00\x01\x55\x1e\x20"
"\x58\x23\x00\x12\x20"
"\xfb\x7f\xf8\x00\x00\x00\x00\x00\x00"
"\xfa\x7f\x80\x00\x00"
"\x1b\xff\xff\xff\xff\xff\xff\xff\xff"
"\x3b\xff\xff\xff\xff\xff\xff\xff\xff"
"\xa1\x61\x61"
"\x9f"
"\xff"
DICT

echo "fuzzing for ${SECS}s" >&2
"$OUT/fuzz_cbor_canonical" -max_total_time="$SECS" -print_final_stats=1 -max_len=4096 \
  -timeout=10 -rss_limit_mb=2048 -dict="$OUT/cbor.dict" -artifact_prefix="$OUT/" "$@" \
  "$OUT/corpus" "$OUT/seeds"
