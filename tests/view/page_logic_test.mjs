// The page's logic without a browser: the level-of-detail plan (targets within
// the budget, first prefixes before growth, density by size on screen, a file
// of a thousand blocks planned like one of ten), the cache (what leaves first,
// gaps), the frame pacer, measurements, the block rule of the decoder, and the
// page's own painter (WebGL's rules for points, the point shader's colours).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { contiguousEnd, evictions, firstGap } from '../../web/src/cache.js';
import { firstPrefix, nextRequests, planTargets, tilesToAsk } from '../../web/src/lod.js';
import { measurement } from '../../web/src/measure.js';
import { TFramePacer } from '../../web/src/pacer.js';
import { decodeRecords, kHiddenX, layoutOf, nextFloat32, ramp } from '../../web/src/records.js';
import { colourPoints, drawPoints, packColour, TPicture } from '../../web/src/splat.js';

const sum = (values) => values.reduce((s, v) => s + v, 0);

// aCount blocks of aPoints each; every aOutEvery-th out of view; weights vary.
function blocks(count, points, outEvery = 0) {
  return Array.from({ length: count }, (_, k) => ({
    points, weight: outEvery && k % outEvery === 0 ? 0 : 1 + ((k * 7919) % 1000) * 10,
  }));
}

test('targets stay within the budget and within each block', () => {
  const cases = [
    { name: '10 blocks of 10 M', blocks: blocks(10, 10e6), budget: 4e6 },
    { name: '1,000 blocks of 1 M (1 billion points)', blocks: blocks(1000, 1e6, 3), budget: 4e6 },
    { name: 'fewer points than the budget', blocks: blocks(50, 1000), budget: 4e6 },
    { name: 'more blocks than first prefixes fit', blocks: blocks(20000, 5000), budget: 100000 },
  ];
  for (const c of cases) {
    const { targets, prefix } = planTargets(c.blocks, c.budget);
    assert.ok(sum(targets) <= c.budget, `${c.name}: ${sum(targets)} over ${c.budget}`);
    c.blocks.forEach((b, k) => {
      assert.ok(targets[k] <= b.points, c.name);
      if (b.weight === 0) assert.equal(targets[k], 0, `${c.name}: block ${k} is out of view`);
    });
    const total = sum(c.blocks.filter((b) => b.weight > 0).map((b) => b.points));
    if (total <= c.budget) assert.equal(sum(targets), total, `${c.name}: everything fits`);
    else assert.ok(sum(targets) > 0.98 * c.budget, `${c.name}: the budget is spent (${sum(targets)})`);
    const inView = c.blocks.filter((b) => b.weight > 0).length;
    if (inView * prefix <= c.budget)
      c.blocks.forEach((b, k) => { if (b.weight > 0) assert.ok(targets[k] >= Math.min(b.points, prefix), `${c.name}: block ${k}`); });
  }
});

test('a block larger on screen gets more points', () => {
  const { targets } = planTargets([{ points: 1e6, weight: 100 }, { points: 1e6, weight: 400 }, { points: 1e6, weight: 0 }], 100000);
  assert.ok(targets[1] > 3 * targets[0] && targets[1] < 5 * targets[0], `${targets}`);
  assert.equal(targets[2], 0);
});

test('first prefixes of every block in view come before any growth, then gaps fill to the targets', () => {
  const view = blocks(40, 50000, 4);
  const { targets, prefix, order } = planTargets(view, 400000);
  const covered = view.map(() => []);
  const issued = [];
  for (let round = 0; round < 200; ++round) {
    const requests = nextRequests(order, targets, covered, prefix, 131072, 6);
    if (requests.length === 0) break;
    for (const r of requests) {
      assert.equal(r.from, contiguousEnd(covered[r.block]), 'ranges continue the prefix');
      assert.ok(r.to > r.from && r.to - r.from <= 131072 && r.to <= targets[r.block]);
      covered[r.block].push({ from: r.from, to: r.to });
      issued.push(r);
    }
  }
  const inView = order.length;
  assert.equal(inView, 30);
  assert.deepEqual(issued.slice(0, inView).map((r) => r.block), order, 'the first ranges: one prefix per block, most important first');
  assert.ok(issued.slice(0, inView).every((r) => r.from === 0 && r.to <= prefix));
  assert.ok(issued.slice(inView).every((r) => r.from > 0));
  assert.deepEqual(covered.map(contiguousEnd), targets, 'the plan is reached');
  assert.ok(issued.length <= 2 * inView, `${issued.length} requests: at rest a block goes to its target at once`);
});

