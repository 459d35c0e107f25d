"""Drives Quorra programs through the AT-SPI accessibility bus, as a screen reader would.

One Desktop is one X display (Xvfb) and one accessibility bus shared by every program
of a test. Each Program is one `quorra` process with its own home, data folder, D-Bus
session and unlocked keyring, pointed at a messaging server by QUORRA_SERVER_HOST and
QUORRA_SERVER_PORT, so nothing process-wide is shared between its user and another's.
Starting a program again under the same name reuses its home, keyring included (a
saved login survives). MessagingServer runs quorra-server on a free loopback port.

Controls are found by AT-SPI role name ("push button", "text", "password text",
"radio button", "check box", "dialog", "alert", ...) and accessible name; events
(Desktop.listen, Program.wait_for_event) tell what a screen reader would hear.

    with MessagingServer() as server, Desktop() as desktop:
        alice = desktop.start_program("alice", server_port=server.port)
        bob = desktop.start_program("bob", server_port=server.port)
        alice.press("radio button", "注册")
        alice.type_text("text", "用户名", "alice")
        ...

Programs: QUORRA_BIN (else `quorra` on the PATH) and QUORRA_SERVER_BIN. With
QUORRA_E2E_KEEP=1 the homes and logs of the programs are left in place.
"""

import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
KEYRING_SESSION = os.path.join(HERE, "..", "..", "scripts", "keyring-session")
A11Y_BUS_FORWARD = os.path.join(HERE, "a11y_bus_forward.py")
PYTHON = "/usr/bin/python3"  # Debian's, which has the AT-SPI bindings

# Loaded once the accessibility bus of the Desktop is known: libatspi reads its
# address when it is first used.
pyatspi = None


class DriverError(AssertionError):
    pass


# One AT-SPI event as kept by Desktop.listen: its type ("object:state-changed:showing"),
# the role and name of its source, its first detail and the source's process.
Event = collections.namedtuple("Event", "type role name detail1 pid")


def _wait(predicate, timeout, what, interval=0.05):
    """Polls `predicate` (pumping D-Bus events) until it returns something true."""
    deadline = time.monotonic() + timeout
    while True:
        _pump()
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise DriverError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def wait_until(predicate, timeout, what):
    """Waits until `predicate` returns something true, and returns it."""
    return _wait(predicate, timeout, what)


def _pump():
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def _is_descendant(pid, ancestor):
    """Whether process `pid` is `ancestor` or runs below it."""
    while pid > 1:
        if pid == ancestor:
            return True
        try:
            with open(f"/proc/{pid}/stat") as f:
                # The command name in parentheses may hold spaces: split after it.
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return False
    return False


