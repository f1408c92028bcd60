// The viewer: one scene of every served file at its true place, filled by block
// prefixes in proportion to each block's size on screen.
//
// Frames are built up: every frame draws at most what the frame pacer allows
// (so that the display keeps its beat and input is never held up), into a
// picture (colour and depth) that the next frames add to until every wanted
// point is in it; a moving camera starts a new picture each frame from the
// front of every block's prefix, which is a uniform sample. The picture goes to
// the screen through one pass that adds eye-dome lighting when it is on. The
// painter that draws the points is WebGL's, or the page's own when WebGL is a
// software renderer (see painters.js).
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { evictions } from './cache.js';
import { nextRequests, planTargets, tilesToAsk } from './lod.js';
import { TFramePacer } from './pacer.js';
import { paintingFor, TCpuPainter, TGpuPainter } from './painters.js';
import { TFileView } from './blocks.js';
import { backgroundColor, kModes, screenFragmentShader, screenVertexShader } from './shaders.js';
import { uprightRotation, viewOf } from './views.js';

// Point colours are the scan's own values: shown as stored, not colour-managed.
THREE.ColorManagement.enabled = false;

// Chromium runs 6 requests to one server at once and queues the rest, which
// keeps the connections busy while the page is slow to ask for more.
const kMaxInFlight = 10;
// Block tables of tiles asked at once: each opens a tile on the server.
const kMaxTablesInFlight = 4;
const kMaxBackoffMs = 8000;
const kMovingMs = 120;
const kFov = 50;

export class TViewer {
  // aScene: the server's description of every file; aStats: what the tests
  // and the benchmark read (updated in place); aPainting: 'cpu' or 'gpu' to
  // choose the painter, else it follows the renderer.
  constructor(aScene, aStats, aContainer, aPainting) {
    this.scene = aScene;
    this.stats = aStats;
    this.budget = aScene.budget;
    this.maxRecords = aScene.max_records_per_request;
    this.shared = {
      mode: { value: kModes.height },
      heightRange: { value: new THREE.Vector2(0, 1) },
      pointSize: { value: 2 * window.devicePixelRatio },
      clipOn: { value: false },
      clipMin: { value: new THREE.Vector3() },
      clipMax: { value: new THREE.Vector3() },
    };
    this.setUpRenderer(aContainer, aPainting);
    this.files = aScene.files.map((d) => new TFileView(d, this.shared, this.painter));
    this.blocks = this.files.flatMap((f) => f.blocks);
    this.hasColor = this.files.some((f) => f.layout.hasColor);
    this.hasIntensity = this.files.some((f) => f.layout.hasIntensity);
    this.shared.mode.value = this.hasColor ? kModes.rgb : this.hasIntensity ? kModes.intensity : kModes.height;
    this.setUpScreen();
    // Frames of a moving view keep two beats of the display; while the view
    // rests a frame WebGL draws may take three, so that the picture fills
    // sooner. The page's painter works on the main thread: its frames keep
    // two beats, so that input waits no longer for them.
    this.motionPacer = new TFramePacer({ slowMs: 34 });
    this.restPacer = new TFramePacer(this.painter.kind === 'cpu' ? { slowMs: 34 } : { slowMs: 51, fastMs: 34 });
    this.nextId = 1;
    this.pending = new Map();
    this.tablesInFlight = 0;
    this.tilesWaiting = 0;  // tiles in view whose blocks are not known yet
    this.planCount = 0;
    this.lastChange = -Infinity;
    this.invalid = true;
    this.composeAgain = true;
    this.serverState = 'running';
    this.listeners = [];
    this.setUpScene();
    this.setUpWorker();
    this.setView('home');
    requestAnimationFrame((t) => this.frame(t));
    this.schedule();
  }

  // ------------------------------------------------------------------ set-up