test('a moving view refines only blocks far below their targets, by doubling', () => {
  const targets = [8000, 8000, 8000];
  const covered = [[{ from: 0, to: 1024 }], [{ from: 0, to: 2500 }], [{ from: 0, to: 1024 }, { from: 1024, to: 3000 }]];
  const requests = nextRequests([0, 1, 2], targets, covered, 1024, 131072, 6, { coarseOnly: true });
  assert.deepEqual(requests, [{ block: 0, from: 1024, to: 2048 }]);
});

test('a gap left by a failed request is asked for again, and only the gap', () => {
  const covered = [{ from: 0, to: 1024 }, { from: 2048, to: 4096 }];
  assert.deepEqual(firstGap(covered, 8192), { from: 1024, to: 2048 });
  assert.deepEqual(firstGap([{ from: 2048, to: 4096 }, { from: 0, to: 2048 }], 8192), { from: 4096, to: 8192 });
  assert.equal(firstGap([{ from: 0, to: 9000 }], 8192), null);
  assert.equal(contiguousEnd([{ from: 0, to: 1024 }, { from: 2048, to: 4096 }]), 1024);
});

test('only tiles in view are asked for their blocks, nearest first, each once, as many as there is room for', () => {
  const tile = (inView, distance, more = {}) => ({ inView, known: false, asked: false, retryAt: 0, distance, ...more });
  const tiles = [tile(false, 1), tile(true, 30), tile(true, 10), tile(true, 20, { known: true }), tile(true, 5, { asked: true }),
                 tile(true, 1, { retryAt: 500 }), tile(true, 40)];
  assert.deepEqual(tilesToAsk(tiles, 100, 2), { ask: [2, 1], waiting: 4, soonest: 500 });
  assert.deepEqual(tilesToAsk(tiles, 100, 0).ask, []);
  // Once its wait is over, the refused tile is the nearest.
  assert.deepEqual(tilesToAsk(tiles, 600, 10), { ask: [5, 2, 1, 6], waiting: 4, soonest: Infinity });
  assert.deepEqual(tilesToAsk(tiles.map((t) => ({ ...t, inView: false })), 600, 10), { ask: [], waiting: 0, soonest: Infinity });
});

test('the least recently used blocks give up their tails first, never what the view wants', () => {
  const chunk = (from, to) => ({ from, to, bytes: to - from });
  const cases = [
    { name: 'within the budget', budget: 10000, blocks: [{ lastUsed: 1, keep: 0, chunks: [chunk(0, 100)] }], expected: [] },
    { name: 'the oldest block first, its last chunk first', budget: 250,
      blocks: [{ lastUsed: 5, keep: 0, chunks: [chunk(0, 100), chunk(100, 200)] },
               { lastUsed: 2, keep: 0, chunks: [chunk(0, 100), chunk(100, 200)] }],
      expected: [{ block: 1, drop: 2 }] },
    { name: 'a block in view keeps its wanted prefix', budget: 50,
      blocks: [{ lastUsed: 1, keep: 150, chunks: [chunk(0, 100), chunk(100, 200), chunk(200, 400)] }],
      expected: [{ block: 0, drop: 1 }] },
    { name: 'then the next oldest', budget: 150,
      blocks: [{ lastUsed: 3, keep: 0, chunks: [chunk(0, 100)] }, { lastUsed: 1, keep: 100, chunks: [chunk(0, 100), chunk(100, 200)] },
               { lastUsed: 2, keep: 0, chunks: [chunk(0, 100)] }],
      expected: [{ block: 1, drop: 1 }, { block: 2, drop: 1 }, { block: 0, drop: 1 }] },
  ];
  for (const c of cases) assert.deepEqual(evictions(c.blocks, c.budget), c.expected, c.name);
});

