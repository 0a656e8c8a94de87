#!/usr/bin/env python3
"""A paired viewer sends one huge "answer", run by hand on loopback:

  python3 bench/load/large_answer.py [--host-binary build/src/torvex_stream_host] [--mib 60]

It starts its own host, pairs, starts a stream (640x360) and sends an answer
made from the offer with as many "a=" lines (--line) as fill --mib MiB, in frames of
8 MiB. It prints the host's RSS before, its peak while the message is read and
handled, and 10 s after the host's reply (or, with no reply, after the
message went out); then whether the same connection is still answered, a
second client still pairs, and an answer made from the offer is taken (no
"set remote description" error). A host that grows past --kill-above MB is
killed, so a runaway does not take the machine's memory.
"""

import argparse
import asyncio
import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from load_test import HELLO, Host, free_port, health_once, paired  # noqa: E402
from ws_client import Ws  # noqa: E402


def answer_from(offer):
    """An answer the host's stack takes: the offer's media, the other DTLS role."""
    sdp = offer.replace("a=setup:actpass", "a=setup:active").replace("a=sendrecv", "a=recvonly")
    sdp = sdp.replace("a=sendonly", "a=recvonly")
    sdp = re.sub(r"a=ice-ufrag:\S+", "a=ice-ufrag:benchuf", sdp)
    return re.sub(r"a=ice-pwd:\S+", "a=ice-pwd:benchpasswordbenchpassword", sdp)


class RssWatch:
    """Samples the host's RSS every 20 ms; kills the host above a ceiling. Its
    peak stands only for a host it killed: the kernel's (VmHWM) misses nothing."""

    def __init__(self, host, kill_above_mb):
        self.host, self.kill_above = host, kill_above_mb
        self.peak, self.killed, self.stop = 0.0, False, False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                rss = self.host.rss_mb()
            except OSError:
                return
            self.peak = max(self.peak, rss)
            if rss > self.kill_above:
                self.host.proc.kill()
                self.killed = True
                return
            time.sleep(0.02)


async def recv_json(ws, timeout):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def run(args, host):
    ws = await asyncio.wait_for(paired(host.port), 10)
    await ws.send('{"t":"start","video":{"width":640,"height":360}}')
    offer = None
    while offer is None:
        m = await recv_json(ws, 20)
        if m["t"] == "offer":
            offer = m["sdp"]
    await asyncio.sleep(2)
    base = host.rss_mb()

    head = json.dumps(answer_from(offer))[1:-1]  # a valid answer's escaped text
    line = args.line  # as it stands in the JSON text
    body = head + line * ((int(args.mib * 1024 * 1024) - len(head) - 40) // len(line))
    message = '{"t":"answer","sdp":"' + body + '"}'
    host.reset_peak()
    watch = RssWatch(host, args.kill_above)
    t0 = time.monotonic()
    await ws.send_fragmented(message, 8 * 1024 * 1024)
    sent_s = time.monotonic() - t0
    del message, body
    reply = None
    try:
        while reply is None:
            m = await recv_json(ws, 30)
            if m["t"] == "error":
                reply = m
    except (asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError) as e:
        reply = {"t": "none", "message": type(e).__name__}
    replied_s = time.monotonic() - t0
    await asyncio.sleep(10)
    after = host.rss_mb() if host.proc.poll() is None else float("nan")
    watch.stop = True
    peak = max(watch.peak, host.peak_mb()) if host.proc.poll() is None else watch.peak

    print("message: %.1f MiB, sent in %.1f s; host log: %d \"set remote description\" errors" %
          (args.mib, sent_s, host.count("set remote description")))
    print("reply after %.1f s: %s" % (replied_s, json.dumps(reply)[:160]))
    print("host RSS: %.1f MB before, peak %.1f MB (+%.1f), %.1f MB 10 s after the reply (%+.1f)%s" %
          (base, peak, peak - base, after, after - base,
           "; KILLED above %d MB" % args.kill_above if watch.killed else ""))
    if host.proc.poll() is not None:
        print("host gone (status %s)" % host.proc.returncode)
        return
    try:
        await ws.send(HELLO)
        same = (await recv_json(ws, 10))["t"]
    except Exception as e:  # noqa: BLE001
        same = "no answer (%s)" % type(e).__name__
    second = await Ws.connect(host.port)
    await second.send(HELLO)
    print("same connection, a hello: %s; a second client: %s; /health %.1f ms" %
          (same, (await recv_json(second, 10))["t"], await health_once(host.port)))
    second.close()
    errors = host.count("set remote description")
    try:
        await ws.send(json.dumps({"t": "answer", "sdp": answer_from(offer)}))
        await ws.send("x")  # its bad_json reply comes once the answer is handled
        while (await recv_json(ws, 10))["t"] != "error":
            pass
        taken = "taken" if host.count("set remote description") == errors else "refused by the stack"
    except Exception as e:  # noqa: BLE001
        taken = "no answer (%s)" % type(e).__name__
    print("an answer made from the offer, sent afterwards: %s" % taken)
    ws.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host-binary", default="build/src/torvex_stream_host")
    ap.add_argument("--mib", type=float, default=60)
    ap.add_argument("--line", default=r"a=\n", help="the filler line as written in the JSON text")
    ap.add_argument("--kill-above", type=int, default=2500, help="MB of RSS at which the host is killed")
    args = ap.parse_args()
    host = Host(args.host_binary, free_port())
    try:
        asyncio.run(run(args, host))
    finally:
        if host.proc.poll() is None:
            host.proc.terminate()
            host.proc.wait(30)


if __name__ == "__main__":
    sys.exit(main())
