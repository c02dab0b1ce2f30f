#include "python/internal/awaitable.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace zirm::py {

// The Python side of one call. Its references are released, under the interpreter lock, by
// whichever comes first: the settler once it has posted the outcome, or the future's
// done-callback. It never touches Python in its destructor, which may run on the reactor thread.
struct Pending {
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
  inference::Runtime* runtime = nullptr;
  pid_t pid = 0;
  uint64_t op = 0;  // set by the calling thread before the future can be cancelled
  std::atomic<bool> cancelled{false};
  std::atomic<bool> claimed{false};

  // True for the first caller only, which then owns the references.
  bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
  void release() {
    Py_CLEAR(loop);
    Py_CLEAR(future);
    Py_CLEAR(context);
  }
};

namespace {

// The current exception as an instance, the error indicator cleared.
PyObject* take_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  if (value == nullptr) value = PyObject_CallFunction(PyExc_RuntimeError, "s", "outcome lost");
  return value;
}

// True when the future has been cancelled; false also when asking fails (the error cleared).
bool is_cancelled(PyObject* future) {
  PyObject* answer = PyObject_CallMethod(future, "cancelled", nullptr);
  if (answer == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool cancelled = answer == Py_True;
  Py_DECREF(answer);
  return cancelled;
}

// On the loop: completes the future unless it is done already (cancelled after the post).
// Arguments: the future, True for a value or False for an exception, and the value.
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return raise_type_error("complete takes 3 arguments");
  PyObject* done = PyObject_CallMethod(args[0], "done", nullptr);
  if (done == nullptr) return nullptr;
  const bool finished = done == Py_True;
  Py_DECREF(done);
  if (finished) Py_RETURN_NONE;
  return PyObject_CallMethod(args[0], args[1] == Py_True ? "set_result" : "set_exception", "O",
                             args[2]);
}
PyMethodDef complete_def = {"_complete",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete)),
                            METH_FASTCALL, nullptr};

constexpr char kPendingCapsule[] = "zirm_agent.inference.pending";

std::shared_ptr<Pending>& pending_of(PyObject* capsule) {
  return *static_cast<std::shared_ptr<Pending>*>(PyCapsule_GetPointer(capsule, kPendingCapsule));
}

// The future's done-callback: a cancelled future cancels its operation. Whoever comes first, this
// or the settler, releases the call's references, which breaks the cycle future -> callback ->
// call -> future.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  Pending& p = *pending_of(capsule);
  if (is_cancelled(future)) {
    p.cancelled.store(true, std::memory_order_release);
    // A forked child holds its parent's futures but not its runtime.
    if (p.op != 0 && p.pid == getpid()) p.runtime->cancel(p.op);
  }
  if (p.claim()) p.release();
  Py_RETURN_NONE;
}
PyMethodDef on_future_done_def = {"_on_future_done", &on_future_done, METH_O, nullptr};

// A new callable that holds `pending`.
PyObject* done_callback(const std::shared_ptr<Pending>& pending) {
  auto* held = new std::shared_ptr<Pending>(pending);
  PyObject* capsule =
      PyCapsule_New(held, kPendingCapsule, [](PyObject* c) { delete &pending_of(c); });
  if (capsule == nullptr) {
    delete held;
    return nullptr;
  }
  PyObject* callback = PyCFunction_New(&on_future_done_def, capsule);
  Py_DECREF(capsule);
  return callback;
}

}  // namespace

// The one thread that turns outcomes into Python values and posts them to their loops.
class Settler {
 public:
  Settler() : thread_([this] { run(); }) {}

  void enqueue(std::shared_ptr<Pending> pending, Converter convert) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(Item{std::move(pending), std::move(convert)});
    }
    cv_.notify_one();
  }

  // Stops and joins the thread; called without the interpreter lock (the thread needs it to end).
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // After stop(), under the interpreter lock: the outcomes never settled release their references.
  void drop_remaining() {
    std::deque<Item> left;
    {
      std::lock_guard<std::mutex> lock(mu_);
      left.swap(queue_);
    }
    for (Item& item : left) {
      if (item.pending->claim()) item.pending->release();
    }
  }

 private:
  struct Item {
    std::shared_ptr<Pending> pending;
    Converter convert;
  };

  void run() {
    // One thread state for the thread's life; the lock is held only while settling.
    PyGILState_STATE gil = PyGILState_Ensure();
    PyThreadState* state = PyEval_SaveThread();
    std::deque<Item> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        batch.swap(queue_);
      }
      PyEval_RestoreThread(state);
      for (Item& item : batch) settle(item);
      batch.clear();
      state = PyEval_SaveThread();
    }
    PyEval_RestoreThread(state);
    PyGILState_Release(gil);
  }

  static void settle(Item& item) {
    Pending& p = *item.pending;
    if (!p.claim()) return;  // the future was cancelled or completed elsewhere
    if (!is_cancelled(p.future)) post(p, item.convert);
    p.release();
  }

  static void post(Pending& p, const Converter& convert) {
    PyObject* value = convert();
    PyObject* ok = value != nullptr ? Py_True : Py_False;
    if (value == nullptr) value = take_exception();
    static PyObject* completion = PyCFunction_New(&complete_def, nullptr);
    PyObject* method = PyObject_GetAttrString(p.loop, "call_soon_threadsafe");
    PyObject* args = method != nullptr && completion != nullptr && value != nullptr
                         ? PyTuple_Pack(4, completion, p.future, ok, value)
                         : nullptr;
    PyObject* kwargs = args != nullptr ? Py_BuildValue("{s:O}", "context", p.context) : nullptr;
    PyObject* posted = kwargs != nullptr ? PyObject_Call(method, args, kwargs) : nullptr;
    // A loop closed before the call ended refuses the post: the outcome is dropped.
    if (posted == nullptr) PyErr_Clear();
    Py_XDECREF(posted);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(method);
    Py_XDECREF(value);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the members above exist
};

