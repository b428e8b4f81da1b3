/*
 * Implements the USB card's driver on the common driver core. IoControl logs each request's header
 * and data stage, then hands the request to core_, which checks the sizes in kRules and then
 * CheckRequest, matches faults through FaultMatches and runs Execute. Control transfers go to the
 * card model and come back with their header echoed ahead of any IN reply. Bulk transfers take
 * their endpoint's oldest queued packet or wait in its pending queue, and an abort completes the
 * waiting ones. CatchUp moves the model's packets onto the endpoints under core_'s lock, and
 * completions are delivered only after the lock is released.
 */
#include "sim/usb/UsbDriver.h"

#include "platform/devices/Clock.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim::detail {

namespace {

// Buffer rules per code; the header's fields are checked in CheckRequest.
constexpr RequestRule kRules[] = {
    {IoctlControlTransfer, "ControlTransfer",
     AtLeast(TransferHeaderSize, "a 38-byte transfer header", ERROR_INVALID_PARAMETER)},
    {IoctlBulkTransfer, "BulkTransfer", Exactly(TransferHeaderSize, "the 38-byte transfer header alone")},
    {IoctlAbortPipe, "AbortPipe", Exactly(1, "the endpoint address"), NoBytes},
};

// CheckRequest requires every control transfer's header time-out to equal this value.
constexpr DWORD kControlTimeOut = 42;
// Header byte holding a bulk transfer's endpoint address, and the only byte a bulk header may set.
constexpr uint8_t kEndpointOffset = 13;

// Little-endian: the bytes {0x34, 0x12} give 0x1234.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to uint32_t before its shift, so a byte of 0x80 or more shifted by 24
// cannot overflow int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Header layout: bytes 0–7 are the setup packet, 8–11 the time-out, 13 the endpoint, 30–33 the
// data offset and 34–37 the data length; no field reads bytes 12 or 14–29. Callers must first make
// sure the input holds the whole header.
TransferHeader Decode(const std::vector<uint8_t>& in) {
  const uint8_t* p = in.data();
  const SetupPacket setup{
      .bmRequestType = p[0], .bRequest = p[1], .wValue = Le16(p + 2), .wIndex = Le16(p + 4), .wLength = Le16(p + 6)};
  return {setup, Le32(p + 8), p[kEndpointOffset], Le32(p + 30), Le32(p + 34)};
}

bool HasHeader(const winsim::IoRequest& request) {
  // IoControl logs before any rule is checked, so Decode is only reached behind this test.
  return request.Code() != IoctlAbortPipe && request.Input().size() >= TransferHeaderSize;
}

// Bit 7 of bmRequestType is the direction: 0xC0 is an IN request and 0x40 an OUT request.
bool IsIn(const TransferHeader& h) { return (h.bmRequestType & 0x80) != 0; }

// Both the constructor and SetStallError call this, so stallError_ only ever holds a value that
// passed it.
void CheckStallError(DWORD error) {
  // 0 reads as success, and 31 is what a client reports for a failure
  // without an error: neither can tell a stall apart.
  if (error == 0 || error == 31 || error > 0xFFFF) throw std::invalid_argument("not a usable stall error");
}

}  // namespace

UsbDriver::UsbDriver(const UsbCardConfig& config)
    : CoreDevice(*this, kRules, config.openFails, ERROR_DEVICE_NOT_CONNECTED, UsbInterfaceClass,
                 winsim::Widen(config.path)),
      config_(config),
      model_(config),
      endpoints_{Endpoint{0x82, {}, {}}, Endpoint{0x88, {}, {}}},
      stallError_(config.stallError) {
  // A rejected stall error throws from the constructor, so no driver is left holding it.
  CheckStallError(stallError_);
}

// ---- requests ------------------------------------------------------------------