test('the frame pacer shrinks after slow frames, grows after quick ones, and ignores light frames', () => {
  const cases = [
    { name: 'slow full frames', frames: [[100, 150000], [100, 75000]], below: 60000 },
    { name: 'a slow light frame', frames: [[100, 1000]], equal: 150000 },
    { name: 'quick full frames', frames: [[16.7, 150000], [16.7, 150000], [16.7, 195000]], above: 250000 },
    // One beat, then two: a frame of a beat and a half, not a quick one.
    { name: 'beats that alternate', frames: [[16.7, 150000], [33.3, 150000], [16.7, 150000]], between: [150001, 170000] },
    { name: 'quick light frames', frames: [[16.7, 1000]], equal: 150000 },
    { name: 'two beats', frames: [[33.3, 150000]], between: [150001, 170000] },
  ];
  for (const c of cases) {
    const pacer = new TFramePacer({ start: 150000 });
    for (const [interval, points] of c.frames) pacer.record(interval, points);
    if ('below' in c) assert.ok(pacer.points < c.below, `${c.name}: ${pacer.points}`);
    if ('above' in c) assert.ok(pacer.points > c.above, `${c.name}: ${pacer.points}`);
    if ('equal' in c) assert.equal(pacer.points, c.equal, c.name);
    if ('between' in c) assert.ok(pacer.points >= c.between[0] && pacer.points <= c.between[1], `${c.name}: ${pacer.points}`);
  }
  const pacer = new TFramePacer({ start: 100000, min: 20000 });
  for (let k = 0; k < 50; ++k) pacer.record(1000, pacer.points);
  assert.equal(pacer.points, 20000, 'never below its least');
});

test('a measurement gives each segment, the total and the height along the up axis', () => {
  const z = measurement([[0, 0, 0], [3, 4, 0], [3, 4, 12]], 2);
  assert.deepEqual(z, { segments: [{ length: 5, rise: 0 }, { length: 12, rise: 12 }], total: 17, rise: 12 });
  const y = measurement([[0, 1, 0], [0, 3, 0]], 1);
  assert.deepEqual(y, { segments: [{ length: 2, rise: 2 }], total: 2, rise: 2 });
  assert.deepEqual(measurement([[1, 2, 3]]), { segments: [], total: 0, rise: 0 });
});

// Records as the server sends them, of cloud type 1 (x y z i).
function records(points) {
  const values = new Float32Array(points.length * 4);
  points.forEach((p, k) => values.set(p, 4 * k));
  return values.buffer;
}

test('decoding keeps the block rule of tlx verify: strays of a damaged block are hidden', () => {
  const block = { index: 3, start: [0, 0, 0], dim: [10, 10, 10], centre: [5, 5, 5], damaged: false };
  const extent = [20, 20, 20];
  const edge = nextFloat32(10, 1);  // one float32 step beyond the box: still inside
  const cases = [
    { name: 'inside, on the slack', points: [[1, 2, 3, 7], [edge, 0, 10, 1]], fault: null, hidden: [] },
    { name: 'outside the cloud: allowed', points: [[1, 2, 3, 7], [25, 2, 3, 1]], fault: null, hidden: [] },
    { name: 'in the cloud, outside the block', points: [[1, 2, 3, 7], [15, 2, 3, 1], [25, 2, 3, 1]],
      fault: /^block 3 point 41: X = 15 lies outside the block's box \[0, 10\]$/, hidden: [1, 2] },
    { name: 'not finite', points: [[NaN, 2, 3, 7], [1, 2, 3, 1]], fault: /^block 3 point 40 is not finite$/, hidden: [0] },
  ];
  for (const c of cases) {
    const decoded = decodeRecords(records(c.points), layoutOf(1), block, extent, 40);
    assert.equal(decoded.count, c.points.length, c.name);
    if (c.fault) assert.match(decoded.fault, c.fault, c.name);
    else assert.equal(decoded.fault, null, c.name);
    const hidden = c.points.map((_, k) => k).filter((k) => decoded.positions[3 * k] === kHiddenX);
    assert.deepEqual(hidden, c.hidden, c.name);
    assert.equal(decoded.hidden, c.hidden.length, c.name);
  }
  // Positions are relative to the block's centre; intensities as stored.
  const decoded = decodeRecords(records([[1, 2, 3, 7.5]]), layoutOf(1), block, extent);
  assert.deepEqual([...decoded.positions], [-4, -3, -2]);
  assert.deepEqual([...decoded.intensity], [7.5]);
  // A block already known to be damaged hides points outside the cloud too.
  const known = decodeRecords(records([[25, 2, 3, 1]]), layoutOf(1), { ...block, damaged: true }, extent);
  assert.equal(known.hidden, 1);
});

test('colours up to 255 are 8-bit, larger ones 16-bit; stored values beyond a channel are clamped', () => {
  const values = new Float32Array([1, 1, 1, 10, 200, 255, 1, 1, 1, 70000, -5, NaN]);
  const decoded = decodeRecords(values.buffer, layoutOf(2), { index: 0, start: [0, 0, 0], dim: [2, 2, 2], centre: [1, 1, 1] }, [2, 2, 2]);
  assert.deepEqual([...decoded.rgb], [10, 200, 255, 65535, 0, 0]);
  assert.equal(decoded.rgbMax, 65535);
});

// ------------------------------------------------------------------ the page's painter

// The identity takes a position to clip coordinates as it is: x and y from -1
// to 1 across the picture, z from -1 (near) to 1 (far).
const kIdentity = new Float64Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]);
const kWidth = 8, kHeight = 4, kBackdrop = [0, 0, 0];  // pixel edges fall on exact floats
// The position of the point (column, row) of the picture, rows from the bottom.
const at = (column, row, z = 0) => [(2 * column) / kWidth - 1, (2 * row) / kHeight - 1, z];

