// The simulated USB watchdog and digital I/O cards and their kernel-mode
// driver.
//
// A model of what lies outside Ostrix: each card answers the driver's three
// I/O control requests on the cards' interface class with a device
// descriptor, a product name (string descriptor 2), an EEPROM that holds its
// serial number, a controller CPU that can be held in reset, and two bulk IN
// endpoints (0x82 and 0x88) on which a transfer waits for a packet.
//
// Use from a test, before the library under test starts up:
//   sim::UsbBus::Reset();                           // drop the default set
//   auto& c = sim::UsbBus::Add({.productId = 0x8080, .serialNumber = 42});
//   ... load Ostrix, call it, then inspect c.Log() ...
//   sim::UsbBus::At(0)                              // the first card on the bus
// When nothing configured the bus, a default set is present: one card with
// product ID 0x8080.
//
// Every member function is thread-safe. Requests complete outside the card's
// lock, so completing one may wake a thread that calls straight back into the
// card.
//
// ---- The driver's requests ------------------------------------------------
// Every request carries a 38-byte transfer header (little-endian):
//   0 bmRequestType, 1 bRequest, 2 wValue, 4 wIndex, 6 wLength (the USB
//   setup packet), 8 TimeOut (32 bits), 12 reserved, 13 EndpointAddress,
//   14-29 reserved, 30 DataOffset (32 bits), 34 DataLength (32 bits).
//   IoctlControlTransfer  in = out = 38 + n bytes, the data stage behind the
//                         header. The header must read TimeOut 42,
//                         EndpointAddress 0, DataOffset 38, DataLength =
//                         wLength, every reserved byte 0, and n = wLength.
//                         An IN request (bmRequestType bit 7) writes its
//                         reply behind the header and reports 38 + min(n,
//                         reply length) bytes; an OUT request reports 38.
//   IoctlBulkTransfer     in = the header alone (38 bytes), all zero but
//                         EndpointAddress; out = the caller's buffer. Pends
//                         until a packet for the endpoint is there; then
//                         min(packet, buffer) bytes reach the caller and the
//                         request reports that count. A transfer on an
//                         endpoint the card lacks fails with the stall error.
//   IoctlAbortPipe        in = 1 byte, the endpoint address; out 0. Ends
//                         every pending bulk transfer on that endpoint, on
//                         every handle, with 995, and succeeds.
// A header or buffer that breaks these rules fails the request with
// ERROR_INVALID_PARAMETER and is recorded as a protocol violation, as is an
// unknown code (ERROR_NOT_SUPPORTED).
//
// Control requests the card knows (anything else stalls: the request fails
// with the card's stall error, which is never 31, so a client's "no error"
// path stays apart):
//   0x80 6 0x0100 0      the 18-byte device descriptor
//   0xC0 6 0x0302 0      string descriptor 2: byte 0 its length in bytes
//                        (2 + 2 x characters), byte 1 the type 3, then the
//                        name in UTF-16 units. So that byte 0 cannot wrap,
//                        a name longer than 126 units is cut to its first
//                        126 (byte 0 then reads 254)
//   0xC0 0xA2 a 0        EEPROM read from address a, wLength bytes (an
//                        EEPROM of 8 KiB; reads beyond it stall). The
//                        serial number sits at 0x1DF8, 8 bytes little-endian
//   0x40 0xA0 0xE600 0   one data byte: bit 0 holds the controller CPU in
//                        reset (1) or lets it run (0)
// The card's functions (a request of these families with a wIndex, wValue
// or length not listed here stalls like an unknown request):
//   0xC0 0x10 m 0        the input status record, 27 bytes, cut to wLength;
//                        m = 1 reads (a latch byte the reply carries is
//                        cleared once reported), m = 0 peeks (they stay)
//   0xC0 0x10 0 1        output readback: {2, output byte}
//   0x40 0x10 v 0        outputs := low byte of v
//   0x40 0x10 b*256+x 1  output b (0..7) := (x != 0)
//   0x40 0x10 d*256+p c  PWM channel c & 0xFF (wIndex 0x100..0x1FF) takes
//                        duty d and parameter p as given
//   0x40 0x10 m*256+d 0xFFFF  debounce d (ms) for every input whose bit is
//                        set in m
//   0xC0 0x40 0 0        the watchdog's 23-byte status record, cut to
//                        wLength: bytes 0-13 the configuration block, 14
//                        zero, 15-16 the temperature word (analog word 0),
//                        17 the status byte, 18-22 zero
//   0x40 0x40 0 0        1 to 14 bytes: written over the configuration block
//                        from its start (byte 5: reset duration in seconds)
//   0x40 0x40 s 'T'      timeout := s seconds (0: the watchdog never expires);
//                        a running watchdog starts its countdown again
//   0x40 0x40 0 'P'      pet: a running watchdog starts its countdown again
//   0x40 0x40 0 'R'      start: running, countdown from now, "fired" cleared
//   0x40 0x40 0 'D'      stop
//   0x40 0x40 0 'i'      arms the event: the next expiry grants one more
//                        timeout before it resets the machine
//   0x40 0x40 e 1, 0x40 0x40 e 0xFF01   analog inputs enabled (e = 1) or
//                        disabled (e = 0)
//   0x40 0x40 f 0x8000 / 0x8001   speaker off / on at f Hz
// Time on the card is the simulator's clock (platform/devices/Clock.h).
//
// Input status record and change-of-state packet (one layout, 27 bytes):
//   0 length (27), 1 zero, 2-3 timestamp (ms since power-on, 16 bits,
//   wrapping), 4 zero, 5 the inputs that changed (packet) or zero (record),
//   6 inputs as the board took them, 7 inputs that rose and 8 inputs that
//   fell since the last read, 9-20 the six analog words (words 2-5 read 0
//   while the analog inputs are disabled), 21 output byte, 22-23 the number
//   of change-of-state packets sent before (16 bits), 24 flags (bit 0 analog
//   inputs enabled, bit 1 speaker on), 25 zero, 26 watchdog status byte.
// An input takes a new level once the line has held it for the input's
// debounce time (0 at power-on: at once); a shorter pulse is lost. Inputs
// taken at one tick make one change-of-state packet on endpoint 0x88.
//
// Watchdog: not running at power-on, timeout 30 s, configuration block
// UsbWatchdogPowerOnConfig. Status byte: bit 0 running, bit 1 armed, bit 2
// fired since the last start. While running with a timeout, the watchdog
// expires when its countdown ends; each expiry sends the 5-byte event packet
// {5, status byte, timestamp low, timestamp high, 0} on endpoint 0x82. An
// armed watchdog then uses up its arming and counts one more timeout; one
// not armed resets the machine: the reset line is held for the reset
// duration (no reset for a duration of 0) and the watchdog stops. Both are
// recorded (WatchdogEvents); nothing happens to the host.
//
// ---- Plug state ---------------------------------------------------------------
// As every simulated device's (DeviceControls.h): an unplug ends what the
// card keeps with ERROR_DEVICE_NOT_CONNECTED unless a test chose another
// error. Closing a handle ends its pending transfers with 995.
#pragma once

