#include "AnalogDriver.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim::detail {

namespace {

// Returns nullptr for an unknown code. Violation reaches its CodeName call only through one of the
// ten named cases, because the default case returns first, so the string it builds always gets a
// name.
const char* CodeName(DWORD code) {
  switch (code) {
    case IoctlGetDeviceID:
      return "GetDeviceID";
    case IoctlQueryBARBase:
      return "QueryBARBase";
    case IoctlWaitForIRQ:
      return "WaitForIRQ";
    case IoctlAbortIRQWait:
      return "AbortIRQWait";
    case IoctlPollForIRQ:
      return "PollForIRQ";
    case IoctlReadRegister:
      return "ReadRegister";
    case IoctlReadRegisterBlock:
      return "ReadRegisterBlock";
    case IoctlWriteRegister:
      return "WriteRegister";
    case IoctlDMAPiongControl:
      return "DMAPiongControl";
    case IoctlDMAPiongIn:
      return "DMAPiongIn";
    default:
      return nullptr;
  }
}

bool IsRegisterCode(DWORD code) {
  return code == IoctlReadRegister || code == IoctlReadRegisterBlock || code == IoctlWriteRegister;
}

// The top byte is cast before shifting because p[3] promotes to int, and shifting a byte of 0x80
// or more by 24 would overflow int. Example: bytes 01 02 03 04 give 0x04030201.
uint32_t GetLE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Writes the low `bytes` bytes, least significant first. Example: 0x1234 with bytes 2 writes 34
// 12.
void PutLE(uint8_t* p, uint32_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// An unknown device and map pair falls back to the Qel16 layout. model_ is built from layout_, so
// layout_ must already hold its value when model_ is constructed.
AnalogDriver::AnalogDriver(const AnalogBoardConfig& config)
    : config_(config),
      layout_(LayoutOf(config.deviceId, config.registerMapId).value_or(RegisterLayout::Qel16)),
      model_(config, layout_),
      openFails_(config.openFails) {}

// ---- the stand-in's side ------------------------------------------------------

DWORD AnalogDriver::Open(winsim::FileId file, DWORD) {
  std::lock_guard lock(mutex_);
  // Removal is checked before openFails_, so an unplugged board reports ERROR_FILE_NOT_FOUND even
  // while opens are set to fail. A return of 0 means the open succeeded.
  if (removed_) return ERROR_FILE_NOT_FOUND;
  if (openFails_) return ERROR_ACCESS_DENIED;
  openFiles_.insert(file);
  return 0;
}

// The aborted requests are delivered after the lock is released, like every other completion.
void AnalogDriver::Close(winsim::FileId file) {
  Completions done;
  {
    std::lock_guard lock(mutex_);
    openFiles_.erase(file);
    deadFiles_.erase(file);
    // A close cancels the file's kept requests: they end as cancelled.
    Cancel(irqWaits_, file, done);
    Cancel(dmaReads_, file, done);
    Cancel(pended_, file, done);
  }
  Deliver(done);
}

bool AnalogDriver::IoControl(const winsim::IoRequestPtr& request) {
  Completions done;
  {
    std::unique_lock lock(mutex_);
    const std::optional<Record> record = DecodeRecord(*request);
    RequestLogEntry entry;
    entry.code = request->Code();
    if (record) {
      entry.hasRecord = true;
      entry.offset = record->offset;
      entry.width = record->width;
      entry.data = record->data;
    }
    entry.success = false;
    entry.error = ERROR_IO_PENDING;
    entry.threadId = request->ThreadId();
    entry.threadPriority = request->ThreadPriority();
    Kept kept{request, AppendLog(std::move(entry))};

    std::optional<Fault> fault;
    // The checks run in this order: abort, removal, buffer rules, faults. A malformed request
    // therefore never reaches MatchFault and never advances any fault's match count.
    if (Aborted(*request)) {
      Finish(kept, false, ERROR_OPERATION_ABORTED, 0, done);
    } else if (Gone(request->File())) {
      Finish(kept, false, ERROR_DEVICE_REMOVED, 0, done);
    } else if (auto error = Violation(*request, record)) {
      Finish(kept, false, *error, 0, done);
    } else if (!(fault = MatchFault(*request, record))) {
      Execute(kept, std::nullopt, done);
    } else {
      switch (fault->action) {
        case Fault::Action::Fail:
          Finish(kept, false, fault->error, 0, done);
          break;
        case Fault::Action::Pend:
          pended_.push_back(kept);
          break;
        // held_ is raised and waiters are notified so that WaitForHeld can return. The wait
        // releases mutex_ until ReleaseHeld or Remove bumps releaseGeneration_. After waking, the
        // request is checked again for abort and removal, because either may have happened while
        // it was held.
        case Fault::Action::Hold: {
          ++held_;
          heldChanged_.notify_all();
          const uint64_t generation = releaseGeneration_;
          heldChanged_.wait(lock, [&] { return releaseGeneration_ != generation; });
          if (Aborted(*request)) {
            Finish(kept, false, ERROR_OPERATION_ABORTED, 0, done);
          } else if (Gone(request->File())) {
            Finish(kept, false, ERROR_DEVICE_REMOVED, 0, done);
          } else {
            Execute(kept, std::nullopt, done);
          }
          break;
        }
        case Fault::Action::ShortReply:
          // shortBytes replaces the byte count only when the request succeeds; see Finish.
          kept.shortBytes = fault->bytes;
          Execute(kept, std::nullopt, done);
          break;
        case Fault::Action::ValueOverride:
          Execute(kept, fault, done);
          break;
      }
    }
    // Executing a request may make the model count interrupts or start running, and AfterModel
    // turns those into completions and a stepper wake-up.
    AfterModel(done);
  }
  // Kept unless it is among the completions made while the request was in
  // the driver's hands.
  const bool keeps = std::none_of(done.begin(), done.end(), [&](const Completion& c) { return c.request == request; });
  Deliver(done);
  return keeps;
}

// ---- requests ------------------------------------------------------------------

std::optional<AnalogDriver::Record> AnalogDriver::DecodeRecord(const winsim::IoRequest& request) {
  const auto& in = request.Input();
  if (!IsRegisterCode(request.Code()) || in.size() != 8) return std::nullopt;
  return Record{static_cast<uint16_t>(in[0] | in[1] << 8), in[2], in[3], GetLE32(&in[4])};
}

// This must run without mutex_ held. It empties the list so the caller can reuse it.
void AnalogDriver::Deliver(Completions& done) {
  for (auto& c : done) c.request->Complete(c.success, c.error, c.bytes);
  done.clear();
}

// The returned index is absolute, so it stays meaningful after older entries are trimmed and
// logBase_ advances. With a depth of 0, the entry is dropped at once and the index it returns
// never resolves.
size_t AnalogDriver::AppendLog(RequestLogEntry entry) {
  const size_t index = logBase_ + log_.size();
  log_.push_back(std::move(entry));
  TrimLog();
  return index;
}

void AnalogDriver::TrimLog() {
  while (log_.size() > logDepth_) {
    log_.pop_front();
    ++logBase_;
  }
}

// Example: logBase_ 10 and five entries; index 12 resolves to log_[2], while 9 and 15 return
// nullptr.
RequestLogEntry* AnalogDriver::Entry(const Kept& kept) {
  // Indices below logBase_ belong to entries that have left the ring.
  if (kept.logIndex < logBase_ || kept.logIndex - logBase_ >= log_.size()) return nullptr;
  return &log_[kept.logIndex - logBase_];
}

// The log entry is updated only while it is still in the ring. The completion itself is always
// queued.
void AnalogDriver::Finish(const Kept& kept, bool success, DWORD error, DWORD bytes, Completions& done) {
  if (success && kept.shortBytes) bytes = *kept.shortBytes;
  if (auto* entry = Entry(kept)) {
    entry->success = success;
    entry->error = error;
  }
  done.push_back({kept.request, success, error, bytes});
}

// Returns the error to fail with, or nullopt. Only the first broken rule is described and recorded
// in violations_, with its error. An output buffer that is too small yields
// ERROR_INSUFFICIENT_BUFFER; other breaches yield ERROR_INVALID_PARAMETER. An unknown code is
// recorded directly and yields ERROR_NOT_SUPPORTED.
std::optional<DWORD> AnalogDriver::Violation(const winsim::IoRequest& request, const std::optional<Record>& record) {
  const DWORD code = request.Code();
  const size_t in = request.Input().size();
  const DWORD out = request.OutputSize();
  std::string problem;
  DWORD error = ERROR_INVALID_PARAMETER;
  // The description is only built for a request that breaks a rule: this
  // check runs on every request.
  auto expect = [&](bool ok, auto&& describe, DWORD failure = ERROR_INVALID_PARAMETER) {
    // A later failing check changes neither the description nor the error of the first one.
    if (!ok && problem.empty()) {
      problem = describe();
      error = failure;
    }
  };
  auto noBuffers = [&] {
    expect(in == 0, [&] { return std::string("input of " + std::to_string(in) + " bytes, expected none"); });
    expect(out == 0, [&] { return std::string("output of " + std::to_string(out) + " bytes, expected none"); });
  };
  // When the input is not 8 bytes, no record decodes, so only the size rule is reported. Reads
  // need Data 0. A write of width 1 or 2 must fit its width, and a write of width 4 may carry any
  // value.
  auto registerRecord = [&](bool dataZero) {
    expect(in == 8, [&] {
      return std::string("input of " + std::to_string(in) + " bytes, expected an 8-byte register record");
    });
    if (!record) return;
    expect(record->one == 1,
           [&] { return std::string("record byte 2 is " + std::to_string(record->one) + ", expected 1"); });
    const unsigned w = record->width;
    expect(w == 1 || w == 2 || w == 4, [&] { return std::string("record Width " + std::to_string(w)); });
    if (dataZero) {
      expect(record->data == 0,
             [&] { return std::string("record Data " + std::to_string(record->data) + " in a read, expected 0"); });
    } else if (w == 1 || w == 2) {
      expect((record->data & ~WidthMask(w)) == 0, [&] {
        return std::string("record Data " + std::to_string(record->data) + " wider than Width " + std::to_string(w));
      });
    }
  };

  switch (code) {
    case IoctlGetDeviceID:
      expect(in == 0, [&] { return std::string("input of " + std::to_string(in) + " bytes, expected none"); });
      expect(
          out >= 8, [&] { return std::string("output of " + std::to_string(out) + " bytes, expected 8"); },
          ERROR_INSUFFICIENT_BUFFER);
      break;
    case IoctlQueryBARBase:
      expect(in == 4,
             [&] { return std::string("input of " + std::to_string(in) + " bytes, expected the 4-byte BAR number"); });
      expect(
          out >= 4, [&] { return std::string("output of " + std::to_string(out) + " bytes, expected 4"); },
          ERROR_INSUFFICIENT_BUFFER);
      // The BAR number is read only when 4 bytes are present. Limiting it to 5 is what makes the
      // unchecked barBase index in Execute stay within the six entries.
      if (in == 4) {
        const uint32_t bar = GetLE32(request.Input().data());
        expect(bar <= 5, [&] { return std::string("BAR " + std::to_string(bar)); });
      }
      break;
    case IoctlWaitForIRQ:
      noBuffers();
      // A wait can stay pending indefinitely, so it has to be overlapped.
      expect(request.HasOverlapped(), [&] { return std::string("no OVERLAPPED record"); });
      break;
    case IoctlAbortIRQWait:
    case IoctlPollForIRQ:
      noBuffers();
      break;
    case IoctlReadRegister:
      registerRecord(true);
      expect(
          out >= 8, [&] { return std::string("output of " + std::to_string(out) + " bytes, expected 8"); },
          ERROR_INSUFFICIENT_BUFFER);
      break;
    case IoctlWriteRegister:
      registerRecord(false);
      expect(
          out >= 8, [&] { return std::string("output of " + std::to_string(out) + " bytes, expected 8"); },
          ERROR_INSUFFICIENT_BUFFER);
      break;
    case IoctlReadRegisterBlock:
      registerRecord(true);
      // The multiple-of-width check runs only for a valid width, which keeps the modulo away from
      // a zero width. An output of 0 bytes passes and reads nothing.
      if (record && (record->width == 1 || record->width == 2 || record->width == 4)) {
        expect(out % record->width == 0, [&] {
          return std::string("output of " + std::to_string(out) + " bytes, not a multiple of Width " +
                             std::to_string(record->width));
        });
      }
      break;
    case IoctlDMAPiongControl:
      expect(in >= 1, [&] { return std::string("no control byte"); });
      // The byte is inspected only when it exists.
      if (in >= 1) {
        const uint8_t command = request.Input()[0];
        expect(command == DmaControlStart || command == DmaControlStop,
               [&] { return std::string("unknown control byte " + std::to_string(command)); });
      }
      break;
    case IoctlDMAPiongIn: {
      expect(in == 0, [&] { return std::string("input of " + std::to_string(in) + " bytes, expected none"); });
      // This is checked against TransferSize at submission. PumpDma checks again at completion,
      // because a register write may change TransferSize in between.
      const uint32_t transferSize = model_.TransferSize();
      expect(
          out >= transferSize,
          [&] {
            return std::string("buffer of " + std::to_string(out) + " bytes, below TransferSize " +
                               std::to_string(transferSize));
          },
          ERROR_INSUFFICIENT_BUFFER);
      break;
    }
    default:
      violations_.push_back("unknown I/O control code " + std::to_string(code));
      return ERROR_NOT_SUPPORTED;
  }
  if (problem.empty()) return std::nullopt;
  violations_.push_back(std::string(CodeName(code)) + ": " + problem);
  return error;
}

// Faults are tried in the order they were added, and the first one that fires wins. Every fault
// that matches on the way advances its own count, even when its nth is not reached. Example: with
// nth 3, only the third matching request fires it, and later matches pass through. A fault on
// offset or width never matches a request without a decoded record.
std::optional<Fault> AnalogDriver::MatchFault(const winsim::IoRequest& request, const std::optional<Record>& record) {
  for (auto& armed : faults_) {
    const Fault& f = armed.fault;
    if (f.code && *f.code != request.Code()) continue;
    if ((f.offset || f.width) && !record) continue;
    if (f.offset && *f.offset != record->offset) continue;
    if (f.width && *f.width != record->width) continue;
    ++armed.matches;
    if (f.nth == 0 || f.nth == armed.matches) return f;
  }
  return std::nullopt;
}

// Only requests that passed Violation get here, so the sizes of the input and output buffers are
// already known to be adequate.
void AnalogDriver::Execute(const Kept& kept, const std::optional<Fault>& fault, Completions& done) {
  const auto& request = *kept.request;
  uint8_t* out = request.Output();
  switch (request.Code()) {
    case IoctlGetDeviceID:
      // Eight bytes are written: the device ID, then a zero word.
      PutLE(out, config_.deviceId, 4);
      PutLE(out + 4, 0, 4);
      if (auto* entry = Entry(kept)) entry->data = config_.deviceId;
      Finish(kept, true, 0, 8, done);
      break;
    case IoctlQueryBARBase: {
      const uint32_t base = config_.barBase[GetLE32(request.Input().data())];
      PutLE(out, base, 4);
      if (auto* entry = Entry(kept)) entry->data = base;
      Finish(kept, true, 0, 4, done);
      break;
    }
    case IoctlWaitForIRQ:
      // A latched interrupt is used up by exactly one wait, which ends at once.
      if (irqLatched_) {
        irqLatched_ = false;
        Finish(kept, false, IrqWaitEndError, 0, done);
      } else {
        irqWaits_.push_back(kept);
      }
      break;
    case IoctlAbortIRQWait:
      // The abort ends the waits of every file, not only the caller's, and then succeeds itself.
      CompleteAll(irqWaits_, ERROR_OPERATION_ABORTED, done);
      Finish(kept, true, 0, 0, done);
      break;
    case IoctlPollForIRQ:
      irqLatched_ = false;
      Finish(kept, true, 0, 0, done);
      break;
    case IoctlReadRegister:
    case IoctlReadRegisterBlock:
    case IoctlWriteRegister:
      // Dereferencing is safe here because Violation has already required the 8-byte record.
      ExecuteRegister(kept, *DecodeRecord(request), fault, done);
      break;
    case IoctlDMAPiongControl:
      ExecuteDmaControl(kept, done);
      break;
    case IoctlDMAPiongIn:
      dmaReads_.push_back(kept);
      PumpDma(done);
      break;
  }
}

void AnalogDriver::ExecuteRegister(const Kept& kept, const Record& record, const std::optional<Fault>& fault,
                                   Completions& done) {
  const auto& request = *kept.request;
  const bool overridden = fault && fault->action == Fault::Action::ValueOverride;
  // An overridden read never reaches the model, so no FIFO pop or other read side effect happens.
  auto read = [&] { return overridden ? fault->value : model_.Read(record.offset, record.width); };
  auto* entry = Entry(kept);
  switch (request.Code()) {
    case IoctlReadRegister: {
      const uint32_t value = read();
      // The reply echoes the request's first four bytes (offset, the byte that must be 1, width)
      // followed by the value. Unlike a block read, an overridden value is returned unmasked.
      std::memcpy(request.Output(), request.Input().data(), 4);
      PutLE(request.Output() + 4, value, 4);
      if (entry) entry->data = value;
      Finish(kept, true, 0, 8, done);
      break;
    }
    case IoctlReadRegisterBlock: {
      // Example: 10 output bytes at width 2 give 5 reads and 10 reply bytes. Override values are
      // masked to the width here too.
      const DWORD count = request.OutputSize() / record.width;
      std::vector<uint32_t> values(count, overridden ? fault->value : 0);
      if (!overridden) model_.ReadBlock(record.offset, record.width, values.data(), count);
      for (DWORD i = 0; i < count; ++i) {
        values[i] &= WidthMask(record.width);
        PutLE(request.Output() + i * record.width, values[i], record.width);
      }
      if (entry) {
        entry->count = count;
        entry->values = std::move(values);
      }
      Finish(kept, true, 0, count * record.width, done);
      break;
    }
    case IoctlWriteRegister:
      model_.Write(record.offset, record.width, record.data);
      // A write replies with an echo of the whole 8-byte record.
      std::memcpy(request.Output(), request.Input().data(), 8);
      Finish(kept, true, 0, 8, done);
      // A TransferSize change may let waiting DMA data fill a read.
      PumpDma(done);
      break;
  }
}

void AnalogDriver::ExecuteDmaControl(const Kept& kept, Completions& done) {
  // Start succeeds even when DMA is already running, and it drains any data that already waits.
  if (kept.request->Input()[0] == DmaControlStart) {
    dmaRunning_ = true;
    Finish(kept, true, 0, 0, done);
    PumpDma(done);
    return;
  }
  // Stopping DMA that is not running fails with ERROR_CONNECTION_INVALID. A stop while running
  // discards buffered bytes and aborts every pending read.
  if (!dmaRunning_) {
    Finish(kept, false, ERROR_CONNECTION_INVALID, 0, done);
    return;
  }
  dmaRunning_ = false;
  dmaData_.clear();
  CompleteAll(dmaReads_, ERROR_OPERATION_ABORTED, done);
  Finish(kept, true, 0, 0, done);
}

// TransferSize is read once per pump, and a value of 0 completes nothing. Sizes are in bytes.
// Example: TransferSize 8, 12 buffered bytes and two pending reads: the first read gets 8 bytes, 4
// remain, and the loop stops.
void AnalogDriver::PumpDma(Completions& done) {
  const uint32_t transferSize = model_.TransferSize();
  while (dmaRunning_ && transferSize != 0 && !dmaReads_.empty() && dmaData_.size() >= transferSize) {
    const Kept kept = dmaReads_.front();
    dmaReads_.pop_front();
    // A read aborted by its handle's close takes no data: the next read gets it.
    if (kept.request->Completed()) continue;
    // The size is rechecked because TransferSize may have grown since the read was accepted. Such
    // a read fails and is recorded as a violation.
    if (kept.request->OutputSize() < transferSize) {
      violations_.push_back("DMAPiongIn: buffer of " + std::to_string(kept.request->OutputSize()) +
                            " bytes, below TransferSize " + std::to_string(transferSize));
      Finish(kept, false, ERROR_INSUFFICIENT_BUFFER, 0, done);
      continue;
    }
    std::copy_n(dmaData_.begin(), transferSize, kept.request->Output());
    dmaData_.erase(dmaData_.begin(), dmaData_.begin() + transferSize);
    Finish(kept, true, 0, transferSize, done);
  }
}

// Finishes every entry with `error` and empties the list. Entries are not checked for Completed
// here.
void AnalogDriver::CompleteAll(std::deque<Kept>& list, DWORD error, Completions& done) {
  for (const auto& kept : list) Finish(kept, false, error, 0, done);
  list.clear();
}

// Waits that have already completed are dropped first, so an interrupt is not spent on a wait that
// cannot receive it. The interrupt latches only when no live wait remains.
void AnalogDriver::Interrupt(Completions& done) {
  DropCancelledIrqWaits();
  if (irqWaits_.empty()) {
    irqLatched_ = true;
  } else {
    CompleteAll(irqWaits_, IrqWaitEndError, done);
  }
}

void AnalogDriver::AfterModel(Completions& done) {
  // The first interrupt ends the waits; any later one before a new wait
  // arrives can only latch.
  const unsigned raised = model_.TakeInterrupts();
  // Example: 5 model interrupts lead to two calls. The first ends the waits or latches, and the
  // second finds irqWaits_ empty and latches.
  for (unsigned i = 0; i < std::min(raised, 2u); ++i) Interrupt(done);
  if (model_.AnyRunning()) winsim::clock::WakeStepper();
}

void AnalogDriver::DropCancelledIrqWaits() {
  std::erase_if(irqWaits_, [](const Kept& kept) { return kept.request->Completed(); });
}

// Only the given file's requests are removed and aborted; those of other files stay kept.
void AnalogDriver::Cancel(std::deque<Kept>& list, winsim::FileId file, Completions& done) {
  std::erase_if(list, [&](const Kept& kept) {
    if (kept.request->File() != file) return false;
    Finish(kept, false, ERROR_OPERATION_ABORTED, 0, done);
    return true;
  });
}

// deadFiles_ takes every handle open at this point.
void AnalogDriver::Remove(Completions& done) {
  removed_ = true;
  deadFiles_.insert(openFiles_.begin(), openFiles_.end());
  CompleteAll(irqWaits_, ERROR_DEVICE_REMOVED, done);
  CompleteAll(dmaReads_, ERROR_DEVICE_REMOVED, done);
  CompleteAll(pended_, ERROR_DEVICE_REMOVED, done);
  dmaRunning_ = false;
  dmaData_.clear();
  // Held requests wake, find the board gone and fail.
  held_ = 0;
  ++releaseGeneration_;
  heldChanged_.notify_all();
}

// ---- the test's side ------------------------------------------------------------

uint32_t AnalogDriver::Register(uint16_t offset, unsigned width) const {
  std::lock_guard lock(mutex_);
  return model_.Peek(offset, width);
}

void AnalogDriver::SetRegister(uint16_t offset, unsigned width, uint32_t value) {
  Completions done;
  {
    std::lock_guard lock(mutex_);
    // AfterModel runs after every model change, here and in PushFifo and Step, so interrupts the
    // model counted are delivered and the stepper is woken while the model runs.
    model_.Poke(offset, width, value);
    AfterModel(done);
  }
  Deliver(done);
}

std::vector<uint32_t> AnalogDriver::Fifo(unsigned s) const {
  std::lock_guard lock(mutex_);
  return model_.Fifo(s);
}

void AnalogDriver::PushFifo(unsigned s, const std::vector<uint32_t>& words) {
  Completions done;
  {
    std::lock_guard lock(mutex_);
    model_.PushFifo(s, words);
    AfterModel(done);
  }
  Deliver(done);
}

void AnalogDriver::RaiseInterrupt() {
  Completions done;
  {
    std::lock_guard lock(mutex_);
    Interrupt(done);
  }
  Deliver(done);
}

// Called on each clock step. The return value tells the stepper whether the model still runs.
bool AnalogDriver::Step() {
  Completions done;
  bool running;
  {
    std::lock_guard lock(mutex_);
    model_.Step();
    AfterModel(done);
    running = model_.AnyRunning();
  }
  Deliver(done);
  return running;
}

// Ends every live interrupt wait with a result the test chooses. A success must carry error 0, and
// the error must fit in 16 bits. Returns how many waits were ended.
size_t AnalogDriver::EndIrqWaits(bool success, DWORD error) {
  if (success && error != 0) throw std::invalid_argument("a successful end of an interrupt wait carries error 0");
  if (error > 0xFFFF) throw std::invalid_argument("not a Win32 error");
  Completions done;
  {
    std::lock_guard lock(mutex_);
    DropCancelledIrqWaits();
    for (const auto& kept : irqWaits_) Finish(kept, success, error, 0, done);
    irqWaits_.clear();
  }
  const size_t count = done.size();
  Deliver(done);
  return count;
}

bool AnalogDriver::InterruptLatched() const {
  std::lock_guard lock(mutex_);
  return irqLatched_;
}

size_t AnalogDriver::PendingIrqWaits() const {
  std::lock_guard lock(mutex_);
  return irqWaits_.size();
}

void AnalogDriver::FeedDma(const std::vector<uint32_t>& words) {
  Completions done;
  {
    std::lock_guard lock(mutex_);
    // Data fed while DMA is stopped is dropped. Each word is split into 4 bytes, least significant
    // first: 0x11223344 becomes 44 33 22 11.
    if (!dmaRunning_) return;
    for (uint32_t w : words) {
      for (unsigned i = 0; i < 4; ++i) dmaData_.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    PumpDma(done);
  }
  Deliver(done);
}

bool AnalogDriver::DmaRunning() const {
  std::lock_guard lock(mutex_);
  return dmaRunning_;
}

size_t AnalogDriver::PendingDmaReads() const {
  std::lock_guard lock(mutex_);
  return dmaReads_.size();
}

size_t AnalogDriver::CompletePending() {
  Completions done;
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    std::deque<Kept> pended;
    // Swapping empties pended_ before any request runs. Requests completed elsewhere in the
    // meantime are skipped and not counted. A pended wait or DMA read may end up kept in irqWaits_
    // or dmaReads_ instead of completing.
    pended.swap(pended_);
    for (const auto& kept : pended) {
      if (kept.request->Completed()) continue;
      Execute(kept, std::nullopt, done);
      ++count;
    }
  }
  Deliver(done);
  return count;
}

// Every held thread wakes on the generation change. The return value is the number that were held.
size_t AnalogDriver::ReleaseHeld() {
  std::lock_guard lock(mutex_);
  const size_t count = held_;
  held_ = 0;
  ++releaseGeneration_;
  heldChanged_.notify_all();
  return count;
}

size_t AnalogDriver::HeldCount() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// Blocks until at least `count` requests are held. A held request notifies on arrival, so this
// returns as soon as the count is reached.
void AnalogDriver::WaitForHeld(size_t count) const {
  std::unique_lock lock(mutex_);
  heldChanged_.wait(lock, [&] { return held_ >= count; });
}

void AnalogDriver::AddFault(const Fault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back({fault});
}

void AnalogDriver::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Affects only later opens; handles already open stay open.
void AnalogDriver::SetOpenFails(bool fails) {
  std::lock_guard lock(mutex_);
  openFails_ = fails;
}

void AnalogDriver::Unplug() {
  Completions done;
  {
    std::lock_guard lock(mutex_);
    // A second Unplug does nothing, so the interface path is unregistered only once.
    if (removed_) return;
    Remove(done);
  }
  Deliver(done);
  // Outside the lock: the stand-in may call back into Open or Close.
  winsim::UnregisterDeviceInterface(config_.path);
}

void AnalogDriver::Replug() {
  {
    std::lock_guard lock(mutex_);
    if (!removed_) return;
    removed_ = false;
  }
  // shared_from_this requires the driver to be owned by a shared_ptr, as AnalogBus::Add does with
  // make_shared.
  winsim::RegisterDeviceInterface(AnalogInterfaceClass, config_.path, shared_from_this());
}

void AnalogDriver::SetChannelVolts(unsigned s, unsigned channel, double volts) {
  std::lock_guard lock(mutex_);
  model_.SetChannelVolts(s, channel, volts);
}

void AnalogDriver::SetDifferentialVolts(unsigned s, unsigned input, double volts) {
  std::lock_guard lock(mutex_);
  model_.SetDifferentialVolts(s, input, volts);
}

void AnalogDriver::ScriptConversions(unsigned s, const std::vector<uint32_t>& words) {
  std::lock_guard lock(mutex_);
  model_.ScriptConversions(s, words);
}

void AnalogDriver::SetSerialStamping(bool on) {
  std::lock_guard lock(mutex_);
  model_.SetSerialStamping(on);
}

uint32_t AnalogDriver::ConversionCount() const {
  std::lock_guard lock(mutex_);
  return model_.ConversionCount();
}

// Each of the following model queries and settings is only wrapped in mutex_, so it cannot
// interleave with a request in progress.
uint64_t AnalogDriver::Overflows(unsigned s) const {
  std::lock_guard lock(mutex_);
  return model_.Overflows(s);
}

void AnalogDriver::SetCountingPattern(unsigned s, bool on) {
  std::lock_guard lock(mutex_);
  model_.SetCountingPattern(s, on);
}

uint16_t AnalogDriver::NextCount(unsigned s) const {
  std::lock_guard lock(mutex_);
  return model_.NextCount(s);
}

DacOutputState AnalogDriver::DacOutput(unsigned ch) const {
  std::lock_guard lock(mutex_);
  return model_.Outputs().Output(ch);
}

uint32_t AnalogDriver::RefusedDacCommands() const {
  std::lock_guard lock(mutex_);
  return model_.Outputs().Refused();
}

std::vector<RequestLogEntry> AnalogDriver::Log() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller may read it while requests keep arriving.
  return {log_.begin(), log_.end()};
}

void AnalogDriver::ClearLog() {
  std::lock_guard lock(mutex_);
  // logBase_ advances past the cleared entries, so Entry returns nullptr for requests still kept
  // from before the clear, and their later results are not logged.
  logBase_ += log_.size();
  log_.clear();
}

void AnalogDriver::SetLogDepth(size_t depth) {
  std::lock_guard lock(mutex_);
  logDepth_ = depth;
  // Lowering the depth drops the oldest entries at once.
  TrimLog();
}

size_t AnalogDriver::LogDepth() const {
  std::lock_guard lock(mutex_);
  return logDepth_;
}

std::vector<std::string> AnalogDriver::ProtocolViolations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

size_t AnalogDriver::OpenHandles() const {
  std::lock_guard lock(mutex_);
  return openFiles_.size();
}

}  // namespace sim::detail
