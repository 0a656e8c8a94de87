// The test page's scripts run in a context of their own with a small stand-in
// for the browser: the elements of index.html (by id), a WebSocket and an
// RTCPeerConnection that the test plays the host's side of, intervals that run
// only when the test says so, and a video element whose frame callbacks the
// test presents.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const WEB = path.join(__dirname, "../../web");
const SCRIPTS = ["input.js", "stripe.js", "page.js", "app.js"];

class Events {
  constructor() {
    this.listeners = new Map();
  }

  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }

  dispatch(type, event = {}) {
    for (const fn of [...(this.listeners.get(type) || [])]) fn({ type, preventDefault() {}, ...event });
  }
}

class Element extends Events {
  constructor(tag, id = null) {
    super();
    this.tagName = tag.toUpperCase();
    this.id = id;
    this.children = [];
    this.ownText = "";
    this.hidden = false;
    this.disabled = false;
    this.value = "";
    this.className = "";
    this.scrollTop = 0;
    this.scrollHeight = 0;
    const el = this;
    this.classList = {
      contains: (c) => el.className.split(/\s+/).includes(c),
      toggle(c, on) {
        const set = new Set(el.className.split(/\s+/).filter(Boolean));
        if (on === undefined ? !set.has(c) : on) set.add(c);
        else set.delete(c);
        el.className = [...set].join(" ");
      },
    };
  }

  get textContent() {
    return this.ownText + this.children.map((c) => c.textContent).join("");
  }

  set textContent(text) {
    this.children = [];
    this.ownText = String(text);
  }

  get options() {
    return this.children.filter((c) => c.tagName === "OPTION");
  }

  appendChild(child) {
    this.children.push(child);
    return child;
  }

  replaceChildren(...nodes) {
    this.children = [...nodes];
    this.ownText = "";
  }

  focus() {}
}

// The video element: frame callbacks wait until the test presents a frame.
class Video extends Element {
  constructor(id) {
    super("video", id);
    this.srcObject = null;
    this.videoWidth = 1280;
    this.videoHeight = 720;
    this.frameCallbacks = new Map();
    this.nextHandle = 1;
  }

  play() {
    return Promise.resolve();
  }

  requestVideoFrameCallback(fn) {
    const handle = this.nextHandle++;
    this.frameCallbacks.set(handle, fn);
    return handle;
  }

  cancelVideoFrameCallback(handle) {
    this.frameCallbacks.delete(handle);
  }

  // One decoded frame: every callback waiting now is called once.
  present(now) {
    const waiting = [...this.frameCallbacks.values()];
    this.frameCallbacks.clear();
    for (const fn of waiting) fn(now, { presentedFrames: now, width: 1280, height: 720 });
  }

  getBoundingClientRect() {
    return { left: 0, top: 0, width: 1280, height: 720 };
  }
}

// The page's side of a WebSocket; the test plays the host with host*().
class FakeWebSocket extends Events {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;

  constructor(url, page) {
    super();
    this.url = url;
    this.readyState = FakeWebSocket.CONNECTING;
    this.sent = [];
    this.closedByPage = false;
    page.sockets.push(this);
  }

  send(text) {
    if (this.readyState !== FakeWebSocket.OPEN) throw new Error("send on a socket that is not open");
    this.sent.push(JSON.parse(text));
  }

  // As a browser does, the page's own close is reported by a later close event.
  close() {
    if (this.readyState === FakeWebSocket.CLOSED) return;
    this.closedByPage = true;
    this.readyState = FakeWebSocket.CLOSED;
    setImmediate(() => this.dispatch("close", { code: 1005, reason: "", wasClean: true }));
  }

  hostOpen() {
    this.readyState = FakeWebSocket.OPEN;
    this.dispatch("open");
  }

  hostSend(msg) {
    this.dispatch("message", { data: JSON.stringify(msg) });
  }

  hostClose(code, reason = "") {
    this.readyState = FakeWebSocket.CLOSED;
    this.dispatch("close", { code, reason, wasClean: code !== 1006 });
  }

  kinds() {
    return this.sent.map((m) => m.t);
  }
}

class FakePeerConnection extends Events {
  constructor(page) {
    super();
    this.connectionState = "new";
    this.localDescription = null;
    this.remoteDescription = null;
    this.closed = false;
    this.failRemote = page.failRemote;
    page.peers.push(this);
  }

  async setRemoteDescription(desc) {
    if (this.failRemote) throw new Error(this.failRemote);
    this.remoteDescription = desc;
  }

  async createAnswer() {
    return { type: "answer", sdp: "v=0\r\nanswer\r\n" };
  }