#include "sim/core/DeviceControls.h"

#include <array>
#include <cstdint>

namespace sim {

// {D52D27E3-CF76-25EB-72EA-596F2234C0E1}
extern const GUID UsbInterfaceClass;

constexpr size_t TransferHeaderSize = 38;

// The driver's I/O control codes: a control transfer, a bulk IN transfer
// and a pipe abort (see above).
enum : DWORD {
  IoctlControlTransfer = 0x220020,
  IoctlBulkTransfer = 0x22004B,
  IoctlAbortPipe = 0x220044,
};

// The error with which a card refuses a request it does not know, unless
// its configuration names another.
constexpr DWORD DefaultStallError = ERROR_IO_DEVICE;  // 1117

// The watchdog's configuration block as the card comes up. It differs from
// what a host would write as its defaults in every byte but 0 and 13.
constexpr std::array<uint8_t, 14> UsbWatchdogPowerOnConfig{14, 0, 0x00, 0x3C, 0x01, 2, 0, 0, 1, 0, 0, 0x5A, 0xA5, 0};
constexpr uint16_t UsbWatchdogPowerOnTimeout = 30;  // seconds

struct UsbCardConfig {
  std::string path{};                  // ANSI; empty: a unique path is made up
  uint16_t vendorId = 0x0A5A;          // in the descriptor only
  uint16_t productId = 0x8080;
  uint16_t releaseNumber = 0x0100;     // bcdDevice
  std::u16string name = u"Watchdog and digital I/O card";  // string descriptor 2
  uint64_t serialNumber = 0x0000000012345678;  // stored at EEPROM 0x1DF8
  bool openFails = false;              // CreateFile fails with ERROR_ACCESS_DENIED
  DWORD stallError = DefaultStallError;
};

// The USB setup packet of a control transfer.
struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  bool operator==(const SetupPacket&) const = default;
};

