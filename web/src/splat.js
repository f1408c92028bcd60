// Points drawn by the page's own code into a picture in memory, for browsers
// whose WebGL is a software renderer: such a renderer spends some 150 ns on
// every point it draws (most of it before any pixel is touched), while this
// loop projects a point and tests its depth in some 10 to 20 ns. The picture
// keeps what WebGL would: square points of the chosen size, the nearest point
// of each pixel (the depth test), points outside the view volume left out; it
// then goes to the GPU as two textures (colour, and depth for eye-dome
// lighting) for the screen pass. Rows run from the bottom, as WebGL's do.
import { ramp } from './records.js';

export class TPicture {
  constructor(aWidth, aHeight, aBackground) {
    this.width = aWidth;
    this.height = aHeight;
    this.colour = new Uint32Array(aWidth * aHeight);
    this.bytes = new Uint8Array(this.colour.buffer);
    // Window depth as WebGL stores it: 0 at the near plane, 1 at the far one and where nothing is.
    this.depth = new Float32Array(aWidth * aHeight);
    this.background = packColour(aBackground[0], aBackground[1], aBackground[2]);
    this.clear();
  }

  clear() {
    this.colour.fill(this.background);
    this.depth.fill(1);
  }
}

const kSubpixelBits = 4, kSubpixels = 1 << kSubpixelBits;

// An opaque RGBA colour as the picture's bytes hold it (little-endian).
export function packColour(aRed, aGreen, aBlue) {
  return (0xff000000 | (aBlue << 16) | (aGreen << 8) | aRed) >>> 0;
}

// Draws points [aFrom, aTo) of aPositions (x y z each) with aColours (one
// packed colour each) into aPicture. aMatrix: the 16 elements (column-major)
// that take a position to clip coordinates; aSize: the points' side in pixels;
// aClip: null, or { matrix: the 16 elements that take a position to the
// world, min, max: the box outside which points are not drawn }. A position
// whose x is above 1e38 is a hidden point. Returns the points drawn.
export function drawPoints(aPicture, aPositions, aColours, aFrom, aTo, aMatrix, aSize, aClip) {
  if (aClip || aSize !== 1) return drawPointsInFull(aPicture, aPositions, aColours, aFrom, aTo, aMatrix, aSize, aClip);
  const { width, height, colour, depth } = aPicture;
  const m = aMatrix;
  const m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7];
  const m8 = m[8], m9 = m[9], m10 = m[10], m11 = m[11], m12 = m[12], m13 = m[13], m14 = m[14], m15 = m[15];
  const halfWidth = width / 2, halfHeight = height / 2;
  let drawn = 0;
  for (let k = aFrom, at = 3 * aFrom; k < aTo; ++k, at += 3) {
    const x = aPositions[at], y = aPositions[at + 1], z = aPositions[at + 2];
    if (!(x < 1e38)) continue;  // hidden
    const w = m3 * x + m7 * y + m11 * z + m15;
    const cx = m0 * x + m4 * y + m8 * z + m12;
    if (!(cx >= -w && cx <= w)) continue;  // also w <= 0 and NaN
    const cy = m1 * x + m5 * y + m9 * z + m13;
    if (!(cy >= -w && cy <= w)) continue;
    const cz = m2 * x + m6 * y + m10 * z + m14;
    if (!(cz >= -w && cz <= w)) continue;
    // The pixel whose centre lies in [x - 1/2, x + 1/2), x in sixteenths (see
    // below; x is not negative, so | 0 rounds down, quicker than Math.round).
    const column = ((((cx / w + 1) * halfWidth * kSubpixels + 0.5) | 0) - 1) >> kSubpixelBits;
    const row = ((((cy / w + 1) * halfHeight * kSubpixels + 0.5) | 0) - 1) >> kSubpixelBits;
    if (column < 0 || row < 0) continue;
    const pixel = row * width + column;
    const d = (cz / w + 1) * 0.5;
    if (d <= depth[pixel]) {
      depth[pixel] = d;
      colour[pixel] = aColours[k];
    }
    drawn++;
  }
  return drawn;
}

