#!/usr/bin/env bash
# Builds libFuzzer harnesses with ASan and UBSan, generates their seed corpora and runs them.
# ZIRM_FUZZ_TARGET chooses the harness (default cbor_canonical), or `all` for every one in turn:
#   cbor_canonical  the canonical DAG-CBOR check
#   json_read       the JSON reader and string writers
#   json_skip       skipping unknown members at any depth against skipping them by reading
#   toml            the TOML parser, its rendering and the configuration readers
#   config          the configuration document on both roads and its writer
#   unified_diff    the unified-diff reader and the fuzzy applier in scratch workspaces
#   csv             the streaming CSV reader, whole, in random chunks and byte by byte
#   task_reply      the ACP TaskReply wire form
#   emission        the coder's emission normaliser
#   inference_folds the inference stream folds, the reasoning splitter and the endpoint parser
#   eval_case       the evaluation case reader, and a case written back reading as the same case
#
# Usage: scripts/fuzz.sh [SECONDS] [libFuzzer options...]
#   SECONDS (per harness) defaults to $ZIRM_FUZZ_SECONDS, else 600. The first half runs with
#   libFuzzer's length control, the second with -len_control=0, so that long inputs (the seeds
#   carry long runs of identical lines and long fields) get fuzzed too and slow paths show as
#   timeouts. Work files go to $ZIRM_FUZZ_OUT (default build/fuzz-<target>, but build/fuzz-cbor and
#   build/fuzz-json for the first two; `all` always uses the defaults); the corpus there grows
#   across runs, and failing inputs are written there as crash-*, timeout-*, leak-* or slow-unit-*.
#   The harnesses are built by CMake in build/fuzz-cmake, each linking the static libraries of the
#   folders of src/ it uses, compiled once with the sanitizers for every harness.
#   ZIRM_FUZZ_BUILD_ONLY=1: build the harnesses and stop (the CI's compile check).
#   ZIRM_FUZZ_EXTRA_SOURCES: further C++ sources to link into the harness (space separated).
#   ZIRM_FUZZ_JOBS: compilers at a time (default: the cores, at most 4).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECS=${1:-${ZIRM_FUZZ_SECONDS:-600}}
if [ $# -gt 0 ]; then shift; fi
TARGET=${ZIRM_FUZZ_TARGET:-cbor_canonical}
ALL_TARGETS="cbor_canonical json_read json_skip toml config unified_diff csv task_reply emission
  inference_folds eval_case"

out_of() {
  case "$1" in
    cbor_canonical) echo "$ROOT/build/fuzz-cbor" ;;
    json_read) echo "$ROOT/build/fuzz-json" ;;
    *) echo "$ROOT/build/fuzz-$1" ;;
  esac
}

case " $(echo $ALL_TARGETS) all " in
  *" $TARGET "*) ;;
  *) echo "unknown fuzz target: $TARGET" >&2; exit 2 ;;
esac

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

# BLAKE3's C sources, which CMake compiles with the sanitizers when it builds for fuzzing.
if ! ls -d /usr/share/cargo/registry/blake3-*/c >/dev/null 2>&1; then apt_install librust-blake3-dev; fi

SAN="-fsanitize=address,undefined -fno-sanitize-recover=all"
CFLAGS="-O1 -g -fno-omit-frame-pointer $SAN"
# Compilers at a time: the machine's cores, at most 4, unless told.
JOBS=${ZIRM_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ -z "${ZIRM_FUZZ_JOBS:-}" ] && [ "$JOBS" -gt 4 ]; then JOBS=4; fi
BUILD=$ROOT/build/fuzz-cmake

# Builds the harnesses `$@` (CMake targets fuzz_<name>) with clang, the sanitizers and libFuzzer's
# coverage, on the per-folder libraries.
build_harnesses() {
  local targets=() t
  for t in "$@"; do targets+=("fuzz_$t"); done
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$CFLAGS -fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="$CFLAGS -fsanitize=fuzzer-no-link" \
    -DCMAKE_ASM_FLAGS="$CFLAGS" -DZIRM_FUZZ=ON -DZIRM_BUILD_EXTENSION=OFF \
    -DZIRM_FUZZ_EXTRA_SOURCES="$(echo ${ZIRM_FUZZ_EXTRA_SOURCES:-} | tr ' ' ';')" >/dev/null
  cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"
}

