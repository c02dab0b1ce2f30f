// The journal work of one re-read page, alone: the records a re-read of one material writes (its
// retrieval event, its receipt and the journal node naming the receipt, each encoded,
// acceptance-tested, hashed and inserted into a memory store) and the two the verifier reads back
// (lookup, re-hash, acceptance test, strict decode, re-encode and comparison). Nothing else runs
// in the loop: no page, no page text, no index, no Python, so its caches stay warm. The figure is
// what the re-read's records cost at best, to set beside the re-read's whole time.
//
// Usage: bench_records
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "codec/cid.h"
#include "codec/content_store.h"
#include "frame/event.h"
#include "journal/record_io.h"
#include "journal/records.h"
#include "store/session_store.h"

namespace {

using zirm::codec::ContentId;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 4096;  // 64 MiB in 16 KiB pages
constexpr uint64_t kPage = 16384;
constexpr int kRounds = 7;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class T>
T need(T&& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "a record step failed\n");
    std::exit(1);
  }
  return std::forward<T>(r);
}

}  // namespace

int main() {
  namespace journal = zirm::journal;
  namespace frame = zirm::frame;
  const ContentId root = zirm::codec::structured_cid_unchecked("root");
  const ContentId source = zirm::codec::structured_cid_unchecked("source");
  ContentId page = zirm::codec::structured_cid_unchecked("page");
  page.codec = zirm::codec::kCodecRaw;

  std::vector<double> writes, reads;
  for (int round = 0; round < kRounds; ++round) {
    auto store = zirm::store::SessionStore::in_memory(zirm::real_os());
    ContentId head = root;
    Clock::duration write{}, read{};
    for (int i = 0; i < kPages; ++i) {
      const uint64_t at = static_cast<uint64_t>(i) * kPage;
      const auto t0 = Clock::now();
      frame::EventNode event{
          frame::EventBody{
              root, frame::Origin::Operator, {}, page, static_cast<uint64_t>(i), {source}, 1},
          {source}};
      event.payload.kind.tag = frame::EventKind::Tag::Retrieval;
      const ContentId event_id =
          need(zirm::codec::put_canonical_bytes(store, frame::to_canonical_node(event))).value();
      journal::RetrievalBody body{
          source,
          frame::Span{at, at + kPage},
          kPage * kPages,
          page,
          {journal::RetrievalPart{source, frame::Span{at, at + kPage}, event_id}}};
      const ContentId receipt = need(journal::store_retrieval_record(
                                         store, journal::make_retrieval_node(std::move(body))))
                                    .value();
      head = need(journal::store_journal_node(
                      store,
                      journal::make_journal_node(journal::kinds::RetrievalReceipt{receipt}, head)))
                 .value();
      const auto t1 = Clock::now();
      need(journal::decode_canonical_receipt(store, receipt));
      need(journal::decode_canonical_event(store, event_id));
      const auto t2 = Clock::now();
      write += t1 - t0;
      read += t2 - t1;
    }
    writes.push_back(seconds(write));
    reads.push_back(seconds(read));
  }
  std::sort(writes.begin(), writes.end());
  std::sort(reads.begin(), reads.end());
  const double w = writes[kRounds / 2], r = reads[kRounds / 2];
  std::printf("journal work of %d re-read pages alone (memory store, median of %d rounds)\n",
              kPages, kRounds);
  std::printf("  write event, receipt, journal node: %6.2f us a page\n", w / kPages * 1e6);
  std::printf("  verifier's read of receipt, event:  %6.2f us a page\n", r / kPages * 1e6);
  std::printf("  both: %.1f ms for %d pages, to set beside re_read of 64 MiB in bench_projection\n",
              (w + r) * 1e3, kPages);
  return 0;
}
