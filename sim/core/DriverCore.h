// What every simulated kernel-mode driver does the same way, whatever its
// hardware: the request log, armed faults, requests kept past the call that
// issued them, the plug state, and the buffer rules of its I/O control codes.
//
// A driver is a model of its hardware plus a thin class that owns one
// DriverCore and answers the RequestHandler hooks below. The core holds the
// driver's one lock: the hooks run under it, and so does everything the
// driver does to its model. Requests are completed outside it (Deliver),
// since a completion may wake a thread that calls straight back into the
// driver.
#pragma once

#include "platform/devices/Devices.h"
#include "platform/devices/Locks.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim::detail {

// A request the driver keeps, with the log entry it updates on completion
// and the byte count a ShortReply fault makes it report, whenever it
// completes.
struct Kept {
  winsim::IoRequestPtr request;
  size_t logIndex;
  std::optional<DWORD> shortBytes{};
};

struct Completion {
  winsim::IoRequestPtr request;
  bool success;
  DWORD error;
  DWORD bytes;
};
// Completions gathered under the driver's lock and delivered after it is
// released.
using Completions = std::vector<Completion>;
void Deliver(Completions& done);

// ---- buffer rules as data --------------------------------------------------------

// A rule on the size of one buffer of a request.
struct Bytes {
  enum class Kind : uint8_t { Any, Exactly, AtLeast };
  Kind kind = Kind::Any;
  DWORD count = 0;
  const char* expected = "";  // what a violation says was expected
  DWORD error = ERROR_INVALID_PARAMETER;
};
constexpr Bytes AnyBytes{};
constexpr Bytes NoBytes{Bytes::Kind::Exactly, 0, "none"};
constexpr Bytes Exactly(DWORD count, const char* expected) { return {Bytes::Kind::Exactly, count, expected}; }
// A buffer below its size is too small for the reply rather than malformed.
constexpr Bytes AtLeast(DWORD count, const char* expected, DWORD error = ERROR_INSUFFICIENT_BUFFER) {
  return {Bytes::Kind::AtLeast, count, expected, error};
}

// The rules of one I/O control code. What cannot be said by sizes (record
// fields, a size that follows the request's content or the hardware's state)
// the driver checks in RequestHandler::CheckRequest.
struct RequestRule {
  DWORD code;
  const char* name;
  Bytes input = AnyBytes;
  Bytes output = AnyBytes;
  bool needsOverlapped = false;  // a request that pends by nature needs a record
};

// Gathers the first rule a request breaks; the description is built only
// for that one, since the check runs on every request.
class RuleCheck {
 public:
  template <typename Describe>
  void Expect(bool ok, Describe&& describe, DWORD error = ERROR_INVALID_PARAMETER) {
    if (ok || broken_) return;
    broken_ = true;
    problem_ = describe();
    error_ = error;
  }
  bool Broken() const { return broken_; }
  const std::string& Problem() const { return problem_; }
  DWORD Error() const { return error_; }

 private:
  bool broken_ = false;
  std::string problem_;
  DWORD error_ = 0;
};

// The row of `code`, or null for a code the driver does not know.
const RequestRule* FindRule(std::span<const RequestRule> rules, DWORD code);
// Checks the row's sizes and record rule.
void CheckSizes(const RequestRule& rule, const winsim::IoRequest& request, RuleCheck& check);

// ---- plug state ------------------------------------------------------------------

// Which handles are open, and whether the device is there. Guarded by the
// driver's lock.
class PlugState {
 public:
  explicit PlugState(bool openFails) : openFails_(openFails) {}
  // CreateFile: 0, ERROR_FILE_NOT_FOUND while unplugged, ERROR_ACCESS_DENIED
  // while opens are set to fail.
  DWORD Open(winsim::FileId file);
  void Close(winsim::FileId file);
  // Files open now become dead: their requests fail from then on.
  void Unplug();
  // False when the device was plugged already.
  bool Replug();
  bool Plugged() const { return !removed_; }
  bool Gone(winsim::FileId file) const { return removed_ || deadFiles_.contains(file); }
  // The caller's handle was closed before the driver got to the request: the
  // device layer has ended it with ERROR_OPERATION_ABORTED, and carrying it
  // out now would change the hardware behind the caller's back.
  bool Aborted(const winsim::IoRequest& request) const {
    return !openFiles_.contains(request.File()) || request.Completed();
  }
  void SetOpenFails(bool fails) { openFails_ = fails; }
  size_t OpenHandles() const { return openFiles_.size(); }
  size_t OpensSoFar() const { return opens_; }

