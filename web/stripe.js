// The time stripe of the host's simulated desktop: 64 cells across the top of
// the picture, white for 1, bit i of (frame mod 2^24) << 40 | time in
// microseconds mod 2^40. Read from the middle of each cell, luma at 128.
"use strict";

(function (root) {
  const CELLS = 64;
  const TIME_BITS = 40;

  const stripeHeight = (height) => Math.max(Math.floor(height / 36), 2);

  // luma(x, y) in 0..255 for a picture of width x height.
  function decode(luma, width, height) {
    const y = Math.floor(stripeHeight(height) / 2);
    let time = 0, frame = 0;
    for (let i = 0; i < CELLS; ++i) {
      const x = Math.floor(((2 * i + 1) * width) / (2 * CELLS));
      if (luma(x, y) < 128) continue;
      if (i < TIME_BITS) time += 2 ** i;
      else frame += 2 ** (i - TIME_BITS);
    }
    return { frame, timeUs: time };
  }

  // Reads the stripe of a VideoFrame, copying only the rows it needs.
  async function readVideoFrame(frame) {
    const vr = frame.visibleRect;
    const width = vr.width, height = vr.height;
    const row = Math.floor(stripeHeight(height) / 2);
    const rows = Math.min(height, (row + 2) & ~1);
    const rect = { x: vr.x, y: vr.y, width, height: rows };
    const buffer = new Uint8Array(frame.allocationSize({ rect }));
    const layout = await frame.copyTo(buffer, { rect });
    const { offset, stride } = layout[0];
    let luma;
    if (/^(I4|NV12)/.test(frame.format)) {
      luma = (x, y) => buffer[offset + y * stride + x];
    } else if (/^(RGB|BGR)/.test(frame.format)) {
      const red = frame.format.startsWith("RGB") ? 0 : 2;
      luma = (x, y) => {
        const p = offset + y * stride + 4 * x;
        return 0.2126 * buffer[p + red] + 0.7152 * buffer[p + 1] + 0.0722 * buffer[p + 2 - red];
      };
    } else {
      throw new Error(`unsupported frame format ${frame.format}`);
    }
    return decode(luma, width, height);
  }

  const api = { CELLS, TIME_BITS, stripeHeight, decode, readVideoFrame, TIME_MODULO: 2 ** TIME_BITS };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.TorvexStripe = api;
})(typeof window !== "undefined" ? window : globalThis);
