// libFuzzer harness for the configuration document: the same random document read on both roads
// and written back.
//
// Properties checked on every input that parses:
// 1. Reading never crashes; a file road error carries a position within the text, a value road
//    error none.
// 2. The roads agree, except where the value tree holds the document otherwise: a document with a
//    date-time anywhere may read differently; integers beyond the signed 64-bit range or floats
//    beyond the double range leave no value tree to read; a record given more values than it has
//    keys is refused on the value road only ("invalid length {n}, expected fewer elements in
//    array"), which may also be the value road's first error where the file road fails later; an
//    enumeration given a value of another kind is "wanted string or table" on the file road and
//    "invalid type: unit variant, expected string only" on the value road. Otherwise both read the
//    same configuration, or fail with the same message and key path.
// 3. A configuration read is written back, unless it holds an unsigned value the value tree
//    cannot hold ("u64 value was too large"); the written tree reads back on the value road, and
//    its text on the file road, to the same configuration, and that writes out to the same text
//    again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/document.h"
#include "toml/document.h"
#include "toml/emit.h"
#include "toml/value.h"

namespace {

using namespace zirm;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "property violated: %s\n%s\n", what, detail.c_str());
  std::abort();
}

bool has_datetime(const toml::Item& item) {
  switch (item.kind()) {
    case toml::ValueKind::Datetime:
      return true;
    case toml::ValueKind::Array:
      for (size_t i = 0; i < item.size(); ++i) {
        if (has_datetime(item.element(i))) return true;
      }
      return false;
    case toml::ValueKind::Table:
      for (size_t i = 0; i < item.size(); ++i) {
        if (has_datetime(item.member(i))) return true;
      }
      return false;
    default:
      return false;
  }
}

// The one message the roads give differently for the same value.
bool same_refusal(const config::CoreError& file, const config::CoreError& tree) {
  if (file.key_path != tree.key_path) return false;
  return file.message == tree.message ||
         (file.message == "wanted string or table" &&
          tree.message == "invalid type: unit variant, expected string only");
}

bool is_surplus(const config::CoreError& e) {
  return e.message.starts_with("invalid length ") &&
         e.message.ends_with(", expected fewer elements in array");
}

// Equal configurations; floats compare by their written bits, so that NaN equals NaN.
bool same(const config::Config& a, const config::Config& b) {
  if (a == b) return true;
  auto wa = config::write_config(a);
  auto wb = config::write_config(b);
  return wa.ok() && wb.ok() && wa.value() == wb.value();
}

void check_round_trip(const config::Config& config, bool tree_holds_document) {
  auto tree = config::write_config(config);
  if (!tree.ok()) {
    if (tree.error().kind != config::CoreError::Kind::Number)
      fail("an unexpected write failure", tree.error().display());
    if (tree_holds_document) fail("a configuration read from a value tree is not written back");
    return;
  }
  auto from_tree = config::read_config(tree.value());
  if (!from_tree.ok()) fail("the written tree does not read back", from_tree.error().display());
  if (!same(from_tree.value(), config)) fail("the written tree reads back otherwise");
  auto text = toml::emit(tree.value());
  if (!text.ok()) fail("the written tree is not written as text", text.error().message);
  auto doc = toml::Document::parse(text.value());
  if (!doc.ok()) fail("the written text does not parse", doc.error().display(text.value()));
  auto from_text = config::read_config(doc.value());
  if (!from_text.ok())
    fail("the written text does not read back", from_text.error().display(text.value()));
  if (!same(from_text.value(), config)) fail("the written text reads back otherwise", text.value());
  auto again = config::config_text(from_text.value());
  if (!again.ok() || again.value() != text.value())
    fail("the written text is not written to itself", text.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) return 0;
  auto file = config::read_config(doc.value());
  if (!file.ok()) {
    const auto& span = file.error().span;
    if (!span || span->begin > span->end || span->end > size)
      fail("a file road error without a position in the text");
    (void)file.error().display(text);
  }
  auto value = toml::to_value(doc.value());
  if (value.ok()) {
    auto tree = config::read_config(value.value());
    if (!tree.ok() && tree.error().span) fail("a value road error with a position");
    const bool datetimes = has_datetime(doc->root());
    if (file.ok() && tree.ok()) {
      if (!same(file.value(), tree.value())) fail("the roads read the document otherwise", text);
    } else if (!datetimes) {
      if (file.ok()) {
        if (!is_surplus(tree.error()))
          fail("only the value road refuses it", tree.error().display());
      } else if (tree.ok()) {
        fail("only the file road refuses it", file.error().display(text));
      } else if (!is_surplus(tree.error()) && !same_refusal(file.error(), tree.error())) {
        fail("the roads refuse it otherwise",
             file.error().display(text) + "\n--\n" + tree.error().display());
      }
    }
    if (tree.ok()) check_round_trip(tree.value(), true);
  }
  if (file.ok()) check_round_trip(file.value(), value.ok());
  return 0;
}
