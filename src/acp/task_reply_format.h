// The JSON wire form of a TaskReply, written and read from one field table per record.
//
// Writing: one compact object, keys in field order, an optional member left out when it holds
// nothing (and `hallucinations` when 0), `cost_usd` as the shortest decimal that reads back the
// same (plain for decimal exponents -5 to 15, else "1e+16" / "1e-6"), or null when it is not
// finite. Texts escape only what JSON requires (control bytes as \b \t \n \f \r or \u00xx).
//
// Reading: each record from an object or from an array of its fields in order; unknown keys are
// skipped with their values at any depth of nesting, without recursion; a field given twice, a
// required field missing, and every value of the wrong type or range fail with the reader's
// message and its line and column. Values are kept exactly as received (empty_diff is not
// recomputed). Nothing is kept on failure.
#ifndef ZIRM_ACP_TASK_REPLY_FORMAT_H_
#define ZIRM_ACP_TASK_REPLY_FORMAT_H_

#include <span>
#include <string>
#include <string_view>

#include "acp/task_reply.h"
#include "common/result.h"
#include "json/record.h"

namespace zirm::acp {

std::string to_json(const TaskReply& reply);
// The field rows of the reply's wire form, which also give its Python attributes.
std::span<const json::Field> task_reply_rows();
// Fails with "decode: {message} at line {l} column {c}". With Utf8::Known the caller vouches that
// `text` is valid UTF-8 and its strings are not checked again.
Result<TaskReply, AcpError> from_json(std::string_view text, json::Utf8 utf8 = json::Utf8::Check);

}  // namespace zirm::acp

#endif  // ZIRM_ACP_TASK_REPLY_FORMAT_H_
