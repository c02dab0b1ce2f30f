// Reading a file of a case directory (case.toml, python_surface.json). A set of cases may come from
// anyone, and what is read from a case file can be quoted back (a parse failure shows the line it
// failed on), so only a file that belongs to the case directory is read, and it is judged by the
// descriptor it is read from: a name checked first and opened after could be swapped in between.
#ifndef ZIRM_EVAL_INTERNAL_CASE_FILE_H_
#define ZIRM_EVAL_INTERNAL_CASE_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/os.h"
#include "eval/case_error.h"

namespace zirm::eval {

// The bytes of the file `name` (a single name) in the case directory `dir` ("": the working
// directory), at most `cap` of them. The directory is opened as it is named, links followed; the
// file is opened once, beneath it, by the kernel's confined lookup (openat2, RESOLVE_BENEATH), so
// a symbolic link is followed only while it stays inside the directory; where the kernel has no
// confined lookup, no link is followed at all. The file is read from that descriptor, and its
// bytes are given only when it is a regular file with no other name (a hard link may be a name of
// any file) whose name is still there once it has been read (/proc tells).
// Failures, none of which holds a byte of the file:
//   OutsideCase  "refusing to read '{dir/name}': it leads out of '{dir}'"   the lookup left dir
//                "refusing to read '{dir/name}': it has {n} hard links"
//                "refusing to read '{dir/name}': it was replaced while it was opened"
//                "refusing to read '{dir/name}': it is a symbolic link"     no confined lookup
//                "refusing to read '{dir/name}': {the system's text}"       /proc cannot tell
//   Unreadable   the system's text (dir or the file cannot be opened or read), or the reader's:
//                "refusing to read '{dir/name}': not a regular file", "file too large: ..."
// Paths in messages show invalid UTF-8 as U+FFFD.
CaseResult<std::string> read_case_file(Os& os, std::string_view dir, std::string_view name,
                                       uint64_t cap);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_INTERNAL_CASE_FILE_H_
