// The one error value of the evaluation: what loading a case and copying a case's baseline tree
// report, each situation a kind of its own, with the whole message as its display text. Callers
// decide by the kind; the message is for people.
#ifndef ZIRM_EVAL_CASE_ERROR_H_
#define ZIRM_EVAL_CASE_ERROR_H_

#include <cstdint>
#include <string>

#include "common/result.h"

namespace zirm::eval {

struct CaseError {
  enum class Kind : uint8_t {
    // Loading a case (test_case.h).
    MissingCaseFile,   // "missing case.toml in {dir}"
    OutsideCase,       // "refusing to read '{dir/case.toml}': it leads out of '{dir}'", or
                       // "...': it has {n} hard links", "...': it was replaced while it was
                       // opened", "...': it is a symbolic link", "...': {the system's text}": the
                       // file may not be the case directory's own, and nothing of it is given
    Unreadable,        // case.toml cannot be read: the reader's own text (the system's, not a
                       // regular file, too large)
    NotUtf8,           // "stream did not contain valid UTF-8"
    Parse,             // "parse {dir/case.toml}: {framed report}"
    NoWorkspace,       // "case {name} declares no workspace fixture at {dir/workspace}"
    NoCasesDir,        // "cases dir does not exist: {cases_dir}"
    CasesDirUnlisted,  // the cases directory cannot be listed: the system's text
    // Copying a baseline tree (scratch_tree.h).
    TreeInaccessible,  // "Path \"{path}\" does not exist or you don't have access!" (the tree or
                       // an entry of it), "Path does not exist Or you don't have access!" for a
                       // tree whose path is not UTF-8
    TreeNotDirectory,  // "Path \"{path}\" is not a directory!", "Path is not a directory!" for a
                       // path that is not UTF-8
    TreePathNotUtf8,   // "Invalid path": the tree or an entry below it is named by invalid UTF-8
    EntryNotFile,      // "Path \"{path}\" is not a file!": a FIFO, socket or device, or a file
                       // that stopped being a regular file while it was copied
    CopyFailed,        // a call of the copy failed: the system's text
  };
  Kind kind;
  std::string message;

  const std::string& display() const { return message; }
};

template <class T>
using CaseResult = Result<T, CaseError>;
using CaseStatus = Status<CaseError>;

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_CASE_ERROR_H_
