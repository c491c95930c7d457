/* Sends a frame on adapter 0 and receives it on adapter 1 (channel 0 of
 * each, 500 kbit/s), as on the two adapters of `korlin-sim --adapters 2`. */
#include <stdio.h>

#include "korlin.h"

static int Start(uint32_t device) {
  ChannelConfig config = {0};
  config.acceptMask = 0xFFFFFFFF; /* every frame passes */
  config.filterMode = 1;
  config.btr0 = 0x00; /* 500 kbit/s */
  config.btr1 = 0x1C;
  return VCI_OpenDevice(KORLIN_DEVICE_TYPE, device, 0) &&
         VCI_InitCAN(KORLIN_DEVICE_TYPE, device, 0, &config) &&
         VCI_StartCAN(KORLIN_DEVICE_TYPE, device, 0);
}

int main(void) {
  if (!Start(0) || !Start(1)) {
    fprintf(stderr, "no adapters 0 and 1\n");
    return 1;
  }
  CanFrame frame = {.canId = 0x123, .length = 4, .data = {0x11, 0x22, 0x33, 0x44}};
  printf("sent %u frame\n", (unsigned)VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, &frame, 1));

  CanFrame received[8];
  uint32_t n = VCI_Receive(KORLIN_DEVICE_TYPE, 1, 0, received, 8, 1000 /* ms */);
  for (uint32_t i = 0; i < n; ++i) {
    printf("received %03X#", (unsigned)received[i].canId);
    for (int b = 0; b < received[i].length && b < 8; ++b) printf("%02X", received[i].data[b]);
    printf("\n");
  }
  /* Channel 0 is the only one used: the close resets it alone. */
  VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 1);
  VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0);
  return n == 1 ? 0 : 1;
}
