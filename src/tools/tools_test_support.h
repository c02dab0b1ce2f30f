// Fixtures of the file tools' tests: a scratch directory and an operating system whose calls can
// be made to fail one at a time.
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

#include "common/temp_dir_test_support.h"
#include "common/os.h"

namespace zirm::tools::testing {

namespace fs = std::filesystem;

using zirm::testing::get;
using zirm::testing::put;
using zirm::testing::TempDir;
using zirm::testing::tree;

// The calls a test can break, by name.
enum class Call { Openat2, Open, Openat, Write, Close, Mkdirat, Renameat, Fchmod, Getdents, Random };

// Fails the `nth` call (counting from 1) of `call` with `-error`, or every call from the `nth` on
// when `sticky`; a `write` may also be made to return 0. Counts every call it sees.
class FaultyOs : public Os {
 public:
  void fail(Call call, int nth, int error, bool sticky = false) { rules_.push_back({call, nth, error, sticky}); }
  int calls(Call call) const {
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
  }
  // Fixed bytes in place of the kernel's random ones, served in turn and over again.
  std::vector<unsigned char> random;
  // A size that fstat reports for every regular file in place of the real one (-1: the real one).
  off_t reported_size = -1;
  // The bytes all reads have returned.
  size_t bytes_read = 0;

  int fstat(int fd, struct stat* st) override {
    int rc = Os::fstat(fd, st);
    if (rc == 0 && reported_size >= 0 && S_ISREG(st->st_mode)) st->st_size = reported_size;
    return rc;
  }
  ssize_t read(int fd, void* b, size_t n) override {
    ssize_t got = Os::read(fd, b, n);
    if (got > 0) bytes_read += static_cast<size_t>(got);
    return got;
  }

  int open(const char* p, int f, mode_t m) override {
    if (int e = broken(Call::Open)) return e;
    return Os::open(p, f, m);
  }
  int openat(int d, const char* p, int f, mode_t m) override {
    if (int e = broken(Call::Openat)) return e;
    return Os::openat(d, p, f, m);
  }
  int openat2(int d, const char* p, int f, mode_t m, uint64_t r) override {
    if (int e = broken(Call::Openat2)) return e;
    return Os::openat2(d, p, f, m, r);
  }
  ssize_t writev(int fd, const struct iovec* iov, int count) override {
    int e = broken(Call::Write);
    if (e == kWriteZero) return 0;
    if (e != 0) return e;
    return Os::writev(fd, iov, count);
  }
  int close(int fd) override {
    int e = broken(Call::Close);
    int rc = Os::close(fd);
    return e != 0 ? e : rc;
  }
  int mkdirat(int d, const char* n, mode_t m) override {
    if (int e = broken(Call::Mkdirat)) return e;
    return Os::mkdirat(d, n, m);
  }
  int renameat(int d, const char* from, const char* to) override {
    if (int e = broken(Call::Renameat)) return e;
    return Os::renameat(d, from, to);
  }
  int fchmod(int fd, mode_t m) override {
    if (int e = broken(Call::Fchmod)) return e;
    return Os::fchmod(fd, m);
  }
  ssize_t getdents(int fd, void* b, size_t n) override {
    if (int e = broken(Call::Getdents)) return e;
    return Os::getdents(fd, b, n);
  }
  int random_bytes(void* buf, size_t n) override {
    if (int e = broken(Call::Random)) return e;
    if (random.empty()) return Os::random_bytes(buf, n);
    for (size_t i = 0; i < n; ++i) static_cast<unsigned char*>(buf)[i] = random[served_++ % random.size()];
    return 0;
  }

  // An `error` that makes write return 0 bytes.
  static constexpr int kWriteZero = 100000;

 private:
  struct Rule {
    Call call;
    int nth;
    int error;
    bool sticky;
  };
  int broken(Call call) {
    int n = ++counts_[call];
    for (const Rule& r : rules_) {
      if (r.call == call && (n == r.nth || (r.sticky && n >= r.nth))) return r.error == kWriteZero ? kWriteZero : -r.error;
    }
    return 0;
  }
  std::vector<Rule> rules_;
  std::map<Call, int> counts_;
  size_t served_ = 0;
};

}  // namespace zirm::tools::testing

#endif  // ZIRM_TOOLS_TOOLS_TEST_SUPPORT_H_
