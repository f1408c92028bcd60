// The page's controls and texts: the panel, the list of files, the status line
// (rebuilt from the viewer's state at every frame, so that it is true at every
// moment), the server's state, damaged blocks, picks and measurements.
import * as THREE from 'three';
import { formatLength } from './measure.js';

const $ = (id) => document.getElementById(id);
const count = (n, one, many = `${one}s`) => `${n.toLocaleString('en')} ${n === 1 ? one : many}`;
const megabytes = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;
const kBudgets = [100000, 250000, 500000, 1000000, 2000000, 4000000, 8000000, 16000000, 32000000];

export function titleOf(aScene) {
  const files = aScene.files;
  const blocks = files.reduce((s, f) => s + f.block_count, 0);
  const low = [0, 1, 2].map((a) => Math.min(...files.map((f) => f.min[a])));
  const high = [0, 1, 2].map((a) => Math.max(...files.map((f) => f.max[a])));
  const box = aScene.points > 0 ? `, host box (${low.map((v) => v.toFixed(2)).join(', ')}) .. (${high.map((v) => v.toFixed(2)).join(', ')})` : '';
  const what = `${count(aScene.points, 'point')} in ${count(blocks, 'block')}${box}`;
  return files.length === 1 ? `${files[0].file}: ${what}` : `${count(files.length, 'file')}: ${what}`;
}

export class TPanel {
  constructor(aViewer, aPointer, aClipBox, aWatch, aStats) {
    Object.assign(this, { viewer: aViewer, pointer: aPointer, clipBox: aClipBox, watch: aWatch, stats: aStats });
    this.labels = [];
    this.setUpControls();
    this.setUpFiles();
    this.showNotice();
    aViewer.on((what) => {
      if (what === 'frame') this.everyFrame();
      else if (what === 'damage') this.showNotice();
      else if (what === 'blocks' && $('boxes').checked) this.showOutlines();
      else if (what === 'server') this.showServer();
    });
  }

  setUpControls() {
    const v = this.viewer;
    $('title').textContent = titleOf(v.scene);
    const color = $('color');
    for (const option of color.options)
      option.disabled = (option.value === 'rgb' && !v.hasColor) || (option.value === 'intensity' && !v.hasIntensity);
    color.value = Object.keys({ rgb: 0, intensity: 1, height: 2, block: 3 })[v.shared.mode.value];
    color.addEventListener('change', () => v.setColorMode(color.value));
    $('size').addEventListener('input', () => v.setPointSize(Number($('size').value)));
    const edl = () => v.setEdl($('edl').checked, Number($('edl-strength').value));
    $('edl').checked = v.edl;
    $('edl').addEventListener('change', edl);
    $('edl-strength').addEventListener('input', edl);
    this.setUpBudget();
    const up = $('up');
    up.value = v.up;
    up.addEventListener('change', () => this.setUp(up.value));
    for (const name of ['home', 'top', 'front', 'side']) $(`view-${name}`).addEventListener('click', () => v.setView(name));
    $('clip').addEventListener('change', () => this.clipBox.setOn($('clip').checked));
    $('clip-reset').addEventListener('click', () => this.clipBox.reset());
    $('measure').addEventListener('click', () => {
      this.pointer.setMeasuring(!this.pointer.measuring);
      $('measure').classList.toggle('on', this.pointer.measuring);
    });
    this.outlines = this.makeOutlines();
    $('boxes').addEventListener('change', () => this.showOutlines());
    $('retry').addEventListener('click', () => this.watch.retryNow());
  }

  setUpBudget() {
    const budgets = [...new Set([...kBudgets, this.viewer.budget])].sort((a, b) => a - b);
    const slider = $('budget');
    slider.max = String(budgets.length - 1);
    slider.value = String(budgets.indexOf(this.viewer.budget));
    const show = () => { $('budget-value').textContent = budgets[Number(slider.value)].toLocaleString('en'); };
    show();
    slider.addEventListener('input', () => { show(); this.viewer.setBudget(budgets[Number(slider.value)]); });
  }

  // The up axis is part of the page's address, so that a reload or a shared
  // link keeps a Y-up scan upright.
  setUp(aUp) {
    this.viewer.setUpAxis(aUp);
    this.viewer.setView(this.viewer.viewName === 'top' ? 'top' : 'home');
    const params = new URLSearchParams(location.hash.slice(1));
    if (aUp === 'z') params.delete('up'); else params.set('up', aUp);
    const hash = params.toString();
    history.replaceState(null, '', hash ? `#${hash}` : location.pathname + location.search);
    this.clipBox.reset();
    this.showOutlines();
  }

