// Where a frame's time goes when Chromium draws points with WebGL 2 (SwiftShader
// here): one canvas of the benchmark's size, a cloud of points that covers the
// middle of it as the demo scene does, and each piece of a frame timed alone
// (each drawn, then one pixel read back, which waits for the drawing):
// vertex work per point (points off screen), fragment work per point size,
// attribute formats, draw calls, the screen pass with and without eye-dome
// lighting, clearing, and the page's point shader against leaner ones; then the
// page's own painter (points drawn on the CPU, the picture uploaded).
//   node bench/view_gl_profile.mjs --web web [--points 1000000] [--repeat 7] [--only NAME]
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, parseArguments } from '../tests/view/viewHarness.mjs';

const options = parseArguments(process.argv.slice(2));
const here = path.dirname(fileURLToPath(import.meta.url));
const points = Number(options.points || 1000000);
const repeat = Number(options.repeat || 7);
const kWidth = 1280, kHeight = 800;
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
const { pointVertexShader, pointFragmentShader, screenFragmentShader } = await import(path.join(here, '..', 'web', 'src', 'shaders.js'));

// Runs in the page: builds every case, times it, returns the figures.
async function profileInPage({ points, repeat, only, shaders }) {
  const canvas = document.createElement('canvas');
  canvas.width = innerWidth;
  canvas.height = innerHeight;
  document.body.appendChild(canvas);
  const gl = canvas.getContext('webgl2', { antialias: false, preserveDrawingBuffer: true });
  const pixel = new Uint8Array(4);
  const wait = () => gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);

  function program(aVertex, aFragment) {
    const p = gl.createProgram();
    for (const [type, text] of [[gl.VERTEX_SHADER, aVertex], [gl.FRAGMENT_SHADER, aFragment]]) {
      const s = gl.createShader(type);
      gl.shaderSource(s, text);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s) + text);
      gl.attachShader(p, s);
    }
    gl.linkProgram(p);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p));
    return p;
  }

  // The page's shaders as three.js would compile them (GLSL 3 with its names).
  const threeVertex = `#version 300 es
    precision highp float; precision highp int;
    #define attribute in
    #define varying out
    uniform mat4 modelMatrix, modelViewMatrix, projectionMatrix;
    in vec3 position;
    ${shaders.vertex}`;
  const threeFragment = `#version 300 es
    precision highp float; precision highp int;
    #define varying in
    out highp vec4 pc_fragColor;
    #define gl_FragColor pc_fragColor
    ${shaders.fragment}`;
  const screenVertex = `#version 300 es
    in vec2 corner; out vec2 vUv;
    void main() { vUv = corner * 0.5 + 0.5; gl_Position = vec4(corner, 0.0, 1.0); }`;
  const screenFragment = `#version 300 es
    precision highp float; precision highp int;
    #define varying in
    #define texture2D texture
    out highp vec4 pc_fragColor;
    #define gl_FragColor pc_fragColor
    ${shaders.screen}`;
  // Positions as uint16 within the block's box, colour as normalised uint8.
  const leanVertex = `#version 300 es
    precision highp float;
    in vec3 position; in vec4 rgb;
    uniform mat4 modelViewProjection; uniform float pointSize;
    out vec3 vColor;
    void main() { vColor = rgb.rgb; gl_Position = modelViewProjection * vec4(position, 1.0); gl_PointSize = pointSize; }`;
  const leanFragment = `#version 300 es
    precision mediump float; in vec3 vColor; out vec4 colour;
    void main() { colour = vec4(vColor, 1.0); }`;
  const flatFragment = `#version 300 es
    precision mediump float; out vec4 colour;
    void main() { colour = vec4(0.5, 0.7, 0.3, 1.0); }`;
  const bareVertex = `#version 300 es
    precision highp float; in vec3 position; uniform mat4 modelViewProjection; uniform float pointSize;
    void main() { gl_Position = modelViewProjection * vec4(position, 1.0); gl_PointSize = pointSize; }`;

  // A tilted square of ground with some height, seen from above at an angle:
  // its middle covers about 60 % of the canvas.
  const cloud = { x: new Float32Array(points), y: new Float32Array(points), z: new Float32Array(points) };
  let seed = 12345;
  const random = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 4294967296);
  for (let k = 0; k < points; ++k) {
    cloud.x[k] = random() * 2 - 1;
    cloud.y[k] = random() * 2 - 1;
    cloud.z[k] = random() * 0.1;
  }
  function perspective(aOffscreen) {
    // Camera at (0, -2.2, 1.6) looking at the origin, 50 degrees, the canvas's aspect.
    const f = 1 / Math.tan(25 * Math.PI / 180), aspect = canvas.width / canvas.height, near = 0.1, far = 10;
    const eye = [0, -2.2, 1.6], len = Math.hypot(...eye);
    const back = eye.map((v) => v / len);               // z axis of the camera
    const right = [1, 0, 0];
    const up = [back[1] * right[2] - back[2] * right[1], back[2] * right[0] - back[0] * right[2], back[0] * right[1] - back[1] * right[0]];
    const view = [right[0], up[0], back[0], 0, right[1], up[1], back[1], 0, right[2], up[2], back[2], 0,
                  -(right[0] * eye[0] + right[1] * eye[1] + right[2] * eye[2]), -(up[0] * eye[0] + up[1] * eye[1] + up[2] * eye[2]),
                  -(back[0] * eye[0] + back[1] * eye[1] + back[2] * eye[2]), 1];
    const projection = [f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), -1, 0, 0, 2 * far * near / (near - far), 0];
    const m = new Float32Array(16);
    for (let c = 0; c < 4; ++c) for (let r = 0; r < 4; ++r) {
      let s = 0;
      for (let k = 0; k < 4; ++k) s += projection[k * 4 + r] * view[c * 4 + k];
      m[c * 4 + r] = s;
    }
    if (aOffscreen) m[12] += 1000 * m[15];  // everything far to the right of the view
    return m;
  }

  function buffer(aData) {
    const b = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, b);
    gl.bufferData(gl.ARRAY_BUFFER, aData, gl.STATIC_DRAW);
    return b;
  }
  // The page's format: float32 XYZ, uint16 RGB, float32 intensity, each its own buffer.
  const floatPositions = new Float32Array(points * 3);
  const rgb16 = new Uint16Array(points * 3);
  const intensity = new Float32Array(points);
  // Quantised: uint16 XYZ + uint16 intensity + uint8 RGBA interleaved (12 bytes).
  const packed = new ArrayBuffer(points * 12);
  const packedU16 = new Uint16Array(packed), packedU8 = new Uint8Array(packed);
  for (let k = 0; k < points; ++k) {
    floatPositions[3 * k] = cloud.x[k]; floatPositions[3 * k + 1] = cloud.y[k]; floatPositions[3 * k + 2] = cloud.z[k];
    const r = random(), g = random(), b = random();
    rgb16[3 * k] = r * 255; rgb16[3 * k + 1] = g * 255; rgb16[3 * k + 2] = b * 255;
    intensity[k] = random() * 1000;
    packedU16[6 * k] = (cloud.x[k] + 1) / 2 * 65535;
    packedU16[6 * k + 1] = (cloud.y[k] + 1) / 2 * 65535;
    packedU16[6 * k + 2] = cloud.z[k] / 0.1 * 65535;
    packedU16[6 * k + 3] = intensity[k];
    packedU8[12 * k + 8] = r * 255; packedU8[12 * k + 9] = g * 255; packedU8[12 * k + 10] = b * 255; packedU8[12 * k + 11] = 255;
  }
  const buffers = { position: buffer(floatPositions), rgb: buffer(rgb16), intensity: buffer(intensity), packed: buffer(packed) };
  // The quantised positions' box, as a matrix applied before the view.
  const unpack = new Float32Array([2 / 65535, 0, 0, 0, 0, 2 / 65535, 0, 0, 0, 0, 0.1 / 65535, 0, -1, -1, 0, 1]);
  const multiply = (a, b) => {
    const m = new Float32Array(16);
    for (let c = 0; c < 4; ++c) for (let r = 0; r < 4; ++r) {
      let s = 0;
      for (let k = 0; k < 4; ++k) s += a[k * 4 + r] * b[c * 4 + k];
      m[c * 4 + r] = s;
    }
    return m;
  };

  // The picture the page draws into: colour and a depth texture, as three.js makes them.
  const colourTexture = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, colourTexture);
  gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA8, canvas.width, canvas.height);
  const depthTexture = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, depthTexture);
  gl.texStorage2D(gl.TEXTURE_2D, 1, gl.DEPTH_COMPONENT24, canvas.width, canvas.height);
  for (const t of [colourTexture, depthTexture]) {
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
  }
  const picture = gl.createFramebuffer();
  gl.bindFramebuffer(gl.FRAMEBUFFER, picture);
  gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, colourTexture, 0);
  gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.DEPTH_ATTACHMENT, gl.TEXTURE_2D, depthTexture, 0);
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  const corners = buffer(new Float32Array([-1, -1, 3, -1, -1, 3]));

  const programs = {
    page: program(threeVertex, threeFragment),
    lean: program(leanVertex, leanFragment),
    bare: program(bareVertex, flatFragment),
    screen: program(screenVertex, screenFragment),
  };

  function attribute(aProgram, aName, aBuffer, aSize, aType, aNormalised, aStride, aOffset) {
    const at = gl.getAttribLocation(aProgram, aName);
    if (at < 0) return;
    gl.bindBuffer(gl.ARRAY_BUFFER, aBuffer);
    gl.enableVertexAttribArray(at);
    gl.vertexAttribPointer(at, aSize, aType, aNormalised, aStride, aOffset);
  }

  // Binds program aName with aFormat ('float': the page's three buffers,
  // 'packed': one interleaved buffer) and the uniforms it needs. Each program
  // and format has one vertex array, made once, as three.js keeps them (a new
  // one makes ANGLE convert the 16-bit attributes of the whole buffer again).
  const vertexArrays = new Map();
  function bindAttributes(aProgram, aFormat) {
    if (aFormat === 'float') {
      attribute(aProgram, 'position', buffers.position, 3, gl.FLOAT, false, 0, 0);
      attribute(aProgram, 'rgb', buffers.rgb, 3, gl.UNSIGNED_SHORT, true, 0, 0);
      attribute(aProgram, 'intensity', buffers.intensity, 1, gl.FLOAT, false, 0, 0);
    } else {
      attribute(aProgram, 'position', buffers.packed, 3, gl.UNSIGNED_SHORT, false, 12, 0);
      attribute(aProgram, 'intensity', buffers.packed, 1, gl.UNSIGNED_SHORT, false, 12, 6);
      attribute(aProgram, 'rgb', buffers.packed, 4, gl.UNSIGNED_BYTE, true, 12, 8);
    }
  }
  function usePoints(aName, aFormat, { size = 2, offscreen = false } = {}) {
    const p = programs[aName];
    gl.useProgram(p);
    const key = `${aName} ${aFormat}`;
    const known = vertexArrays.has(key);
    if (!known) vertexArrays.set(key, gl.createVertexArray());
    gl.bindVertexArray(vertexArrays.get(key));
    if (!known) bindAttributes(p, aFormat);
    const viewProjection = perspective(offscreen);
    const matrix = aFormat === 'float' ? viewProjection : multiply(viewProjection, unpack);
    const u = (name) => gl.getUniformLocation(p, name);
    const identity = new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]);
    if (aName === 'page') {
      gl.uniformMatrix4fv(u('modelMatrix'), false, identity);
      gl.uniformMatrix4fv(u('modelViewMatrix'), false, identity);
      gl.uniformMatrix4fv(u('projectionMatrix'), false, matrix);
      gl.uniform1i(u('mode'), 0);
      gl.uniform1i(u('hasColor'), 1);
      gl.uniform1i(u('hasIntensity'), 1);
      gl.uniform1f(u('rgbFactor'), 65535 / 255);
      gl.uniform2f(u('intensityRange'), 0, 1000);
      gl.uniform2f(u('heightRange'), 0, 0.1);
      gl.uniform3f(u('blockColor'), 0.5, 0.5, 0.5);
      gl.uniform1i(u('clipOn'), 0);
    } else {
      gl.uniformMatrix4fv(u('modelViewProjection'), false, matrix);
    }
    gl.uniform1f(u('pointSize'), size);
  }

  function time(aDraw) {
    aDraw(); wait(); aDraw(); wait();
    const times = [];
    for (let r = 0; r < repeat; ++r) {
      const started = performance.now();
      aDraw();
      wait();
      times.push(performance.now() - started);
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  }

  const clearPicture = () => {
    gl.bindFramebuffer(gl.FRAMEBUFFER, picture);
    gl.viewport(0, 0, canvas.width, canvas.height);
    gl.clearColor(0.07, 0.07, 0.1, 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
  };
  const drawPoints = (aCount, aCalls = 1) => {
    const per = Math.ceil(aCount / aCalls);
    for (let from = 0; from < aCount; from += per) gl.drawArrays(gl.POINTS, from, Math.min(per, aCount - from));
  };
  function screenPass(aEdl) {
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.disable(gl.DEPTH_TEST);
    const p = programs.screen;
    gl.useProgram(p);
    const vao = gl.createVertexArray();
    gl.bindVertexArray(vao);
    attribute(p, 'corner', corners, 2, gl.FLOAT, false, 0, 0);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, colourTexture);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, depthTexture);
    const u = (name) => gl.getUniformLocation(p, name);
    gl.uniform1i(u('tColor'), 0);
    gl.uniform1i(u('tDepth'), 1);
    gl.uniform2f(u('texel'), 1 / canvas.width, 1 / canvas.height);
    gl.uniform1f(u('cameraNear'), 0.1);
    gl.uniform1f(u('cameraFar'), 10);
    gl.uniform1i(u('orthographic'), 0);
    gl.uniform1i(u('edlOn'), aEdl ? 1 : 0);
    gl.uniform1f(u('edlStrength'), 1);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
  }

  const cases = [];
  const add = (aName, aPoints, aRun) => { if (!only || aName.includes(only)) cases.push({ name: aName, points: aPoints, run: aRun }); };
  const pointsCase = (aName, aProgram, aFormat, aSettings = {}) => {
    const { size = 2, offscreen = false, depth = true, calls = 1, count = points } = aSettings;
    add(aName, count, () => {
      clearPicture();
      if (depth) gl.enable(gl.DEPTH_TEST); else gl.disable(gl.DEPTH_TEST);
      usePoints(aProgram, aFormat, { size, offscreen });
      drawPoints(count, calls);
    });
  };
  add('clear the picture', 0, clearPicture);
  pointsCase('page shader, float attributes, size 2', 'page', 'float');
  // On the picture the case before left (points over the middle of it).
  add('screen pass, copy', 0, () => screenPass(false));
  add('screen pass, eye-dome lighting', 0, () => screenPass(true));
  pointsCase('page shader, float attributes, size 1', 'page', 'float', { size: 1 });
  pointsCase('page shader, float attributes, off screen', 'page', 'float', { offscreen: true });
  pointsCase('page shader, packed attributes, size 2', 'page', 'packed');
  pointsCase('lean shader, float attributes, size 2', 'lean', 'float');
  pointsCase('lean shader, packed attributes, size 2', 'lean', 'packed');
  pointsCase('lean shader, packed attributes, size 1', 'lean', 'packed', { size: 1 });
  pointsCase('lean shader, packed attributes, off screen', 'lean', 'packed', { offscreen: true });
  pointsCase('lean shader, packed attributes, size 1, no depth test', 'lean', 'packed', { size: 1, depth: false });
  pointsCase('lean shader, packed attributes, size 1, 64 draws', 'lean', 'packed', { size: 1, calls: 64 });
  pointsCase('lean shader, packed attributes, size 1, 1024 draws', 'lean', 'packed', { size: 1, calls: 1024 });
  pointsCase('lean shader, packed attributes, size 3', 'lean', 'packed', { size: 3 });
  pointsCase('bare shader, packed attributes, size 1', 'bare', 'packed', { size: 1 });
  pointsCase('bare shader, packed attributes, off screen', 'bare', 'packed', { offscreen: true });
  // A prefix of a buffer: what a frame that draws part of every block asks.
  pointsCase('lean shader, packed, size 1, a quarter', 'lean', 'packed', { size: 1, count: Math.floor(points / 4) });
  pointsCase('page shader, float attributes, size 1, a quarter', 'page', 'float', { size: 1, count: Math.floor(points / 4) });
  pointsCase('bare shader, float attributes, size 1, a quarter', 'bare', 'float', { size: 1, count: Math.floor(points / 4) });
  pointsCase('bare shader, float attributes, size 1', 'bare', 'float', { size: 1 });

  // A picture made on the CPU, sent to the GPU as a texture.
  const upload = new Uint8Array(canvas.width * canvas.height * 4);
  add('upload a picture of the canvas size', 0, () => {
    gl.bindTexture(gl.TEXTURE_2D, colourTexture);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, canvas.width, canvas.height, gl.RGBA, gl.UNSIGNED_BYTE, upload);
    screenPass(false);
  });

  // The page's own painter (splat.js, loaded into this page as tlxSplat): points
  // projected on the CPU into a colour and depth picture, then uploaded.
  const painter = window.tlxSplat;
  const splatPicture = new painter.TPicture(canvas.width, canvas.height, [18, 18, 26]);
  const colours = new Uint32Array(points);
  for (let k = 0; k < points; ++k) colours[k] = painter.packColour(rgb16[3 * k], rgb16[3 * k + 1], rgb16[3 * k + 2]);
  const cpuMatrix = Float64Array.from(perspective(false));
  function splat(aCount, aSize = 1) {
    splatPicture.clear();
    painter.drawPoints(splatPicture, floatPositions, colours, 0, aCount, cpuMatrix, aSize, null);
  }
  add('CPU: the page\'s painter, 1-pixel points', points, () => splat(points));
  add('CPU: the page\'s painter, 2-pixel points', points, () => splat(points, 2));
  const splatBytes = splatPicture.bytes;
  add('CPU points, picture uploaded and put on screen', points, () => {
    splat(points);
    gl.bindTexture(gl.TEXTURE_2D, colourTexture);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, canvas.width, canvas.height, gl.RGBA, gl.UNSIGNED_BYTE, splatBytes);
    screenPass(false);
  });

  const results = [];
  for (const c of cases) {
    const ms = time(c.run);
    results.push({ name: c.name, ms, nsPerPoint: c.points > 0 ? ms * 1e6 / c.points : null });
  }
  // Frames as the display shows them: the interval between animation frames
  // that each do one piece of work, 60 frames each.
  const frames = async (aName, aWork) => {
    const intervals = [];
    await new Promise((resolve) => {
      let last = null;
      const step = (t) => {
        if (last !== null) intervals.push(t - last);
        last = t;
        if (intervals.length >= 60) return resolve();
        aWork();
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    intervals.sort((a, b) => a - b);
    results.push({ name: `frames: ${aName}`, ms: intervals[30], p95: intervals[57], nsPerPoint: null });
  };
  if (!only || 'frames'.includes(only)) {
    await frames('screen pass only', () => screenPass(false));
    for (const count of [250000, 500000, 1000000].filter((c) => c <= points)) {
      await frames(`${count} CPU points`, () => {
        splat(count);
        gl.bindTexture(gl.TEXTURE_2D, colourTexture);
        gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, canvas.width, canvas.height, gl.RGBA, gl.UNSIGNED_BYTE, splatBytes);
        screenPass(false);
      });
    }
    for (const count of [50000, 100000, 200000].filter((c) => c <= points)) {
      await frames(`${count} GL points`, () => {
        clearPicture();
        gl.enable(gl.DEPTH_TEST);
        usePoints('lean', 'packed', { size: 1 });
        drawPoints(count);
        screenPass(false);
      });
    }
  }
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  return { renderer: info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER), results };
}