void Handoff::operator()(Converter convert) const {
  settler_->enqueue(pending_, std::move(convert));
}

bool Handoff::cancelled() const { return pending_->cancelled.load(std::memory_order_acquire); }

namespace {

// The bridge of this process, touched under the interpreter lock only. A forked child finds its
// parent's (whose threads did not follow it) and leaves it untouched: it starts its own.
struct Bridge {
  pid_t pid = 0;
  inference::Runtime* runtime = nullptr;
  Settler* settler = nullptr;
  bool shut_down = false;
};

Bridge& bridge() {
  static Bridge* current = nullptr;
  if (current == nullptr || current->pid != getpid())
    current = new Bridge{getpid()};  // never freed
  return *current;
}

// The atexit hook: stops the runtime (no `done` runs after it) and then the settler, joining
// both, before the interpreter finalises; calls made later are refused.
PyObject* at_exit(PyObject*, PyObject*) {
  Bridge& b = bridge();
  b.shut_down = true;
  inference::Runtime* runtime = std::exchange(b.runtime, nullptr);
  Settler* settler = std::exchange(b.settler, nullptr);
  Py_BEGIN_ALLOW_THREADS if (runtime != nullptr) runtime->shutdown();
  if (settler != nullptr) settler->stop();
  Py_END_ALLOW_THREADS if (settler != nullptr) settler->drop_remaining();
  Py_RETURN_NONE;
}
PyMethodDef at_exit_def = {"_stop_inference_runtime", &at_exit, METH_NOARGS, nullptr};

// Registers the exit hook once per process image (a forked child inherits both the registration
// and the interpreter's list of hooks).
bool register_exit_hook() {
  static bool registered = false;
  if (registered) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* hook = atexit != nullptr ? PyCFunction_New(&at_exit_def, nullptr) : nullptr;
  PyObject* done = hook != nullptr ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(hook);
  Py_XDECREF(atexit);
  if (done == nullptr) return false;
  Py_DECREF(done);
  registered = true;
  return true;
}

PyObject* running_loop() {
  static PyObject* get_running_loop = [] {
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    PyObject* f =
        asyncio != nullptr ? PyObject_GetAttrString(asyncio, "get_running_loop") : nullptr;
    Py_XDECREF(asyncio);
    return f;
  }();
  if (get_running_loop == nullptr) return nullptr;
  return PyObject_CallNoArgs(get_running_loop);
}

}  // namespace

PyObject* awaitable(std::string_view prefix,
                    const std::function<uint64_t(Handoff, inference::Runtime&)>& start) {
  PyObject* loop = running_loop();
  if (loop == nullptr) return nullptr;
  Bridge& b = bridge();
  if (b.shut_down) {
    Py_DECREF(loop);
    return raise_runtime_error(std::string(prefix) + "local inference runtime has shut down");
  }
  if (b.settler == nullptr) {
    // Never freed: a child may abandon it. One whose thread cannot start is not kept.
    try {
      b.settler = new Settler();
    } catch (const std::system_error& e) {
      Py_DECREF(loop);
      return raise_runtime_error(std::string(prefix) +
                                 inference::runtime_cannot_start(e.code().value()).display());
    }
  }
  auto pending = std::make_shared<Pending>();
  pending->loop = loop;
  pending->context = PyContext_CopyCurrent();
  pending->future =
      pending->context != nullptr ? PyObject_CallMethod(loop, "create_future", nullptr) : nullptr;
  PyObject* callback = pending->future != nullptr ? done_callback(pending) : nullptr;
  PyObject* added = callback != nullptr
                        ? PyObject_CallMethod(pending->future, "add_done_callback", "O", callback)
                        : nullptr;
  Py_XDECREF(callback);
  if (added == nullptr || !register_exit_hook()) {
    Py_XDECREF(added);
    if (pending->claim()) pending->release();
    return nullptr;
  }
  Py_DECREF(added);
  if (b.runtime == nullptr) b.runtime = &inference::Runtime::instance(real_os());
  pending->runtime = b.runtime;
  pending->pid = b.pid;
  PyObject* future = Py_NewRef(pending->future);
  pending->op = start(Handoff(pending, b.settler), *b.runtime);
  return future;
}

}  // namespace zirm::py
