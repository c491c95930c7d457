# SPDX-License-Identifier: MIT
"""The device directory on POSIX systems, as the interface looks at it.

The library only says that an open failed; this module finds out afterwards
which cause it was, and which adapters another program holds, the way
korlinctl does (the project's docs/DEVICE_DIRECTORY.md, and the C side in
src/device_directory/: adapter_claim.h for the requests, device_listing.h
for which entries count, open_diagnosis.h for the causes). The driver of an
adapter keeps the claim on it and answers the query request on its
``control`` socket; a test checks the codes and texts here against the C
side.

A device index is taken as the adapter's position in the listing, which it
is in a process whose library has seen no adapter come and go.
"""

import errno
import grp
import os
import pwd
import socket
import stat
import struct
from typing import List, NamedTuple, Optional, Set

OPEN_REQUEST = 0x00220004
CLAIM_REQUEST = 0x0022000C
QUERY_REQUEST = 0x00220010
CLAIM_ANSWER_SIZE = 12
CLAIM_ANSWER_WAIT = 1.0  # seconds
CLAIM_FREE = 0  # a query's status; a claim's: granted
CLAIM_HELD = 1  # a query's status; a claim's: busy

_DEFAULT_ROOT = "/run/korlin"
_PIPES = ("PIPE00", "PIPE01", "PIPE02", "PIPE03")


def device_root() -> str:
    """$KORLIN_DEVICE_DIR when set and not empty, else /run/korlin, without trailing slashes."""
    root = os.environ.get("KORLIN_DEVICE_DIR") or _DEFAULT_ROOT
    while len(root) > 1 and root.endswith("/"):
        root = root[:-1]
    return root


def _writable_by_others(mode: int) -> bool:
    return bool(mode & (stat.S_IWGRP | stat.S_IWOTH)) and not mode & stat.S_ISVTX


class Listing(NamedTuple):
    root: str
    readable: bool
    root_writable: bool  # others may write the root: nothing in it is used
    adapters: List[str]  # interface paths in device-index order


def list_adapters() -> Listing:
    """The adapters the library takes from the device root: real directories
    (not starting with '.'), owned by root, the caller or the root's owner and
    writable by nobody else (sticky excepted), holding a `control` socket of
    such an owner; sorted bytewise."""
    root = device_root()
    try:
        names = os.listdir(root)
        status = os.stat(root)
    except OSError:
        return Listing(root, False, False, [])
    if _writable_by_others(status.st_mode):
        return Listing(root, True, True, [])
    trusted = {0, os.geteuid(), status.st_uid}
    found = []
    for name in names:
        if name.startswith("."):
            continue
        path = os.path.join(root, name)
        try:
            entry = os.lstat(path)
            control = os.lstat(os.path.join(path, "control"))
        except OSError:
            continue
        if stat.S_ISDIR(entry.st_mode) and entry.st_uid in trusted and \
                not _writable_by_others(entry.st_mode) and stat.S_ISSOCK(control.st_mode) and \
                control.st_uid in trusted:
            found.append(name)
    found.sort(key=os.fsencode)
    return Listing(root, True, False, [os.path.join(root, name) for name in found])


class Answer(NamedTuple):
    status: int
    pid: int
    uid: int


def _trusted_owners() -> Set[int]:
    try:
        root_owner = os.stat(device_root()).st_uid
    except OSError:
        root_owner = os.geteuid()
    return {0, os.geteuid(), root_owner}


def _socket_problem(path: str) -> Optional[str]:
    """Why the library would not connect to the socket at `path` (missing, a
    link or no socket, another user's), or None when it would."""
    try:
        status = os.lstat(path)
    except OSError:
        return "is missing"
    if not stat.S_ISSOCK(status.st_mode):
        return "is not a socket and is not used"
    if status.st_uid not in _trusted_owners():
        return (f"belongs to uid {status.st_uid}, not to root, you or the device root's "
                "owner, and is not used")
    return None


