/* Ostrix: the library for the USB watchdog and digital I/O cards.
 *
 * A card number names one of 32 slots (0-31); OSTRIX_CARD_FIRST stands for
 * the lowest-numbered open card and OSTRIX_CARD_ONLY for the single open
 * card. Functions return a Windows error number (0 for success) unless they
 * return a count or a card number.
 *
 * Each function is exported under every one of its names in three forms:
 * the name and the name with a leading underscore in the C calling
 * convention (one entry point), and the name with the prefix VB as a stdcall
 * twin. An argument narrower than 32 bits (a request code, a 16-bit request
 * value, an endpoint address) fills a whole 32-bit stack word, of which only
 * the low bits are read.
 */
#ifndef OSTRIX_H
#define OSTRIX_H

#include <stdint.h>

#if defined(_WIN32)
#  define OSTRIX_CALL __cdecl
#  define OSTRIX_VBCALL __stdcall
#  define OSTRIX_EXPORT
#else
#  define OSTRIX_CALL
#  define OSTRIX_VBCALL
#  define OSTRIX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TResultCode;

/* A card's sensors and analog inputs, converted: the temperature in degrees
 * Celsius, the relative humidity in percent (not clamped to 0-100), then
 * analog inputs 0 to 3. */
typedef struct TAnalogBlock {
  double Values[6];
} TAnalogBlock;

#define OSTRIX_CARD_FIRST (-2)
#define OSTRIX_CARD_ONLY (-3)

/* Both forms of a name are declared by one line. */
#define OSTRIX_DECLARE(result, name, params) \
  OSTRIX_EXPORT result OSTRIX_CALL name params; \
  OSTRIX_EXPORT result OSTRIX_VBCALL VB##name params;

/* Closing. A card lost to an unplug keeps its number reserved (answering
 * 1617) until it is closed. Ostrix_CloseAll answers the first failure among
 * the cards that were open or reserved. */
OSTRIX_DECLARE(TResultCode, Ostrix_CloseAll, (void))
OSTRIX_DECLARE(TResultCode, Ostrix_CloseCard, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, Ostrix_CloseDevice, (int32_t CardNum))

/* Transfers. A vendor request carries at most 65,535 data bytes; *DataSize
 * holds the bytes asked for on entry and those received on return. The bulk
 * direction comes from bit 7 of PipeID, and a bulk IN transfer waits until
 * the card sends or the pipe is aborted. */
OSTRIX_DECLARE(TResultCode, GenericVendorRead,
               (int32_t CardNum, uint32_t Request, uint32_t wValue, uint32_t wIndex, uint32_t* DataSize, void* pData))
OSTRIX_DECLARE(TResultCode, Ostrix_GenericVendorRead,
               (int32_t CardNum, uint32_t Request, uint32_t wValue, uint32_t wIndex, uint32_t* DataSize, void* pData))
OSTRIX_DECLARE(TResultCode, GenericVendorWrite,
               (int32_t CardNum, uint32_t Request, uint32_t wValue, uint32_t wIndex, uint32_t DataSize,
                const void* pData))
OSTRIX_DECLARE(TResultCode, Ostrix_GenericVendorWrite,
               (int32_t CardNum, uint32_t Request, uint32_t wValue, uint32_t wIndex, uint32_t DataSize,
                const void* pData))
OSTRIX_DECLARE(TResultCode, Orv_GenericBulkIn,
               (int32_t CardNum, uint32_t PipeID, void* pData, uint32_t DataSize, uint32_t* BytesDone))
OSTRIX_DECLARE(TResultCode, Ostrix_GenericBulkIn,
               (int32_t CardNum, uint32_t PipeID, void* pData, uint32_t DataSize, uint32_t* BytesDone))
OSTRIX_DECLARE(TResultCode, Orv_GenericBulkOut,
               (int32_t CardNum, uint32_t PipeID, void* pData, uint32_t DataSize, uint32_t* BytesDone))
OSTRIX_DECLARE(TResultCode, Ostrix_GenericBulkOut,
               (int32_t CardNum, uint32_t PipeID, void* pData, uint32_t DataSize, uint32_t* BytesDone))
/* Holds the card's controller CPU in reset and lets it run again. */
OSTRIX_DECLARE(TResultCode, Ostrix_ResetChip, (int32_t CardNum))

/* Card queries. GetNumCards and the queries of a card number that is not
 * open look for newly plugged cards first. pBase receives the card number
 * times 16. *pNameSize is the buffer size in characters on entry and the
 * name's length on return; the name is terminated only when the buffer has
 * room for it and one more character. */
OSTRIX_DECLARE(int32_t, GetNumCards, (void))
OSTRIX_DECLARE(TResultCode, QueryCardInfo,
               (int32_t CardNum, uint32_t* pPID, uint32_t* pBase, uint32_t* pNameSize, char* pName))
