// The files and blocks of the scene as the page holds them. A block's records
// arrive in chunks (one per request), each kept as the painter wants it (for
// WebGL its own point object of three.js, so that no buffer is ever regrown or
// uploaded twice); the chunks of a block share one material, whose uniforms
// say how to colour them.
import * as THREE from 'three';
import { contiguousEnd } from './cache.js';
import { blockColor, layoutOf } from './records.js';
import { pointFragmentShader, pointVertexShader } from './shaders.js';

// One file of the scene. aShared: the uniforms every point material shares
// (mode, height range, point size, clip box), by reference; aPainter: what
// draws the points (it says what a chunk holds). A tile of a catalog comes
// without its blocks (lazy): the viewer asks for them once the tile's box is in
// view, and a tile that vanished or changed since (fault) is not drawn.
export class TFileView {
  constructor(aDescription, aShared, aPainter) {
    this.painter = aPainter;
    this.d = aDescription;
    this.index = aDescription.index;
    this.layout = layoutOf(aDescription.cloud_type);
    this.visible = true;
    this.lazy = !aDescription.blocks;
    this.table = this.lazy ? 'unknown' : 'known';  // then 'asked', 'known' or 'failed'
    this.fault = null;
    this.retryAt = 0;
    this.backoffMs = 0;
    this.worldBox = new THREE.Box3();
    this.rgbMax = 0;
    this.intensitySample = [];
    this.intensityFixed = false;
    this.uniforms = {
      ...aShared,
      hasColor: { value: this.layout.hasColor },
      hasIntensity: { value: this.layout.hasIntensity },
      rgbFactor: { value: 65535 / 255 },
      intensityRange: { value: new THREE.Vector2(0, 1) },
    };
    this.blocks = this.lazy ? [] : this.blocksOf(aDescription);
    this.bytesPerPoint = aPainter.bytesPerPoint(this.layout);
  }

  blocksOf(aDescription) { return aDescription.blocks.map((entry, k) => new TBlockView(this, k, entry)); }

  // The description of the opened file, with its blocks; the new blocks.
  setTable(aDescription) {
    this.d = aDescription;
    this.blocks = this.blocksOf(aDescription);
    this.table = 'known';
    return this.blocks;
  }

  // The file's box in the world frame, after the scene root's turn (aRootMatrix).
  place(aRootMatrix) {
    const low = new THREE.Vector3(...this.d.offset);
    this.worldBox.set(low, low.clone().add(new THREE.Vector3(...this.d.extent))).applyMatrix4(aRootMatrix);
  }

  // Whether its points may be drawn.
  shown() { return this.visible && this.fault === null; }

  // Stored colours up to 255 are 8-bit values, else 16-bit; a larger value seen
  // later turns the whole file to 16 bits.
  noteColors(aMax) {
    if (aMax <= this.rgbMax) return false;
    this.rgbMax = aMax;
    this.uniforms.rgbFactor.value = aMax > 255 ? 1 : 65535 / 255;
    return true;
  }

  // The intensity range from what the first pass brought: 2nd to 98th percentile.
  noteIntensities(aSample) {
    for (let k = 0; k < aSample.length && this.intensitySample.length < 65536; ++k) this.intensitySample.push(aSample[k]);
  }

  fixIntensityRange() {
    if (this.intensityFixed || this.intensitySample.length === 0) return false;
    this.intensityFixed = true;
    const sorted = Float32Array.from(this.intensitySample).sort();
    const low = sorted[Math.floor(sorted.length * 0.02)], high = sorted[Math.floor(sorted.length * 0.98)];
    this.uniforms.intensityRange.value.set(low, high > low ? high : low + 1);
    return true;
  }
}

export class TBlockView {
  constructor(aFile, aIndex, aEntry) {
    const [points, x, y, z, dx, dy, dz, depth] = aEntry;
    Object.assign(this, { file: aFile, index: aIndex, points, depth });
    this.start = [x, y, z];
    this.dim = [dx, dy, dz];
    this.centre = [x + dx / 2, y + dy / 2, z + dz / 2];
    this.chunks = [];          // { from, to, bytes, object, positions } in record order
    this.requests = new Map(); // id -> { from, to }
    this.target = 0;           // records the view wants
    this.drawn = 0;            // records in the picture being built
    this.lastUsed = 0;
    this.retryAt = 0;
    this.backoffMs = 0;
    this.damage = null;        // the first fault found, when damaged
    this.group = new THREE.Group();
    const offset = aFile.d.offset;
    this.group.position.set(offset[0] + this.centre[0], offset[1] + this.centre[1], offset[2] + this.centre[2]);
    this.localSphere = new THREE.Sphere(new THREE.Vector3(), Math.hypot(dx, dy, dz) / 2);
    this.material = new THREE.ShaderMaterial({
      uniforms: { ...aFile.uniforms, blockColor: { value: new THREE.Color(...blockColor(aFile.index, aIndex).map((v) => v / 255)) } },
      vertexShader: pointVertexShader,
      fragmentShader: pointFragmentShader,
    });
    this.worldBox = new THREE.Box3();
    this.worldSphere = new THREE.Sphere();
  }

  // The box in the world frame, after the scene root's turn (aRootMatrix).
  place(aRootMatrix) {
    const local = new THREE.Box3(new THREE.Vector3(-this.dim[0] / 2, -this.dim[1] / 2, -this.dim[2] / 2),
                                 new THREE.Vector3(this.dim[0] / 2, this.dim[1] / 2, this.dim[2] / 2));
    this.group.updateMatrix();
    this.worldBox.copy(local).applyMatrix4(new THREE.Matrix4().multiplyMatrices(aRootMatrix, this.group.matrix));
    this.worldBox.getBoundingSphere(this.worldSphere);
  }

  held() { return contiguousEnd(this.chunks); }
  heldRecords() { return this.chunks.reduce((s, c) => s + c.to - c.from, 0); }
  heldBytes() { return this.chunks.reduce((s, c) => s + c.bytes, 0); }
  covered() {
    const ranges = this.chunks.map(({ from, to }) => ({ from, to }));
    for (const request of this.requests.values()) ranges.push(request);
    return ranges;
  }
  // What the picture shows of this block: the wanted prefix, as far as held.
  wanted() { return this.file.shown() ? Math.min(this.held(), this.target) : 0; }

  // The positions stay for picking, whatever the painter keeps besides.
  addChunk(aFrom, aDecoded) {
    const chunk = { from: aFrom, to: aFrom + aDecoded.count, bytes: aDecoded.count * this.file.bytesPerPoint,
                    positions: aDecoded.positions };
    this.file.painter.addChunk(this, chunk, aDecoded);
    const at = this.chunks.findIndex((c) => c.from > aFrom);
    this.chunks.splice(at < 0 ? this.chunks.length : at, 0, chunk);
    return chunk;
  }

  dropTail(aCount) {
    for (const chunk of this.chunks.splice(this.chunks.length - aCount, aCount)) this.file.painter.dropChunk(this, chunk);
  }
}
