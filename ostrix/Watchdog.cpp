// The watchdog exports: timeout, reset duration, pet, start and stop, the
// board temperature and status byte, the event wait and the reaction thread
// that acts on an event, and the emergency restart.
#include "ostrix/Watchdog.h"

#include "ostrix/BoardRequests.h"
#include "ostrix/Conversions.h"
#include "ostrix/CoreExports.h"
#include "ostrix/TheseUtils.h"
#include "platform/rtl/FaultGuard.h"

#include <cmath>
#include <optional>

namespace ostrix {

void InitWDGConfig(TWDGConfig& Config) {
  Config = TWDGConfig{{14, 1, 0xFF, 10, 0, 1, 1, 1, 0, 1, 0xFF, 0, 0, 0}};
}

namespace {

constexpr uint16_t WdgTimeout = 'T';
constexpr uint16_t WdgPet = 'P';
constexpr uint16_t WdgRun = 'R';
constexpr uint16_t WdgStop = 'D';
constexpr uint16_t WdgArmEvent = 'i';

// The event packet's length; its bytes are not read.
constexpr uint32_t EventPacketSize = 5;

// Reactions to an event, as bits of WDGAction.
constexpr uint32_t ActionStop = 1;
constexpr uint32_t ActionRestart = 2;
constexpr uint32_t ActionForce = 4;
constexpr uint32_t MaxAction = ActionStop | ActionForce;
// What a reaction that restarts or shuts down leaves the watchdog, so that
// the system has time to go down before the board resets it.
constexpr double ShutdownTimeoutMs = 90000;

// The largest timeout the request's 16-bit value carries, in seconds.
constexpr double MaxTimeoutSeconds = 65535;
constexpr double MaxResetSeconds = 255;

// What a status read presets before anything else.
constexpr uint32_t NoStatus = 0x1000;

// WDGInit's answer for a card without a watchdog.
constexpr TResultCode NoWatchdog = 1349;

// Bytes a status reply must hold for the temperature word and the status
// byte.
constexpr uint32_t TemperatureReplySize = 17;
constexpr uint32_t StatusReplySize = 18;

// Whole seconds from milliseconds, a tie going to the even number, whatever
// rounding mode the caller left.
double RoundedSeconds(double Ms) {
  const double q = Ms / 1000;
  double r = std::floor(q);
  const double fraction = q - r;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(r, 2) != 0)) r += 1;
  return r;
}

// The first read of a caller's value: a fault answers 998. The value's
// write-back is a later store (StoreResult).
TResultCode LoadDouble(const double* pValue, double& value) {
  return rtl::GuardedLoad(pValue, value) ? ERROR_SUCCESS : ERROR_NOACCESS;
}

TResultCode SendCommand(int32_t CardNum, uint16_t wValue, uint16_t Command) {
  return VendorWriteRequest(CardNum, ReqWatchdog, wValue, Command, 0, nullptr);
}

// The board's configuration block, or the defaults when it cannot be read
// (Size then stays 14). A reply that arrived but is short gives 13: writing
// it back would not carry the byte the caller changes.
TResultCode ReadConfig(int32_t CardNum, TWDGConfig& Config, uint32_t& Size) {
  InitWDGConfig(Config);
  Size = sizeof Config.Bytes;
  uint32_t received = Size;
  if (VendorReadRequest(CardNum, ReqWatchdog, 0, 0, received, Config.Bytes) != ERROR_SUCCESS) {
    InitWDGConfig(Config);
    return ERROR_SUCCESS;
  }
  if (received < sizeof Config.Bytes) return ERROR_INVALID_DATA;
  Size = received;
  return ERROR_SUCCESS;
}

TResultCode WriteConfig(int32_t CardNum, const TWDGConfig& Config, uint32_t Size) {
  return VendorWriteRequest(CardNum, ReqWatchdog, 0, 0, Size, Config.Bytes);
}

