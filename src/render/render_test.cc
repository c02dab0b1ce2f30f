/*
 * Tests for the render module. Table-driven cases parse JSON text, run a renderer or builder, and
 * compare the result with expected bytes or with "error " plus the error's display text.
 * render_template runs each case twice: once from values and once with the messages already
 * written, and the bytes must match. lay_out_texts is checked for where passed-through message
 * views land. render_request runs over an in-memory SessionStore, with a counter showing whether
 * and when the entries were resolved. The chat builders and item helpers are then checked
 * directly.
 */
#include "render/render.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "journal/records.h"
#include "render/internal/chat_builders.h"
#include "render/items.h"
#include "store/session_store.h"

namespace zirm::render {
namespace {

// On a parse failure this records a non-fatal failure naming the text and returns a
// default-constructed value. The table loop keeps going, and the case then fails on its own
// comparison.
json::Value parse(std::string_view text) {
  auto v = json::parse_text(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// Anything that is not an array, a failed parse included, becomes an empty list. So "[]" and
// unreadable text both give zero messages.
std::vector<json::Value> parse_list(std::string_view text) {
  json::Value v = parse(text);
  return v.kind() == json::Value::Kind::Array ? v.as_array() : std::vector<json::Value>{};
}

// The bytes of a result, or the display text of its error ("frame integrity: ...",
// "invalid proposal: ..."), which names the kind.
template <class T, class Show>
std::string outcome(const journal::HResult<T>& r, Show show) {
  // The "error " prefix keeps a failure from ever matching an expected body. The display text
  // carries the kind ("frame integrity", "invalid proposal", "frame storage") so a case also pins
  // which kind it fails with.
  return r.ok() ? show(r.value()) : "error " + r.error().display();
}
std::string outcome(const journal::HResult<std::string>& r) {
  return outcome(r, [](const std::string& s) { return s; });
}
// Built message lists are compared as their compact JSON text, so key order and number forms are
// checked too.
std::string list_outcome(const journal::HResult<std::vector<json::Value>>& r) {
  return outcome(r, [](const std::vector<json::Value>& v) { return json::values_to_text(v); });
}
// "<text as a JSON string>|<messages>" with "-" for an absent text, so presence and emptiness are
// both visible.
std::string lifted_text(const LiftedMessages& l) {
  std::string out;
  if (l.text.has_value())
    json::write_escaped_str(*l.text, out);
  else
    out = "-";
  // For example, an empty lifted text with no messages gives "\"\"|[]", while an absent one gives
  // "-|[]".
  return out + "|" + json::values_to_text(l.messages);
}

constexpr std::string_view kOpenAi = kOpenAiMessagesRenderer;
constexpr std::string_view kAnthropic = kAnthropicMessagesRenderer;
constexpr std::string_view kResponses = kResponsesMessagesRenderer;
constexpr std::string_view kJson = kJsonMessagesRenderer;

// One row of the render_template table; renderer and field are passed as they stand, so unknown
// values test the target check.
struct RenderCase {
  const char* name;
  std::string_view renderer;
  std::string_view field;
  const char* request_template;
  const char* messages;
  std::string expected;  // the body, or "error " + the error's display text
};

// One conversation with a tool exchange, in the chat shape the journal records.
constexpr const char* kToolConversation =
    R"([{"role":"system","content":"be brief"},)"
    R"({"role":"user","content":"q"},)"
    R"({"role":"assistant","content":"","tool_calls":[)"
    R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},)"
    R"({"id":"c2","type":"function","function":{"name":"ls","arguments":"not json"}}]},)"
    R"({"role":"tool","tool_call_id":"c1","content":"A"},)"
    R"({"role":"tool","tool_call_id":"c2","content":"B"},)"
    R"({"role":"user","content":"next"},)"
    R"({"role":"assistant","content":"done \n"}])";

// In the Anthropic tool case, "not json" arguments become input {}. The two tool results and the
// following user text "next" share one user turn. The closing assistant text "done \n" loses its
// trailing white space. The lifted "system" replaces the template's "old".
TEST(RenderTemplate, BodiesAndRefusals) {
  const RenderCase cases[] = {
      {"json keeps messages as they are, ordered by key with the template", kJson, "messages",
       R"({"model":"m","messages":[]})",
       R"([{"role":"user","content":"a"},{"content":"b","role":"assistant"}])",
       R"({"messages":[{"content":"a","role":"user"},{"content":"b","role":"assistant"}],"model":"m"})"},
      {"json into input leaves system and instructions alone", kJson, "input",
       R"({"input":[],"instructions":"i","system":"s"})",
       R"([{"role":"system","content":"x"},"bare"])",
       R"({"input":[{"content":"x","role":"system"},"bare"],"instructions":"i","system":"s"})"},
      {"keys in byte order, strings and numbers in one form", kJson, "messages",
       R"({"z":"\u0001\u00e9\t","\u00e9":1,"temperature":0.70,"max":1e2,"n":-3,"messages":[]})",
       "[]",
       "{\"max\":100.0,\"messages\":[],\"n\":-3,\"temperature\":0.7,\"z\":\"\\u0001\xc3\xa9\\t\","
       "\"\xc3\xa9\":1}"},
      {"openai merges the leading system run", kOpenAi, "messages",
       R"({"messages":[],"model":"m","system":"kept"})",
       R"([{"role":"system","content":"a","name":"first"},{"role":"system","content":"b","name":"second"},)"
       R"({"role":"user","content":"u"}])",
       R"({"messages":[{"content":"a\n\nb","name":"first","role":"system"},{"content":"u","role":"user"}],)"
       R"("model":"m","system":"kept"})"},
      {"openai passes a conversation after a merged run through", kOpenAi, "messages",
       R"({"messages":[]})",
       R"([{"role":"system","content":"a"},{"role":"system","content":"b"},{"role":"user","content":"u"},)"
       R"({"role":"assistant","content":"v"},{"role":"user","content":"w"}])",
       R"({"messages":[{"content":"a\n\nb","role":"system"},{"content":"u","role":"user"},)"
       R"({"content":"v","role":"assistant"},{"content":"w","role":"user"}]})"},
      {"openai passes a conversation with one system message through", kOpenAi, "messages",
       R"({"messages":[]})",
       R"([{"role":"system","content":"a"},{"role":"user","content":"u"},{"role":"assistant","content":"v"}])",
       R"({"messages":[{"content":"a","role":"system"},{"content":"u","role":"user"},)"
       R"({"content":"v","role":"assistant"}]})"},
      {"openai refuses a late system message", kOpenAi, "messages", R"({"messages":[]})",
       R"([{"role":"system","content":"a"},{"role":"user","content":"u"},{"role":"system","content":"b"}])",
       "error invalid proposal: invalid OpenAI chat message order: system messages must precede "
       "conversation history"},
      {"openai refuses structured system content it must merge", kOpenAi, "messages",
       R"({"messages":[]})",
       R"([{"role":"system","content":"a"},{"role":"system","content":[{"type":"text","text":"b"}]}])",
       "error invalid proposal: invalid OpenAI chat system message: content must be text before "
       "coalescing"},
      {"openai needs messages", kOpenAi, "input", R"({"input":[]})", "[]",
       "error frame integrity: OpenAI chat rendering requires messages"},
      {"anthropic lifts the system text and builds turns", kAnthropic, "messages",
       R"({"max_tokens":64,"messages":[],"system":"old"})", kToolConversation,
       R"({"max_tokens":64,"messages":[)"
       R"({"content":[{"text":"q","type":"text"}],"role":"user"},)"
       R"({"content":[{"id":"c1","input":{"path":"a"},"name":"read","type":"tool_use"},)"
       R"({"id":"c2","input":{},"name":"ls","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"A","tool_use_id":"c1","type":"tool_result"},)"
       R"({"content":"B","tool_use_id":"c2","type":"tool_result"},{"text":"next","type":"text"}],"role":"user"},)"
       R"({"content":[{"text":"done","type":"text"}],"role":"assistant"}],"system":"be brief"})"},
      {"anthropic without system text removes the template's", kAnthropic, "messages",
       R"({"messages":[],"system":"old"})",
       R"([{"role":"user","content":"hi"},{"role":"user","content":null}])",
       R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}]})"},
      {"anthropic refuses structured content", kAnthropic, "messages", R"({"messages":[]})",
       R"([{"role":"user","content":[{"type":"text","text":"x"}]}])",
       "error frame integrity: Anthropic source rendering requires canonical text messages; use "
       "the native "
       "request path for structured content"},
      {"anthropic refuses a system message without text", kAnthropic, "messages",
       R"({"messages":[]})", R"([{"role":"system"},{"role":"user","content":"u"}])",
       "error invalid proposal: invalid Anthropic system message: content must be text before "
       "coalescing"},
      {"anthropic refuses a late system message", kAnthropic, "messages", R"({"messages":[]})",
       R"([{"role":"user","content":"u"},{"role":"system","content":"s"}])",
       "error invalid proposal: invalid Anthropic message order: system messages must precede "
       "conversation "
       "history"},
      {"anthropic needs messages", kAnthropic, "input", R"({"input":[]})", "[]",
       "error frame integrity: Anthropic rendering requires messages"},
      {"responses lifts system and developer texts into instructions", kResponses, "input",
       R"({"input":[],"instructions":"old","model":"m"})",
       R"([{"role":"system","content":"a"},{"role":"user","content":"u","name":"n"},)"
       R"({"type":"function_call","call_id":"c","name":"f","arguments":"{}"},{"role":"developer","content":"b"}])",
       R"({"input":[{"content":"u","role":"user"},{"arguments":"{}","call_id":"c","name":"f","type":"function_call"}],)"
       R"("instructions":"a\n\nb","model":"m"})"},
      {"responses without system text removes the template's instructions", kResponses, "input",
       R"({"input":[],"instructions":"old"})", R"([{"role":"assistant","content":[]}])",
       R"({"input":[{"content":"","role":"assistant"}]})"},
      {"responses needs input", kResponses, "messages", R"({"messages":[]})", "[]",
       "error frame integrity: Responses rendering requires input"},
      {"unknown renderer", "openai", "messages", R"({"messages":[]})", "[]",
       "error frame integrity: unsupported projection renderer or schema"},
      {"unknown field", kJson, "msgs", R"({"msgs":[]})", "[]",
       "error frame integrity: unsupported projection renderer or schema"},
      {"template is an array", kJson, "messages", R"([{"messages":[]}])", "[]",
       "error frame integrity: request template is not an object"},
      {"template without the message member", kJson, "messages", R"({"input":[]})", "[]",
       "error frame integrity: request template must contain an empty message array"},
      {"template that already holds messages", kOpenAi, "messages",
       R"({"messages":[{"role":"system","content":"x"}]})", "[]",
       "error frame integrity: request template must contain an empty message array"},
      {"template whose message member is not an array", kJson, "messages", R"({"messages":{}})",
       "[]", "error frame integrity: request template must contain an empty message array"},
  };
  // The second run must give the same string, errors included, so handing over written texts
  // changes neither the bytes nor which check fails.
  for (const RenderCase& c : cases) {
    EXPECT_EQ(outcome(render_template(c.renderer, c.field, parse(c.request_template),
                                      parse_list(c.messages))),
              c.expected)
        << c.name;
    // Messages handed over already written are copied where the format passes them through, and
    // the body must not change by a byte.
    std::vector<std::string> texts;
    // texts owns the bytes the views in written point at, and lives past the call, as the written
    // texts must. The messages are parsed again because render_template takes them by value.
    for (const json::Value& m : parse_list(c.messages)) texts.push_back(json::to_text(m));
    const std::vector<std::string_view> written(texts.begin(), texts.end());
    EXPECT_EQ(outcome(render_template(c.renderer, c.field, parse(c.request_template),
                                      parse_list(c.messages), written)),
              c.expected)
        << c.name << " (messages given written)";
  }
}

