// The page of `tlx view`: streams block prefixes of one Tlx file into a
// three.js scene. Everything is drawn in the stored frame shifted to the box's
// centre, so georeferenced coordinates never reach the GPU; coordinates shown to
// the user are in the host's frame (the file's translation undone).
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { cutLimits, nextRequests, planTargets } from './lod.js';
import { layoutOf, decodeRecords, colorize } from './records.js';

// Point colours are the scan's own values: shown as stored, not colour-managed.
THREE.ColorManagement.enabled = false;

const kMaxInFlight = 6;
const kMaxBackoffMs = 8000;
const kMovingMs = 300, kLoadingFrameGapMs = 400, kMotionFrameMs = 60;
const kBackground = 0x12121a;

const $ = (id) => document.getElementById(id);

// What the tests and the benchmark read.
const stats = {
  ready: false, complete: false, firstCompleteMs: null, error: null,
  log: [], bytesFetched: 0, loadedPoints: 0, shownPoints: 0, inFlight: 0,
  maxHeld: 0, releasedBlocks: 0, aborted: 0, failed: 0, frameMs: 0, renderCpuMs: 0, drawShare: 1, fullWhileMoving: false, blocksInView: 0, budget: 0,
};
window.tlxView = stats;

function fail(message) {
  stats.error = message;
  $('error').hidden = false;
  $('error').textContent = message;
}

// One block: one geometry whose arrays grow by doubling as its prefix grows,
// so a block is one draw call however many ranges it was loaded in.
class TBlock {
  constructor(index, entry, centre, layout, material) {
    const [points, x, y, z, dx, dy, dz, depth] = entry;
    Object.assign(this, { index, points, depth, layout, material, next: 0, share: 1, ranges: new Map(), requests: new Map(),
                          retryAt: 0, backoffMs: 0 });
    this.box = new THREE.Box3(new THREE.Vector3(x - centre[0], y - centre[1], z - centre[2]),
                              new THREE.Vector3(x + dx - centre[0], y + dy - centre[1], z + dz - centre[2]));
    this.sphere = this.box.getBoundingSphere(new THREE.Sphere());
    this.group = new THREE.Group();
    this.visible = false;
    this.drop();
  }

  // Records received, whether drawn yet or not.
  loaded() {
    let sum = 0;
    for (const count of this.ranges.values()) sum += count;
    return sum;
  }

  // The decoded records up to the last one received, in the layout colorize() takes.
  records() {
    let count = 0;
    for (const [from, n] of this.ranges) count = Math.max(count, from + n);
    return { count, positions: this.positions, intensity: this.intensity, rgb: this.rgb };
  }

  // Gives back the memory of every record.
  drop() {
    if (this.cloud) { this.group.remove(this.cloud); this.cloud.geometry.dispose(); }
    Object.assign(this, { cloud: null, capacity: 0, drawn: 0, positions: null, colors: null, intensity: null, rgb: null });
  }

