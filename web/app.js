// The browser client of the stream host: pairs over /ws with the PIN, starts a
// stream, answers the offer and trickles ICE both ways, shows the video and its
// figures, and sends keyboard, mouse and gamepad input on the "torvex-input"
// data channel.
//
// One Connection object holds everything of one WebSocket connection (the
// socket, the peer connection, the input channel, the timers, the frame
// callback, echo and figures); it is made on connect and dropped at teardown.
//
// window.torvexTest is the hook for scripted runs (the end-to-end test and the
// latency benchmark), read instead of the page's text:
//   state         "idle" | "connecting" | "paired" | "starting" | "streaming" | "closed"
//   welcome       the last "welcome" message
//   offerSdp      the SDP of the host's offer
//   track         { id, kind, streamIds } of the received track
//   channel       { label, ordered, maxRetransmits, negotiated, protocol, readyState } of the input channel
//   peerState     the peer connection's connectionState
//   errors        every error shown since connect(pin), as { code, message } (code "websocket" and "peer" for
//                 local failures); kept when the page pairs again by itself after a lost session
//   stats         the last figures from getStats (see collectStats)
//   echo          { sent, received, rtts: [ms ...] }
//   frames        stripe samples, one per video frame callback (see sampleFrame), the last 20000
//   decodedFirstAt  performance.now() of the first decoded frame
//   keyboard      true while the picture has the keyboard (keys are sent)
//   ended         how the last connection ended: { by: "user" | "host" | "peer", text }, kept across connects
//   connect(pin), start(video), disconnect(), sendPacket(arrayBuffer)
//   closePeerConnection()  closes the page's peer connection behind its back, as if the browser had
//                 dropped it; the page notices it on its own
//   inboundVideoStats()  a fresh inbound-rtp report of the video (a promise)
//   dropDeltaFrames(n)  with ?insertable in the page address: the receiver drops the next n
//                 non-key frames before decoding, which makes it ask the host for a keyframe
"use strict";

const $ = (id) => document.getElementById(id);
const TI = window.TorvexInput;
const TP = window.TorvexPage;
const params = new URLSearchParams(location.search);

const ECHO_INTERVAL_MS = 500;
const STATS_INTERVAL_MS = 1000;
const GAMEPAD_INTERVAL_MS = 16;
const MAX_FRAMES = 20000;
const MAX_RTTS = 20000;

// The host ends the connection itself after these.
const ENDING_ERRORS = new Set(["unauthorized", "bad_pin", "start_failed"]);

const test = {
  state: "idle",
  welcome: null,
  offerSdp: null,
  channel: null,
  peerState: null,
  errors: [],
  stats: null,
  echo: { sent: 0, received: 0, rtts: [] },
  frames: [],
  decodedFirstAt: null,
  droppedByTest: 0,
  keyboard: false,
  ended: null,
};
window.torvexTest = test;

// The connection in use, or null.
let conn = null;

function setState(state) {
  test.state = state;
}

function setStatus(text, isError = false) {
  $("status").textContent = text;
  $("status").className = isError ? "error" : "";
}

function log(line) {
  const stamp = new Date().toISOString().slice(11, 23);
  const el = $("log");
  el.textContent += `${stamp} ${line}\n`;
  el.scrollTop = el.scrollHeight;
}

function setConnected(connected) {
  $("connect").disabled = connected;
  $("pin").disabled = connected;
  $("disconnect").disabled = !connected;
}

// Back to the page of no connection: no video, no figures, no displays.
function clearPage() {
  if (document.pointerLockElement) document.exitPointerLock();
  $("video").srcObject = null;
  $("stage").hidden = true;
  $("input-hint").hidden = true;
  $("lock-note").textContent = "";
  $("host").hidden = true;
  $("displays").replaceChildren();
  $("monitor").replaceChildren();
  for (const [id, text] of Object.entries(TP.BLANK_FIGURES)) $(id).textContent = text;
  setConnected(false);
  setState("closed");
  showKeyboard();
}

// Makes the connection in use. `note` is shown with the next welcome: why the
// page paired again by itself.
function openConnection(pin, note) {
  Object.assign(test, { welcome: null, offerSdp: null, track: null, channel: null, peerState: null, stats: null,
                        echo: { sent: 0, received: 0, rtts: [] }, frames: [], decodedFirstAt: null });
  conn = new Connection(pin, note);
  conn.open();
}

