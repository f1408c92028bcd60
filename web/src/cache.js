// The page keeps the records it fetched, within a byte budget, so that a view
// it comes back to (an orbit, a zoom out) costs no request. A block's records
// are held in chunks, each the answer to one request: [from, to) with its bytes
// in memory. What the view wants of a block is a prefix; records beyond it are
// kept while there is room.

// The chunks that leave when aBlocks hold more than aBudget bytes. aBlocks:
// [{ chunks: [{ from, to, bytes }] in record order, lastUsed, keep }], keep the
// records the current view wants (0 for a block out of view). The least
// recently used blocks give up their tails first; no chunk that the view wants
// (one starting below keep) leaves. Returns [{ block, drop }]: the number of
// chunks block leaves at the end of its list.
export function evictions(aBlocks, aBudget) {
  let total = 0;
  for (const block of aBlocks) for (const chunk of block.chunks) total += chunk.bytes;
  const result = [];
  if (total <= aBudget) return result;
  const order = aBlocks.map((_, k) => k).sort((a, b) => aBlocks[a].lastUsed - aBlocks[b].lastUsed);
  for (const k of order) {
    const { chunks, keep } = aBlocks[k];
    let drop = 0;
    while (total > aBudget && drop < chunks.length && chunks[chunks.length - 1 - drop].from >= keep) {
      total -= chunks[chunks.length - 1 - drop].bytes;
      drop++;
    }
    if (drop > 0) result.push({ block: k, drop });
    if (total <= aBudget) break;
  }
  return result;
}

// The records [0, end) held without a gap, given the chunks in record order.
export function contiguousEnd(aChunks) {
  let end = 0;
  for (const chunk of aChunks) {
    if (chunk.from > end) break;
    end = Math.max(end, chunk.to);
  }
  return end;
}

// The first range not yet held or asked for, within [0, aLimit): aCovered is
// [{ from, to }] (chunks and requests in flight) in any order. Returns
// { from, to } with to the start of the next covered range (or aLimit), or
// null when [0, aLimit) is covered.
export function firstGap(aCovered, aLimit) {
  const sorted = [...aCovered].sort((a, b) => a.from - b.from);
  let end = 0;
  for (const range of sorted) {
    if (range.from > end) break;
    end = Math.max(end, range.to);
  }
  if (end >= aLimit) return null;
  const next = sorted.find((range) => range.from > end);
  return { from: end, to: Math.min(aLimit, next ? next.from : aLimit) };
}
