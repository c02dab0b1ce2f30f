// Stream folding benchmark: decode_response over whole chat-completion bodies read from files.
// Prints one JSON line per file with the best time of several rounds and the answer's length, so
// the driver can check the fold did the work.
//
// Usage: bench_inference FILE...   (bench/bench_inference.py writes the bodies and runs the peers)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "inference/internal/stream_response.h"
#include "json/json.h"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double best = 1e9;
    size_t answer = 0;
    for (int round = 0; round < 3; ++round) {
      auto t0 = Clock::now();
      zirm::inference::DecodedResponse r = zirm::inference::decode_response(body);
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      best = std::min(best, s);
      if (!r.completion.ok()) {
        std::fprintf(stderr, "bench_inference: %s\n", r.completion.error().display().c_str());
        return 1;
      }
      answer = zirm::inference::completion_reply(r.completion.value(), "m").content.size();
    }
    std::printf("{\"bytes\":%zu,\"fold_s\":%.6f,\"answer_bytes\":%zu}\n", body.size(), best,
                answer);
  }
  return 0;
}