class Connection {
  constructor(pin, note) {
    this.pin = pin;
    this.note = note;
    this.url = `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}/ws`;
    this.socket = null;
    this.peer = null;
    this.channel = null;
    this.pendingCandidates = [];
    this.timers = [];
    this.frameCallback = null;
    this.pings = new Map();
    this.nextPing = 1;
    this.lastStatsSample = null;
    this.lastPad = null;
    this.dropLeft = 0;
    this.settingUp = false;  // from "start" until the peer connection is connected
    this.errorShown = false;
    this.endingError = false;  // the host sent the error it ends the connection with
    this.dropped = false;
  }

  open() {
    setStatus(`Connecting to ${this.url} ...`);
    setState("connecting");
    setConnected(true);
    const ws = new WebSocket(this.url);
    this.socket = ws;
    ws.addEventListener("open", () => {
      if (this.dropped) return;
      this.send({ t: "hello", pin: this.pin, client: "torvex-test-page", v: 1 });
      setStatus("Connected, pairing ...");
    });
    ws.addEventListener("message", (event) => {
      if (!this.dropped) this.onMessage(event);
    });
    ws.addEventListener("error", () => {
      if (!this.dropped) this.showError("websocket", `the connection to ${this.url} failed`);
    });
    ws.addEventListener("close", (event) => this.onClose(event));
  }

  send(msg) {
    const ws = this.socket;
    if (!ws || ws.readyState !== WebSocket.OPEN) return;
    log(`> ${TP.shownMessage(msg)}`);
    ws.send(JSON.stringify(msg));
  }

  showError(code, message, onStatus = true) {
    this.errorShown = true;
    test.errors.push({ code, message });
    if (onStatus) setStatus(`Error ${code}: ${message}`, true);
    log(`error ${code}: ${message}`);
  }

  // A connection given up by the page only logs its close.
  onClose(event) {
    log(`closed (${TP.closeText(event)})`);
    if (this.dropped) return;
    // A close with a reason is shown even after an earlier error; the status
    // line keeps the error the host ended the connection with.
    if (!this.errorShown || event.reason) this.showError("websocket", TP.closeStatus(event), !this.endingError);
    test.ended = { by: "host", text: TP.closeText(event) };
    if (!$("status").classList.contains("error")) setStatus("Not connected");
    this.drop();
  }

  // ---- signaling ----

  onMessage(event) {
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch (e) {
      this.showError("unreadable", `unreadable message from the host: ${e.message}`);
      return;
    }
    log(`< ${msg.t === "offer" ? '{"t":"offer",...}' : event.data}`);
    switch (msg.t) {
      case "welcome":
        this.showWelcome(msg);
        break;
      case "offer":
        this.onOffer(msg.sdp).catch((e) => {
          if (!this.dropped) this.sessionLost("peer", `answering the offer failed: ${e.message}`);
        });
        break;
      case "ice":
        this.onRemoteCandidate(msg);
        break;
      case "error":
        // An error to the start, the answer or a candidate of a session that
        // is not up yet: that session will not come.
        this.endingError = ENDING_ERRORS.has(msg.code);
        if (this.settingUp && !this.endingError) this.sessionLost(msg.code, TP.errorText(msg));
        else this.showError(msg.code, TP.errorText(msg));
        break;
      default:
        log(`ignored message of kind ${JSON.stringify(msg.t)}`);
    }
  }

  showWelcome(msg) {
    test.welcome = msg;
    $("host-name").textContent = msg.hostName;
    $("session-id").textContent = msg.sessionId;
    $("protocol").textContent = String(msg.v);
    const rows = $("displays");
    rows.replaceChildren();
    const monitor = $("monitor");
    monitor.replaceChildren();
    for (const d of msg.displays || []) {
      const tr = document.createElement("tr");
      for (const value of [d.index, d.name, d.width, d.height]) {
        const td = document.createElement("td");
        td.textContent = String(value);
        tr.appendChild(td);
      }
      rows.appendChild(tr);
      const option = document.createElement("option");
      option.value = String(d.index);
      option.textContent = `${d.index}: ${d.name} (${d.width}x${d.height})`;
      monitor.appendChild(option);
    }
    if (!monitor.options.length) {
      const option = document.createElement("option");
      option.value = "";
      option.textContent = "host default";
      monitor.appendChild(option);
    }
    $("host").hidden = false;
    $("start").disabled = false;
    setState("paired");
    if (this.note) setStatus(`${this.note}. Paired again with ${msg.hostName}: press Start to stream again.`, true);
    else setStatus(`Paired with ${msg.hostName}`);
    this.note = null;
  }

