// Whether `tlx view` still runs. While the page has nothing to ask it asks
// api/ping now and then, so that a stopped server is noticed at once; once it
// has stopped, it is asked again after waits that double up to half a minute,
// or at once through retryNow().
const kPingEveryMs = 3000;
const kFirstRetryMs = 1000, kLongestRetryMs = 30000;

export class TServerWatch {
  constructor(aViewer, aChanged) {
    Object.assign(this, { viewer: aViewer, changed: aChanged });
    this.waitMs = kFirstRetryMs;
    this.nextAt = null;   // when the next retry is due, while stopped
    this.times = [];      // since it stopped: when that was noticed, then every attempt
    aViewer.on((what, state) => { if (what === 'server') this.stateChanged(state); });
    this.timer = setInterval(() => this.pingWhenIdle(), kPingEveryMs);
  }

  async ask() {
    if (this.viewer.serverState === 'stopped') this.times.push(performance.now());
    try {
      const response = await fetch('api/ping', { cache: 'no-store' });
      // Any other answer, a busy one too, comes from a running server.
      if (response.status === 403) this.viewer.serverReplaced();
      else this.viewer.serverAlive();
    } catch (error) {
      this.viewer.serverLost();
      return false;
    }
    return true;
  }

  pingWhenIdle() {
    if (this.viewer.serverState === 'running' && this.viewer.pending.size === 0) this.ask();
  }

  stateChanged(aState) {
    clearTimeout(this.retryTimer);
    if (aState === 'running') {
      this.waitMs = kFirstRetryMs;
      this.nextAt = null;
    } else if (aState === 'stopped') {
      this.times = [performance.now()];
      this.planRetry();
    } else {
      this.nextAt = null;
    }
    this.changed();
  }

  planRetry() {
    clearTimeout(this.retryTimer);
    this.nextAt = performance.now() + this.waitMs;
    this.retryTimer = setTimeout(() => this.retry(), this.waitMs);
    this.waitMs = Math.min(kLongestRetryMs, 2 * this.waitMs);
  }

  async retry() {
    this.nextAt = null;
    this.changed();
    if (!(await this.ask()) && this.viewer.serverState === 'stopped') this.planRetry();
    this.changed();
  }

  retryNow() {
    clearTimeout(this.retryTimer);
    return this.retry();
  }
}
