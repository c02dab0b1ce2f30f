/*
 * Maps an execution class to a tool-return kind and builds Merkle nodes: a retrieval receipt whose
 * parents are its pointer and its part events, and a journal node chained to the previous head.
 */
#include "journal/records.h"

namespace zirm::journal {

ToolReturnKind return_kind_of(ExecutionClass execution) {
  switch (execution) {
    case ExecutionClass::Failed:
    case ExecutionClass::TimedOut:
      return ToolReturnKind::Failed;
    // Passed, Denied and Unavailable all land here as observed returns.
    default:
      return ToolReturnKind::Observed;
  }
}

CidSet retrieval_parents(const RetrievalBody& body) {
  std::vector<ContentId> parents;
  // Room for the pointer plus one entry per part; make_cid_set then forms the parent set.
  parents.reserve(body.parts.size() + 1);
  parents.push_back(body.pointer);
  for (const RetrievalPart& part : body.parts) parents.push_back(part.event);
  return frame::make_cid_set(std::move(parents));
}

RetrievalNode make_retrieval_node(RetrievalBody body) {
  CidSet parents = retrieval_parents(body);
  return RetrievalNode{std::move(body), std::move(parents)};
}

JournalNode make_journal_node(JournalRecord record, const std::optional<ContentId>& head) {
  JournalNode node{std::move(record), {}};
  // With no head this is a run's first node and has no parents; otherwise the prior head is the
  // only parent.
  if (head.has_value()) node.parents.push_back(*head);
  return node;
}

}  // namespace zirm::journal
