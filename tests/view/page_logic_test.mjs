// The page's logic without a browser: the level-of-detail plan (targets within
// the budget, first prefixes before growth, density by size on screen, a file
// of a thousand blocks planned like one of ten), the cache (what leaves first,
// gaps), the frame pacer, measurements and the block rule of the decoder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { contiguousEnd, evictions, firstGap } from '../../web/src/cache.js';
import { firstPrefix, nextRequests, planTargets } from '../../web/src/lod.js';
import { measurement } from '../../web/src/measure.js';
import { TFramePacer } from '../../web/src/pacer.js';
import { decodeRecords, kHiddenX, layoutOf, nextFloat32 } from '../../web/src/records.js';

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
