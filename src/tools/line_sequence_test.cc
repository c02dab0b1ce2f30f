#include "tools/internal/line_sequence.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

namespace zirm::tools {
namespace {

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::string_view p : pieces) out.append(p);
  return out;
}

// Random replacements and ending changes agree with the same edits made to a plain vector, read
// run by run and as pieces; each costs a few steps per level of a tree of logarithmic depth.
TEST(LineSequence, AgreesWithAPlainVectorUnderRandomEdits) {
  std::mt19937 rng(1214);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::deque<std::string> texts;  // every line's text, where the views point
  auto fresh = [&](size_t n) {
    std::vector<Line> lines;
    for (size_t k = 0; k < n; ++k) {
      texts.push_back("t" + std::to_string(texts.size()));
      lines.push_back({texts.back(), "\n"});
    }
    return lines;
  };
  // The first lines are those of one text, as a file's are.
  std::string file;
  for (int k = 0; k < 5000; ++k) file += "f" + std::to_string(k) + (k % 7 == 0 ? "\r\n" : "\n");
  std::vector<Line> model = split_lines(file);
  LineSequence seq(model, /*together=*/true);
  constexpr int kEdits = 20000;
  uint64_t reading = 0;  // the steps the checks below take
  for (int edit = 0; edit < kEdits; ++edit) {
    if (pick(10) == 0 && !model.empty()) {
      const size_t i = pick(model.size());
      const std::string_view ending = pick(2) == 0 ? "\r\n" : "";
      model[i].ending = ending;
      seq.set_ending(i, ending);
    } else {
      const size_t at = pick(model.size() + 1);
      const size_t count = pick(std::min<size_t>(model.size() - at, 4) + 1);
      std::vector<Line> lines = fresh(pick(4));
      model.erase(model.begin() + static_cast<ptrdiff_t>(at),
                  model.begin() + static_cast<ptrdiff_t>(at + count));
      model.insert(model.begin() + static_cast<ptrdiff_t>(at), lines.begin(), lines.end());
      seq.replace(at, count, std::move(lines));
    }
    ASSERT_EQ(seq.size(), model.size());
    if (edit % 1000 != 0) continue;
    std::vector<Line> read;
    const uint64_t before = seq.steps();
    seq.copy(0, seq.size(), &read);
    reading += seq.steps() - before;
    std::string want;
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(read[i].text, model[i].text) << i;
      ASSERT_EQ(read[i].ending, model[i].ending) << i;
      want.append(model[i].text).append(model[i].ending);
    }
    ASSERT_EQ(joined(seq.pieces()), want);
  }
  // A sequence that moved lines about would take thousands of steps per edit here.
  EXPECT_LT(seq.steps() - reading, uint64_t{100} * kEdits);
}

}  // namespace
}  // namespace zirm::tools