  setUpRenderer(aContainer, aPainting) {
    this.renderer = new THREE.WebGLRenderer({ antialias: false, preserveDrawingBuffer: true, powerPreference: 'high-performance' });
    this.renderer.autoClear = false;
    this.renderer.setPixelRatio(window.devicePixelRatio);
    this.renderer.setSize(window.innerWidth, window.innerHeight);
    this.renderer.setClearColor(new THREE.Color(...backgroundColor), 1);
    this.renderer.outputColorSpace = THREE.LinearSRGBColorSpace;
    aContainer.appendChild(this.renderer.domElement);
    this.canvas = this.renderer.domElement;
    this.painter = paintingFor(this.renderer, aPainting) === 'cpu' ? new TCpuPainter(this) : new TGpuPainter(this);
    this.stats.painter = this.painter.kind;
    window.addEventListener('resize', () => this.resize());
  }

  setUpScreen() {
    const size = this.renderer.getDrawingBufferSize(new THREE.Vector2());
    this.screenUniforms = {
      tColor: { value: this.painter.colourTexture }, tDepth: { value: this.painter.depthTexture },
      texel: { value: new THREE.Vector2(1 / size.x, 1 / size.y) }, cameraNear: { value: 0.1 }, cameraFar: { value: 1000 },
      orthographic: { value: false }, edlOn: { value: false }, edlStrength: { value: 1 },
    };
    // Eye-dome lighting as chosen; edlOn says whether a frame uses it.
    this.edl = !this.hasColor;
    this.screen = new THREE.Scene();
    this.screen.add(new THREE.Mesh(new THREE.PlaneGeometry(2, 2), new THREE.ShaderMaterial({
      uniforms: this.screenUniforms, vertexShader: screenVertexShader, fragmentShader: screenFragmentShader,
      depthTest: false, depthWrite: false,
    })));
    this.screenCamera = new THREE.OrthographicCamera(-1, 1, 1, -1, 0, 1);
  }

  setUpScene() {
    this.world = new THREE.Scene();
    this.root = new THREE.Group();
    this.world.add(this.root);
    for (const block of this.blocks) this.root.add(block.group);
    // What is drawn over the picture: outlines, the clipping box, measurements.
    this.overlay = new THREE.Scene();
    this.overlayRoot = new THREE.Group();
    this.overlay.add(this.overlayRoot);
    this.perspective = new THREE.PerspectiveCamera(kFov, window.innerWidth / window.innerHeight, 0.1, 1000);
    this.orthographic = new THREE.OrthographicCamera(-1, 1, 1, -1, 0.1, 1000);
    for (const camera of [this.perspective, this.orthographic]) camera.up.set(0, 0, 1);
    this.camera = this.perspective;
    this.controls = new OrbitControls(this.camera, this.canvas);
    this.controls.screenSpacePanning = true;
    this.controls.addEventListener('change', () => this.cameraMoved());
    this.frustum = new THREE.Frustum();
    this.setUpAxis('z');
  }

  setUpWorker() {
    this.worker = new Worker('worker.js', { type: 'module' });
    this.worker.onmessage = ({ data }) => this.answered(data);
    this.worker.onerror = (event) => this.emit('error', `the decoding worker failed: ${event.message}`);
  }

  on(aListener) { this.listeners.push(aListener); }
  emit(aWhat, aDetail) { for (const listener of this.listeners) listener(aWhat, aDetail); }

  // ------------------------------------------------------------------ the world

  // Turns the scene so that aUp ('z' or 'y') of the files is the world's up.
  setUpAxis(aUp) {
    this.up = aUp;
    for (const group of [this.root, this.overlayRoot]) {
      group.rotation.copy(uprightRotation(aUp));
      group.updateMatrixWorld(true);
    }
    this.worldBox = new THREE.Box3();
    for (const block of this.blocks) {
      block.place(this.root.matrixWorld);
      if (block.points > 0) this.worldBox.union(block.worldBox);
    }
    // A tile counts by its box, known before its blocks are.
    for (const file of this.files) {
      file.place(this.root.matrixWorld);
      if (file.lazy && file.d.points > 0) this.worldBox.union(file.worldBox);
    }
    if (this.worldBox.isEmpty()) this.worldBox.set(new THREE.Vector3(-0.5, -0.5, -0.5), new THREE.Vector3(0.5, 0.5, 0.5));
    this.shared.heightRange.value.set(this.worldBox.min.z, this.worldBox.max.z);
    this.diagonal = Math.max(this.worldBox.getSize(new THREE.Vector3()).length(), 1e-3);
    this.emit('axis', aUp);
    this.invalidate();
  }

