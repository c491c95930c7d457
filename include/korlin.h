/* SPDX-License-Identifier: MIT */
/*
 * Korlin: host library for USB-to-CAN adapters.
 *
 * Up to 32 adapters (device index 0 to 31), two CAN channels each (channel
 * index 0 and 1). Every function returns an unsigned 32-bit value: 1 for
 * success, 0 for failure, or a count. Failures are explained only through the
 * ErrorInfo records (VCI_ReadErrInfo); the library writes no log.
 *
 * Bad input: a device index above 31, a channel index outside the tables of
 * the function, or a null record, array or buffer pointer gets the result 0
 * and touches nothing. The documentation of each function states its tables.
 * The device type argument matters only to VCI_CloseDevice (value 4, see
 * KORLIN_DEVICE_TYPE).
 */
#ifndef KORLIN_H
#define KORLIN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define KORLIN_CALL __stdcall
#if defined(KORLIN_BUILDING_LIBRARY)
#define KORLIN_API __declspec(dllexport)
#else
#define KORLIN_API __declspec(dllimport)
#endif
#else
#define KORLIN_CALL
#define KORLIN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One CAN frame, in both directions; also the form of a status frame. */
typedef struct CanFrame {
  uint32_t canId;       /* identifier, right-aligned (11 or 29 bits) */
  uint32_t timestamp;   /* received: the adapter's time stamp */
  uint8_t hasTimestamp; /* received: 1 */
  uint8_t sendMode;     /* transmitted: passed to the adapter */
  uint8_t isRemote;     /* 1 = remote frame */
  uint8_t isExtended;   /* 1 = 29-bit identifier */
  uint8_t length;       /* data length code, low four bits */
  uint8_t data[8];
  uint8_t statusCode; /* received: 0 for data, the status code otherwise */
  uint8_t statusData; /* received: one byte of the adapter's frame */
  uint8_t spare;
} CanFrame;

/* The configuration of one channel, for VCI_InitCAN. */
typedef struct ChannelConfig {
  uint32_t acceptCode;
  uint32_t acceptMask;
  uint32_t spare;     /* not sent; kept in the saved copy */
  uint8_t filterMode; /* bits 0-1 are sent */
  uint8_t btr0;
  uint8_t btr1;
  uint8_t workMode; /* bit 0 is sent: 1 = listen only */
} ChannelConfig;

/* What VCI_ReadBoardInfo reports about an adapter. */
typedef struct BoardInfo {
  uint16_t hardwareVersion;
  uint16_t firmwareVersion;
  uint16_t driverVersion;    /* always 0x0100 */
  uint16_t interfaceVersion; /* always 0x0101 */
  uint16_t interruptNumber;  /* always 0 */
  uint8_t channelCount;
  char serialNumber[20]; /* zero-terminated */
  char hardwareType[40]; /* zero-terminated */
  uint8_t spare[9];
} BoardInfo;

/* The latest error of a channel or of the device. A channel's code is
 * 0x0001..0x0010 from its status frames or 0x4000 (a command or transmit
 * failed); the device's is 0x4000 (the board information was not answered)
 * or 0x0001, an overrun: a frame-in transfer longer than 64 frames came, of
 * which the frames past the 64th are lost. */
typedef struct ErrorInfo {
  uint32_t code; /* one of the KORLIN_ERR_ codes below */
  uint8_t detailBytes[3];
  uint8_t detailByte;
} ErrorInfo;

/* The state of one channel's CAN controller. */
typedef struct ChannelStatus {
  uint8_t interruptFlags; /* always 0 */
  uint8_t mode;           /* controller register 0 */
  uint8_t status;         /* register 2 */
  uint8_t arbitrationLost;
  uint8_t errorCode;
  uint8_t errorWarningLimit;
  uint8_t rxErrorCounter;
  uint8_t txErrorCounter;
  uint32_t busLoad; /* whole percent */
} ChannelStatus;

