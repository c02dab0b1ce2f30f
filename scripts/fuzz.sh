#!/usr/bin/env bash
# Builds a fuzz harness with libFuzzer, ASan and UBSan, generates a seed corpus and runs it:
# fuzz/cbor_canonical.cc (the canonical DAG-CBOR check, the default), fuzz/json_read.cc (the
# JSON reader and string writers) or fuzz/toml.cc (the TOML parser, its rendering and the
# configuration readers), chosen by ZIRM_FUZZ_TARGET=cbor_canonical|json_read|toml.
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
for src in "$ROOT"/src/common/*.cc "$ROOT"/src/codec/*.cc "$ROOT"/src/json/*.cc \
    "$ROOT"/src/toml/*.cc "$ROOT"/src/config/*.cc ${ZIRM_FUZZ_EXTRA_SOURCES:-}; do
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
