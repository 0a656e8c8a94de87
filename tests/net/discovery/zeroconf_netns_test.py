"""The advertised host as an independent client sees it, across two private namespaces.

  zeroconf_netns_test.py driver PROGRAM   PROGRAM NAME PORT advertises until SIGINT
  zeroconf_netns_test.py host PROGRAM     torvex_stream_host --name NAME --port PORT

The host runs in one namespace, python3-zeroconf in the other, joined by a veth pair.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

PYTHON = "/usr/bin/python3"  # the interpreter that has python3-zeroconf
HERE = os.path.dirname(os.path.abspath(__file__))
HOST_IP, CLIENT_IP = "10.213.0.1", "10.213.0.2"

CASES = {
    "driver": ("K\u00fcche PC", "K-che-PC", 47991, "a0b3ffb7f7d2622e"),
    "host": ("Living Room PC", "Living-Room-PC", 47992, "04e3169188ee6780"),
}


class Output:
    """Collects a process's output lines on a thread."""

    def __init__(self, stream):
        self.lines, self.cond = [], threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                if any(l is not None and text in l for l in self.lines):
                    return True
                if None in self.lines or time.monotonic() > deadline:
                    return False
                self.cond.wait(0.2)

    def text(self):
        with self.cond:
            return "\n".join(l for l in self.lines if l is not None)


def main():
    kind, program = sys.argv[1], os.path.abspath(sys.argv[2])
    name, label, port, ident = CASES[kind]
    instance = f"{label}-stream._torvextv._tcp.local."
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    with netns.namespaces(2) as (ns_host, ns_client):
        netns.veth(ns_host, ns_client, HOST_IP + "/24", CLIENT_IP + "/24")
        args = [program, name, str(port)] if kind == "driver" else [program, "--name", name, "--port", str(port)]
        host = subprocess.Popen(["ip", "netns", "exec", ns_host, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, cwd=HERE)
        out = Output(host.stdout)
        try:
            if not out.wait_for("mDNS: advertising", 30):
                failures.append("no 'mDNS: advertising' line")
                raise RuntimeError("host did not advertise")
            check("advertising line", out.wait_for(f"mDNS: advertising {instance} on port {port}", 1), True)
            client = subprocess.Popen(
                ["ip", "netns", "exec", ns_client, PYTHON, os.path.join(HERE, "zeroconf_client.py"), CLIENT_IP,
                 instance], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            found = json.loads(client.stdout.readline() or "{}")
            check("browsed", found.get("browsed"), True)
            check("instance", found.get("name"), instance)
            check("host name", found.get("server"), f"{label}.local.")
            check("port", found.get("port"), port)
            check("SRV priority and weight", (found.get("priority"), found.get("weight")), (0, 0))
            check("addresses", found.get("addresses"), [HOST_IP])
            check("TXT", found.get("txt"), [f"name={name}", "app=stream", "stream=1", "v=1", f"id={ident}"])
            check("SRV and TXT lifetimes", found.get("instance_ttls"), {"srv": 120, "txt": 4500})
            check("A lifetime", (found.get("host_ttls") or {}).get("a"), 120)
            check("PTR lifetime", found.get("type_ttls"), {"ptr": 4500})
            check("service types", "_torvextv._tcp.local." in (found.get("types") or []), True)

            host.send_signal(signal.SIGINT)
            check("exit status", host.wait(20), 0)
            client.stdin.write("stopped\n")
            client.stdin.flush()
            gone = json.loads(client.stdout.readline() or "{}")
            check("removed after the goodbye", gone.get("removed"), True)
            client.wait(20)
            check("unregistered line", out.wait_for("mDNS: unregistered", 5), True)
        except RuntimeError:
            pass
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
    if failures:
        print("host output:\n" + out.text())
        print("\n".join("FAIL " + f for f in failures))
        return 1
    print(f"ok: {instance} found, resolved and removed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
