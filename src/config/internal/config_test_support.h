// Test support for the configuration records: a document read on both roads, and case tables
// checked against both. Included by the *_test.cc files of src/config only.
#ifndef ZIRM_CONFIG_INTERNAL_CONFIG_TEST_SUPPORT_H_
#define ZIRM_CONFIG_INTERNAL_CONFIG_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/document.h"
#include "toml/document.h"
#include "toml/number.h"
#include "toml/value.h"

namespace zirm::config::testing {

inline constexpr const char* kSame = "(same)";  // the value road gives what the file road gives
inline constexpr const char* kNoTree =
    "(no tree)";                                    // the value tree cannot hold the text's numbers
inline constexpr const char* kOk = "(ok)";          // the road reads the text without error
inline constexpr const char* kAbsent = "(absent)";  // the written document has no such key

// A configuration document read on the file road and, when the value tree holds it, the value road.
struct BothRoads {
  std::string text;
  CoreResult<Config> file;
  std::optional<CoreResult<Config>> tree;
};

inline BothRoads read_both(std::string text) {
  auto doc = toml::Document::parse(text);
  EXPECT_TRUE(doc.ok()) << text << "\n" << (doc.ok() ? "" : doc.error().display(text));
  if (!doc.ok())
    return BothRoads{std::move(text), err(CoreError::syntax(doc.error())), std::nullopt};
  auto file = read_config(doc.value());
  std::optional<CoreResult<Config>> tree;
  auto value = toml::to_value(doc.value());
  if (value.ok()) tree.emplace(read_config(value.value()));
  return BothRoads{std::move(text), std::move(file), std::move(tree)};
}

// A compact rendering of a value tree for expectations: {a=1,b="x",c=[1.5,true]}.
inline std::string compact(const toml::Value& v) {
  std::string out;
  switch (v.kind()) {
    case toml::ValueKind::String:
      out = "\"" + v.text() + "\"";
      break;
    case toml::ValueKind::Integer:
      out = std::to_string(v.integer());
      break;
    case toml::ValueKind::Float:
      toml::append_float_text(v.floating(), out);
      break;
    case toml::ValueKind::Boolean:
      out = v.boolean() ? "true" : "false";
      break;
    case toml::ValueKind::Datetime:
      out = v.text();
      break;
    case toml::ValueKind::Array:
      out = "[";
      for (size_t i = 0; i < v.array().size(); ++i) out += (i ? "," : "") + compact(v.array()[i]);
      out += "]";
      break;
    case toml::ValueKind::Table: {
      out = "{";
      bool first = true;
      for (const auto& [k, e] : v.table()) {
        out += (first ? "" : ",") + k + "=" + compact(e);
        first = false;
      }
      out += "}";
      break;
    }
  }
  return out;
}

// The compact written form of the top-level key `key` of `config`, or kAbsent.
inline std::string written_section(const Config& config, std::string_view key) {
  auto tree = write_config(config);
  if (!tree.ok()) return "(write failed: " + tree.error().display() + ")";
  auto it = tree->table().find(key);
  return it == tree->table().end() ? std::string(kAbsent) : compact(it->second);
}

// A document that one road or both refuse: the message, the key path and (file road) the text at
// the error's position.
struct ErrorCase {
  std::string text;
  std::string message;  // or kOk
  std::string path;
  std::string at;
  std::string tree_message = kSame;  // or kNoTree, kOk
  std::string tree_path = kSame;
};

inline void check(const ErrorCase& c) {
  SCOPED_TRACE(c.text);
  BothRoads r = read_both(c.text);
  if (c.message == kOk) {
    EXPECT_TRUE(r.file.ok()) << r.file.error().display(r.text);
  } else if (r.file.ok()) {
    ADD_FAILURE() << "the file road read it";
  } else {
    const CoreError& e = r.file.error();
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.dotted_path(), c.path);
    if (e.span) {
      EXPECT_EQ(r.text.substr(e.span->begin, e.span->size()), c.at);
    } else {
      ADD_FAILURE() << "a file road error without a position";
    }
  }
  if (c.tree_message == kNoTree) {
    EXPECT_FALSE(r.tree.has_value());
    return;
  }
  ASSERT_TRUE(r.tree.has_value());
  const std::string& message = c.tree_message == kSame ? c.message : c.tree_message;
  if (message == kOk) {
    EXPECT_TRUE(r.tree->ok()) << r.tree->error().display();
    return;
  }
  ASSERT_FALSE(r.tree->ok()) << "the value road read it";
  EXPECT_EQ(r.tree->error().message, message);
  EXPECT_EQ(r.tree->error().dotted_path(), c.tree_path == kSame ? c.path : c.tree_path);
  EXPECT_FALSE(r.tree->error().span.has_value());
}

// A document both roads read to the same configuration, whose section `key` is written as
// `written` (compact form, or kAbsent).
struct ValueCase {
  std::string text;
  std::string key;
  std::string written;
};

inline void check(const ValueCase& c) {
  SCOPED_TRACE(c.text);
  BothRoads r = read_both(c.text);
  ASSERT_TRUE(r.file.ok()) << r.file.error().display(r.text);
  EXPECT_EQ(written_section(r.file.value(), c.key), c.written);
  if (r.tree) {
    ASSERT_TRUE(r.tree->ok()) << r.tree->error().display();
    EXPECT_EQ(r.tree->value(), r.file.value());
  }
}

template <class Case, size_t N>
void check_all(const Case (&cases)[N]) {
  for (const Case& c : cases) check(c);
}

}  // namespace zirm::config::testing

#endif  // ZIRM_CONFIG_INTERNAL_CONFIG_TEST_SUPPORT_H_