# Puts harness $1 into its work directory $2.
place_harness() {
  mkdir -p "$2"
  cp "$BUILD/fuzz_$1" "$2/fuzz_$1"
}
seed_json_read() {
  # Seeds: a message list as hosts send it, every escape, nesting, numbers and near misses.
  printf '%s' '[{"role": "system", "content": "be brief"}, {"role": "user", "content": "a \"q\"\n\u00e9\ud83d\ude00"}]' >"$OUT/seeds/messages"
  printf '%s' '{"a":[1,-2,2.5e-3,1e400,-0,18446744073709551616],"b":{"c":null,"d":true},"\u0000\/":"\b\f\r\t"}' >"$OUT/seeds/values"
  printf '%s' '"\ud83d\u0041"' >"$OUT/seeds/lone_surrogate"
  printf '%s' '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]' >"$OUT/seeds/deep"
  printf '"\xc3\xa9\xff\x01"' >"$OUT/seeds/bad_bytes"
  printf '%s\n' '"\\u"' '"\\"' '"\""' '"\\n"' '"\\ud800\\udc00"' '"true"' '"null"' '"\": "' '"{\""' >"$OUT/json.dict"
  OPTS=(-max_len=4096 -timeout=10 -dict="$OUT/json.dict")
}

seed_toml() {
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
  OPTS=(-max_len=4096 -timeout=10 -dict="$OUT/toml.dict")
}

seed_config() {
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
  OPTS=(-max_len=8192 -timeout=10 -dict="$OUT/config.dict")
}

seed_cbor_canonical() {
  # Seeds: canonical values of every kind, a typical record with links, and near misses.
put_seeds <<'PY'
import struct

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
  OPTS=(-max_len=4096 -timeout=10 -dict="$OUT/cbor.dict")
}

# Writes the seeds that the Python on stdin puts in its dict `seeds` (name: text or bytes).
put_seeds() {
  python3 -c 'import os, sys
exec(sys.stdin.read())
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)' "$OUT/seeds"
}

# The seeds of the newer harnesses, each set with runs long enough that a slow path shows: thousands
# of identical lines, long lines and fields, deep nesting.
seed_unified_diff() {
  put_seeds <<'PY'
seeds = {}
def put(name, file, diff):
    seeds[name] = diff if file is None else file + "\0" + diff
put("simple", "a\nb\nc\n", "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n")
put("create", None, "diff --git a/n b/n\nnew file mode 100644\n--- /dev/null\n+++ b/d/n\n@@ -0,0 +1,2 @@\n+x\n+y\n")
put("crlf", "a\r\nb\r\n", "--- f\r\n+++ f\r\n@@ -1,2 +1,2 @@\r\n a\r\n-b\r\n+c\r\n\\ No newline at end of file\r\n")
put("two_files", "1\n2\n", "prose first\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-1\n+one\n--- /dev/null\n+++ \"b/t\\tq\"\n@@ -0,0 +1 @@\n+new\n")
put("fuzzy", "  a  \n\tb\nc\n", "--- f\n+++ f\n@@ -5,3 +5,3 @@\n a\n-b\n+B\n c \n")
put("mode", "#!/bin/sh\n", "diff --git a/f b/f\nold mode 100644\nnew mode 100755\n--- a/f\n+++ b/f\n@@ -1 +1,2 @@\n #!/bin/sh\n+true\n")
put("dashes", "-- x\n", "--- f\n+++ f\n@@ -1,1 +1,1 @@\n--- x\n+++ y\n@@ -1 +1 @@\n")
# The slow path: nothing matches exactly, so every place of a long file is tried.
put("no_match_long", "a\n" * 2000, "--- f\n+++ f\n@@ -1,1001 +1,1001 @@\n" + " a\n" * 1000 + "-b\n+c\n")
# A hunk that matches at thousands of places, and one far from its header.
put("ambiguous_long", "x\n" * 3000, "--- f\n+++ f\n@@ -1500,3 +1500,3 @@\n x\n-x\n+y\n x\n")
put("far", "x\n" * 3000 + "t\n", "--- f\n+++ f\n@@ -1,1 +1,1 @@\n-t\n+u\n")
put("long_line", "q" * 30000 + "\n", "--- f\n+++ f\n@@ -1 +1 @@\n-" + "q" * 30000 + "\n+r\n")
put("many_hunks", "".join("l%d\n" % i for i in range(2000)),
    "--- f\n+++ f\n" + "".join("@@ -%d,1 +%d,1 @@\n-l%d\n+m%d\n" % (i + 1, i + 1, i, i) for i in range(0, 2000, 2)))
PY
  printf '%s\n' '"--- "' '"+++ "' '"@@ -1,1 +1,1 @@"' '"\\ No newline at end of file"' '"diff --git "' \
    '"/dev/null"' '"\x0d\x0a"' '"new file mode "' '"rename from "' '"\x00"' >"$OUT/diff.dict"
  OPTS=(-max_len=65536 -timeout=5 -dict="$OUT/diff.dict")
}

