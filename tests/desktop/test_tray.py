#!/usr/bin/python3
"""The tray icon and the file picker on a real (virtual) desktop.

Runs the agent in tray mode under Xvfb with a tray host (trayer for XEmbed, and
Xfce's panel as a StatusNotifier host), inside a
D-Bus session of its own and a temporary HOME; ctest already put us in a
loopback-only network namespace. Screenshots land in <build>/screenshots/tray-*.png.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

SRC = os.environ.get("KC_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD = os.environ.get("KC_BUILD_DIR", os.path.join(SRC, "build"))
SHOTS = os.path.join(BUILD, "screenshots")
GREEN_BADGE = (34, 170, 76)     # drawn into icon_connected.png
RED_BADGE = (222, 50, 40)       # drawn into icon_disconnected.png
GREEN_DOT = (51, 199, 89)       # the fallback dot for "connected"
RED_DOT = (255, 59, 48)         # the fallback dot for "disconnected"


def reexec_in_session():
    """Starts a private D-Bus session with HOME and XDG folders in a temporary folder."""
    if os.environ.get("KC_TRAY_SESSION") == "1":
        return None
    home = tempfile.mkdtemp(prefix="kc-tray-home-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_RUNTIME_DIR=os.path.join(home, "run"), KC_TRAY_SESSION="1", NO_AT_BRIDGE="1",
               GSETTINGS_BACKEND="memory")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    try:
        return subprocess.call(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                               env=env)
    finally:
        shutil.rmtree(home, ignore_errors=True)


class Desktop:
    """Xvfb plus a tray host: trayer (XEmbed) or xfce4-panel (StatusNotifier and XEmbed)."""

    def __init__(self, host="trayer"):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        os.environ["DISPLAY"] = self.display
        if host == "trayer":
            self.panel = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                           "--width", "96", "--height", "32", "--transparent", "false",
                                           "--tint", "0xffffff", "--SetDockType", "true", "--expand", "false"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.strip = (96, 32, 544, 0)
            time.sleep(1.0)
        else:
            # The default panel of Xfce: a dark bar along the top with its notification area.
            self.panel = subprocess.Popen(["xfce4-panel", "--disable-wm-check"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.strip = (640, 40, 0, 0)
            time.sleep(4.0)

    def bus_names(self):
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
                             capture_output=True, text=True).stdout
        return out

    def close(self):
        for p in (self.panel, self.xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, f"tray-{name}.png")
        subprocess.run(["import", "-window", "root", path], check=True)
        return path

    def tray_pixels(self):
        """RGB pixels of the tray strip (top right of the screen) and its width."""
        w, h, x, y = self.strip
        raw = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "rgb:-"],
                             check=True, capture_output=True).stdout
        return raw, w

    def count_colour(self, colour, tolerance=30):
        raw, _ = self.tray_pixels()
        n = 0
        for i in range(0, len(raw) - 2, 3):
            if all(abs(raw[i + k] - colour[k]) <= tolerance for k in range(3)):
                n += 1
        return n

    def find_colour(self, colour, tolerance=30):
        raw, width = self.tray_pixels()
        for i in range(0, len(raw) - 2, 3):
            if all(abs(raw[i + k] - colour[k]) <= tolerance for k in range(3)):
                p = i // 3
                return self.strip[2] + p % width, self.strip[3] + p // width
        return None

    def wait_colour(self, colour, timeout=15, minimum=6):
        end = time.time() + timeout
        while time.time() < end:
            if self.count_colour(colour) >= minimum:
                return True
            time.sleep(0.2)
        return False

    @staticmethod
    def xdotool(*args):
        return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True, timeout=30).stdout


class Agent:
    """The agent from a private copy of the build's layout (bin/ and Resources/ side by side)."""

    def __init__(self, root, config, icons=("icon_connected.png", "icon_disconnected.png")):
        self.root = root
        os.makedirs(os.path.join(root, "bin"), exist_ok=True)
        shutil.copy2(os.path.join(BUILD, "bin", "KestrovaClient"), os.path.join(root, "bin"))
        shutil.copytree(os.path.join(BUILD, "bin", "dashboard"), os.path.join(root, "bin", "dashboard"),
                        dirs_exist_ok=True)
        res = os.path.join(root, "Resources")
        shutil.copytree(os.path.join(BUILD, "Resources"), res, dirs_exist_ok=True)
        for name in ("icon_connected.png", "icon_disconnected.png"):
            if name not in icons:
                os.remove(os.path.join(res, name))
        # xdg-open stand-in that records the URL it was asked to open.
        stub_dir = os.path.join(root, "stub")
        os.makedirs(stub_dir, exist_ok=True)
        self.opened = os.path.join(root, "opened.txt")
        with open(os.path.join(stub_dir, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened}'\n")
        os.chmod(os.path.join(stub_dir, "xdg-open"), 0o755)
        self.config_path = os.path.join(root, "config.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.port = config["dashboard"]["port"]
        self.log_path = os.path.join(root, "agent.log")
        env = dict(os.environ, PATH=stub_dir + ":" + os.environ["PATH"])
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([os.path.join(root, "bin", "KestrovaClient"), "--config", self.config_path],
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_log(self, text, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.output():
                return True
            time.sleep(0.1)
        return False

    def opened_urls(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return [line.strip() for line in f if line.strip()]

    def api(self, method, path, timeout=60):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method, data=b"" if method == "POST" else None)
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class FakeService:
    def __init__(self, root):
        self.log = open(os.path.join(root, "fake-service.log"), "w")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SRC, "tools/fake-service/fake_service.py"),
                                      "--port", "0", "--restaurant", "r1:k1"],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.split()[1])

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method, data=data,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()


def config(port, server_url="", restaurant="", key=""):
    return {"server": {"url": server_url, "restaurant_id": restaurant, "api_key": key, "restaurant_name": ""},
            "printers": [], "dashboard": {"port": port},
            "service": {"reconnect_max_delay_seconds": 1, "heartbeat_interval_seconds": 30, "print_retry_max": 1,
                        "print_retry_delay_seconds": 1, "ws_inactivity_timeout_seconds": 0}}


class TrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kc-tray-")
        self.agent = None
        self.service = None

    def tearDown(self):
        if self.agent:
            self.agent.stop()
        if self.service:
            self.service.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, cfg, **kw):
        self.agent = Agent(self.root, cfg, **kw)
        self.assertTrue(self.agent.wait_log("System tray initialized"), self.agent.output())
        return self.agent

    def open_menu(self):
        spot = self.desktop.find_colour(GREEN_BADGE) or self.desktop.find_colour(RED_BADGE) \
            or self.desktop.find_colour(GREEN_DOT) or self.desktop.find_colour(RED_DOT)
        self.assertIsNotNone(spot, "no tray icon on the panel")
        Desktop.xdotool("mousemove", str(spot[0] - 4), str(spot[1] - 4), "click", "1")
        time.sleep(0.8)
        self.desktop.shot("menu")

    def test_icon_follows_the_connection(self):
        self.service = FakeService(self.root)
        agent = self.start(config(21801, f"ws://127.0.0.1:{self.service.port}", "r1", "k1"))
        self.assertIn("Loaded connected icon:", agent.output())
        self.assertIn("Loaded disconnected icon:", agent.output())
        self.service.control("GET", "/_control/wait_connection?count=1&timeout=15&authenticated=1")
        self.assertTrue(self.desktop.wait_colour(GREEN_BADGE), "the connected icon is shown")
        self.desktop.shot("connected")
        self.service.control("POST", "/_control/close", {"code": 4006})
        self.assertTrue(self.desktop.wait_colour(RED_BADGE), "the disconnected icon is shown after 4006")
        self.assertLess(self.desktop.count_colour(GREEN_BADGE), 6)
        self.desktop.shot("displaced")
        # The dashboard was opened once at start, on the configured port.
        self.assertEqual(agent.opened_urls()[:1], ["http://localhost:21801"])

    def test_disconnected_icon_at_start_and_fallback_dot(self):
        agent = self.start(config(21802), icons=("icon_disconnected.png",))
        self.assertIn("Could not load tray icon:", agent.output())
        self.assertIn("using fallback", agent.output())
        self.assertTrue(self.desktop.wait_colour(RED_BADGE), "the disconnected picture from its file")
        self.desktop.shot("fallback-disconnected")

    def test_fallback_dot_when_connected(self):
        self.service = FakeService(self.root)
        self.start(config(21803, f"ws://127.0.0.1:{self.service.port}", "r1", "k1"), icons=("icon_disconnected.png",))
        self.service.control("GET", "/_control/wait_connection?count=1&timeout=15&authenticated=1")
        self.assertTrue(self.desktop.wait_colour(GREEN_DOT), "the green dot stands in for the missing file")
        self.desktop.shot("fallback-connected")

    def test_menu_opens_dashboard_and_quits(self):
        agent = self.start(config(21804))
        self.assertTrue(self.desktop.wait_colour(RED_BADGE))
        time.sleep(2.0)  # the start-up browser opening happens 1.5 s after start
        before = len(agent.opened_urls())
        self.open_menu()
        Desktop.xdotool("key", "Down", "Return")
        end = time.time() + 10
        while time.time() < end and len(agent.opened_urls()) <= before:
            time.sleep(0.1)
        self.assertEqual(agent.opened_urls()[before:], ["http://localhost:21804"])
        self.open_menu()
        Desktop.xdotool("key", "Down", "Down", "Return")
        self.assertEqual(agent.proc.wait(20), 0)
        self.assertIn("Goodbye", agent.output())

    def test_sigterm_in_tray_mode_shuts_down(self):
        agent = self.start(config(21805))
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.proc.wait(20), 0)
        out = agent.output()
        self.assertIn("Service stopping...", out)
        self.assertIn("Goodbye", out)

    def pick(self, agent):
        result = {}

        def call():
            result["answer"] = agent.api("POST", "/api/pick-file", timeout=60)

        t = threading.Thread(target=call)
        t.start()
        wid = Desktop.xdotool("search", "--sync", "--name", "Select Logo Image").split()[0]
        time.sleep(0.5)
        self.desktop.shot("file-chooser")
        Desktop.xdotool("windowfocus", "--sync", wid)
        return t, result

    def test_file_picker_cancel_and_choose(self):
        agent = self.start(config(21806))
        self.assertTrue(agent.wait_log("Dashboard at http://localhost:21806"))
        t, result = self.pick(agent)
        Desktop.xdotool("key", "Escape")
        t.join(30)
        self.assertEqual(result.get("answer"), {"path": "", "cancelled": True})

        logo = os.path.join(self.root, "logo.png")
        shutil.copy2(os.path.join(SRC, "resources", "icon_connected.png"), logo)
        t, result = self.pick(agent)
        Desktop.xdotool("key", "ctrl+l")
        time.sleep(0.3)
        Desktop.xdotool("type", "--delay", "20", logo)
        time.sleep(0.3)
        Desktop.xdotool("key", "Return")
        t.join(30)
        self.assertEqual(result.get("answer"), {"path": logo, "cancelled": False})