bool UsbDriver::IoControl(const winsim::IoRequestPtr& request) {
  // The entry is filled from the raw input before any size check, so each step below guards its
  // own reads.
  UsbLogEntry entry;
  entry.code = request->Code();
  entry.threadId = request->ThreadId();
  entry.file = request->File();
  const std::vector<uint8_t>& in = request->Input();
  if (request->Code() == IoctlAbortPipe) {
    // An empty abort input leaves abortEndpoint unset.
    if (!in.empty()) entry.abortEndpoint = in[0];
  } else {
    // A short input is logged as far as it goes: a 20-byte input logs all 20 bytes and no decoded
    // header.
    entry.rawHeader.assign(in.begin(), in.begin() + std::min(in.size(), TransferHeaderSize));
    if (HasHeader(*request)) {
      entry.header = Decode(in);
      // Only an OUT transfer's data stage is logged here; Reply logs an IN transfer's answer
      // later.
      if (request->Code() == IoctlControlTransfer && !IsIn(entry.header))
        entry.data.assign(in.begin() + TransferHeaderSize, in.end());
    }
  }
  return core_.IoControl(request, std::move(entry));
}

void UsbDriver::CheckRequest(const RequestRule& rule, const winsim::IoRequest& request, RuleCheck& check) {
  const std::vector<uint8_t>& in = request.Input();
  // Abort requests and short inputs have no header to check here; the size rules in kRules deal
  // with the short ones.
  if (!HasHeader(request)) return;
  // Every byte the header gives no field must be 0.
  auto zeroExcept = [&](std::initializer_list<std::pair<size_t, size_t>> fields) {
    // Each field is given as an (offset, length) pair; every header byte outside all of the pairs
    // must be zero.
    for (size_t i = 0; i < TransferHeaderSize; ++i) {
      const bool inField = std::any_of(fields.begin(), fields.end(),
                                       [&](const auto& f) { return i >= f.first && i < f.first + f.second; });
      if (!inField)
        check.Expect(in[i] == 0, [&] {
          return "header byte " + std::to_string(i) + " is " + std::to_string(in[i]) + ", expected 0";
        });
    }
  };
  const TransferHeader h = Decode(in);
  if (rule.code == IoctlBulkTransfer) {
    // A bulk header fails if its setup packet, time-out or data fields hold any nonzero byte.
    zeroExcept({{kEndpointOffset, 1}});
    return;
  }
  // A control transfer: the setup packet, the time-out, the data's place.
  zeroExcept({{0, 8}, {8, 4}, {30, 4}, {34, 4}});
  check.Expect(h.timeOut == kControlTimeOut, [&] { return "TimeOut " + std::to_string(h.timeOut) + ", expected 42"; });
  check.Expect(h.dataOffset == TransferHeaderSize,
               [&] { return "DataOffset " + std::to_string(h.dataOffset) + ", expected 38"; });
  // Worked example with wLength 8: DataLength must be 8, the input 46 bytes and the output 46
  // bytes. This holds for IN requests too, whose data stage is only a placeholder.
  check.Expect(h.dataLength == h.wLength, [&] {
    return "DataLength " + std::to_string(h.dataLength) + ", expected wLength " + std::to_string(h.wLength);
  });
  check.Expect(in.size() == TransferHeaderSize + h.wLength, [&] {
    return "data stage of " + std::to_string(in.size() - TransferHeaderSize) + " bytes, expected wLength " +
           std::to_string(h.wLength);
  });
  // Requiring an output as large as the input guarantees room for the echoed header plus up to
  // wLength reply bytes.
  check.Expect(request.OutputSize() == in.size(), [&] {
    return "output of " + std::to_string(request.OutputSize()) + " bytes, expected the input's " +
           std::to_string(in.size());
  });
}

bool UsbDriver::FaultMatches(const UsbFault& f, const winsim::IoRequest& request) {
  // Setup fields left unset match anything. Setting any of them limits the fault to control
  // transfers that carry a whole header.
  if (f.bmRequestType || f.bRequest || f.wValue || f.wIndex) {
    if (request.Code() != IoctlControlTransfer || !HasHeader(request)) return false;
    const TransferHeader h = Decode(request.Input());
    if ((f.bmRequestType && *f.bmRequestType != h.bmRequestType) || (f.bRequest && *f.bRequest != h.bRequest) ||
        (f.wValue && *f.wValue != h.wValue) || (f.wIndex && *f.wIndex != h.wIndex))
      return false;
  }
  if (f.endpoint) {
    // A fault with both setup fields and an endpoint can never match: the first block needs a
    // control transfer, and this block rejects one.
    if (request.Code() == IoctlAbortPipe) return request.Input()[0] == *f.endpoint;
    if (request.Code() != IoctlBulkTransfer) return false;
    return request.Input()[kEndpointOffset] == *f.endpoint;
  }
  // A fault with no filters matches every request.
  return true;
}