// Each message the body passes through unchanged stands in the written body at the offset
// offsets_of gives; a message the format rebuilds (the merged system messages) has none.
TEST(RenderTexts, OffsetsOfThePassedThroughMessages) {
  // The texts are already in compact form with sorted keys, as json::to_text would write them, so
  // a passed-through view is byte-identical to what a rebuilt message would give.
  const std::vector<std::string> texts = {
      R"({"content":"a","role":"system"})", R"({"content":"b","role":"system"})",
      R"({"content":"q","role":"user"})", R"({"content":"r","role":"assistant"})"};
  std::vector<MessageText> messages;
  std::vector<std::string_view> views;
  for (const std::string& t : texts) {
    // The system flag is found by substring; here only the role values contain "system", so it
    // matches the role rule.
    messages.push_back({t, t.find("system") != std::string::npos});
    views.push_back(t);
  }
  // OpenAI chat merges the two leading system messages into one rebuilt message. Only the user and
  // assistant texts pass through as views, and read is asked for rebuilt messages by index.
  auto layout =
      lay_out_texts(kOpenAi, "messages", parse(R"({"messages":[],"model":"m"})"), messages,
                    [&](size_t i) -> journal::HResult<json::Value> { return parse(texts[i]); });
  ASSERT_TRUE(layout.ok()) << layout.error().display();
  const std::string body = layout->write();
  const std::vector<size_t> at = layout->offsets_of(views);
  // Both merged system messages give npos: neither text appears as a piece, because the merged
  // message is text the body owns.
  EXPECT_EQ(at[0], std::string_view::npos);
  EXPECT_EQ(at[1], std::string_view::npos);
  for (size_t i : {2, 3}) {
    ASSERT_NE(at[i], std::string_view::npos);
    EXPECT_EQ(body.substr(at[i], texts[i].size()), texts[i]);
  }
  // A text the body does not view, even with the same bytes, is not found.
  const std::string copy = texts[2];
  EXPECT_EQ(layout->offsets_of(std::vector<std::string_view>{copy})[0], std::string_view::npos);
}