  setView(aName) {
    const view = viewOf(aName, this.worldBox, kFov);
    this.useCamera(view.orthographic ? this.orthographic : this.perspective);
    this.camera.position.copy(view.position);
    this.controls.target.copy(view.target);
    if (view.orthographic) {
      this.orthoHalfHeight = view.radius * 1.2;  // room for the panel above
      this.orthographic.zoom = 1;
      this.fitOrthographic();
    }
    this.controls.update();
    this.viewName = aName;
    this.cameraMoved();
  }

  useCamera(aCamera) {
    if (this.camera === aCamera) return;
    this.camera = aCamera;
    this.controls.object = aCamera;
    this.screenUniforms.orthographic.value = aCamera.isOrthographicCamera;
  }

  fitOrthographic() {
    const aspect = window.innerWidth / window.innerHeight, h = this.orthoHalfHeight || this.diagonal / 2;
    Object.assign(this.orthographic, { left: -h * aspect, right: h * aspect, top: h, bottom: -h });
    this.orthographic.updateProjectionMatrix();
  }

  resize() {
    this.perspective.aspect = window.innerWidth / window.innerHeight;
    this.perspective.updateProjectionMatrix();
    this.fitOrthographic();
    this.renderer.setSize(window.innerWidth, window.innerHeight);
    const size = this.renderer.getDrawingBufferSize(new THREE.Vector2());
    this.painter.resize(size.x, size.y);
    this.screenUniforms.tColor.value = this.painter.colourTexture;
    this.screenUniforms.tDepth.value = this.painter.depthTexture;
    this.screenUniforms.texel.value.set(1 / size.x, 1 / size.y);
    this.cameraMoved();
  }

  cameraMoved() {
    this.stats.complete = false;
    this.fitDepthRange();
    this.lastChange = performance.now();
    this.invalidate();
    this.schedule();
    // The view comes to rest without a further event: plan once more then.
    clearTimeout(this.restTimer);
    this.restTimer = setTimeout(() => this.schedule(), kMovingMs + 10);
    this.emit('camera');
  }

  // The picture must be drawn again from nothing (a new view, colours, size).
  invalidate() {
    this.invalid = true;
    this.stats.complete = false;
  }

  // Near and far planes follow the distance to the target, so that a close look
  // at a few centimetres of a scan of kilometres is neither clipped nor striped.
  fitDepthRange() {
    const distance = this.camera.position.distanceTo(this.controls.target);
    const near = this.camera.isOrthographicCamera ? 0 : Math.max(this.diagonal * 1e-7, distance / 1000);
    const far = distance + 2 * this.diagonal;
    if (near !== this.camera.near || far !== this.camera.far) {
      this.camera.near = near;
      this.camera.far = far;
      this.camera.updateProjectionMatrix();
    }
  }

  moving(aNow = performance.now()) { return aNow - this.lastChange < kMovingMs; }

  // ------------------------------------------------------------------ what to load

  // Each block's weight for the current view: its projected size in pixels
  // squared, 0 when it is out of view, clipped away or its file is hidden.
  weigh() {
    this.camera.updateMatrixWorld();
    this.frustum.setFromProjectionMatrix(new THREE.Matrix4().multiplyMatrices(this.camera.projectionMatrix, this.camera.matrixWorldInverse));
    const height = window.innerHeight;
    const ortho = this.camera.isOrthographicCamera;
    const pixelsPerUnitAtOne = ortho ? height * this.camera.zoom / (this.camera.top - this.camera.bottom)
                                     : height / (2 * Math.tan(THREE.MathUtils.degToRad(this.camera.fov) / 2));
    const clip = this.shared.clipOn.value ? new THREE.Box3(this.shared.clipMin.value, this.shared.clipMax.value) : null;
    this.askTables(clip);
    let inView = 0;
    const weights = this.blocks.map((block) => {
      const seen = block.file.shown() && block.points > 0 && this.frustum.intersectsBox(block.worldBox) &&
                   (!clip || clip.intersectsBox(block.worldBox));
      if (!seen) return { points: block.points, weight: 0 };
      inView++;
      const distance = ortho ? 1 : Math.max(block.worldSphere.center.distanceTo(this.camera.position) - block.worldSphere.radius,
                                            this.camera.near);
      const pixels = Math.min(block.worldSphere.radius * pixelsPerUnitAtOne / distance, 4 * height);
      return { points: block.points, weight: Math.max(1e-6, pixels * pixels) };
    });
    this.stats.blocksInView = inView;
    return weights;
  }