void UsbDriver::Execute(const Kept& kept, const std::optional<UsbFault>& fault, Completions& done) {
  switch (kept.request->Code()) {
    case IoctlControlTransfer:
      // Only a Reply fault's bytes are passed on; with any other action the card model answers.
      ExecuteControl(kept, fault && fault->action == UsbFault::Action::Reply ? &fault->reply : nullptr, done);
      break;
    case IoctlBulkTransfer:
      ExecuteBulk(kept, done);
      break;
    case IoctlAbortPipe:
      AbortPipe(kept, done);
      break;
  }
}

void UsbDriver::ExecuteControl(const Kept& kept, const std::vector<uint8_t>* replyFault, Completions& done) {
  const winsim::IoRequest& request = *kept.request;
  const std::vector<uint8_t>& in = request.Input();
  const TransferHeader h = Decode(in);
  // The buffer goes back as it came, the reply of an IN request behind the
  // header.
  std::memcpy(request.Output(), in.data(), TransferHeaderSize);
  if (IsIn(h)) {
    // The model returns nullopt for a request it does not accept, and a Reply fault's bytes take
    // the place of the model's answer.
    const std::optional<std::vector<uint8_t>> reply = replyFault ? *replyFault : model_.ControlIn(h);
    // A stall fails the request with stallError_ and reports no bytes.
    if (!reply) return core_.Finish(kept, false, stallError_, 0, done);
    // A longer reply is cut to wLength. With wLength 18 and a 12-byte reply, 38 + 12 = 50 bytes
    // are reported.
    const size_t n = std::min<size_t>(h.wLength, reply->size());
    std::copy_n(reply->begin(), n, request.Output() + TransferHeaderSize);
    // from is TransferHeaderSize, so the log holds only the reply and not the echoed header.
    return Reply(kept, TransferHeaderSize, static_cast<DWORD>(TransferHeaderSize + n), done);
  }
  if (!model_.ControlOut(h, std::span(in).subspan(TransferHeaderSize))) {
    return core_.Finish(kept, false, stallError_, 0, done);
  }
  // A successful OUT request reports only the echoed header.
  Reply(kept, TransferHeaderSize, TransferHeaderSize, done);
}

void UsbDriver::ExecuteBulk(const Kept& kept, Completions& done) {
  Endpoint* endpoint = FindEndpoint(kept.request->Input()[kEndpointOffset]);
  // A transfer on an unknown endpoint stalls, just as a refused control request does.
  if (endpoint == nullptr) return core_.Finish(kept, false, stallError_, 0, done);
  if (!endpoint->packets.empty()) {
    // The oldest queued packet is taken at once, which keeps packets and pending from both holding
    // entries.
    CompleteTransfer(kept, endpoint->packets.front(), done);
    endpoint->packets.pop_front();
    return;
  }
  // Notify follows each change to a pending queue; AwaitPendingTransfers waits on that count
  // through core_.
  endpoint->pending.push_back(kept);
  core_.Notify();
}

void UsbDriver::AbortPipe(const Kept& kept, Completions& done) {
  // An abort of an unknown endpoint still succeeds. Queued packets survive an abort; only waiting
  // transfers end.
  if (Endpoint* endpoint = FindEndpoint(kept.request->Input()[0])) {
    core_.CompleteAll(endpoint->pending, ERROR_OPERATION_ABORTED, done);
    core_.Notify();
  }
  core_.Finish(kept, true, 0, 0, done);
}

void UsbDriver::CompleteTransfer(const Kept& kept, const std::vector<uint8_t>& packet, Completions& done) const {
  // A packet longer than the output is cut and its rest is lost: a 64-byte packet into a 32-byte
  // buffer delivers 32 bytes.
  const size_t n = std::min<size_t>(packet.size(), kept.request->OutputSize());
  std::copy_n(packet.begin(), n, kept.request->Output());
  Reply(kept, 0, static_cast<DWORD>(n), done);
}

