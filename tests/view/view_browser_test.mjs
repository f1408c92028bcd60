// `tlx view` in a real browser: headless Chromium loads the page for the demo
// scene and the test checks what a user would see and what the page asked for.
//   node view_test.mjs --tlx build/tlx --web web --out build/view-test
// Keeps the screenshot as OUT/view-demo.png. Prints "N passed, M failed".
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeDemoFile, makeScratchFolder, parseArguments, startViewer, stopViewer, waitForComplete } from './viewHarness.mjs';

const options = parseArguments(process.argv.slice(2));
const kPoints = 500000;   // the demo scene in 8 blocks
const kBudget = 200000;   // below the file's points, so the budget has to hold
const kWidth = 960, kHeight = 640;

let scratch, viewer, browser, page, description;

before(async () => {
  mkdirSync(options.out, { recursive: true });
  scratch = makeScratchFolder('tlx-view-test-');
  const file = makeDemoFile(options.tlx, scratch, kPoints);
  viewer = await startViewer(options.tlx, file, ['--budget', String(kBudget)]);
  browser = await launchBrowser(options.web, kWidth, kHeight);
  page = await browser.browser.newPage();
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await page.goto(viewer.address, { waitUntil: 'load' });
  await waitForComplete(page);
  description = await page.evaluate(() => fetch('api/file').then((r) => r.json()));
});

after(async () => {
  if (browser) await browser.close();
  if (viewer) assert.equal(await stopViewer(viewer), 130, 'Ctrl-C ends tlx view with 130');
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const stats = () => page.evaluate(() => {
  const { log, ...rest } = window.tlxView;
  return { ...rest, log: log.map((e) => ({ ...e })) };
});

// Share and bounding region of the pixels that are not the background.
const canvasPixels = () => page.evaluate(() => {
  const source = document.querySelector('#view canvas');
  const copy = document.createElement('canvas');
  copy.width = source.width;
  copy.height = source.height;
  const context = copy.getContext('2d');
  context.drawImage(source, 0, 0);
  const { data, width, height } = context.getImageData(0, 0, copy.width, copy.height);
  const sum = [0, 0, 0];
  let painted = 0, green = 0, minX = width, minY = height, maxX = -1, maxY = -1;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const at = 4 * (y * width + x), r = data[at], g = data[at + 1], b = data[at + 2];
      if (Math.abs(r - 0x12) + Math.abs(g - 0x12) + Math.abs(b - 0x1a) < 24) continue;
      painted++;
      sum[0] += r; sum[1] += g; sum[2] += b;
      if (g > r && g > b) green++;
      minX = Math.min(minX, x); maxX = Math.max(maxX, x); minY = Math.min(minY, y); maxY = Math.max(maxY, y);
    }
  }
  return { share: painted / (width * height), meanRgb: [sum[0] / Math.max(1, painted), sum[1] / Math.max(1, painted), sum[2] / Math.max(1, painted)], greenShare: green / Math.max(1, painted), minX, maxX, minY, maxY, width, height };
});

test('the first full pass shows the demo scene', async () => {
  const state = await stats();
  assert.equal(state.error, null);
  assert.equal(state.complete, true);
  await page.screenshot({ path: path.join(options.out, 'view-demo.png') });
  const pixels = await canvasPixels();
  // The terrain fills the middle of the view: a good part of the picture, spread
  // over most of its width, and mostly green (grass) in RGB.
  assert.ok(pixels.share > 0.15, `painted share ${pixels.share}`);
  assert.ok(pixels.maxX - pixels.minX > 0.6 * pixels.width, `painted columns ${pixels.minX}..${pixels.maxX}`);
  assert.ok(pixels.maxY - pixels.minY > 0.4 * pixels.height, `painted rows ${pixels.minY}..${pixels.maxY}`);
  assert.ok(pixels.minX > 0.02 * pixels.width || pixels.maxX < 0.98 * pixels.width, 'the scene is framed, not a filled screen');
  assert.ok(pixels.greenShare > 0.4, `green share ${pixels.greenShare}`);
  const status = await page.$eval('#status', (e) => e.textContent);
  assert.match(status, /points loaded [\d,]+ \/ shown [\d,]+/);
  assert.match(status, /centre \(51\d{4}\.\d{3}, 540\d{4}\.\d{3}, \d+\.\d{3}\)/, 'the centre in host coordinates');
});

test('the colour modes, the point size and the outlines repaint the view', async () => {
  // Two animation frames: the page draws in the first.
  const rendered = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const means = {};
  for (const mode of ['intensity', 'height', 'block', 'rgb']) {
    await page.select('#color', mode);
    await rendered();
    const pixels = await canvasPixels();
    assert.ok(pixels.share > 0.15, `${mode}: painted share ${pixels.share}`);
    means[mode] = pixels.meanRgb;
  }
  const distance = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
  for (const a of Object.keys(means)) for (const b of Object.keys(means))
    if (a < b) assert.ok(distance(means[a], means[b]) > 5, `${a} and ${b} look alike: ${means[a]} ${means[b]}`);
  const plain = (await canvasPixels()).share;
  await page.click('#boxes');
  await rendered();
  const outlined = (await canvasPixels()).share;
  await page.click('#boxes');
  await page.$eval('#size', (e) => { e.value = '5'; e.dispatchEvent(new Event('input')); });
  await rendered();
  const larger = (await canvasPixels()).share;
  await page.$eval('#size', (e) => { e.value = '2'; e.dispatchEvent(new Event('input')); });
  await rendered();
  assert.ok(outlined > plain, `outlines: ${plain} -> ${outlined}`);
  assert.ok(larger > plain * 1.05, `point size 5: ${plain} -> ${larger}`);
});