// The status reply, 13 when it holds fewer than `needed` bytes.
TResultCode ReadStatusReply(int32_t CardNum, TWDGStatus& Status, uint32_t needed) {
  uint32_t size = sizeof Status.Bytes;
  if (const TResultCode result = VendorReadRequest(CardNum, ReqWatchdog, 0, 0, size, Status.Bytes)) return result;
  return size < needed ? ERROR_INVALID_DATA : ERROR_SUCCESS;
}

TResultCode SetTimeout(int32_t CardNum, double* pTimeoutMs) {
  double x = 0;
  if (const TResultCode fault = LoadDouble(pTimeoutMs, x)) return fault;
  // A value that wrapped to 16 bits could set a watchdog far shorter than
  // asked and restart the machine.
  if (!std::isfinite(x) || x < 0) return ERROR_INVALID_PARAMETER;
  double s = 0;
  if (x != 0) {
    s = x / 1000 > MaxTimeoutSeconds ? MaxTimeoutSeconds : RoundedSeconds(x);
    if (s == 0) s = 1;
  }
  // The effective value goes back even when the card then fails.
  if (const TResultCode fault = StoreResult(pTimeoutMs, s * 1000)) return fault;
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  return SendCommand(CardNum, uint16_t(s), WdgTimeout);
}

TResultCode SetResetDuration(int32_t CardNum, double* pDurationMs) {
  double x = 0;
  if (const TResultCode fault = LoadDouble(pDurationMs, x)) return fault;
  double s = 0;
  if (x >= MaxResetSeconds * 1000)
    s = MaxResetSeconds;
  else if (x > 0)
    s = std::fmax(RoundedSeconds(x), 1);
  if (const TResultCode fault = StoreResult(pDurationMs, s * 1000)) return fault;
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  TWDGConfig config;
  uint32_t size = 0;
  if (const TResultCode bad = ReadConfig(CardNum, config, size)) return bad;
  config.Bytes[5] = uint8_t(s);
  return WriteConfig(CardNum, config, size);
}

TResultCode Start(int32_t CardNum) {
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  TWDGConfig config;
  uint32_t size = 0;
  if (const TResultCode bad = ReadConfig(CardNum, config, size)) return bad;
  // The block's write-back decides the result.
  SendCommand(CardNum, 0, WdgRun);
  config.Bytes[2] = 0xFF;
  return WriteConfig(CardNum, config, size);
}

TResultCode ReadTemp(int32_t CardNum, double* pTempF) {
  if (const TResultCode fault = ClearOutput(pTempF)) return fault;
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  TWDGStatus status{};
  if (const TResultCode result = ReadStatusReply(CardNum, status, TemperatureReplySize)) return result;
  const uint16_t raw = uint16_t(status.Bytes[15] | status.Bytes[16] << 8);
  return StoreResult(pTempF, CelsiusToFahrenheit(RawToCelsius(raw)));
}

TResultCode ReadStatus(int32_t CardNum, uint32_t* pStatus) {
  if (const TResultCode fault = ClearOutput(pStatus, NoStatus)) return fault;
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  TWDGStatus status{};
  if (const TResultCode result = ReadStatusReply(CardNum, status, StatusReplySize)) return result;
  return StoreResult(pStatus, uint32_t(status.Bytes[17]));
}

TResultCode CardCommand(int32_t CardNum, uint16_t Command) {
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  return SendCommand(CardNum, 0, Command);
}

// Asks the system to restart or shut down. The shutdown privilege, on the
// systems that have one, is enabled only for the call.
TResultCode ShutDownSystem(UINT Flags) {
  std::optional<EnablePrivilege> privilege;
  if (OSClass == 3 || OSClass == 4) privilege.emplace(SE_SHUTDOWN_NAME);
  const BOOL done = ExitWindowsEx(Flags, 0);
  privilege.reset();
  if (done) return ERROR_SUCCESS;
  const DWORD e = GetLastError();
  return e != ERROR_SUCCESS ? e : ERROR_GEN_FAILURE;
}

