/*
 * Runs the analog board's driver: I/O control requests are logged with any 8-byte register record
 * they carry, checked against kRules and CheckRequest, then carried out on the board model by
 * Execute. Interrupt waits and DMA reads that cannot finish at once wait in irqWaits_ and
 * dmaReads_; AfterRequest and PumpDma end them as the model raises interrupts or makes stream
 * data. Every entry point from the test takes the core's lock, changes the model, runs
 * AfterRequest where the model may have changed, and delivers the gathered completions only after
 * the lock is released.
 */
#include "sim/analog/AnalogDriver.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim::detail {

namespace {

// Buffer rules per code; the register record's fields and the DMA read's
// size against TransferSize are checked in CheckRequest.
constexpr Bytes kRecord = Exactly(8, "an 8-byte register record");
// ReadRegisterBlock's output and DMAPiongIn's output have no size rule here because their valid
// sizes depend on the record's width and on TransferSize; CheckRequest checks both.
constexpr RequestRule kRules[] = {
    {IoctlGetDeviceID, "GetDeviceID", NoBytes, AtLeast(8, "8")},
    {IoctlQueryBARBase, "QueryBARBase", Exactly(4, "the 4-byte BAR number"), AtLeast(4, "4")},
    {IoctlWaitForIRQ, "WaitForIRQ", NoBytes, NoBytes, true},
    {IoctlAbortIRQWait, "AbortIRQWait", NoBytes, NoBytes},
    {IoctlPollForIRQ, "PollForIRQ", NoBytes, NoBytes},
    {IoctlReadRegister, "ReadRegister", kRecord, AtLeast(8, "8")},
    {IoctlReadRegisterBlock, "ReadRegisterBlock", kRecord},
    {IoctlWriteRegister, "WriteRegister", kRecord, AtLeast(8, "8")},
    {IoctlDMAPiongControl, "DMAPiongControl", AtLeast(1, "a control byte", ERROR_INVALID_PARAMETER)},
    {IoctlDMAPiongIn, "DMAPiongIn", NoBytes},
};

bool IsRegisterCode(DWORD code) {
  return code == IoctlReadRegister || code == IoctlReadRegisterBlock || code == IoctlWriteRegister;
}

// The last byte is widened before its shift so the top bit lands in an unsigned value; bytes 01 02
// 03 04 give 0x04030201.
uint32_t GetLE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Writes the low `bytes` bytes of value, least significant first: 0x1234 with bytes 2 gives 34 12.
void PutLE(uint8_t* p, uint32_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// model_ is built from config_ and layout_, which are declared before it and so are already set; a
// device and map ID that LayoutOf does not know falls back to Qel16.
AnalogDriver::AnalogDriver(const AnalogBoardConfig& config)
    : CoreDevice(*this, kRules, config.openFails, ERROR_DEVICE_REMOVED, AnalogInterfaceClass, config.path),
      config_(config),
      layout_(LayoutOf(config.deviceId, config.registerMapId).value_or(RegisterLayout::Qel16)),
      model_(config, layout_) {}

// ---- requests ------------------------------------------------------------------

bool AnalogDriver::IoControl(const winsim::IoRequestPtr& request) {
  // The entry is filled before the core takes the request, so the log carries the record's fields
  // whenever the input decodes as one, whatever the checks decide.
  RequestLogEntry entry;
  entry.code = request->Code();
  if (const std::optional<Record> record = DecodeRecord(*request)) {
    entry.hasRecord = true;
    entry.offset = record->offset;
    entry.width = record->width;
    entry.data = record->data;
  }
  entry.threadId = request->ThreadId();
  entry.threadPriority = request->ThreadPriority();
  return core_.IoControl(request, std::move(entry));
}

std::optional<AnalogDriver::Record> AnalogDriver::DecodeRecord(const winsim::IoRequest& request) {
  const auto& in = request.Input();
  // Any input size other than 8 gives no record; CheckRequest then skips the record checks, and
  // kRecord's rule reports the size.
  if (!IsRegisterCode(request.Code()) || in.size() != 8) return std::nullopt;
  // Bytes 0 and 1 hold the offset little-endian, byte 2 the field checked to be 1, byte 3 the
  // width, bytes 4 to 7 the data; 10 00 01 04 00 00 00 00 is offset 0x10, width 4.
  return Record{static_cast<uint16_t>(in[0] | in[1] << 8), in[2], in[3], GetLE32(&in[4])};
}

void AnalogDriver::CheckRequest(const RequestRule& rule, const winsim::IoRequest& request, RuleCheck& check) {
  const auto& in = request.Input();
  const DWORD out = request.OutputSize();
  switch (rule.code) {
    case IoctlQueryBARBase:
      if (in.size() == 4) {
        const uint32_t bar = GetLE32(in.data());
        // Execute uses this number as an index into config_.barBase.
        check.Expect(bar <= 5, [&] { return "BAR " + std::to_string(bar); });
      }
      break;
    case IoctlReadRegister:
    case IoctlReadRegisterBlock:
    case IoctlWriteRegister: {
      const std::optional<Record> record = DecodeRecord(request);
      if (!record) break;
      check.Expect(record->one == 1,
                   [&] { return "record byte 2 is " + std::to_string(record->one) + ", expected 1"; });
      const unsigned w = record->width;
      const bool knownWidth = w == 1 || w == 2 || w == 4;
      check.Expect(knownWidth, [&] { return "record Width " + std::to_string(w); });
      if (rule.code != IoctlWriteRegister) {
        check.Expect(record->data == 0,
                     [&] { return "record Data " + std::to_string(record->data) + " in a read, expected 0"; });
      } else if (w == 1 || w == 2) {
        // Only writes of width 1 or 2 can carry data bits the register would not take; a width-4
        // write uses every bit.
        check.Expect((record->data & ~WidthMask(w)) == 0, [&] {
          return "record Data " + std::to_string(record->data) + " wider than Width " + std::to_string(w);
        });
      }
      if (rule.code == IoctlReadRegisterBlock && knownWidth) {
        // A block read returns whole values only: a 10-byte output with width 4 is flagged.
        check.Expect(out % w == 0, [&] {
          return "output of " + std::to_string(out) + " bytes, not a multiple of Width " + std::to_string(w);
        });
      }
      break;
    }
    case IoctlDMAPiongControl:
      if (!in.empty()) {
        const uint8_t command = in[0];
        check.Expect(command == DmaControlStart || command == DmaControlStop,
                     [&] { return "unknown control byte " + std::to_string(command); });
      }
      break;
    case IoctlDMAPiongIn: {
      const uint32_t transferSize = model_.TransferSize();
      // PumpDma checks the size again when the read completes, because a register write can change
      // TransferSize while the read waits.
      check.Expect(
          out >= transferSize,
          [&] {
            return "buffer of " + std::to_string(out) + " bytes, below TransferSize " + std::to_string(transferSize);
          },
          ERROR_INSUFFICIENT_BUFFER);
      break;
    }
    default:
      break;
  }
}

bool AnalogDriver::FaultMatches(const Fault& f, const winsim::IoRequest& request) {
  // A fault with neither offset nor width matches every request; otherwise the request must decode
  // as a record and each field the fault names must be equal.
  if (!f.offset && !f.width) return true;
  const std::optional<Record> record = DecodeRecord(request);
  if (!record) return false;
  return (!f.offset || *f.offset == record->offset) && (!f.width || *f.width == record->width);
}

void AnalogDriver::Execute(const Kept& kept, const std::optional<Fault>& fault, Completions& done) {
  const auto& request = *kept.request;
  uint8_t* out = request.Output();
  switch (request.Code()) {
    case IoctlGetDeviceID:
      // The 8-byte answer is the device ID followed by a zero word.
      PutLE(out, config_.deviceId, 4);
      PutLE(out + 4, 0, 4);
      if (auto* entry = core_.EntryOf(kept)) entry->data = config_.deviceId;
      core_.Finish(kept, true, 0, 8, done);
      break;
    case IoctlQueryBARBase: {
      const uint32_t base = config_.barBase[GetLE32(request.Input().data())];
      PutLE(out, base, 4);
      if (auto* entry = core_.EntryOf(kept)) entry->data = base;
      core_.Finish(kept, true, 0, 4, done);
      break;
    }
    case IoctlWaitForIRQ:
      // An interrupt latched with no wait pending ends the next wait at once with IrqWaitEndError
      // and is used up; otherwise the wait pends until Interrupt or AbortIRQWait ends it.
      if (irqLatched_) {
        irqLatched_ = false;
        core_.Finish(kept, false, IrqWaitEndError, 0, done);
      } else {
        irqWaits_.push_back(kept);
      }
      break;
    case IoctlAbortIRQWait:
      // Every pending wait ends aborted before the abort request itself succeeds.
      core_.CompleteAll(irqWaits_, ERROR_OPERATION_ABORTED, done);
      core_.Finish(kept, true, 0, 0, done);
      break;
    case IoctlPollForIRQ:
      // Clears a latched interrupt without reporting whether there was one.
      irqLatched_ = false;
      core_.Finish(kept, true, 0, 0, done);
      break;
    case IoctlReadRegister:
    case IoctlReadRegisterBlock:
    case IoctlWriteRegister:
      ExecuteRegister(kept, *DecodeRecord(request), fault, done);
      break;
    case IoctlDMAPiongControl:
      ExecuteDmaControl(kept, done);
      break;
    case IoctlDMAPiongIn:
      // The read joins the queue behind older reads, so PumpDma completes reads oldest first; it
      // finishes here only if the stream already has its data.
      dmaReads_.push_back(kept);
      PumpDma(done);
      break;
  }
}

void AnalogDriver::ExecuteRegister(const Kept& kept, const Record& record, const std::optional<Fault>& fault,
                                   Completions& done) {
  const auto& request = *kept.request;
  // A ValueOverride fault replaces the value a read returns; a write still goes to the model.
  const bool overridden = fault && fault->action == Fault::Action::ValueOverride;
  auto read = [&] { return overridden ? fault->value : model_.Read(record.offset, record.width); };
  auto* entry = core_.EntryOf(kept);
  switch (request.Code()) {
    case IoctlReadRegister: {
      const uint32_t value = read();
      // The answer echoes the record's first four bytes (offset, the byte-2 field, width) and puts
      // the value in bytes 4 to 7.
      std::memcpy(request.Output(), request.Input().data(), 4);
      PutLE(request.Output() + 4, value, 4);
      if (entry) entry->data = value;
      core_.Finish(kept, true, 0, 8, done);
      break;
    }
    case IoctlReadRegisterBlock: {
      // A 16-byte output with width 2 reads 8 values; bytes left over beyond a whole multiple are
      // not written or counted in the returned length.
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
      core_.Finish(kept, true, 0, count * record.width, done);
      break;
    }
    case IoctlWriteRegister:
      model_.Write(record.offset, record.width, record.data);
      // A write answers with its own record unchanged.
      std::memcpy(request.Output(), request.Input().data(), 8);
      core_.Finish(kept, true, 0, 8, done);
      // A TransferSize change may let waiting DMA data fill a read.
      PumpDma(done);
      break;
  }
}

void AnalogDriver::ExecuteDmaControl(const Kept& kept, Completions& done) {
  // Start always succeeds; if the stream was already started, SetDmaStarted keeps its waiting data
  // and position.
  if (kept.request->Input()[0] == DmaControlStart) {
    model_.SetDmaStarted(true);
    core_.Finish(kept, true, 0, 0, done);
    PumpDma(done);
    return;
  }
  // Stopping a stream that is not started fails and leaves the queued reads pending.
  if (!model_.DmaStarted()) {
    core_.Finish(kept, false, ERROR_CONNECTION_INVALID, 0, done);
    return;
  }
  // The stream stops before the reads are aborted, and the pending count is then zeroed so the
  // model holds no data for them.
  model_.SetDmaStarted(false);
  core_.CompleteAll(dmaReads_, ERROR_OPERATION_ABORTED, done);
  model_.SetDmaReadsPending(0);
  core_.Finish(kept, true, 0, 0, done);
}

void AnalogDriver::PumpDma(Completions& done) {
  const uint32_t transferSize = model_.TransferSize();
  // A TransferSize of 0 ends the loop, so no read completes empty; DmaHas is true on a read-paced
  // flowing stream even with nothing waiting, because TakeDma then produces the words itself.
  while (model_.DmaStarted() && transferSize != 0 && !dmaReads_.empty() && model_.DmaHas(transferSize)) {
    const Kept kept = dmaReads_.front();
    dmaReads_.pop_front();
    // A read aborted by its handle's close takes no data: the next read gets it.
    if (kept.request->Completed()) continue;
    // TransferSize may have grown past this buffer since CheckRequest accepted it.
    if (kept.request->OutputSize() < transferSize) {
      core_.AddViolation("DMAPiongIn: buffer of " + std::to_string(kept.request->OutputSize()) +
                         " bytes, below TransferSize " + std::to_string(transferSize));
      core_.Finish(kept, false, ERROR_INSUFFICIENT_BUFFER, 0, done);
      continue;
    }
    // With the stream paced by reads, TakeDma produces exactly the missing words with room for all
    // of them, so the buffer is filled in full.
    model_.TakeDma(kept.request->Output(), transferSize);
    core_.Finish(kept, true, 0, transferSize, done);
  }
  // The reads still waiting decide how much of the stream the board holds.
  model_.SetDmaReadsPending(dmaReads_.size());
}

void AnalogDriver::Interrupt(Completions& done) {
  // Waits a close has already ended must not take this interrupt; with none left, it latches for
  // the next WaitForIRQ.
  DropCancelledIrqWaits();
  if (irqWaits_.empty()) {
    irqLatched_ = true;
  } else {
    core_.CompleteAll(irqWaits_, IrqWaitEndError, done);
  }
}

void AnalogDriver::AfterRequest(Completions& done) {
  // The first interrupt ends the waits; any later one before a new wait
  // arrives can only latch.
  const unsigned raised = model_.TakeInterrupts();
  // Raised 5 gives two calls: the first ends the waits or latches, the second finds no waits and
  // latches; further calls would change nothing.
  for (unsigned i = 0; i < std::min(raised, 2u); ++i) Interrupt(done);
  // The stream may have made data for the waiting reads.
  PumpDma(done);
  // The stepper keeps advancing the clock only while a sequencer runs or the stream flows on the
  // clock.
  if (model_.NeedsSteps()) winsim::clock::WakeStepper();
}

void AnalogDriver::DropCancelledIrqWaits() {
  std::erase_if(irqWaits_, [](const Kept& kept) { return kept.request->Completed(); });
}

void AnalogDriver::CancelFile(winsim::FileId file, Completions& done) {
  core_.Cancel(irqWaits_, file, done);
  core_.Cancel(dmaReads_, file, done);
  // Fewer pending reads lower how much of the stream the model holds.
  model_.SetDmaReadsPending(dmaReads_.size());
}

// The reads are ended and the pending count zeroed before the stream stops; the interrupt latch is
// left as it is.
void AnalogDriver::EndAll(DWORD error, Completions& done) {
  core_.CompleteAll(irqWaits_, error, done);
  core_.CompleteAll(dmaReads_, error, done);
  model_.SetDmaReadsPending(0);
  model_.SetDmaStarted(false);
}

// ---- the test's side ------------------------------------------------------------

uint32_t AnalogDriver::Register(uint16_t offset, unsigned width) const {
  return Locked([&] { return model_.Peek(offset, width); });
}

void AnalogDriver::SetRegister(uint16_t offset, unsigned width, uint32_t value) {
  // Completions are gathered under the lock and delivered after it is released, so nothing is
  // delivered while the model is locked.
  Completions done;
  {
    std::lock_guard lock(core_.Lock());
    model_.Poke(offset, width, value);
    AfterRequest(done);
  }
  Deliver(done);
}

std::vector<uint32_t> AnalogDriver::Fifo(unsigned s) const {
  return Locked([&] { return model_.Fifo(s); });
}

void AnalogDriver::PushFifo(unsigned s, const std::vector<uint32_t>& words) {
  Completions done;
  {
    std::lock_guard lock(core_.Lock());
    model_.PushFifo(s, words);
    AfterRequest(done);
  }
  Deliver(done);
}

void AnalogDriver::RaiseInterrupt() {
  Completions done;
  {
    std::lock_guard lock(core_.Lock());
    Interrupt(done);
  }
  Deliver(done);
}

bool AnalogDriver::Step() {
  Completions done;
  bool running;
  {
    std::lock_guard lock(core_.Lock());
    model_.Step();
    AfterRequest(done);
    running = model_.NeedsSteps();
  }
  Deliver(done);
  return running;
}

size_t AnalogDriver::EndIrqWaits(bool success, DWORD error) {
  // Rejects a success carrying an error, and any error above 0xFFFF.
  if (success && error != 0) throw std::invalid_argument("a successful end of an interrupt wait carries error 0");
  if (error > 0xFFFF) throw std::invalid_argument("not a Win32 error");
  Completions done;
  {
    std::lock_guard lock(core_.Lock());
    DropCancelledIrqWaits();
    for (const auto& kept : irqWaits_) core_.Finish(kept, success, error, 0, done);
    irqWaits_.clear();
  }
  // Only this loop's Finish calls add to done, so the count is the number of waits ended,
  // excluding those a close had cancelled.
  const size_t count = done.size();
  Deliver(done);
  return count;
}

bool AnalogDriver::InterruptLatched() const {
  return Locked([&] { return irqLatched_; });
}

size_t AnalogDriver::PendingIrqWaits() const {
  return Locked([&] { return irqWaits_.size(); });
}

void AnalogDriver::FeedDma(const std::vector<uint32_t>& words) {
  Completions done;
  {
    std::lock_guard lock(core_.Lock());
    model_.FeedDma(words.data(), words.size());
    PumpDma(done);
  }
  Deliver(done);
}

bool AnalogDriver::DmaRunning() const {
  return Locked([&] { return model_.DmaStarted(); });
}

size_t AnalogDriver::PendingDmaReads() const {
  return Locked([&] { return dmaReads_.size(); });
}

void AnalogDriver::SetChannelVolts(unsigned s, unsigned channel, double volts) {
  // These setters take the lock but do not run AfterRequest, so they complete and deliver nothing
  // themselves.
  Locked([&] { model_.SetChannelVolts(s, channel, volts); });
}

void AnalogDriver::SetDifferentialVolts(unsigned s, unsigned input, double volts) {
  Locked([&] { model_.SetDifferentialVolts(s, input, volts); });
}

void AnalogDriver::ScriptConversions(unsigned s, const std::vector<uint32_t>& words) {
  Locked([&] { model_.ScriptConversions(s, words); });
}

void AnalogDriver::SetSerialStamping(bool on) {
  Locked([&] { model_.SetSerialStamping(on); });
}

uint32_t AnalogDriver::ConversionCount() const {
  return Locked([&] { return model_.ConversionCount(); });
}

uint64_t AnalogDriver::Overflows(unsigned s) const {
  return Locked([&] { return model_.Overflows(s); });
}

void AnalogDriver::SetCountingPattern(unsigned s, bool on) {
  Locked([&] { model_.SetCountingPattern(s, on); });
}

void AnalogDriver::SetDmaPace(DmaPace pace) {
  Completions done;
  {
    std::lock_guard lock(core_.Lock());
    // A new pace can start or stop the clock-paced run, or let waiting reads be filled at once, so
    // AfterRequest follows.
    model_.SetDmaPace(pace);
    AfterRequest(done);
  }
  Deliver(done);
}

void AnalogDriver::SetDmaCountingPattern(bool on) {
  Locked([&] { model_.SetDmaCountingPattern(on); });
}

uint64_t AnalogDriver::DmaOverruns() const {
  return Locked([&] { return model_.DmaOverruns(); });
}

uint16_t AnalogDriver::NextCount(unsigned s) const {
  return Locked([&] { return model_.NextCount(s); });
}

DacOutputState AnalogDriver::DacOutput(unsigned ch) const {
  return Locked([&] { return model_.Outputs().Output(ch); });
}

uint32_t AnalogDriver::RefusedDacCommands() const {
  return Locked([&] { return model_.Outputs().Refused(); });
}

}  // namespace sim::detail
