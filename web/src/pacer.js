// How many points a frame may draw so that the display keeps up: measured from
// the frames themselves (the time from one shown frame to the next), since a
// software renderer draws a few hundred thousand points in a frame and a GPU
// many millions. Frames are shown on the display's beat (16.7 ms at 60 Hz): the
// allowance grows quickly while frames fit in one beat, slowly while they fit
// in two (up to slowMs), and shrinks when a frame took longer. Below the points
// of the last slow frame it stays, probing upwards only now and then, so that
// slow frames stay rare.
export class TFramePacer {
  constructor({ slowMs = 34, fastMs = 21, start = 150000, min = 20000, max = 1e9 } = {}) {
    Object.assign(this, { slowMs, fastMs, min, max });
    this.points = start;
    this.ceiling = max;
    this.previousMs = Infinity;
  }

  // A frame drew aPoints; the next frame came aIntervalMs after it.
  record(aIntervalMs, aPoints) {
    // The display's frames overlap the drawing of the next: a frame that takes
    // a beat and a half shows as one beat, then two. Only two quick frames in a
    // row say that a frame fits in one.
    const quick = aIntervalMs < this.fastMs && this.previousMs < this.fastMs;
    this.previousMs = aIntervalMs;
    this.ceiling = Math.min(this.max, this.ceiling * 1.003);
    const full = aPoints >= 0.7 * this.points;  // only a frame that used its allowance says it was enough
    if (aIntervalMs > this.slowMs) {
      // A light frame that was slow was held up by something other than points.
      if (aPoints < 0.5 * this.points) return;
      this.ceiling = Math.max(this.min, 0.8 * Math.min(this.ceiling, aPoints));
      this.points = Math.max(this.min, this.points * Math.max(0.5, Math.min(0.8, (this.slowMs - 8) / aIntervalMs)));
    } else if (full && quick) {
      // Well within the beat: far from the limit, whatever came before.
      this.points = Math.min(this.max, this.points * 1.3);
      this.ceiling = Math.max(this.ceiling, this.points);
    } else if (full) {
      this.points = Math.max(this.points, Math.min(this.max, this.ceiling, this.points * 1.03));
    }
  }
}