TResultCode WaitForEvent(int32_t CardNum) {
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  uint8_t packet[EventPacketSize] = {};
  uint32_t received = 0;
  if (const TResultCode result = WaitForPacket(CardNum, EndpointWatchdogEvent, packet, sizeof packet, received))
    return result;
  return received == EventPacketSize ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

TResultCode AbortEventRequest(int32_t CardNum) {
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  return AbortPacketWaits(CardNum, EndpointWatchdogEvent);
}

TResultCode HandleEvent(int32_t CardNum, uint32_t Action) {
  if (Action > MaxAction) return ERROR_INVALID_PARAMETER;
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  if (const TResultCode result = SendCommand(CardNum, 0, WdgArmEvent)) return result;
  TDeviceData& slot = DeviceTable[CardNum];
  slot.WDGAction.store(Action);
  auto* thread = new TBulkPseudoIRQThread(CardNum);
  // Nobody waits for the thread or ends it: it frees itself, and with it
  // its handle, once its one event is dealt with.
  thread->SetFreeOnTerminate(true);
  slot.BulkPseudoIRQThread.store(thread);
  thread->Start();
  return ERROR_SUCCESS;
}

// What the reaction thread does after its event.
void React(int32_t CardNum, uint32_t Action) {
  const bool stop = (Action & ActionStop) != 0;
  const UINT base = stop || bIsXPOrLater ? EWX_REBOOT : EWX_SHUTDOWN;
  UINT flags = (Action & ActionRestart) != 0 ? base : 0;
  if ((Action & ActionForce) != 0) flags |= base | EWX_FORCE;
  // Nobody is told of a failure here: the thread has no caller.
  if (stop) {
    CardCommand(CardNum, WdgStop);
  } else if (flags != 0) {
    double timeoutMs = ShutdownTimeoutMs;
    SetTimeout(CardNum, &timeoutMs);
  }
  if (flags != 0) ShutDownSystem(flags);
}

}  // namespace

void TBulkPseudoIRQThread::Execute() {
  SetReturnValue(ERROR_CANCELLED);
  // A wait that the library's detach finds still pending belongs to a
  // process that is ending: it may wake, but it must not act.
  if (WaitForEvent(CardNum) == ERROR_SUCCESS && !LibraryDetached.load())
    React(CardNum, DeviceTable[CardNum].WDGAction.load());
  TBulkPseudoIRQThread* self = this;
  DeviceTable[CardNum].BulkPseudoIRQThread.compare_exchange_strong(self, nullptr);
}

}  // namespace ostrix

using namespace ostrix;

extern "C" {

OSTRIX_EXPORT TResultCode OSTRIX_CALL WDGInit(int32_t CardNum) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    return CardIdentity(CardNum).PIDCaps.bCanWDGInit ? ERROR_SUCCESS : NoWatchdog;
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL WDG_SetTimeout(int32_t CardNum, double* TimeoutMs) {
  return ResultOf([&] { return SetTimeout(CardNum, TimeoutMs); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL WDG_SetResetDuration(int32_t CardNum, double* DurationMs) {
  return ResultOf([&] { return SetResetDuration(CardNum, DurationMs); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL WDG_Pet(int32_t CardNum) {
  return ResultOf([&] { return CardCommand(CardNum, WdgPet); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL WDG_Start(int32_t CardNum) {
  return ResultOf([&] { return Start(CardNum); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL WDG_Stop(int32_t CardNum) {
  return ResultOf([&] { return CardCommand(CardNum, WdgStop); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL WDG_ReadTemp(int32_t CardNum, double* TempF) {
  return ResultOf([&] { return ReadTemp(CardNum, TempF); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL WDG_ReadStatus(int32_t CardNum, uint32_t* Status) {
  return ResultOf([&] { return ReadStatus(CardNum, Status); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL WDG_EmergencyReboot(void) {
  return ResultOf([] { return ShutDownSystem(EWX_REBOOT | EWX_FORCE); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL WDG_WaitForEvent(int32_t CardNum) {
  return ResultOf([&] { return WaitForEvent(CardNum); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL WDG_AbortEventRequest(int32_t CardNum) {
  return ResultOf([&] { return AbortEventRequest(CardNum); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL WDG_HandleEvent(int32_t CardNum, uint32_t Action) {
  return ResultOf([&] { return HandleEvent(CardNum, Action); });
}

}  // extern "C"
