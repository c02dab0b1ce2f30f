/*
 * Returns the cases directory inside the build-defined source directory, which compiling requires.
 */
#include "eval/test_case.h"

#ifndef ZIRM_EVAL_SOURCE_DIR
#error "the build names the evaluation library's source directory"
#endif

namespace zirm::eval {

std::string default_cases_dir() { return ZIRM_EVAL_SOURCE_DIR "/cases"; }

}  // namespace zirm::eval