  start(video) {
    setState("starting");
    this.settingUp = true;
    $("start").disabled = true;
    setStatus("Starting the stream ...");
    this.send({ t: "start", video });
  }

  // Ends the connection from this side: what is held goes up, then "bye".
  bye() {
    releaseHeldInput();
    this.send({ t: "bye" });
    this.drop();
  }

  // The session is lost while the connection stands (the page's peer
  // connection failed or closed, or the start or the answer failed): the
  // connection ends with "bye" and pairs again for the next Start.
  sessionLost(code, what, endedText = what) {
    this.showError(code, `${what}: ended the session with "bye"`);
    test.ended = { by: code === "peer" ? "peer" : "host", text: endedText };
    this.bye();
    openConnection(this.pin, `Error ${code}: ${what}, the session was ended`);
  }

  // Everything of this connection goes, and the page is cleared.
  drop() {
    if (this.dropped) return;
    releaseHeldInput();
    this.dropped = true;
    for (const t of this.timers) clearInterval(t);
    const video = $("video");
    this.stopFrames(video);
    if (this.channel) this.channel.close();
    if (this.peer) this.peer.close();
    if (this.socket) this.socket.close();
    conn = null;
    clearPage();
  }

  // ---- WebRTC ----

  async onOffer(sdp) {
    if (this.peer) return;
    test.offerSdp = sdp;
    const iceServers = (test.welcome && test.welcome.iceServers || []).map((url) => ({ urls: url }));
    const config = { iceServers };
    if (params.has("insertable")) config.encodedInsertableStreams = true;
    const peer = new RTCPeerConnection(config);
    this.peer = peer;
    peer.addEventListener("icecandidate", (e) => {
      if (!e.candidate) return;
      this.send({ t: "ice", candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
                  sdpMlineIndex: e.candidate.sdpMLineIndex });
    });
    peer.addEventListener("connectionstatechange", () => {
      if (this.dropped) return;
      const state = peer.connectionState;
      test.peerState = state;
      $("st-peer").textContent = state;
      log(`peer connection: ${state}`);
      if (state === "failed" || state === "closed") this.peerEnded(state);
      if (state === "disconnected") setStatus("Peer connection interrupted, waiting ...", true);
      if (state === "connected") {
        this.settingUp = false;
        if (test.state === "streaming") setStatus("Streaming");
      }
    });
    peer.addEventListener("track", (e) => this.onTrack(e));
    peer.addEventListener("datachannel", (e) => this.onChannel(e.channel));
    await peer.setRemoteDescription({ type: "offer", sdp });
    if (this.dropped) return;
    for (const c of this.pendingCandidates) this.addCandidate(c);
    this.pendingCandidates = [];
    await peer.setLocalDescription(await peer.createAnswer());
    if (this.dropped) return;
    this.send({ t: "answer", sdp: peer.localDescription.sdp });
    this.timers.push(setInterval(() => this.collectStats(), STATS_INTERVAL_MS));
  }

  peerEnded(state) {
    this.sessionLost("peer", `the peer connection ${state === "failed" ? "failed" : "was closed"}`, state);
  }

  onRemoteCandidate(msg) {
    const c = { candidate: msg.candidate, sdpMid: msg.sdpMid, sdpMLineIndex: msg.sdpMlineIndex };
    if (!this.peer || this.peer.remoteDescription === null) this.pendingCandidates.push(c);
    else this.addCandidate(c);
  }

  addCandidate(c) {
    this.peer.addIceCandidate(c).catch((e) => log(`host candidate refused: ${e.message}`));
  }