 private:
  bool openFails_;
  bool removed_ = false;
  size_t opens_ = 0;
  std::set<winsim::FileId> openFiles_;
  std::set<winsim::FileId> deadFiles_;  // opened before an unplug
};

// ---- the request log ----------------------------------------------------------------

// A ring of the latest entries. Entries are named by an absolute index that
// stays valid while the entry is in the ring, so a kept request finds its
// entry again when it completes, or learns that it has been pushed out.
template <typename Entry>
class RequestLog {
 public:
  explicit RequestLog(size_t depth) : depth_(depth) {}
  size_t Append(Entry entry) {
    const size_t index = base_ + entries_.size();
    entries_.push_back(std::move(entry));
    Trim();
    return index;
  }
  // The entry, or null once it has left the ring (pushed out or cleared).
  Entry* At(size_t index) {
    if (index < base_ || index - base_ >= entries_.size()) return nullptr;
    return &entries_[index - base_];
  }
  std::vector<Entry> Entries() const { return {entries_.begin(), entries_.end()}; }
  void Clear() {
    base_ += entries_.size();
    entries_.clear();
  }
  void SetDepth(size_t depth) {
    depth_ = depth;
    Trim();
  }
  size_t Depth() const { return depth_; }

 private:
  void Trim() {
    while (entries_.size() > depth_) {
      entries_.pop_front();
      ++base_;
    }
  }
  std::deque<Entry> entries_;
  size_t depth_;
  size_t base_ = 0;  // absolute index of entries_[0]
};

// ---- faults and held requests ----------------------------------------------------

// Armed faults, in the order they were added. FaultT has `code` and `nth`.
template <typename FaultT>
class FaultTable {
 public:
  void Add(const FaultT& fault) { faults_.push_back({fault}); }
  void Clear() { faults_.clear(); }
  // The first armed fault that fires for this request. `matches` says
  // whether a fault names it beyond its code; every fault that names it
  // counts it, so `nth` counts matching requests from 1 (0: every match).
  template <typename Matches>
  std::optional<FaultT> Match(const winsim::IoRequest& request, Matches&& matches) {
    for (Armed& armed : faults_) {
      const FaultT& f = armed.fault;
      if (f.code && *f.code != request.Code()) continue;
      if (!matches(f)) continue;
      ++armed.matches;
      if (f.nth == 0 || f.nth == armed.matches) return f;
    }
    return std::nullopt;
  }

 private:
  struct Armed {
    FaultT fault;
    unsigned matches = 0;
  };
  std::vector<Armed> faults_;
};

// Threads that a Hold fault keeps inside the driver. Guarded by the driver's
// lock; `changed` is the driver's condition, notified on every change.
class HeldRequests {
 public:
  explicit HeldRequests(winsim::ConditionVariable& changed) : changed_(changed) {}
  // Blocks the issuing thread until a release (or an unplug, which
  // releases everything).
  void Hold(std::unique_lock<winsim::Mutex>& lock);
  // Returns how many it released.
  size_t ReleaseAll();
  size_t Count() const { return held_; }

 private:
  winsim::ConditionVariable& changed_;
  size_t held_ = 0;
  uint64_t releaseGeneration_ = 0;
};

// ---- the core -----------------------------------------------------------------------

// What a driver adds to the common path of a request. Every hook runs under
// the core's lock.
template <typename FaultT>
class RequestHandler {
 public:
  // Rules of a known code beyond its row's sizes.
  virtual void CheckRequest(const RequestRule& rule, const winsim::IoRequest& request, RuleCheck& check) = 0;
  // Whether an armed fault names this request (its code is already matched).
  virtual bool FaultMatches(const FaultT& fault, const winsim::IoRequest& request) = 0;
  // Carries the request out: it completes (Finish) or joins a list of kept
  // requests. `fault` is one whose action only the driver knows.
  virtual void Execute(const Kept& kept, const std::optional<FaultT>& fault, Completions& done) = 0;
  // A close: ends the file's kept requests with ERROR_OPERATION_ABORTED.
  virtual void CancelFile(winsim::FileId file, Completions& done) = 0;
  // An unplug: ends every kept request with `error`.
  virtual void EndAll(DWORD error, Completions& done) = 0;
  // After each request: what the hardware raised meanwhile.
  virtual void AfterRequest(Completions&) {}

 protected:
  ~RequestHandler() = default;
};