// Schema must be exactly 1, and renderer and field must match exactly, case included:
// "OpenAI-messages-v1" and "Messages" both fail, as do schemas 0 and 2.
TEST(RenderTemplate, TargetCheck) {
  EXPECT_TRUE(check_render_target(1, kResponses, "input").ok());
  EXPECT_TRUE(check_render_target(1, kJson, "messages").ok());
  for (auto [schema, renderer, field] :
       {std::tuple<uint32_t, std::string_view, std::string_view>{2, kJson, "messages"},
        {0, kOpenAi, "messages"},
        {1, "OpenAI-messages-v1", "messages"},
        {1, kAnthropic, "Messages"}}) {
    auto r = check_render_target(schema, renderer, field);
    ASSERT_FALSE(r.ok()) << renderer << " " << field;
    EXPECT_EQ(r.error().display(), "frame integrity: unsupported projection renderer or schema");
  }
}

// Rendering from a recorded projection: the store is read only after the target check, the entries
// are resolved only after the template checks, and the body is the one render_template gives.
TEST(RenderRequest, FromStoredTemplate) {
  // retain stores raw bytes and returns their id. On failure it records the failure and returns a
  // default ContentId, so the case then fails on its expected string.
  store::SessionStore st = store::SessionStore::in_memory(real_os());
  auto retain = [&st](std::string_view bytes) {
    auto id = st.retain_raw(bytes);
    EXPECT_TRUE(id.ok());
    return id.ok() ? id.value() : codec::ContentId{};
  };
  const std::string messages = R"([{"role":"system","content":"s"},{"role":"user","content":"u"}])";
  // Counts calls to either resolver and is reset per case. The expected count shows whether
  // resolution happened before the failure (1) or not at all (0).
  int resolved = 0;
  auto resolve = [&]() -> journal::HResult<std::vector<json::Value>> {
    ++resolved;
    return parse_list(messages);
  };
  auto refuse = [&]() -> journal::HResult<std::vector<json::Value>> {
    ++resolved;
    return err(journal::HarnessError::storage("entry absent"));
  };
  auto load = [&st](const codec::ContentId& id) { return st.load_source(id); };
  // The id of bytes never retained, so load_source fails with "source absent" followed by this
  // id's text.
  const codec::ContentId absent = codec::raw_cid_of("never stored");
  struct Case {
    const char* name;
    uint32_t schema;
    std::string_view renderer;
    std::string_view field;
    codec::ContentId template_id;
    bool resolver_fails;
    std::string expected;
    int resolutions;
  };
  // The first template has white space around the object; it still reads as one value, and the
  // body comes out compact. In the trailing-text case the object is 15 characters, then a space,
  // so "x" is reported at column 17.
  const Case cases[] = {
      {"anthropic body", 1, kAnthropic, "messages", retain(R"( {"model":"m", "messages":[]} )"),
       false,
       R"({"messages":[{"content":[{"text":"u","type":"text"}],"role":"user"}],"model":"m","system":"s"})",
       1},
      {"schema 2 fails before the store is read", 2, kAnthropic, "messages", absent, false,
       "error frame integrity: unsupported projection renderer or schema", 0},
      {"template absent", 1, kOpenAi, "messages", absent, false,
       "error frame storage: source absent: " + codec::cid_text(absent), 0},
      {"trailing text after the template", 1, kOpenAi, "messages", retain(R"({"messages":[]} x)"),
       false, "error frame integrity: trailing characters at line 1 column 17", 0},
      {"template is not an object", 1, kJson, "input", retain("[]"), false,
       "error frame integrity: request template is not an object", 0},
      {"entry failures pass through before format rules", 1, kResponses, "messages",
       retain(R"({"messages":[]})"), true, "error frame storage: entry absent", 1},
      {"the format rule after resolution", 1, kResponses, "messages", retain(R"({"messages":[]})"),
       false, "error frame integrity: Responses rendering requires input", 1},
  };
  // Per case the failing resolver shows ordering: its storage error is returned ahead of the
  // Responses field rule, so the format's field rule is applied only after resolution.
  for (const Case& c : cases) {
    resolved = 0;
    journal::Projection p;
    p.schema = c.schema;
    p.renderer = std::string(c.renderer);
    p.field = std::string(c.field);
    p.template_id = c.template_id;
    auto body =
        c.resolver_fails ? render_request(p, load, refuse) : render_request(p, load, resolve);
    EXPECT_EQ(outcome(body), c.expected) << c.name;
    EXPECT_EQ(resolved, c.resolutions) << c.name;
  }
}

