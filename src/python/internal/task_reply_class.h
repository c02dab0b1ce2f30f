// The one TaskReply class of the process: every submodule that hands out or accepts ACP replies
// (acp_worker, and eval's evaluation context) reaches the same class object through this, and
// whichever asks first creates it with the one definition in acp_worker_module.cc.
#ifndef ZIRM_PYTHON_INTERNAL_TASK_REPLY_CLASS_H_
#define ZIRM_PYTHON_INTERNAL_TASK_REPLY_CLASS_H_

#include "acp/task_reply.h"
#include "python/internal/call.h"

namespace zirm::py {

BoxedClass& declared_class(Kind<acp::TaskReply>);

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_INTERNAL_TASK_REPLY_CLASS_H_
