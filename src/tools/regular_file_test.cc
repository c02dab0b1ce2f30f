#include "tools/regular_file.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "tools/tools_test_support.h"

namespace zirm::tools {
namespace {

using testing::FaultyOs;
using testing::put;
using testing::TempDir;

// A file that grows after its status was taken (or whose status says 0, as the kernel's own files
// do) is still read only up to the cap and one byte more, and refused.
TEST(ReadRegular, NeverReadsMoreThanTheCapAndOneByte) {
  TempDir dir;
  put(dir / "f", std::string(100000, 'x'));
  for (off_t reported : {0, 10}) {
    FaultyOs os;
    os.reported_size = reported;
    Fd fd(os, os.open((dir / "f").c_str(), read_open_flags(), 0));
    ASSERT_TRUE(fd.valid());
    auto read = read_regular(os, fd.get(), 50, "f");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, "file too large: 51 bytes (max 50)");
    EXPECT_EQ(os.bytes_read, 51u);
  }
  FaultyOs os;
  os.reported_size = 0;
  Fd fd(os, os.open((dir / "f").c_str(), read_open_flags(), 0));
  EXPECT_EQ(read_regular(os, fd.get(), 100000, "f").value().size(), 100000u);
}

}  // namespace
}  // namespace zirm::tools