  setUpFiles() {
    const list = $('files');
    const files = this.viewer.files;
    list.hidden = files.length < 2;
    list.replaceChildren(...files.map((file) => {
      const label = document.createElement('label');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = true;
      box.dataset.file = String(file.index);
      box.addEventListener('change', () => this.viewer.setFileVisible(file.index, box.checked));
      label.append(box, ` ${file.d.file} (${count(file.d.points, 'point')})`);
      return label;
    }));
  }

  // Block outlines in the scene's frame; a damaged block's in red, always shown.
  makeOutlines() {
    const group = new THREE.Group();
    this.viewer.overlayRoot.add(group);
    return group;
  }

  showOutlines() {
    const v = this.viewer;
    this.outlines.clear();
    const all = $('boxes').checked;
    // [low corner, size] in the scene's frame.
    const ofBlock = (b) => [[0, 1, 2].map((k) => b.group.position.getComponent(k) - b.dim[k] / 2), b.dim];
    const ofFile = (f) => [f.d.offset, f.d.extent];
    const sets = [[v.blocks.filter((b) => all && b.damage === null && b.points > 0).map(ofBlock), 0x8888aa],
                  [[...v.blocks.filter((b) => b.damage !== null).map(ofBlock),
                    ...v.files.filter((f) => f.fault !== null).map(ofFile)], 0xff4040]];
    for (const [boxes, color] of sets) {
      if (boxes.length === 0) continue;
      const corners = [];
      for (const [low, size] of boxes) {
        const a = low, b = [0, 1, 2].map((k) => low[k] + size[k]);
        const p = [[a[0], a[1], a[2]], [b[0], a[1], a[2]], [b[0], b[1], a[2]], [a[0], b[1], a[2]],
                   [a[0], a[1], b[2]], [b[0], a[1], b[2]], [b[0], b[1], b[2]], [a[0], b[1], b[2]]];
        for (const [i, j] of [[0, 1], [1, 2], [2, 3], [3, 0], [4, 5], [5, 6], [6, 7], [7, 4], [0, 4], [1, 5], [2, 6], [3, 7]])
          corners.push(...p[i], ...p[j]);
      }
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute('position', new THREE.Float32BufferAttribute(corners, 3));
      const lines = new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color, transparent: true, opacity: 0.6, depthTest: false }));
      lines.frustumCulled = false;
      this.outlines.add(lines);
    }
    v.recompose();
  }

  showNotice() {
    const v = this.viewer;
    const lines = [];
    if (v.scene.points === 0) lines.push(v.files.length === 1 ? 'this file holds no points' : 'these files hold no points');
    else for (const file of v.files) if (file.d.points === 0) lines.push(`${file.d.file} holds no points`);
    const damaged = v.blocks.filter((b) => b.damage !== null);
    if (damaged.length > 0) {
      lines.push(`${count(damaged.length, 'damaged block')}: their stray points are not drawn (tlx verify tells more)`);
      for (const block of damaged.slice(0, 5)) lines.push(`  ${block.file.d.file}: ${block.damage}`);
    }
    const failed = v.files.filter((f) => f.fault !== null);
    if (failed.length > 0) {
      lines.push(`${count(failed.length, 'file')} not shown: vanished or changed since ${failed.length === 1 ? 'it was' : 'they were'} described`);
      for (const file of failed.slice(0, 5)) lines.push(`  ${file.fault}`);
    }
    $('notice').textContent = lines.join('\n');
    $('notice').hidden = lines.length === 0;
    this.stats.notice = lines.join('\n');
    if (damaged.length > 0 || failed.length > 0) this.showOutlines();
  }

  showServer() {
    const state = this.viewer.serverState;
    this.stats.server = state;
    $('banner').hidden = state === 'running';
    $('retry').hidden = state !== 'stopped';
  }

  serverText() {
    const state = this.viewer.serverState;
    if (state === 'replaced')
      return 'This address is no longer served: tlx view was started again. Open the address it printed.';
    if (state !== 'stopped') return '';
    const due = this.watch.nextAt;
    const wait = due === null ? 'asking it now' : `asking again in ${Math.max(0, Math.ceil((due - performance.now()) / 1000))} s`;
    return `The server has stopped: tlx view is no longer running. Start it again; ${wait}.`;
  }

  // While the view moves the status line is rewritten four times a second, not
  // every frame: laying out and painting text costs a software renderer about
  // as much as drawing the points.
  everyFrame() {
    const now = performance.now();
    if (!this.stats.moving || now - (this.statusAt || 0) >= 250) {
      const status = this.statusText();
      if (status !== this.lastStatus) { $('status').textContent = status; this.lastStatus = status; }
      this.statusAt = now;
    }
    const server = this.serverText();
    if (server !== this.lastServer) { $('banner-text').textContent = server; this.lastServer = server; }
    this.showInfo();
    this.placeLabels();
  }

  statusText() {
    const v = this.viewer, s = this.stats;
    const t = v.hostOfWorld(v.controls.target);
    const state = v.serverState !== 'running' ? 'server stopped' : s.complete ? 'complete'
      : s.moving ? `moving: ${count(s.drawnPoints, 'point')} drawn` : s.inFlight > 0 ? 'loading' : 'drawing';
    const failed = s.failed ? ` (${s.failed} failed: ${s.failures[s.failures.length - 1].reason})` : '';
    return `points drawn ${s.drawnPoints.toLocaleString('en')} of ${s.wantedPoints.toLocaleString('en')} held for this view` +
      ` (budget ${v.budget.toLocaleString('en')})   cache ${megabytes(s.cacheBytes)} of ${megabytes(s.cacheBudget)}` +
      `   blocks ${s.blocksInView} in view of ${v.blocks.length}${this.tilesText()}   requests in flight ${s.inFlight}${failed}` +
      `   fetched ${megabytes(s.bytesFetched)}   frame ${s.frameMs ? `${s.frameMs.toFixed(1)} ms` : '-'}` +
      `   centre (${t.map((x) => x.toFixed(3)).join(', ')})   ${state}`;
  }

  // For a catalog: how many of its tiles the page knows the blocks of.
  tilesText() {
    const lazy = this.viewer.files.filter((f) => f.lazy);
    if (lazy.length === 0) return '';
    return `   tiles opened ${lazy.filter((f) => f.table === 'known').length} of ${lazy.length}`;
  }

  showInfo() {
    const lines = [];
    const p = this.pointer;
    // Stored values are single precision: seven digits say all they hold.
    const value = (v) => String(Number(v.toPrecision(7)));
    const describe = (point) => {
      const parts = [`(${point.host.map((x) => x.toFixed(3)).join(', ')})`];
      if (point.intensity !== null) parts.push(`intensity ${value(point.intensity)}`);
      if (point.rgb !== null) parts.push(`colour ${point.rgb.map(value).join(' ')}`);
      return `${parts.join('  ')}   ${point.fileName} block ${point.block} point ${point.record}`;
    };
    if (p.picked && p.picked.error) lines.push(p.picked.error);
    else if (p.picked) lines.push(`point ${describe(p.picked)}`);
    if (p.measuring || p.measured.length > 0) {
      const m = p.result();
      p.measured.forEach((point, k) => lines.push(`${k + 1}: ${describe(point)}`));
      m.segments.forEach((segment, k) =>
        lines.push(`${k + 1} to ${k + 2}: ${formatLength(segment.length)}  (height ${formatLength(segment.rise)})`));
      if (m.segments.length > 0) lines.push(`total ${formatLength(m.total)}   height difference ${formatLength(m.rise)}`);
      else lines.push('distance: click points to measure between them; Escape clears');
      this.stats.measurement = { ...m, points: p.measured.length };
    } else {
      this.stats.measurement = null;
    }
    this.stats.pick = p.picked;
    const text = lines.join('\n');
    if (text !== this.lastInfo) {
      $('info').textContent = text;
      $('info').hidden = text === '';
      this.lastInfo = text;
    }
  }

  // Each segment's length next to its middle.
  placeLabels() {
    const p = this.pointer, v = this.viewer;
    const m = p.measured.length > 1 ? p.result() : { segments: [] };
    const container = $('labels');
    while (this.labels.length < m.segments.length) {
      const label = document.createElement('div');
      label.className = 'label';
      container.append(label);
      this.labels.push(label);
    }
    this.labels.forEach((label, k) => {
      const segment = m.segments[k];
      label.hidden = !segment;
      if (!segment) return;
      const middle = p.measured[k].world.clone().add(p.measured[k + 1].world).multiplyScalar(0.5);
      const at = v.screenOfWorld(middle);
      label.hidden = !at;
      if (!at) return;
      label.style.left = `${at.x}px`;
      label.style.top = `${at.y}px`;
      label.textContent = formatLength(segment.length);
    });
  }
}
