"""python-can interface for Korlin USB-to-CAN adapters: ``can.Bus(interface="korlin")``."""

from .bus import KorlinBus

__all__ = ["KorlinBus"]
__version__ = "0.1.0"