// The pixels of aPicture that are not the background, as "column,row".
function painted(aPicture) {
  const result = [];
  aPicture.colour.forEach((c, k) => { if (c !== aPicture.background) result.push(`${k % aPicture.width},${Math.floor(k / aPicture.width)}`); });
  return result.sort();
}

function paint(aPoints, aSize, aMatrix = kIdentity, aClip = null) {
  const picture = new TPicture(kWidth, kHeight, kBackdrop);
  const colours = Uint32Array.from(aPoints, (_, k) => packColour(10 + k, 20, 30));
  drawPoints(picture, Float32Array.from(aPoints.flat()), colours, 0, aPoints.length, aMatrix, aSize, aClip);
  return picture;
}

const square = (c0, c1, r0, r1) => {
  const pixels = [];
  for (let c = c0; c <= c1; ++c) for (let r = r0; r <= r1; ++r) pixels.push(`${c},${r}`);
  return pixels.sort();
};

test("the page's painter covers the pixels WebGL covers with a point of each size, and none outside the view", () => {
  // w = z: a position with z below 0 lies behind the eye.
  const perspective = new Float64Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0]);
  // Screen x from y, screen y from z, depth from x scaled down to nothing.
  const sideways = new Float64Array([0, 0, 1e-39, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1]);
  const cases = [
    { name: 'one pixel, at its centre', points: [at(2.5, 1.5)], size: 1, pixels: ['2,1'] },
    // A pixel centre on the square's low edge is inside it, on its high edge outside.
    { name: 'one pixel, on a corner', points: [at(3, 2)], size: 1, pixels: ['2,1'] },
    { name: 'one pixel, a sixteenth off a corner', points: [at(3 + 1 / 16, 2 - 1 / 16)], size: 1, pixels: ['3,1'] },
    { name: 'one pixel, less than a thirtysecond off a corner', points: [at(3 + 1 / 40, 2 + 1 / 40)], size: 1, pixels: ['2,1'] },
    { name: 'two pixels on a corner', points: [at(3, 2)], size: 2, pixels: square(2, 3, 1, 2) },
    { name: 'two pixels off a corner', points: [at(3.75, 2.25)], size: 2, pixels: square(3, 4, 1, 2) },
    { name: 'three pixels', points: [at(4.5, 2.5)], size: 3, pixels: square(3, 5, 1, 3) },
    { name: 'two pixels on a pixel centre', points: [at(3.5, 2.5)], size: 2, pixels: square(2, 3, 1, 2) },
    { name: 'cut by the picture\'s edge', points: [at(0.5, 0.5)], size: 3, pixels: square(0, 1, 0, 1) },
    { name: 'on the far edge of the view', points: [at(8, 4)], size: 1, pixels: ['7,3'] },
    { name: 'left of the view', points: [at(-0.5, 3)], size: 3, pixels: [] },
    { name: 'beyond the far plane', points: [at(4, 3, 1.5)], size: 1, pixels: [] },
    { name: 'before the near plane', points: [at(4, 3, -1.5)], size: 1, pixels: [] },
    { name: 'hidden', points: [[kHiddenX, 0, 0]], size: 2, pixels: [] },
    // A view whose depth barely depends on x would place the hidden point within it.
    { name: 'hidden, whatever the view', points: [[kHiddenX, 0, 0]], size: 1, matrix: sideways, pixels: [] },
    { name: 'hidden, whatever the view, larger', points: [[kHiddenX, 0, 0]], size: 2, matrix: sideways, pixels: [] },
    { name: 'seen from aside', points: [[0, 0.1, 0.1]], size: 1, matrix: sideways, pixels: ['4,2'] },
    { name: 'not a number', points: [[NaN, 0, 0]], size: 1, pixels: [] },
    { name: 'behind the eye', points: [[0.1, 0.1, -0.5]], size: 1, matrix: perspective, pixels: [] },
    { name: 'in front of the eye', points: [[0.1, 0.1, 0.5]], size: 1, matrix: perspective, pixels: ['4,2'] },
  ];
  for (const c of cases) assert.deepEqual(painted(paint(c.points, c.size, c.matrix)), c.pixels, c.name);
});