  // Asks for the blocks of the tiles in view that have none yet, nearest first.
  askTables(aClip) {
    const now = performance.now();
    const lazy = this.files.filter((file) => file.lazy);
    const { ask, waiting, soonest } = tilesToAsk(lazy.map((file) => ({
      inView: file.shown() && file.d.points > 0 && this.frustum.intersectsBox(file.worldBox) &&
              (!aClip || aClip.intersectsBox(file.worldBox)),
      known: file.table === 'known' || file.table === 'failed', asked: file.table === 'asked', retryAt: file.retryAt,
      distance: file.worldBox.distanceToPoint(this.camera.position),
    })), now, this.serverState === 'running' ? kMaxTablesInFlight - this.tablesInFlight : 0);
    this.tilesWaiting = waiting + this.tablesInFlight;
    if (soonest < Infinity && !this.tableRetryTimer)
      this.tableRetryTimer = setTimeout(() => { this.tableRetryTimer = null; this.schedule(); }, soonest - now);
    for (const k of ask) this.fetchTable(lazy[k]);
  }

  async fetchTable(aFile) {
    aFile.table = 'asked';
    this.tablesInFlight++;
    this.stats.tablesAsked.push(aFile.index);
    try {
      const response = await fetch(`api/file?file=${aFile.index}`, { cache: 'no-store' });
      if (response.ok) this.addBlocks(aFile, await response.json());
      else this.tableRefused(aFile, response);
    } catch (error) {
      aFile.table = 'unknown';
      this.serverLost();
    } finally {
      this.tablesInFlight--;
      this.schedule();
    }
  }

  addBlocks(aFile, aDescription) {
    for (const block of aFile.setTable(aDescription)) {
      this.root.add(block.group);
      block.place(this.root.matrixWorld);
      this.blocks.push(block);
    }
    this.serverAlive();
    this.emit('blocks', aFile);
  }

  tableRefused(aFile, aResponse) {
    const reason = aResponse.headers.get('X-Tlx-Error') || `HTTP ${aResponse.status}`;
    if (aResponse.status === 409) return this.fileFailed(aFile, aResponse.headers.get('X-Tlx-File-Fault') || reason);
    aFile.table = 'unknown';
    if (aResponse.status === 403) return this.serverReplaced();
    this.stats.failed++;
    this.stats.failures.push({ file: aFile.index, block: null, status: aResponse.status, reason });
    aFile.backoffMs = Math.min(kMaxBackoffMs, 2 * aFile.backoffMs || 250);
    aFile.retryAt = performance.now() + aFile.backoffMs;
  }

  // The server found the file vanished or changed since it was described: it
  // is drawn no more, and said so once.
  fileFailed(aFile, aReason) {
    if (aFile.fault !== null) return;
    aFile.fault = aReason;
    aFile.table = 'failed';
    this.stats.failedFiles.push({ file: aFile.index, fault: aReason });
    this.invalidate();
    this.emit('damage', aFile);
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    queueMicrotask(() => { this.scheduled = false; this.plan(); });
  }

  plan() {
    const now = performance.now();
    this.planCount++;
    const { targets, prefix, order } = planTargets(this.weigh(), this.budget);
    this.blocks.forEach((block, k) => {
      if (targets[k] < block.target && block.drawn > targets[k]) this.invalidate();
      block.target = targets[k];
      if (targets[k] > 0) block.lastUsed = this.planCount;
      // A range that the view no longer wants at all is given up.
      for (const [id, request] of block.requests) if (request.from >= block.target) this.cancel(block, id);
    });
    this.evict();
    if (this.serverState === 'running') this.request(order, targets, prefix, now);
    this.updateCounts();
  }

