// End to end: the real stream host and headless Chromium inside one network
// namespace (run through tests/netns_run.sh). The test page pairs, streams the
// simulated desktop, sends input (and lets go of it when the picture loses the
// keyboard), measures the echo, forces a keyframe, says bye and clears its
// figures; a second connection streams again and ends with bye when its peer
// connection goes; a viewer that vanishes without bye leaves its monitor free
// for the next one; a host stop clears the page's figures and says how the
// host closed; at 400 px wide the forms keep each label beside its field.
//
//   node e2e_test.js --host <torvex_stream_host> --out <dir for streaming.png>
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { parseArgs } = require("node:util");
const lib = require("./lib.js");
const { waitFor, hook, sleep } = lib;

const { values: opts } = parseArgs({ options: { host: { type: "string" }, out: { type: "string" } } });
if (!opts.host || !opts.out) {
  console.error("usage: node e2e_test.js --host <torvex_stream_host> --out <dir>");
  process.exit(2);
}

const PIN = "482913";
const VIDEO = { width: 1280, height: 720, fps: 30, bitrateKbps: 4000 };
const DESKTOP = { width: 1920, height: 1080 };  // the stand-in's default display
// A silent viewer's monitor is free within 45 s; the rest is slack for a loaded machine.
const VANISHED_FREE_MS = 45000 + 30000;

let passed = 0, failed = 0;
function check(name, ok, detail = "") {
  if (ok) ++passed;
  else ++failed;
  console.log(`${ok ? "ok" : "FAIL"} - ${name}${detail ? ` (${detail})` : ""}`);
  return ok;
}

function readLines(file) {
  try {
    return fs.readFileSync(file, "utf8").split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

// Waits until the stripe's frame counter has moved on by `frames` from what
// the page read first, and returns the samples seen.
async function stripeAdvances(page, frames) {
  const read = () => hook(page, () => window.torvexTest.frames.filter((f) => f.frame !== null).map((f) => f.frame));
  return waitFor(`the stripe to advance ${frames} frames`, async () => {
    const seen = await read();
    return seen.length >= 2 && seen[seen.length - 1] - seen[0] >= frames ? seen : null;
  }, 15000);
}

// The browser's own process and all of its descendants.
function browserProcesses(userDataDir) {
  const parents = new Map();
  let root = null;
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(name), ppid);
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, "utf8");
      if (ppid === process.pid && cmdline.includes(`--user-data-dir=${userDataDir}`)) root = Number(name);
    } catch {
      // gone meanwhile
    }
  }
  if (root === null) return [];
  const pids = [root];
  for (let i = 0; i < pids.length; ++i) {
    for (const [pid, ppid] of parents) if (ppid === pids[i]) pids.push(pid);
  }
  return pids;
}

function signalAll(pids, signal) {
  for (const pid of pids) {
    try {
      process.kill(pid, signal);
    } catch {
      // gone already
    }
  }
}

