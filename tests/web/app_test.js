"use strict";
// The test page's connection handling, with the host played by the test.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { loadPage, settle, pair, connectAndPair, startAndAnswer, plain } = require(path.join(__dirname, "fake_page.js"));

// Ways a session fails before it is up. Each must end the connection with
// "bye", pair again on a new socket and let Start work, with the error kept.
const LOST_SESSIONS = [
  {
    name: "the host refuses the answer",
    code: "bad_json",
    async fail(page, ws) {
      await startAndAnswer(page, ws);
      assert.ok(ws.kinds().includes("answer"), ws.kinds().join(" "));
      ws.hostSend({ t: "error", code: "bad_json", message: "answer refused: SDP larger than 65536 bytes" });
    },
    shown: "answer refused: SDP larger than 65536 bytes",
  },
  {
    name: "the host refuses the start before any offer",
    code: "bad_json",
    async fail(page, ws) {
      page.test.start({ width: 1280 });
      ws.hostSend({ t: "error", code: "bad_json", message: "invalid type: string \"x\", expected u32" });
    },
    shown: "invalid type",
  },
  {
    name: "setRemoteDescription fails",
    code: "peer",
    async fail(page, ws) {
      page.failRemote = "Failed to parse SessionDescription";
      await startAndAnswer(page, ws);
    },
    shown: "Failed to parse SessionDescription",
  },
  {
    name: "the peer connection fails",
    code: "peer",
    async fail(page, ws) {
      await startAndAnswer(page, ws);
      page.peer().setState("failed");
    },
    shown: "the peer connection failed",
  },
  {
    name: "the peer connection is closed behind the page's back",
    code: "peer",
    async fail(page, ws) {
      await startAndAnswer(page, ws);
      page.test.closePeerConnection();
      page.tick(1000);  // the figures' poll notices it
    },
    shown: "the peer connection was closed",
  },
];

test("a session that fails before it is up ends with bye, pairs again and Start works again", async (t) => {
  for (const c of LOST_SESSIONS) {
    await t.test(c.name, async () => {
      const page = loadPage();
      const first = connectAndPair(page);
      await c.fail(page, first);
      await settle();
      assert.equal(first.kinds().at(-1), "bye", `${c.name}: sent ${first.kinds().join(" ")}`);
      assert.ok(first.closedByPage, "the page closes its socket");
      assert.equal(page.sockets.length, 2, "the page opens a new connection");
      const errors = plain(page.test.errors);
      assert.ok(errors.some((e) => e.code === c.code && e.message.includes(c.shown)),
                `the error is kept in the hook: ${JSON.stringify(errors)}`);

      const second = pair(page);
      assert.equal(second.kinds()[0], "hello");
      assert.equal(page.test.state, "paired");
      assert.equal(page.el("start").disabled, false, "Start is enabled");
      assert.match(page.status(), /Paired again/);
      assert.ok(page.status().includes(c.shown), `the status says why: ${page.status()}`);
      assert.ok(plain(page.test.errors).some((e) => e.message.includes(c.shown)), "still kept after the welcome");
      page.test.start({ width: 1280 });
      assert.equal(second.kinds().at(-1), "start", "Start sends start on the new connection");
      assert.equal(page.test.state, "starting");
    });
  }
});

test("a second Start counts each frame once", async () => {
  const page = loadPage();
  const video = page.el("video");
  for (let round = 1; round <= 3; ++round) {
    const ws = connectAndPair(page);
    await startAndAnswer(page, ws);
    page.peer().track();
    assert.equal(page.test.state, "streaming");
    for (let frame = 1; frame <= 2; ++frame) video.present(round * 100 + frame);
    assert.deepEqual(plain(page.test.frames.map((f) => f.now)), [round * 100 + 1, round * 100 + 2], `round ${round}`);
    assert.equal(video.frameCallbacks.size, 1, `one callback waits in round ${round}`);
    page.test.disconnect();
    await settle();
  }
  assert.equal(video.frameCallbacks.size, 0, "the chain ends at teardown");
});