  request(aOrder, aTargets, aPrefix, aNow) {
    const ready = aOrder.filter((k) => this.blocks[k].retryAt <= aNow);
    const waiting = aOrder.filter((k) => this.blocks[k].retryAt > aNow);
    if (waiting.length > 0 && !this.retryTimer) {
      const soonest = waiting.reduce((m, k) => Math.min(m, this.blocks[k].retryAt), Infinity);
      this.retryTimer = setTimeout(() => { this.retryTimer = null; this.schedule(); }, soonest - aNow);
    }
    const covered = this.blocks.map((block) => block.covered());
    const requests = nextRequests(ready, aTargets, covered, aPrefix, this.maxRecords, kMaxInFlight - this.pending.size,
                                  { coarseOnly: this.moving(aNow) });
    for (const r of requests) this.fetchRange(this.blocks[r.block], r.from, r.to);
  }

  // The cache's byte budget: room for twice the points the budget draws.
  cacheBudget() {
    const widest = Math.max(...this.files.map((f) => f.bytesPerPoint), 1);
    return Math.max(64 << 20, 2 * this.budget * widest);
  }

  evict() {
    const budget = this.cacheBudget();
    this.stats.cacheBudget = budget;
    const view = this.blocks.map((b) => ({ chunks: b.chunks, lastUsed: b.lastUsed, keep: b.target }));
    for (const { block, drop } of evictions(view, budget)) {
      this.blocks[block].dropTail(drop);
      this.stats.evictedChunks += drop;
    }
  }

  fetchRange(aBlock, aFrom, aTo) {
    const id = this.nextId++;
    const file = aBlock.file;
    const entry = { file: file.index, block: aBlock.index, from: aFrom, to: aTo, startMs: performance.now(), status: 'pending', bytes: 0 };
    this.stats.log.push(entry);
    aBlock.requests.set(id, { from: aFrom, to: aTo });
    this.pending.set(id, { block: aBlock, from: aFrom, entry });
    this.stats.complete = false;
    this.worker.postMessage({
      type: 'fetch', id, url: `api/records?file=${file.index}&block=${aBlock.index}&from=${aFrom}&to=${aTo}`,
      layout: file.layout, extent: file.d.extent, from: aFrom,
      block: { index: aBlock.index, start: aBlock.start, dim: aBlock.dim, centre: aBlock.centre, damaged: aBlock.damage !== null },
    });
    this.updateCounts();
    this.emit('request', entry);
  }

  cancel(aBlock, aId) {
    aBlock.requests.delete(aId);
    const pending = this.pending.get(aId);
    if (pending) pending.entry.status = 'aborted';
    this.pending.delete(aId);
    this.worker.postMessage({ type: 'abort', id: aId });
    this.stats.aborted++;
  }

  answered(aMessage) {
    const pending = this.pending.get(aMessage.id);
    if (!pending) return;  // cancelled meanwhile
    this.pending.delete(aMessage.id);
    const { block, from, entry } = pending;
    block.requests.delete(aMessage.id);
    entry.endMs = performance.now();
    entry.status = aMessage.type;
    if (aMessage.type === 'done') this.arrived(block, from, aMessage, entry);
    else if (aMessage.type === 'failed') this.failed(block, aMessage);
    this.updateCounts();
    this.schedule();
  }

  arrived(aBlock, aFrom, aDecoded, aEntry) {
    aEntry.bytes = aDecoded.bytes;
    this.stats.bytesFetched += aDecoded.bytes;
    aBlock.backoffMs = 0;
    const file = aBlock.file;
    if (file.noteColors(aDecoded.rgbMax)) this.invalidate();
    file.noteIntensities(aDecoded.sample);
    const fault = aDecoded.fault || aDecoded.serverFault;
    if (fault && aBlock.damage === null) {
      aBlock.damage = fault;
      this.stats.damaged.push({ file: file.index, block: aBlock.index, fault });
      this.emit('damage', aBlock);
    }
    aBlock.addChunk(aFrom, aDecoded);
    this.stats.hiddenPoints += aDecoded.hidden;
    this.serverAlive();
  }