/* The records cross the boundary byte for byte: sizes and offsets are fixed,
 * the same for 32-bit and 64-bit programs. Checked at compile time in every
 * language version the header serves (C89 and C++98 onward): before C11 and
 * C++11 by an array whose size is negative when the condition fails. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define KORLIN_LAYOUT(condition) static_assert(condition, #condition)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KORLIN_LAYOUT(condition) _Static_assert(condition, #condition)
#else
#define KORLIN_LAYOUT_NAME_(line) korlin_layout_check_##line
#define KORLIN_LAYOUT_NAME(line) KORLIN_LAYOUT_NAME_(line)
#define KORLIN_LAYOUT(condition) typedef char KORLIN_LAYOUT_NAME(__LINE__)[(condition) ? 1 : -1]
#endif
KORLIN_LAYOUT(sizeof(CanFrame) == 24);
KORLIN_LAYOUT(offsetof(CanFrame, timestamp) == 4 && offsetof(CanFrame, hasTimestamp) == 8);
KORLIN_LAYOUT(offsetof(CanFrame, sendMode) == 9 && offsetof(CanFrame, isRemote) == 10);
KORLIN_LAYOUT(offsetof(CanFrame, isExtended) == 11 && offsetof(CanFrame, length) == 12);
KORLIN_LAYOUT(offsetof(CanFrame, data) == 13 && offsetof(CanFrame, statusCode) == 21);
KORLIN_LAYOUT(offsetof(CanFrame, statusData) == 22 && offsetof(CanFrame, spare) == 23);
KORLIN_LAYOUT(sizeof(ChannelConfig) == 16);
KORLIN_LAYOUT(offsetof(ChannelConfig, acceptMask) == 4 && offsetof(ChannelConfig, spare) == 8);
KORLIN_LAYOUT(offsetof(ChannelConfig, filterMode) == 12 && offsetof(ChannelConfig, btr0) == 13);
KORLIN_LAYOUT(offsetof(ChannelConfig, btr1) == 14 && offsetof(ChannelConfig, workMode) == 15);
KORLIN_LAYOUT(sizeof(BoardInfo) == 80);
KORLIN_LAYOUT(offsetof(BoardInfo, firmwareVersion) == 2 && offsetof(BoardInfo, driverVersion) == 4);
KORLIN_LAYOUT(offsetof(BoardInfo, interfaceVersion) == 6 &&
              offsetof(BoardInfo, interruptNumber) == 8);
KORLIN_LAYOUT(offsetof(BoardInfo, channelCount) == 10 && offsetof(BoardInfo, serialNumber) == 11);
KORLIN_LAYOUT(offsetof(BoardInfo, hardwareType) == 31 && offsetof(BoardInfo, spare) == 71);
KORLIN_LAYOUT(sizeof(ErrorInfo) == 8);
KORLIN_LAYOUT(offsetof(ErrorInfo, detailBytes) == 4 && offsetof(ErrorInfo, detailByte) == 7);
KORLIN_LAYOUT(sizeof(ChannelStatus) == 12);
KORLIN_LAYOUT(offsetof(ChannelStatus, mode) == 1 && offsetof(ChannelStatus, status) == 2);
KORLIN_LAYOUT(offsetof(ChannelStatus, arbitrationLost) == 3 &&
              offsetof(ChannelStatus, errorCode) == 4);
KORLIN_LAYOUT(offsetof(ChannelStatus, errorWarningLimit) == 5 &&
              offsetof(ChannelStatus, rxErrorCounter) == 6);
KORLIN_LAYOUT(offsetof(ChannelStatus, txErrorCounter) == 7 &&
              offsetof(ChannelStatus, busLoad) == 8);
#undef KORLIN_LAYOUT
#undef KORLIN_LAYOUT_NAME
#undef KORLIN_LAYOUT_NAME_

/* Error codes stored in ErrorInfo.code. */
#define KORLIN_ERR_OVERRUN 0x0001u /* a receive overrun; on the device, an overlong transfer */
#define KORLIN_ERR_WARNING 0x0002u
#define KORLIN_ERR_PASSIVE 0x0004u
#define KORLIN_ERR_ARBITRATION_LOST 0x0008u
#define KORLIN_ERR_BUS 0x0010u
#define KORLIN_ERR_COMMAND_FAILED 0x4000u

