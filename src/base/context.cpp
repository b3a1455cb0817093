/*
 * Builds contexts as an immutable chain of nodes, with the changing part, cancellation, kept in
 * shared CancelState objects. A value node reuses its parent's state, while WithCancel and
 * WithDeadline create a new one and register a callback on the state above. Cancelling marks a
 * state done under its mutex, then wakes waiters and runs the callbacks outside it, which carries
 * the signal down. One detached thread fires the deadlines and stores weak references, so an
 * abandoned context can be freed before its deadline.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace relay {

const Error ErrCanceled = errs::New("context canceled");
const Error ErrDeadlineExceeded = errs::New("context deadline exceeded");

namespace ctxdetail {

// Once the state is shared, m guards done, err, callbacks and timerId. done turns true once and
// never goes back, and err is set together with it. deadline is fixed while the context is being
// built, so it is read without the lock.
struct CancelState : std::enable_shared_from_this<CancelState> {
  mutable std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // Without this, a long-lived parent would collect the callbacks of children that no longer
  // exist.
  CancelRegistration parentReg;  // our callback on the parent; dropped with us
  // 0 means no timer is armed; the timer hands out ids from 1.
  uint64_t timerId = 0;

  void cancel(const Error& e);
  uint64_t add(std::function<void()> fn, bool& already);
  // Has no effect once cancel has swapped the callbacks out; a callback taken by then still runs.
  void remove(uint64_t id) {
    std::lock_guard lk(m);
    callbacks.erase(id);
  }
  ~CancelState();
};

// A typed key is told by its tag address and has an empty name; a text key has a null tag. Nodes
// that only carry or drop cancellation have hasValue false, and lookups skip them.
struct Node {
  std::shared_ptr<const Node> parent;  // value chain
  const void* tag = nullptr;
  std::string name;
  std::any value;
  bool hasValue = false;
  std::shared_ptr<CancelState> cancel;  // nearest cancellation; null when never cancelled
};

// One thread fires every deadline of the process. It starts with the first deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }

  uint64_t add(Context::Clock::time_point at, std::weak_ptr<CancelState> s) {
    std::lock_guard lk(m_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    uint64_t id = nextId_++;
    byTime_.emplace(std::make_pair(at, id), std::move(s));
    when_[id] = at;
    // The new deadline may be earlier than the one the thread sleeps on, so it must look again.
    cv_.notify_one();
    return id;
  }

  void remove(uint64_t id) {
    std::lock_guard lk(m_);
    auto it = when_.find(id);
    // The entry is gone if its deadline has already fired.
    if (it == when_.end()) return;
    byTime_.erase(std::make_pair(it->second, id));
    when_.erase(it);
  }

 private:
  void run() {
    std::unique_lock lk(m_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = byTime_.begin();
      auto at = first->first.first;
      if (Context::Clock::now() < at) {
        // The wait can end early, by a notify or spuriously, so the loop starts over and reads the
        // first entry afresh.
        cv_.wait_until(lk, at);
        continue;
      }
      auto state = first->second.lock();
      when_.erase(first->first.second);
      byTime_.erase(first);
      // The lock must be dropped before cancel, which may call remove on this timer and would
      // block on m_ for good.
      lk.unlock();
      if (state) state->cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t nextId_ = 1;
  // The id in the key keeps equal deadlines apart. when_ leads from an id back to its time, so
  // remove can build the key without a search.
  std::map<std::pair<Context::Clock::time_point, uint64_t>, std::weak_ptr<CancelState>> byTime_;
  std::map<uint64_t, Context::Clock::time_point> when_;
};

CancelState::~CancelState() {
  if (timerId) DeadlineTimer::instance().remove(timerId);
}

void CancelState::cancel(const Error& e) {
  std::map<uint64_t, std::function<void()>> fns;
  uint64_t timer = 0;
  {
    std::lock_guard lk(m);
    // The first reason wins: later calls stop here, so err does not change and the callbacks run
    // once.
    if (done) return;
    done = true;
    err = e;
    fns.swap(callbacks);
    timer = std::exchange(timerId, 0);
  }
  cv.notify_all();
  if (timer) DeadlineTimer::instance().remove(timer);
  // Runs without m held, since a child's callback locks this state again to read err. The map is
  // ordered by id, so callbacks run in the order they were registered.
  for (auto& [id, fn] : fns) fn();
}

uint64_t CancelState::add(std::function<void()> fn, bool& already) {
  std::lock_guard lk(m);
  if (done) {
    already = true;
    return 0;
  }
  uint64_t id = nextId++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

}  // namespace ctxdetail

using ctxdetail::CancelState;
using ctxdetail::Node;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // Unregisters the callback held so far before taking over the other one.
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->remove(id_);
  id_ = 0;
  state_.reset();
}

const CancelState* Context::state() const { return node_ ? node_->cancel.get() : nullptr; }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  auto* s = state();
  if (!s) return std::nullopt;
  return s->deadline;  // fixed at creation
}

bool Context::Done() const {
  auto* s = state();
  if (!s) return false;
  std::lock_guard lk(s->m);
  return s->done;
}

Error Context::Err() const {
  auto* s = state();
  if (!s) return {};
  std::lock_guard lk(s->m);
  return s->err;
}

bool Context::WaitFor(std::chrono::nanoseconds bound) const {
  auto* s = state();
  if (!s) {
    // With no cancellation state nothing can end the wait early, so it lasts the full bound.
    if (bound > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(bound);
    return false;
  }
  auto* ms = const_cast<CancelState*>(s);
  std::unique_lock lk(ms->m);
  return ms->cv.wait_for(lk, bound, [&] { return ms->done; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!node_ || !node_->cancel) return {};
  bool already = false;
  uint64_t id = node_->cancel->add(fn, already);
  if (already) {
    // add has released the lock by now, so fn may query this context. It was passed to add as a
    // copy and is still intact here.
    fn();
    return {};
  }
  return CancelRegistration(node_->cancel, id);
}

// Walks from the newest node upwards, so a value set later hides an older one under the same key.
const std::any* Context::find(const void* tag, std::string_view name) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (!n->hasValue) continue;
    if (tag ? n->tag == tag : (n->tag == nullptr && n->name == name)) return &n->value;
  }
  return nullptr;
}

Context Context::withAny(const void* tag, std::string name, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->tag = tag;
  n->name = std::move(name);
  n->value = std::move(value);
  n->hasValue = true;
  // Sharing the state makes a value node end with its parent without any registration.
  n->cancel = node_ ? node_->cancel : nullptr;
  return Context(std::move(n));
}

namespace {

std::shared_ptr<CancelState> newChildState(const Context& parent, const std::shared_ptr<const Node>& pnode) {
  auto s = std::make_shared<CancelState>();
  if (pnode && pnode->cancel) {
    auto& ps = pnode->cancel;
    // Only the time is inherited; the parent's timer ends the child through the callback.
    s->deadline = ps->deadline;
    std::weak_ptr<CancelState> weak = s;
    // The callback is stored inside the parent's state, so a strong reference here would form a
    // cycle and leak it.
    std::weak_ptr<CancelState> pweak = ps;
    bool already = false;
    uint64_t id = ps->add(
        [weak, pweak] {
          auto child = weak.lock();
          auto p = pweak.lock();
          if (child && p) {
            Error e;
            {
              std::lock_guard lk(p->m);
              e = p->err;
            }
            child->cancel(e);
          }
        },
        already);
    if (already) {
      // No lock needed: the parent refused the callback, so no other thread knows this state yet.
      s->done = true;
      s->err = parent.Err();
    } else {
      s->parentReg = CancelRegistration(ps, id);
    }
  }
  return s;
}

}  // namespace

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->cancel = newChildState(parent, parent.node_);
  std::weak_ptr<CancelState> weak = n->cancel;
  return {Context(std::move(n)), [weak] {
            if (auto s = weak.lock()) s->cancel(ErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->cancel = newChildState(parent, parent.node_);
  auto& s = n->cancel;
  // An equal or earlier inherited deadline stands and no timer is armed: 1 h under a parent with
  // 50 ms left keeps the 50 ms.
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    if (Context::Clock::now() >= deadline) {
      s->cancel(ErrDeadlineExceeded);
    } else {
      uint64_t id = ctxdetail::DeadlineTimer::instance().add(deadline, s);
      std::lock_guard lk(s->m);
      // The parent or the timer may have cancelled the state since add. That cancel saw timerId 0
      // and could not drop the entry, so it is dropped here.
      if (!s->done) {
        s->timerId = id;
      } else {
        ctxdetail::DeadlineTimer::instance().remove(id);
      }
    }
  }
  std::weak_ptr<CancelState> weak = s;
  return {Context(std::move(n)), [weak] {
            if (auto st = weak.lock()) st->cancel(ErrCanceled);
          }};
}

// cancel stays null, which cuts off signal and deadline, while the parent link keeps the values
// reachable.
Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  return Context(std::move(n));
}

// Works on a copy, so the given context keeps its own list. A repeated key is appended, not
// replaced.
Context AppendOutgoingMetadata(const Context& ctx, const Metadata& pairs) {
  Metadata md;
  if (auto* cur = OutgoingMetadata(ctx)) md = *cur;
  md.insert(md.end(), pairs.begin(), pairs.end());
  return ctx.WithValue<OutgoingMetadataKey>(std::move(md));
}

}  // namespace relay