// Merging "a", "" and "c" joins them with "\n\n", and the empty part still adds its separator:
// "a\n\n\n\nc". A late "System" or an array role is not a system role, so no order error arises. A
// late real system message fails on order even though its content [] is not text.
TEST(ChatBuilders, OpenAiChat) {
  struct Case {
    const char* messages;
    std::string expected;
  };
  const Case cases[] = {
      {R"([{"role":"user","content":"u"},{"role":"assistant","content":null}])",
       R"([{"content":"u","role":"user"},{"content":null,"role":"assistant"}])"},
      // A lone system message is not merged with anything, so its content is never inspected.
      {R"([{"role":"system","content":[{"type":"text","text":"x"}]},{"role":"user","content":"u"}])",
       R"([{"content":[{"text":"x","type":"text"}],"role":"system"},{"content":"u","role":"user"}])"},
      {R"([{"role":"system","content":"a"},{"role":"system","content":""},{"role":"system","content":"c"}])",
       R"([{"content":"a\n\n\n\nc","role":"system"}])"},
      // Only the exact string "system" is a system role.
      {R"([{"role":"user","content":"u"},{"role":"System","content":"s"},{"role":["system"]}])",
       R"([{"content":"u","role":"user"},{"content":"s","role":"System"},{"role":["system"]}])"},
      {R"([{"role":"system","content":"a"},{"role":"user","content":"u"},{"role":"system","content":[]}])",
       "error invalid proposal: invalid OpenAI chat message order: system messages must precede "
       "conversation history"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_outcome(render_openai_chat_messages(parse_list(c.messages))), c.expected)
        << c.messages;
  }
}