// FaultT has `code`, `nth`, `action`, `error` and `bytes`, and its Action
// has Fail, Hold and ShortReply (and may have Pend); Entry has `success` and
// `error`.
template <typename Entry, typename FaultT>
class DriverCore {
 public:
  DriverCore(RequestHandler<FaultT>& handler, std::span<const RequestRule> rules, bool openFails, DWORD unplugError,
             size_t logDepth)
      : handler_(handler),
        rules_(rules),
        plug_(openFails),
        unplugError_(unplugError),
        held_(changed_),
        log_(logDepth) {}
  DriverCore(const DriverCore&) = delete;
  DriverCore& operator=(const DriverCore&) = delete;

  // The driver's one lock, and a condition that changes with kept and held
  // requests.
  winsim::Mutex& Lock() const { return mutex_; }
  void Notify() { changed_.notify_all(); }
  template <typename Predicate>
  void Await(std::unique_lock<winsim::Mutex>& lock, Predicate ready) const {
    changed_.wait(lock, ready);
  }

  // ---- the device layer's side

  DWORD Open(winsim::FileId file) {
    std::lock_guard lock(mutex_);
    return plug_.Open(file);
  }

  void Close(winsim::FileId file) {
    Completions done;
    {
      std::lock_guard lock(mutex_);
      plug_.Close(file);
      handler_.CancelFile(file, done);
      Cancel(pended_, file, done);
      Notify();
    }
    Deliver(done);
  }

  // One request through the common path: logged (`entry` as the driver
  // decoded it), refused for a dead handle, checked against the rules, then
  // faulted or carried out. Returns whether the driver keeps it.
  bool IoControl(const winsim::IoRequestPtr& request, Entry entry) {
    Completions done;
    {
      std::unique_lock lock(mutex_);
      entry.success = false;
      entry.error = ERROR_IO_PENDING;
      Kept kept{request, log_.Append(std::move(entry))};
      std::optional<FaultT> fault;
      if (plug_.Aborted(*request)) {
        Finish(kept, false, ERROR_OPERATION_ABORTED, 0, done);
      } else if (plug_.Gone(request->File())) {
        Finish(kept, false, unplugError_, 0, done);
      } else if (auto error = Violation(*request)) {
        Finish(kept, false, *error, 0, done);
      } else if (!(fault = MatchFault(*request))) {
        handler_.Execute(kept, std::nullopt, done);
      } else if (fault->action == FaultT::Action::Fail) {
        Finish(kept, false, fault->error, 0, done);
      } else if (IsPend(*fault)) {
        pended_.push_back(kept);
      } else if (fault->action == FaultT::Action::Hold) {
        held_.Hold(lock);
        if (plug_.Aborted(*request)) {
          Finish(kept, false, ERROR_OPERATION_ABORTED, 0, done);
        } else if (plug_.Gone(request->File())) {
          Finish(kept, false, unplugError_, 0, done);
        } else {
          handler_.Execute(kept, std::nullopt, done);
        }
      } else if (fault->action == FaultT::Action::ShortReply) {
        kept.shortBytes = fault->bytes;
        handler_.Execute(kept, std::nullopt, done);
      } else {
        handler_.Execute(kept, fault, done);
      }
      handler_.AfterRequest(done);
    }
    // Kept unless it is among the completions made while the request was in
    // the driver's hands.
    const bool keeps =
        std::none_of(done.begin(), done.end(), [&](const Completion& c) { return c.request == request; });
    Deliver(done);
    return keeps;
  }

  // ---- helpers for the driver, under the lock

  // Ends a request; a ShortReply fault's count replaces the bytes of a
  // success.
  void Finish(const Kept& kept, bool success, DWORD error, DWORD bytes, Completions& done) {
    bytes = Reported(kept, success, bytes);
    if (Entry* entry = log_.At(kept.logIndex)) {
      entry->success = success;
      entry->error = error;
    }
    done.push_back({kept.request, success, error, bytes});
  }
  // The byte count a request that ends with `bytes` reports.
  static DWORD Reported(const Kept& kept, bool success, DWORD bytes) {
    return success && kept.shortBytes ? *kept.shortBytes : bytes;
  }
  Entry* EntryOf(const Kept& kept) { return log_.At(kept.logIndex); }
  void CompleteAll(std::deque<Kept>& list, DWORD error, Completions& done) {
    for (const Kept& kept : list) Finish(kept, false, error, 0, done);
    list.clear();
  }
  void Cancel(std::deque<Kept>& list, winsim::FileId file, Completions& done) {
    std::erase_if(list, [&](const Kept& kept) {
      if (kept.request->File() != file) return false;
      Finish(kept, false, ERROR_OPERATION_ABORTED, 0, done);
      return true;
    });
  }
  void AddViolation(std::string text) { violations_.push_back(std::move(text)); }
  bool Plugged() const { return plug_.Plugged(); }

