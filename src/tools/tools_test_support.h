// Fixtures of the file tools' tests: a scratch directory and the operating system whose calls a
// table makes fail.
#ifndef ZIRM_TOOLS_TOOLS_TEST_SUPPORT_H_
#define ZIRM_TOOLS_TOOLS_TEST_SUPPORT_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/os.h"
#include "common/os_fault_test_support.h"
#include "common/temp_dir_test_support.h"

namespace zirm::tools::testing {

namespace fs = std::filesystem;

using zirm::testing::get;
using zirm::testing::put;
using zirm::testing::TempDir;
using zirm::testing::tree;

using zirm::testing::Call;
using zirm::testing::FaultyOs;

}  // namespace zirm::tools::testing

#endif  // ZIRM_TOOLS_TOOLS_TEST_SUPPORT_H_