// Consecutive user messages share one turn's blocks. A lone system message with empty text gives
// an absent lifted text ("-"), not an empty one. A developer message and a roleless object each
// add user text, while the bare string adds nothing. Removing empty messages lets the two
// user-side runs meet in one turn.
TEST(ChatBuilders, Anthropic) {
  struct Case {
    const char* messages;
    std::string expected;  // lifted_text form, or the error
  };
  const Case cases[] = {
      {R"([{"role":"system","content":"s"},{"role":"user","content":"a"},{"role":"user","content":"b"}])",
       R"("s"|[{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"}])"},
      {R"([{"role":"system","content":""}])", "-|[]"},
      // Messages without text are dropped, and the user turns around a dropped assistant merge.
      {R"([{"role":"user","content":"a"},{"role":"user","content":""},{"role":"assistant","content":null},)"
       R"({"role":"assistant","tool_calls":[]},{"role":"developer","content":"b"},"bare",{"content":"c"}])",
       R"(-|[{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"},{"text":"c","type":"text"}],)"
       R"("role":"user"}])"},
      // A tool message without id or text still answers with a tool result.
      {R"([{"role":"tool","tool_call_id":7,"content":null}])",
       R"(-|[{"content":[{"content":"","tool_use_id":"","type":"tool_result"}],"role":"user"}])"},
      // Trailing Unicode white space (U+3000, U+00A0, NEL) goes; a closing tool use stays as it is.
      {"[{\"role\":\"assistant\",\"content\":\"ok \xe3\x80\x80\xc2\xa0\xc2\x85\\n\"}]",
       R"(-|[{"content":[{"text":"ok","type":"text"}],"role":"assistant"}])"},
      {R"([{"role":"assistant","content":" \n"}])",
       R"(-|[{"content":[{"text":"","type":"text"}],"role":"assistant"}])"},
      {R"([{"role":"assistant","content":"t ","tool_calls":[{"id":"x","function":{"name":"f","arguments":"{}"}}]}])",
       R"(-|[{"content":[{"text":"t ","type":"text"},{"id":"x","input":{},"name":"f","type":"tool_use"}],)"
       R"("role":"assistant"}])"},
      // A closing user turn keeps its white space.
      {R"([{"role":"user","content":"q "}])",
       R"(-|[{"content":[{"text":"q ","type":"text"}],"role":"user"}])"},
      {R"([{"role":"system","content":"a"},{"role":"system","content":null}])",
       "error invalid proposal: invalid Anthropic system message: content must be text before "
       "coalescing"},
      // The order check comes before the content check.
      {R"([{"role":"system","content":null},{"role":"user","content":"u"},{"role":"system","content":"s"}])",
       "error invalid proposal: invalid Anthropic message order: system messages must precede "
       "conversation "
       "history"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(render_anthropic_messages(parse_list(c.messages)), lifted_text), c.expected)
        << c.messages;
  }
}

