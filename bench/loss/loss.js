// Loss recovery benchmark: the host (in its own network namespace) streams
// 1280x720@60 to headless Chromium in the viewer's namespace (where this
// driver runs, see run.sh). The link between them is cut silently by a wrong
// neighbour MAC on both ends, then the real MACs go back.
//
//   node loss.js --host <torvex_stream_host> --host-netns NS --host-dev DEV
//                --viewer-netns NS --viewer-dev DEV --work DIR [--cuts 5] [--cut-ms 300]
//                [--seconds 30] [--burst-ms 50] [--pli 10] [--bitrate 8000]
//
// Times on the page are mapped onto CLOCK_MONOTONIC (the driver's clock) by
// the fastest of 25 round trips; the host's log lines carry wall-clock times,
// mapped through Date.now(). "Moves again" is the presentationTime of the
// first frame callback after the link is back whose stripe counter differs
// from the last one presented before.
"use strict";

const { execFileSync, spawn } = require("node:child_process");
const path = require("node:path");
const { parseArgs } = require("node:util");
const lib = require("../../tests/e2e/lib.js");
const { hook, waitFor, sleep, sorted, median, fmt, table } = lib;

const { values: opts } = parseArgs({
  options: {
    host: { type: "string" }, "host-netns": { type: "string" }, "host-dev": { type: "string" },
    "viewer-netns": { type: "string" }, "viewer-dev": { type: "string" }, work: { type: "string" },
    "host-ip": { type: "string", default: "192.0.2.1" }, "viewer-ip": { type: "string", default: "192.0.2.2" },
    cuts: { type: "string", default: "5" }, "cut-ms": { type: "string", default: "300" },
    seconds: { type: "string", default: "30" }, "burst-ms": { type: "string", default: "50" },
    pli: { type: "string", default: "10" }, bitrate: { type: "string", default: "8000" },
  },
});
for (const need of ["host", "host-netns", "host-dev", "viewer-netns", "viewer-dev", "work"]) {
  if (!opts[need]) {
    console.error(`missing --${need} (run it through bench/loss/run.sh)`);
    process.exit(2);
  }
}
const PIN = "246813";
const VIDEO = { width: 1280, height: 720, fps: 60, bitrateKbps: Number(opts.bitrate) };
const BAD_MAC = "02:00:00:00:00:99";
const SETTLE_MS = 2500;
const RESUME_TIMEOUT_MS = 15000;

const nowUs = () => Number(process.hrtime.bigint() / 1000n);
const sleepUntil = (us) => sleep(Math.max(0, (us - nowUs()) / 1000));
const sum = (a) => a.reduce((x, y) => x + y, 0);

// ---- the link ----

function ip(ns, ...args) {
  return execFileSync("ip", ["-n", ns, ...args], { encoding: "utf8" });
}

// One `ip -batch` process per namespace, so a change of a neighbour entry
// takes about a millisecond instead of a process start. Each change is
// followed by a read-back of the entry (its line says it is done) and of the
// veth's counters (one line each with -o).
class NeighbourTable {
  constructor(ns, dev) {
    this.dev = dev;
    this.child = spawn("ip", ["-n", ns, "-s", "-o", "-batch", "-"], { stdio: ["pipe", "pipe", "inherit"] });
    this.waiting = [];
    let partial = "";
    this.child.stdout.on("data", (chunk) => {
      const lines = (partial + chunk.toString()).split("\n");
      partial = lines.pop();
      for (const line of lines) this.waiting.shift()?.(line);
    });
  }

