// libFuzzer harness for the typed readers of journal records, which restoring a run applies to
// whatever a session directory holds: a tampered record file reaches them with bytes that hash to
// its name. The input is one record file's bytes, read as every record kind in turn, through the
// typed load by identifier (from a store holding the input under its own identifier) and through
// the decoders beneath it.
//
// Properties checked for every kind:
// 1. The typed load and the strict read of the bytes accept the same inputs, and a record loaded
//    encodes to exactly the bytes it was loaded from.
// 2. The three reader styles accept and refuse the same bytes.
// 3. Wherever the typed decode of canonical bytes succeeds, in any style, the value encodes, and
//    its encoding reads back to a value that encodes to the same bytes again.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "codec/cbor.h"
#include "codec/cid.h"
#include "codec/content_store.h"
#include "frame/event.h"
#include "frame/frame_cbor.h"
#include "journal/record_io.h"
#include "journal/record_table.h"
#include "property.h"

namespace {

namespace codec = zirm::codec;
namespace frame = zirm::frame;
namespace journal = zirm::journal;
using codec::CodecError;
using codec::ContentId;
using codec::ContentStore;
using journal::HResult;
using journal::ReadStyle;
using zirm::fuzz::require;

constexpr ReadStyle kStyles[] = {ReadStyle::Record, ReadStyle::Journal, ReadStyle::Frame};

// Records by identifier, in memory.
class Blocks final : public ContentStore {
 public:
  codec::CodecResult<std::string> get(const ContentId& id) override {
    auto it = blocks_.find(id);
    if (it == blocks_.end()) return zirm::err(CodecError::not_found(id));
    return it->second;
  }
  zirm::Status<CodecError> insert(codec::Block block) override {
    blocks_.emplace(block.id, std::move(block.bytes));
    return zirm::Unit{};
  }
  // Places bytes under the identifier they hash to, as a file named after them would be, unchecked.
  ContentId plant(std::string_view bytes) {
    ContentId id = codec::structured_cid_unchecked(bytes);
    blocks_[id] = std::string(bytes);
    return id;
  }

 private:
  std::map<ContentId, std::string> blocks_;
};

// The typed load of a kind by identifier; null for a kind that is only read from bytes.
template <class T>
using Load = HResult<T> (*)(ContentStore&, const ContentId&);

// The properties for one kind, read with `load` (in the style `load_style`) by identifier.
template <class T, Load<T> load, ReadStyle load_style = ReadStyle::Record>
void check_kind(Blocks& store, const ContentId& id, std::string_view bytes) {
  // 2. The styles agree.
  bool accepted[3];
  for (int s = 0; s < 3; ++s) accepted[s] = journal::from_canonical<T>(bytes, kStyles[s]).ok();
  require(accepted[0] == accepted[1] && accepted[1] == accepted[2],
          "the reader styles disagree on accepting a record");

  // 1. The load by identifier agrees with the strict read, and keeps the bytes.
  if constexpr (load != nullptr) {
    auto loaded = load(store, id);
    require(loaded.ok() == journal::from_canonical<T>(bytes, load_style).ok(),
            "the typed load and the strict read disagree");
    if (loaded.ok()) {
      auto again = journal::to_canonical(loaded.value());
      require(again.ok() && again.value() == bytes, "a loaded record encodes to other bytes");
    }
  }

  // 3. The round trip of whatever the decode alone makes of canonical bytes.
  if (!codec::check_canonical(bytes).ok()) return;
  for (ReadStyle style : kStyles) {
    size_t consumed = 0;
    auto value = journal::decode_typed<T>(bytes, style, &consumed);
    if (!value.ok()) continue;
    require(consumed <= bytes.size(), "the decode read past its input");
    auto encoded = journal::to_canonical(value.value());
    require(encoded.ok(), "a decoded record does not encode");
    require(codec::check_canonical(encoded.value()).ok(), "a record encodes to uncanonical bytes");
    auto back = journal::from_canonical<T>(encoded.value(), style);
    require(back.ok(), "a record's encoding does not read back");
    auto twice = journal::to_canonical(back.value());
    require(twice.ok() && twice.value() == encoded.value(),
            "a record's encoding reads back to another record");
  }
}

// Events have the frame's own reader, which ends in the round-trip comparison.
void check_event(Blocks& store, const ContentId& id, std::string_view bytes) {
  auto read = frame::event_node_from_canonical(bytes);
  auto loaded = journal::decode_canonical_event(store, id);
  require(loaded.ok() == read.ok(), "the event load and the event reader disagree");
  if (read.ok()) {
    require(frame::to_canonical_node(read.value()) == bytes, "an event encodes to other bytes");
  }
}

void check_submission_reader(Blocks&, const ContentId&, std::string_view bytes) {
  require(journal::decode_canonical_submission(bytes).ok() ==
              journal::from_canonical<journal::Submission>(bytes).ok(),
          "the submission reader and the strict read disagree");
}

using namespace journal;
using Check = void (*)(Blocks&, const ContentId&, std::string_view);
constexpr Check kKinds[] = {
    check_kind<JournalNode, load_journal_node, ReadStyle::Journal>,
    check_kind<frame::RootEvent, decode_canonical_root>,
    check_kind<frame::RawUnit, decode_canonical_derivation>,
    check_kind<frame::UnitNode, decode_canonical_packet>,
    check_kind<RetrievalNode, decode_canonical_receipt>,
    check_kind<Projection, decode_canonical_projection>,
    check_kind<Pins, decode_canonical_objective>,
    check_kind<RequestRecord, decode_canonical_request_record>,
    check_kind<Page, decode_canonical_page>,
    check_kind<Actor, decode_canonical_actor>,
    check_kind<CatalogPolicy, decode_canonical_budget>,
    check_kind<Queued, decode_canonical_queued>,
    check_kind<Catalog, decode_canonical_catalog>,
    check_kind<Decision, decode_canonical_decision>,
    // Read from bytes only: inside other records, or by their own reader.
    check_kind<Submission, nullptr>,
    check_kind<Proposal, nullptr>,
    check_kind<SessionConfig, nullptr>,
    check_submission_reader,
    check_event,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Blocks store;
  const ContentId id = store.plant(bytes);
  for (Check check : kKinds) check(store, id, bytes);
  return 0;
}