// Empty blocks add nothing. Blocks with the last turn's role join that turn when its content is an
// array. A different role, or a last turn with flat string content, starts a new turn.
TEST(ChatBuilders, AppendTurnBlocksAndTextBlocks) {
  std::vector<json::Value> turns =
      parse_list(R"([{"role":"user","content":[{"type":"text","text":"a"}]}])");
  append_turn_blocks("user", {}, turns);
  append_turn_blocks("user", parse_list(R"([{"type":"text","text":"b"}])"), turns);
  append_turn_blocks("assistant", parse_list(R"([{"type":"text","text":"c"}])"), turns);
  // A last message whose content is not an array takes no blocks: a new turn follows it.
  turns.push_back(parse(R"({"role":"user","content":"flat"})"));
  append_turn_blocks("user", parse_list(R"([{"type":"text","text":"d"}])"), turns);
  EXPECT_EQ(
      json::values_to_text(turns),
      R"([{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"},)"
      R"({"content":[{"text":"c","type":"text"}],"role":"assistant"},{"content":"flat","role":"user"},)"
      R"({"content":[{"text":"d","type":"text"}],"role":"user"}])");

  using K = TextBlockView::Kind;
  // Text needs type "text" and a string text. Type "text" with a missing or non-string text is
  // NoText. Anything else, including a non-object or an object without type, is NotTextBlock.
  const std::pair<const char*, K> kinds[] = {
      {R"({"type":"text","text":"x"})", K::Text},
      {R"({"type":"text","text":1})", K::NoText},
      {R"({"type":"text"})", K::NoText},
      {R"({"type":"tool_use","text":"x"})", K::NotTextBlock},
      {R"("text")", K::NotTextBlock},
      {R"({"text":"x"})", K::NotTextBlock},
  };
  for (const auto& [block, kind] : kinds)
    EXPECT_EQ(text_of_text_block(parse(block)).kind, kind) << block;
  EXPECT_EQ(text_of_text_block(parse(R"({"type":"text","text":"x"})")).text, "x");
}

