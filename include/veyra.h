/* Veyra: the library for the PCI analog I/O boards.
 *
 * Every function addresses a board by its index, an unsigned 64-bit number
 * from 0 to count-1, passed as two 32-bit stack words, low word first.
 * Functions return a Windows error number (0 for success) unless they return
 * a register value.
 *
 * Each function is exported three times: under its plain name and with a
 * leading underscore in the C calling convention, and as a stdcall twin whose
 * name carries the prefix VB.
 */
#ifndef VEYRA_H
#define VEYRA_H

#include <stdint.h>

#if defined(_WIN32)
#  define VEYRA_CALL __cdecl
#  define VEYRA_VBCALL __stdcall
#  define VEYRA_EXPORT
#else
#  define VEYRA_CALL
#  define VEYRA_VBCALL
#  define VEYRA_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct _OVERLAPPED;

typedef uint32_t TResultCode;

/* The value a register read returns when it fails; the thread's last error
 * then tells why (it is 0 when a register really holds this value). */
#define VEYRA_INVALID_REGISTER_VALUE 0xAA55AA55u

/* Both forms of each function are declared by one line. */
#define VEYRA_DECLARE(result, name, params) \
  VEYRA_EXPORT result VEYRA_CALL name params; \
  VEYRA_EXPORT result VEYRA_VBCALL VB##name params;

/* Board queries and reset. BRD_GetHighestBoardIndex is the board count - 1:
 * -1 when there is no board. Board names come from the registry card list;
 * no terminator is written and the length is in UTF-16 units, for both
 * forms. BRD_GetSerialNumber always returns 50: no board reports one. */
VEYRA_DECLARE(int64_t, BRD_GetHighestBoardIndex, (void))
VEYRA_DECLARE(TResultCode, BRD_GetDeviceID, (uint64_t iBoard, uint32_t* pDeviceID))
VEYRA_DECLARE(TResultCode, BRD_GetNameA, (uint64_t iBoard, uint32_t BufChars, char* pName, uint32_t* pNameChars))
VEYRA_DECLARE(TResultCode, BRD_GetNameW, (uint64_t iBoard, uint32_t BufChars, uint16_t* pName, uint32_t* pNameChars))
VEYRA_DECLARE(TResultCode, BRD_GetSerialNumber, (uint64_t iBoard, uint64_t* pSerial))
VEYRA_DECLARE(TResultCode, BRD_Reset, (uint64_t iBoard))

/* Register access, interrupts and DMA. */
VEYRA_DECLARE(uint32_t, PIO_In8, (uint64_t iBoard, uint32_t Offset))
VEYRA_DECLARE(uint32_t, PIO_In16, (uint64_t iBoard, uint32_t Offset))
VEYRA_DECLARE(uint32_t, PIO_In32, (uint64_t iBoard, uint32_t Offset))
/* Value fills a whole stack word; PIO_Out8 reads only its low 8 bits and
 * PIO_Out16 its low 16 bits. */
