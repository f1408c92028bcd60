// What the browser tests and the viewer benchmark share: files made by the tlx
// binary, `tlx view` as a child process, headless Chromium from the system
// driven through puppeteer-core (from the page's own node_modules), and what a
// test reads back from the page.
import { spawn, spawnSync } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

export function parseArguments(argv) {
  const options = {};
  for (let k = 0; k < argv.length; k += 2) options[argv[k].replace(/^--/, '')] = argv[k + 1];
  return options;
}

// The demo scene converted to aFolder/demo.tlx.
export function makeDemoFile(tlx, folder, points) {
  const result = spawnSync(tlx, ['demo', folder, '--points', String(points), '--quiet'], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`tlx demo failed (${result.status}): ${result.stderr}`);
  return path.join(folder, 'demo.tlx');
}

// aRows ([[x, y, z, intensity, r, g, b]] or [[x, y, z]]) as a Tlx file aName in
// aFolder, through a CSV file and `tlx convert`.
export function makeFileOfPoints(tlx, folder, name, rows) {
  const columns = rows[0].length === 7 ? 'x,y,z,intensity,r,g,b' : 'x,y,z';
  const csv = path.join(folder, `${name}.csv`), out = path.join(folder, `${name}.tlx`);
  writeFileSync(csv, `${columns}\n${rows.map((r) => r.join(',')).join('\n')}\n`);
  const result = spawnSync(tlx, ['convert', csv, '-o', out, '--quiet'], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`tlx convert ${name} failed (${result.status}): ${result.stderr}`);
  return out;
}

// Starts `tlx view` and resolves with { process, address, port } once it printed its address.
export function startViewer(tlx, files, extra = []) {
  const child = spawn(tlx, ['view', ...[files].flat(), '--no-browser', ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => reject(new Error(`tlx view printed no address: ${stderr}`)), 30000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = stdout.match(/^(http:\/\/127\.0\.0\.1:(\d+)\/[0-9a-f]+\/)$/m);
      if (match) {
        clearTimeout(timer);
        resolve({ process: child, address: match[1], port: Number(match[2]), stderr: () => stderr });
      }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`tlx view ended (${code}): ${stderr}`)); });
  });
}

// Ctrl-C, as a user stops it; resolves with the exit code.
export function stopViewer(viewer) {
  return new Promise((resolve) => {
    if (viewer.process.exitCode !== null) return resolve(viewer.process.exitCode);
    viewer.process.once('exit', (code) => resolve(code));
    viewer.process.kill('SIGINT');
  });
}