// System and developer texts are joined with "\n\n". Unlike the Anthropic builder, an empty system
// text gives a present empty string (""). A system message without content adds an empty part, so
// "d" follows a separator.
TEST(Items, ResponsesInput) {
  struct Case {
    const char* messages;
    const char* expected;
  };
  const Case cases[] = {
      {R"([{"role":"system","content":"a"},{"role":"user","content":"u"},{"role":"developer","content":"b"}])",
       R"("a\n\nb"|[{"content":"u","role":"user"}])"},
      {R"([{"role":"system","content":""}])", R"(""|[])"},
      {R"([{"role":"user","content":"u"}])", R"(-|[{"content":"u","role":"user"}])"},
      // A system message without text still contributes an (empty) part.
      {R"([{"role":"system"},{"role":"developer","content":"d"}])", R"("\n\nd"|[])"},
      {R"([{"type":null,"role":"system","content":"kept"},7,{"role":3,"content":"x"},{"content":["y"]}])",
       R"(-|[{"content":"kept","role":"system","type":null},{"content":"","role":"user"},)"
       R"({"content":"x","role":"user"},{"content":"","role":"user"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lifted_text(render_responses_input(parse_list(c.messages))), c.expected)
        << c.messages;
  }
}

// A string "arguments" is read as one whole JSON value: surrounding white space is allowed,
// trailing text gives {}, and a non-object value such as [1] is kept. A non-string "arguments"
// falls back to function.input, else {}. The id comes from the call, never from function.
TEST(Items, AnthropicToolUseBlock) {
  struct Case {
    const char* call;
    const char* block;
  };
  const Case cases[] = {
      {R"({"id":"t1","function":{"name":"f","arguments":"{\"a\":1}"}})",
       R"({"id":"t1","input":{"a":1},"name":"f","type":"tool_use"})"},
      {R"({"id":"t1","function":{"name":"f","arguments":"{\"a\":1} x"}})",
       R"({"id":"t1","input":{},"name":"f","type":"tool_use"})"},
      {R"({"id":"t1","function":{"name":"f","arguments":" [1] "}})",
       R"({"id":"t1","input":[1],"name":"f","type":"tool_use"})"},
      {R"({"function":{"name":"f","arguments":null,"input":{"b":2}}})",
       R"({"id":"","input":{"b":2},"name":"f","type":"tool_use"})"},
      {R"({"function":{"id":"x","name":"f","arguments":[1]}})",
       R"({"id":"","input":{},"name":"f","type":"tool_use"})"},
      // Without an object "function" the call itself holds name and arguments.
      {R"({"id":"r","function":"f","name":7,"input":{"q":true}})",
       R"({"id":"r","input":{"q":true},"name":"","type":"tool_use"})"},
      {R"("call")", R"({"id":"","input":{},"name":"","type":"tool_use"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::to_text(anthropic_tool_use_block(parse(c.call))), c.block) << c.call;
}