const browser = await launchBrowser(options.web, kWidth, kHeight);
try {
  const page = await browser.browser.newPage();
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await page.goto('about:blank');
  const { buildSync } = createRequire(path.resolve(options.web, 'package.json'))('esbuild');
  const bundle = buildSync({ entryPoints: [path.join(here, '..', 'web', 'src', 'splat.js')], bundle: true, format: 'iife',
                              globalName: 'tlxSplat', write: false });
  await page.addScriptTag({ content: bundle.outputFiles[0].text });
  const before = load();
  const { renderer, results } = await page.evaluate(profileInPage, {
    points, repeat, only: options.only || null,
    shaders: { vertex: pointVertexShader, fragment: pointFragmentShader, screen: screenFragmentShader },
  });
  console.log(`renderer ${renderer}, ${kWidth} x ${kHeight}, ${points} points, median of ${repeat}, load average ${before} to ${load()}`);
  for (const r of results) {
    const extra = r.nsPerPoint !== null ? `  ${r.nsPerPoint.toFixed(1).padStart(6)} ns/point`
                : r.p95 !== undefined ? ` median, ${r.p95.toFixed(1)} ms at the 95th percentile` : '';
    console.log(`${r.name.padEnd(58)} ${r.ms.toFixed(1).padStart(7)} ms${extra}`);
  }
} finally {
  await browser.close();
}
