"""Private network namespaces for the mDNS tests: nothing reaches the machine's own interfaces.

A namespace is named uniquely, gets loopback with multicast on, and is always deleted.
Exit status SKIP (77) means `ip netns add` is not permitted here.
"""
import contextlib
import os
import signal
import subprocess
import sys
import uuid

SKIP = 77


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def _add(name):
    r = ip("netns", "add", name, check=False)
    if r.returncode != 0:
        print(f"SKIP: cannot create a network namespace ({r.stderr.strip()}); run as root", file=sys.stderr)
        sys.exit(SKIP)


PREFIX = "tvx-mdns-"


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _remove_stale():
    """Deletes namespaces left by a run that was killed before it could clean up."""
    r = ip("netns", "list", check=False)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX):
            continue
        try:
            pid = int(name[len(PREFIX):].split("-")[0], 16)
        except ValueError:
            continue
        if not _alive(pid):
            ip("netns", "del", name, check=False)


def _exit_on_signal(signum, frame):
    sys.exit(128 + signum)


@contextlib.contextmanager
def namespaces(count):
    """Yields `count` namespace names; each has lo up with multicast."""
    signal.signal(signal.SIGTERM, _exit_on_signal)  # so that the namespaces are still deleted
    _remove_stale()
    tag = f"{os.getpid():x}-{uuid.uuid4().hex[:6]}"
    names = [f"{PREFIX}{tag}-{i}" for i in range(count)]
    made = []
    try:
        for n in names:
            _add(n)
            made.append(n)
            ip("-n", n, "link", "set", "lo", "up", "multicast", "on")
        yield names
    finally:
        for n in made:
            ip("netns", "del", n, check=False)


def veth(a, b, addr_a, addr_b):
    """Joins namespaces a and b with a veth pair carrying multicast; returns the two interface names."""
    tag = uuid.uuid4().hex[:8]
    ia, ib = f"tva{tag}", f"tvb{tag}"
    ip("link", "add", ia, "netns", a, "type", "veth", "peer", "name", ib, "netns", b)
    for ns, iface, addr in ((a, ia, addr_a), (b, ib, addr_b)):
        ip("-n", ns, "addr", "add", addr, "dev", iface)
        ip("-n", ns, "link", "set", iface, "up", "multicast", "on")
        ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", iface)
    return ia, ib


def lo_multicast_route(ns):
    ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", "lo")


if __name__ == "__main__":
    # netns.py COMMAND...: runs COMMAND inside a fresh namespace whose lo carries multicast.
    with namespaces(1) as (ns,):
        lo_multicast_route(ns)
        env = dict(os.environ, TORVEX_IN_TEST_NETNS="1")
        sys.exit(subprocess.run(["ip", "netns", "exec", ns, *sys.argv[1:]], env=env).returncode)
