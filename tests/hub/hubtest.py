# SPDX-License-Identifier: MIT
"""What the hub's tests run: korlin-sim and korlin-hub as a user starts
them (each in a device directory and on a port of its own), korlinctl, and
clients of the hub: python-can's socketcand interface (Debian's python3-can)
in processes of their own, and a plain socket that speaks the protocol."""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

HUB = os.environ.get("KORLIN_HUB", "korlin-hub")
SIM = os.environ.get("KORLIN_SIM", "korlin-sim")
KORLINCTL = os.environ.get("KORLINCTL", "korlinctl")
PYTHON = "/usr/bin/python3"  # Debian's, with python3-can
HERE = os.path.dirname(os.path.abspath(__file__))
# Under the sanitizers everything runs slower.
SANITIZED = os.environ.get("KORLIN_SANITIZED") == "1"
SLOW = 4 if SANITIZED else 1
SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|runtime error:|WARNING: ThreadSanitizer|"
                              r"ERROR: LeakSanitizer")


def wait_for(condition, seconds, what):
    end = time.monotonic() + seconds * SLOW
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Process:
    """A child whose standard output and error go to files of its own."""

    def __init__(self, argv, env=None, prefix=None, cwd=None, session=False):
        self.directory = tempfile.mkdtemp(prefix="korlin-hub-test-")
        self.out_path = os.path.join(self.directory, "out")
        self.err_path = os.path.join(self.directory, "err")
        full_env = dict(os.environ)
        full_env.update(env or {})
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen((prefix or []) + list(argv), stdout=out, stderr=err,
                                          stdin=subprocess.DEVNULL, env=full_env, cwd=cwd,
                                          start_new_session=session)

    @property
    def pid(self):
        return self.popen.pid

    def out(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def err(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def signal(self, number):
        if self.popen.poll() is None:
            os.kill(self.popen.pid, number)

    def wait(self, seconds=30):
        try:
            return self.popen.wait(seconds * SLOW)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait()
            raise AssertionError(f"{self.popen.args[0]} did not end: {self.err()[-2000:]}")

    def kill(self):
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()

    def cleanup(self):
        self.kill()
        for name in ("out", "err"):
            try:
                os.unlink(os.path.join(self.directory, name))
            except OSError:
                pass
        os.rmdir(self.directory)


def run(argv, seconds=30, env=None):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=seconds * SLOW,
                            env=dict(os.environ, **(env or {})))
    return result


class Sim:
    """korlin-sim --adapters N in a device directory of its own."""

    def __init__(self, adapters=2, pacing=False, extra=()):
        self.root = tempfile.mkdtemp(prefix="korlin-hub-sim-")
        argv = [SIM, "--dir", self.root, "--adapters", str(adapters)] + list(extra)
        if pacing:
            argv.append("--pacing")
        self.process = Process(argv)
        wait_for(lambda: self.process.out().count("\n") >= adapters, 10, "korlin-sim's adapters")

    @property
    def env(self):
        return {"KORLIN_DEVICE_DIR": self.root}

    def ctl(self, *words):
        return run([SIM, "ctl", "--dir", self.root] + list(words), env=self.env).stdout

    def korlinctl(self, *args, seconds=30):
        return run([KORLINCTL] + list(args), seconds=seconds, env=self.env)

    def korlinctl_process(self, *args):
        return Process([KORLINCTL] + list(args), env=self.env)

    def close(self):
        self.process.signal(signal.SIGTERM)
        self.process.wait()
        self.process.cleanup()
        try:
            os.rmdir(self.root)
        except OSError:
            pass


class Hub:
    """korlin-hub serving the given channels on an ephemeral port."""

    def __init__(self, sim, channels=("0.0",), extra=(), listen="127.0.0.1:0", prefix=None,
                 wait_open=True):
        argv = [HUB]
        for c in channels:
            argv += ["--channel", c]
        argv += ["--listen", listen] + list(extra)
        self.stopped = False
        self.process = Process(argv, env=sim.env, prefix=prefix)
        found = wait_for(lambda: re.search(r"listening on (\S+):(\d+),", self.log()) or
                         self.process.popen.poll() is not None, 10, "the hub to listen")
        assert found is not True and self.process.popen.poll() is None, self.log()
        self.host = found.group(1).strip("[]")
        self.port = int(found.group(2))
        if wait_open:
            for c in channels:
                device = c.split(".")[0]
                self.wait_log(f"adapter {device} ")

    @property
    def pid(self):
        return self.process.pid

    def log(self):
        return self.process.err()

    def wait_log(self, text, seconds=10, count=1):
        wait_for(lambda: self.log().count(text) >= count, seconds, repr(text) + " in the hub's log")

    def stop(self):
        """SIGTERM; the exit status, with no sanitizer report in the log."""
        self.stopped = True
        self.process.signal(signal.SIGTERM)
        status = self.process.wait()
        log = self.log()
        self.process.cleanup()
        assert not SANITIZER_REPORT.search(log), log[-6000:]
        return status


class Client:
    """A socketcand client on a plain socket: sends text, reads groups."""

    def __init__(self, port, bus=None, mode=None, host="127.0.0.1", family=socket.AF_INET,
                 greeted=True, receive_buffer=None):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        if receive_buffer:  # before the connection: a window shrunk later stalls the sender
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(10 * SLOW)
        self.sock.connect((host, port))
        self.buffer = b""
        if greeted:
            assert self.group() == "< hi >"
        if bus:
            self.send(f"< open {bus} >")
            assert self.group() == "< ok >"
        if mode:
            self.send(f"< {mode} >")
            assert self.group() == "< ok >"

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") if isinstance(text, str) else text)

    def group(self, seconds=10):
        """The next group, or None when nothing came within `seconds` (or at the end)."""
        end = time.monotonic() + seconds * SLOW
        while True:
            start = self.buffer.find(b"<")
            stop = self.buffer.find(b">", start)
            if start >= 0 and stop >= 0:
                text = self.buffer[start:stop + 1].decode("latin-1")
                self.buffer = self.buffer[stop + 1:]
                return text
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except ConnectionError:
                return None
            if not data:
                return None
            self.buffer += data

    def frames(self, count, seconds=10):
        """`count` frame groups as "ID#DATA" (others skipped), fewer at a time-out."""
        got = []
        end = time.monotonic() + seconds * SLOW
        while len(got) < count:
            g = self.group(max(end - time.monotonic(), 0.01) / SLOW)
            if g is None:
                break
            m = re.fullmatch(r"< frame ([0-9A-F]+) (\d+\.\d{6}) ([0-9A-F]*) >", g)
            if m:
                got.append(f"{m.group(1)}#{m.group(3)}")
        return got

    def rest_until(self, group, seconds=10):
        """All that comes up to and with `group`, as text (what came by the time-out)."""
        end = time.monotonic() + seconds * SLOW
        data = self.buffer
        marker = group.encode("latin-1")
        while marker not in data and time.monotonic() < end:
            self.sock.settimeout(max(end - time.monotonic(), 0.01))
            try:
                chunk = self.sock.recv(1 << 20)
            except (socket.timeout, ConnectionError):
                break
            if not chunk:
                break
            data += chunk
        stop = data.find(marker)
        stop = len(data) if stop < 0 else stop + len(marker)
        self.buffer = data[stop:]
        return data[:stop].decode("latin-1")

    def closed(self, seconds=5):
        """True once the hub has closed the connection."""
        end = time.monotonic() + seconds * SLOW
        while time.monotonic() < end:
            self.sock.settimeout(max(end - time.monotonic(), 0.01))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionError:
                return True
            if not data:
                return True
            self.buffer += data
        return False

    def close(self):
        self.sock.close()


def python_can_client(hub, bus, *args):
    """pycan_client.py against the hub, in a process of its own."""
    return Process([PYTHON, os.path.join(HERE, "pycan_client.py"), hub.host, str(hub.port), bus] +
                   [str(a) for a in args])