def query(adapter: str, timeout: float = CLAIM_ANSWER_WAIT) -> Answer:
    """The driver's answer to the query request on the adapter's `control`.
    Raises OSError when it cannot be asked (EPERM: a socket nobody trusted
    placed) or gives no answer that can be used (ECONNRESET: it closed the
    connection, having no room for it; EPROTO: the answer means nothing),
    TimeoutError when it does not answer, and ValueError when it answers as
    to an unknown code."""
    path = os.path.join(adapter, "control")
    problem = _socket_problem(path)
    if problem is not None:
        raise OSError(errno.ENOENT if problem == "is missing" else errno.EPERM, problem, path)
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as connection:
        connection.settimeout(timeout)
        try:
            connection.connect(path)
            connection.send(struct.pack("<I", QUERY_REQUEST))
            answer = connection.recv(16)
        except socket.timeout:
            raise TimeoutError(f"{path}: no answer within {timeout} s") from None
        except (BrokenPipeError, ConnectionResetError):
            answer = b""  # closed by the driver, before or after the request went
    if len(answer) == 4:
        raise ValueError(f"{path}: the driver keeps no claim")
    if not answer:
        raise ConnectionResetError(errno.ECONNRESET, "no room for another connection", path)
    if len(answer) != CLAIM_ANSWER_SIZE:
        raise OSError(errno.EPROTO, "an answer that means nothing", path)
    found = Answer(*struct.unpack("<III", answer))
    if found.status not in (CLAIM_FREE, CLAIM_HELD):
        raise OSError(errno.EPROTO, "an answer that means nothing", path)
    return found


def held_elsewhere() -> Set[int]:
    """Device indices whose adapter another process holds."""
    held = set()
    for index, adapter in enumerate(list_adapters().adapters):
        try:
            answer = query(adapter)
        except (OSError, ValueError):
            continue
        if answer.status == CLAIM_HELD and answer.pid != os.getpid():
            held.add(index)
    return held


def _program(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm", "rb") as comm:
            text = comm.read(64).split(b"\n", 1)[0].decode("ascii", "replace")
    except OSError:
        return ""
    return "".join(c for c in text if c.isprintable())


def _user(uid: int) -> str:
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return ""


def holder_text(pid: int, uid: int) -> str:
    """ "korlinctl 4242, user alice", as korlinctl list shows a busy adapter's holder."""
    program, user = _program(pid), _user(uid)
    who = f"{program} {pid}" if program else f"pid {pid}"
    return who + ", " + (f"user {user}" if user else f"uid {uid}")


def _group_hint(path: str) -> str:
    try:
        return f" (its group is {grp.getgrgid(os.lstat(path).st_gid).gr_name})"
    except (OSError, KeyError):
        return ""


def _pipes_text(adapter: str) -> str:
    """What keeps this user off a free adapter's pipes, if anything does."""
    for pipe in _PIPES:
        path = os.path.join(adapter, pipe)
        problem = _socket_problem(path)
        if problem is not None:
            return f"the adapter is free and its driver answers; its {pipe} {problem}"
        if not os.access(path, os.W_OK):
            return path + " is not accessible to this user" + _group_hint(path)
    return "the adapter is free and its driver answers"


def explain_failed_open(device: int) -> str:
    """Why an open of `device` failed, in the words korlinctl uses: no such
    adapter, held by another program (and by whom), not accessible to this
    user, no claim possible, the driver not answering."""
    listing = list_adapters()
    if not listing.readable:
        if not os.path.exists(listing.root):
            return ("no adapter has that index: there is no device directory "
                    f"{listing.root} (no driver has published an adapter)")
        return listing.root + " is not accessible to this user" + _group_hint(listing.root)
    if listing.root_writable:
        return f"no adapter in {listing.root} is used: other users may write to it"
    count = len(listing.adapters)
    no_such_adapter = (f"no adapter has that index ({count} adapter{'' if count == 1 else 's'} "
                       f"in {listing.root})")
    if device >= count:
        return no_such_adapter
    adapter = listing.adapters[device]
    try:
        answer = query(adapter)
    except TimeoutError:
        return "its driver does not answer (no answer within a second)"
    except ValueError:
        return "its driver keeps no claim on it, so another program may have it open"
    except OSError as error:
        if error.errno == errno.ENOENT:  # gone since it was listed
            return no_such_adapter
        if error.errno == errno.ECONNREFUSED:
            return "its driver does not answer (nobody serves its control socket any more)"
        if error.errno == errno.EAGAIN:
            return "its driver does not answer (it accepts no connection)"
        if error.errno == errno.ECONNRESET:
            return "its driver does not answer (it has no room for another connection)"
        if error.errno == errno.EPROTO:
            return "its driver does not answer (its answer means nothing)"
        control = os.path.join(adapter, "control")
        return control + " is not accessible to this user" + _group_hint(control)
    if answer.status == CLAIM_HELD:
        return f"another program holds it ({holder_text(answer.pid, answer.uid)})"
    return _pipes_text(adapter)
