// What the mouse does besides turning the view: a click picks the nearest
// drawn point (its exact stored record comes from the server), the distance
// tool joins picked points, and the faces of the clipping box can be dragged.
import * as THREE from 'three';
import { measurement } from './measure.js';

const kClickPixels = 4;
const kSearchPixels = 8;
const kHandlePixels = 12;

// The drawn point nearest to the screen position (aX, aY) in CSS pixels: of the
// points whose square covers that pixel the nearest to the eye (the one seen),
// else the nearest on screen within kSearchPixels. { block, record, world } or null.
export function nearestDrawnPoint(aViewer, aX, aY) {
  const width = window.innerWidth, height = window.innerHeight;
  const ndcX = (aX / width) * 2 - 1, ndcY = 1 - (aY / height) * 2;
  const perPixelX = 2 / width, perPixelY = 2 / height;
  const half = Math.max(aViewer.shared.pointSize.value / window.devicePixelRatio / 2, 1.5);
  const clip = aViewer.shared.clipOn.value ? new THREE.Box3(aViewer.shared.clipMin.value, aViewer.shared.clipMax.value) : null;
  const camera = aViewer.camera;
  camera.updateMatrixWorld();
  const viewProjection = new THREE.Matrix4().multiplyMatrices(camera.projectionMatrix, camera.matrixWorldInverse);
  const m = new THREE.Matrix4();
  const world = new THREE.Vector3();
  let best = null;
  for (const block of aViewer.blocks) {
    if (block.drawn === 0 || !block.file.visible) continue;
    m.multiplyMatrices(viewProjection, block.group.matrixWorld);
    const e = m.elements;
    for (const chunk of block.chunks) {
      const end = Math.min(chunk.to, block.drawn) - chunk.from;
      const p = chunk.positions;
      for (let i = 0; i < end; ++i) {
        const x = p[3 * i], y = p[3 * i + 1], z = p[3 * i + 2];
        if (x > 1e38) continue;
        const w = e[3] * x + e[7] * y + e[11] * z + e[15];
        if (!(w > 0)) continue;
        const dx = ((e[0] * x + e[4] * y + e[8] * z + e[12]) / w - ndcX) / perPixelX;
        if (Math.abs(dx) > kSearchPixels) continue;
        const dy = ((e[1] * x + e[5] * y + e[9] * z + e[13]) / w - ndcY) / perPixelY;
        if (Math.abs(dy) > kSearchPixels) continue;
        const depth = (e[2] * x + e[6] * y + e[10] * z + e[14]) / w;
        if (depth < -1 || depth > 1) continue;
        if (clip && !clip.containsPoint(world.set(x, y, z).applyMatrix4(block.group.matrixWorld))) continue;
        const covers = Math.abs(dx) <= half && Math.abs(dy) <= half;
        const distance = dx * dx + dy * dy;
        const better = !best || (covers && !best.covers) ||
                       (covers === best.covers && (covers ? depth < best.depth : distance < best.distance));
        if (better) best = { block, record: chunk.from + i, local: [x, y, z], covers, depth, distance };
      }
    }
  }
  if (!best) return null;
  best.world = new THREE.Vector3(...best.local).applyMatrix4(best.block.group.matrixWorld);
  return best;
}

// The stored record of a picked point, exactly as in the file, in the host's frame.
export async function exactPoint(aPick) {
  const { block } = aPick, file = block.file;
  const response = await fetch(`api/records?file=${file.index}&block=${block.index}&from=${aPick.record}&to=${aPick.record + 1}`,
                               { cache: 'no-store' });
  if (!response.ok) throw new Error(response.headers.get('X-Tlx-Error') || `HTTP ${response.status}`);
  const values = new Float32Array(await response.arrayBuffer());
  let next = 3;
  const result = {
    file: file.index, fileName: file.d.file, block: block.index, record: aPick.record,
    host: [0, 1, 2].map((axis) => values[axis] + file.d.origin[axis]),
    intensity: file.layout.hasIntensity ? values[next++] : null,
    rgb: file.layout.hasColor ? [values[next], values[next + 1], values[next + 2]] : null,
  };
  return result;
}