  grow(aRecords) {
    if (aRecords <= this.capacity) return;
    const capacity = Math.min(this.points, Math.max(aRecords, 2 * this.capacity));
    const widen = (old, Type, width) => {
      if (!old && width === 0) return null;
      const array = new Type(capacity * width);
      if (old) array.set(old);
      return array;
    };
    this.positions = widen(this.positions, Float32Array, 3);
    this.colors = widen(this.colors, Uint8Array, 3);
    this.intensity = widen(this.intensity, Float32Array, this.layout.hasIntensity ? 1 : 0);
    this.rgb = widen(this.rgb, Float32Array, this.layout.hasColor ? 3 : 0);
    this.capacity = capacity;
    if (this.cloud) { this.group.remove(this.cloud); this.cloud.geometry.dispose(); }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(this.positions, 3));
    geometry.setAttribute('color', new THREE.BufferAttribute(this.colors, 3, true));
    geometry.boundingSphere = this.sphere.clone();
    geometry.setDrawRange(0, this.drawn);
    this.cloud = new THREE.Points(geometry, this.material);
    this.group.add(this.cloud);
  }

  // Puts decoded records [aFrom, aFrom + count) in place; aColor paints them.
  store(aFrom, data, aColor) {
    this.grow(aFrom + data.count);
    this.positions.set(data.positions, 3 * aFrom);
    if (this.intensity) this.intensity.set(data.intensity, aFrom);
    if (this.rgb) this.rgb.set(data.rgb, 3 * aFrom);
    aColor(data, this.colors.subarray(3 * aFrom, 3 * (aFrom + data.count)));
    this.ranges.set(aFrom, data.count);
    for (const name of ['position', 'color']) {
      const attribute = this.cloud.geometry.getAttribute(name);
      attribute.addUpdateRange(3 * aFrom, 3 * data.count);
      attribute.needsUpdate = true;
    }
    this.updateDrawn();
  }

  // Only the unbroken prefix is drawn: a range that arrived early waits for the gap.
  updateDrawn() {
    let drawn = 0;
    while (this.ranges.has(drawn)) drawn += this.ranges.get(drawn);
    this.drawn = drawn;
    this.applyShare(this.share);
  }

  // Draws only the first aShare of the prefix: still a uniform sample of the box.
  applyShare(aShare) {
    this.share = aShare;
    if (this.cloud) this.cloud.geometry.setDrawRange(0, Math.ceil(this.drawn * aShare));
  }

  // Keeps records [0, aEnd): cancels requests and forgets ranges past it.
  cutAt(aEnd) {
    for (const [from, request] of this.requests) {
      if (request.to > aEnd) { request.controller.abort(); this.requests.delete(from); stats.aborted++; }
    }
    for (const [from, count] of this.ranges) if (from + count > aEnd) this.ranges.delete(from);
    let end = 0;
    while (this.ranges.has(end) || this.requests.has(end)) end = this.ranges.has(end) ? end + this.ranges.get(end) : this.requests.get(end).to;
    this.next = end;
    if (end === 0) this.drop();
    else this.updateDrawn();
  }
}

class TViewer {
  constructor(description) {
    this.d = description;
    this.layout = layoutOf(description.cloud_type);
    this.centre = description.extent.map((e) => e / 2);
    this.budget = description.budget;
    stats.budget = this.budget;
    this.material = new THREE.PointsMaterial({ size: 2, sizeAttenuation: false, vertexColors: true });
    this.blocks = description.blocks.map((entry, k) => new TBlock(k, entry, this.centre, this.layout, this.material));
    this.intensitySample = [];
    this.color = { mode: this.layout.hasColor ? 'rgb' : this.layout.hasIntensity ? 'intensity' : 'height',
                   rgbScale: null, intensityRange: [0, 1], heightRange: [-this.centre[2], this.centre[2] || 1], block: 0 };
    this.setUpScene();
    this.setUpControls();
    this.dirty = true;
    this.lastChange = -Infinity;
    this.lastRender = -Infinity;
    this.motionShare = 1;
    this.scheduled = false;
    requestAnimationFrame((t) => this.frame(t));
    this.schedule();
  }

