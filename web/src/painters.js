// The two ways the page puts points into its picture. Both build the picture
// up over frames (a frame adds records [from, to) of some blocks) and hand the
// screen pass a colour and a depth texture.
//
// TGpuPainter draws with WebGL (three.js points into a render target): what a
// GPU does best. TCpuPainter draws with the page's own loop into a picture in
// memory and uploads it: a software WebGL renderer spends ten times longer on
// every point than that loop does, so there the same frame time holds ten
// times the points.
import * as THREE from 'three';
import { colourPoints, drawPoints, TPicture } from './splat.js';
import { blockColor, kBackground } from './records.js';

const kModeNames = ['rgb', 'intensity', 'height', 'block'];
const kSoftwareRenderers = /SwiftShader|llvmpipe|softpipe|Software Rasterizer|Microsoft Basic Render/i;

// 'cpu' when WebGL draws in software, else 'gpu'; aChoice ('cpu' or 'gpu', from
// the page's address) overrides.
export function paintingFor(aRenderer, aChoice) {
  if (aChoice === 'cpu' || aChoice === 'gpu') return aChoice;
  const gl = aRenderer.getContext();
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const name = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
  return kSoftwareRenderers.test(String(name)) ? 'cpu' : 'gpu';
}

export class TGpuPainter {
  constructor(aViewer) {
    this.viewer = aViewer;
    this.kind = 'gpu';
    this.movingStyle = 'rest';
    const size = aViewer.renderer.getDrawingBufferSize(new THREE.Vector2());
    const depthTexture = new THREE.DepthTexture(size.x, size.y);
    depthTexture.type = THREE.UnsignedIntType;
    this.target = new THREE.WebGLRenderTarget(size.x, size.y, {
      depthTexture, depthBuffer: true, minFilter: THREE.NearestFilter, magFilter: THREE.NearestFilter,
    });
    this.colourTexture = this.target.texture;
    this.depthTexture = depthTexture;
  }

  // Positions, colour and intensity on the GPU, positions again for picking.
  bytesPerPoint(aLayout) { return 24 + (aLayout.hasIntensity ? 4 : 0) + (aLayout.hasColor ? 6 : 0); }

  // The GPU's copy of a chunk's records; once uploaded the page keeps only the positions.
  addChunk(aBlock, aChunk, aDecoded) {
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(aDecoded.positions, 3));
    const release = function release() { this.array = null; };
    if (aDecoded.intensity) geometry.setAttribute('intensity', new THREE.BufferAttribute(aDecoded.intensity, 1).onUpload(release));
    if (aDecoded.rgb) geometry.setAttribute('rgb', new THREE.BufferAttribute(aDecoded.rgb, 3, true).onUpload(release));
    geometry.boundingSphere = aBlock.localSphere.clone();
    const object = new THREE.Points(geometry, aBlock.material);
    object.visible = false;
    object.matrixAutoUpdate = false;
    aBlock.group.add(object);
    aChunk.object = object;
  }

  dropChunk(aBlock, aChunk) {
    aBlock.group.remove(aChunk.object);
    aChunk.object.geometry.dispose();
  }

  resize(aWidth, aHeight) { this.target.setSize(aWidth, aHeight); }

  begin(aFresh) {
    this.points = 0;
    this.viewer.renderer.setRenderTarget(this.target);
    if (aFresh) this.viewer.renderer.clear(true, true, false);
  }

  // Shows records [aFrom, aTo) of the block, hides the others.
  add(aBlock, aFrom, aTo) {
    for (const chunk of aBlock.chunks) {
      const from = Math.max(aFrom, chunk.from), to = Math.min(aTo, chunk.to);
      chunk.object.visible = to > from;
      if (to > from) chunk.object.geometry.setDrawRange(from - chunk.from, to - from);
    }
    this.points += Math.max(0, aTo - aFrom);
  }

  finish() {
    const v = this.viewer;
    if (this.points > 0) v.renderer.render(v.world, v.camera);
    v.renderer.setRenderTarget(null);
  }

  prepareScreen() {}
}

export class TCpuPainter {
  constructor(aViewer) {
    this.viewer = aViewer;
    this.kind = 'cpu';
    // A moving view is drawn with points of one pixel (half the cost of two)
    // and without eye-dome lighting; at rest the picture is drawn again in full.
    this.movingStyle = 'light';
    const size = aViewer.renderer.getDrawingBufferSize(new THREE.Vector2());
    this.resize(size.x, size.y);
    this.viewProjection = new THREE.Matrix4();
    this.blockMatrix = new THREE.Matrix4();
    this.matrix = new Float64Array(16);
  }