void UsbDriver::Reply(const Kept& kept, DWORD from, DWORD bytes, Completions& done) const {
  const winsim::IoRequest& request = *kept.request;
  // core_.Reported decides the byte count the caller sees, capped at the output size. Only the
  // part past from is logged, so a control reply from 38 to 50 logs 12 bytes.
  const DWORD reaching = std::min(core_.Reported(kept, true, bytes), request.OutputSize());
  if (UsbLogEntry* entry = core_.EntryOf(kept); entry != nullptr && reaching > from)
    entry->reply.assign(request.Output() + from, request.Output() + reaching);
  core_.Finish(kept, true, 0, bytes, done);
}

void UsbDriver::CancelFile(winsim::FileId file, Completions& done) {
  // Only transfers issued on the closing file are cancelled; queued packets stay.
  for (Endpoint& endpoint : endpoints_) core_.Cancel(endpoint.pending, file, done);
}

void UsbDriver::EndAll(DWORD error, Completions& done) {
  for (Endpoint& endpoint : endpoints_) core_.CompleteAll(endpoint.pending, error, done);
}

// Although this method is const, it can hand out a non-const pointer because endpoints_ is
// mutable.
UsbDriver::Endpoint* UsbDriver::FindEndpoint(uint8_t address) const {
  for (Endpoint& endpoint : endpoints_)
    if (endpoint.address == address) return &endpoint;
  return nullptr;
}

// Test-side calls use this so an unknown address throws instead of yielding null.
const UsbDriver::Endpoint& UsbDriver::EndpointOrThrow(uint8_t address) const {
  for (const Endpoint& endpoint : endpoints_)
    if (endpoint.address == address) return endpoint;
  throw std::invalid_argument("the card has no such bulk endpoint");
}

void UsbDriver::DropEnded(Endpoint& endpoint) {
  std::erase_if(endpoint.pending, [](const Kept& kept) { return kept.request->Completed(); });
}

void UsbDriver::PutPacket(Endpoint& e, const std::vector<uint8_t>& packet, Completions& done) const {
  // Transfers that already ended are dropped first, so a packet is never handed to one of them and
  // lost.
  DropEnded(e);
  if (e.pending.empty()) {
    e.packets.push_back(packet);
    return;
  }
  CompleteTransfer(e.pending.front(), packet, done);
  e.pending.pop_front();
  core_.Notify();
}

void UsbDriver::CatchUp(Completions& done) const {
  // The model is settled before TakePackets, so packets due by now are included.
  model_.Settle();
  // The FindEndpoint result is dereferenced, so every endpoint the model names must be one of the
  // two in endpoints_.
  for (const auto& [endpoint, packet] : model_.TakePackets()) PutPacket(*FindEndpoint(endpoint), packet, done);
  if (model_.NeedsSteps()) winsim::clock::WakeStepper();
}

bool UsbDriver::Step() {
  Completions done;
  bool needsSteps;
  {
    std::lock_guard lock(core_.Lock());
    CatchUp(done);
    // The flag is read while still under the lock, which guards the model.
    needsSteps = model_.NeedsSteps();
  }
  // Completions are delivered only after the lock is released.
  Deliver(done);
  return needsSteps;
}

template <typename Read>
auto UsbDriver::Observe(Read&& read) const {
  Completions done;
  std::unique_lock lock(core_.Lock());
  CatchUp(done);
  // Reading after CatchUp lets the value reflect the card at the current clock.
  auto value = read(model_);
  // The lock is released before Deliver, as in Step.
  lock.unlock();
  Deliver(done);
  return value;
}

// ---- the test's side ------------------------------------------------------------

std::vector<uint8_t> UsbDriver::DeviceDescriptor() const {
  // This goes through Locked rather than Observe, so no CatchUp runs first.
  return Locked([&] { return model_.DeviceDescriptor(); });
}

void UsbDriver::SetName(const std::u16string& name) {
  Locked([&] { model_.SetName(name); });
}

std::vector<uint8_t> UsbDriver::Eeprom(uint16_t address, size_t count) const {
  return Locked([&] { return model_.Eeprom(address, count); });
}