  failed(aBlock, aMessage) {
    if (aMessage.network) return this.serverLost();
    if (aMessage.status === 409) return this.fileFailed(aBlock.file, aMessage.reason);
    this.stats.failed++;
    this.stats.failures.push({ file: aBlock.file.index, block: aBlock.index, status: aMessage.status, reason: aMessage.reason });
    console.error(`file ${aBlock.file.index} block ${aBlock.index}: ${aMessage.reason}`);
    if (aMessage.status === 403) return this.serverReplaced();
    aBlock.backoffMs = Math.min(kMaxBackoffMs, 2 * aBlock.backoffMs || 250);
    aBlock.retryAt = performance.now() + aBlock.backoffMs;
  }

  // ------------------------------------------------------------------ the server's state

  serverAlive() {
    if (this.serverState === 'running') return;
    this.serverState = 'running';
    for (const block of this.blocks) block.retryAt = 0;
    for (const file of this.files) file.retryAt = 0;
    this.emit('server', 'running');
    this.schedule();
  }

  serverLost() {
    if (this.serverState === 'stopped' || this.serverState === 'replaced') return;
    this.serverState = 'stopped';
    for (const block of this.blocks) for (const id of [...block.requests.keys()]) this.cancel(block, id);
    this.emit('server', 'stopped');
  }

  serverReplaced() {
    this.serverState = 'replaced';
    this.emit('server', 'replaced');
  }

  // ------------------------------------------------------------------ counts

  updateCounts() {
    let held = 0, wanted = 0, target = 0, bytes = 0;
    for (const block of this.blocks) {
      held += block.heldRecords();
      bytes += block.heldBytes();
      wanted += block.wanted();
      target += block.target;
    }
    Object.assign(this.stats, { heldPoints: held, wantedPoints: wanted, targetPoints: target, cacheBytes: bytes,
                                inFlight: this.pending.size, budget: this.budget });
    this.stats.maxHeld = Math.max(this.stats.maxHeld, held);
  }

  loadedEverything() {
    return this.pending.size === 0 && this.tilesWaiting === 0 &&
      this.blocks.every((b) => !b.file.shown() || b.held() >= b.target);
  }

  // ------------------------------------------------------------------ frames

  frame(aTime) {
    requestAnimationFrame((t) => this.frame(t));
    if (this.lastDrawnPoints !== undefined) {
      const interval = aTime - this.lastFrameTime;
      this.stats.frameMs = interval;
      this.lastPacer.record(interval, this.lastDrawnPoints);
      if (this.lastDrawnPoints > 0 && this.stats.firstPictureMs === null) this.stats.firstPictureMs = performance.now();
      this.lastDrawnPoints = undefined;
    }
    const drawn = this.draw();
    if (drawn !== null) {
      this.lastDrawnPoints = drawn;
      this.lastFrameTime = aTime;
    }
    this.wasMoving = this.moving();
    this.noteCompletion();
    this.emit('frame', aTime);
  }

  // Draws the next part of the picture and puts it on screen; the number of
  // points drawn, or null when nothing had to be drawn.
  draw() {
    // A painter may draw a moving view in a lighter style than a resting one;
    // a picture of one style is not continued in the other.
    const style = this.moving() ? this.painter.movingStyle : 'rest';
    if (style !== this.pictureStyle) {
      this.invalid = true;
      this.pictureStyle = style;
    }
    let remaining = 0;
    for (const block of this.blocks) {
      const wanted = block.wanted();
      if (wanted < block.drawn) this.invalid = true;
      remaining += Math.max(0, wanted - block.drawn);
    }
    if (this.invalid) {
      for (const block of this.blocks) block.drawn = 0;
      remaining = this.blocks.reduce((s, b) => s + b.wanted(), 0);
    }
    if (remaining === 0 && !this.invalid && !this.composeAgain) return null;
    const pacer = this.pacerNow();
    this.lastPacer = pacer;
    const share = Math.min(1, pacer.points / Math.max(1, remaining));
    let points = 0;
    const started = performance.now();
    this.painter.begin(this.invalid, style);
    for (const block of this.blocks) {
      const wanted = block.wanted();
      const to = block.drawn + Math.ceil(Math.max(0, wanted - block.drawn) * share);
      this.painter.add(block, block.drawn, to);
      points += to - block.drawn;
      block.drawn = to;
    }
    this.painter.finish();
    // The main thread's time for the points (what the page's painter draws, or
    // what three.js hands to WebGL) and for the whole frame.
    const painted = performance.now();
    this.screenUniforms.edlOn.value = this.edl && style === 'rest';
    this.painter.prepareScreen(this.screenUniforms.edlOn.value);
    this.screenUniforms.cameraNear.value = this.camera.near;
    this.screenUniforms.cameraFar.value = this.camera.far;
    this.renderer.render(this.screen, this.screenCamera);
    this.renderer.render(this.overlay, this.camera);
    this.invalid = false;
    this.composeAgain = false;
    this.stats.drawnPoints = this.blocks.reduce((s, b) => s + b.drawn, 0);
    this.stats.drawShare = share;
    this.stats.allowance = pacer.points;
    this.stats.paintMs = painted - started;
    this.stats.drawMs = performance.now() - started;
    return points;
  }

