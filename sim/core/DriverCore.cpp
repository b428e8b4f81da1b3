/*
 * Out-of-line parts of the driver core: delivering completions gathered under the lock, finding
 * and checking a code's buffer rules, parking and releasing held threads, and the plug state.
 * Deliver runs after the driver's lock is released; the rest runs under it.
 */
#include "sim/core/DriverCore.h"

namespace sim::detail {

// Empties the list after completing each entry, so the caller's Completions can be reused.
void Deliver(Completions& done) {
  for (Completion& c : done) c.request->Complete(c.success, c.error, c.bytes);
  done.clear();
}

const RequestRule* FindRule(std::span<const RequestRule> rules, DWORD code) {
  for (const RequestRule& rule : rules)
    if (rule.code == code) return &rule;
  return nullptr;
}

namespace {

void CheckBytes(const char* which, const Bytes& rule, size_t size, RuleCheck& check) {
  const bool ok = rule.kind == Bytes::Kind::Any || (rule.kind == Bytes::Kind::Exactly && size == rule.count) ||
                  (rule.kind == Bytes::Kind::AtLeast && size >= rule.count);
  check.Expect(
      ok, [&] { return std::string(which) + " of " + std::to_string(size) + " bytes, expected " + rule.expected; },
      rule.error);
}

}  // namespace

void CheckSizes(const RequestRule& rule, const winsim::IoRequest& request, RuleCheck& check) {
  CheckBytes("input", rule.input, request.Input().size(), check);
  CheckBytes("output", rule.output, request.OutputSize(), check);
  if (rule.needsOverlapped) check.Expect(request.HasOverlapped(), [] { return std::string("no OVERLAPPED record"); });
}

void HeldRequests::Hold(std::unique_lock<winsim::Mutex>& lock) {
  ++held_;
  changed_.notify_all();
  // Waits for the generation to change rather than for held_ to reach zero, so one release wakes
  // every thread held before it, even if others are held afterwards.
  const uint64_t generation = releaseGeneration_;
  changed_.wait(lock, [&] { return releaseGeneration_ != generation; });
}

size_t HeldRequests::ReleaseAll() {
  const size_t count = held_;
  held_ = 0;
  ++releaseGeneration_;
  changed_.notify_all();
  return count;
}

DWORD PlugState::Open(winsim::FileId file) {
  // A removed device answers ERROR_FILE_NOT_FOUND even while opens are set to fail.
  if (removed_) return ERROR_FILE_NOT_FOUND;
  if (openFails_) return ERROR_ACCESS_DENIED;
  openFiles_.insert(file);
  ++opens_;
  return 0;
}

void PlugState::Close(winsim::FileId file) {
  openFiles_.erase(file);
  deadFiles_.erase(file);
}

void PlugState::Unplug() {
  removed_ = true;
  // Replug leaves deadFiles_ as it is, so these handles stay dead until closed.
  deadFiles_.insert(openFiles_.begin(), openFiles_.end());
}

bool PlugState::Replug() {
  if (!removed_) return false;
  removed_ = false;
  return true;
}

}  // namespace sim::detail
