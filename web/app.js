// Pairs with the host over /ws: sends "hello" with the typed PIN and shows
// the welcome (host, session, displays) or the error the host answers.
"use strict";

const $ = (id) => document.getElementById(id);
let socket = null;

function setStatus(text, isError = false) {
  $("status").textContent = text;
  $("status").className = isError ? "error" : "";
}

function log(line) {
  const stamp = new Date().toISOString().slice(11, 23);
  $("log").textContent += `${stamp} ${line}\n`;
}

function showWelcome(msg) {
  $("host-name").textContent = msg.hostName;
  $("session-id").textContent = msg.sessionId;
  $("protocol").textContent = String(msg.v);
  const rows = $("displays");
  rows.replaceChildren();
  for (const d of msg.displays || []) {
    const tr = document.createElement("tr");
    for (const value of [d.index, d.name, d.width, d.height]) {
      const td = document.createElement("td");
      td.textContent = String(value);
      tr.appendChild(td);
    }
    rows.appendChild(tr);
  }
  $("host").hidden = false;
  setStatus(`Paired with ${msg.hostName}`);
}

function onMessage(event) {
  log(`< ${event.data}`);
  let msg;
  try {
    msg = JSON.parse(event.data);
  } catch (e) {
    setStatus(`Unreadable message from the host: ${e.message}`, true);
    return;
  }
  if (msg.t === "welcome") {
    showWelcome(msg);
  } else if (msg.t === "error") {
    setStatus(`Error ${msg.code}: ${msg.message}`, true);
  }
}

function setConnected(connected) {
  $("connect").disabled = connected;
  $("pin").disabled = connected;
  $("disconnect").disabled = !connected;
}

function connect(pin) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const url = `${scheme}//${location.host}/ws`;
  setStatus(`Connecting to ${url} ...`);
  setConnected(true);
  socket = new WebSocket(url);
  socket.addEventListener("open", () => {
    const hello = JSON.stringify({ t: "hello", pin, client: "torvex-test-page", v: 1 });
    log(`> ${hello}`);
    socket.send(hello);
    setStatus("Connected, pairing ...");
  });
  socket.addEventListener("message", onMessage);
  socket.addEventListener("error", () => log("connection error"));
  socket.addEventListener("close", (event) => {
    log(`closed (code ${event.code})`);
    if (!$("status").classList.contains("error")) setStatus("Not connected");
    $("host").hidden = true;
    setConnected(false);
    socket = null;
  });
}

$("pair").addEventListener("submit", (event) => {
  event.preventDefault();
  if (!socket) connect($("pin").value);
});

$("disconnect").addEventListener("click", () => {
  if (!socket) return;
  if (socket.readyState === WebSocket.OPEN) {
    const bye = JSON.stringify({ t: "bye" });
    log(`> ${bye}`);
    socket.send(bye);
  }
  socket.close();
});
