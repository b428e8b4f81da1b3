// What the logger tests share: sample words, and a window that records what
// the threads post to it.
#pragma once

#include "logger/Messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loggertest {

// A valid sample word: channel tag, signed count, range index 1.
constexpr uint32_t Sample(uint32_t Tag, int Count) {
  return Tag << 20 | 1u << 16 | static_cast<uint16_t>(Count);
}
constexpr uint32_t Invalid(uint32_t Low31) { return 0x80000000u | Low31; }

inline std::vector<uint8_t> Bytes(const std::vector<uint32_t>& Words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : Words) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(w >> shift));
  }
  return bytes;
}

// The form's window as the threads see it: records every message in the
// order posted, from any thread, and takes over the posted strings. Refuses
// every post while Refuse is set, as a window that is gone does.
class RecordingTarget : public logger::TMessageTarget {
 public:
  struct Message {
    uint32_t Msg;
    intptr_t Depth;    // WM_QUEUEDEPTH
    std::string Line;  // WM_LOGLINE
    std::thread::id Poster;
  };

  bool Post(uint32_t Msg, intptr_t LParam) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Refuse) return false;
    Message m{Msg, 0, {}, std::this_thread::get_id()};
    if (Msg == logger::WM_LOGLINE) {
      auto* line = reinterpret_cast<std::string*>(LParam);
      m.Line = *line;
      delete line;
    } else {
      m.Depth = LParam;
    }
    messages_.push_back(m);
    changed_.notify_all();
    return true;
  }

  std::vector<Message> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<intptr_t> Depths() const {
    std::vector<intptr_t> depths;
    for (const Message& m : Messages()) {
      if (m.Msg == logger::WM_QUEUEDEPTH) depths.push_back(m.Depth);
    }
    return depths;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const Message& m : Messages()) {
      if (m.Msg == logger::WM_LOGLINE) lines.push_back(m.Line);
    }
    return lines;
  }
  // Blocks until Count messages have been posted; false when they have not
  // come within the watchdog's time (a thread that never posts), so that the
  // test fails instead of hanging.
  [[nodiscard]] bool WaitForCount(size_t Count) const {
    return WaitUntil([&] { return messages_.size() >= Count; });
  }

  // Blocks until a line has been posted; false as WaitForCount.
  [[nodiscard]] bool WaitForLine() const {
    return WaitUntil([&] {
      for (const Message& m : messages_) {
        if (m.Msg == logger::WM_LOGLINE) return true;
      }
      return false;
    });
  }

  bool Refuse = false;

 private:
  // A watchdog, far beyond what the posts take on a loaded machine.
  static constexpr std::chrono::seconds Watchdog{20};

  template <typename Condition>
  bool WaitUntil(Condition Posted) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, Watchdog, Posted);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;
};

}  // namespace loggertest
