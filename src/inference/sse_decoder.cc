#include "inference/internal/sse_decoder.h"

#include <cstring>

#include "common/text.h"
#include "common/utf8.h"
#include "inference/internal/reply.h"
#include "inference/retry.h"
#include "json/escape_scan.h"
#include "json/reader.h"

namespace zirm::inference {

namespace {

using json::Value;
using Kind = json::Value::Kind;

constexpr std::string_view kData = "data:";
constexpr std::string_view kEvent = "event:";

bool is_string(const Value* v) { return v != nullptr && v->kind() == Kind::String; }
bool is_u64(const Value* v) { return v != nullptr && v->kind() == Kind::U64; }

InferenceError unsupported(const char* text) {
  return InferenceError::of_kind(ErrorKind::Unsupported, text);
}

// A slot that keeps the first non-empty text given for it.
std::optional<InferenceError> identity(std::optional<std::string>& slot, const Value* v,
                                       std::string_view label) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() != Kind::String || v->as_string().empty()) {
    return InferenceError::of_kind(ErrorKind::Unsupported,
                                   "stream has invalid " + std::string(label));
  }
  if (!slot) {
    slot = v->as_string();
  } else if (*slot != v->as_string()) {
    return InferenceError::plain("stream changed " + std::string(label));
  }
  return std::nullopt;
}

