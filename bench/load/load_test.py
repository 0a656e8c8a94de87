#!/usr/bin/env python3
"""Load test of the stream host on loopback: floods, idle and stalled
clients, wrong-PIN reconnects, silent connections, slow headers, slow
bodies, and Ctrl-C in the middle. Prints one table; every phase is bounded
in count and time.

  python3 bench/load/load_test.py [--host-binary build/src/torvex_stream_host] [--quick]
  python3 bench/load/load_test.py --only slow-bodies   # that phase alone, on its own host

It starts its own host (a fixed PIN, no mDNS) on a free loopback port and
reads its peak RSS and open descriptors from /proc.
"""

import argparse
import asyncio
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ws_client import Ws  # noqa: E402

PIN = "428913"
HELLO = '{"t":"hello","pin":"%s","client":"load"}' % PIN


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    def __init__(self, binary, port):
        env = dict(os.environ, NO_COLOR="1", SPDLOG_LEVEL="torvex_stream_host=info")
        self.proc = subprocess.Popen([binary, "--port", str(port), "--pin", PIN, "--no-mdns"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.port = port
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("host did not start")

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace"))

    def count(self, text):
        with self.lock:
            return sum(text in line for line in self.lines)

    def status(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def rss_mb(self):
        return self.status("VmRSS") / 1024.0

    def peak_mb(self):
        return self.status("VmHWM") / 1024.0

    def reset_peak(self):
        # Writing 5 to clear_refs resets the peak RSS (VmHWM) of the process.
        try:
            with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
                f.write("5")
        except OSError:
            pass

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def cpu_seconds(self):
        # utime and stime, fields 14 and 15 of /proc/pid/stat, in clock ticks.
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---- /health probe ----

async def health_once(port):
    t0 = time.perf_counter()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = await reader.read()
    writer.close()
    if not data.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("health: %r" % data[:40])
    return (time.perf_counter() - t0) * 1000.0


async def probe(port, seconds, interval=0.05):
    lat, failures = [], 0
    end = time.time() + seconds
    while time.time() < end:
        try:
            lat.append(await asyncio.wait_for(health_once(port), 10))
        except Exception:
            failures += 1
        await asyncio.sleep(interval)
    return lat, failures


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


# ---- phases ----

async def flood_bad_json(port, clients, seconds):
    stop = time.time() + seconds
    answers, lasted = [0], [0]

    async def one():
        try:
            ws = await Ws.connect(port)
        except Exception:
            return
        try:
            while time.time() < stop:
                await ws.send("{bad json")
                await ws.recv()
                answers[0] += 1
            lasted[0] += 1
        except Exception:
            pass
        ws.close()

    tasks = [asyncio.create_task(one()) for _ in range(clients)]
    result = await probe(port, seconds)
    await asyncio.gather(*tasks)
    return result, "%d bad_json answers; %d of %d sockets lasted to the end" % (answers[0], lasted[0], clients)


async def hold(port, seconds, opener, host):
    held = []
    for _ in range(opener[1]):
        try:
            held.append(await opener[0](port))
        except Exception:
            pass
    fds_held = host.fds()
    result = await probe(port, seconds)
    fds_end = host.fds()
    for h in held:
        h.close()
    return result, "%d opened; host fds %d after opening, %d after %.0f s" % (len(held), fds_held, fds_end, seconds)


class NotPaired(RuntimeError):
    def __init__(self, reply):
        super().__init__("not paired: " + reply)
        self.reply = reply


async def paired(port, source=None, hello_after=0):
    """A WebSocket welcomed with the right PIN, sent `hello_after` seconds
    after the upgrade; from the loopback address `source` if given."""
    ws = await Ws.connect(port, source=source)
    if hello_after:
        await asyncio.sleep(hello_after)
    await ws.send(HELLO)
    reply = await ws.recv()
    if '"welcome"' not in reply:
        ws.close()
        raise NotPaired(reply)
    return ws


async def never_reads(port):
    # Paired, then asks for far more welcomes than it ever reads.
    ws = await Ws.connect(port)
    await ws.send(HELLO)
    for _ in range(200):
        ws.w.write(Ws.frame(HELLO))
    return ws


class Raw:
    def __init__(self, writer):
        self.w = writer

    def close(self):
        self.w.close()


async def silent(port):
    _, writer = await asyncio.open_connection("127.0.0.1", port)
    return Raw(writer)


async def slow_header(port, stop):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"GET /health HTTP/1.1\r\n")
        while time.time() < stop:
            writer.write(b"X-Slow: 1\r\n")
            await writer.drain()
            await asyncio.sleep(1)
        writer.close()
    except Exception:
        pass


async def wrong_pins(port, seconds, parallel):
    stop = time.time() + seconds
    answered = [0]

    async def loop():
        while time.time() < stop:
            try:
                ws = await Ws.connect(port)
                await ws.send('{"t":"hello","pin":"%06d"}' % (answered[0] % 1000000))
                if "bad_pin" in await ws.recv():
                    answered[0] += 1
                ws.close()
            except Exception:
                await asyncio.sleep(0.01)

    tasks = [asyncio.create_task(loop()) for _ in range(parallel)]
    result = await probe(port, seconds)
    await asyncio.gather(*tasks)
    return result, answered[0]


async def unpaired_memory(port, clients):
    # Each client opens a text message as large as an unpaired one may be and
    # never finishes it.
    held = []
    for _ in range(clients):
        try:
            ws = await Ws.connect(port)
            ws.w.write(Ws.frame(b"{" + b" " * (16 * 1024 - 2), fin=False))
            held.append(ws)
        except Exception:
            pass
    await asyncio.sleep(2)
    return held


async def large_frame(port, size):
    ws = await paired(port)
    body = b'{"t":"bye","x":[' + b"[1,{}]," * ((size - 40) // 7) + b'0]}'
    # A bye ends the loop: send it with a trailing fault so it is only read.
    body = body[:-1] + b" x"
    ws.w.write(Ws.frame(body))
    await ws.w.drain()
    reply = await ws.recv()
    ws.close()
    return len(body), reply


BODY_SIZE = 1024 * 1024
BODY_PIECE = 64 * 1024


async def slow_body(port, stop, interval, sent):
    # POST /health with a 1 MiB body, one 64 KiB piece every `interval`
    # seconds; then again, on a new connection whenever the host ends one.
    piece = b"b" * BODY_PIECE
    head = b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % BODY_SIZE
    while time.time() < stop:
        writer = None
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            while time.time() < stop:
                writer.write(head)
                for _ in range(BODY_SIZE // BODY_PIECE):
                    if time.time() >= stop:
                        break
                    await asyncio.sleep(interval)
                    writer.write(piece)
                    await writer.drain()
                    sent[0] += len(piece)
                else:
                    await reader.readuntil(b"\r\n\r\n")  # the 405
                    continue
                break
        except Exception:
            await asyncio.sleep(0.05)
        finally:
            if writer:
                writer.close()


async def owner_ws(port, round_trip=0.02):
    # The owner's browser: the upgrade a round trip after connecting, then
    # the right PIN; True when welcomed.
    ws = await Ws.connect(port, request_after=round_trip)
    try:
        await ws.send(HELLO)
        return '"welcome"' in await ws.recv()
    finally:
        ws.close()


async def owner_ws_loop(port, stop, results, interval=1.0):
    while time.time() < stop:
        try:
            results.append(await asyncio.wait_for(owner_ws(port), 10))
        except Exception:
            results.append(False)
        await asyncio.sleep(interval)


def slow_bodies(host, clients, seconds, after, run):
    """`clients` connections feed 1 MiB bodies slowly (64 KiB every 1.5 s, the
    whole body in 24 s) for `seconds`; RSS at idle, during (peak and sampled)
    and `after` seconds after they stop; the owner's /health and WebSocket
    pairings during the load."""
    port = host.port
    time.sleep(1)
    idle = host.rss_mb()
    host.reset_peak()
    cpu0 = host.cpu_seconds()
    sent, samples, owner = [0], [], []

    async def load():
        stop = time.time() + seconds
        tasks = [asyncio.create_task(slow_body(port, stop, 1.5, sent)) for _ in range(clients)]
        owner_task = asyncio.create_task(owner_ws_loop(port, stop, owner))

        async def sample():
            while time.time() < stop:
                samples.append(host.rss_mb())
                await asyncio.sleep(0.5)
        sampler = asyncio.create_task(sample())
        await asyncio.sleep(min(10.0, seconds / 3))  # let the load build up before probing
        result = await probe(port, stop - time.time())
        await asyncio.gather(*tasks, owner_task, sampler)
        return result

    lat, failures = run(load())
    cpu = host.cpu_seconds() - cpu0
    peak = host.peak_mb()
    during = max(samples) if samples else float("nan")
    at_stop = host.rss_mb()
    time.sleep(after)
    later = host.rss_mb()
    return {
        "idle": idle, "peak": peak, "during": during, "at_stop": at_stop, "later": later,
        "cores": cpu / seconds, "lat": (lat, failures), "owner_ok": sum(owner), "owner_tries": len(owner),
        "sent_mb": sent[0] / 1048576.0,
    }


def slow_bodies_note(r, clients, seconds, after):
    return ("%d clients, %.0f s: RSS idle %.1f MB, during %.1f MB sampled / %.1f MB peak (+%.1f / +%.1f), "
            "at stop %.1f MB, %.0f s later %.1f MB (%+.1f over idle); host CPU %.2f cores; "
            "owner WebSocket pairings %d of %d; %.0f MB of body sent" %
            (clients, seconds, r["idle"], r["during"], r["peak"], r["during"] - r["idle"], r["peak"] - r["idle"],
             r["at_stop"], after, r["later"], r["later"] - r["idle"], r["cores"], r["owner_ok"],
             r["owner_tries"], r["sent_mb"]))


def print_table(rows):
    print()
    print("| phase | /health p50 ms | p99 ms | failed | peak RSS MB | fds | notes |")
    print("|---|---|---|---|---|---|---|")
    for name, p50, p99, failed, peak, fds, extra in rows:
        print("| %s | %.1f | %.1f | %d | %.1f | %d | %s |" % (name, p50, p99, failed, peak, fds, extra))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host-binary", default="build/src/torvex_stream_host")
    ap.add_argument("--quick", action="store_true", help="shorter phases (for a smoke run)")
    ap.add_argument("--only", choices=["slow-bodies"], help="run this phase alone, on its own host")
    args = ap.parse_args()
    scale = 0.25 if args.quick else 1.0
    slow_clients, slow_seconds, slow_after = 600, 60 * scale, 60

    port = free_port()
    host = Host(args.host_binary, port)
    rows = []
    time.sleep(0.5)
    fds_before = host.fds()

    def row(name, probe_result, extra=""):
        lat, failures = probe_result
        rows.append((name, pct(lat, 50), pct(lat, 99), failures, host.peak_mb(), host.fds(), extra))

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    run = loop.run_until_complete

    def slow_bodies_row():
        r = slow_bodies(host, slow_clients, slow_seconds, slow_after, run)
        row("%d slow 1 MiB bodies on POST /health" % slow_clients, r["lat"],
            slow_bodies_note(r, slow_clients, slow_seconds, slow_after))

    if args.only == "slow-bodies":
        slow_bodies_row()
        print_table(rows)
        host.proc.send_signal(signal.SIGINT)
        host.proc.wait(30)
        return 0

    row("idle host", run(probe(port, 2)))
    r, note = run(flood_bad_json(port, 500, 20 * scale))
    row("500 WebSockets flooding bad JSON, %.0f s" % (20 * scale), r, note)
    r, note = run(hold(port, 5, (paired, 200), host))
    row("200 idle paired connections", r, note)
    r, note = run(hold(port, 5, (never_reads, 50), host))
    row("50 paired clients that never read", r, note)
    r, note = run(hold(port, 20, (silent, 300), host))
    row("300 silent connections", r, note)

    async def slow_phase():
        stop = time.time() + 10 * scale
        tasks = [asyncio.create_task(slow_header(port, stop)) for _ in range(50)]
        result = await probe(port, 10 * scale)
        await asyncio.gather(*tasks)
        return result
    row("50 slow-header clients (a header line a second)", run(slow_phase()), "host fds at the end %d" % host.fds())

    time.sleep(1)
    host.reset_peak()
    base = host.rss_mb()
    held = run(unpaired_memory(port, 100))
    rows.append(("100 unpaired clients, unfinished 16 KiB messages", float("nan"), float("nan"), 0,
                 host.peak_mb(), host.fds(), "+%.1f MB over %.1f MB" % (host.peak_mb() - base, base)))
    for h in held:
        h.close()
    time.sleep(1)
    host.reset_peak()
    base = host.rss_mb()
    size, reply = run(large_frame(port, 16 * 1024 * 1024 - 64))
    rows.append(("one 16 MiB frame of unknown members", float("nan"), float("nan"), 0, host.peak_mb(), host.fds(),
                 "+%.1f MB over %.1f MB (%s)" % (host.peak_mb() - base, base,
                                                  "bad_json" if "bad_json" in reply else reply[:30])))

    slow_bodies_row()

    # Last: the lock-out it causes also refuses the right PIN for a while.
    r, tries = run(wrong_pins(port, 20 * scale, 64))
    compared = host.count("bad PIN")
    locked = host.count("pairing locked")
    try:
        run(paired(port))
        right = "paired"
    except Exception:
        right = "refused"
    row("wrong-PIN reconnects, 64 loops, %ds" % (20 * scale), r,
        "%d answered bad_pin, %d compared (%.1f/min), %d lock-out lines, right PIN then: %s" %
        (tries, compared, compared * 60.0 / (20 * scale), locked, right))

    time.sleep(16)  # idle keep-alive and silent connections have timed out by now
    fds_after = host.fds()

    # Ctrl-C in the middle: keep-alive browsers, slow headers and WebSockets
    # open. Then two more exits, each on a fresh host: idle keep-alive
    # connections only, and a second Ctrl-C during the drain.
    def exit_time(h, opener, second_interrupt):
        held = run(opener(h.port))
        t = time.perf_counter()
        h.proc.send_signal(signal.SIGINT)
        if second_interrupt:
            time.sleep(0.2)
            h.proc.send_signal(signal.SIGINT)
        try:
            code = h.proc.wait(30)
        except subprocess.TimeoutExpired:
            h.proc.kill()
            code = "killed"
        for c in held:
            c.close()
        return time.perf_counter() - t, code

    async def keep_alive_only(p, n=120):
        held = []
        for _ in range(n):
            reader, writer = await asyncio.open_connection("127.0.0.1", p)
            writer.write(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            await reader.readuntil(b"}")
            held.append(Raw(writer))
        return held

    async def slow_only(p, n=50):
        held = []
        for _ in range(n):
            _, writer = await asyncio.open_connection("127.0.0.1", p)
            writer.write(b"GET /health HTTP/1.1\r\nX-Slow: 1\r\n")
            held.append(Raw(writer))
        await asyncio.sleep(0.5)
        return held

    async def open_mix(p):
        held = await keep_alive_only(p) + await slow_only(p)
        for _ in range(20):
            held.append(await Ws.connect(p))
        return held

    exit_s, status = exit_time(host, open_mix, False)
    idle_exit = exit_time(Host(args.host_binary, free_port()), keep_alive_only, False)
    second_exit = exit_time(Host(args.host_binary, free_port()), slow_only, True)

    print_table(rows)
    print()
    print("open descriptors: %d before, %d after the phases (%+.0f %%)" %
          (fds_before, fds_after, 100.0 * (fds_after - fds_before) / fds_before))
    print("exit after Ctrl-C with 120 keep-alive, 50 slow-header and 20 WebSocket connections: %.2f s (status %s)" %
          (exit_s, status))
    print("exit after Ctrl-C with 120 idle keep-alive connections only: %.2f s (status %s)" % idle_exit)
    print("exit after two Ctrl-C 0.2 s apart with 50 slow-header connections: %.2f s (status %s)" % second_exit)
    return 0


if __name__ == "__main__":
    sys.exit(main())
