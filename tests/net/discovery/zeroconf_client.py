"""Runs inside the client namespace: finds the advertised host with python3-zeroconf.

  zeroconf_client.py BIND_IP INSTANCE

Prints one JSON line with what it found, then waits for a line on stdin and
prints a second JSON line telling whether the service was removed (goodbye).
"""
import json
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf, ZeroconfServiceTypes

SERVICE_TYPE = "_torvextv._tcp.local."
TYPES = {1: "a", 12: "ptr", 16: "txt", 28: "aaaa", 33: "srv"}


def txt_strings(raw):
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def ttls(zc, name):
    return {TYPES.get(e.type, str(e.type)): e.ttl for e in zc.cache.entries_with_name(name)}


def main():
    bind_ip, instance = sys.argv[1], sys.argv[2]
    zc = Zeroconf(interfaces=[bind_ip], ip_version=IPVersion.V4Only)
    added, removed = threading.Event(), threading.Event()

    def on_change(zeroconf, service_type, name, state_change):
        if name.lower() != instance.lower():
            return
        if state_change is ServiceStateChange.Added:
            added.set()
        elif state_change is ServiceStateChange.Removed:
            removed.set()

    browser = ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
    found = {"browsed": added.wait(15)}
    info = zc.get_service_info(SERVICE_TYPE, instance, timeout=5000)
    if info is not None:
        found.update(
            name=info.name,
            server=info.server,
            port=info.port,
            priority=info.priority,
            weight=info.weight,
            addresses=info.parsed_addresses(IPVersion.V4Only),
            txt=txt_strings(info.text),
            instance_ttls=ttls(zc, info.name),
            host_ttls=ttls(zc, info.server),
            type_ttls=ttls(zc, SERVICE_TYPE),
        )
    found["types"] = list(ZeroconfServiceTypes.find(zc=zc, timeout=3))
    print(json.dumps(found), flush=True)

    sys.stdin.readline()  # the host has been told to stop
    print(json.dumps({"removed": removed.wait(15)}), flush=True)
    browser.cancel()
    zc.close()


if __name__ == "__main__":
    main()
