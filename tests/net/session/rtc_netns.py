"""Runs a command inside a fresh network namespace for the WebRTC tests.

The namespace gets lo up and a veth pair whose two ends both stay inside it
(private addresses), so ICE finds host candidates and nothing leaves the
namespace. It is always deleted. Exit status 77: namespaces are not permitted.
"""
import os
import signal
import subprocess
import sys
import uuid

SKIP = 77
PREFIX = "tvx-rtc-"


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _remove_stale():
    for line in ip("netns", "list", check=False).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX):
            continue
        try:
            pid = int(name[len(PREFIX):].split("-")[0], 16)
        except ValueError:
            continue
        if not _alive(pid):
            ip("netns", "del", name, check=False)


def main(argv):
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    _remove_stale()
    ns = f"{PREFIX}{os.getpid():x}-{uuid.uuid4().hex[:6]}"
    r = ip("netns", "add", ns, check=False)
    if r.returncode != 0:
        print(f"SKIP: cannot create a network namespace ({r.stderr.strip()}); run as root", file=sys.stderr)
        return SKIP
    try:
        tag = uuid.uuid4().hex[:8]
        a, b = f"rta{tag}", f"rtb{tag}"
        ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", ns, "link", "add", a, "type", "veth", "peer", "name", b)
        for iface, addr in ((a, "10.231.0.1/24"), (b, "10.231.0.2/24")):
            ip("-n", ns, "addr", "add", addr, "dev", iface)
            ip("-n", ns, "link", "set", iface, "up")
        env = dict(os.environ, TORVEX_IN_TEST_NETNS="1")
        return subprocess.run(["ip", "netns", "exec", ns, *argv], env=env).returncode
    finally:
        ip("netns", "del", ns, check=False)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