class MessagingServer:
    """quorra-server on a free loopback port with a data folder of its own."""

    def __init__(self, binary=None, host="127.0.0.1"):
        binary = binary or os.environ.get("QUORRA_SERVER_BIN")
        if not binary:
            raise DriverError("no quorra-server program: set QUORRA_SERVER_BIN")
        self.host = host
        self.data_dir = tempfile.mkdtemp(prefix="quorra-server-")
        with socket.socket() as probe:
            probe.bind((host, 0))
            self.port = probe.getsockname()[1]
        self.process = subprocess.Popen(
            [binary, "--host", host, "--port", str(self.port), "--data-dir", self.data_dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _wait(self._accepts, 15, "quorra-server to listen")

    def _accepts(self):
        if self.process.poll() is not None:
            raise DriverError(f"quorra-server exited with {self.process.returncode}")
        try:
            socket.create_connection((self.host, self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def post(self, path, body):
        """POSTs JSON to the API; returns (status, decoded reply)."""
        request = urllib.request.Request(
            f"http://{self.host}:{self.port}{path}", data=json.dumps(body).encode(),
            headers={"Content-Type": "application/json"}, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.status, json.loads(reply.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        shutil.rmtree(self.data_dir, ignore_errors=True)


def describe(acc):
    try:
        return f"[{acc.getRoleName()}] {acc.name!r}"
    except Exception:  # the object is gone
        return "[gone]"


class Desktop:
    """An X display and an accessibility bus for the programs of one test."""

    def __init__(self, workdir=None, size="1280x800"):
        self._owns_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="quorra-e2e-")
        self.programs = []
        self.events = []
        self._listening = set()
        self._xvfb = None
        self._bus = None
        try:
            self._start_display(size)
            self._start_buses()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- set-up ------------------------------------------------------------------

    def _start_display(self, size):
        read_fd, write_fd = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{size}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise DriverError("Xvfb did not start")
        self.display = ":" + number

    def _start_buses(self):
        # A session bus of the driver's own, on which the accessibility bus is
        # launched. Services it starts (the launcher, the registry) find it through
        # the environment, so its address is fixed before it starts. Without a
        # display the launcher does not publish the bus on it, which would keep the
        # programs' Qt from joining (see a11y_bus_forward.py).
        address = "unix:path=" + os.path.join(self.workdir, "session-bus")
        # The accessibility bus launcher puts its socket in XDG_RUNTIME_DIR under a
        # fixed name: a folder of this Desktop's own keeps two tests running at once
        # from sharing (and breaking) one bus.
        runtime = os.path.join(self.workdir, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, XDG_RUNTIME_DIR=runtime)
        env.pop("DISPLAY", None)
        self._bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--address=" + address,
             "--print-address=1"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if not self._bus.stdout.readline().strip():
            raise DriverError("the D-Bus session did not start")
        self.session_address = address
        connection = Gio.DBusConnection.new_for_address_sync(
            self.session_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        reply = connection.call_sync(
            "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
            GLib.VariantType.new("(s)"), Gio.DBusCallFlags.NONE, 10000, None)
        self.a11y_address = reply.unpack()[0]
        connection.close_sync(None)

        os.environ["DISPLAY"] = self.display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.session_address
        os.environ["AT_SPI_BUS_ADDRESS"] = self.a11y_address
        global pyatspi
        if pyatspi is None:
            import pyatspi as module
            pyatspi = module

    def close(self):
        for program in list(self.programs):
            program.close()
        if self._bus and self._bus.stdout:
            self._bus.stdout.close()
        for process in (self._bus, self._xvfb):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
        if self._owns_workdir and os.environ.get("QUORRA_E2E_KEEP") != "1":
            shutil.rmtree(self.workdir, ignore_errors=True)

    # -- programs ----------------------------------------------------------------

    def start_program(self, name, server_port, server_host="127.0.0.1", binary=None,
                      env=None, timeout=30):
        program = Program(self, name, server_port, server_host, binary, env, timeout)
        self.programs.append(program)
        return program

    def applications(self):
        desktop = pyatspi.Registry.getDesktop(0)
        apps = []
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None:
                apps.append(app)
        return apps

    # -- events ------------------------------------------------------------------

    def listen(self, *event_types):
        """Starts keeping events of these types ("object:state-changed:showing", ...)
        in `events`."""
        for event_type in event_types:
            if event_type not in self._listening:
                pyatspi.Registry.registerEventListener(self._on_event, event_type)
                self._listening.add(event_type)

    def _on_event(self, event):
        try:
            source = event.source
            kept = Event(event.type, source.getRoleName(), source.name, event.detail1,
                         source.get_process_id())
        except Exception:  # the source is already gone
            kept = Event(event.type, None, None, event.detail1, None)
        self.events.append(kept)

    def wait_for_event(self, predicate, timeout=10, what="an event"):
        """Waits for a kept Event matching `predicate` and returns it."""
        return _wait(lambda: next((e for e in self.events if predicate(e)), None),
                     timeout, what)


class Program:
    """One running `quorra` with a home, data folder and keyring of its own."""

    def __init__(self, desktop, name, server_port, server_host, binary, env, timeout):
        self.desktop = desktop
        self.name = name
        self.home = os.path.join(desktop.workdir, name)
        runtime = os.path.join(self.home, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        binary = binary or os.environ.get("QUORRA_BIN") or shutil.which("quorra")
        if not binary:
            raise DriverError("no quorra program: set QUORRA_BIN")
        program_env = {
            key: value for key, value in os.environ.items()
            if key in ("PATH", "LANG", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                       "LSAN_OPTIONS", "QUORRA_MEDIA")
        }
        program_env.update({
            "KEYRING_HOME": self.home,  # keyring-session makes it HOME
            "XDG_RUNTIME_DIR": runtime,
            "QUORRA_DATA_DIR": os.path.join(self.home, "data"),
            "DISPLAY": desktop.display,
            "QUORRA_A11Y_BUS": desktop.a11y_address,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_QPA_PLATFORM": "xcb",
            "QUORRA_SERVER_HOST": server_host,
            "QUORRA_SERVER_PORT": str(server_port),
        })
        program_env.update(env or {})
        self.log_path = os.path.join(desktop.workdir, f"{name}.log")
        self._log = open(self.log_path, "wb")
        # Its own D-Bus session holds its own keyring; the accessibility bus is shared.
        script = (f'{PYTHON} "{A11Y_BUS_FORWARD}" "$QUORRA_A11Y_BUS" & '
                  f'exec bash "{KEYRING_SESSION}" "$0"')
        self.process = subprocess.Popen(
            ["dbus-run-session", "--", "bash", "-c", script, binary],
            env=program_env, stdout=self._log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.app = _wait(self._find_app, timeout, f"{name} on the accessibility bus")

    def _find_app(self):
        if self.process.poll() is not None:
            raise DriverError(f"{self.name} exited with {self.process.returncode}: "
                              f"{self.log()[-2000:]}")
        for app in self.desktop.applications():
            try:
                if _is_descendant(app.get_process_id(), self.process.pid):
                    return app
            except Exception:
                continue
        return None

    def owns(self, event):
        """Whether a kept Event came from this program."""
        return event.pid is not None and _is_descendant(event.pid, self.process.pid)

    def wait_for_event(self, predicate, timeout=10, what="an event"):
        """Waits for an Event of this program matching `predicate`."""
        return self.desktop.wait_for_event(lambda e: self.owns(e) and predicate(e),
                                           timeout, f"{what} in {self.name}")

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self._log.close()
        if self in self.desktop.programs:
            self.desktop.programs.remove(self)

    # -- finding -----------------------------------------------------------------

    def find_all(self, role=None, name=None, showing=True, root=None):
        """Every accessible below `root` (the program) with this role and name."""
        found = []
        stack = [root or self.app]
        while stack:
            acc = stack.pop()
            try:
                matches = ((role is None or acc.getRoleName() == role)
                           and (name is None or acc.name == name)
                           and (not showing
                                or acc.getState().contains(pyatspi.STATE_SHOWING)))
                children = [acc.getChildAtIndex(i) for i in range(acc.childCount)]
            except Exception:  # gone while walking
                continue
            if matches:
                found.append(acc)
            stack.extend(reversed([c for c in children if c is not None]))
        return found

    def find(self, role, name, timeout=10, root=None):
        """The one showing accessible with this role and name, waiting for it."""
        def one():
            found = self.find_all(role, name, root=root)
            if len(found) > 1:
                raise DriverError(f"{len(found)} controls [{role}] {name!r} in {self.name}")
            return found[0] if found else None
        return _wait(one, timeout, f"[{role}] {name!r} in {self.name}")

    def wait_gone(self, role, name, timeout=10):
        _wait(lambda: not self.find_all(role, name), timeout,
              f"[{role}] {name!r} to leave {self.name}")

    def dump(self, root=None, depth=0):
        """The tree as text, for failure messages."""
        root = root or self.app
        lines = ["  " * depth + describe(root)]
        try:
            for i in range(root.childCount):
                child = root.getChildAtIndex(i)
                if child is not None:
                    lines.append(self.dump(child, depth + 1))
        except Exception:
            pass
        return "\n".join(lines)

    # -- acting ------------------------------------------------------------------

    def press(self, role, name, timeout=10):
        """Runs the control's first action (press, toggle) as a screen reader does."""
        acc = self.find(role, name, timeout)
        action = acc.queryAction()
        if action.nActions < 1:
            raise DriverError(f"{describe(acc)} has no action")
        action.doAction(0)
        return acc

    def click(self, acc):
        """A left click in the middle of `acc` through the X server (xdotool), as a
        person's mouse gives it: for controls with no action of their own, such as the
        rows of a list view."""
        x, y, width, height = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if width <= 0 or height <= 0:
            raise DriverError(f"{describe(acc)} has no place on the screen")
        env = dict(os.environ, DISPLAY=self.desktop.display)
        # The programs' windows overlap (no window manager places them): this one's
        # goes on top first, so the click reaches it.
        windows = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(self.app.get_process_id())],
            env=env, capture_output=True, text=True, timeout=10).stdout.split()
        for window in windows:
            subprocess.run(["xdotool", "windowraise", window], env=env, check=True, timeout=10)
        subprocess.run(["xdotool", "mousemove", str(x + width // 2),
                        str(y + height // 2), "click", "1"], env=env, check=True, timeout=10)
        return acc

    def type_text(self, role, name, text, timeout=10):
        """Replaces the text of an editable field."""
        acc = self.find(role, name, timeout)
        if not acc.queryEditableText().setTextContents(text):
            raise DriverError(f"{describe(acc)} refused its text")
        return acc

    def text_of(self, acc):
        text = acc.queryText()
        return text.getText(0, text.characterCount)

    def is_checked(self, role, name, timeout=10):
        return self.find(role, name, timeout).getState().contains(pyatspi.STATE_CHECKED)
