// Level of detail by block prefixes. A block's records are stored in random
// order, so its first k records are a uniform sample of its box: a block is
// refined by loading a longer prefix, and coarsened by dropping the tail.
//
// planTargets decides how many records each block should hold for the current
// view; nextRequests turns the difference to what is loaded into ranges.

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

// The next ranges to fetch, most important block first. aLoaded[k] counts the
// records held or being fetched. While any block in view lacks its first prefix
// only first prefixes are asked for, so a whole view appears coarse before any
// block is refined. Growth ranges double a block's prefix, up to maxRecords.
export function nextRequests(order, targets, aLoaded, prefix, maxRecords, slots) {
  const requests = [];
  const missingPrefix = order.filter((k) => aLoaded[k] === 0 && targets[k] > 0);
  if (missingPrefix.length > 0) {
    for (const k of missingPrefix.slice(0, slots)) requests.push({ block: k, from: 0, to: Math.min(targets[k], prefix) });
    return requests;
  }
  for (const k of order) {
    if (requests.length >= slots) break;
    if (aLoaded[k] >= targets[k]) continue;
    const from = aLoaded[k];
    const to = Math.min(targets[k], from + Math.max(prefix, Math.min(from, maxRecords)));
    requests.push({ block: k, from, to });
  }
  return requests;
}

// How far each block is cut back, given what it holds (loaded or being
// fetched): a block out of view to nothing, a block held at more than 1.5 times
// its target to the target; one a little above keeps its records, so that a
// moving view does not drop and fetch the same records again and again. Then,
// while what is held plus what the targets still ask for would exceed the
// budget, the blocks furthest above their targets are cut to them.
export function cutLimits(targets, held, budget) {
  const limits = held.map((h, k) => (targets[k] === 0 || h > 1.5 * targets[k] ? Math.min(h, targets[k]) : h));
  let total = limits.reduce((s, h, k) => s + Math.max(h, targets[k]), 0);
  const over = limits.map((_, k) => k).filter((k) => limits[k] > targets[k])
    .sort((a, b) => limits[b] / targets[b] - limits[a] / targets[a]);
  for (const k of over) {
    if (total <= budget) break;
    total -= limits[k] - targets[k];
    limits[k] = targets[k];
  }
  return limits;
}
