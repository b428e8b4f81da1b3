#include "logger/LogThread.h"

#include "platform/rtl/KernelObjects.h"

namespace logger {
namespace {

TLocalTime LocalTimeNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

// Frees the buffer the writer has taken, however its formatting ends.
struct TTakenBuffer {
  TDmaBuffer Buffer;
  ~TTakenBuffer() { LocalFree(Buffer.Data); }
};

}  // namespace

TLogThread::TLogThread(TLogFormat Format, TMessageTarget* Wnd) : Format_(Format), Wnd_(Wnd), Clock_(LocalTimeNow) {
  hQueueMutex = rtl::CreatedOrThrow(CreateMutexW(nullptr, FALSE, nullptr), "log queue mutex");
  try {
    hQueueSemaphore = rtl::CreatedOrThrow(CreateSemaphoreW(nullptr, 0, 0x0FFFFFFF, nullptr), "log queue semaphore");
  } catch (...) {
    CloseHandle(hQueueMutex);
    throw;
  }
}

DWORD TLogThread::Finish() {
  if (!Finished_) {
    Finished_ = true;
    // The end signal counts after every buffer queued so far, so the writer
    // takes them all before it sees it.
    ReleaseSemaphore(hQueueSemaphore, 1, nullptr);
    if (Started()) WaitFor();
  }
  return WriteError();
}

TLogThread::~TLogThread() {
  // The base destructor would wait only after this object's members are
  // gone; the writer still needs them.
  Finish();
  // Left by a writer that never started or ended early.
  for (TDmaBuffer& buffer : Queue_) LocalFree(buffer.Data);
  Queue_.clear();
  CloseHandle(hQueueSemaphore);
  CloseHandle(hQueueMutex);
  LogStream_.Close();
}

DWORD TLogThread::OpenLog(const std::string& Suffix) {
  const std::string name = LogFileName(Clock_(), Suffix, Format_);
  if (DWORD error = rtl::TFileStream::CreateEmpty(name)) return error;
  if (DWORD error = LogStream_.OpenForWriting(name)) return error;
  const std::string header = TLogFormatter(Format_).Header();
  return header.empty() ? 0 : LogStream_.Write(header.data(), header.size());
}

void TLogThread::Enqueue(TDmaBuffer Buffer) {
  size_t depth;
  {
    const rtl::TMutexHold hold(hQueueMutex);
    try {
      Queue_.push_back(Buffer);
    } catch (...) {
      LocalFree(Buffer.Data);
      throw;
    }
    depth = Queue_.size();
  }
  PostDepth(depth);
  // Only now: a writer woken by this count always finds the buffer.
  ReleaseSemaphore(hQueueSemaphore, 1, nullptr);
}

bool TLogThread::Dequeue(TDmaBuffer& Buffer) {
  if (WaitForSingleObject(hQueueSemaphore, INFINITE) != WAIT_OBJECT_0) return false;
  bool took;
  size_t depth = 0;
  {
    const rtl::TMutexHold hold(hQueueMutex);
    took = !Queue_.empty();
    if (took) {
      Buffer = Queue_.front();
      Queue_.pop_front();
      depth = Queue_.size();
    }
  }
  if (took) PostDepth(depth);
  return took;
}

DWORD TLogThread::WriteError() const { return WriteError_.load(); }

void TLogThread::Execute() {
  TLogFormatter formatter(Format_);
  std::string content;
  TDmaBuffer taken;
  while (Dequeue(taken)) {
    TTakenBuffer buffer{taken};
    // After a failed write the file no longer holds the run in order, so
    // nothing more is appended; the queue still drains and frees.
    if (taken.Data == nullptr || taken.Bytes == 0 || WriteError_.load() != 0) continue;
    const void* text = taken.Data;
    size_t size = taken.Bytes;
    // Raw content is the buffer itself: it is written from where it lies.
    if (Format_ != TLogFormat::Raw) {
      content.clear();
      formatter.Format(static_cast<const uint8_t*>(taken.Data), taken.Bytes, content);
      text = content.data();
      size = content.size();
    }
    if (size == 0) continue;
    if (DWORD error = LogStream_.Write(text, size)) ReportWriteError(error);
  }
}

void TLogThread::PostDepth(size_t Depth) {
  if (Wnd_ != nullptr) Wnd_->Post(WM_QUEUEDEPTH, static_cast<intptr_t>(Depth));
}

void TLogThread::ReportWriteError(DWORD Error) {
  WriteError_.store(Error);
  PostLogLine(Wnd_, ErrorLine(Error, "writing log file"));
}

}  // namespace logger