// Points of any size, with the clipping box when there is one. A point of side
// s at x covers the pixels whose centres lie in [x - s/2, x + s/2) on each
// axis, its position first snapped to a sixteenth of a pixel, as SwiftShader
// rasterises points (GPUs snap to finer steps).
function drawPointsInFull(aPicture, aPositions, aColours, aFrom, aTo, aMatrix, aSize, aClip) {
  const { width, height, colour, depth } = aPicture;
  const m = aMatrix;
  const halfWidth = width / 2, halfHeight = height / 2;
  // Half the side and half a pixel, in sixteenths: the square's edges from its position.
  const reach = Math.round((aSize / 2) * kSubpixels), centre = kSubpixels / 2;
  const c = aClip ? aClip.matrix : null;
  const low = aClip ? aClip.min : null, high = aClip ? aClip.max : null;
  let drawn = 0;
  for (let k = aFrom, at = 3 * aFrom; k < aTo; ++k, at += 3) {
    const x = aPositions[at], y = aPositions[at + 1], z = aPositions[at + 2];
    if (!(x < 1e38)) continue;
    if (c) {
      const wx = c[0] * x + c[4] * y + c[8] * z + c[12];
      const wy = c[1] * x + c[5] * y + c[9] * z + c[13];
      const wz = c[2] * x + c[6] * y + c[10] * z + c[14];
      if (wx < low[0] || wy < low[1] || wz < low[2] || wx > high[0] || wy > high[1] || wz > high[2]) continue;
    }
    const w = m[3] * x + m[7] * y + m[11] * z + m[15];
    const cx = m[0] * x + m[4] * y + m[8] * z + m[12];
    if (!(cx >= -w && cx <= w)) continue;
    const cy = m[1] * x + m[5] * y + m[9] * z + m[13];
    if (!(cy >= -w && cy <= w)) continue;
    const cz = m[2] * x + m[6] * y + m[10] * z + m[14];
    if (!(cz >= -w && cz <= w)) continue;
    const px = ((cx / w + 1) * halfWidth * kSubpixels + 0.5) | 0, py = ((cy / w + 1) * halfHeight * kSubpixels + 0.5) | 0;
    const d = (cz / w + 1) * 0.5;
    // The first and last pixel whose centre (16 c + 8) lies in [p - reach, p + reach): (a + 15) >> 4 is a / 16 rounded up.
    const left = Math.max(0, (px - reach - centre + kSubpixels - 1) >> kSubpixelBits);
    const right = Math.min(width - 1, ((px + reach - centre + kSubpixels - 1) >> kSubpixelBits) - 1);
    const bottom = Math.max(0, (py - reach - centre + kSubpixels - 1) >> kSubpixelBits);
    const top = Math.min(height - 1, ((py + reach - centre + kSubpixels - 1) >> kSubpixelBits) - 1);
    const value = aColours[k];
    for (let row = bottom; row <= top; ++row) {
      for (let pixel = row * width + left, end = row * width + right; pixel <= end; ++pixel) {
        if (d <= depth[pixel]) {
          depth[pixel] = d;
          colour[pixel] = value;
        }
      }
    }
    drawn++;
  }
  return drawn;
}

// ------------------------------------------------------------------ colours

const kRampSteps = 4096;
let rampTable = null;

// The packed colours of the ramp at kRampSteps steps from 0 to 1.
function rampColours() {
  if (rampTable) return rampTable;
  rampTable = new Uint32Array(kRampSteps);
  for (let k = 0; k < kRampSteps; ++k) {
    const [r, g, b] = ramp(k / (kRampSteps - 1));
    rampTable[k] = packColour(Math.round(r), Math.round(g), Math.round(b));
  }
  return rampTable;
}

// The colours of aCount points as the point shader chooses them, packed into
// aOut (reused when large enough; returned). aPoints: { positions, intensity,
// rgb } as decoded; aScheme: { mode: 'rgb' | 'intensity' | 'height' | 'block'
// (the one the file can show), rgbFactor (what a stored channel is multiplied
// by to reach 1 at its full scale, over 65535), intensityRange: [low, high],
// heightRange: [low, high], heightRow: the 4 elements that give a position's
// height in the world, blockColour: [r, g, b] 0 to 255 }.
export function colourPoints(aPoints, aCount, aScheme, aOut) {
  const out = aOut && aOut.length >= aCount ? aOut : new Uint32Array(aCount);
  const table = rampColours();
  const last = kRampSteps - 1;
  const onRamp = (t) => table[t > 0 ? (t < 1 ? Math.round(t * last) : last) : 0];  // NaN: the lowest
  if (aScheme.mode === 'block') {
    const [r, g, b] = aScheme.blockColour;
    out.fill(packColour(r, g, b), 0, aCount);
  } else if (aScheme.mode === 'rgb') {
    const rgb = aPoints.rgb, scale = (aScheme.rgbFactor / 65535) * 255;
    const channel = (v) => Math.min(255, Math.round(v * scale));
    for (let k = 0; k < aCount; ++k) out[k] = packColour(channel(rgb[3 * k]), channel(rgb[3 * k + 1]), channel(rgb[3 * k + 2]));
  } else if (aScheme.mode === 'intensity') {
    const [low, high] = aScheme.intensityRange, span = Math.max(high - low, 1e-30), values = aPoints.intensity;
    for (let k = 0; k < aCount; ++k) out[k] = onRamp((values[k] - low) / span);
  } else {
    const [low, high] = aScheme.heightRange, span = Math.max(high - low, 1e-9);
    const [a, b, c, d] = aScheme.heightRow, p = aPoints.positions;
    for (let k = 0; k < aCount; ++k) {
      const height = a * p[3 * k] + b * p[3 * k + 1] + c * p[3 * k + 2] + d;
      out[k] = onRamp(high > low ? (height - low) / span : 0.5);
    }
  }
  return out;
}