// The response ID and model: a second, different text is an identity change, which the retry
// policy answers with one more attempt.
std::optional<InferenceError> stream_identity(std::optional<std::string>& slot, const Value* v,
                                              std::string_view label, uint64_t frame) {
  if (is_string(v) && !v->as_string().empty() && slot && *slot != v->as_string()) {
    return InferenceError::identity_changed(label, frame, slot->size(), v->as_string().size());
  }
  return identity(slot, v, label);
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// A cursor over one chunk's bytes that reads only what the one-pass path takes: keys without
// escapes, strings (decoded into a scratch string only when they hold an escape), null, and
// unsigned integers. Whatever else it meets, or anything the general reader would refuse, is a
// miss, and the chunk goes to the general reader, which gives the outcome (and the error) of
// record.
class ChunkScanner {
 public:
  explicit ChunkScanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // The next byte after white space, or -1.
  int next() {
    while (p_ < end_ && json::is_json_space(*p_)) ++p_;
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  bool eat(char c) {
    if (next() != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  bool at_end() { return next() == -1; }
  // A key holding no escape, and its colon.
  bool key(std::string_view* out) {
    if (!eat('"')) return false;
    const char* b = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    *out = std::string_view(b, static_cast<size_t>(p_ - b));
    ++p_;
    return eat(':');
  }
  bool null() {
    if (next() != 'n' || end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
    p_ += 4;
    return true;
  }
  // A plain run of at most 19 digits (so it fits 64 bits); what follows must be a separator, so
  // "01" and "1.5" are misses there.
  bool digits(std::string_view* out) {
    int c = next();
    const char* b = p_;
    if (c == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    *out = std::string_view(b, static_cast<size_t>(p_ - b));
    return p_ != b && p_ - b <= 19;
  }
  // A string: a view into the chunk, or into `scratch` when it holds an escape. A lone
  // surrogate escape is a miss (the general reader decides on it).
  bool string(std::string& scratch, std::string_view* out) {
    if (!eat('"')) return false;
    const char* b = p_;
    bool ascii = true;
    const char* q = plain_run(p_, &ascii);
    if (q < end_ && *q == '"') {
      if (!ascii && !is_utf8(std::string_view(b, static_cast<size_t>(q - b)))) return false;
      *out = std::string_view(b, static_cast<size_t>(q - b));
      p_ = q + 1;
      return true;
    }
    scratch.assign(b, q);
    while (q < end_ && *q != '"') {
      if (*q != '\\' || end_ - q < 2) return false;
      char e = q[1];
      q += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          scratch += e;
          break;
        case 'b':
          scratch += '\b';
          break;
        case 'f':
          scratch += '\f';
          break;
        case 'n':
          scratch += '\n';
          break;
        case 'r':
          scratch += '\r';
          break;
        case 't':
          scratch += '\t';
          break;
        case 'u': {
          if (end_ - q < 4) return false;
          uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            char h = q[k];
            uint32_t d = h >= '0' && h <= '9'   ? h - '0'
                         : h >= 'a' && h <= 'f' ? h - 'a' + 10
                         : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                : 16;
            if (d == 16) return false;
            cp = cp * 16 + d;
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          char utf8[4];
          scratch.append(utf8, put_utf8(cp, utf8));
          q += 4;
          break;
        }
        default:
          return false;
      }
      const char* r = plain_run(q, &ascii);
      scratch.append(q, r);
      q = r;
    }
    if (q == end_) return false;
    // The escapes are ASCII, so the raw text is valid UTF-8 exactly when every run between them is.
    if (!ascii && !is_utf8(std::string_view(b, static_cast<size_t>(q - b)))) return false;
    *out = scratch;
    p_ = q + 1;
    return true;
  }

 private:
  // The end of the run from `q` that needs no decoding: the first quote, backslash, control byte,
  // or the end. Clears `*ascii` when the run holds a byte above 0x7f.
  const char* plain_run(const char* q, bool* ascii) const {
#if defined(__SSE2__)
    while (end_ - q >= 16) {
      __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      if (_mm_movemask_epi8(w) != 0) *ascii = false;
      if (unsigned mask = json::escape_mask16(w); mask != 0) return q + __builtin_ctz(mask);
      q += 16;
    }
#endif
    for (; q < end_; ++q) {
      auto c = static_cast<unsigned char>(*q);
      if (c < 0x20 || c == '"' || c == '\\') return q;
      if (c >= 0x80) *ascii = false;
    }
    return q;
  }

  const char* p_;
  const char* end_;
};

// Index of `k` in `names`, or -1.
template <size_t N>
int key_index(std::string_view k, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == k) return static_cast<int>(i);
  }
  return -1;
}

// What the one-pass path reads from a chunk; a missing member is an empty optional-like view
// (`has` bit clear).
struct FastChunk {
  enum Field : unsigned { Id, Model, Finish, Content, ReasoningContent, Reasoning, kTexts };
  std::string_view text[kTexts];
  unsigned has = 0;     // bit per Field
  bool choice = false;  // one choice, not an empty list
  bool given(Field f) const { return (has >> f) & 1u; }
};

// Reads `{"id":..,"model":..,"choices":[{"index":0,"delta":{..},"finish_reason":..}]}` and the
// members that change nothing ("object", "created", "system_fingerprint", a null "usage", ...),
// each key at most once. A scratch string per text holds it when it was escaped.
bool scan_chunk(std::string_view payload, std::string (&scratch)[7], FastChunk* c) {
  static constexpr std::string_view kTop[] = {
      "id", "model", "choices", "object", "created", "system_fingerprint", "usage"};
  static constexpr std::string_view kChoice[] = {"index", "delta", "finish_reason", "logprobs"};
  static constexpr std::string_view kDelta[] = {"content", "reasoning_content", "reasoning",
                                                "role",    "tool_calls",        "refusal"};
  ChunkScanner s(payload);
  std::string& spare = scratch[FastChunk::kTexts];
  std::string_view v;
  auto text = [&](FastChunk::Field f) {
    if (!s.string(scratch[f], &c->text[f])) return false;
    c->has |= 1u << f;
    return true;
  };
  // Reads the members of an object whose '{' is consumed, each key at most once; `member` reads
  // the value of key i and returns false on a miss.
  auto object = [&](auto& names, auto&& member) {
    unsigned seen = 0;
    if (s.eat('}')) return true;
    do {
      std::string_view k;
      if (!s.key(&k)) return false;
      int i = key_index(k, names);
      if (i < 0 || ((seen >> i) & 1u)) return false;
      seen |= 1u << i;
      if (!member(i)) return false;
    } while (s.eat(','));
    return s.eat('}');
  };
  auto delta = [&](int i) {
    switch (i) {
      case 0:
        return s.null() || text(FastChunk::Content);
      case 1:
        return s.null() || text(FastChunk::ReasoningContent);
      case 2:
        return s.null() || text(FastChunk::Reasoning);
      case 3:
        return s.null() || (s.string(spare, &v) && v == "assistant");
      default:
        return s.null();
    }
  };
  bool has_delta = false;
  auto choice = [&](int i) {
    switch (i) {
      case 0:
        return s.digits(&v) && v == "0";
      case 1:
        return has_delta = s.eat('{') && object(kDelta, delta);
      case 2:
        return s.null() || text(FastChunk::Finish);
      default:
        return s.null();
    }
  };
  bool has_choices = false;
  auto top = [&](int i) {
    switch (i) {
      case 0:
        return text(FastChunk::Id);
      case 1:
        return text(FastChunk::Model);
      case 2:
        if (!s.eat('[')) return false;
        has_choices = true;
        if (s.eat(']')) return true;
        c->choice = true;
        return s.eat('{') && object(kChoice, choice) && has_delta && s.eat(']');
      case 3:
        return s.string(spare, &v) && v != "error";
      case 4:
        return s.digits(&v);
      case 5:
        return s.null() || s.string(spare, &v);
      default:
        return s.null();
    }
  };
  return s.eat('{') && object(kTop, top) && s.at_end() && has_choices;
}

}  // namespace

bool is_error_object(const Value& v) {
  if (v.kind() != Kind::Object) return false;
  if (present(v, "error") != nullptr) return true;
  const Value* type = member(v, "type");
  const Value* object = member(v, "object");
  return (is_string(type) && type->as_string() == "error") ||
         (is_string(object) && object->as_string() == "error");
}

InferenceError provider_error_from_value(const Value& v) {
  const Value* error = present(v, "error");
  const Value& inner = error != nullptr ? *error : v;
  std::optional<uint64_t> code;
  if (const Value* c = member(inner, "code")) {
    if (c->kind() == Kind::U64) {
      code = c->as_u64();
    } else if (c->kind() == Kind::String) {
      std::string_view s = c->as_string();
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      code = parse_decimal_u64(s);
    }
  }
  std::string m;
  ErrorFacts facts;
  if (code && *code >= 400 && *code <= 599) {
    m = "OpenAI stream returned ";
    append_u64(*code, m);
    m += ": ";
    facts.status = static_cast<uint32_t>(*code);
  } else {
    m = "OpenAI stream error: ";
  }
  size_t quoted_from = m.size();
  m += json::to_text(inner);
  return InferenceError::quoting(ErrorKind::ProviderError, std::move(m), quoted_from, facts);
}

std::vector<StreamDelta> OpenAiStreamDecoder::push_bytes(std::string_view text) {
  std::vector<StreamDelta> deltas;
  feed(text, &deltas);
  return deltas;
}

void OpenAiStreamDecoder::feed(std::string_view text, std::vector<StreamDelta>* deltas) {
  size_t at = 0;
  if (!buffer_.empty()) {
    // Only the new text is searched: the carried-over piece holds no line feed.
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      work_.searched += text.size();
      buffer_.append(text);
      return;
    }
    work_.searched += lf + 1;
    buffer_.append(text.substr(0, lf));
    push_line(without_line_end(buffer_), deltas);
    buffer_.clear();
    at = lf + 1;
  }
  for (size_t lf; (lf = text.find('\n', at)) != std::string_view::npos; at = lf + 1) {
    work_.searched += lf + 1 - at;
    push_line(without_line_end(text.substr(at, lf - at)), deltas);
  }
  work_.searched += text.size() - at;
  buffer_.append(text.substr(at));
}

void OpenAiStreamDecoder::record_protocol(InferenceError e) {
  if (!validation_.protocol_error) validation_.protocol_error = std::move(e);
}

void OpenAiStreamDecoder::push_line(std::string_view line, std::vector<StreamDelta>* deltas) {
  if (line.empty()) {
    validation_.event.reset();
    return;
  }
  if (line.size() >= kEvent.size() && line.substr(0, kEvent.size()) == kEvent) {
    validation_.event = std::string(trim_text(line.substr(kEvent.size())));
    return;
  }
  if (line.size() < kData.size() || line.substr(0, kData.size()) != kData) return;
  std::string_view payload = trim_text(line.substr(kData.size()));
  if (done_) record_protocol(InferenceError::plain("OpenAI stream sent data after [DONE]"));
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  work_.parsed += payload.size();
  if (fast_chunks_ && fast_chunk(payload, deltas)) return;
  auto parsed = json::parse_text(payload);
  if (!parsed.ok()) {
    record_protocol(InferenceError::plain("OpenAI stream has a malformed data frame"));
    return;
  }
  const Value& chunk = parsed.value();
  validation_.frames += 1;
  if ((validation_.event && *validation_.event == "error") || is_error_object(chunk)) {
    if (!validation_.provider_error) validation_.provider_error = provider_error_from_value(chunk);
  } else if (auto bad = validate(chunk)) {
    record_protocol(std::move(*bad));
  }
  harvest(chunk, deltas);
}

// The chunk read in one pass and applied as the general path would apply it, when it has the common
// shape and passes every check; false, with nothing changed, otherwise.
bool OpenAiStreamDecoder::fast_chunk(std::string_view payload, std::vector<StreamDelta>* deltas) {
  StreamValidation& s = validation_;
  // An error event and a chunk after the finish reason are rare, and checked by the general path.
  if ((s.event && *s.event == "error") || s.finish_reason) return false;
  FastChunk c;
  if (!scan_chunk(payload, scratch_, &c)) return false;
  auto settles = [&](FastChunk::Field f, const std::optional<std::string>& slot) {
    return !c.given(f) || (!c.text[f].empty() && (!slot || *slot == c.text[f]));
  };
  if (!settles(FastChunk::Id, s.response_id) || !settles(FastChunk::Model, s.response_model))
    return false;
  if (c.choice && !settles(FastChunk::Finish, s.finish_reason)) return false;
  fast_count_ += 1;
  s.frames += 1;
  if (c.given(FastChunk::Id) && !s.response_id) s.response_id = std::string(c.text[FastChunk::Id]);
  if (c.given(FastChunk::Model) && !s.response_model)
    s.response_model = std::string(c.text[FastChunk::Model]);
  if (!c.choice) return true;
  if (c.given(FastChunk::Finish)) s.finish_reason = std::string(c.text[FastChunk::Finish]);
  s.choice_seen = true;
  auto take = [&](FastChunk::Field f, DeltaKind kind, std::string& into) {
    std::string_view text = c.text[f];
    if (text.empty()) return;
    into += text;
    if (deltas != nullptr) deltas->push_back({kind, std::string(text)});
  };
  take(FastChunk::ReasoningContent, DeltaKind::Reasoning, reasoning_);
  take(FastChunk::Reasoning, DeltaKind::Reasoning, reasoning_);
  take(FastChunk::Content, DeltaKind::Content, content_);
  return true;
}

// The first failing check, or none. A chunk that passes every check with one choice sets
// choice_seen; one with an empty choices array (a usage-only chunk) passes without it.
std::optional<InferenceError> OpenAiStreamDecoder::validate(const Value& chunk) {
  StreamValidation& s = validation_;
  if (auto e = stream_identity(s.response_id, present(chunk, "id"), "response ID", s.frames))
    return e;
  if (auto e =
          stream_identity(s.response_model, present(chunk, "model"), "response model", s.frames))
    return e;
  if (const Value* usage = present(chunk, "usage")) {
    if (usage->kind() != Kind::Object) return unsupported("invalid stream usage object");
    s.usage = *usage;
  }
  const Value* choices = member(chunk, "choices");
  if (choices == nullptr || choices->kind() != Kind::Array)
    return unsupported("stream chunk has no choices array");
  const json::Array& list = choices->as_array();
  if (list.size() > 1) return unsupported("multiple streamed choices are unsupported");
  if (list.empty()) return std::nullopt;
  const Value& choice = list.front();
  if (const Value* index = present(choice, "index");
      index != nullptr && !(is_u64(index) && index->as_u64() == 0)) {
    return unsupported("streamed choice index is not zero");
  }
  const Value* delta = member(choice, "delta");
  if (delta == nullptr || delta->kind() != Kind::Object)
    return unsupported("streamed choice has no delta object");
  if (s.finish_reason) {
    for (const auto& [name, value] : delta->as_object()) {
      if (!value.is_null())
        return InferenceError::plain("stream changed a choice after its finish reason");
    }
  }
  for (std::string_view name : {"content", "reasoning_content", "reasoning"}) {
    const Value* text = present(*delta, name);
    if (text != nullptr && text->kind() != Kind::String)
      return unsupported("streamed text delta has an invalid shape");
  }
  if (const Value* role = present(*delta, "role");
      role != nullptr && !(is_string(role) && role->as_string() == "assistant")) {
    return unsupported("streamed choice has a non-assistant role");
  }
  if (const Value* calls = present(*delta, "tool_calls")) {
    if (calls->kind() != Kind::Array) return unsupported("streamed tool calls are not an array");
    for (const Value& call : calls->as_array()) {
      const Value* index = present(call, "index");
      if (!is_u64(index)) return InferenceError::plain("streamed tool call has no integer index");
      StreamedToolCall& entry = s.tool_calls[index->as_u64()];
      const Value* id = present(call, "id");
      if (is_string(id) && id->as_string().empty()) {
        if (entry.id) return InferenceError::plain("stream changed tool-call ID");
      } else if (id != nullptr && id->kind() != Kind::String) {
        return InferenceError::plain("stream has invalid tool-call ID");
      } else if (auto e = identity(entry.id, id, "tool-call ID")) {
        return e;
      }
      if (const Value* type = present(call, "type");
          type != nullptr && !(is_string(type) && type->as_string() == "function")) {
        return unsupported("streamed tool call is not a function");
      }
      if (const Value* function = present(call, "function")) {
        if (function->kind() != Kind::Object)
          return unsupported("streamed tool function is not an object");
        if (const Value* name = present(*function, "name")) {
          if (name->kind() != Kind::String)
            return unsupported("streamed function fragment is not a string");
          entry.name += name->as_string();
        }
        if (const Value* arguments = present(*function, "arguments")) {
          if (arguments->kind() != Kind::String)
            return unsupported("streamed function fragment is not a string");
          entry.arguments += arguments->as_string();
        }
      }
    }
  }
  if (auto e = identity(s.finish_reason, present(choice, "finish_reason"), "finish reason"))
    return e;
  s.choice_seen = true;
  return std::nullopt;
}

void OpenAiStreamDecoder::harvest(const Value& chunk, std::vector<StreamDelta>* deltas) {
  if (const Value* usage = member(chunk, "usage")) {
    if (auto counts =
            token_usage_of(member(*usage, "prompt_tokens"), member(*usage, "completion_tokens"))) {
      usage_counts_ = counts;
    }
  }
  const Value* choices = member(chunk, "choices");
  if (choices == nullptr || choices->kind() != Kind::Array || choices->as_array().empty()) return;
  const Value* delta = member(choices->as_array().front(), "delta");
  if (delta == nullptr || delta->kind() != Kind::Object) return;
  auto take = [&](std::string_view name, DeltaKind kind, std::string& into) {
    const Value* text = member(*delta, name);
    if (!is_string(text) || text->as_string().empty()) return;
    into += text->as_string();
    if (deltas != nullptr) deltas->push_back({kind, text->as_string()});
  };
  take("reasoning_content", DeltaKind::Reasoning, reasoning_);
  take("reasoning", DeltaKind::Reasoning, reasoning_);
  take("content", DeltaKind::Content, content_);
}

}  // namespace zirm::inference