  onTrack(event) {
    if (params.has("insertable")) {
      const { readable, writable } = event.receiver.createEncodedStreams();
      const filter = new TransformStream({
        transform: (frame, out) => {
          if (this.dropLeft > 0 && frame.type !== "key") {
            --this.dropLeft;
            ++test.droppedByTest;
            return;
          }
          out.enqueue(frame);
        },
      });
      readable.pipeThrough(filter).pipeTo(writable).catch(() => {});
    }
    test.track = { id: event.track.id, kind: event.track.kind, streamIds: event.streams.map((s) => s.id) };
    const video = $("video");
    video.srcObject = event.streams[0] || new MediaStream([event.track]);
    $("stage").hidden = false;
    $("input-hint").hidden = false;
    video.play().catch(() => {});
    this.watchFrames(video);
    setState("streaming");
    setStatus("Streaming");
  }

  // One chain of frame callbacks per connection, cancelled when it is dropped.
  watchFrames(video) {
    this.stopFrames(video);
    const onFrame = (now, meta) => {
      if (this.dropped) return;
      this.frameCallback = video.requestVideoFrameCallback(onFrame);
      this.sampleFrame(video, now, meta);
    };
    this.frameCallback = video.requestVideoFrameCallback(onFrame);
  }

  stopFrames(video) {
    if (this.frameCallback !== null) video.cancelVideoFrameCallback(this.frameCallback);
    this.frameCallback = null;
  }

  // One sample per frame callback: the stripe's frame number and time, and
  // Chromium's times for the frame (all in the performance.now() domain).
  async sampleFrame(video, now, meta) {
    if (test.decodedFirstAt === null) test.decodedFirstAt = now;
    const sample = {
      now, presentedFrames: meta.presentedFrames, expectedDisplayTime: meta.expectedDisplayTime,
      presentationTime: meta.presentationTime, receiveTime: meta.receiveTime, captureTime: meta.captureTime,
      processingDuration: meta.processingDuration, rtpTimestamp: meta.rtpTimestamp, width: meta.width,
      height: meta.height, frame: null, stripeUs: null,
    };
    try {
      const frame = new VideoFrame(video, { timestamp: 0 });
      try {
        const s = await TorvexStripe.readVideoFrame(frame);
        sample.frame = s.frame;
        sample.stripeUs = s.timeUs;
      } finally {
        frame.close();
      }
    } catch (e) {
      sample.stripeError = e.message;
    }
    if (this.dropped) return;
    test.frames.push(sample);
    if (test.frames.length > MAX_FRAMES) test.frames.splice(0, test.frames.length - MAX_FRAMES);
  }

  onChannel(dc) {
    this.channel = dc;
    dc.binaryType = "arraybuffer";
    const describe = () => ({ label: dc.label, ordered: dc.ordered, maxRetransmits: dc.maxRetransmits,
                              maxPacketLifeTime: dc.maxPacketLifeTime, negotiated: dc.negotiated,
                              protocol: dc.protocol, readyState: dc.readyState });
    test.channel = describe();
    $("st-channel").textContent = `${dc.label} (${dc.readyState})`;
    dc.addEventListener("open", () => {
      if (this.dropped) return;
      test.channel = describe();
      $("st-channel").textContent = `${dc.label} (open)`;
      this.timers.push(setInterval(() => this.sendPing(), ECHO_INTERVAL_MS));
      this.timers.push(setInterval(() => this.pollGamepads(), GAMEPAD_INTERVAL_MS));
      showKeyboard();
    });
    dc.addEventListener("close", () => {
      if (this.dropped) return;
      test.channel = describe();
      $("st-channel").textContent = `${dc.label} (closed)`;
      releaseHeldInput();
      showKeyboard();
    });
    dc.addEventListener("error", (e) => log(`input channel error: ${e.error ? e.error.message : "unknown"}`));
    dc.addEventListener("message", (e) => this.onPong(e.data));
  }

  channelOpen() {
    return !!this.channel && this.channel.readyState === "open";
  }

  sendPacket(buffer) {
    if (!this.channelOpen()) return false;
    this.channel.send(buffer);
    return true;
  }

  // ---- echo ----

