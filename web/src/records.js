// Stored records as the server sends them (little-endian float32 fields:
// X Y Z, then I for cloud types 1 and 3, then R G B for types 2 and 3), and
// the colours the viewer paints them with.

export function layoutOf(cloudType) {
  const hasIntensity = cloudType === 1 || cloudType === 3;
  const hasColor = cloudType === 2 || cloudType === 3;
  return { hasIntensity, hasColor, floats: 3 + (hasIntensity ? 1 : 0) + (hasColor ? 3 : 0) };
}

// Positions relative to aCentre (the box's centre in the stored frame), so that
// the GPU works with small numbers whatever the host's coordinates are.
export function decodeRecords(buffer, layout, centre) {
  const values = new Float32Array(buffer);
  const count = Math.floor(values.length / layout.floats);
  const positions = new Float32Array(count * 3);
  const intensity = layout.hasIntensity ? new Float32Array(count) : null;
  const rgb = layout.hasColor ? new Float32Array(count * 3) : null;
  for (let k = 0, at = 0; k < count; ++k, at += layout.floats) {
    positions[3 * k] = values[at] - centre[0];
    positions[3 * k + 1] = values[at + 1] - centre[1];
    positions[3 * k + 2] = values[at + 2] - centre[2];
    let next = at + 3;
    if (intensity) intensity[k] = values[next++];
    if (rgb) {
      rgb[3 * k] = values[next];
      rgb[3 * k + 1] = values[next + 1];
      rgb[3 * k + 2] = values[next + 2];
    }
  }
  return { count, positions, intensity, rgb };
}

// A blue-green-yellow-red ramp for t in [0, 1], as `tlx render` uses.
const kStops = [[48, 18, 59], [40, 120, 240], [30, 200, 150], [170, 220, 50], [250, 150, 30], [180, 20, 10]];
export function ramp(t, out, at) {
  const scaled = Math.min(1, Math.max(0, t)) * 5;
  const low = Math.min(4, Math.floor(scaled));
  const f = scaled - low;
  for (let c = 0; c < 3; ++c) out[at + c] = kStops[low][c] + f * (kStops[low + 1][c] - kStops[low][c]);
}

export function blockColor(index) {
  let h = Math.imul(index, 2654435761) >>> 0;
  h = (h ^ (h >>> 15)) >>> 0;
  return [80 + (h & 0x7f), 80 + ((h >>> 8) & 0x7f), 80 + ((h >>> 16) & 0x7f)];
}

// The colours (0..255) of a decoded chunk. aContext: { mode, rgbScale,
// intensityRange: [low, high], heightRange: [low, high] in the centred frame, block }.
export function colorize(chunk, context, out = new Uint8Array(chunk.count * 3)) {
  const { mode } = context;
  if (mode === 'rgb' && chunk.rgb) {
    for (let k = 0; k < chunk.rgb.length; ++k) out[k] = Math.min(255, chunk.rgb[k] * context.rgbScale);
  } else if (mode === 'intensity' && chunk.intensity) {
    const [low, high] = context.intensityRange;
    for (let k = 0; k < chunk.count; ++k) ramp((chunk.intensity[k] - low) / (high - low), out, 3 * k);
  } else if (mode === 'block') {
    const color = blockColor(context.block);
    for (let k = 0; k < chunk.count; ++k) out.set(color, 3 * k);
  } else {
    const [low, high] = context.heightRange;
    for (let k = 0; k < chunk.count; ++k) ramp((chunk.positions[3 * k + 2] - low) / (high - low), out, 3 * k);
  }
  return out;
}
