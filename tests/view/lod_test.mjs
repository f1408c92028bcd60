// The level-of-detail plan of the page without a browser: targets within the
// budget, first prefixes before growth, density by size on screen, and a file
// of a thousand blocks and a billion points planned like one of ten.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cutLimits, firstPrefix, nextRequests, planTargets } from '../../web/src/lod.js';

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

test('first prefixes of every block in view come before any growth', () => {
  const view = blocks(40, 50000, 4);
  const { targets, prefix, order } = planTargets(view, 400000);
  const held = new Array(view.length).fill(0);
  const issued = [];
  for (let round = 0; round < 200; ++round) {
    const requests = nextRequests(order, targets, held, prefix, 131072, 6);
    if (requests.length === 0) break;
    for (const r of requests) {
      assert.equal(r.from, held[r.block], 'ranges continue the prefix');
      assert.ok(r.to > r.from && r.to - r.from <= 131072 && r.to <= targets[r.block]);
      held[r.block] = r.to;
      issued.push(r);
    }
  }
  const inView = order.length;
  assert.equal(inView, 30);
  assert.deepEqual(issued.slice(0, inView).map((r) => r.block), order, 'the first ranges: one prefix per block, most important first');
  assert.ok(issued.slice(0, inView).every((r) => r.from === 0 && r.to <= prefix));
  assert.ok(issued.slice(inView).every((r) => r.from > 0));
  assert.deepEqual(held, targets, 'the plan is reached');
});

test('the first prefix shrinks with the number of blocks in view', () => {
  assert.equal(firstPrefix(4e6, 10), 1024);
  assert.equal(firstPrefix(4e6, 10000), 100);
  assert.equal(firstPrefix(4e6, 1e6), 32);
});

test('blocks are cut back out of view, far above their targets, or to keep the budget', () => {
  const cases = [
    { name: 'out of view', targets: [0, 100], held: [50, 100], budget: 1000, limits: [0, 100] },
    { name: 'a little above: kept', targets: [100, 100], held: [140, 100], budget: 1000, limits: [140, 100] },
    { name: 'far above: cut', targets: [100, 100], held: [151, 100], budget: 1000, limits: [100, 100] },
    { name: 'below: kept', targets: [100, 100], held: [20, 0], budget: 1000, limits: [20, 0] },
    // 130 + 100 + 100 would exceed 300 once the third block has its target.
    { name: 'the budget', targets: [100, 100, 100], held: [130, 110, 0], budget: 300, limits: [100, 100, 0] },
    { name: 'the budget, the furthest above first', targets: [100, 100, 80], held: [120, 140, 0], budget: 300, limits: [120, 100, 0] },
  ];
  for (const c of cases) {
    const limits = cutLimits(c.targets, c.held, c.budget);
    assert.deepEqual(limits, c.limits, c.name);
    assert.ok(limits.reduce((s, h, k) => s + Math.max(h, c.targets[k]), 0) <= c.budget, c.name);
  }
});
