/* SPDX-License-Identifier: MIT */
/* Linked the way MSVC links a program (lld-link, Microsoft's object format,
 * no C runtime) against the kit's KORLIN.lib: it opens and closes device 0 of
 * run_with_sim and ends with 42 when the open succeeded. */
#include "korlin.h"

int mainCRTStartup(void) {
  if (VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) != 1) return 1;
  VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0);
  return 42;
}
