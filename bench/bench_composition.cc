// Composition benchmark: journals of 100 and 1,000 composition rounds, each a turn of its own (a
// request, a catalog with its page, a queued and a proposed proposal, the decision, the request
// bound to its view and the reply), restored and so verified record by record. Each round is the
// same size, so the verifier's work per round must not grow with the rounds before it: restoring
// 1,000 rounds should cost about ten times restoring 100. Prints, per size, the journal's nodes,
// the time to write it, the best of three restores, the restore time per round, and the ratio of
// the two restore times.
//
// The journals are written under /dev/shm when it exists, so that what is timed is the session's
// own work rather than the disk's flushes.
//
// Build: cmake -S . -B build/bench -G Ninja -DZIRM_BUILD_BENCH=ON -DZIRM_BUILD_EXTENSION=OFF
//        -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target bench_composition
// Run:   build/bench/bench_composition [rounds ...]   (default: 100 1000)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "session/internal/composition_test_support.h"

namespace {

using zirm::session::Session;
using zirm::session::testing::chat;
using zirm::session::testing::ComposingHost;
namespace journal = zirm::journal;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Written {
  std::string dir;
  zirm::codec::ContentId head;
  uint64_t nodes = 0;
  double seconds = 0;
};

// `rounds` composition rounds in a new run directory under `parent`; the run's lock is released.
bool write_run(const std::string& parent, int rounds, Written& out) {
  std::string tmpl = parent + "/zirm-bench-composition-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  out.dir = tmpl;
  journal::SessionConfig settings;
  settings.max_history_nodes = 1000000;
  auto created = Session::create_run(
      zirm::store::SessionStore::in_directory(zirm::real_os(), out.dir), settings);
  if (!created.ok()) return false;
  Session& s = created.value();
  ComposingHost host(s, out.dir);
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < rounds; ++k) {
    const std::string n = std::to_string(k);
    s.start_turn();
    if (!host.request({chat("system", "rules"), chat("user", "question " + n),
                       chat("assistant", "answer " + n), chat("user", "follow-up " + n)})
             .ok()) {
      return false;
    }
    const zirm::codec::ContentId question = host.projection(host.view).entries[1].event;
    auto round = host.compose({host.change(journal::ChangeAction::Park, question)});
    if (!round.ok()) {
      std::fprintf(stderr, "round %d: %s\n", k, round.error().display().c_str());
      return false;
    }
    auto bound = host.request(host.view_messages());
    if (!bound.ok() || !s.record_reply(bound->id, "{\"choices\":[]}").ok()) return false;
    host.moved();
  }
  out.seconds = seconds_since(start);
  out.head = s.head();
  out.nodes = host.journal_length();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000};
  const std::string parent = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::vector<double> restores;
  for (int rounds : sizes) {
    Written w;
    if (!write_run(parent, rounds, w)) {
      std::fprintf(stderr, "writing %d rounds failed\n", rounds);
      return 1;
    }
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      // Each restore appends its resume record, which the next one replays too; one record more
      // per run is nothing beside the journal.
      const auto start = std::chrono::steady_clock::now();
      journal::SessionConfig settings;
      settings.max_history_nodes = 1000000;
      auto restored = Session::restore_with_config(
          zirm::store::SessionStore::in_directory(zirm::real_os(), w.dir), w.head, settings);
      const double took = seconds_since(start);
      if (!restored.ok()) {
        std::fprintf(stderr, "restore of %d rounds failed: %s\n", rounds,
                     restored.error().display().c_str());
        return 1;
      }
      w.head = restored->head();
      best = std::min(best, took);
    }
    restores.push_back(best);
    std::printf(
        "%5d rounds: %6llu nodes, written in %.3f s, restored in %.3f s (%.1f us a round)\n",
        rounds, static_cast<unsigned long long>(w.nodes), w.seconds, best, best / rounds * 1e6);
    std::error_code ec;
    std::filesystem::remove_all(w.dir, ec);
  }
  if (restores.size() == 2) {
    std::printf("restore time ratio %d/%d rounds: %.2f (linear: %.2f)\n", sizes[1], sizes[0],
                restores[1] / restores[0], static_cast<double>(sizes[1]) / sizes[0]);
  }
  return 0;
}