VEYRA_DECLARE(TResultCode, PIO_Out8, (uint64_t iBoard, uint32_t Offset, uint32_t Value))
VEYRA_DECLARE(TResultCode, PIO_Out16, (uint64_t iBoard, uint32_t Offset, uint32_t Value))
VEYRA_DECLARE(TResultCode, PIO_Out32, (uint64_t iBoard, uint32_t Offset, uint32_t Value))
VEYRA_DECLARE(TResultCode, PIO_INS8, (uint64_t iBoard, uint32_t Offset, uint32_t Count, uint8_t* pBuf))
VEYRA_DECLARE(TResultCode, PIO_INS16, (uint64_t iBoard, uint32_t Offset, uint32_t Count, uint16_t* pBuf))
VEYRA_DECLARE(TResultCode, PIO_INS32, (uint64_t iBoard, uint32_t Offset, uint32_t Count, uint32_t* pBuf))
VEYRA_DECLARE(TResultCode, PIO_OUTS8, (uint64_t iBoard, uint32_t Offset, uint32_t Count, const uint8_t* pBuf))
VEYRA_DECLARE(TResultCode, PIO_OUTS16, (uint64_t iBoard, uint32_t Offset, uint32_t Count, const uint16_t* pBuf))
VEYRA_DECLARE(TResultCode, PIO_OUTS32, (uint64_t iBoard, uint32_t Offset, uint32_t Count, const uint32_t* pBuf))
/* The second argument of the three interrupt functions is not read. */
VEYRA_DECLARE(TResultCode, PIO_WaitForIRQ, (uint64_t iBoard, uint32_t Unused))
VEYRA_DECLARE(TResultCode, PIO_PollForIRQ, (uint64_t iBoard, uint32_t Unused))
VEYRA_DECLARE(TResultCode, PIO_AbortIRQWait, (uint64_t iBoard, uint32_t Unused))
VEYRA_DECLARE(TResultCode, PIO_DMAPiongControl, (uint64_t iBoard, void* pBuf, uint32_t InSize, uint32_t* pOutSize))
/* The buffer and the record belong to the driver until the caller has
 * completed the read on the handle from PIO_GetDeviceHandle. */
VEYRA_DECLARE(TResultCode, PIO_DMAPiongIn,
              (uint64_t iBoard, void* pBuf, uint32_t BufSize, struct _OVERLAPPED* pOverlapped))
/* The handle stays Veyra's; the caller never closes it. */
VEYRA_DECLARE(TResultCode, PIO_GetDeviceHandle, (uint64_t iBoard, void** pHandle))
VEYRA_DECLARE(TResultCode, PIO_QueryBARBase, (uint64_t iBoard, uint32_t BAR, uint32_t* pBase))

/* Analog-input configuration. A range code is a range index (0-5, 7), a
 * four-byte code, or 0xFFFFFFFF to keep the ranges as they are. */
VEYRA_DECLARE(TResultCode, ADC_SetRange1, (uint64_t iBoard, uint32_t iSequencer, uint32_t Ch, uint32_t RangeCode))
VEYRA_DECLARE(TResultCode, ADC_SetRangeAll,
              (uint64_t iBoard, uint32_t iSequencer, uint32_t Count, const uint32_t* pRanges))
VEYRA_DECLARE(TResultCode, ADC_SetRate, (uint64_t iBoard, uint32_t iSequencer, double Hz))
VEYRA_DECLARE(TResultCode, ADC_GetRate, (uint64_t iBoard, uint32_t iSequencer, double* pHz))
VEYRA_DECLARE(TResultCode, ADC_SetChannelCount, (uint64_t iBoard, uint32_t iSequencer, uint32_t Count))
VEYRA_DECLARE(TResultCode, ADC_SetDifferential, (uint64_t iBoard, uint32_t bDifferential))

/* Immediate (software-timed) readings. A scan result is 16 raw words, row s
 * (positions 8s to 8s+7) for sequencer s. */
VEYRA_DECLARE(TResultCode, ADC_GetImmediateV,
              (uint64_t iBoard, uint32_t iSequencer, double* pV, uint32_t Ch, uint32_t RangeCode))
VEYRA_DECLARE(TResultCode, ADC_GetImmediateRaw,
              (uint64_t iBoard, uint32_t iSequencer, uint32_t* pRaw, uint32_t Ch, uint32_t RangeCode))
VEYRA_DECLARE(TResultCode, ADC_GetImmediateScanV, (uint64_t iBoard, double* pV, uint32_t RangeCode))
VEYRA_DECLARE(TResultCode, ADC_GetImmediateScanRaw, (uint64_t iBoard, uint32_t* pRaw, uint32_t RangeCode))

/* Buffered acquisition. A sequencer's samples go to a callback, if one is
 * set when the acquisition starts, or else wait for the data calls below.
 * ChunkingType: 0 automatic, 1 fixed (Chunk bytes), 2 from the rate (Chunk
 * chunks per second). */