// The Chromium that TLX_CHROMIUM names, else the first `chromium` on PATH.
export function findChromium() {
  if (process.env.TLX_CHROMIUM) return process.env.TLX_CHROMIUM;
  for (const folder of (process.env.PATH || '').split(path.delimiter).filter(Boolean)) {
    const candidate = path.join(folder, 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  throw new Error('no chromium on PATH; install it or name it in TLX_CHROMIUM');
}

export async function launchBrowser(webFolder, width, height) {
  const require = createRequire(path.resolve(webFolder, 'package.json'));
  const puppeteer = require('puppeteer-core');
  const profile = mkdtempSync(path.join(tmpdir(), 'tlx-view-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
    `--user-data-dir=${profile}`, `--window-size=${width},${height}`];
  // Chromium's sandbox refuses to run as root; only then is it turned off.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: findChromium(), headless: true, args,
    defaultViewport: { width, height }, timeout: 60000, protocolTimeout: 600000,
  });
  const close = async () => { await browser.close(); rmSync(profile, { recursive: true, force: true }); };
  return { browser, close };
}

// A new page on aAddress, its errors printed; resolves once the page is ready.
// aPainter: 'cpu' or 'gpu' chooses how the page draws its points (#draw=),
// else the page chooses.
export async function openPage(browser, address, aPainter) {
  const page = await browser.browser.newPage();
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await page.goto(aPainter ? `${address}#draw=${aPainter}` : address, { waitUntil: 'load' });
  await page.waitForFunction(() => window.tlxView && (window.tlxView.ready || window.tlxView.error), { timeout: 60000, polling: 50 });
  return page;
}

// Every wanted point loaded and drawn, the camera at rest.
export function waitForComplete(page, timeout = 60000) {
  return page.waitForFunction(() => window.tlxView && (window.tlxView.error || (window.tlxView.ready && window.tlxView.complete)),
    { timeout, polling: 50 });
}

// The page's state without its functions; the log copied.
export function pageState(page) {
  return page.evaluate(() => {
    const state = {};
    for (const [key, value] of Object.entries(window.tlxView)) if (typeof value !== 'function') state[key] = value;
    state.log = window.tlxView.log.map((e) => ({ ...e }));
    return JSON.parse(JSON.stringify(state));
  });
}

// Runs in the page: the canvas as it is now, its RGBA bytes in base64.
function copyCanvas() {
  const source = document.querySelector('#view canvas');
  const copy = document.createElement('canvas');
  copy.width = source.width;
  copy.height = source.height;
  const context = copy.getContext('2d');
  context.drawImage(source, 0, 0);
  const { data, width, height } = context.getImageData(0, 0, copy.width, copy.height);
  let text = '';
  for (let k = 0; k < data.length; k += 65536) text += String.fromCharCode(...data.subarray(k, k + 65536));
  return { width, height, data: btoa(text) };
}

const decodePicture = (aCopy) => ({ width: aCopy.width, height: aCopy.height, data: Buffer.from(aCopy.data, 'base64') });

// The picture as shown: { width, height, data } with data RGBA bytes.
export async function readPicture(page) {
  return decodePicture(await page.evaluate(copyCanvas));
}

// Orbits the view by aDegrees a frame for aFrames frames and takes the picture
// of the aAt-th frame drawn while moving, as it was shown: { picture, drawn,
// wanted } with the points that frame drew and those held for the view.
export async function pictureWhileMoving(page, aFrames, aDegrees, aAt) {
  const shot = await page.evaluate((copySource, frames, degrees, at) => new Promise((resolve, reject) => {
    const copy = new Function(`return (${copySource})`)();
    const view = window.tlxView;
    let seen = 0, taken = null;
    view.on((what) => {
      if (what !== 'frame' || !view.moving || taken || ++seen < at) return;
      taken = { ...copy(), drawn: view.drawnPoints, wanted: view.wantedPoints };
    });
    view.orbit(frames, degrees).then(() => (taken ? resolve(taken) : reject(new Error(`${seen} frames drawn while moving`))));
  }), copyCanvas.toString(), aFrames, aDegrees, aAt);
  return { picture: decodePicture(shot), drawn: shot.drawn, wanted: shot.wanted };
}

const kBackground = [0x12, 0x12, 0x1a];
export const isBackground = (r, g, b) => Math.abs(r - kBackground[0]) + Math.abs(g - kBackground[1]) + Math.abs(b - kBackground[2]) < 24;

// The painted (not background) pixels of a picture: their share and bounds,
// and those that aSelect(r, g, b) keeps, with their bounds.
export function paintedPixels(aPicture, aSelect = () => true) {
  const { width, height, data } = aPicture;
  const bounds = () => ({ count: 0, minX: width, maxX: -1, minY: height, maxY: -1 });
  const all = bounds(), selected = bounds();
  const add = (b, x, y) => { b.count++; b.minX = Math.min(b.minX, x); b.maxX = Math.max(b.maxX, x); b.minY = Math.min(b.minY, y); b.maxY = Math.max(b.maxY, y); };
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const at = 4 * (y * width + x), r = data[at], g = data[at + 1], b = data[at + 2];
      if (isBackground(r, g, b)) continue;
      add(all, x, y);
      if (aSelect(r, g, b)) add(selected, x, y);
    }
  }
  return { share: all.count / (width * height), all, selected, width, height };
}

export function makeScratchFolder(prefix) {
  return mkdtempSync(path.join(tmpdir(), prefix));
}