  // A view that starts to move draws about what a quicker frame at rest drew.
  pacerNow() {
    if (!this.moving()) return this.restPacer;
    if (!this.wasMoving) this.motionPacer.points = Math.min(this.motionPacer.points, 0.6 * this.restPacer.points);
    return this.motionPacer;
  }

  noteCompletion() {
    const settled = !this.moving() && this.loadedEverything() && !this.invalid && !this.composeAgain &&
                    !this.scheduled && this.blocks.every((b) => b.drawn >= b.wanted());
    if (settled && !this.stats.complete) {
      for (const file of this.files) if (file.fixIntensityRange() && this.shared.mode.value === kModes.intensity) this.invalidate();
      if (this.stats.fullBudgetMs === null && !this.invalid) this.stats.fullBudgetMs = performance.now();
    }
    this.stats.complete = settled && !this.invalid;
    this.stats.moving = this.moving();
  }

  // Something drawn over the picture changed (outlines, measurement, EDL).
  recompose() {
    this.composeAgain = true;
    this.stats.complete = false;
  }

  // Where a world position appears, in CSS pixels from the top left; null
  // behind the camera.
  screenOfWorld(aWorld) {
    this.camera.updateMatrixWorld();
    const p = aWorld.clone().applyMatrix4(this.camera.matrixWorldInverse);
    if (this.camera.isPerspectiveCamera && p.z >= 0) return null;
    p.applyMatrix4(this.camera.projectionMatrix);
    return { x: (p.x + 1) / 2 * window.innerWidth, y: (1 - p.y) / 2 * window.innerHeight };
  }

  // The world position of a point given in host coordinates (the scene's frame
  // is the host's, moved to the scene's origin, then turned upright).
  worldOfHost(aHost) {
    const origin = this.scene.origin;
    return new THREE.Vector3(aHost[0] - origin[0], aHost[1] - origin[1], aHost[2] - origin[2]).applyMatrix4(this.root.matrixWorld);
  }

  hostOfWorld(aWorld) {
    const scene = aWorld.clone().applyMatrix4(this.root.matrixWorld.clone().invert());
    return [scene.x + this.scene.origin[0], scene.y + this.scene.origin[1], scene.z + this.scene.origin[2]];
  }

  // ------------------------------------------------------------------ settings

  setColorMode(aMode) { this.shared.mode.value = kModes[aMode]; this.invalidate(); }
  setPointSize(aPixels) { this.shared.pointSize.value = aPixels * window.devicePixelRatio; this.invalidate(); }
  setEdl(aOn, aStrength) {
    this.edl = aOn;
    this.screenUniforms.edlStrength.value = aStrength;
    this.recompose();
  }
  setBudget(aPoints) { this.budget = aPoints; this.schedule(); }
  setFileVisible(aIndex, aVisible) {
    this.files[aIndex].visible = aVisible;
    this.invalidate();
    this.schedule();
  }
  setClip(aOn, aMin, aMax) {
    this.shared.clipOn.value = aOn;
    if (aMin) this.shared.clipMin.value.copy(aMin);
    if (aMax) this.shared.clipMax.value.copy(aMax);
    this.invalidate();
    this.schedule();
  }
}