seed_csv() {
  put_seeds <<'PY'
seeds = {
    "simple": b"name,age\nann,3\n\"b, \"\"q\"\"\",4\n",
    "dialects": b"\xef\xbb\xbfa,b\r\n\r\n1,\"x\ny\"\r2,\n\n",
    "errors": b"a,b\n1,2,3\n",
    "bad_utf8": b"a\n\xc3\x28\n",
    "quote_after": b"a\n\"x\"y\n",
    "unterminated": b"a\n\"xyz",
    "many_rows": b"a,b\n" + b"1,2\n" * 5000,
    "blank_lines": b"a\n" + b"\n" * 5000 + b"x\n",
    "long_field": b"a\n" + b"z" * 40000 + b"\n",
    "long_quoted": b"a\n\"" + b"\"\"\n" * 8000 + b"\"\n",
    "wide": b",".join(b"c%d" % i for i in range(3000)) + b"\n",
}
PY
  printf '%s\n' '","' '"\x22\x22"' '"\x0d\x0a"' '"\x0d"' '"\xef\xbb\xbf"' '"\xc3\xa9"' >"$OUT/csv.dict"
  OPTS=(-max_len=65536 -timeout=5 -dict="$OUT/csv.dict")
}

# The JSON harnesses share their dictionary.
json_dict() {
  printf '%s\n' '"\\u"' '"\\"' '"\""' '"\\n"' '"\\ud800\\udc00"' '"true"' '"false"' '"null"' '"\": "' \
    '"{\""' '"[["' '"]]"' '"1e999"' '"-0.0"' "$@" >"$OUT/json.dict"
}

seed_task_reply() {
  put_seeds <<'PY'
import json
metrics = {"elapsed_ms": 1200, "usage": {"input_tokens": 10, "output_tokens": 4294967295},
           "attempts": {"attempts": 2, "usage_missing": 1, "in_tokens": 18446744073709551615,
                        "out_tokens": 3, "usage_complete": False},
           "cost_usd": 0.000125, "model_id": "m", "endpoint": "http://e", "hallucinations": 2,
           "end_reason": "round_cap"}
full = {"model_id": "coder", "content": "done \u00e9\ud83d\ude00\u0001", "diff": "--- a\n+++ b\n",
        "empty_diff": False, "diff_applied": True, "emission_shape": "unified_diff",
        "raw_emission": "```\nx\n```", "metrics": metrics}
seeds = {
    "full": json.dumps(full),
    "minimal": '{"model_id":"m","content":"","diff":"","empty_diff":true,"diff_applied":false}',
    "array_form": '["m","c","d",false,true,null,null,{"elapsed_ms":1,"cost_usd":1e16,"end_reason":{"failed":null}}]',
    "unknown_deep": '{"x":' + "[" * 3000 + "]" * 3000 + ',"model_id":"m","content":"","diff":"","empty_diff":true,"diff_applied":false,"metrics":{"elapsed_ms":0,"new":{"a":[{"b":1}]},"cost_usd":null}}',
    "long_content": json.dumps(dict(full, content="line\n" * 6000, diff="+x\n" * 6000)),
    "long_escapes": json.dumps(dict(full, content="\u0000\"\\" * 3000)),
    "many_unknown": "{" + ",".join('"k%d":%d' % (i, i) for i in range(3000)) + ',"model_id":"m","content":"","diff":"","empty_diff":true,"diff_applied":false}',
}
PY
  json_dict '"model_id"' '"content"' '"diff"' '"empty_diff"' '"diff_applied"' '"emission_shape"' \
    '"raw_emission"' '"metrics"' '"elapsed_ms"' '"usage"' '"attempts"' '"cost_usd"' '"endpoint"' \
    '"hallucinations"' '"end_reason"' '"input_tokens"' '"output_tokens"' '"usage_missing"' \
    '"in_tokens"' '"out_tokens"' '"usage_complete"' '"completed"' '"verification_incomplete"'
  OPTS=(-max_len=65536 -timeout=5 -dict="$OUT/json.dict")
}