class XfcePanelTest(unittest.TestCase):
    """The same icon changes with Xfce's panel as the StatusNotifier host."""

    def test_icon_follows_the_connection_in_xfce_panel(self):
        desktop = Desktop("xfce")
        root = tempfile.mkdtemp(prefix="kc-tray-")
        service = agent = None
        try:
            service = FakeService(root)
            agent = Agent(root, config(21807, f"ws://127.0.0.1:{service.port}", "r1", "k1"))
            self.assertTrue(agent.wait_log("System tray initialized"), agent.output())
            self.assertTrue(desktop.wait_colour(RED_BADGE) or desktop.wait_colour(GREEN_BADGE),
                            "the icon shows in the panel")
            self.assertIn("org.kde.StatusNotifierWatcher", desktop.bus_names())
            service.control("GET", "/_control/wait_connection?count=1&timeout=15&authenticated=1")
            self.assertTrue(desktop.wait_colour(GREEN_BADGE), "the connected icon is shown")
            desktop.shot("xfce-connected")
            service.control("POST", "/_control/close", {"code": 4006})
            self.assertTrue(desktop.wait_colour(RED_BADGE), "the disconnected icon is shown after 4006")
            desktop.shot("xfce-displaced")
        finally:
            if agent:
                agent.stop()
            if service:
                service.stop()
            desktop.close()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    code = reexec_in_session()
    if code is not None:
        sys.exit(code)
    unittest.main(verbosity=2)