// The transfer header as the card decoded it: the setup packet first, as
// the header carries it.
struct TransferHeader : SetupPacket {
  uint32_t timeOut = 0;
  uint8_t endpointAddress = 0;
  uint32_t dataOffset = 0;
  uint32_t dataLength = 0;
  bool operator==(const TransferHeader&) const = default;
};

// One logged request.
struct UsbLogEntry {
  DWORD code = 0;
  DWORD threadId = 0;
  winsim::FileId file = 0;        // which open handle sent it
  std::vector<uint8_t> rawHeader; // the header bytes as sent (empty for an abort)
  TransferHeader header{};        // decoded (control and bulk requests)
  uint8_t abortEndpoint = 0;      // IoctlAbortPipe: the endpoint named
  std::vector<uint8_t> data;      // OUT data stage
  std::vector<uint8_t> reply;     // what reached the caller: IN data or bulk bytes
  bool success = true;
  DWORD error = 0;                // the failure's error, or ERROR_IO_PENDING while pending
};

// A fault armed on one card (see DeviceControls for how faults match and
// fire); the setup fields only match control requests, the endpoint only
// bulk transfers and aborts.
struct UsbFault {
  enum class Action {
    Fail,        // the request fails with `error` (0 allowed); nothing happens on the card
    Pend,        // the request pends (ERROR_IO_PENDING) and is carried out on CompletePending()
    ShortReply,  // the request is carried out and reports `bytes` bytes in all (the
                 // header included for control requests, which may exceed the buffer
                 // for bulk ones); only what fits reaches the caller
    Hold,        // the issuing thread is held inside the driver until ReleaseHeld(),
                 // then the request is carried out
    Reply,       // a control IN request succeeds with `reply` as the card's whole
                 // answer in place of its own, cut to wLength as the card's are (a
                 // firmware whose replies carry bytes past their length byte, or
                 // another layout); the card's state is not touched. Any other
                 // request is carried out as if no fault were armed
  };
  std::optional<DWORD> code{};
  std::optional<uint8_t> bmRequestType{};
  std::optional<uint8_t> bRequest{};
  std::optional<uint16_t> wValue{};
  std::optional<uint16_t> wIndex{};
  std::optional<uint8_t> endpoint{};
  unsigned nth = 0;
  Action action = Action::Fail;
  DWORD error = ERROR_GEN_FAILURE;
  DWORD bytes = 0;
  std::vector<uint8_t> reply{};
};

struct UsbPwmSetting {
  uint8_t duty = 0;
  uint8_t param = 0;
  bool operator==(const UsbPwmSetting&) const = default;
};

struct UsbSpeaker {
  bool on = false;
  uint16_t frequency = 0;  // Hz, as last sent (also when turned off)
  bool operator==(const UsbSpeaker&) const = default;
};

struct UsbWatchdogState {
  bool running = false;
  bool armed = false;
  uint16_t timeoutSeconds = UsbWatchdogPowerOnTimeout;
  std::array<uint8_t, 14> config = UsbWatchdogPowerOnConfig;
  uint8_t status = 0;  // the status byte of the status record
};

