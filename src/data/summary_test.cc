#include "data/summary.h"

#include <gtest/gtest.h>

#include <vector>

namespace zirm::data {
namespace {

TEST(Summary, DeclaredTypes) {
  const std::pair<const char*, Dtype> cases[] = {
      {"INTEGER", Dtype::Integer}, {"int", Dtype::Integer}, {"int8", Dtype::Integer},
      {"INTERVAL", Dtype::Integer}, {"REAL", Dtype::Real}, {"FLOAT", Dtype::Real},
      {"DOUBLE", Dtype::Real}, {"DOUBLE PRECISION", Dtype::Real}, {" double ", Dtype::Real},
      {"\xc2\xa0real\xe3\x80\x80", Dtype::Real},  // U+00A0 and U+3000 are white space too
      {"TEXT", Dtype::Text}, {"VARCHAR(10)", Dtype::Text}, {"NUMERIC", Dtype::Text},
      {"DECIMAL", Dtype::Text}, {"BIGINT", Dtype::Text}, {"SMALLINT", Dtype::Text},
      {"BOOLEAN", Dtype::Text}, {"BLOB", Dtype::Text}, {"FLO", Dtype::Text}, {"", Dtype::Text},
      {"IN", Dtype::Text}, {"\xc3\xa9int", Dtype::Text},
  };
  for (const auto& [declared, dtype] : cases) EXPECT_EQ(dtype_from_declared(declared), dtype) << declared;
}

std::vector<double> stats(std::vector<double> v) {
  DescribeStats d = describe(v);
  return {static_cast<double>(d.count), d.mean, d.std, d.min, d.q25, d.q50, d.q75, d.max};
}

TEST(Summary, Describe) {
  EXPECT_EQ(stats({}), (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(stats({7}), (std::vector<double>{1, 7, 0, 7, 7, 7, 7, 7}));
  EXPECT_EQ(stats({1, 2, 3, 4}), (std::vector<double>{4, 2.5, 1.2909944487358056, 1, 1.75, 2.5, 3.25, 4}));
  EXPECT_EQ(stats({10, 20}), (std::vector<double>{2, 15, 7.0710678118654755, 10, 12.5, 15, 17.5, 20}));
  EXPECT_EQ(stats({1, 1, 2}), (std::vector<double>{3, 1.3333333333333333, 0.5773502691896257, 1, 1, 1, 1.5, 2}));
}

}  // namespace
}  // namespace zirm::data
