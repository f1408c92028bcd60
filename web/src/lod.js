// Level of detail by block prefixes. A block's records are stored in random
// order, so its first k records are a uniform sample of its box: a block is
// refined by loading a longer prefix, and coarsened by dropping the tail.
//
// planTargets decides how many records each block should hold for the current
// view; nextRequests turns the difference to what is held into ranges.
import { firstGap } from './cache.js';

// Records every block in view gets before any block gets more.
export function firstPrefix(budget, blocksInView) {
  const share = Math.floor(budget / (4 * Math.max(1, blocksInView)));
  return Math.max(32, Math.min(1024, share));
}

// aBlocks: [{ points, weight }] with weight the block's projected size on
// screen in pixels squared, 0 when out of view. Returns the target prefix
// length of each block: 0 out of view; in view at least the first prefix, then
// the rest of the budget spread in proportion to the weight (the same density
// of points per pixel everywhere), never more than a block has. The sum never
// exceeds the budget: when even the first prefixes do not fit, the blocks that
// matter least get none.
export function planTargets(aBlocks, budget) {
  const visible = [];
  aBlocks.forEach((b, k) => { if (b.weight > 0) visible.push(k); });
  visible.sort((a, b) => aBlocks[b].weight - aBlocks[a].weight);
  const targets = new Array(aBlocks.length).fill(0);
  const prefix = firstPrefix(budget, visible.length);
  let spent = 0;
  for (const k of visible) {
    const want = Math.min(aBlocks[k].points, prefix);
    if (spent + want > budget) break;
    targets[k] = want;
    spent += want;
  }
  const given = visible.filter((k) => targets[k] > 0);
  // Water filling: the largest density d with sum(min(points, max(first, d * weight))) <= budget.
  const total = (d) => given.reduce((s, k) => s + Math.min(aBlocks[k].points, Math.max(targets[k], Math.floor(d * aBlocks[k].weight))), 0);
  let low = 0, high = 1;
  while (total(high) < budget && high < 1e12) {
    if (given.every((k) => Math.floor(high * aBlocks[k].weight) >= aBlocks[k].points)) break;
    high *= 2;
  }
  for (let step = 0; step < 50; ++step) {
    const mid = (low + high) / 2;
    if (total(mid) <= budget) low = mid; else high = mid;
  }
  for (const k of given) targets[k] = Math.min(aBlocks[k].points, Math.max(targets[k], Math.floor(low * aBlocks[k].weight)));
  return { targets, prefix, order: given };
}

// The next ranges to fetch, most important block first. aCovered[k] lists the
// ranges of block k held or being fetched ({ from, to }). While any block in
// view lacks its first prefix only first prefixes are asked for, so a whole view
// appears coarse before any block is refined. Then each block's first gap below
// its target is filled, by ranges of up to maxRecords: few requests, since each
// costs a round trip whatever its size. With coarseOnly (while the camera
// moves) only blocks held below a quarter of their target are refined, by
// ranges that double their prefix: a moving view fills its holes and no more.
export function nextRequests(order, targets, aCovered, prefix, maxRecords, slots, { coarseOnly = false } = {}) {
  const requests = [];
  const gaps = new Map(order.map((k) => [k, firstGap(aCovered[k], targets[k])]));
  const missingPrefix = order.filter((k) => gaps.get(k) && gaps.get(k).from === 0);
  if (missingPrefix.length > 0) {
    for (const k of missingPrefix.slice(0, slots)) requests.push({ block: k, from: 0, to: Math.min(gaps.get(k).to, prefix) });
    return requests;
  }
  for (const k of order) {
    if (requests.length >= slots) break;
    const gap = gaps.get(k);
    if (!gap || (coarseOnly && gap.from >= targets[k] / 4)) continue;
    const step = coarseOnly ? Math.max(prefix, Math.min(gap.from, maxRecords)) : maxRecords;
    const to = Math.min(gap.to, gap.from + step);
    requests.push({ block: k, from: gap.from, to });
  }
  return requests;
}

// Which tiles to ask the blocks of: those of aTiles ({ inView, known, asked,
// retryAt, distance }) in view whose blocks are neither known nor asked for,
// nearest first, at most aRoom; a tile out of view is never asked. waiting
// counts the tiles in view still without blocks; soonest is when the first
// of them that is waiting out a refusal may be asked again (Infinity: none).
export function tilesToAsk(aTiles, aNow, aRoom) {
  const wanted = aTiles.map((tile, k) => ({ ...tile, k })).filter((t) => t.inView && !t.known && !t.asked);
  const ready = wanted.filter((t) => t.retryAt <= aNow).sort((a, b) => a.distance - b.distance);
  const soonest = Math.min(...wanted.filter((t) => t.retryAt > aNow).map((t) => t.retryAt));
  return { ask: ready.slice(0, Math.max(0, aRoom)).map((t) => t.k), waiting: wanted.length, soonest };
}