test("the page shows how the host closed the connection, in words", () => {
  const cases = [
    [1001, "host shutting down", "host closed the connection: host shutting down (1001)"],
    [1011, "capture ended: the desktop duplication was lost", "host closed the connection: capture ended: the desktop duplication was lost (1011)"],
    [1001, "", "host closed the connection: going away (1001)"],
    [1000, "", "host closed the connection: normal closure (1000)"],
    [4000, "", "host closed the connection: no reason given (4000)"],
    [1006, "", "the connection to the host was lost (1006)"],
  ];
  for (const [code, reason, want] of cases) {
    const page = loadPage();
    const ws = connectAndPair(page);
    ws.hostClose(code, reason);
    assert.equal(page.status(), `Error websocket: ${want}`, `${code} ${JSON.stringify(reason)}`);
    assert.equal(page.test.state, "closed");
    assert.deepEqual(plain(page.test.ended), { by: "host", text: `code ${code}${reason ? `, ${reason}` : ""}` });
  }
});

test("the host's error message is shown, also when a close follows", () => {
  const lockout = "pairing locked after repeated wrong PINs; try again in 56 s";
  const cases = [
    ["bad_pin", lockout, 1008, "", `Error bad_pin: pairing refused: ${lockout}`],
    ["bad_pin", lockout, 1008, "refused", `Error bad_pin: pairing refused: ${lockout}`],
    ["bad_pin", "pairing PIN did not match", 1008, "", "Error bad_pin: pairing refused: pairing PIN did not match"],
    ["start_failed", "DuplicateOutput: E_ACCESSDENIED (0x80070005)", 1008, "",
     "Error start_failed: the stream could not start: DuplicateOutput: E_ACCESSDENIED (0x80070005)"],
    ["unauthorized", "", 1008, "", "Error unauthorized: the host wants the PIN first"],
  ];
  for (const [code, message, closeCode, reason, want] of cases) {
    const page = loadPage();
    page.test.connect("000000");
    const ws = page.socket();
    ws.hostOpen();
    ws.hostSend({ t: "error", code, message });
    ws.hostClose(closeCode, reason);
    assert.equal(page.status(), want, `${code} then close ${closeCode} ${JSON.stringify(reason)}`);
    assert.doesNotMatch(page.status(), /\bwrong PIN\b/);
    assert.deepEqual(plain(page.test.errors[0]), { code, message: want.replace(`Error ${code}: `, "") });
    assert.equal(page.test.state, "closed");
  }
});

test("the display table is cleared when the connection ends", async (t) => {
  const ends = [
    ["the host closes", (page, ws) => ws.hostClose(1001, "host shutting down")],
    ["the user disconnects", (page) => page.test.disconnect()],
    ["the host refuses a later hello", (page, ws) => {
      ws.hostSend({ t: "error", code: "bad_pin", message: "pairing PIN did not match" });
      ws.hostClose(1008);
    }],
  ];
  for (const [name, end] of ends) {
    await t.test(name, () => {
      const page = loadPage();
      const ws = connectAndPair(page);
      assert.equal(page.el("displays").children.length, 2, "one row per display");
      assert.equal(page.el("monitor").options.length, 2);
      end(page, ws);
      assert.equal(page.el("displays").children.length, 0, "no rows left");
      assert.equal(page.el("displays").textContent, "");
      assert.equal(page.el("monitor").options.length, 0, "no monitor left to pick");
      assert.equal(page.test.state, "closed");
    });
  }
});

test("nothing of a dropped connection runs on", async () => {
  const page = loadPage();
  const ws = connectAndPair(page);
  await startAndAnswer(page, ws);
  const peer = page.peer();
  peer.track();
  const dc = peer.channel();
  assert.ok(page.intervals.size >= 3, "figures, echo and pad polls run");
  page.test.disconnect();
  assert.equal(page.intervals.size, 0, "every interval is cleared");
  assert.ok(peer.closed && dc.readyState === "closed", "the peer connection and the channel are closed");
  assert.equal(page.test.sendPacket(new ArrayBuffer(1)), false, "no packet goes out");
  // Late events of the old connection change nothing on the next one.
  const next = connectAndPair(page);
  peer.setState("failed");
  ws.hostSend({ t: "error", code: "bad_json", message: "late" });
  await settle();
  assert.equal(page.sockets.length, 2);
  assert.deepEqual(next.kinds(), ["hello"]);
  assert.equal(page.test.state, "paired");
  assert.deepEqual(plain(page.test.errors), []);
});
