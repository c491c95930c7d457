/* SPDX-License-Identifier: MIT */
/* What a program of any C or C++ version does with the header: one frame
 * and a pointer to each function (so the calling convention is checked as
 * the caller sees it). */
#include "korlin.h"

typedef uint32_t(KORLIN_CALL* TransmitFunction)(uint32_t, uint32_t, uint32_t, const CanFrame*,
                                                uint32_t);

int UsesHeader(void);

int UsesHeader(void) {
  CanFrame frame;
  TransmitFunction transmit = &VCI_Transmit;
  frame.canId = 0x123;
  frame.length = 0;
  return transmit != 0 && frame.canId == 0x123;
}