/* CanFrame.statusCode of a status frame (a data frame has 0). */
#define KORLIN_STATUS_RX_OVERRUN 0xE1u /* the controller's receive buffer overran */
#define KORLIN_STATUS_ERROR_WARNING 0xE2u
#define KORLIN_STATUS_ERROR_PASSIVE 0xE3u
#define KORLIN_STATUS_ARBITRATION_LOST 0xE4u
#define KORLIN_STATUS_BUS_ERROR 0xE5u
#define KORLIN_STATUS_ADAPTER_OVERRUN 0xEFu /* frames lost in the adapter's own buffer */

/* Reference types of VCI_GetReference and VCI_SetReference. */
#define KORLIN_REF_REGISTER 1u
#define KORLIN_REF_BUS_STATISTICS 11u
#define KORLIN_REF_MEMORY 20u
#define KORLIN_REF_STATUS_FRAME 30u

/* Device types, the first argument of every function. Only VCI_CloseDevice
 * looks at it: with KORLIN_DEVICE_TYPE (4, the two-channel adapter) the
 * close resets channel 0 and channel 1, with any other value channel 0 only
 * (KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0: for a program that resets channel 1
 * itself, or never started it). Every other function ignores the type. */
#define KORLIN_DEVICE_TYPE 4u
#define KORLIN_DEVICE_TYPE_CHANNEL0_ONLY 0u
#define KORLIN_DEVICE_ERROR 0xFFFFFFFFu
#define KORLIN_WAIT_INFINITE 0xFFFFFFFFu

/* 1: claims the device index, opens the adapter and starts its threads.
 * 0: the index is open already (in any process; on Linux in any program of
 * any user the adapter admits, since the adapter's driver keeps the claim),
 * no adapter has that index, its pipes cannot be opened, or (Linux) its
 * driver does not answer the claim within 1000 ms; nothing of another open
 * is touched and nothing is left behind. The result says no more: korlinctl
 * and the python interface tell which cause it was. Opens and closes of one
 * device index from several threads are serialised.
 * Windows: once a device was opened, KORLIN.dll stays loaded until the
 * process ends, and its state with it: a FreeLibrary and a LoadLibrary
 * after that find the earlier state (devices still open stay open), and an
 * open works as before. */
KORLIN_API uint32_t KORLIN_CALL VCI_OpenDevice(uint32_t deviceType, uint32_t deviceIndex,
                                               uint32_t reserved);

/* 1: the device was open and is closed. 0: it was not open, or it was lost
 * (its adapter vanished) and only the claim on the index was released.
 * Resets channel 0, and channel 1 too when deviceType is 4, and waits for
 * both answers (1000 ms each at most). Returns only after the device's
 * threads have exited, however long past their usual 1200 ms and 1000 ms
 * that takes; a command or transmit of another thread on the device is let
 * finish first. A device closed here is not reopened after a resume. */
KORLIN_API uint32_t KORLIN_CALL VCI_CloseDevice(uint32_t deviceType, uint32_t deviceIndex);

/* Sends bit timing and acceptance filter; 1 when the filter was answered.
 * Channel indices 0 to 3 are sent and saved for resume; failures are recorded
 * for channels 0 and 1 only. Channel above 3 or null config: 0. */
KORLIN_API uint32_t KORLIN_CALL VCI_InitCAN(uint32_t deviceType, uint32_t deviceIndex,
                                            uint32_t canIndex, const ChannelConfig* config);

/* Five queries; 1 when all were answered. A text reply whose length nibble
 * gives fewer than 0 or more than 12 bytes copies at most 12 and never writes
 * past the field. Failure: 0x4000 in the device's record. */