VEYRA_DECLARE(TResultCode, ADC_ConfigureAcquire,
              (uint64_t iBoard, uint32_t iSequencer, uint32_t ChunkingType, uint32_t Chunk))
/* CallbackType is one of the codes below; pCallback is a procedure of the
 * matching type. The arrays a callback receives are the library's, valid only
 * during the call, and the callback may be called once more after
 * ADC_AcquireEnd has returned. */
VEYRA_DECLARE(TResultCode, ADC_SetCallback,
              (uint64_t iBoard, uint32_t iSequencer, uint32_t CallbackType, void* pCallback))
VEYRA_DECLARE(TResultCode, ADC_AcquireBlock, (uint64_t iBoard, uint32_t iSequencer, uint32_t SampleCt))
VEYRA_DECLARE(TResultCode, ADC_AcquireStream, (uint64_t iBoard, uint32_t iSequencer))
/* Samples not fetched before the end are discarded. */
VEYRA_DECLARE(TResultCode, ADC_AcquireEnd, (uint64_t iBoard, uint32_t iSequencer))

/* Data calls: take up to DataCt waiting samples without waiting for more;
 * *pDataCt receives how many. Any array may be null. */
VEYRA_DECLARE(TResultCode, ADC_GetDataV,
              (uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt, uint32_t* pDataCt, double* pData,
               uint16_t* pStatus, uint16_t* pTimestamp))
VEYRA_DECLARE(TResultCode, ADC_GetDataCounts,
              (uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt, uint32_t* pDataCt, uint16_t* pData,
               uint16_t* pStatus, uint16_t* pTimestamp))
VEYRA_DECLARE(TResultCode, ADC_GetDataRaw,
              (uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt, uint32_t* pDataCt, uint32_t* pData))
VEYRA_DECLARE(TResultCode, ADC_PollData, (uint64_t iBoard, uint32_t iSequencer))
VEYRA_DECLARE(TResultCode, ADC_ClearData, (uint64_t iBoard, uint32_t iSequencer))

/* Callback type codes: four characters read as a little-endian number. */
#define VEYRA_CALLBACK_RAW 0x00776152u    /* "Raw" */
#define VEYRA_CALLBACK_COUNTS 0x6E756F43u /* "Coun" */
#define VEYRA_CALLBACK_VOLTS 0x746C6F56u  /* "Volt" */
#define VEYRA_CALLBACK_NONE 0xFFFFFFFFu

/* The callback procedures, stdcall. Raw: the sample words as the board
 * delivers them. Counts: pData the high word of each sample, pStatus its low
 * word (the signed count), pTimestamp 0. Volts: pData the volts, pStatus and
 * pTimestamp as for counts. */
typedef void(VEYRA_VBCALL* TPCallbackProcSRaw)(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                               uint32_t* pDataRaw);
typedef void(VEYRA_VBCALL* TPCallbackProcSCounts)(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                                  uint16_t* pData, uint16_t* pStatus, uint16_t* pTimestamp);
typedef void(VEYRA_VBCALL* TPCallbackProcSV)(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt, double* pData,
                                             uint16_t* pStatus, uint16_t* pTimestamp);

/* Analog outputs. Ch is an output 0-3, or 0xFFFFFFFF for all four. A range
 * code is a range index 0-4, a four-byte code, or 0xFFFFFFFF to keep the
 * range. Volts convert with the range last set for the output (-10 V to
 * +10 V before any was set). */
VEYRA_DECLARE(TResultCode, DAC_SetRange1, (uint64_t iBoard, uint32_t Ch, uint32_t RangeCode))
VEYRA_DECLARE(TResultCode, DAC_SetRangeAll, (uint64_t iBoard, uint32_t Count, const uint32_t* pRanges))
VEYRA_DECLARE(TResultCode, DAC_OutputCounts, (uint64_t iBoard, uint32_t Ch, uint64_t Counts))
VEYRA_DECLARE(TResultCode, DAC_OutputV, (uint64_t iBoard, uint32_t Ch, double Volts))

#ifdef __cplusplus
}
#endif

#endif /* VEYRA_H */
