# SPDX-License-Identifier: MIT
"""Keyword values as they come from code, ~/.canrc or CAN_CONFIG: a
configuration file gives every value as text, so "False" must read as
False and "0x1C" as 28, as python-can's own interfaces read them."""

import warnings
from typing import Any, Iterable, Optional, Set

_TRUE = ("1", "true", "yes", "on")
_FALSE = ("0", "false", "no", "off")

_warned: Set[str] = set()


def flag(name: str, value: Any) -> bool:
    """A boolean keyword: True/False, 1/0, or their text ("False", "off", "0")."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    if isinstance(value, str):
        text = value.strip().lower()
        if text in _TRUE:
            return True
        if text in _FALSE:
            return False
    raise ValueError(f"{name} {value!r}: write True or False")


def integer(name: str, value: Any, minimum: int, maximum: int) -> int:
    """An integer keyword: a number or its text, decimal or 0x hexadecimal."""
    try:
        number = value if isinstance(value, int) and not isinstance(value, bool) \
            else int(str(value).strip(), 0)
    except ValueError:
        raise ValueError(f"{name} {value!r}: not a whole number") from None
    if not minimum <= number <= maximum:
        raise ValueError(f"{name} {value!r}: {minimum} to {maximum}")
    return number


def real(name: str, value: Any) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} {value!r}: not a number") from None


def optional_integer(name: str, value: Any, minimum: int, maximum: int) -> Optional[int]:
    return None if value is None else integer(name, value, minimum, maximum)


def warn_unknown(names: Iterable[str]) -> None:
    """One warning per misspelt keyword and process (a `bitrat` is ignored)."""
    new = sorted(set(names) - _warned)
    if new:
        _warned.update(new)
        warnings.warn("korlin: unknown keyword argument" + ("s " if len(new) > 1 else " ") +
                      ", ".join(new) + " ignored", stacklevel=4)