OSTRIX_DECLARE(TResultCode, QueryCardID, (int32_t CardNum, uint32_t* pPID))
OSTRIX_DECLARE(TResultCode, QueryCardName, (int32_t CardNum, uint32_t* pNameSize, char* pName))
/* The serial number: 8 bytes, little-endian. 50 when the card has none. */
OSTRIX_DECLARE(TResultCode, QuerySerialNumber, (int32_t CardNum, uint64_t* pSerial))
OSTRIX_DECLARE(TResultCode, QueryCardSerialNumber, (int32_t CardNum, uint64_t* pSerial))
/* The open card with this serial number (two stack words, low word first),
 * or -1. */
OSTRIX_DECLARE(int32_t, GetDeviceBySerialNumber, (uint64_t Serial))
OSTRIX_DECLARE(int32_t, GetCardBySerialNumber, (uint64_t Serial))
/* The EEPROM functions are not supported: -1 with last error 50, or 50. */
OSTRIX_DECLARE(int32_t, GetDeviceByEEPROMByte, (uint32_t Byte))
OSTRIX_DECLARE(int32_t, GetCardByEEPROMByte, (uint32_t Byte))
OSTRIX_DECLARE(int32_t, GetDeviceByEEPROMData, (uint32_t Arg1, uint32_t Arg2, uint32_t Arg3))
OSTRIX_DECLARE(int32_t, GetCardByEEPROMData, (uint32_t Arg1, uint32_t Arg2, uint32_t Arg3))
OSTRIX_DECLARE(TResultCode, CustomEEPROMRead, (uint32_t Arg1, uint32_t Arg2, uint32_t Arg3, uint32_t Arg4))
OSTRIX_DECLARE(TResultCode, CustomEEPROMWrite, (uint32_t Arg1, uint32_t Arg2, uint32_t Arg3, uint32_t Arg4))

/* The watchdog. Timeouts and durations are Doubles in milliseconds, sent in
 * whole seconds (a tie to the even number) and written back as sent, before
 * the card number is tested: a timeout of 1 to 65,535 s (0: never expires;
 * NaN, infinite or negative values give 87; larger ones are clamped), a
 * reset duration of 0 to 255 s. WDGInit answers 1349 for a card without a
 * watchdog. The temperature is in degrees Fahrenheit (0.0 when not read),
 * the status is the board's status byte (0x1000 when not read). */
OSTRIX_DECLARE(TResultCode, WDGInit, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, WDG_SetTimeout, (int32_t CardNum, double* TimeoutMs))
OSTRIX_DECLARE(TResultCode, WDGSetTimeout, (int32_t CardNum, double* TimeoutMs))
OSTRIX_DECLARE(TResultCode, WDG_SetResetDuration, (int32_t CardNum, double* DurationMs))
OSTRIX_DECLARE(TResultCode, WDGSetResetDuration, (int32_t CardNum, double* DurationMs))
OSTRIX_DECLARE(TResultCode, WDG_Pet, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, WDGPet, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, WDG_Start, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, WDGStart, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, WDG_Stop, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, WDGStop, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, WDG_ReadTemp, (int32_t CardNum, double* TempF))
OSTRIX_DECLARE(TResultCode, WDGReadTemp, (int32_t CardNum, double* TempF))
OSTRIX_DECLARE(TResultCode, WDG_ReadStatus, (int32_t CardNum, uint32_t* Status))
OSTRIX_DECLARE(TResultCode, WDGReadStatus, (int32_t CardNum, uint32_t* Status))
/* Forced restart of the computer: 0, or the system's refusal (1314 without
 * the shutdown privilege; 31 when it gives no reason). */
OSTRIX_DECLARE(TResultCode, WDG_EmergencyReboot, (void))
OSTRIX_DECLARE(TResultCode, EmergencyReboot, (void))
/* Watchdog events. WDG_WaitForEvent blocks until the card's next event
 * (there is no time-out) and answers 0, 13 for a packet that is not 5 bytes
 * long, or 995 when an abort ended the wait or was asked while none waited;
 * WDG_AbortEventRequest ends every event wait of the card. WDG_HandleEvent
 * (Action 0..5, else 87) arms the event and starts a thread that waits for
 * it and then reacts as Action reads at that moment: bit 0 stops the
 * watchdog; bit 1 restarts the computer (before Windows XP, and without
 * bit 0, it shuts it down instead); bit 2 does that by force. Without bit 0
 * the watchdog is first given 90 s. An abort, a close or an unplug of the
 * card ends the thread without a reaction. */
OSTRIX_DECLARE(TResultCode, WDG_WaitForEvent, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, WaitForWDG, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, WaitForIRQ, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, WDG_AbortEventRequest, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, AbortWDGRequest, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, AbortRequest, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, WDG_HandleEvent, (int32_t CardNum, uint32_t Action))
OSTRIX_DECLARE(TResultCode, WDGHandleIRQ, (int32_t CardNum, uint32_t Action))
/* Digital inputs and outputs. A bit or byte argument fills a 32-bit stack
 * word of which only the low 8 bits are read, a PWM channel the low 16. A
 * read (DI_ReadAll, DI_Read1, DI_ReadLatched) clears the latch bytes that it
 * reports; a peek leaves them. A one-bit result is -1 (set) or 0. Every
 * failed or short reading answers 13; a bit of 8 or more answers 1413. */
