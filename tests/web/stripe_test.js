"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const stripe = require(path.join(__dirname, "../../web/stripe.js"));

// The host's stripe: cell i spans columns [i * w / 64, (i + 1) * w / 64) of the
// top max(h / 36, 2) rows; white for a 1 bit. Edges blurred as the encoder does.
function picture(width, height, frame, timeUs) {
  const bits = (BigInt(frame % 2 ** 24) << 40n) | BigInt(timeUs % 2 ** 40);
  const rows = stripe.stripeHeight(height);
  return (x, y) => {
    if (y >= rows) return 90;
    const cell = Math.floor((x * 64) / width);
    const on = (bits >> BigInt(cell)) & 1n;
    const left = Math.floor((cell * width) / 64), right = Math.floor(((cell + 1) * width) / 64) - 1;
    const edge = x === left || x === right;
    return on ? (edge ? 140 : 235) : (edge ? 110 : 16);
  };
}

test("the stripe reads back the frame number and the time", () => {
  const cases = [
    [1920, 1080, 0, 0],
    [1280, 720, 1, 1],
    [1280, 720, 2 ** 24 - 1, 2 ** 40 - 1],
    [1920, 1080, 123456, 987654321012],
    [640, 360, 5000000, 2 ** 39 + 3],  // frame beyond 2^24 wraps
    [128, 2, 7, 255],                  // the smallest picture the stripe fits
  ];
  for (const [w, h, frame, time] of cases) {
    const got = stripe.decode(picture(w, h, frame, time), w, h);
    assert.deepEqual(got, { frame: frame % 2 ** 24, timeUs: time % 2 ** 40 }, `${w}x${h} ${frame} ${time}`);
  }
});

test("the stripe is as tall as the host draws it", () => {
  assert.deepEqual([1080, 720, 71, 72, 1].map(stripe.stripeHeight), [30, 20, 2, 2, 2]);
});