  sendPing() {
    const seq = this.nextPing++;
    if (!this.sendPacket(TI.pingPacket(seq))) return;
    this.pings.set(seq, performance.now());
    ++test.echo.sent;
    // Unanswered pings are lost (the channel never retransmits): forget old ones.
    for (const old of this.pings.keys()) {
      if (old > seq - 100) break;
      this.pings.delete(old);
    }
  }

  onPong(data) {
    const seq = TI.pongSequence(data);
    if (seq === null || !this.pings.has(seq)) return;
    const rtt = performance.now() - this.pings.get(seq);
    this.pings.delete(seq);
    ++test.echo.received;
    test.echo.rtts.push(rtt);
    if (test.echo.rtts.length > MAX_RTTS) test.echo.rtts.shift();
    $("st-echo").textContent = `${rtt.toFixed(2)} ms (${test.echo.received} of ${test.echo.sent} answered)`;
  }

  // ---- figures ----

  async inboundVideoStats() {
    if (!this.peer) return null;
    let inbound = null;
    (await this.peer.getStats()).forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") inbound = s;
    });
    return inbound;
  }

  async collectStats() {
    const peer = this.peer;
    if (!peer) return;
    // A peer connection closed without an event (close() fires none) is noticed here.
    if (peer.connectionState === "closed" || peer.connectionState === "failed") {
      this.peerEnded(peer.connectionState);
      return;
    }
    const inbound = await this.inboundVideoStats().catch(() => null);
    if (!inbound || this.dropped) return;
    let bitrateKbps = null;
    const last = this.lastStatsSample;
    if (last && inbound.timestamp > last.timestamp) {
      bitrateKbps = ((inbound.bytesReceived - last.bytesReceived) * 8) / (inbound.timestamp - last.timestamp);
    }
    this.lastStatsSample = { timestamp: inbound.timestamp, bytesReceived: inbound.bytesReceived };
    test.stats = {
      width: inbound.frameWidth, height: inbound.frameHeight, fps: inbound.framesPerSecond, bitrateKbps,
      framesReceived: inbound.framesReceived, framesDecoded: inbound.framesDecoded,
      framesDropped: inbound.framesDropped, keyFramesDecoded: inbound.keyFramesDecoded, pliCount: inbound.pliCount,
      nackCount: inbound.nackCount, packetsLost: inbound.packetsLost, bytesReceived: inbound.bytesReceived,
    };
    for (const [id, text] of Object.entries(TP.statsFigures(test.stats, bitrateKbps))) $(id).textContent = text;
  }

  // The first connected pad is the host's one virtual pad; a report goes out
  // whenever its state changes.
  pollGamepads() {
    if (!this.channelOpen() || !navigator.getGamepads) return;
    const pad = Array.from(navigator.getGamepads()).find((p) => p && p.connected);
    $("st-gamepad").textContent = pad ? pad.id : "none";
    if (!pad) return;
    const state = TI.gamepadState(pad);
    if (TI.sameGamepadState(state, this.lastPad)) return;
    this.lastPad = state;
    this.sendPacket(TI.gamepadPacket(state));
  }
}

function connect(pin) {
  if (conn) return;
  test.errors = [];
  openConnection(pin, null);
}

function start(video) {
  if (test.state !== "paired" || !conn) return;
  conn.start(video);
}

function disconnect() {
  test.ended = { by: "user", text: "bye" };
  if (conn) conn.bye();
  setStatus("Not connected");
}

function sendPacket(buffer) {
  return !!conn && conn.sendPacket(buffer);
}

// ---- input ----

const held = new TI.HeldInput();
let lockRequested = false;

function streamingInput() {
  return !!conn && conn.channelOpen();
}

function releaseHeldInput() {
  for (const packet of held.releaseAll()) sendPacket(packet);
}

// The picture has the keyboard while it has the focus in a focused window
// and the input channel is open.
function showKeyboard() {
  const on = streamingInput() && document.activeElement === $("video") && document.hasFocus();
  test.keyboard = on;
  $("stage").classList.toggle("keyboard", on);
  $("keyboard").textContent = on ? "keyboard: sent" : "keyboard: not sent (click the picture)";
}

function onKey(event, down) {
  if (!streamingInput()) return;
  const vk = TI.virtualKey(event.code);
  if (vk === null) return;
  // A held key still goes up when the focus has moved on.
  if (document.activeElement !== $("video") && (down || !held.keys.has(vk))) return;
  event.preventDefault();
  const packet = held.key(vk, down);
  if (packet) sendPacket(packet);
}