// The clipping box in the world frame, drawn with a handle on each face.
export class TClipBox {
  constructor(aViewer) {
    this.viewer = aViewer;
    this.box = aViewer.worldBox.clone().expandByScalar(aViewer.diagonal * 1e-3);
    const edges = new THREE.BufferGeometry();
    edges.setAttribute('position', new THREE.Float32BufferAttribute(new Float32Array(24 * 3), 3));
    this.edges = new THREE.LineSegments(edges, new THREE.LineBasicMaterial({ color: 0xffcc44, depthTest: false }));
    const handles = new THREE.BufferGeometry();
    handles.setAttribute('position', new THREE.Float32BufferAttribute(new Float32Array(6 * 3), 3));
    this.handles = new THREE.Points(handles, new THREE.PointsMaterial({ color: 0xffcc44, size: 11, sizeAttenuation: false, depthTest: false }));
    for (const object of [this.edges, this.handles]) {
      object.frustumCulled = false;
      object.visible = false;
      aViewer.overlay.add(object);
    }
    this.update();
  }

  setOn(aOn) {
    this.on = aOn;
    this.edges.visible = this.handles.visible = aOn;
    this.apply();
  }

  reset() {
    this.box = this.viewer.worldBox.clone().expandByScalar(this.viewer.diagonal * 1e-3);
    this.update();
    this.apply();
  }

  apply() {
    this.viewer.setClip(this.on, this.box.min, this.box.max);
    this.viewer.recompose();
  }

  // Face k: axis k >> 1, the low side when k is even.
  faceCentre(aFace) {
    const centre = this.box.getCenter(new THREE.Vector3());
    const axis = aFace >> 1;
    centre.setComponent(axis, aFace % 2 === 0 ? this.box.min.getComponent(axis) : this.box.max.getComponent(axis));
    return centre;
  }

  update() {
    const { min: a, max: b } = this.box;
    const c = [[a.x, a.y, a.z], [b.x, a.y, a.z], [b.x, b.y, a.z], [a.x, b.y, a.z],
               [a.x, a.y, b.z], [b.x, a.y, b.z], [b.x, b.y, b.z], [a.x, b.y, b.z]];
    const lines = [[0, 1], [1, 2], [2, 3], [3, 0], [4, 5], [5, 6], [6, 7], [7, 4], [0, 4], [1, 5], [2, 6], [3, 7]];
    const edges = this.edges.geometry.getAttribute('position');
    lines.forEach(([i, j], k) => { edges.setXYZ(2 * k, ...c[i]); edges.setXYZ(2 * k + 1, ...c[j]); });
    edges.needsUpdate = true;
    const handles = this.handles.geometry.getAttribute('position');
    for (let face = 0; face < 6; ++face) handles.setXYZ(face, ...this.faceCentre(face).toArray());
    handles.needsUpdate = true;
  }

  // The face whose handle lies within kHandlePixels of (aX, aY), or -1.
  faceAt(aX, aY) {
    if (!this.on) return -1;
    let best = -1, bestDistance = kHandlePixels;
    for (let face = 0; face < 6; ++face) {
      const s = this.viewer.screenOfWorld(this.faceCentre(face));
      const distance = s ? Math.hypot(s.x - aX, s.y - aY) : Infinity;
      if (distance < bestDistance) { best = face; bestDistance = distance; }
    }
    return best;
  }

  // Moves face aFace by the mouse's movement (aDx, aDy) along the face's normal
  // as it appears on screen.
  drag(aFace, aDx, aDy) {
    const axis = aFace >> 1;
    const from = this.faceCentre(aFace);
    const length = Math.max(this.box.getSize(new THREE.Vector3()).getComponent(axis), this.viewer.diagonal * 0.05);
    const to = from.clone().setComponent(axis, from.getComponent(axis) + length);
    const a = this.viewer.screenOfWorld(from), b = this.viewer.screenOfWorld(to);
    if (!a || !b) return;
    const sx = b.x - a.x, sy = b.y - a.y, pixels = Math.hypot(sx, sy);
    if (pixels < 1) return;
    const moved = ((aDx * sx + aDy * sy) / pixels / pixels) * length;
    const gap = this.viewer.diagonal * 1e-4;
    if (aFace % 2 === 0) this.box.min.setComponent(axis, Math.min(this.box.min.getComponent(axis) + moved, this.box.max.getComponent(axis) - gap));
    else this.box.max.setComponent(axis, Math.max(this.box.max.getComponent(axis) + moved, this.box.min.getComponent(axis) + gap));
    this.update();
    this.apply();
  }
}

