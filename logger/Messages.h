// The two private window messages by which a run's threads report to the
// form, and the target they post them through.
#pragma once

#include <cstdint>
#include <string>

namespace logger {

// LParam: the number of buffers in the log queue after the change.
constexpr uint32_t WM_QUEUEDEPTH = 0x498;
// LParam: the address of a std::string allocated with new by the poster;
// the form writes it to its log and deletes it.
constexpr uint32_t WM_LOGLINE = 0x499;

// The form's window, whichever toolkit shows it. Post may be called from any
// thread and queues the message (WParam 0) for the window thread. It returns
// false when nothing was queued: the poster then still owns what LParam
// points at.
class TMessageTarget {
 public:
  virtual bool Post(uint32_t Msg, intptr_t LParam) = 0;

 protected:
  ~TMessageTarget() = default;
};

// The log line of a step that failed: "Error N <Doing>.".
inline std::string ErrorLine(uint32_t Error, const char* Doing) {
  return "Error " + std::to_string(Error) + " " + Doing + ".";
}

// Posts a copy of Text as WM_LOGLINE; the copy is dropped again when there
// is no window or the post fails.
inline void PostLogLine(TMessageTarget* Wnd, const std::string& Text) {
  if (Wnd == nullptr) return;
  auto* line = new std::string(Text);
  if (!Wnd->Post(WM_LOGLINE, reinterpret_cast<intptr_t>(line))) delete line;
}

}  // namespace logger