KORLIN_API uint32_t KORLIN_CALL VCI_ReadBoardInfo(uint32_t deviceType, uint32_t deviceIndex,
                                                  BoardInfo* info);

/* Copies the channel's record (canIndex 0 or 1) or the device's
 * (canIndex 0xFFFFFFFF) and clears its code. 1; 0 only for bad input. */
KORLIN_API uint32_t KORLIN_CALL VCI_ReadErrInfo(uint32_t deviceType, uint32_t deviceIndex,
                                                uint32_t canIndex, ErrorInfo* error);

/* Seven registers and the bus load; 1 when the bus statistics were answered.
 * The load is first * 100 / (first + second) in 64-bit arithmetic: it never
 * wraps, and a zero first count gives 0 without dividing. */
KORLIN_API uint32_t KORLIN_CALL VCI_ReadCANStatus(uint32_t deviceType, uint32_t deviceIndex,
                                                  uint32_t canIndex, ChannelStatus* status);

/* Type 1 register read, 11 bus statistics, 20 memory block read (data from
 * byte 0 over the 4-byte header; the buffer holds at least 4 and at least
 * blockLength bytes), 30 oldest status frame (24 bytes). Other types: 1. */
KORLIN_API uint32_t KORLIN_CALL VCI_GetReference(uint32_t deviceType, uint32_t deviceIndex,
                                                 uint32_t canIndex, uint32_t referenceType,
                                                 void* data);

/* Type 1 register write (bytes 0 and 1), 20 memory block write (header, then
 * blockLength bytes from byte 4). Other types: 1. */
KORLIN_API uint32_t KORLIN_CALL VCI_SetReference(uint32_t deviceType, uint32_t deviceIndex,
                                                 uint32_t canIndex, uint32_t referenceType,
                                                 const void* data);

/* The number of received data frames waiting on the channel (0 or 1). */
KORLIN_API uint32_t KORLIN_CALL VCI_GetReceiveNum(uint32_t deviceType, uint32_t deviceIndex,
                                                  uint32_t canIndex);

/* Discards the channel's received data frames and gives their memory back.
 * 1; 0 only for bad input. */
KORLIN_API uint32_t KORLIN_CALL VCI_ClearBuffer(uint32_t deviceType, uint32_t deviceIndex,
                                                uint32_t canIndex);

/* Starts channel 0 to 3; 1 when answered. Failures recorded for 0 and 1. */
KORLIN_API uint32_t KORLIN_CALL VCI_StartCAN(uint32_t deviceType, uint32_t deviceIndex,
                                             uint32_t canIndex);

/* Resets channel 0 to 3; 1 when answered. Failures recorded for 0 and 1. */
KORLIN_API uint32_t KORLIN_CALL VCI_ResetCAN(uint32_t deviceType, uint32_t deviceIndex,
                                             uint32_t canIndex);

/* Sends count frames on channel 0 or 1 in batches of at most three; returns
 * the number sent (never more than count), 0 on failure. */
KORLIN_API uint32_t KORLIN_CALL VCI_Transmit(uint32_t deviceType, uint32_t deviceIndex,
                                             uint32_t canIndex, const CanFrame* frames,
                                             uint32_t count);

/* Takes up to count received data frames of channel 0 or 1, waiting up to
 * waitMs (0xFFFFFFFF: no limit) for the first; returns the number stored. A
 * close or the loss of the device ends the wait at once (the frames queued
 * are returned, or 0). The queue of received frames has no upper bound: with
 * nobody reading it grows as fast as the adapter delivers (measured: 31.8
 * million frames, 745 MB, in 5 seconds of a full bus); VCI_ClearBuffer gives
 * the memory back. */
KORLIN_API uint32_t KORLIN_CALL VCI_Receive(uint32_t deviceType, uint32_t deviceIndex,
                                            uint32_t canIndex, CanFrame* frames, uint32_t count,
                                            uint32_t waitMs);

#ifdef __cplusplus
}
#endif

#endif /* KORLIN_H */
