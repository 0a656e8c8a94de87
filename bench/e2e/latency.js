// Glass-to-glass benchmark: the host streams its simulated desktop to headless
// Chromium (both inside the caller's network namespace, see run.sh); the page
// reads the time stripe of every frame it is handed (requestVideoFrameCallback)
// and the driver compares it with the page's clock.
//
//   node latency.js --host <torvex_stream_host> [--seconds 60] [--only 1280x720]
//
// The stripe holds CLOCK_MONOTONIC microseconds mod 2^40 of the moment the
// simulated desktop presented the picture; the driver maps the page's
// performance.now() onto that clock (fastest of 25 round trips, before and
// after the run). "decoded" is the callback's presentationTime; the first
// second of each run is left out.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { parseArgs } = require("node:util");
const lib = require("../../tests/e2e/lib.js");
const { hook, waitFor, sorted, fmt, table } = lib;

const { values: opts } = parseArgs({
  options: { host: { type: "string" }, seconds: { type: "string", default: "60" }, only: { type: "string" },
             dump: { type: "string" } },
});
if (!opts.host) {
  console.error("usage: node latency.js --host <torvex_stream_host> [--seconds 60] [--only WxH]");
  process.exit(2);
}
const SECONDS = Number(opts.seconds);
const WARMUP_MS = 1000;
const PIN = "135790";
const CONFIGS = [
  { width: 1280, height: 720, fps: 60, bitrateKbps: 20000 },
  { width: 1920, height: 1080, fps: 60, bitrateKbps: 20000 },
].filter((c) => !opts.only || opts.only === `${c.width}x${c.height}`);
const MOD = 2 ** 40;

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

function procStat(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const ticks = Number(fields[11]) + Number(fields[12]);  // utime + stime
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const hwm = Number((status.match(/VmHWM:\s+(\d+)/) || [0, 0])[1]);
  return { cpuSeconds: ticks / 100, peakRssMb: hwm / 1024 };
}

// Frames the pump wrote into the track (its "video: N frames, R Mbps" lines)
// against frames the page decoded between the same lines: the page's count is
// read as soon as a line shows up, so the frames in flight at the two ends
// cancel out.
async function countAgainstPump(page, host, durationMs) {
  const rate = /video: (\d+) frames, /;
  const deadline = Date.now() + durationMs;
  let next = host.lines.length;
  let first = null, last = null, written = 0;
  while (Date.now() < deadline) {
    const i = host.lines.findIndex((l, k) => k >= next && rate.test(l));
    if (i < 0) {
      await lib.sleep(10);
      continue;
    }
    next = i + 1;
    const decoded = (await hook(page, async () => (await window.torvexTest.inboundVideoStats()).framesDecoded));
    if (first === null) first = decoded;
    else written += Number(host.lines[i].match(rate)[1]);
    last = decoded;
  }
  return { written, decoded: first === null ? 0 : last - first };
}

// Microseconds from the stripe's time to `pageMs`, on the stripe's clock
// (taken modulo 2^40 into -2^39 .. 2^39).
function ageUs(pageMs, offsetUs, stripeUs) {
  const d = (((pageMs * 1000 + offsetUs - stripeUs) % MOD) + MOD) % MOD;
  return d > MOD / 2 ? d - MOD : d;
}