seed_json_skip() {
  put_seeds <<'PY'
seeds = {
    "pair": '{"a":1,"x":[true,{"y":null}],"b":"s"}',
    "array_form": '[1,{"z":2}]',
    "errors": '{"a":1,"x":[1,,2],"b":2}',
    "at_limit": '{"x":' + "[" * 126 + "]" * 126 + ',"a":0}',
    "past_limit": '{"x":' + "[" * 200 + "]" * 200 + ',"b":[]}',
    "deep_objects": '{"x":' + '{"k":' * 3000 + "null" + "}" * 3000 + "}",
    "deep_unclosed": '{"x":' + "[{\"k\":" * 2000,
    "long_string": '{"x":"' + "\\u00e9" * 6000 + '","a":"' + "q" * 20000 + '"}',
    "many_members": "{" + ",".join('"m%d":[%d]' % (i, i) for i in range(4000)) + "}",
    "duplicate": '{"a":1,"a":2}',
}
PY
  json_dict '"a"' '"b"'
  OPTS=(-max_len=65536 -timeout=5 -dict="$OUT/json.dict")
}

seed_emission() {
  put_seeds <<'PY'
seeds = {
    "files": "Here you go:\nFILE: src/a.py\nprint(1)\n\nEND-FILE\nFILE: b.txt\n\n\nEND-FILE\n",
    "fenced": "```text\nFILE: x\ny\n```",
    "fence_only": "```FILE: q\nz",
    "diff": "  ```diff\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n```\n\n",
    "prose": "I could not do it.\r\nSorry.\r\n",
    "crlf_files": "FILE: a\r\nx\r\nEND-FILE\r\n",
    "many_headers": "FILE: a\n" * 5000,
    "many_blank": "FILE: a\n" + "\n" * 8000 + "x\n",
    "long_line": "FILE: " + "p" * 30000 + "\n" + "c" * 30000,
    "many_lines": "--- a\n+++ b\n@@ -1 +1 @@\n" + "+x\n" * 6000,
    "white": " \u3000\u2028\n\t" * 2000 + "text",
}
PY
  printf '%s\n' '"FILE: "' '"END-FILE"' '"```"' '"--- "' '"\x0a+++ "' '"\x0a@@ "' '"@@ -"' '"\x0d\x0a"' \
    '"\xe3\x80\x80"' >"$OUT/emission.dict"
  OPTS=(-max_len=65536 -timeout=5 -dict="$OUT/emission.dict")
}

seed_inference_folds() {
  # An OpenAI event stream with tool calls, usage and an error chunk, an Ollama stream, endpoints.
  put_seeds <<'PY'
sse = (
    'event: message\n'
    'data: {"id":"r","model":"m","choices":[{"index":0,"delta":{"role":"assistant",'
    '"content":"<think>a</think>b","reasoning_content":"r"}}]}\n\n'
    'data:{"id":"r","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","type":"function",'
    '"function":{"name":"f","arguments":"{\\"x\\":1}"}}]},"finish_reason":"tool_calls"}]}\n'
    'data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}}\n'
    'data: {"error":{"code":"503","message":"busy"}}\n'
    'data: [DONE]\n')
seeds = {
    "sse": sse,
    "ollama": '{"message":{"content":"He"},"done":false}\n\n{"message":{"content":"llo"},"done":true,"eval_count":2}\n',
    "endpoint6": "http://u:p@[::ffff:127.0.0.1]:11434/",
    "endpoint4": "http://0x7f.1/",
    "many_chunks": 'data: {"id":"r","choices":[{"delta":{"content":"x"}}]}\n\n' * 3000 + "data: [DONE]\n",
    "openai_chunks": ('data: {"id":"r","object":"chat.completion.chunk","created":17,"model":"m","system_fingerprint":null,'
                      '"choices":[{"index":0,"delta":{"role":"assistant","content":"a\\n\\u00e9\\ud83d\\ude00\\"",'
                      '"reasoning":null,"tool_calls":null},"logprobs":null,"finish_reason":null}],"usage":null}\n\n'
                      'data: { "id" : "r", "choices" : [ { "index" : 0, "delta" : { }, "finish_reason" : "stop" } ] }\n'
                      'data: {"choices":[{"delta":{"content":"late"}}]}\ndata: [DONE]\n'),
    "long_think": "<think>" + "t" * 40000 + "</think>done",
}
PY
  printf '%s\n' '"data: "' '"[DONE]"' '"event: error"' '"\"choices\":[{\"delta\":{"' '"\"tool_calls\":[{\"index\":"' \
    '"\"finish_reason\":\"stop\""' '"\"done\":true"' '"<think>"' '"</think>"' '"http://"' '"[::"' '"0x"' >"$OUT/inference.dict"
  OPTS=(-max_len=65536 -timeout=5 -rss_limit_mb=2048 -dict="$OUT/inference.dict")
}

