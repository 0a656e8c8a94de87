// The test page's texts that need no browser: what the Messages box shows of
// a message, the figures shown for a getStats report and their blank state,
// the words for a WebSocket close and for a host's "error".
"use strict";

(function (root) {
  // Every figure cell of the page with the text it shows when nothing streams.
  const BLANK_FIGURES = Object.freeze({
    "st-resolution": "-", "st-fps": "-", "st-bitrate": "-", "st-decoded": "-", "st-dropped": "-", "st-echo": "-",
    "st-peer": "-", "st-channel": "-", "st-gamepad": "none",
  });

  // A sent message as the Messages box shows it: the PIN masked, an answer's
  // SDP left out.
  function shownMessage(msg) {
    if (msg.t === "answer") return '{"t":"answer",...}';
    if (msg.t === "hello" && typeof msg.pin === "string") return JSON.stringify({ ...msg, pin: "***" });
    return JSON.stringify(msg);
  }

  // The figure cells for an inbound-rtp summary (see collectStats in app.js).
  function statsFigures(s, bitrateKbps) {
    const text = (v) => (v === undefined || v === null ? "-" : String(v));
    return {
      "st-resolution": s.width ? `${s.width}x${s.height}` : "-",
      "st-fps": text(s.fps),
      "st-bitrate": bitrateKbps !== null && bitrateKbps !== undefined ? `${Math.round(bitrateKbps)} kbit/s` : "-",
      "st-decoded": text(s.framesDecoded),
      "st-dropped": text(s.framesDropped),
    };
  }

  // "code 1001, host stopping" or "code 1006" for a CloseEvent.
  function closeText(event) {
    return `code ${event.code}${event.reason ? `, ${event.reason}` : ""}`;
  }

  // Standard close codes in words, for a close that gives no reason.
  const CLOSE_WORDS = Object.freeze({
    1000: "normal closure", 1001: "going away", 1006: "connection lost without a close frame",
    1008: "refused", 1011: "the session ended on the host",
  });

  // "host closed the connection: host shutting down (1001)" for a CloseEvent:
  // the host's reason, else the code in words.
  function closeStatus(event) {
    if (event.code === 1006 && !event.reason) return "the connection to the host was lost (1006)";
    const words = event.reason || CLOSE_WORDS[event.code] || "no reason given";
    return `host closed the connection: ${words} (${event.code})`;
  }

  // What the host's error codes mean to the user, before the host's own text.
  const ERROR_TEXT = Object.freeze({
    bad_json: "the host could not read a message",
    unauthorized: "the host wants the PIN first",
    bad_pin: "pairing refused",
    start_failed: "the stream could not start",
  });

  // The text shown for a host's "error": its meaning and the host's message,
  // which says why (a lock-out, the failed start's causes).
  function errorText(msg) {
    const meaning = Object.hasOwn(ERROR_TEXT, msg.code) ? ERROR_TEXT[msg.code] : null;
    const message = typeof msg.message === "string" && msg.message !== "" ? msg.message : null;
    if (meaning && message) return `${meaning}: ${message}`;
    return message || meaning || `the host reported ${JSON.stringify(msg.code)}`;
  }

  const api = { BLANK_FIGURES, shownMessage, statsFigures, closeText, closeStatus, errorText };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.TorvexPage = api;
})(typeof window !== "undefined" ? window : globalThis);