test('short prefixes of every block in view come before any longer range', async () => {
  const { log, blocksInView } = await stats();
  assert.equal(blocksInView, description.blocks.length, 'the whole file is in the first view');
  const first = log.slice(0, blocksInView);
  assert.deepEqual(first.map((e) => e.block).sort((a, b) => a - b), description.blocks.map((_, k) => k));
  for (const entry of first) {
    assert.equal(entry.from, 0);
    assert.ok(entry.to <= 1024 && entry.to < description.blocks[entry.block][0], `first range ${entry.from}..${entry.to}`);
  }
  const longer = log.slice(blocksInView);
  assert.ok(longer.length > 0, 'the prefixes grow after the first pass');
  assert.ok(longer.every((e) => e.from > 0), 'no block starts over');
});

test('the budget holds and is spent', async () => {
  const state = await stats();
  assert.equal(state.budget, kBudget);
  assert.ok(state.maxHeld <= kBudget, `held at most ${state.maxHeld}`);
  assert.ok(state.loadedPoints <= kBudget && state.loadedPoints > 0.9 * kBudget, `loaded ${state.loadedPoints}`);
  assert.equal(state.bytesFetched, state.loadedPoints * description.record_size);
});

test('turning and zooming with the mouse asks for the blocks that came closer', async () => {
  const before = await stats();
  const canvas = await page.$('#view canvas');
  const box = await canvas.boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 200, y - 60, { steps: 8 });
  await page.mouse.up();
  for (let k = 0; k < 6; ++k) await page.mouse.wheel({ deltaY: -200 });
  await page.waitForFunction((n) => window.tlxView.log.length > n, { timeout: 30000 }, before.log.length);
  await waitForComplete(page);
  const now = await stats();
  const moved = now.log.slice(before.log.length);
  assert.ok(moved.length > 0);
  assert.ok(now.loadedPoints <= kBudget && now.maxHeld <= kBudget, `loaded ${now.loadedPoints}, held ${now.maxHeld}`);
});

test('moving the camera issues new requests and drops far blocks', async () => {
  const before = await stats();
  // Close to the lowest corner of the scene: most blocks leave the view.
  const corner = description.min.map((v, axis) => v + description.extent[axis] * (axis === 2 ? 0.2 : 0.12));
  await page.evaluate((host) => window.tlxView.moveTo(host, 25), corner);
  await page.waitForFunction((n) => window.tlxView.log.length > n, { timeout: 30000 }, before.log.length);
  await waitForComplete(page);
  const now = await stats();
  assert.ok(now.blocksInView < before.blocksInView, `blocks in view ${before.blocksInView} -> ${now.blocksInView}`);
  assert.ok(now.releasedBlocks > before.releasedBlocks, 'blocks out of view released their points');
  assert.ok(now.loadedPoints <= kBudget && now.maxHeld <= kBudget);
  const moved = now.log.slice(before.log.length);
  assert.ok(moved.length > 0 && moved.every((e) => e.status === 'done' || e.status === 'aborted'), 'the new requests were answered');
  await page.screenshot({ path: path.join(options.out, 'view-demo-close.png') });
  assert.match(viewer.stderr(), /serving/);
  assert.doesNotMatch(viewer.stderr(), /request failed/);
});

test('requests that the new view no longer needs are cancelled', async () => {
  const before = await stats();
  const corner = (share) => description.min.map((v, axis) => v + description.extent[axis] * (axis === 2 ? 0.2 : share));
  // The second move comes before any answer to the first can arrive: the plan
  // for the first view runs in a microtask, the answers come in later tasks.
  const flying = await page.evaluate(async (high, low) => {
    window.tlxView.moveTo(high, 20);
    await Promise.resolve();
    const inFlight = window.tlxView.inFlight;
    window.tlxView.moveTo(low, 20);
    return inFlight;
  }, corner(0.9), corner(0.1));
  assert.ok(flying > 0, 'the first view asked for records');
  await waitForComplete(page);
  const now = await stats();
  assert.ok(now.aborted > before.aborted, `cancelled ${before.aborted} -> ${now.aborted}`);
  const cancelled = now.log.slice(before.log.length).filter((e) => e.status === 'aborted');
  assert.ok(cancelled.length > 0, 'cancelled requests are marked in the log');
  assert.ok(now.loadedPoints <= kBudget && now.maxHeld <= kBudget);
});