// Each shown label of the page: on how many lines its text stands, and
// whether its field follows on the text's last line.
const labelsBesideFields = () => [...document.querySelectorAll("label")].filter((l) => l.offsetParent !== null).map((label) => {
  const text = [...label.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
  const range = document.createRange();
  range.selectNodeContents(text);
  const lines = [...range.getClientRects()].filter((r) => r.width > 0);
  const last = lines[lines.length - 1], field = label.control.getBoundingClientRect();
  return { label: text.textContent.trim(), lines: lines.length,
           beside: last.bottom > field.top && last.top < field.bottom && field.left >= last.right - 1 };
});

const figureTexts = (page) => hook(page, () =>
  Object.fromEntries([...document.querySelectorAll("td[id^=st-]")].map((td) => [td.id, td.textContent])));

async function stream(page, host, label) {
  const from = host.lines.length;
  await lib.pairAndStart(page, PIN, VIDEO);
  const seen = await stripeAdvances(page, 20);
  let increasing = true;
  for (let i = 1; i < seen.length; ++i) if (seen[i] < seen[i - 1]) increasing = false;
  if (!check(`${label}: the stripe's frame counter increases`, increasing, `${seen.length} frames read: ${seen.join(" ")}`)) {
    const samples = await hook(page, () => window.torvexTest.frames.map((f) => [f.frame, f.stripeUs, f.presentedFrames, f.rtpTimestamp]));
    console.log(`# samples ${JSON.stringify(samples)}`);
  }
  return from;
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "torvex-e2e-"));
  const inputLog = path.join(work, "input.log");
  const port = await lib.freePort();
  const host = await lib.startHost({ binary: opts.host, pin: PIN, port, env: { WINSHIM_INPUT_LOG: inputLog } });
  const context = await lib.launchBrowser(path.join(work, "profile"));
  try {
    // A wrong PIN is refused with a message.
    const stranger = await lib.openPage(context, port);
    await hook(stranger, () => window.torvexTest.connect("000000"));
    const refused = await waitFor("the bad PIN answer", () => hook(stranger, () => window.torvexTest.errors[0]));
    check("a wrong PIN gets bad_pin", refused.code === "bad_pin", JSON.stringify(refused));
    await waitFor("the refused connection to close", () => hook(stranger, () => window.torvexTest.state === "closed"));
    await stranger.close();

    // A paired page at 400 px wide.
    const narrow = await lib.openPage(context, port);
    await lib.pair(narrow, PIN);
    await narrow.setViewportSize({ width: 400, height: 900 });
    const labels = await hook(narrow, labelsBesideFields);
    check("at 400 px each label stays on one line beside its field",
          labels.length >= 6 && labels.every((l) => l.lines === 1 && l.beside), JSON.stringify(labels));
    fs.mkdirSync(opts.out, { recursive: true });
    await narrow.screenshot({ path: path.join(opts.out, "narrow.png"), fullPage: true });
    await hook(narrow, () => window.torvexTest.disconnect());
    await narrow.close();

    const page = await lib.openPage(context, port, "?insertable");
    const firstFrom = await stream(page, host, "first connection");
    const t = await hook(page, () => {
      const x = window.torvexTest;
      return { welcome: x.welcome, sdp: x.offerSdp, channel: x.channel, track: x.track,
               frames: x.frames.length, unread: x.frames.filter((f) => f.frame === null).slice(0, 3) };
    });
    check("welcome lists the simulated display", t.welcome.displays.length >= 1 && t.welcome.displays[0].width === DESKTOP.width,
          JSON.stringify(t.welcome.displays));

    const sdp = t.sdp.split(/\r?\n/);
    const videoStart = sdp.findIndex((l) => l.startsWith("m=video"));
    const section = sdp.slice(videoStart);
    check("the offer has a video section", videoStart >= 0);
    check("the track has id video in stream torvextv",
          section.some((l) => /^a=(ssrc:\d+ )?msid:torvextv video$/.test(l)) && t.track.streamIds[0] === "torvextv",
          `${section.filter((l) => l.includes("msid")).join(" | ")}; received ${JSON.stringify(t.track)}`);
    console.log(`# ${t.frames} frame callbacks, unread: ${JSON.stringify(t.unread)}`);
    const fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
    check("the H.264 format line is the fixed one", section.some((l) => /^a=fmtp:\d+ /.test(l) && l.split(" ")[1] === fmtp),
          section.filter((l) => l.startsWith("a=fmtp")).join(" | "));
    check("the input channel is torvex-input, unordered, no retransmits",
          t.channel && t.channel.label === "torvex-input" && t.channel.ordered === false && t.channel.maxRetransmits === 0,
          JSON.stringify(t.channel));
    await waitFor("the input channel to open", () => hook(page, () => window.torvexTest.channel.readyState === "open"));

    // Input: an absolute move over the picture, keys, a button, the wheel and a pad.
    const box = await page.locator("#video").boundingBox();
    const rect = await hook(page, () => {
      const v = document.getElementById("video");
      return window.TorvexInput.contentRect(v.getBoundingClientRect(), v.videoWidth, v.videoHeight);
    });
    await page.mouse.click(rect.left + rect.width / 2, rect.top + rect.height / 2);
    const at = { x: rect.left + rect.width * 0.25 + 0.1, y: rect.top + rect.height * 0.75 + 0.1 };
    await page.mouse.move(at.x, at.y);
    await page.keyboard.press("KeyA");
    await page.keyboard.press("ControlRight");
    await page.mouse.click(at.x, at.y, { button: "right" });
    await page.mouse.wheel(0, 100);
    await hook(page, () => {
      const pad = { id: "test pad", connected: true, axes: [0, -1, 0, 0],
                    buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: i === 0, value: i === 0 || i === 7 ? 1 : 0 })) };
      navigator.getGamepads = () => [pad];
    });
    const want = {
      pointer: `x=${DESKTOP.width / 4} y=${(DESKTOP.height * 3) / 4}`,
      keys: ["key vk=0 scan=0x001e flags=0x0008", "key vk=0 scan=0x001e flags=0x000a",
             "key vk=0 scan=0x001d flags=0x0009", "key vk=0 scan=0x001d flags=0x000b"],
      buttons: ["flags=0x0008", "flags=0x0010"],
      wheel: "data=-120 flags=0x0800",
      pad: "buttons=0x1000 lt=0 rt=255 lx=0 ly=32767 rx=0 ry=0",
    };
    const injected = await waitFor("the injected input in the stand-in's log", () => {
      const lines = readLines(inputLog);
      const has = (s) => lines.some((l) => l.includes(s));
      const done = lines.some((l) => l.includes("flags=0xc001") && l.endsWith(want.pointer)) &&
                   want.keys.every(has) && has(want.wheel) && has(want.pad);
      return done ? lines : null;
    }, 10000).catch(() => readLines(inputLog));
    const has = (s) => injected.some((l) => l.includes(s));
    check("an absolute move puts the pointer on the pointed desktop pixel",
          injected.some((l) => l.includes("flags=0xc001") && l.endsWith(want.pointer)),
          `${injected.filter((l) => l.includes("0xc001")).slice(-1)[0]}, want ${want.pointer}`);
    check("keys go down and up by scan code, extended ones marked", want.keys.every(has),
          injected.filter((l) => l.startsWith("key")).join(" | "));
    check("the right button goes down and up", injected.some((l) => l.includes("data=0 flags=0x0008")) &&
          injected.some((l) => l.includes("data=0 flags=0x0010")));
    check("one wheel notch down", has(want.wheel));
    check("the gamepad reaches the virtual pad", has(want.pad), injected.filter((l) => l.startsWith("pad")).join(" | "));
    check("the test page's box holds the video", box && box.width > 0);

    // What is held when the picture loses the keyboard goes up on the host, once.
    // The click that gives the picture the keyboard is played on the host
    // first, so that its own button up is not counted below.
    const shiftUp = "key vk=0 scan=0x002a flags=0x000a", leftUp = "data=0 flags=0x0004";
    const clickFrom = readLines(inputLog).length;
    await page.mouse.click(at.x, at.y);
    await waitFor("the focusing click on the host", () =>
      readLines(inputLog).slice(clickFrom).some((l) => l.includes(leftUp)) || null, 10000).catch(() => null);
    const keyboardShown = () => hook(page, () => ({ on: window.torvexTest.keyboard,
                                                    label: document.getElementById("keyboard").textContent }));
    const focused = await keyboardShown();
    check("the picture shows that it has the keyboard", focused.on && focused.label === "keyboard: sent",
          JSON.stringify(focused));
    const heldFrom = readLines(inputLog).length;
    await page.keyboard.down("ShiftLeft");
    await page.mouse.down();
    await hook(page, () => document.getElementById("fps").focus());
    const unfocused = await keyboardShown();
    check("the picture shows that it lost the keyboard", !unfocused.on && unfocused.label !== "keyboard: sent",
          JSON.stringify(unfocused));
    await page.keyboard.up("ShiftLeft");
    await page.mouse.up();
    const afterBlur = await waitFor("the held key and button to go up", () => {
      const lines = readLines(inputLog).slice(heldFrom);
      return lines.some((l) => l.includes(shiftUp)) && lines.some((l) => l.includes(leftUp)) ? lines : null;
    }, 10000).catch(() => readLines(inputLog).slice(heldFrom));
    await sleep(500);  // a second up would come by now
    const upsAfterBlur = readLines(inputLog).slice(heldFrom);
    const count = (s) => upsAfterBlur.filter((l) => l.includes(s)).length;
    check("Shift held when the focus leaves the picture goes up once", count(shiftUp) === 1,
          afterBlur.filter((l) => l.startsWith("key")).join(" | ") || "no key line");
    check("a button held when the focus leaves the picture goes up once", count(leftUp) === 1,
          upsAfterBlur.filter((l) => l.includes("data=0 flags=")).join(" | ") || "no button line");

    // A refused pointer lock is shown, not thrown. Headless Chromium grants
    // every lock, so the refusal is played: a rejected promise, or (as older
    // browsers do) no promise and a pointerlockerror event.
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e.message));
    for (const refusal of ["promise", "event"]) {
      const logFrom = await hook(page, (how) => {
        document.getElementById("lock-note").textContent = "";
        document.getElementById("video").requestPointerLock = function () {
          if (how === "promise") return Promise.reject(new DOMException("the test refused it", "NotAllowedError"));
          setTimeout(() => document.dispatchEvent(new Event("pointerlockerror")), 0);
          return undefined;
        };
        return document.getElementById("log").textContent.length;
      }, refusal);
      await page.mouse.dblclick(at.x, at.y);
      const shown = await waitFor(`the pointer-lock refusal (${refusal}) on the page`, () => hook(page, (from) => {
        const note = document.getElementById("lock-note").textContent;
        return note && document.getElementById("log").textContent.slice(from).includes("pointer lock refused") ? note : null;
      }, logFrom), 5000).catch(() => null);
      await sleep(200);  // an uncaught rejection would be reported by now
      check(`a refused pointer lock (${refusal}) is shown, not thrown`, !!shown && pageErrors.length === 0,
            `${shown}; page errors: ${JSON.stringify(pageErrors)}`);
      await hook(page, () => delete document.getElementById("video").requestPointerLock);
    }

    // Echo round trips.
    const echo = await waitFor("echo replies", async () => {
      const e = await hook(page, () => window.torvexTest.echo);
      return e.received >= 3 ? e : null;
    }, 10000);
    check("echo requests are answered", echo.received >= 3, `${echo.received} of ${echo.sent}`);

    // A picture-loss indication from the receiver brings a keyframe.
    const before = await waitFor("receiver figures", () => hook(page, () => window.torvexTest.stats));
    const hostFrom = host.lines.length;
    await hook(page, () => window.torvexTest.dropDeltaFrames(3));
    const after = await waitFor("a keyframe after the picture loss", async () => {
      const s = await hook(page, () => window.torvexTest.stats);
      return s.pliCount > before.pliCount && s.keyFramesDecoded > before.keyFramesDecoded ? s : null;
    }, 20000).catch(() => null);
    check("the receiver's PLI brings a new keyframe", !!after,
          after ? `pli ${before.pliCount}->${after.pliCount}, keyframes ${before.keyFramesDecoded}->${after.keyFramesDecoded}`
                : "none");
    check("the host forced an IDR", host.find("PLI -> forcing IDR", hostFrom) >= 0);

    await page.screenshot({ path: path.join(opts.out, "streaming.png") });

    // Bye ends the capture thread and the peer connection.
    const byeFrom = host.lines.length;
    await hook(page, () => window.torvexTest.disconnect());
    const pumpDone = await host.waitForLine("video pump finished", byeFrom).catch(() => 0);
    const pcClosed = await host.waitForLine("peer connection: closed", byeFrom).catch(() => 0);
    check("bye ends the video pump", pumpDone > 0);
    check("bye closes the peer connection", pcClosed > 0);
    const cleared = await figureTexts(page);
    check("the figures are cleared after Disconnect",
          Object.entries(cleared).every(([id, text]) => text === (id === "st-gamepad" ? "none" : "-")),
          JSON.stringify(cleared));
    const messages = await hook(page, () => document.getElementById("log").textContent);
    check("the Messages box does not show the PIN", !messages.includes(PIN) && messages.includes('"t":"hello"'),
          messages.split("\n").filter((l) => l.includes("hello")).join(" | "));
    await page.close();
    // Disconnect sends "bye" and closes the page's peer connection at once:
    // when the close reaches the host before the "bye", the stack reports
    // the association lost while the connection is still up. Those two lines
    // after the Disconnect are the one exception.
    const viewerClose = /SCTP event SCTP_COMM_LOST received|SCTP association went into error state/;
    const stackNoise = host.lines.slice(firstFrom).filter((l, i) =>
      /\s(WARN|ERROR) webrtc[:\s]/.test(l) && !(firstFrom + i >= byeFrom && viewerClose.test(l)));
    check("a normal session logs no WARN or ERROR line from the WebRTC stack", stackNoise.length === 0,
          stackNoise.join(" | "));

    // A second connection streams again.
    const again = await lib.openPage(context, port);
    await stream(again, host, "second connection");

    // Its peer connection goes: the page says bye, pairs again, and Start streams again.
    const peerFrom = host.lines.length;
    await hook(again, () => window.torvexTest.closePeerConnection());
    const repaired = await waitFor("the page to pair again after its peer connection closed", () => hook(again, () => {
      const x = window.torvexTest;
      return x.state === "paired" && !document.getElementById("start").disabled ? { ended: x.ended } : null;
    }), 15000).catch(() => null);
    const peerLog = await hook(again, () => ({ log: document.getElementById("log").textContent,
                                              status: document.getElementById("status").textContent }));
    const byeAt = peerLog.log.lastIndexOf('> {"t":"bye"}');
    check("a closed peer connection ends the connection with bye", byeAt >= 0 && peerLog.log.lastIndexOf("hello") > byeAt,
          peerLog.log.split("\n").slice(-8).join(" | "));
    check("the host ends the session on that bye", (await host.waitForLine("video pump finished", peerFrom).catch(() => 0)) > 0);
    check("the page says so and lets the user start again",
          !!repaired && repaired.ended.by === "peer" && /peer connection/.test(peerLog.status),
          `${JSON.stringify(repaired)}; status: ${peerLog.status}`);
    if (repaired) {
      // The peer error stays in the hook's errors; only a new one fails the Start.
      const errorsBefore = await hook(again, () => window.torvexTest.errors.length);
      check("the hook keeps the peer error across the new pairing", errorsBefore >= 1 &&
            (await hook(again, () => window.torvexTest.errors.some((e) => e.code === "peer"))));
      await hook(again, (v) => window.torvexTest.start(v), VIDEO);
      const restarted = await waitFor("the first frame after Start", () => hook(again, (from) => {
        const x = window.torvexTest;
        return x.decodedFirstAt !== null || (x.errors.length > from ? x.errors.slice(from) : null);
      }, errorsBefore), 20000).catch((e) => e.message);
      check("Start streams again after the peer connection was lost", restarted === true, JSON.stringify(restarted));
    }
    await hook(again, () => window.torvexTest.disconnect());
    await again.close();

    // A viewer that vanishes without bye (its browser stopped) leaves its monitor free.
    const vanishingDir = path.join(work, "vanishing");
    const vanishing = await lib.launchBrowser(vanishingDir);
    try {
      const gone = await lib.openPage(vanishing, port);
      await lib.pairAndStart(gone, PIN, VIDEO);
      const pids = browserProcesses(vanishingDir);
      check("the vanishing viewer's browser processes are found", pids.length > 0);
      signalAll(pids, "SIGSTOP");
      const since = Date.now();
      const next = await lib.openPage(context, port);
      let streamed = null, lastError = "none";
      while (!streamed && Date.now() - since < VANISHED_FREE_MS) {
        try {
          await lib.pairAndStart(next, PIN, VIDEO);
          streamed = { seconds: (Date.now() - since) / 1000 };
        } catch (e) {
          lastError = e.message;
          await hook(next, () => window.torvexTest.disconnect());
          await sleep(1000);
        }
      }
      check("a second viewer streams the monitor of one that vanished without bye", !!streamed,
            streamed ? `after ${streamed.seconds.toFixed(1)} s` : `last: ${lastError}`);
      await hook(next, () => window.torvexTest.disconnect());
      await next.close();
      signalAll(pids, "SIGKILL");
    } finally {
      signalAll(browserProcesses(vanishingDir), "SIGKILL");
      await Promise.race([vanishing.close().catch(() => {}), sleep(5000)]);
    }
    check("the host is still running", !host.exited);

    // A host stop ends the stream: the page clears its figures and shows how the host closed.
    const last = await lib.openPage(context, port);
    await lib.pairAndStart(last, PIN, VIDEO);
    await waitFor("the first figures", () => hook(last, () => document.getElementById("st-fps").textContent !== "-"));
    await host.stop();
    await waitFor("the page to see the host go", () => hook(last, () => window.torvexTest.state === "closed"));
    const stopped = await figureTexts(last);
    check("the figures are cleared after a host stop",
          Object.entries(stopped).every(([id, text]) => text === (id === "st-gamepad" ? "none" : "-")),
          JSON.stringify(stopped));
    const stop = await hook(last, () => ({ status: document.getElementById("status").textContent,
                                           ended: window.torvexTest.ended,
                                           displays: document.getElementById("displays").rows.length }));
    check("the display table is cleared after a host stop", stop.displays === 0, `${stop.displays} rows`);
    const reason = /^code \d+, (.+)$/.exec(stop.ended.text);
    check("the page shows in words how the host closed the connection",
          /host closed the connection: .+ \(\d+\)$/.test(stop.status) && (!reason || stop.status.includes(`: ${reason[1]} (`)),
          `${stop.status}; ${JSON.stringify(stop.ended)}`);
  } catch (e) {
    check(`no step failed: ${e.message}`, false);
  } finally {
    await context.close();
    await host.stop();
    fs.mkdirSync(opts.out, { recursive: true });
    fs.writeFileSync(path.join(opts.out, "host.log"), host.lines.join("\n") + "\n");
    if (failed) {
      console.log(`--- host log (last 40 lines; all of it in ${path.join(opts.out, "host.log")})`);
      console.log(host.lines.slice(-40).join("\n"));
    }
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(
  () => {
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed ? 1 : 0);
  },
  (e) => {
    console.log(`FAIL - ${e.message}`);
    console.log(`${passed} passed, ${failed + 1} failed`);
    process.exit(1);
  });
