// Distances between picked points, in the host's frame and the file's units.
// aPoints: [[x, y, z]] in host coordinates (doubles); aUp: the index of the up
// axis (2 for Z, 1 for Y). Returns each segment's length and rise, the total
// length and the height from the first point to the last.
export function measurement(aPoints, aUp = 2) {
  const segments = [];
  let total = 0;
  for (let k = 1; k < aPoints.length; ++k) {
    const a = aPoints[k - 1], b = aPoints[k];
    const length = Math.hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
    segments.push({ length, rise: b[aUp] - a[aUp] });
    total += length;
  }
  const rise = aPoints.length > 1 ? aPoints[aPoints.length - 1][aUp] - aPoints[0][aUp] : 0;
  return { segments, total, rise };
}

// A length as the page shows it: to the thousandth of the file's unit (a
// millimetre in a file of metres).
export function formatLength(aValue) {
  return aValue.toFixed(3);
}
