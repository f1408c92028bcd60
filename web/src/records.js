// Stored records as the server sends them (little-endian float32 fields:
// X Y Z, then I for cloud types 1 and 3, then R G B for types 2 and 3), the
// rule every block's points keep, and the colours of the ramps.

export function layoutOf(cloudType) {
  const hasIntensity = cloudType === 1 || cloudType === 3;
  const hasColor = cloudType === 2 || cloudType === 3;
  return { hasIntensity, hasColor, floats: 3 + (hasIntensity ? 1 : 0) + (hasColor ? 3 : 0) };
}

// ------------------------------------------------------------------ the block rule

const bits = new Float32Array(1);
const bitsAsInt = new Int32Array(bits.buffer);

// The float32 next to aValue (a float32) towards aDirection (+1 or -1).
export function nextFloat32(aValue, aDirection) {
  if (Number.isNaN(aValue) || aValue === aDirection * Infinity) return aValue;
  if (aValue === 0) return aDirection * 1.401298464324817e-45;
  bits[0] = aValue;
  bitsAsInt[0] += (aValue > 0) === (aDirection > 0) ? 1 : -1;
  return bits[0];
}

// Whether a stored coordinate belongs to [aStart, aStart + aDim], compared in
// float32 with one float32 step of slack on each side, as tlx verify judges it.
export function insideStoredAxis(aValue, aStart, aDim) {
  return aValue >= nextFloat32(Math.fround(aStart), -1) && aValue <= nextFloat32(Math.fround(aStart + aDim), 1);
}

// 'inside' its block's box; 'outside-cloud': outside the cloud's box [0,
// extent] altogether (allowed: a host's box that did not hold its points leaves
// them in the outer blocks); else 'not-finite' or the axis (0, 1, 2) on which a
// point within the cloud's box leaves its block's box (damage).
export function placeOf(x, y, z, aBlock, aExtent) {
  if (!Number.isFinite(x) || !Number.isFinite(y) || !Number.isFinite(z)) return 'not-finite';
  const p = [x, y, z];
  for (let axis = 0; axis < 3; ++axis) if (!insideStoredAxis(p[axis], 0, aExtent[axis])) return 'outside-cloud';
  for (let axis = 0; axis < 3; ++axis) if (!insideStoredAxis(p[axis], aBlock.start[axis], aBlock.dim[axis])) return axis;
  return 'inside';
}

function faultText(aBlock, aRecord, aPlace, aValues) {
  const where = `block ${aBlock.index} point ${aRecord}`;
  if (aPlace === 'not-finite') return `${where} is not finite`;
  const axis = aPlace, low = aBlock.start[axis], high = low + aBlock.dim[axis];
  const g = (v) => Number(Math.fround(v).toPrecision(9)).toString();
  return `${where}: ${'XYZ'[axis]} = ${g(aValues[axis])} lies outside the block's box [${g(low)}, ${g(high)}]`;
}

// ------------------------------------------------------------------ decoding

// A hidden point (not finite, or a stray of a damaged block) is placed here;
// the vertex shader moves it out of view.
export const kHiddenX = Math.fround(3.0e38);
const kIntensitySamples = 1024;

// The records of aBuffer, the first of which is record aFrom of aBlock ({ index,
// start, dim, centre } in the stored frame, damaged: already known to be).
// Positions are relative to the block's centre, so that the GPU works with
// small numbers whatever the host's coordinates are. Colours stay as stored
// (8 or 16 bits per channel; rgbMax tells which), intensity as stored.
export function decodeRecords(aBuffer, aLayout, aBlock, aExtent, aFrom = 0) {
  const values = new Float32Array(aBuffer);
  const count = Math.floor(values.length / aLayout.floats);
  const positions = new Float32Array(count * 3);
  const intensity = aLayout.hasIntensity ? new Float32Array(count) : null;
  const rgb = aLayout.hasColor ? new Uint16Array(count * 3) : null;
  const sampleStep = Math.max(1, Math.floor(count / kIntensitySamples));
  const sample = [];
  // The block's box with its slack, once; a point outside it is judged in full.
  const low = [0, 1, 2].map((a) => nextFloat32(Math.fround(aBlock.start[a]), -1));
  const high = [0, 1, 2].map((a) => nextFloat32(Math.fround(aBlock.start[a] + aBlock.dim[a]), 1));
  const [cx, cy, cz] = aBlock.centre;
  const outsideBlock = new Uint8Array(count);  // 1: outside the cloud's box, 2: damage
  let fault = null, rgbMax = 0, hidden = 0, strays = 0;
  for (let k = 0, at = 0; k < count; ++k, at += aLayout.floats) {
    const x = values[at], y = values[at + 1], z = values[at + 2];
    positions[3 * k] = x - cx;
    positions[3 * k + 1] = y - cy;
    positions[3 * k + 2] = z - cz;
    if (!(x >= low[0] && x <= high[0] && y >= low[1] && y <= high[1] && z >= low[2] && z <= high[2])) {
      const place = placeOf(x, y, z, aBlock, aExtent);
      outsideBlock[k] = place === 'outside-cloud' ? 1 : 2;
      if (outsideBlock[k] === 2 && fault === null) fault = faultText(aBlock, aFrom + k, place, [x, y, z]);
      strays++;
    }
    let next = at + 3;
    if (intensity) {
      const value = values[next++];
      intensity[k] = value;
      if (k % sampleStep === 0 && Number.isFinite(value)) sample.push(value);
    }
    if (rgb) {
      for (let c = 0; c < 3; ++c) {
        const value = values[next + c];
        const stored = value > 0 ? Math.min(65535, Math.round(value)) : 0;  // NaN too
        rgb[3 * k + c] = stored;
        if (stored > rgbMax) rgbMax = stored;
      }
    }
  }
  // In a damaged block every point outside its box is a stray, also one that
  // the rule alone would allow.
  const damaged = aBlock.damaged || fault !== null;
  for (let k = 0; strays > 0 && k < count; ++k) {
    if (outsideBlock[k] === 0 || (outsideBlock[k] === 1 && !damaged)) continue;
    positions[3 * k] = kHiddenX;
    hidden++;
  }
  return { count, positions, intensity, rgb, rgbMax, fault, hidden, sample: Float32Array.from(sample) };
}

// ------------------------------------------------------------------ colours

// A blue-green-yellow-red ramp for t in [0, 1]. Its lowest colour is a clear
// blue, well apart from the background, so that the lowest ground and a lone
// point show.
export const kRampStops = [[70, 90, 235], [40, 150, 240], [30, 200, 150], [170, 220, 50], [250, 150, 30], [220, 40, 30]];
export const kBackground = [0x12, 0x12, 0x1a];

export function ramp(t) {
  const scaled = Math.min(1, Math.max(0, Number.isNaN(t) ? 0 : t)) * 5;
  const low = Math.min(4, Math.floor(scaled));
  const f = scaled - low;
  return [0, 1, 2].map((c) => kRampStops[low][c] + f * (kRampStops[low + 1][c] - kRampStops[low][c]));
}

export function blockColor(aFile, aBlock) {
  let h = Math.imul(aBlock + 7919 * aFile, 2654435761) >>> 0;
  h = (h ^ (h >>> 15)) >>> 0;
  return [80 + (h & 0x7f), 80 + ((h >>> 8) & 0x7f), 80 + ((h >>> 16) & 0x7f)];
}