  setUpScene() {
    const diagonal = Math.hypot(...this.d.extent) || 1;
    this.renderer = new THREE.WebGLRenderer({ antialias: false, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(window.devicePixelRatio);
    this.renderer.setSize(window.innerWidth, window.innerHeight);
    this.renderer.setClearColor(kBackground);
    this.renderer.outputColorSpace = THREE.LinearSRGBColorSpace;
    $('view').appendChild(this.renderer.domElement);
    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(50, window.innerWidth / window.innerHeight, diagonal / 2000, diagonal * 20);
    this.camera.up.set(0, 0, 1);
    this.camera.position.set(-0.45 * diagonal, -0.75 * diagonal, 0.55 * diagonal);
    for (const block of this.blocks) this.scene.add(block.group);
    this.outlines = this.makeOutlines();
    this.outlines.visible = false;
    this.scene.add(this.outlines);
    this.frustum = new THREE.Frustum();
    window.addEventListener('resize', () => {
      this.camera.aspect = window.innerWidth / window.innerHeight;
      this.camera.updateProjectionMatrix();
      this.renderer.setSize(window.innerWidth, window.innerHeight);
      this.changed();
    });
  }

  makeOutlines() {
    const corners = [];
    for (const { box: { min: a, max: b } } of this.blocks) {
      const p = [[a.x, a.y, a.z], [b.x, a.y, a.z], [b.x, b.y, a.z], [a.x, b.y, a.z],
                 [a.x, a.y, b.z], [b.x, a.y, b.z], [b.x, b.y, b.z], [a.x, b.y, b.z]];
      for (const [i, j] of [[0, 1], [1, 2], [2, 3], [3, 0], [4, 5], [5, 6], [6, 7], [7, 4], [0, 4], [1, 5], [2, 6], [3, 7]])
        corners.push(...p[i], ...p[j]);
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.Float32BufferAttribute(corners, 3));
    return new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color: 0x8888aa, transparent: true, opacity: 0.5 }));
  }

  setUpControls() {
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.target.set(0, 0, 0);
    this.controls.screenSpacePanning = true;
    this.controls.update();
    this.fitDepthRange();
    this.controls.addEventListener('change', () => this.changed());
    const select = $('color');
    for (const option of select.options) {
      option.disabled = (option.value === 'rgb' && !this.layout.hasColor) || (option.value === 'intensity' && !this.layout.hasIntensity);
    }
    select.value = this.color.mode;
    select.addEventListener('change', () => { this.color.mode = select.value; this.recolor(); });
    $('size').addEventListener('input', () => { this.material.size = Number($('size').value); this.dirty = true; });
    $('boxes').addEventListener('change', () => { this.outlines.visible = $('boxes').checked; this.dirty = true; });
    const h = this.d;
    $('title').textContent = `${h.file}: ${h.points.toLocaleString('en')} points in ${h.blocks.length} blocks, ` +
      `host box (${h.min.map((v) => v.toFixed(2)).join(', ')}) .. (${h.max.map((v) => v.toFixed(2)).join(', ')})`;
  }

  changed() {
    this.fitDepthRange();
    this.lastChange = performance.now();
    this.changedSinceTick = true;
    this.dirty = true;
    this.schedule();
  }

  // Near and far planes follow the distance to the target, so that a close look
  // at a few centimetres of a scan of kilometres is neither clipped nor striped.
  fitDepthRange() {
    const diagonal = Math.hypot(...this.d.extent) || 1;
    const distance = this.camera.position.distanceTo(this.controls.target);
    const near = Math.max(diagonal * 1e-7, distance / 1000), far = distance + 2 * diagonal;
    if (near === this.camera.near && far === this.camera.far) return;
    this.camera.near = near;
    this.camera.far = far;
    this.camera.updateProjectionMatrix();
  }

  // Weight of each block for the current view: projected size in pixels squared, 0 out of view.
  weigh() {
    this.camera.updateMatrixWorld();
    this.frustum.setFromProjectionMatrix(new THREE.Matrix4().multiplyMatrices(this.camera.projectionMatrix, this.camera.matrixWorldInverse));
    const pixelsPerUnit = window.innerHeight / (2 * Math.tan(THREE.MathUtils.degToRad(this.camera.fov) / 2));
    let inView = 0;
    const weights = this.blocks.map((block) => {
      block.visible = this.frustum.intersectsBox(block.box);
      if (!block.visible) return { points: block.points, weight: 0 };
      inView++;
      const distance = Math.max(block.sphere.center.distanceTo(this.camera.position) - block.sphere.radius, this.camera.near);
      const pixels = Math.min(block.sphere.radius * pixelsPerUnit / distance, 4 * window.innerHeight);
      return { points: block.points, weight: Math.max(1e-6, pixels * pixels) };
    });
    stats.blocksInView = inView;
    return weights;
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    queueMicrotask(() => { this.scheduled = false; this.plan(); });
  }

  plan() {
    const { targets, prefix, order } = planTargets(this.weigh(), this.budget);
    const limits = cutLimits(targets, this.blocks.map((block) => block.next), this.budget);
    for (const block of this.blocks) {
      if (block.next > limits[block.index]) {
        if (limits[block.index] === 0) stats.releasedBlocks++;
        block.cutAt(limits[block.index]);
        this.dirty = true;
      }
    }
    const held = this.blocks.map((block) => block.next);
    // A block whose last request failed waits before it is asked for again.
    const now = performance.now();
    const ready = order.filter((k) => this.blocks[k].retryAt <= now);
    const waiting = order.filter((k) => this.blocks[k].retryAt > now);
    if (waiting.length > 0 && !this.retryTimer) {
      const soonest = waiting.reduce((m, k) => Math.min(m, this.blocks[k].retryAt), Infinity);
      this.retryTimer = setTimeout(() => { this.retryTimer = null; this.schedule(); }, soonest - now);
    }
    const requests = nextRequests(ready, targets, held, prefix, this.d.max_records_per_request, kMaxInFlight - stats.inFlight);
    for (const request of requests) this.fetchRange(this.blocks[request.block], request.from, request.to);
    stats.maxHeld = Math.max(stats.maxHeld, this.blocks.reduce((s, b) => s + b.next, 0));
    this.updateCounts();
    const complete = stats.inFlight === 0 && this.blocks.every((b) => b.next >= targets[b.index]);
    if (complete && !stats.complete) {
      stats.firstCompleteMs = performance.now();
      this.recolorIntensityOnce();
    }
    stats.complete = complete;
  }

  fetchRange(block, from, to) {
    const controller = new AbortController();
    const entry = { block: block.index, from, to, startMs: performance.now(), status: 'pending' };
    stats.log.push(entry);
    block.requests.set(from, { to, controller });
    block.next = Math.max(block.next, to);
    stats.inFlight++;
    fetch(`api/records?block=${block.index}&from=${from}&to=${to}`, { signal: controller.signal })
      .then((response) => {
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        return response.arrayBuffer();
      })
      .then((buffer) => {
        stats.bytesFetched += buffer.byteLength;
        entry.status = 'done';
        if (block.requests.get(from)?.controller !== controller) return;
        block.requests.delete(from);
        block.backoffMs = 0;
        this.addChunk(block, from, decodeRecords(buffer, this.layout, this.centre));
      })
      .catch((error) => {
        entry.status = error.name === 'AbortError' ? 'aborted' : 'failed';
        if (entry.status === 'failed' && block.requests.get(from)?.controller === controller) {
          console.error(`block ${block.index} records ${from}..${to}: ${error.message}`);
          stats.failed++;
          this.dirty = true;  // the status line tells
          block.cutAt(from);
          block.backoffMs = Math.min(kMaxBackoffMs, 2 * block.backoffMs || 250);
          block.retryAt = performance.now() + block.backoffMs;
        }
      })
      .finally(() => {
        entry.endMs = performance.now();
        stats.inFlight--;
        this.schedule();
      });
  }

  addChunk(block, from, data) {
    if (this.color.rgbScale === null && data.rgb) this.color.rgbScale = data.rgb.some((v) => v > 255) ? 255 / 65535 : 1;
    if (data.intensity) for (let k = 0; k < data.count && this.intensitySample.length < 65536; k += 7) this.intensitySample.push(data.intensity[k]);
    block.store(from, data, (records, out) => colorize(records, { ...this.color, block: block.index }, out));
    this.dirty = true;
  }

  // The intensity range from what the first pass brought: 2nd to 98th percentile.
  recolorIntensityOnce() {
    if (this.intensityFixed || this.intensitySample.length === 0) return;
    this.intensityFixed = true;
    const sorted = Float32Array.from(this.intensitySample).sort();
    const low = sorted[Math.floor(sorted.length * 0.02)], high = sorted[Math.floor(sorted.length * 0.98)];
    this.color.intensityRange = [low, high > low ? high : low + 1];
    if (this.color.mode === 'intensity') this.recolor();
  }

  recolor() {
    for (const block of this.blocks) {
      if (!block.cloud) continue;
      colorize(block.records(), { ...this.color, block: block.index }, block.colors);
      block.cloud.geometry.getAttribute('color').needsUpdate = true;
    }
    this.dirty = true;
  }

  updateCounts() {
    let loaded = 0, shown = 0;
    for (const block of this.blocks) {
      const count = block.loaded();
      loaded += count;
      if (block.visible) shown += Math.ceil(block.drawn * block.share);
    }
    stats.loadedPoints = loaded;
    stats.shownPoints = shown;
  }

  // While the camera moves every frame is drawn, each block's prefix cut to the
  // share that keeps frames near kMotionFrameMs; when it stops, everything is
  // drawn again. While data streams in, frames are spaced out to at least four
  // times what a frame costs: a software renderer drawing millions of points
  // would otherwise keep the GPU process busy and stall the uploads of records.
  frame(time) {
    // What a frame costs is what the display shows: the time from one drawn
    // frame to the next tick (the drawing itself runs in the GPU process).
    if (this.renderedLastTick) stats.frameMs = time - this.lastTick;
    // A change since the last tick counts even when slow frames put it long ago.
    const moving = this.changedSinceTick || time - this.lastChange < kMovingMs;
    this.changedSinceTick = false;
    if (moving && this.renderedLastTick && stats.frameMs > 0)
      this.motionShare = Math.min(1, Math.max(0.05, this.motionShare * Math.sqrt(kMotionFrameMs / stats.frameMs)));
    const share = moving && !stats.fullWhileMoving ? this.motionShare : 1;
    if (share !== stats.drawShare) {
      for (const block of this.blocks) block.applyShare(share);
      stats.drawShare = share;
      this.dirty = true;
    }
    const gap = Math.max(kLoadingFrameGapMs, 4 * stats.frameMs);
    const due = moving || stats.inFlight === 0 || time - this.lastRender >= gap;
    const rendering = this.dirty && due;
    if (rendering) {
      const start = performance.now();
      this.renderer.render(this.scene, this.camera);
      this.dirty = false;
      stats.renderCpuMs = performance.now() - start;
      this.updateCounts();
      this.showStatus();
      this.lastRender = time;
    }
    this.renderedLastTick = rendering;
    this.lastTick = time;
    requestAnimationFrame((t) => this.frame(t));
  }

  showStatus() {
    const t = this.controls.target;
    const host = [t.x + this.centre[0] + this.d.origin[0], t.y + this.centre[1] + this.d.origin[1], t.z + this.centre[2] + this.d.origin[2]];
    $('status').textContent =
      `points loaded ${stats.loadedPoints.toLocaleString('en')} / shown ${stats.shownPoints.toLocaleString('en')}` +
      ` (budget ${this.budget.toLocaleString('en')})   blocks ${stats.blocksInView} in view of ${this.blocks.length}` +
      `   requests in flight ${stats.inFlight}${stats.failed ? ` (${stats.failed} failed)` : ''}   frame ${stats.frameMs ? `${stats.frameMs.toFixed(1)} ms` : '-'}` +
      `   centre (${host.map((v) => v.toFixed(3)).join(', ')})${stats.complete ? '   complete' : ''}` +
      (stats.drawShare < 1 ? `   moving: ${(stats.drawShare * 100).toFixed(0)}% drawn` : '');
  }

  // Puts the view's centre on aHost (host coordinates), seen from aDistance
  // along the current direction.
  moveTo(aHost, aDistance) {
    const target = new THREE.Vector3(...aHost.map((v, axis) => v - this.d.origin[axis] - this.centre[axis]));
    const direction = this.camera.position.clone().sub(this.controls.target).normalize();
    this.controls.target.copy(target);
    this.camera.position.copy(target).addScaledVector(direction, aDistance);
    this.controls.update();
  }

  // For the benchmark: turns the view by aDegrees per frame for aFrames frames
  // and returns the frame intervals in milliseconds.
  orbit(aFrames, aDegrees = 2) {
    return new Promise((resolve) => {
      const intervals = [];
      let last = null;
      const step = (time) => {
        if (last !== null) intervals.push(time - last);
        last = time;
        if (intervals.length >= aFrames) return resolve(intervals);
        const offset = this.camera.position.clone().sub(this.controls.target);
        offset.applyAxisAngle(new THREE.Vector3(0, 0, 1), THREE.MathUtils.degToRad(aDegrees));
        this.camera.position.copy(this.controls.target).add(offset);
        this.controls.update();
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
  }
}

async function start() {
  try {
    const response = await fetch('api/file');
    if (!response.ok) throw new Error(`the description of the file could not be loaded (HTTP ${response.status})`);
    const viewer = new TViewer(await response.json());
    stats.orbit = (frames, degrees) => viewer.orbit(frames, degrees);
    stats.moveTo = (host, distance) => viewer.moveTo(host, distance);
    stats.ready = true;
  } catch (error) {
    fail(error.message);
  }
}

start();