// A string role wins over type. Without one, function_call and reasoning map to assistant,
// function_call_output maps to tool, and everything else, non-objects included, maps to user.
TEST(Items, RolesToolIdsAndOutputs) {
  const std::pair<const char*, const char*> roles[] = {
      {R"({"type":"function_call"})", "assistant"},
      {R"({"type":"function_call_output"})", "tool"},
      {R"({"role":7,"type":"reasoning"})", "assistant"},
      {R"({"role":"developer"})", "developer"},
      {R"({"role":"anything","type":"function_call"})", "anything"},
      {R"({"type":"message"})", "user"},
      {R"({"role":null,"type":5})", "user"},
      {R"("bare")", "user"},
  };
  for (const auto& [item, role] : roles) EXPECT_EQ(item_role(parse(item)), role) << item;

  // The result is a std::set, so ids come back sorted and once each. Only string ids count, taken
  // from tool_calls ids, tool_result tool_use_id, tool_use id (not its tool_use_id), and both
  // call_id and tool_call_id.
  const std::pair<const char*, std::set<std::string>> ids[] = {
      {R"({"role":"assistant","tool_calls":[{"id":"b"},{"id":"a"},{"id":1},"c"]})", {"a", "b"}},
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a"},)"
       R"({"type":"tool_use","id":"u","tool_use_id":"ignored"},{"id":"not-a-tool-use"},"x"]})",
       {"a", "u"}},
      {R"({"type":"function_call_output","call_id":"c","tool_call_id":"d"})", {"c", "d"}},
      {R"({"tool_call_id":"same","call_id":"same"})", {"same"}},
      {R"(["tool_call_id"])", {}},
  };
  for (const auto& [item, expected] : ids)
    EXPECT_EQ(tool_ids_of_item(parse(item)), expected) << item;

  // For a tool-role message a string content wins over output. Null content gives nothing even
  // when output is a string. For user content arrays only tool_result blocks with string content
  // count, in their order.
  const std::pair<const char*, std::vector<std::string_view>> outputs[] = {
      {R"({"role":"tool","content":"x","output":"y"})", {"x"}},
      {R"({"type":"function_call_output","output":"y"})", {"y"}},
      {R"({"role":"tool","content":null,"output":"y"})", {}},
      {R"({"role":"user","content":[{"type":"tool_result","content":"a"},{"type":"tool_result","content":[]},)"
       R"({"type":"text","content":"t"},{"type":"tool_result","content":"b"}]})",
       {"a", "b"}},
      {R"({"role":"user","content":"tool_result"})", {}},
  };
  for (const auto& [item, expected] : outputs) {
    json::Value v = parse(item);
    EXPECT_EQ(tool_output_content(v), expected) << item;
  }
}

}  // namespace
}  // namespace zirm::render