  // Positions for drawing and picking, colour and intensity, and the packed
  // colours of the current mode.
  bytesPerPoint(aLayout) { return 16 + (aLayout.hasIntensity ? 4 : 0) + (aLayout.hasColor ? 6 : 0); }

  addChunk(aBlock, aChunk, aDecoded) {
    aChunk.intensity = aDecoded.intensity;
    aChunk.rgb = aDecoded.rgb;
    aChunk.colours = null;
    aChunk.scheme = null;
  }

  dropChunk() {}

  resize(aWidth, aHeight) {
    this.picture = new TPicture(aWidth, aHeight, kBackground);
    for (const texture of [this.colourTexture, this.depthTexture]) if (texture) texture.dispose();
    this.colourTexture = new THREE.DataTexture(this.picture.bytes, aWidth, aHeight, THREE.RGBAFormat, THREE.UnsignedByteType);
    this.depthTexture = new THREE.DataTexture(this.picture.depth, aWidth, aHeight, THREE.RedFormat, THREE.FloatType);
    for (const texture of [this.colourTexture, this.depthTexture]) texture.needsUpdate = true;
    this.depthStale = false;
  }

  begin(aFresh, aStyle) {
    const v = this.viewer;
    this.points = 0;
    this.fresh = aFresh;
    if (aFresh) this.picture.clear();
    v.camera.updateMatrixWorld();
    this.viewProjection.multiplyMatrices(v.camera.projectionMatrix, v.camera.matrixWorldInverse);
    this.size = aStyle === 'light' ? 1 : v.shared.pointSize.value;
    this.clip = v.shared.clipOn.value ? new THREE.Box3(v.shared.clipMin.value, v.shared.clipMax.value) : null;
  }

  // Draws records [aFrom, aTo) of the block.
  add(aBlock, aFrom, aTo) {
    if (aTo <= aFrom) return;
    const world = aBlock.group.matrixWorld;
    const m = this.matrix;
    const e = this.blockMatrix.multiplyMatrices(this.viewProjection, world).elements;
    for (let k = 0; k < 16; ++k) m[k] = e[k];
    // A block wholly inside the clipping box needs no test of its points.
    const clip = this.clip && !this.clip.containsBox(aBlock.worldBox)
      ? { matrix: world.elements, min: this.clip.min.toArray(), max: this.clip.max.toArray() } : null;
    for (const chunk of aBlock.chunks) {
      const from = Math.max(aFrom, chunk.from), to = Math.min(aTo, chunk.to);
      if (to <= from) continue;
      drawPoints(this.picture, chunk.positions, this.coloursOf(aBlock, chunk), from - chunk.from, to - chunk.from, m, this.size, clip);
    }
    this.points += aTo - aFrom;
  }

  // The chunk's colours in the current mode, made again when the mode or what
  // it depends on changed.
  coloursOf(aBlock, aChunk) {
    const scheme = this.schemeOf(aBlock);
    if (aChunk.scheme !== scheme.key) {
      aChunk.colours = colourPoints(aChunk, aChunk.to - aChunk.from, scheme, aChunk.colours);
      aChunk.scheme = scheme.key;
    }
    return aChunk.colours;
  }

  // What a block's colours depend on, as the point shader reads it from its uniforms.
  schemeOf(aBlock) {
    const u = aBlock.material.uniforms;
    let mode = kModeNames[u.mode.value];
    if ((mode === 'rgb' && !u.hasColor.value) || (mode === 'intensity' && !u.hasIntensity.value)) mode = 'height';
    const e = aBlock.group.matrixWorld.elements;
    const scheme = {
      mode, rgbFactor: u.rgbFactor.value, intensityRange: u.intensityRange.value.toArray(),
      heightRange: u.heightRange.value.toArray(), heightRow: [e[2], e[6], e[10], e[14]],
      blockColour: blockColor(aBlock.file.index, aBlock.index),
    };
    const depends = mode === 'rgb' ? [scheme.rgbFactor] : mode === 'intensity' ? scheme.intensityRange
      : mode === 'height' ? [...scheme.heightRange, ...scheme.heightRow] : [];
    scheme.key = `${mode} ${depends.join(' ')}`;
    return scheme;
  }

  finish() {
    if (this.points === 0 && !this.fresh) return;
    this.colourTexture.needsUpdate = true;
    this.depthStale = true;
  }

  // Before the screen pass: the depth goes up only when eye-dome lighting reads it.
  prepareScreen(aEdl) {
    if (!aEdl || !this.depthStale) return;
    this.depthTexture.needsUpdate = true;
    this.depthStale = false;
  }
}
