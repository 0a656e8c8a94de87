// Start-up times and quick reconnects with headless Chromium as the viewer
// (the test page), host and browser inside the caller's network namespace
// (see run.sh):
// - start to offer and start to the first decoded frame, p50 of --runs,
//   both on the page's clock (the offer when the page receives it);
// - reconnects without "bye": the page's TCP connections to the host are
//   reset (ss -K) while it streams, it pairs and starts again at once, and a
//   start counts when its stream decodes a frame within 20 s.
//
//   node stream_times.js --host <torvex_stream_host> [--runs 10] [--reconnects 20]
"use strict";

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { parseArgs } = require("node:util");
const lib = require("../../tests/e2e/lib.js");
const { hook, waitFor, median } = lib;

const { values: opts } = parseArgs({
  options: { host: { type: "string" }, runs: { type: "string", default: "10" },
             reconnects: { type: "string", default: "20" } },
});
if (!opts.host) {
  console.error("usage: node stream_times.js --host <torvex_stream_host> [--runs 10] [--reconnects 20]");
  process.exit(2);
}
const PIN = "246802";
const VIDEO = { width: 1280, height: 720, fps: 60, bitrateKbps: 8000 };

// Records when the page receives the offer.
function watchOffer(page) {
  return hook(page, () => {
    const t = window.torvexTest;
    let sdp = t.offerSdp;
    t.offerAt = null;
    Object.defineProperty(t, "offerSdp", {
      configurable: true, enumerable: true, get: () => sdp,
      set: (v) => { sdp = v; if (v !== null && t.offerAt === null) t.offerAt = performance.now(); },
    });
  });
}

// Starts and waits for the first decoded frame; times from the start on the page's clock.
async function startOnce(page) {
  await hook(page, () => { window.torvexTest.offerAt = null; });
  const t0 = await hook(page, (v) => { const t = performance.now(); window.torvexTest.start(v); return t; }, VIDEO);
  const outcome = await waitFor("the first decoded frame", () => hook(page, () => {
    const t = window.torvexTest;
    if (t.decodedFirstAt !== null) return { offerAt: t.offerAt, decodedAt: t.decodedFirstAt };
    return t.errors.length ? { error: t.errors[0] } : null;
  }), 20000).catch((e) => ({ error: { code: "timeout", message: e.message } }));
  if (outcome.error) return outcome;
  return { offerMs: outcome.offerAt - t0, decodedMs: outcome.decodedAt - t0 };
}

(async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "torvex-session-"));
  const port = await lib.freePort();
  const host = await lib.startHost({ binary: opts.host, pin: PIN, port, env: {} });
  const context = await lib.launchBrowser(path.join(work, "profile"));
  try {
    const page = await lib.openPage(context, port);
    await watchOffer(page);
    const offers = [], decoded = [];
    for (let i = 0; i < Number(opts.runs); ++i) {
      await lib.pair(page, PIN);
      const r = await startOnce(page);
      if (r.error) throw new Error(`start ${i + 1}: ${r.error.code}: ${r.error.message}`);
      offers.push(r.offerMs);
      decoded.push(r.decodedMs);
      await lib.sleep(500);
      await hook(page, () => window.torvexTest.disconnect());
      await lib.sleep(500);
    }
    console.log(`start to offer: p50 ${median(offers).toFixed(1)} ms (${offers.map((v) => v.toFixed(0)).join(" ")})`);
    console.log(`start to first decoded frame: p50 ${median(decoded).toFixed(1)} ms ` +
                `(${decoded.map((v) => v.toFixed(0)).join(" ")})`);

    let streamed = 0;
    await lib.pair(page, PIN);
    if ((await startOnce(page)).error) throw new Error("the first stream did not start");
    for (let i = 0; i < Number(opts.reconnects); ++i) {
      await lib.sleep(1000);
      execFileSync("ss", ["-K", "dst", "127.0.0.1", "dport", "=", String(port)], { stdio: "ignore" });
      await waitFor("the page to see its socket end", () => hook(page, () => window.torvexTest.state !== "streaming" &&
                                                                     window.torvexTest.state !== "starting"));
      await lib.pair(page, PIN);
      const r = await startOnce(page);
      if (r.error) console.log(`reconnect ${i + 1}: ${r.error.code}: ${r.error.message}`);
      else ++streamed;
      if (r.error) {  // back to a streaming page for the next round
        await hook(page, () => window.torvexTest.disconnect());
        await lib.pair(page, PIN);
        await startOnce(page);
      }
    }
    console.log(`reconnects without "bye" that streamed: ${streamed}/${opts.reconnects}`);
  } finally {
    await context.close();
    await host.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
