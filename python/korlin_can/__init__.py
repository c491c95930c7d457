# SPDX-License-Identifier: MIT
"""python-can interface for Korlin USB-to-CAN adapters: ``can.Bus(interface="korlin")``."""

from .bus import KorlinBus
from .channel import KorlinMessage

__all__ = ["KorlinBus", "KorlinMessage"]
__version__ = "0.2.0"