function onPointerMove(event) {
  if (!streamingInput()) return;
  const video = $("video");
  if (document.pointerLockElement === video) {
    if (event.movementX || event.movementY) sendPacket(TI.mouseMovePacket(event.movementX, event.movementY));
    return;
  }
  const rect = TI.contentRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
  const p = TI.absoluteCoords(event.clientX, event.clientY, rect);
  sendPacket(TI.mouseAbsPacket(p.x, p.y));
}

function onButton(event, down) {
  if (!streamingInput()) return;
  const b = TI.hostButton(event.button);
  if (b === null) return;
  event.preventDefault();
  if (down) $("video").focus();
  const packet = held.button(b, down);
  if (packet) sendPacket(packet);
}

function onWheel(event) {
  if (!streamingInput()) return;
  event.preventDefault();
  const w = TI.wheelUnits(event.deltaX, event.deltaY, event.deltaMode);
  if (w.vertical || w.horizontal) sendPacket(TI.wheelPacket(w.vertical, w.horizontal));
}

function requestPointerLock(video) {
  lockRequested = true;
  try {
    const request = video.requestPointerLock();
    if (request && typeof request.catch === "function") request.catch(pointerLockRefused);
  } catch (e) {
    pointerLockRefused(e);
  }
}

// The promise and the pointerlockerror event may both report one refusal.
function pointerLockRefused(error) {
  if (!lockRequested) return;
  lockRequested = false;
  const text = `pointer lock refused: ${error && error.message ? error.message : "the browser did not allow it"}`;
  $("lock-note").textContent = `${text}; the mouse stays absolute.`;
  log(text);
}

function installInput() {
  const video = $("video");
  document.addEventListener("keydown", (e) => onKey(e, true));
  document.addEventListener("keyup", (e) => onKey(e, false));
  video.addEventListener("pointermove", onPointerMove);
  video.addEventListener("mousedown", (e) => onButton(e, true));
  document.addEventListener("mouseup", (e) => onButton(e, false));
  video.addEventListener("wheel", onWheel, { passive: false });
  video.addEventListener("contextmenu", (e) => e.preventDefault());
  video.addEventListener("dblclick", () => {
    if (streamingInput() && video.requestPointerLock) requestPointerLock(video);
  });
  // Whatever is held goes up when the keys stop coming here.
  const letGo = () => {
    releaseHeldInput();
    showKeyboard();
  };
  video.addEventListener("blur", letGo);
  video.addEventListener("focus", showKeyboard);
  window.addEventListener("blur", letGo);
  window.addEventListener("focus", showKeyboard);
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) letGo();
  });
  document.addEventListener("pointerlockchange", () => {
    lockRequested = false;
    if (document.pointerLockElement) $("lock-note").textContent = "";
    log(document.pointerLockElement ? "pointer locked: relative mouse" : "pointer released: absolute mouse");
  });
  document.addEventListener("pointerlockerror", () => pointerLockRefused(null));
}

// ---- page ----

function videoRequest() {
  const number = (id) => {
    const v = $(id).value.trim();
    return v === "" ? undefined : Number(v);
  };
  const video = { width: number("width"), height: number("height"), fps: number("fps"),
                  bitrateKbps: number("bitrate") };
  const monitor = $("monitor").value;
  if (monitor !== "") video.monitor = Number(monitor);
  return video;
}

$("pair").addEventListener("submit", (event) => {
  event.preventDefault();
  connect($("pin").value);
});
$("disconnect").addEventListener("click", disconnect);
$("start-form").addEventListener("submit", (event) => {
  event.preventDefault();
  start(videoRequest());
});
window.addEventListener("pagehide", () => {
  if (conn) conn.send({ t: "bye" });
});
installInput();

Object.assign(test, {
  connect,
  start,
  disconnect,
  sendPacket,
  inboundVideoStats: () => (conn ? conn.inboundVideoStats() : Promise.resolve(null)),
  closePeerConnection() {
    if (conn && conn.peer) conn.peer.close();
  },
  dropDeltaFrames(n) {
    if (conn) conn.dropLeft += n;
  },
});