test("the page's painter keeps the nearest point of each pixel, whichever comes first", () => {
  for (const order of [[0, 1], [1, 0]]) {
    const points = [at(2.5, 2.5, 0.5), at(2.5, 2.5, -0.25)];
    const picture = paint(order.map((k) => points[k]), 1);
    const nearer = order.indexOf(1);
    assert.equal(picture.colour[2 * kWidth + 2], packColour(10 + nearer, 20, 30), `order ${order}`);
    assert.equal(picture.depth[2 * kWidth + 2], 0.375, 'the window depth of z = -0.25');
  }
});

test('the clipping box leaves out the points outside it, and one-pixel points draw alike with it', () => {
  const world = new Float64Array([2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 0, 0, 1]);  // x2, then 1 along X
  const inside = at(2.5, 2.5), outside = at(6.5, 2.5);
  const toWorld = (p) => [2 * p[0] + 1, 2 * p[1], 2 * p[2]];
  const clip = { matrix: world, min: [toWorld(inside)[0] - 0.1, -5, -5], max: [toWorld(inside)[0] + 0.1, 5, 5] };
  assert.deepEqual(painted(paint([inside, outside], 1, kIdentity, clip)), ['2,2']);
  // The quick loop for one-pixel points and the full one agree on every pixel.
  let seed = 7;
  const random = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 4294967296) * 2.4 - 1.2;
  const points = Array.from({ length: 2000 }, () => [random(), random(), random()]);
  for (let c = -1; c <= kWidth + 1; c += 0.25) for (let r = -1; r <= kHeight + 1; r += 1 / 32) points.push(at(c, r, random()));
  const everywhere = { matrix: world, min: [-1e9, -1e9, -1e9], max: [1e9, 1e9, 1e9] };
  const quick = paint(points, 1), full = paint(points, 1, kIdentity, everywhere);
  assert.deepEqual([...quick.colour], [...full.colour]);
  assert.deepEqual([...quick.depth], [...full.depth]);
  assert.ok(painted(quick).length > 30, 'the points cover the picture');
});

test("the page's painter colours points as the point shader does", () => {
  const unpack = (c) => [c & 0xff, (c >>> 8) & 0xff, (c >>> 16) & 0xff];
  const onRamp = (c, t) => unpack(c).every((v, k) => Math.abs(v - ramp(t)[k]) <= 1);
  const positions = Float32Array.from([0, 0, -10, 0, 0, 0, 0, 0, 10, 0, 0, 30]);
  const points = {
    positions, intensity: Float32Array.from([0, 50, 100, NaN]),
    rgb: Uint16Array.from([10, 200, 255, 65535, 32768, 0, 300, 0, 0, 0, 0, 0]),
  };
  const scheme = { rgbFactor: 65535 / 255, intensityRange: [0, 100], heightRange: [0, 20], heightRow: [0, 0, 1, 10], blockColour: [90, 100, 110] };
  const of = (mode, extra = {}) => [...colourPoints(points, 4, { ...scheme, mode, ...extra })];
  const eightBit = of('rgb').map(unpack);
  assert.deepEqual(eightBit.slice(0, 1), [[10, 200, 255]]);
  assert.deepEqual(eightBit[2], [255, 0, 0], 'a stored value beyond 255 is full');
  assert.deepEqual(of('rgb', { rgbFactor: 1 }).map(unpack).slice(0, 2), [[0, 1, 1], [255, 128, 0]], '16-bit colours');
  const intensity = of('intensity');
  [0, 0.5, 1, 0].forEach((t, k) => assert.ok(onRamp(intensity[k], t), `intensity ${k}: ${unpack(intensity[k])}`));
  const height = of('height');
  [0, 0.5, 1, 1].forEach((t, k) => assert.ok(onRamp(height[k], t), `height ${k}: ${unpack(height[k])}`));
  const flat = of('height', { heightRange: [5, 5] });
  assert.ok(flat.every((c) => onRamp(c, 0.5)), 'a flat scene is in the middle of the ramp');
  assert.deepEqual(of('block').map(unpack), Array(4).fill([90, 100, 110]));
  // The buffer given is reused when it is large enough.
  const out = new Uint32Array(8);
  assert.equal(colourPoints(points, 4, { ...scheme, mode: 'block' }, out), out);
});