void UsbDriver::SetEeprom(uint16_t address, const std::vector<uint8_t>& bytes) {
  Locked([&] { model_.SetEeprom(address, bytes); });
}

bool UsbDriver::CpuInReset() const {
  return Locked([&] { return model_.CpuInReset(); });
}

uint32_t UsbDriver::CpuRestarts() const {
  return Locked([&] { return model_.CpuRestarts(); });
}

void UsbDriver::QueuePacket(uint8_t endpoint, const std::vector<uint8_t>& packet) {
  Completions done;
  {
    std::lock_guard lock(core_.Lock());
    // The address is checked first so that the dereference below always finds an endpoint.
    EndpointOrThrow(endpoint);
    PutPacket(*FindEndpoint(endpoint), packet, done);
  }
  Deliver(done);
}

template <typename Change>
void UsbDriver::Alter(Change&& change) {
  Completions done;
  {
    std::lock_guard lock(core_.Lock());
    // What was due before the change happens first, and is sent first.
    CatchUp(done);
    change(model_);
    // The second catch-up collects whatever the change made the card send.
    CatchUp(done);
  }
  Deliver(done);
}

void UsbDriver::SetInputs(uint8_t levels) {
  Alter([levels](UsbCardModel& m) { m.SetInputs(levels); });
}

void UsbDriver::SetAnalogWord(unsigned index, uint16_t word) {
  Alter([index, word](UsbCardModel& m) { m.SetAnalogWord(index, word); });
}

uint8_t UsbDriver::Inputs() const {
  return Observe([](const UsbCardModel& m) { return m.Inputs(); });
}
std::array<uint8_t, 2> UsbDriver::Latches() const {
  return Observe([](const UsbCardModel& m) { return m.Latches(); });
}
std::array<uint8_t, 8> UsbDriver::Debounce() const {
  return Observe([](const UsbCardModel& m) { return m.Debounce(); });
}
uint16_t UsbDriver::Timestamp() const {
  return Observe([](const UsbCardModel& m) { return m.Timestamp(); });
}
uint8_t UsbDriver::Outputs() const {
  return Observe([](const UsbCardModel& m) { return m.Outputs(); });
}
UsbPwmSetting UsbDriver::Pwm(uint8_t channel) const {
  return Observe([channel](const UsbCardModel& m) { return m.Pwm(channel); });
}
bool UsbDriver::AnalogInputsEnabled() const {
  return Observe([](const UsbCardModel& m) { return m.AnalogInputsEnabled(); });
}
UsbSpeaker UsbDriver::Speaker() const {
  return Observe([](const UsbCardModel& m) { return m.Speaker(); });
}
UsbWatchdogState UsbDriver::Watchdog() const {
  return Observe([](const UsbCardModel& m) { return m.Watchdog(); });
}
std::vector<UsbWatchdogEvent> UsbDriver::WatchdogEvents() const {
  return Observe([](const UsbCardModel& m) { return m.WatchdogEvents(); });
}

size_t UsbDriver::QueuedPackets(uint8_t endpoint) const {
  // Only queued packets are counted, not waiting transfers.
  return Locked([&] { return EndpointOrThrow(endpoint).packets.size(); });
}

size_t UsbDriver::PendingTransfers(uint8_t endpoint) const {
  std::lock_guard lock(core_.Lock());
  const Endpoint& e = EndpointOrThrow(endpoint);
  // Counts only unfinished transfers. AwaitPendingTransfers also counts ended ones that have not
  // been dropped yet.
  return std::count_if(e.pending.begin(), e.pending.end(), [](const Kept& k) { return !k.request->Completed(); });
}

void UsbDriver::AwaitPendingTransfers(uint8_t endpoint, size_t count) const {
  std::unique_lock lock(core_.Lock());
  const Endpoint& e = EndpointOrThrow(endpoint);
  core_.Await(lock, [&] { return e.pending.size() >= count; });
}

void UsbDriver::SetStallError(DWORD error) {
  // A rejected value throws before the lock is taken and leaves the old error in place.
  CheckStallError(error);
  std::lock_guard lock(core_.Lock());
  stallError_ = error;
}

}  // namespace sim::detail
