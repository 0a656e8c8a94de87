#!/usr/bin/env python3
"""Strangers churn unpaired WebSockets while the owner pairs, run by hand:

  python3 bench/load/unpaired_churn.py [--host-binary build/src/torvex_stream_host] [--tries 10]

It starts its own host. --addresses stranger addresses (127.0.0.10 onward)
open WebSockets as fast as they can from --procs processes, never say hello,
and each keep their newest few open. Meanwhile the owner, from 127.0.0.2,
opens a WebSocket, sends the right PIN 50 ms later (a Wi-Fi round trip) and
waits for the welcome, --tries times. Prints the strangers' upgrade rate and
how many of the owner's hellos were welcomed.
"""

import argparse
import asyncio
import collections
import multiprocessing
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from load_test import Host, NotPaired, free_port, paired  # noqa: E402
from ws_client import Ws  # noqa: E402

OWNER = "127.0.0.2"


def stranger(port, addresses, per_address, keep, stop_at, upgrades):
    async def one(address):
        held = collections.deque()
        while time.time() < stop_at:
            try:
                held.append(await Ws.connect(port, source=address))
                with upgrades.get_lock():
                    upgrades.value += 1
            except Exception:  # noqa: BLE001 (refused or reset under load)
                await asyncio.sleep(0.001)
            while len(held) > keep:
                held.popleft().reset()
        for ws in held:
            ws.reset()

    async def all_of():
        await asyncio.gather(*(one(a) for a in addresses for _ in range(per_address)))

    asyncio.run(all_of())


async def owner_tries(port, tries, hello_after):
    welcomed, outcomes = 0, []
    for _ in range(tries):
        try:
            ws = await asyncio.wait_for(paired(port, source=OWNER, hello_after=hello_after), 5 + hello_after)
            ws.close()
            outcomes.append("welcome")
            welcomed += 1
        except NotPaired as e:
            outcomes.append(e.reply[:40])
        except Exception as e:  # noqa: BLE001
            outcomes.append(type(e).__name__)
        await asyncio.sleep(0.5)
    return welcomed, outcomes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host-binary", default="build/src/torvex_stream_host")
    ap.add_argument("--tries", type=int, default=10)
    ap.add_argument("--addresses", type=int, default=50)
    ap.add_argument("--procs", type=int, default=3)
    ap.add_argument("--per-address", type=int, default=2, help="connecting loops per stranger address")
    ap.add_argument("--keep", type=int, default=4, help="newest WebSockets each loop keeps open")
    ap.add_argument("--hello-after", type=float, default=0.05)
    args = ap.parse_args()

    host = Host(args.host_binary, free_port())
    addresses = ["127.0.0.%d" % (10 + i) for i in range(args.addresses)]
    duration = args.tries * 1.2 + 8
    stop_at = time.time() + duration
    upgrades = multiprocessing.Value("q", 0)
    procs = [multiprocessing.Process(target=stranger, args=(host.port, addresses[i::args.procs], args.per_address,
                                                             args.keep, stop_at, upgrades))
             for i in range(args.procs)]
    for p in procs:
        p.start()
    try:
        time.sleep(3)  # the churn is at full speed
        before, t0 = upgrades.value, time.time()
        welcomed, outcomes = asyncio.run(owner_tries(host.port, args.tries, args.hello_after))
        rate = (upgrades.value - before) / (time.time() - t0)
        for p in procs:
            p.join(duration + 30)
        print("strangers: %d addresses, %.0f upgrades/s while the owner tried" % (args.addresses, rate))
        print("owner (hello %d ms after open): welcomed %d of %d; %s" %
              (args.hello_after * 1000, welcomed, args.tries, ", ".join(outcomes)))
    finally:
        for p in procs:
            if p.is_alive():
                p.terminate()
        host.proc.terminate()
        host.proc.wait(30)


if __name__ == "__main__":
    sys.exit(main())
