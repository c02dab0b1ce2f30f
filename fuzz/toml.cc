// libFuzzer harness for the TOML layer, which reads users' configuration files.
//
// Properties checked on every input:
// 1. Parsing never crashes; a refusal is an error value whose span lies within the text and whose
//    framed rendering can be made.
// 2. Text the parser accepts renders back from its syntax tree to exactly the same bytes.
// 3. The positioned view is walked whole (every table's keys strictly ascending, every span within
//    the text) and converts to the value tree or to a number error.
// 4. A declaration with a field of every kind reads the document on the file road and its value
//    tree on the value road without crashing; file road errors carry a span within the text,
//    value road errors none.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/section_reader.h"
#include "toml/document.h"
#include "toml/number.h"
#include "toml/value.h"

namespace {

using namespace zirm::toml;
namespace cfg = zirm::config;

// A small schema with a field of every kind, under the keys a fuzzed document is likely to hold.
enum class Mode : uint8_t { A, B, C };
constexpr cfg::Spelling kModeSpellings[] = {{"a", 0}, {"b", 1}, {"bee", 1}, {"c", 2}};
constexpr std::string_view kModeNames[] = {"a", "b", "c"};
constexpr auto kMode = cfg::enumeration<Mode, kModeSpellings, kModeNames>();
struct Empty {};
using Carry = std::variant<Empty, uint32_t>;
constexpr cfg::Spelling kCarrySpellings[] = {{"a", 0}, {"b", 1}};
constexpr std::string_view kCarryNames[] = {"a", "b"};
constexpr const cfg::Codec* kCarryPayloads[] = {nullptr, &cfg::kU32.c};
constexpr auto kCarry =
    cfg::variant_enumeration<Carry, kCarrySpellings, kCarryNames, kCarryPayloads>();
struct Ref {
  std::optional<std::string> a, b;
};
constexpr cfg::Field kRefFields[] = {cfg::optional<&Ref::a>("a", cfg::kText),
                                     cfg::optional<&Ref::b>("b", cfg::kText)};
constexpr auto kRef = cfg::record<Ref, kRefFields, cfg::UnknownKeys::Reject>("struct Ref");
using Either = std::variant<std::string, Ref>;
constexpr const cfg::Codec* kEitherForms[] = {&cfg::kText.c, &kRef.c};
constexpr std::string_view kEitherName = "Either";
constexpr auto kEither = cfg::untagged<Either, kEitherForms, kEitherName>();
struct Inner {
  std::string a;
  uint16_t b = 0;
  std::vector<std::string> c;
};
constexpr auto kTexts = cfg::list_of(cfg::kText);
constexpr cfg::Field kInnerFields[] = {cfg::field<&Inner::a>("a", cfg::kText).required(),
                                       cfg::field<&Inner::b>("b", cfg::kU16),
                                       cfg::field<&Inner::c>("c", kTexts)};
constexpr auto kInner = cfg::record<Inner, kInnerFields>("struct Inner");
constexpr auto kInners = cfg::list_of(kInner);
constexpr auto kInnerMap = cfg::map_of(kInner);
constexpr auto kEithers = cfg::map_of(kEither);
constexpr auto kNumbers = cfg::set_of(cfg::kU64);
struct Outer {
  std::optional<Inner> a;
  std::vector<Inner> b;
  std::map<std::string, Inner> c;
  std::optional<Mode> d;
  std::optional<Carry> e;
  std::map<std::string, Either> f;
  std::set<uint64_t> g;
  double h = 0;
  int64_t i = 0;
  size_t j = 0;
  bool k = false;
};
constexpr cfg::Field kOuterFields[] = {
    cfg::optional<&Outer::a>("a", kInner), cfg::field<&Outer::b>("b", kInners),
    cfg::field<&Outer::c>("c", kInnerMap), cfg::optional<&Outer::d>("d", kMode),
    cfg::optional<&Outer::e>("e", kCarry), cfg::field<&Outer::f>("f", kEithers),
    cfg::field<&Outer::g>("g", kNumbers),  cfg::field<&Outer::h>("h", cfg::kF64),
    cfg::field<&Outer::i>("i", cfg::kI64), cfg::field<&Outer::j>("j", cfg::kUsize),
    cfg::field<&Outer::k>("k", cfg::kBool)};
constexpr auto kOuter = cfg::record<Outer, kOuterFields>("struct Outer");
constexpr auto kStrictOuter =
    cfg::record<Outer, kOuterFields, cfg::UnknownKeys::Reject>("struct Outer");

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

void check_span(Span s, size_t size) {
  if (s.begin > s.end || s.end > size) fail("span outside the text");
}

void walk(const Item& item, size_t size) {
  check_span(item.span(), size);
  switch (item.kind()) {
    case ValueKind::Integer:
      (void)integer_value(item.text());
      break;
    case ValueKind::Float:
      (void)float_value(item.text());
      break;
    case ValueKind::Array:
      for (size_t i = 0; i < item.size(); ++i) walk(item.element(i), size);
      break;
    case ValueKind::Table:
      for (size_t i = 0; i < item.size(); ++i) {
        if (i > 0 && !(item.key(i - 1) < item.key(i))) fail("keys not strictly ascending");
        check_span(item.key_span(i), size);
        if (!item.find(item.key(i)).has_value()) fail("a key is not found");
        walk(item.member(i), size);
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = Document::parse(text);
  if (!doc.ok()) {
    check_span(doc.error().span, size);
    (void)doc.error().display(text);
    return 0;
  }
  if (doc->render() != text) fail("render(parse(x)) != x");
  walk(doc->root(), size);
  for (const auto* codec : {&kOuter, &kStrictOuter}) {
    auto file = cfg::read(*codec, cfg::Node(doc->root()));
    if (!file.ok()) {
      if (!file.error().span) fail("a file road error without a position");
      check_span(*file.error().span, size);
      (void)file.error().display(text);
    }
  }
  auto value = to_value(doc.value());
  if (!value.ok()) {
    check_span(value.error().span, size);
    return 0;
  }
  auto tree = cfg::read(kOuter, cfg::Node(value.value()));
  if (!tree.ok() && tree.error().span) fail("a value road error with a position");
  return 0;
}
