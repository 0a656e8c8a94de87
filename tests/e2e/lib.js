// Shared by the end-to-end test and the benchmarks: starts the stream host and
// headless Chromium (both inside the caller's network namespace), drives the
// test page through its window.torvexTest hook, and prints figures.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "../..");

const CHROMIUM_FLAGS = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--disable-features=WebRtcHideLocalIpsWithMdns",
  "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, probe, timeoutMs = 15000, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The host process with its console log collected line by line.
class Host {
  constructor(child) {
    this.child = child;
    this.lines = [];
    this.exited = null;
    let partial = "";
    const take = (chunk) => {
      const parts = (partial + chunk.toString()).split("\n");
      partial = parts.pop();
      for (const line of parts) this.lines.push(line);
    };
    child.stdout.on("data", take);
    child.stderr.on("data", take);
    child.on("exit", (code, signal) => (this.exited = { code, signal }));
  }

  // Index of the first line at or after `from` that contains `text`, or -1.
  find(text, from = 0) {
    for (let i = from; i < this.lines.length; ++i) if (this.lines[i].includes(text)) return i;
    return -1;
  }

  async waitForLine(text, from = 0, timeoutMs = 15000) {
    return waitFor(`host log line "${text}"`, () => {
      if (this.exited) throw new Error(`host exited (${JSON.stringify(this.exited)}) before "${text}"`);
      const i = this.find(text, from);
      return i >= 0 ? i + 1 : 0;
    }, timeoutMs);
  }

  async stop() {
    if (this.exited) return;
    const done = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.kill("SIGINT");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await done;
    clearTimeout(timer);
  }
}

// `prefix` runs the binary through a command (prefix[0] with the rest of it).
async function startHost({ binary, pin, port, env = {}, args = [], prefix = [] }) {
  const command = [...prefix, binary, "--pin", pin, "--port", String(port), "--no-mdns", ...args];
  const child = spawn(command[0], command.slice(1), {
    cwd: ROOT, env: { ...process.env, NO_COLOR: "1", ...env }, stdio: ["ignore", "pipe", "pipe"],
  });
  const host = new Host(child);
  await host.waitForLine(`listening on 0.0.0.0:${port}`);
  return host;
}

async function launchBrowser(userDataDir, extraArgs = []) {
  fs.mkdirSync(userDataDir, { recursive: true });
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.TORVEX_CHROMIUM || "/usr/bin/chromium", headless: true,
    args: [...CHROMIUM_FLAGS, ...extraArgs],
    viewport: { width: 1400, height: 1100 },
  });
  return context;
}

// Opens the test page from the host and lets Chromium gather host candidates
// (inside a namespace it lists none before a media permission was granted).
async function openPage(context, port, query = "", address = "127.0.0.1") {
  const page = await context.newPage();
  page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
  await page.goto(`http://${address}:${port}/${query}`);
  await page.evaluate(async () => {
    const media = await navigator.mediaDevices.getUserMedia({ video: true });
    for (const t of media.getTracks()) t.stop();
  });
  return page;
}

const hook = (page, fn, arg) => page.evaluate(fn, arg);

async function pair(page, pin) {
  await hook(page, (p) => window.torvexTest.connect(p), pin);
  await waitFor("welcome", () => hook(page, () => window.torvexTest.state === "paired"));
}

async function pairAndStart(page, pin, video) {
  await pair(page, pin);
  await hook(page, (v) => window.torvexTest.start(v), video);
  const outcome = await waitFor("the first decoded frame", () => hook(page, () => {
    const t = window.torvexTest;
    if (t.decodedFirstAt !== null) return { ok: true };
    return t.errors.length ? { error: t.errors[0] } : null;
  }), 20000);
  if (outcome.error) throw new Error(`the stream did not start: ${outcome.error.code}: ${outcome.error.message}`);
}

// Numbers for the benchmarks' tables.
const sorted = (a) => [...a].sort((x, y) => x - y);
const median = (a) => (a.length ? sorted(a)[Math.floor((a.length - 1) / 2)] : NaN);
const fmt = (v, digits = 0) => (Number.isFinite(v) ? v.toFixed(digits) : "-");

// Prints rows as columns padded to their widest cell.
function table(rows, separator = "  ") {
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => String(r[c]).length)));
  for (const r of rows) console.log(r.map((cell, c) => String(cell).padEnd(widths[c])).join(separator));
}

// Offset that turns the page's performance.now() (ms) into CLOCK_MONOTONIC
// microseconds, the clock of the host's time stripe: the fastest of a few
// round trips into the page.
async function monotonicOffsetUs(page, rounds = 25) {
  let best = null;
  for (let i = 0; i < rounds; ++i) {
    const t0 = process.hrtime.bigint();
    const pageMs = await page.evaluate(() => performance.now());
    const t1 = process.hrtime.bigint();
    const rtt = Number(t1 - t0) / 1000;
    const mid = Number(t0 / 1000n) + rtt / 2;
    if (!best || rtt < best.rtt) best = { rtt, offset: mid - pageMs * 1000 };
  }
  return best;
}

module.exports = { ROOT, CHROMIUM_FLAGS, sleep, waitFor, freePort, startHost, launchBrowser, openPage, hook,
                   pair, pairAndStart, sorted, median, fmt, table, monotonicOffsetUs };