  // ---- the test's side: each takes the lock

  // Completes requests that a Pend fault left pending, oldest first.
  size_t CompletePending() {
    Completions done;
    size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      std::deque<Kept> pended;
      pended.swap(pended_);
      for (const Kept& kept : pended) {
        if (kept.request->Completed()) continue;
        handler_.Execute(kept, std::nullopt, done);
        ++count;
      }
    }
    Deliver(done);
    return count;
  }
  size_t ReleaseHeld() {
    std::lock_guard lock(mutex_);
    return held_.ReleaseAll();
  }
  size_t HeldCount() const {
    std::lock_guard lock(mutex_);
    return held_.Count();
  }
  void WaitForHeld(size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_.Count() >= count; });
  }
  void AddFault(const FaultT& fault) {
    std::lock_guard lock(mutex_);
    faults_.Add(fault);
  }
  void ClearFaults() {
    std::lock_guard lock(mutex_);
    faults_.Clear();
  }
  void SetOpenFails(bool fails) {
    std::lock_guard lock(mutex_);
    plug_.SetOpenFails(fails);
  }
  // Ends everything on the device with `error`, which every later request on
  // a handle opened before fails with too. Returns false when it was
  // unplugged already. The caller unregisters the path, outside the lock.
  bool Unplug(DWORD error) {
    Completions done;
    {
      std::lock_guard lock(mutex_);
      if (!plug_.Plugged()) return false;
      plug_.Unplug();
      unplugError_ = error;
      handler_.EndAll(error, done);
      CompleteAll(pended_, error, done);
      // Held requests wake, find the device gone and fail.
      held_.ReleaseAll();
    }
    Deliver(done);
    return true;
  }
  // Returns false when it was plugged already. The caller registers the
  // path again, outside the lock.
  bool Replug() {
    std::lock_guard lock(mutex_);
    return plug_.Replug();
  }
  bool IsPlugged() const {
    std::lock_guard lock(mutex_);
    return plug_.Plugged();
  }
  std::vector<Entry> Log() const {
    std::lock_guard lock(mutex_);
    return log_.Entries();
  }
  void ClearLog() {
    std::lock_guard lock(mutex_);
    log_.Clear();
  }
  void SetLogDepth(size_t depth) {
    std::lock_guard lock(mutex_);
    log_.SetDepth(depth);
  }
  size_t LogDepth() const {
    std::lock_guard lock(mutex_);
    return log_.Depth();
  }
  std::vector<std::string> ProtocolViolations() const {
    std::lock_guard lock(mutex_);
    return violations_;
  }
  size_t OpenHandles() const {
    std::lock_guard lock(mutex_);
    return plug_.OpenHandles();
  }
  size_t OpensSoFar() const {
    std::lock_guard lock(mutex_);
    return plug_.OpensSoFar();
  }

 private:
  static bool IsPend(const FaultT& fault) {
    if constexpr (requires { FaultT::Action::Pend; }) {
      return fault.action == FaultT::Action::Pend;
    } else {
      return false;
    }
  }

  // Returns the error of a request that breaks its code's rules, and records
  // the violation.
  std::optional<DWORD> Violation(const winsim::IoRequest& request) {
    const RequestRule* rule = FindRule(rules_, request.Code());
    if (rule == nullptr) {
      violations_.push_back("unknown I/O control code " + std::to_string(request.Code()));
      return ERROR_NOT_SUPPORTED;
    }
    RuleCheck check;
    CheckSizes(*rule, request, check);
    handler_.CheckRequest(*rule, request, check);
    if (!check.Broken()) return std::nullopt;
    violations_.push_back(std::string(rule->name) + ": " + check.Problem());
    return check.Error();
  }

  std::optional<FaultT> MatchFault(const winsim::IoRequest& request) {
    return faults_.Match(request, [&](const FaultT& f) { return handler_.FaultMatches(f, request); });
  }

  RequestHandler<FaultT>& handler_;
  const std::span<const RequestRule> rules_;
  mutable winsim::Mutex mutex_;
  mutable winsim::ConditionVariable changed_;
  PlugState plug_;
  DWORD unplugError_;
  std::deque<Kept> pended_;
  HeldRequests held_;
  FaultTable<FaultT> faults_;
  RequestLog<Entry> log_;
  std::vector<std::string> violations_;
};

}  // namespace sim::detail