OSTRIX_DECLARE(TResultCode, DI_ReadAll, (int32_t CardNum, uint8_t* Value))
OSTRIX_DECLARE(TResultCode, DI_PeekAll, (int32_t CardNum, uint8_t* Value))
OSTRIX_DECLARE(TResultCode, DI_Read1, (int32_t CardNum, uint32_t Bit, int32_t* Value))
OSTRIX_DECLARE(TResultCode, DI_Peek1, (int32_t CardNum, uint32_t Bit, int32_t* Value))
OSTRIX_DECLARE(TResultCode, DI_ReadLatched, (int32_t CardNum, uint8_t* Latch1, uint8_t* Latch2))
/* The board's 16-bit millisecond timestamp. */
OSTRIX_DECLARE(TResultCode, DI_ReadTimestamp, (int32_t CardNum, uint16_t* Timestamp))
OSTRIX_DECLARE(TResultCode, ReadTimestamp, (int32_t CardNum, uint16_t* Timestamp))
/* Debounce times in milliseconds: of all inputs, of one, of those in Mask. */
OSTRIX_DECLARE(TResultCode, DI_SetDebounceAll, (int32_t CardNum, uint32_t Debounce))
OSTRIX_DECLARE(TResultCode, DI_SetDebounce1, (int32_t CardNum, uint32_t Bit, uint32_t Debounce))
OSTRIX_DECLARE(TResultCode, DI_SetDebounceSome, (int32_t CardNum, uint32_t Mask, uint32_t Debounce))
OSTRIX_DECLARE(TResultCode, DO_WriteAll, (int32_t CardNum, uint32_t Value))
OSTRIX_DECLARE(TResultCode, DO_Write1, (int32_t CardNum, uint32_t Bit, int32_t Value))
OSTRIX_DECLARE(TResultCode, DO_ReadbackAll, (int32_t CardNum, uint8_t* Value))
/* Duty -1..254 (-1 goes out as 255); channel 0xFEFF and its like, which the
 * board would read as a debounce request, answer 87. */
OSTRIX_DECLARE(TResultCode, DO_SetPWM, (int32_t CardNum, uint32_t PWMChannel, uint32_t Param, int32_t Duty))
/* Changes of state. A wait blocks until the card reports a change of its
 * inputs (there is no time-out); several threads may wait, and each report
 * ends one wait. DI_WaitForCOS gives the inputs; DI_WaitForCOSMulti gives
 * the board's timestamp, then into pBuf at most BufSize of these 7 bytes:
 * inputs, outputs, flags, watchdog status, the two latch bytes and the
 * changed inputs, and the converted analog block; each output may be nil.
 * A report too short for what is asked answers 13. DI_AbortCOSRequest ends
 * every wait of the card, which answers 995 (also the next wait when none
 * was waiting). */
OSTRIX_DECLARE(TResultCode, DI_WaitForCOS, (int32_t CardNum, uint8_t* Value))
OSTRIX_DECLARE(TResultCode, WaitForCOS, (int32_t CardNum, uint8_t* Value))
OSTRIX_DECLARE(TResultCode, DI_WaitForCOSMulti,
               (int32_t CardNum, uint32_t* pTimestamp, int32_t BufSize, uint8_t* pBuf, TAnalogBlock* pAnalog))
OSTRIX_DECLARE(TResultCode, WaitForCOSMulti,
               (int32_t CardNum, uint32_t* pTimestamp, int32_t BufSize, uint8_t* pBuf, TAnalogBlock* pAnalog))
OSTRIX_DECLARE(TResultCode, DI_AbortCOSRequest, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, AbortCOSRequest, (int32_t CardNum))

/* Sensors and analog inputs. A card's first AI_ReadAll enables its analog
 * inputs; AI_Enable and AI_Disable switch them without changing that. A
 * failed or short reading answers 13; AI_Read1 takes index 0-5 of the
 * block. */
OSTRIX_DECLARE(TResultCode, AI_Enable, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, AI_Disable, (int32_t CardNum))
OSTRIX_DECLARE(TResultCode, AI_ReadAll, (int32_t CardNum, TAnalogBlock* pValues))
OSTRIX_DECLARE(TResultCode, AI_Read1, (int32_t CardNum, uint32_t Index, double* Value))
/* 0 turns the speaker off; above 65,279 Hz answers 87. */
OSTRIX_DECLARE(TResultCode, Speaker_SetFreq, (int32_t CardNum, int32_t Freq))

#ifdef __cplusplus
}
#endif

#endif /* OSTRIX_H */
