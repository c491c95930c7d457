# SPDX-License-Identifier: MIT
"""The transmit queue of a bus: Bus.send queues a frame and returns; a sender
thread hands the queue to the adapter in batches of up to three frames (the
adapter's own batch, one acknowledgement each), in order. A send that finds
the queue full waits for room for its frame.

Frames the adapter refused (a short acknowledgement, no acknowledgement in
time, a channel that is bus-off or whose adapter is gone) are reported
through `on_refused`, which the bus turns into an error frame and an error
raised by the next send.
"""

import threading
import time
from collections import deque
from typing import Any, Callable, Deque, List, Optional, Tuple

import can

BATCH = 3
DEFAULT_QUEUE_SIZE = 256

Entry = Tuple[bytes, Any]  # an encoded CanFrame and what the transmit callback keeps of it


class Transmitter:
    def __init__(self, transmit: Callable[[List[Entry]], int], name: str,
                 on_refused: Callable[[int, int], None], size: int = DEFAULT_QUEUE_SIZE) -> None:
        """`transmit(batch)` hands up to BATCH entries to the adapter and returns
        how many it took; `on_refused(refused, batch)` runs in the sender thread
        after a transmit of `batch` frames of which `refused` were not taken."""
        if size < 1:
            raise ValueError(f"tx_queue_size {size!r}: at least 1")
        self._transmit = transmit
        self._on_refused = on_refused
        self._size = size
        self._queue: Deque[Entry] = deque()
        self._taken = 0  # frames handed to the adapter, ever
        self._lock = threading.Lock()
        self._has_room = threading.Condition(self._lock)
        self._has_frames = threading.Condition(self._lock)
        self._in_flight = 0
        self._stopping = False
        self._thread = threading.Thread(target=self._run, name=f"korlin {name} sender",
                                        daemon=True)
        self._thread.start()

    def put(self, entry: Entry, timeout: Optional[float]) -> None:
        """Queues one entry (a 24-byte CanFrame first); waits up to `timeout`
        for room for it."""
        with self._lock:
            if len(self._queue) >= self._size:
                deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
                taken_before = self._taken
                while len(self._queue) >= self._size and not self._stopping:
                    left = None if deadline is None else deadline - time.monotonic()
                    if left is not None and left <= 0:
                        raise can.CanOperationError(
                            self._still_full(timeout, self._taken - taken_before))
                    self._has_room.wait(left)
                if self._stopping:
                    raise can.CanOperationError("bus is closed")
            self._queue.append(entry)
            queued = len(self._queue)
            if queued == 1:
                self._has_frames.notify()
        if queued % BATCH == 0:
            # A batch is ready: let the sender thread have the interpreter
            # if it waits for it, rather than after the switch interval.
            time.sleep(0)

    def _still_full(self, timeout: Optional[float], taken: int) -> str:
        text = f"transmit queue full ({self._size} frames): "
        if taken == 0:
            return text + f"the adapter took no frame within {timeout} s"
        # Only other threads sending on this bus take the room before it.
        return text + (f"the adapter took {taken} frames within {timeout} s, and other "
                       "sends filled their room again")

    def discard(self) -> int:
        """Empties the queue; the number of frames thrown away."""
        with self._lock:
            count = len(self._queue)
            self._queue.clear()
            self._has_room.notify_all()
            return count

    def wait_until_sent(self, timeout: float) -> bool:
        """True once the queue is empty and no transmit is under way."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while self._queue or self._in_flight:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._has_room.wait(min(left, 0.05))
            return True

    def stop(self) -> None:
        with self._lock:
            self._stopping = True
            self._queue.clear()
            self._has_frames.notify_all()
            self._has_room.notify_all()
        if self._thread is not threading.current_thread():
            self._thread.join()

    def _run(self) -> None:
        while True:
            with self._lock:
                while not self._queue and not self._stopping:
                    self._has_frames.wait()
                if self._stopping:
                    return
                count = min(len(self._queue), BATCH)
                batch = [self._queue.popleft() for _ in range(count)]
                self._in_flight = count
                self._taken += count
                self._has_room.notify_all()
            sent = self._transmit(batch)
            if sent < count:
                self._on_refused(count - sent, count)
            with self._lock:
                self._in_flight = 0
                if not self._queue:
                    self._has_room.notify_all()