// What the watchdog did, in clock ticks.
struct UsbWatchdogEvent {
  enum class Kind { Fired, MachineReset };
  Kind kind = Kind::Fired;
  int64_t ticks = 0;
  uint8_t resetSeconds = 0;  // MachineReset: how long the reset line was held
  bool operator==(const UsbWatchdogEvent&) const = default;
};

// The six analog words: the temperature sensor (also the watchdog's
// temperature word), the humidity sensor, then analog inputs 0 to 3.
enum : unsigned { TemperatureWord = 0, HumidityWord = 1, AnalogInputWord0 = 2, AnalogWordCount = 6 };

// A card: the controls every simulated device has (DeviceControls.h) and
// the card's own model.
class UsbCard : public DeviceControls<UsbLogEntry, UsbFault> {
 public:
  virtual const UsbCardConfig& Config() const = 0;
  // The path as registered, also when the configuration left it empty.
  virtual std::string Path() const = 0;

  // The 18-byte device descriptor it answers.
  virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
  virtual void SetName(const std::u16string& name) = 0;  // cut to 126 units, as above
  // EEPROM contents (8 KiB), as requests and tests left them. Both throw
  // std::out_of_range for bytes beyond the EEPROM.
  virtual std::vector<uint8_t> Eeprom(uint16_t address, size_t count) const = 0;
  virtual void SetEeprom(uint16_t address, const std::vector<uint8_t>& bytes) = 0;
  // The controller CPU: held in reset, and how many times it was let run
  // again after a reset.
  virtual bool CpuInReset() const = 0;
  virtual uint32_t CpuRestarts() const = 0;

  // Bulk endpoints 0x82 and 0x88. A packet completes the oldest pending
  // transfer of its endpoint, or waits in the endpoint's queue for the next
  // one. AwaitPendingTransfers blocks until at least `count` transfers of
  // the endpoint are pending: the handshake by which a test knows other
  // threads have reached the driver. Any other endpoint throws
  // std::invalid_argument.
  virtual void QueuePacket(uint8_t endpoint, const std::vector<uint8_t>& packet) = 0;
  virtual size_t QueuedPackets(uint8_t endpoint) const = 0;
  virtual size_t PendingTransfers(uint8_t endpoint) const = 0;
  virtual void AwaitPendingTransfers(uint8_t endpoint, size_t count) const = 0;

  // ---- Board state (see "The card's functions" above). Every call first
  // brings the card up to the clock.
  // The input lines' levels, bit n = input n; the board takes them after
  // their debounce time, and may then send a change-of-state packet.
  virtual void SetInputs(uint8_t levels) = 0;
  // The inputs as the board took them, and its two latch bytes (rose, fell).
  virtual uint8_t Inputs() const = 0;
  virtual std::array<uint8_t, 2> Latches() const = 0;
  // Debounce time of each input in milliseconds.
  virtual std::array<uint8_t, 8> Debounce() const = 0;
  virtual uint16_t Timestamp() const = 0;
  virtual uint8_t Outputs() const = 0;
  virtual UsbPwmSetting Pwm(uint8_t channel) const = 0;
  // Throws std::out_of_range for an index of AnalogWordCount or more.
  virtual void SetAnalogWord(unsigned index, uint16_t word) = 0;
  virtual bool AnalogInputsEnabled() const = 0;
  virtual UsbSpeaker Speaker() const = 0;
  virtual UsbWatchdogState Watchdog() const = 0;
  virtual std::vector<UsbWatchdogEvent> WatchdogEvents() const = 0;

  // 0 and 31 (no error to a client) throw std::invalid_argument, here and
  // in a configuration that UsbBus::Add is given.
  virtual void SetStallError(DWORD error) = 0;
};

// The simulated machine's USB cards, in enumeration order.
namespace detail {
class UsbDriver;
}
using UsbBus = DeviceBus<UsbCard, UsbCardConfig, detail::UsbDriver>;
extern template class DeviceBus<UsbCard, UsbCardConfig, detail::UsbDriver>;

}  // namespace sim