// A click picks; in the distance tool a click adds a point; a drag on a handle
// of the clipping box moves its face; Escape clears what was picked.
export class TPointer {
  constructor(aViewer, aClipBox, aShow) {
    Object.assign(this, { viewer: aViewer, clipBox: aClipBox, show: aShow });
    this.measuring = false;
    this.measured = [];  // exact points: { host, world, ... }
    this.picked = null;
    this.setUpOverlay();
    const container = aViewer.canvas.parentElement;
    // In the capture phase, before the orbit controls see the press.
    container.addEventListener('pointerdown', (event) => this.pressed(event), true);
    window.addEventListener('pointermove', (event) => this.moved(event));
    window.addEventListener('pointerup', (event) => this.released(event));
    window.addEventListener('keydown', (event) => { if (event.key === 'Escape') this.clear(); });
  }

  setUpOverlay() {
    const line = new THREE.BufferGeometry();
    this.line = new THREE.Line(line, new THREE.LineBasicMaterial({ color: 0xff66cc, depthTest: false }));
    this.marks = new THREE.Points(new THREE.BufferGeometry(),
                                  new THREE.PointsMaterial({ color: 0xff66cc, size: 9, sizeAttenuation: false, depthTest: false }));
    for (const object of [this.line, this.marks]) {
      object.frustumCulled = false;
      this.viewer.overlay.add(object);
    }
  }

  pressed(aEvent) {
    if (aEvent.button !== 0) return;
    this.press = { x: aEvent.clientX, y: aEvent.clientY, face: this.clipBox.faceAt(aEvent.clientX, aEvent.clientY) };
    if (this.press.face >= 0) this.viewer.controls.enabled = false;
  }

  moved(aEvent) {
    if (!this.press || this.press.face < 0) return;
    this.clipBox.drag(this.press.face, aEvent.clientX - this.press.x, aEvent.clientY - this.press.y);
    this.press.x = aEvent.clientX;
    this.press.y = aEvent.clientY;
    this.press.dragged = true;
  }

  released(aEvent) {
    const press = this.press;
    this.press = null;
    if (!press) return;
    if (press.face >= 0) {
      this.viewer.controls.enabled = true;
      return;
    }
    if (Math.hypot(aEvent.clientX - press.x, aEvent.clientY - press.y) > kClickPixels) return;
    this.clickAt(aEvent.clientX, aEvent.clientY);
  }

  async clickAt(aX, aY) {
    const pick = nearestDrawnPoint(this.viewer, aX, aY);
    if (!pick) {
      this.picked = null;
      this.show();
      return null;
    }
    try {
      const point = { ...(await exactPoint(pick)), world: pick.world };
      if (this.measuring) this.measured.push(point);
      else this.picked = point;
    } catch (error) {
      this.picked = { error: `the point could not be read: ${error.message}` };
    }
    this.redraw();
    return this.picked;
  }

  setMeasuring(aOn) {
    this.measuring = aOn;
    this.picked = null;
    this.redraw();
  }

  clear() {
    this.measured = [];
    this.picked = null;
    this.redraw();
  }

  // The measurement in the host's frame: segment lengths and rises, the total
  // and the height from the first point to the last, along the files' up axis.
  result() {
    return measurement(this.measured.map((p) => p.host), this.viewer.up === 'y' ? 1 : 2);
  }

  redraw() {
    const points = this.measured.map((p) => p.world);
    if (this.picked && this.picked.world) points.push(this.picked.world);
    const replace = (aObject, aPoints) => {
      aObject.geometry.dispose();
      aObject.geometry = new THREE.BufferGeometry();
      aObject.geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(aPoints.flatMap((p) => p.toArray())), 3));
    };
    replace(this.marks, points);
    replace(this.line, this.measured.map((p) => p.world));
    this.line.visible = this.measured.length > 1;
    this.marks.visible = points.length > 0;
    this.viewer.recompose();
    this.show();
  }
}