  next(what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer from ip for ${what}`)), 5000);
      this.waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  }

  // Sets the entry; resolves to the packets sent on the veth so far.
  async set(address, mac) {
    const entry = this.next(address);
    const link = this.next(this.dev);
    this.child.stdin.write(`neigh replace ${address} lladdr ${mac} dev ${this.dev} nud permanent\n` +
                           `neigh show to ${address} dev ${this.dev}\nlink show dev ${this.dev}\n`);
    const line = await entry;
    if (!line.includes(mac)) throw new Error(`neighbour ${address} reads "${line}", not ${mac}`);
    const tx = (await link).match(/TX:[^\\]*\\\s+\d+\s+(\d+)/);
    if (!tx) throw new Error(`no TX counters for ${this.dev}`);
    return Number(tx[1]);
  }

  close() {
    this.child.stdin.end();
  }
}

class Link {
  constructor() {
    const mac = (ns, dev) => JSON.parse(ip(ns, "-j", "link", "show", "dev", dev))[0].address;
    this.hostMac = mac(opts["host-netns"], opts["host-dev"]);
    this.viewerMac = mac(opts["viewer-netns"], opts["viewer-dev"]);
    this.hostSide = new NeighbourTable(opts["host-netns"], opts["host-dev"]);
    this.viewerSide = new NeighbourTable(opts["viewer-netns"], opts["viewer-dev"]);
  }

  // The host's entry for the viewer and the viewer's entry for the host, both
  // at once; resolves to the packets each end has sent so far.
  async set(viewerMac, hostMac) {
    const [host, viewer] = await Promise.all([this.hostSide.set(opts["viewer-ip"], viewerMac),
                                              this.viewerSide.set(opts["host-ip"], hostMac)]);
    return { host, viewer };
  }

  restore() {
    return this.set(this.viewerMac, this.hostMac);
  }

  // Cuts both ends for `ms`; returns when the link is back, with the
  // monotonic times the cut was asked for, was done on both ends, and the
  // link was back on both ends, and the packets each end sent into the cut.
  async cutFor(ms) {
    const start = nowUs();
    const down = await this.set(BAD_MAC, BAD_MAC);
    const downAt = nowUs();
    await sleepUntil(downAt + ms * 1000);
    const back = await this.restore();
    return { start, down: downAt, back: nowUs(), hostSent: back.host - down.host,
             viewerSent: back.viewer - down.viewer };
  }

  close() {
    this.hostSide.close();
    this.viewerSide.close();
  }
}

// ---- clocks ----

// Page performance.now() (ms) <-> monotonic us, and the host log's wall clock.
class Clocks {
  async measure(page) {
    this.page = (await lib.monotonicOffsetUs(page)).offset;
    this.wall = Date.now() * 1000 - nowUs();
  }

  toPage(us) {
    return (us - this.page) / 1000;
  }

  // Monotonic us of a host log line ("2026-12-16T12:30:00.123456Z ..."), or null.
  ofLine(line) {
    const m = line.match(/^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{6})Z/);
    return m ? Date.parse(`${m[1]}Z`) * 1000 + Number(m[2]) - this.wall : null;
  }
}

function hostLines(host, from, text) {
  return host.lines.slice(from).filter((l) => l.includes(text));
}

// ---- the page ----

// With ?insertable, every encoded frame the receiver gets is noted before the
// page's own transform: its arrival time and whether it is a keyframe.
function noteEncodedFrames() {
  const proto = window.RTCRtpReceiver && RTCRtpReceiver.prototype;
  if (!proto || !proto.createEncodedStreams) return;
  const original = proto.createEncodedStreams;
  window.torvexLossFrames = [];
  proto.createEncodedStreams = function () {
    const streams = original.call(this);
    const note = new TransformStream({
      transform(frame, out) {
        const list = window.torvexLossFrames;
        const rtp = frame.getMetadata ? frame.getMetadata().rtpTimestamp : frame.timestamp;
        list.push({ t: performance.now(), key: frame.type === "key", rtp });
        if (list.length > 20000) list.splice(0, 10000);
        out.enqueue(frame);
      },
    });
    return { readable: streams.readable.pipeThrough(note), writable: streams.writable };
  };
}

const STAT_KEYS = ["framesDecoded", "keyFramesDecoded", "framesDropped", "packetsLost", "packetsReceived",
                   "nackCount", "retransmittedPacketsReceived", "pliCount", "firCount", "freezeCount",
                   "totalFreezesDuration"];

async function inbound(page) {
  const s = await hook(page, async () => window.torvexTest.inboundVideoStats());
  if (!s) throw new Error("no inbound video report");
  return Object.fromEntries(STAT_KEYS.map((k) => [k, s[k]]));
}

// Chromium leaves a counter out until it is first counted.
function delta(s0, s1) {
  return Object.fromEntries(STAT_KEYS.map((k) => [k, s1[k] === undefined ? undefined : s1[k] - (s0[k] ?? 0)]));
}

// getStats every 10 ms on the page, until stopPolling.
const startPolling = (page) => hook(page, () => {
  const x = (window.torvexLossPoll = { on: true, polls: [] });
  const tick = async () => {
    if (!x.on) return;
    const s = await window.torvexTest.inboundVideoStats().catch(() => null);
    if (s) x.polls.push({ t: performance.now(), decoded: s.framesDecoded, key: s.keyFramesDecoded, pli: s.pliCount });
    setTimeout(tick, 10);
  };
  tick();
});
const stopPolling = (page) => hook(page, () => {
  window.torvexLossPoll.on = false;
  return window.torvexLossPoll.polls;
});

// Frame callbacks with a stripe between two page times.
const framesBetween = (page, from, to) => hook(page, ([a, b]) =>
  window.torvexTest.frames.filter((f) => f.now >= a && f.now <= b && f.frame !== null)
    .map((f) => ({ t: f.presentationTime, frame: f.frame })), [from, to]);

// The longest time between presented frames, and the time spent in gaps
// over 100 ms, within [from, to] (page ms).
function stillness(frames, from, to) {
  let longest = 0, over100 = 0, last = from;
  for (const t of [...frames.map((f) => f.t), to]) {
    const gap = t - last;
    longest = Math.max(longest, gap);
    if (gap > 100) over100 += gap;
    last = t;
  }
  return { longest, over100 };
}

// The first poll after `t` (page ms) where `field` has risen above its value at `t`.
function firstRise(polls, t, field) {
  const base = polls.filter((p) => p.t <= t).pop();
  if (!base) return null;
  const p = polls.find((q) => q.t > t && q[field] > base[field]);
  return p ? p.t : null;
}

async function session(context, port, query = "") {
  const page = await lib.openPage(context, port, query, opts["host-ip"]);
  await lib.pairAndStart(page, PIN, VIDEO);
  return page;
}

// ---- the offer ----

function offerFeedback(sdp) {
  const lines = sdp.split(/\r?\n/);
  const start = lines.findIndex((l) => l.startsWith("m=video"));
  const end = lines.findIndex((l, i) => i > start && l.startsWith("m="));
  const video = lines.slice(start, end < 0 ? undefined : end);
  const h264 = video.map((l) => l.match(/^a=rtpmap:(\d+) H264\/90000/)).filter(Boolean).map((m) => m[1]);
  const pt = h264[0];
  const rtx = video.map((l) => l.match(/^a=fmtp:(\d+) apt=(\d+)/)).filter((m) => m && m[2] === pt).map((m) => m[1]);
  return {
    pt, nack: video.some((l) => l.trim() === `a=rtcp-fb:${pt} nack`),
    feedback: video.filter((l) => l.startsWith(`a=rtcp-fb:${pt} `)).map((l) => l.slice(`a=rtcp-fb:${pt} `.length)),
    rtx: rtx[0] || null, fidGroup: video.some((l) => l.startsWith("a=ssrc-group:FID ")),
  };
}

// ---- the measurements ----

async function oneCut(page, host, link, clocks, ms) {
  await startPolling(page);
  await sleep(500);
  const s0 = await inbound(page);
  const hostFrom = host.lines.length;
  const cut = await link.cutFor(ms);
  const back = clocks.toPage(cut.back);
  // The picture shown when the link came back, then the first other one.
  const moved = await waitFor("the picture to move again", () => hook(page, (b) => {
    const seen = window.torvexTest.frames.filter((f) => f.frame !== null);
    const frozen = seen.filter((f) => f.presentationTime <= b).pop();
    const next = seen.find((f) => f.presentationTime > b && f.frame !== frozen?.frame);
    return next ? { t: next.presentationTime, frame: next.frame } : null;
  }, back), RESUME_TIMEOUT_MS).catch(() => null);
  await sleep(SETTLE_MS);
  const polls = await stopPolling(page);
  const s1 = await inbound(page);
  const cutAt = clocks.toPage(cut.start);
  const frames = await framesBetween(page, cutAt - 500, back + RESUME_TIMEOUT_MS);
  const plis = hostLines(host, hostFrom, "PLI -> forcing IDR").map((l) => (clocks.ofLine(l) - cut.back) / 1000);
  const decodedAt = firstRise(polls, back, "decoded");
  const keyAt = firstRise(polls, back, "key");
  return {
    cutMs: (cut.back - cut.start) / 1000, hostSent: cut.hostSent, viewerSent: cut.viewerSent,
    moveMs: moved ? moved.t - back : NaN, decodedMs: decodedAt === null ? NaN : decodedAt - back,
    keyMs: keyAt === null ? NaN : keyAt - back,
    stillMs: stillness(frames, cutAt - 500, moved ? moved.t : back + RESUME_TIMEOUT_MS).longest,
    firstPliMs: plis.length ? plis[0] : NaN, plis: plis.length, stats: delta(s0, s1),
  };
}

async function steady(page, host, link, clocks, seconds, burstMs) {
  const s0 = await inbound(page);
  const hostFrom = host.lines.length;
  const t0 = nowUs();
  const cuts = [];
  if (burstMs > 0) {
    for (let i = 0; i < seconds; ++i) {
      await sleepUntil(t0 + i * 1e6);
      cuts.push(await link.cutFor(burstMs));
    }
  }
  await sleepUntil(t0 + seconds * 1e6);
  const s1 = await inbound(page);
  const t1 = nowUs();
  const frames = await framesBetween(page, clocks.toPage(t0), clocks.toPage(t1));
  const pump = hostLines(host, hostFrom, "video: ").map((l) => l.match(/video: (\d+) frames, ([\d.]+) Mbps/))
    .filter(Boolean);
  return {
    stats: delta(s0, s1), still: stillness(frames, clocks.toPage(t0), clocks.toPage(t1)),
    cutMs: cuts.map((c) => (c.back - c.start) / 1000), hostSent: sum(cuts.map((c) => c.hostSent)),
    mbps: median(pump.map((m) => Number(m[2]))),
    pumpFps: sum(pump.map((m) => Number(m[1]))) / (5 * pump.length),
    plis: hostLines(host, hostFrom, "PLI -> forcing IDR").length,
  };
}

// The page drops a few delta frames before decoding, so the receiver asks
// for a keyframe; from the host reading that request to the keyframe's
// arrival at the receiver, the frames that arrived in between (ms after the
// request was read), and the keyframe's RTP time after the frame before it.
async function pliToKeyframe(page, host, clocks, trials) {
  const out = [];
  for (let i = 0; i < trials; ++i) {
    const hostFrom = host.lines.length;
    await hook(page, () => window.torvexTest.dropDeltaFrames(3));
    const at = await host.waitForLine("PLI -> forcing IDR", hostFrom, 10000).catch(() => 0);
    if (!at) {
      out.push(null);
      continue;
    }
    const pli = clocks.toPage(clocks.ofLine(host.lines[at - 1]));
    const seen = await waitFor("the keyframe", () => hook(page, (p) => {
      const all = window.torvexLossFrames;
      const first = all.findIndex((f) => f.t > p);
      const k = first < 0 ? -1 : all.findIndex((f, i) => i >= first && f.key);
      if (k < 1) return null;
      return { t: all[k].t, between: all.slice(first, k).map((f) => f.t - p),
               stepMs: (((all[k].rtp - all[k - 1].rtp) >>> 0) / 90) };
    }, pli), 10000).catch(() => null);
    out.push(seen ? { ms: seen.t - pli, between: seen.between, stepMs: seen.stepMs } : null);
    await sleep(1500);
  }
  return out;
}

// ---- report ----

const stat = (s, k, d = 0) => fmt(s[k], d);

function reportCuts(cuts) {
  console.log(`\n${cuts.length} silent cuts of ${opts["cut-ms"]} ms (times in ms after the link is back; ` +
              `packets the host / the viewer sent into the cut):`);
  const rows = [["#", "cut", "sent into it", "moves again", "framesDecoded up", "keyframe decoded", "still",
                 "1st PLI read", "PLIs", "nackCount", "rtx received", "pliCount", "lost", "freezes", "freeze s"]];
  cuts.forEach((c, i) => rows.push([i + 1, fmt(c.cutMs), `${c.hostSent} / ${c.viewerSent}`, fmt(c.moveMs),
                                    fmt(c.decodedMs), fmt(c.keyMs), fmt(c.stillMs), fmt(c.firstPliMs), c.plis,
                                    stat(c.stats, "nackCount"),
                                    stat(c.stats, "retransmittedPacketsReceived"), stat(c.stats, "pliCount"),
                                    stat(c.stats, "packetsLost"), stat(c.stats, "freezeCount"),
                                    stat(c.stats, "totalFreezesDuration", 2)]));
  const col = (f) => cuts.map(f).filter(Number.isFinite);
  const tot = (k) => fmt(sum(cuts.map((c) => c.stats[k] ?? NaN)));
  rows.push(["median", fmt(median(col((c) => c.cutMs))), "", fmt(median(col((c) => c.moveMs))),
             fmt(median(col((c) => c.decodedMs))), fmt(median(col((c) => c.keyMs))),
             fmt(median(col((c) => c.stillMs))), fmt(median(col((c) => c.firstPliMs))), "", "", "", "", "", "", ""]);
  rows.push(["max", fmt(Math.max(...col((c) => c.cutMs))), "", fmt(Math.max(...col((c) => c.moveMs))), "", "",
             fmt(Math.max(...col((c) => c.stillMs))), "", "", "", "", "", "", "", ""]);
  rows.push(["sum", "", `${sum(cuts.map((c) => c.hostSent))} / ${sum(cuts.map((c) => c.viewerSent))}`, "", "", "",
             "", "", sum(cuts.map((c) => c.plis)), tot("nackCount"),
             tot("retransmittedPacketsReceived"), tot("pliCount"), tot("packetsLost"), tot("freezeCount"),
             fmt(sum(cuts.map((c) => c.stats.totalFreezesDuration ?? NaN)), 2)]);
  table(rows);
  const late = cuts.filter((c) => !(c.moveMs <= 500)).length;
  console.log(`picture moving again within 500 ms after the link is back: ${cuts.length - late} of ${cuts.length}`);
}

function reportSteady(base, lossy) {
  const s = opts.seconds;
  console.log(`\n${s} s loss-free against ${s} s with a ${opts["burst-ms"]} ms cut every second:`);
  const rows = [["", "loss-free", "cut every second"]];
  const both = (name, f) => rows.push([name, f(base), f(lossy)]);
  both("frames decoded", (r) => stat(r.stats, "framesDecoded"));
  both("keyframes decoded", (r) => stat(r.stats, "keyFramesDecoded"));
  both("freezes / s frozen", (r) => `${stat(r.stats, "freezeCount")} / ${stat(r.stats, "totalFreezesDuration", 2)}`);
  both("longest still picture, ms", (r) => fmt(r.still.longest));
  both("time in gaps over 100 ms, s", (r) => fmt(r.still.over100 / 1000, 2));
  both("nackCount", (r) => stat(r.stats, "nackCount"));
  both("retransmitted packets received", (r) => stat(r.stats, "retransmittedPacketsReceived"));
  both("pliCount / PLIs read by the host", (r) => `${stat(r.stats, "pliCount")} / ${r.plis}`);
  both("packets the host sent into the cuts", (r) => String(r.hostSent));
  both("packetsLost / received", (r) => `${stat(r.stats, "packetsLost")} / ${stat(r.stats, "packetsReceived")}`);
  both("host video Mbps (median)", (r) => fmt(r.mbps, 1));
  both("frames/s written by the host", (r) => fmt(r.pumpFps, 1));
  both("cuts, ms median / max", (r) =>
    (r.cutMs.length ? `${fmt(median(r.cutMs))} / ${fmt(Math.max(...r.cutMs))}` : "-"));
  table(rows);
  const ratio = (100 * lossy.stats.framesDecoded) / base.stats.framesDecoded;
  console.log(`decoded under loss / loss-free: ${fmt(ratio, 1)} % (target >= 60 %)`);
}

function reportPli(trials) {
  const ok = trials.filter(Boolean);
  console.log(`\npicture-loss request read by the host -> keyframe at the receiver ` +
              `(${ok.length} of ${trials.length}):`);
  if (!ok.length) return;
  const ms = sorted(ok.map((t) => t.ms));
  console.log(`  ms: median ${fmt(median(ms), 1)}, min ${fmt(ms[0], 1)}, max ${fmt(ms[ms.length - 1], 1)} ` +
              `(one frame is ${fmt(1000 / VIDEO.fps, 1)} ms)`);
  console.log(`  delta frames received in between (ms after the request was read): ` +
              ok.map((t) => `[${t.between.map((ms) => fmt(ms, 1)).join(" ")}]`).join(" "));
  console.log(`  keyframe's RTP time after the frame before it, ms: ${ok.map((t) => fmt(t.stepMs, 1)).join(" ")}`);
}

// ---- main ----

(async () => {
  const link = new Link();
  await link.restore();
  const port = await lib.freePort();
  // ip netns exec runs the host in its namespace under the same process id, so signals reach it.
  const host = await lib.startHost({ binary: opts.host, pin: PIN, port,
                                     prefix: ["ip", "netns", "exec", opts["host-netns"]] });
  // The page across the veth is no secure context by itself (no getUserMedia, no VideoFrame).
  const context = await lib.launchBrowser(path.join(opts.work, "profile"),
                                          [`--unsafely-treat-insecure-origin-as-secure=http://${opts["host-ip"]}:${port}`]);
  await context.addInitScript(noteEncodedFrames);
  const clocks = new Clocks();
  try {
    console.log(`host ${opts.host}, ${VIDEO.width}x${VIDEO.height}@${VIDEO.fps}, ${VIDEO.bitrateKbps} kbit/s`);
    let page = await session(context, port);
    const offer = offerFeedback(await hook(page, () => window.torvexTest.offerSdp));
    console.log(`offer carries a=rtcp-fb:${offer.pt} nack: ${offer.nack ? "yes" : "no"}` +
                ` (feedback: ${offer.feedback.join(", ")}; rtx: ${offer.rtx ? `pt ${offer.rtx}` : "none"}` +
                `${offer.fidGroup ? ", ssrc-group FID" : ""})`);
    await sleep(2000);
    await clocks.measure(page);

    const cuts = [];
    for (let i = 0; i < Number(opts.cuts); ++i) {
      cuts.push(await oneCut(page, host, link, clocks, Number(opts["cut-ms"])));
      console.log(`cut ${i + 1}: moves again ${fmt(cuts[i].moveMs)} ms after the link is back`);
      await sleep(1000);
    }
    reportCuts(cuts);

    await clocks.measure(page);
    const base = await steady(page, host, link, clocks, Number(opts.seconds), 0);
    await sleep(1000);
    const lossy = await steady(page, host, link, clocks, Number(opts.seconds), Number(opts["burst-ms"]));
    reportSteady(base, lossy);
    await hook(page, () => window.torvexTest.disconnect());
    await page.close();

    page = await session(context, port, "?insertable");
    await sleep(2000);
    await clocks.measure(page);
    reportPli(await pliToKeyframe(page, host, clocks, Number(opts.pli)));
    await hook(page, () => window.torvexTest.disconnect());
  } catch (e) {
    console.log(host.lines.filter((l) => !l.includes("webrtc::")).slice(-30).join("\n"));
    throw e;
  } finally {
    await link.restore().catch(() => {});
    link.close();
    await context.close();
    await host.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