  async setLocalDescription(desc) {
    this.localDescription = desc;
  }

  async addIceCandidate() {}

  async getStats() {
    return new Map();
  }

  // Like a browser's, close() fires no state event.
  close() {
    this.closed = true;
    this.connectionState = "closed";
  }

  setState(state) {
    this.connectionState = state;
    this.dispatch("connectionstatechange");
  }

  track() {
    const track = { id: "video", kind: "video" };
    this.dispatch("track", { track, streams: [{ id: "torvextv" }], receiver: {} });
  }

  channel() {
    const dc = new Events();
    Object.assign(dc, { label: "torvex-input", ordered: false, maxRetransmits: 0, negotiated: false, protocol: "",
                        readyState: "connecting", sent: [] });
    dc.send = (buffer) => dc.sent.push(buffer);
    dc.close = () => (dc.readyState = "closed");
    this.dispatch("datachannel", { channel: dc });
    dc.readyState = "open";
    dc.dispatch("open");
    return dc;
  }
}

// Lets the page's promise chains run to their end.
const settle = async () => {
  for (let i = 0; i < 5; ++i) await new Promise((resolve) => setImmediate(resolve));
};

// A fresh page with index.html's elements; returns the handles the test drives.
function loadPage() {
  const html = fs.readFileSync(path.join(WEB, "index.html"), "utf8");
  const elements = new Map();
  for (const m of html.matchAll(/<([a-z0-9]+)\b[^>]*\bid="([^"]+)"/g)) {
    elements.set(m[2], m[1] === "video" ? new Video(m[2]) : new Element(m[1], m[2]));
  }
  const page = { sockets: [], peers: [], intervals: new Map(), failRemote: null, elements };
  let nextInterval = 1;
  const document = new Events();
  Object.assign(document, {
    getElementById: (id) => elements.get(id) || null,
    createElement: (tag) => new Element(tag),
    activeElement: null,
    pointerLockElement: null,
    hidden: false,
    hasFocus: () => true,
    exitPointerLock() {},
  });
  const window = new Events();
  Object.assign(window, {
    document,
    location: { protocol: "http:", host: "127.0.0.1:47990", search: "" },
    navigator: {},
    URLSearchParams,
    performance,
    console,
    setInterval: (fn, ms) => {
      const id = nextInterval++;
      page.intervals.set(id, { fn, ms });
      return id;
    },
    clearInterval: (id) => page.intervals.delete(id),
    WebSocket: class extends FakeWebSocket {
      constructor(url) {
        super(url, page);
      }
    },
    RTCPeerConnection: class extends FakePeerConnection {
      constructor() {
        super(page);
      }
    },
    MediaStream: class {},
    TransformStream: class {},
    VideoFrame: class {
      constructor() {
        throw new Error("no frames in this stand-in");
      }
    },
  });
  window.window = window;
  const context = vm.createContext(window);
  for (const name of SCRIPTS) {
    vm.runInContext(fs.readFileSync(path.join(WEB, name), "utf8"), context, { filename: name });
  }
  Object.assign(page, {
    test: window.torvexTest,
    el: (id) => elements.get(id),
    status: () => elements.get("status").textContent,
    socket: () => page.sockets[page.sockets.length - 1],
    peer: () => page.peers[page.peers.length - 1],
    // Runs every interval of the given period once.
    tick(ms) {
      for (const { fn, ms: every } of [...page.intervals.values()]) if (every === ms) fn();
    },
  });
  return page;
}

const DISPLAYS = [{ index: 0, name: "\\\\.\\DISPLAY1", width: 1920, height: 1080 },
                  { index: 1, name: "\\\\.\\DISPLAY2", width: 1280, height: 1024 }];

function welcome(sessionId = "0000abcd") {
  return { t: "welcome", hostName: "PC", sessionId, v: 1, iceServers: [], displays: DISPLAYS };
}

// The page pairs on its newest socket.
function pair(page) {
  const ws = page.socket();
  ws.hostOpen();
  ws.hostSend(welcome());
  return ws;
}

// Connects with the PIN and pairs.
function connectAndPair(page, pin = "123456") {
  page.test.connect(pin);
  return pair(page);
}

// Start, the host's offer, and the page's answer.
async function startAndAnswer(page, ws) {
  page.test.start({ width: 1280, height: 720 });
  ws.hostSend({ t: "offer", sdp: "v=0\r\noffer\r\n" });
  await settle();
}

// A copy made of this realm's objects, for deep comparisons.
const plain = (value) => JSON.parse(JSON.stringify(value));

module.exports = { loadPage, settle, pair, connectAndPair, startAndAnswer, plain };
