"""Sends one frame on adapter 0 and receives it on adapter 1, both channel 0 at
500 kbit/s: for example the two adapters that `korlin-sim --adapters 2`
joins by one virtual bus."""

import can

with can.Bus(interface="korlin", channel="0.0", bitrate=500000) as sender, \
        can.Bus(interface="korlin", channel="1.0", bitrate=500000) as receiver:
    sender.send(can.Message(arbitration_id=0x123, data=[0x11, 0x22, 0x33, 0x44],
                            is_extended_id=False))
    message = receiver.recv(timeout=1.0)
    print("received", message)
    print("bus load", receiver.channel_status()["busLoad"], "%")
