#include "LogThread.h"

namespace logger {
namespace {

TLocalTime LocalTimeNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

// Spares kept for the reader: as many as it has reads in flight and one to
// hand on; a writer that caught up after a backlog frees the rest.
constexpr size_t kSpareBuffers = 5;

}  // namespace

TLogThread::TLogThread(TLogFormat Format, TMessageTarget* Wnd) : Format_(Format), Wnd_(Wnd), Clock_(LocalTimeNow) {}

DWORD TLogThread::Finish() {
  if (!Finished_) {
    Finished_ = true;
    // The writer takes every buffer queued so far before it sees the end.
    {
      std::lock_guard<winsim::Mutex> lock(QueueLock_);
      Ended_ = true;
    }
    QueueChanged_.notify_one();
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
  for (void* spare : Spares_) LocalFree(spare);
  Spares_.clear();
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
  bool writerWaits;
  {
    std::unique_lock<winsim::Mutex> lock(QueueLock_);
    try {
      Queue_.push_back(Buffer);
    } catch (...) {
      lock.unlock();
      LocalFree(Buffer.Data);
      throw;
    }
    depth = Queue_.size();
    // Only a writer that found the queue empty waits for this buffer.
    writerWaits = depth == 1;
  }
  PostDepth(depth);
  if (writerWaits) QueueChanged_.notify_one();
}

void* TLogThread::TakeSpare() {
  std::lock_guard<winsim::Mutex> lock(QueueLock_);
  if (Spares_.empty()) return nullptr;
  void* spare = Spares_.back();
  Spares_.pop_back();
  return spare;
}

bool TLogThread::Dequeue(TDmaBuffer& Buffer) {
  size_t depth;
  {
    std::unique_lock<winsim::Mutex> lock(QueueLock_);
    QueueChanged_.wait(lock, [this] { return !Queue_.empty() || Ended_; });
    if (Queue_.empty()) return false;
    Buffer = Queue_.front();
    Queue_.pop_front();
    depth = Queue_.size();
  }
  PostDepth(depth);
  return true;
}

void TLogThread::Recycle(void* Data) {
  if (Data == nullptr) return;
  {
    std::lock_guard<winsim::Mutex> lock(QueueLock_);
    if (Spares_.size() < kSpareBuffers) {
      try {
        Spares_.push_back(Data);
        return;
      } catch (...) {
        // No room to keep it: it is freed instead.
      }
    }
  }
  LocalFree(Data);
}

DWORD TLogThread::WriteError() const { return WriteError_.load(); }

void TLogThread::Execute() {
  TLogFormatter formatter(Format_);
  std::string content;
  TDmaBuffer taken;
  while (Dequeue(taken)) {
    // Done with, however its formatting ends; only then may the reader
    // fill it again.
    struct TTakenBuffer {
      TLogThread& Writer;
      void* Data;
      ~TTakenBuffer() { Writer.Recycle(Data); }
    } buffer{*this, taken.Data};
    // After a failed write the file no longer holds the run in order, so
    // nothing more is appended; the queue still drains.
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