seed_eval_case() {
  # A case of every key, with inline and header tables, a wrong type, a missing key.
  put_seeds <<'PY'
full = (
    'name = "fib"\ndescription = """two\nlines"""\nlanguage = \'Rust\'\nprompt = "p\\u00e9"\n'
    'evaluators = ["tests_pass", "x"]\nexpected_patterns = ["fn\\\\s+fib"]\nexpected_output = ""\n'
    'difficulty = "L2"\nunknown = 1e999\n'
    '[output_match]\nrun = ["a", "b"]\ntimeout_ms = 18446744073709551615\nnormalize = ["trim"]\n'
    'epsilon = 1\nextract_pattern = "[0-9]+"\n[mock_response]\ncontent = """\nfn fib() {}\n"""\n')
seeds = {
    "full": full,
    "inline": 'name="n"\ndescription="d"\nlanguage="l"\nprompt="p"\nevaluators=[]\n'
              'output_match={epsilon=nan}\nmock_response={content="c"}\n',
    "wrong_type": 'name = 1\nevaluators = "x"\n',
    "missing": 'description = "d"\n[mock_response]\n',
}
PY
  printf '%s\n' '"name"' '"description"' '"language"' '"prompt"' '"evaluators"' '"expected_patterns"' \
    '"expected_output"' '"output_match"' '"mock_response"' '"content"' '"timeout_ms"' '"epsilon"' '"run"' \
    '"normalize"' '"extract_pattern"' '"difficulty"' '" = "' '"["' '"]"' '"{"' '"}"' >"$OUT/eval_case.dict"
  OPTS=(-max_len=4096 -timeout=10 -dict="$OUT/eval_case.dict")
}

# Generates the seeds of harness $1 into $OUT and runs it for $2 seconds: half with libFuzzer's
# length control, half without. Further arguments go to libFuzzer.
run_harness() {
  local target=$1 secs=$2
  shift 2
  mkdir -p "$OUT/seeds" "$OUT/corpus"
  "seed_$target"
  local first=$((secs / 2))
  local rest=$((secs - first))
  local args=(-print_final_stats=1 -rss_limit_mb=2048 "${OPTS[@]}" -artifact_prefix="$OUT/")
  echo "fuzzing $target for ${secs}s" >&2
  local status=0
  if [ "$first" -gt 0 ]; then
    "$OUT/fuzz_$target" -max_total_time="$first" "${args[@]}" "$@" "$OUT/corpus" "$OUT/seeds" || status=$?
  fi
  "$OUT/fuzz_$target" -max_total_time="$rest" -len_control=0 "${args[@]}" "$@" "$OUT/corpus" \
    "$OUT/seeds" || status=$?
  return "$status"
}

if [ "$TARGET" = all ]; then
  echo "building the harnesses in $BUILD" >&2
  # shellcheck disable=SC2086
  build_harnesses $ALL_TARGETS
  for t in $ALL_TARGETS; do place_harness "$t" "$(out_of "$t")"; done
  if [ "${ZIRM_FUZZ_BUILD_ONLY:-0}" = 1 ]; then exit 0; fi
  failed=""
  for t in $ALL_TARGETS; do
    OUT=$(out_of "$t")
    run_harness "$t" "$SECS" "$@" || failed="$failed $t"
  done
  if [ -n "$failed" ]; then
    echo "fuzzing found failures in:$failed (inputs in their build/fuzz-* directories)" >&2
    exit 1
  fi
  exit 0
fi

OUT=${ZIRM_FUZZ_OUT:-$(out_of "$TARGET")}
echo "building the harness in $BUILD" >&2
build_harnesses "$TARGET"
place_harness "$TARGET" "$OUT"
if [ "${ZIRM_FUZZ_BUILD_ONLY:-0}" = 1 ]; then exit 0; fi
run_harness "$TARGET" "$SECS" "$@"