async function runOne(config) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "torvex-bench-"));
  const port = await lib.freePort();
  const host = await lib.startHost({ binary: opts.host, pin: PIN, port, env: {} });
  const context = await lib.launchBrowser(path.join(work, "profile"));
  try {
    const page = await lib.openPage(context, port);
    await lib.pairAndStart(page, PIN, config);
    await waitFor("the input channel", () => hook(page, () => window.torvexTest.channel?.readyState === "open"));
    const clockBefore = await lib.monotonicOffsetUs(page);
    await lib.sleep(WARMUP_MS);
    // The window: after the first second, SECONDS long.
    const startMark = await hook(page, () => ({ now: performance.now(), stats: window.torvexTest.stats,
                                                 rtts: window.torvexTest.echo.rtts.length }));
    const cpuStart = procStat(host.child.pid);
    const counts = await countAgainstPump(page, host, SECONDS * 1000);
    const cpuEnd = procStat(host.child.pid);
    await lib.sleep(1100);  // one more stats round
    const end = await hook(page, (t0) => {
      const x = window.torvexTest;
      return { frames: x.frames.filter((f) => f.now >= t0), stats: x.stats, rtts: x.echo.rtts };
    }, startMark.now);
    const clockAfter = await lib.monotonicOffsetUs(page);
    await hook(page, () => window.torvexTest.disconnect());

    const offset = (clockBefore.offset + clockAfter.offset) / 2;
    if (opts.dump) {
      fs.writeFileSync(`${opts.dump}-${config.width}x${config.height}.json`,
                       JSON.stringify({ offset, frames: end.frames }));
    }
    const frames = end.frames.filter((f) => f.stripeUs !== null && f.now <= startMark.now + SECONDS * 1000);
    const total = [], toReceive = [], receiveToDecoded = [], decodeMs = [], toExpected = [], toCapture = [];
    let backwards = 0;
    for (let i = 1; i < frames.length; ++i) if (ageUs(0, frames[i].stripeUs, frames[i - 1].stripeUs) < 0) ++backwards;
    for (const f of frames) {
      total.push(ageUs(f.presentationTime, offset, f.stripeUs) / 1000);
      toExpected.push(ageUs(f.expectedDisplayTime, offset, f.stripeUs) / 1000);
      if (f.receiveTime !== undefined) {
        toReceive.push(ageUs(f.receiveTime, offset, f.stripeUs) / 1000);
        receiveToDecoded.push(f.presentationTime - f.receiveTime);
      }
      // The sender's time of the frame, mapped by Chromium through the RTCP
      // sender reports: about when the pump handed it to the track.
      if (f.captureTime !== undefined) toCapture.push(ageUs(f.captureTime, offset, f.stripeUs) / 1000);
      if (f.processingDuration !== undefined) decodeMs.push(f.processingDuration * 1000);
    }
    const first = frames[0], last = frames[frames.length - 1];
    const produced = first && last ? ((last.frame - first.frame + 2 ** 24) % 2 ** 24) + 1 : 0;
    const s0 = startMark.stats || {}, s1 = end.stats || {};
    const decoded = (s1.framesDecoded ?? 0) - (s0.framesDecoded ?? 0);
    const presented = first && last ? last.presentedFrames - first.presentedFrames + 1 : 0;
    const rtts = sorted(end.rtts.slice(startMark.rtts));
    return {
      name: `${config.width}x${config.height}@${config.fps}`,
      samples: frames.length, backwards,
      total: sorted(total), toExpected: sorted(toExpected), toReceive: sorted(toReceive),
      receiveToDecoded: sorted(receiveToDecoded), toCapture: sorted(toCapture), decodeMs: sorted(decodeMs),
      produced, decoded, presented, pump: counts, dropped: (s1.framesDropped ?? 0) - (s0.framesDropped ?? 0),
      rtts, cpu: cpuEnd.cpuSeconds - cpuStart.cpuSeconds, peakRssMb: cpuEnd.peakRssMb,
      clockRtt: Math.max(clockBefore.rtt, clockAfter.rtt), drift: clockAfter.offset - clockBefore.offset,
    };
  } catch (e) {
    console.log(host.lines.filter((l) => !l.includes("webrtc::")).slice(-30).join("\n"));
    throw e;
  } finally {
    await context.close();
    await host.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function report(results) {
  const rows = [];
  const p = (a) => `${fmt(percentile(a, 50), 1)} / ${fmt(percentile(a, 95), 1)} / ${fmt(percentile(a, 99), 1)}`;
  rows.push(["", ...results.map((r) => r.name)]);
  rows.push(["glass to decoded, ms p50/p95/p99", ...results.map((r) => p(r.total))]);
  rows.push(["  picture to sender timestamp (RTCP)", ...results.map((r) => p(r.toCapture))]);
  rows.push(["  picture to last packet received", ...results.map((r) => p(r.toReceive))]);
  rows.push(["  received to decoded", ...results.map((r) => p(r.receiveToDecoded))]);
  rows.push(["  of which decoding", ...results.map((r) => p(r.decodeMs))]);
  rows.push(["glass to expected display", ...results.map((r) => p(r.toExpected))]);
  rows.push(["frames read (callbacks)", ...results.map((r) => String(r.samples))]);
  rows.push(["  older picture than the one before", ...results.map((r) => String(r.backwards))]);
  rows.push(["desktop frames in window", ...results.map((r) => String(r.produced))]);
  rows.push(["decoded / desktop frames", ...results.map((r) => `${r.decoded} (${fmt((100 * r.decoded) / r.produced, 2)} %)`)]);
  rows.push(["decoded / written by the pump", ...results.map((r) =>
    `${r.pump.decoded} / ${r.pump.written} (${fmt((100 * r.pump.decoded) / r.pump.written, 2)} %)`)]);
  rows.push(["presented frames", ...results.map((r) => String(r.presented))]);
  rows.push(["frames dropped (receiver)", ...results.map((r) => String(r.dropped))]);
  rows.push(["echo round trip, ms p50/p99", ...results.map((r) =>
    `${fmt(percentile(r.rtts, 50), 2)} / ${fmt(percentile(r.rtts, 99), 2)} (${r.rtts.length})`)]);
  rows.push(["host CPU, % of one core", ...results.map((r) => fmt((100 * r.cpu) / SECONDS, 1))]);
  rows.push(["host peak RSS, MB", ...results.map((r) => fmt(r.peakRssMb, 1))]);
  rows.push(["clock probe rtt / drift, us", ...results.map((r) => `${fmt(r.clockRtt, 0)} / ${fmt(r.drift, 0)}`)]);
  table(rows, "  |  ");
  console.log(`(${SECONDS} s per run after a first second left out; decoded = requestVideoFrameCallback presentationTime)`);
}

(async () => {
  const results = [];
  for (const c of CONFIGS) {
    console.log(`running ${c.width}x${c.height}@${c.fps} for ${SECONDS} s ...`);
    results.push(await runOne(c));
  }
  report(results);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
