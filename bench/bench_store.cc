// Record store benchmark: 1,000 small distinct records inserted into a directory store on disk,
// against a floor of the same number of bare durable writes (create temporary file, write, fsync,
// rename, fsync of the directory) done by a minimal loop; and inserts into a memory store.
//
// Usage: bench_store [parent directory for the scratch directories, default build/]
// The parent should be on the machine's disk: a tmpfs makes fsync free and the figures
// meaningless (a warning is printed).
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/cbor.h"
#include "codec/cid.h"
#include "store/session_store.h"

namespace {

using zirm::codec::Block;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000;
constexpr int kRounds = 6;
constexpr long kTmpfsMagic = 0x01021994;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// {"n": i, "pad": <~190 characters>}: about 200 bytes, distinct per i.
std::vector<Block> make_records() {
  std::vector<Block> out;
  for (int i = 0; i < kRecords; ++i) {
    std::string b;
    zirm::codec::put_map_head(b, 2);
    zirm::codec::put_text(b, "n");
    zirm::codec::put_u64(b, static_cast<uint64_t>(i));
    zirm::codec::put_text(b, "pad");
    zirm::codec::put_text(b, std::string(190, static_cast<char>('a' + i % 26)));
    out.push_back({zirm::codec::structured_cid_unchecked(b), b});
  }
  return out;
}

std::string fresh_dir(const std::string& parent) {
  std::string tmpl = parent + "/bench-store-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The floor: what any durable write-once placement has to do, with nothing around it.
double floor_run(const std::string& dir, const std::vector<Block>& records) {
  auto start = Clock::now();
  for (size_t i = 0; i < records.size(); ++i) {
    std::string tmp = dir + "/.tmp" + std::to_string(i);
    std::string target = dir + "/" + std::to_string(i) + ".cbor";
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("open");
    const std::string& bytes = records[i].bytes;
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("write");
    if (::fsync(fd) != 0) die("fsync");
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) die("rename");
    int d = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (d < 0 || ::fsync(d) != 0) die("fsync dir");
    ::close(d);
  }
  return seconds_since(start);
}

double store_run(const std::string& dir, const std::vector<Block>& records) {
  auto store = zirm::store::SessionStore::in_directory(zirm::real_os(), dir);
  auto start = Clock::now();
  for (const auto& b : records) {
    auto r = store.insert(b);
    if (!r.ok()) {
      std::fprintf(stderr, "insert failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
  }
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string parent = argc > 1 ? argv[1] : "build";
  std::filesystem::create_directories(parent);
  parent = std::filesystem::canonical(parent).string();
  struct statfs sfs;
  if (::statfs(parent.c_str(), &sfs) == 0 && sfs.f_type == kTmpfsMagic) {
    std::printf("warning: %s is on tmpfs; fsync costs nothing there\n", parent.c_str());
  }
  const std::vector<Block> records = make_records();

  // Interleaved rounds, each side going first in turn, so that drifts of the disk and its
  // write-back hit both sides alike.
  std::vector<double> store_times, floor_times;
  for (int round = 0; round < kRounds; ++round) {
    std::string a = fresh_dir(parent), b = fresh_dir(parent);
    if (round % 2 == 0) {
      store_times.push_back(store_run(a, records));
      floor_times.push_back(floor_run(b, records));
    } else {
      floor_times.push_back(floor_run(b, records));
      store_times.push_back(store_run(a, records));
    }
    std::printf("  round %d: store %.3f s, floor %.3f s\n", round, store_times.back(),
                floor_times.back());
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
  }
  double store_s = median(store_times), floor_s = median(floor_times);
  std::printf("directory store in %s (%d records of %zu bytes, median of %d rounds)\n",
              parent.c_str(), kRecords, records[0].bytes.size(), kRounds);
  std::printf("  store insert: %8.3f s  %10.0f records/s\n", store_s, kRecords / store_s);
  std::printf("  floor loop:   %8.3f s  %10.0f records/s\n", floor_s, kRecords / floor_s);
  std::printf("  ratio store/floor: %.2f (goal <= 1.30)\n", store_s / floor_s);

  // Memory store: fresh stores, all records each.
  constexpr int kMemoryRounds = 200;
  auto start = Clock::now();
  for (int round = 0; round < kMemoryRounds; ++round) {
    auto store = zirm::store::SessionStore::in_memory(zirm::real_os());
    for (const auto& b : records) {
      if (!store.insert(b).ok()) return 1;
    }
  }
  double memory_s = seconds_since(start);
  std::printf("memory store insert: %.0f records/s\n", kMemoryRounds * kRecords / memory_s);
  return 0;
}
