# SPDX-License-Identifier: MIT
"""The adapter's frame stamps as host time.

The adapter stamps every frame with a 32-bit tick counter (100 us a tick on
korlin-sim; the adapter does not say). StampClock turns one channel's ticks
into seconds since the epoch:

- the ticks are unwrapped into one growing count;
- host time = anchor + ticks x seconds-per-tick, where the anchor is the
  lowest offset seen: a frame cannot have been stamped after the host read
  it, so a frame that would map later than its read moves the anchor back;
- frames that came in while the host was waiting for them arrived after the
  previous read that emptied the queue; one that maps well before that, or
  well after its read, means the counter restarted (a resume, a replug) or
  ran through more than its range unseen: the clock starts again from it;
- seconds per tick are measured between such fresh frames at least ten
  seconds apart, which corrects the drift between the two clocks; a measured
  tick more than 10% off the setting is reported once (one more than twice
  or less than half the setting is not believed).

A tighter offset can map a frame a little before one mapped earlier: the
caller keeps the frames of a channel in order.
"""

from typing import Callable, Optional

COUNTER_RANGE = 1 << 32
_HALF_RANGE = 1 << 31
SLACK = 0.5  # seconds a frame may take from its stamp to the host's queue
_WINDOW = 2.0  # seconds over which the freshest frame is kept for the drift
_MEASURE_AFTER = 10.0  # seconds between the two frames that measure the tick
UNIT_TOLERANCE = 0.10


class StampClock:
    def __init__(self, unit: float = 100e-6,
                 warn: Optional[Callable[[str], None]] = None) -> None:
        if not unit > 0:
            raise ValueError(f"timestamp_unit {unit!r}: a tick is a positive number of seconds")
        self.unit = unit
        self.rate = unit  # seconds per tick as measured
        self._warn = warn
        self._warned = False
        self._last_raw: Optional[int] = None
        self._last_read = 0.0
        self._ticks = 0
        self._anchor = 0.0  # host time of tick 0
        self._reference: Optional[tuple] = None  # (ticks, host) of a fresh frame
        self._window_start = 0.0
        self._window_best: Optional[tuple] = None  # (offset, ticks, host)
        self.restarts = 0

    def _start(self, raw: int, read_time: float) -> float:
        self._last_raw = raw
        self._last_read = read_time
        self._ticks = 0
        self._anchor = read_time
        self._reference = None
        self._window_best = None
        self._window_start = read_time
        return read_time

    def map(self, raw: int, read_time: float, arrived_after: Optional[float] = None) -> float:
        """Host time of a frame with stamp `raw`, read at `read_time`.

        `arrived_after`: a time before which the frame cannot have reached
        the host (the previous read that emptied the queue), when known.
        """
        if self._last_raw is None:
            return self._start(raw, read_time)
        if read_time - self._last_read > _HALF_RANGE * self.unit:
            # Silent for longer than the stamps can tell apart.
            self.restarts += 1
            return self._start(raw, read_time)
        step = ((raw - self._last_raw + _HALF_RANGE) % COUNTER_RANGE) - _HALF_RANGE
        ticks = self._ticks + step
        when = self._anchor + ticks * self.rate
        if when > read_time:
            # Later than its read: the counter jumped ahead (restarted, or
            # ran through its range unseen), or a fast clock drifted.
            if when > read_time + SLACK and \
                    step * self.unit > 2 * (read_time - self._last_read) + SLACK:
                self.restarts += 1
                return self._start(raw, read_time)
            self._anchor -= when - read_time
            when = read_time
        elif arrived_after is not None and when < arrived_after - SLACK:
            # Earlier than it can have come: a counter that went back, or a
            # slow clock that drifted.
            if step <= 0:
                self.restarts += 1
                return self._start(raw, read_time)
            self._anchor += arrived_after - when
            when = arrived_after
        if arrived_after is not None:
            self._sample(ticks, read_time)
        if step > 0:
            self._ticks, self._last_raw, self._last_read = ticks, raw, read_time
        return when

    def _sample(self, ticks: int, read_time: float) -> None:
        offset = read_time - ticks * self.unit
        if self._window_best is None or offset < self._window_best[0]:
            self._window_best = (offset, ticks, read_time)
        if read_time - self._window_start < _WINDOW:
            return
        _, best_ticks, best_time = self._window_best
        self._window_best = None
        self._window_start = read_time
        if self._reference is None:
            self._reference = (best_ticks, best_time)
            return
        ref_ticks, ref_time = self._reference
        if best_time - ref_time < _MEASURE_AFTER or best_ticks <= ref_ticks:
            return
        measured = (best_time - ref_time) / (best_ticks - ref_ticks)
        if not 0.5 < measured / self.unit < 2:
            return  # not a tick of this clock: a restart came between
        # The freshest frame of the window was read as it was stamped.
        self._anchor = best_time - best_ticks * measured
        self.rate = measured
        if not self._warned and abs(measured / self.unit - 1) > UNIT_TOLERANCE:
            self._warned = True
            if self._warn is not None:
                self._warn(f"the adapter's time stamps count {measured * 1e6:.1f} us a tick, "
                           f"not the {self.unit * 1e6:g} us set (timestamp_unit)")
