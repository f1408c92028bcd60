// `tlx view` in a real browser on the demo scene: headless Chromium loads the
// page and the test checks what a user would see and what the page asked for.
//   node view_browser_test.mjs --tlx build/tlx --web web --out build/view-test [--painter cpu|gpu]
// Keeps the screenshots in OUT. --painter chooses how the page draws (else it chooses).
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { blockColor, ramp } from '../../web/src/records.js';
import {
  launchBrowser, makeDemoFile, makeScratchFolder, openPage, pageState, paintedPixels, parseArguments, pictureWhileMoving, readPicture,
  startViewer, stopViewer, waitForComplete,
} from './viewHarness.mjs';

const options = parseArguments(process.argv.slice(2));
const kPoints = 500000;   // the demo scene in 8 blocks
const kBudget = 200000;   // below the file's points, so the budget has to hold
const kWidth = 960, kHeight = 640;
const suffix = options.painter ? `-${options.painter}` : '';

let scratch, viewer, browser, page, scene;

before(async () => {
  mkdirSync(options.out, { recursive: true });
  scratch = makeScratchFolder('tlx-view-test-');
  const file = makeDemoFile(options.tlx, scratch, kPoints);
  viewer = await startViewer(options.tlx, file, ['--budget', String(kBudget)]);
  browser = await launchBrowser(options.web, kWidth, kHeight);
  page = await openPage(browser, viewer.address, options.painter);
  await waitForComplete(page);
  scene = await page.evaluate(() => fetch('api/scene').then((r) => r.json()));
});

after(async () => {
  if (browser) await browser.close();
  if (viewer) assert.equal(await stopViewer(viewer), 130, 'Ctrl-C ends tlx view with 130');
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const file = () => scene.files[0];
const recordSize = () => file().record_size;

// The records fetched of each block, every range once: none overlaps another.
function assertNothingFetchedTwice(aLog) {
  const byBlock = new Map();
  for (const entry of aLog.filter((e) => e.status === 'done')) {
    const key = `${entry.file}/${entry.block}`;
    const ranges = byBlock.get(key) || [];
    for (const other of ranges)
      assert.ok(entry.to <= other.from || entry.from >= other.to,
                `block ${key}: records ${entry.from}..${entry.to} fetched again (had ${other.from}..${other.to})`);
    ranges.push(entry);
    byBlock.set(key, ranges);
  }
}

// Changes something and waits until the page has drawn everything again.
async function settle(aChange, ...aArguments) {
  await page.evaluate(aChange, ...aArguments);
  await waitForComplete(page);
}

test('the first full pass shows the demo scene, the status line tells the truth', async () => {
  const state = await pageState(page);
  assert.equal(state.error, null);
  assert.equal(state.complete, true);
  if (options.painter) assert.equal(state.painter, options.painter);
  await page.screenshot({ path: path.join(options.out, `view-demo${suffix}.png`) });
  const pixels = paintedPixels(await readPicture(page), (r, g, b) => g > r && g > b);
  // The terrain fills the middle of the view: a good part of the picture, spread
  // over most of its width, and mostly green (grass) in RGB.
  assert.ok(pixels.share > 0.15, `painted share ${pixels.share}`);
  assert.ok(pixels.all.maxX - pixels.all.minX > 0.6 * pixels.width, `painted columns ${pixels.all.minX}..${pixels.all.maxX}`);
  assert.ok(pixels.all.maxY - pixels.all.minY > 0.4 * pixels.height, `painted rows ${pixels.all.minY}..${pixels.all.maxY}`);
  assert.ok(pixels.all.minX > 0.02 * pixels.width || pixels.all.maxX < 0.98 * pixels.width, 'the scene is framed, not a filled screen');
  assert.ok(pixels.selected.count > 0.4 * pixels.all.count, `green share ${pixels.selected.count / pixels.all.count}`);
  const status = await page.$eval('#status', (e) => e.textContent);
  assert.match(status, new RegExp(`points drawn ${state.drawnPoints.toLocaleString('en')} of `));
  assert.match(status, /requests in flight 0 /);
  assert.match(status, /complete$/);
  assert.match(status, /centre \(51\d{4}\.\d{3}, 540\d{4}\.\d{3}, \d+\.\d{3}\)/, 'the centre in host coordinates');
  const title = await page.$eval('#title', (e) => e.textContent);
  const box = (v) => `(${v.map((x) => x.toFixed(2)).join(', ')})`;
  assert.equal(title, `demo.tlx: ${kPoints.toLocaleString('en')} points in ${file().blocks.length} blocks, host box ${box(file().min)} .. ${box(file().max)}`);
});

test('short prefixes of every block in view come before any longer range', async () => {
  const { log, blocksInView } = await pageState(page);
  assert.equal(blocksInView, file().blocks.length, 'the whole file is in the first view');
  const first = log.slice(0, blocksInView);
  assert.deepEqual(first.map((e) => e.block).sort((a, b) => a - b), file().blocks.map((_, k) => k));
  for (const entry of first) {
    assert.equal(entry.from, 0);
    assert.ok(entry.to <= 1024 && entry.to < file().blocks[entry.block][0], `first range ${entry.from}..${entry.to}`);
  }
  const longer = log.slice(blocksInView);
  assert.ok(longer.length > 0, 'the prefixes grow after the first pass');
  assert.ok(longer.every((e) => e.from > 0), 'no block starts over');
});

test('the budget holds and is spent, and what was fetched is what is held', async () => {
  const state = await pageState(page);
  assert.equal(state.budget, kBudget);
  assert.ok(state.targetPoints <= kBudget, `wanted ${state.targetPoints}`);
  assert.ok(state.drawnPoints <= kBudget && state.drawnPoints > 0.9 * kBudget, `drawn ${state.drawnPoints}`);
  assert.equal(state.bytesFetched, state.heldPoints * recordSize());
});

// The first switch used to leave most points in the old colours: the colour
// buffers of a block were recreated and only their last range uploaded.
test('a switch of colour mode recolours every drawn point', async () => {
  const rampColors = Array.from({ length: 1024 }, (_, k) => ramp(k / 1023));
  const onRamp = (r, g, b) => rampColors.some((c) => Math.abs(c[0] - r) + Math.abs(c[1] - g) + Math.abs(c[2] - b) <= 6);
  const blockColors = file().blocks.map((_, k) => blockColor(0, k));
  const ofBlock = (r, g, b) => blockColors.some((c) => Math.abs(c[0] - r) + Math.abs(c[1] - g) + Math.abs(c[2] - b) <= 3);
  const cases = [
    { mode: 'intensity', expected: onRamp, name: 'on the ramp' },
    { mode: 'block', expected: ofBlock, name: 'a block colour' },
    { mode: 'height', expected: onRamp, name: 'on the ramp' },
  ];
  for (const c of cases) {
    await page.select('#color', c.mode);
    await waitForComplete(page);
    const pixels = paintedPixels(await readPicture(page), (r, g, b) => !c.expected(r, g, b));
    assert.ok(pixels.share > 0.15, `${c.mode}: painted share ${pixels.share}`);
    assert.ok(pixels.selected.count <= 0.002 * pixels.all.count,
              `${c.mode}: ${pixels.selected.count} of ${pixels.all.count} painted pixels are not ${c.name}`);
  }
  await page.select('#color', 'rgb');
  await waitForComplete(page);
  const rgb = paintedPixels(await readPicture(page), (r, g, b) => !onRamp(r, g, b));
  assert.ok(rgb.selected.count > 0.5 * rgb.all.count, 'back in RGB, most pixels leave the ramp');
});

test('point size and outlines repaint the view', async () => {
  const share = async () => paintedPixels(await readPicture(page)).share;
  const plain = await share();
  await page.click('#boxes');
  await waitForComplete(page);
  const outlined = await share();
  await page.click('#boxes');
  await page.$eval('#size', (e) => { e.value = '5'; e.dispatchEvent(new Event('input')); });
  await waitForComplete(page);
  const larger = await share();
  await page.$eval('#size', (e) => { e.value = '2'; e.dispatchEvent(new Event('input')); });
  await waitForComplete(page);
  assert.ok(outlined > plain, `outlines: ${plain} -> ${outlined}`);
  assert.ok(larger > plain * 1.05, `point size 5: ${plain} -> ${larger}`);
});

// Orbiting used to cut every prefix back and fetch it again from its start.
test('a full orbit of the loaded view fetches no byte twice', async () => {
  const before = await pageState(page);
  const { intervals } = await page.evaluate(() => window.tlxView.orbit(120, 3));
  assert.equal(intervals.length, 120);
  await waitForComplete(page);
  const now = await pageState(page);
  assertNothingFetchedTwice(now.log);
  assert.equal(now.bytesFetched, now.heldPoints * recordSize(), 'every fetched byte is still held');
  assert.ok(now.bytesFetched - before.bytesFetched <= 0.01 * file().size,
            `the orbit fetched ${now.bytesFetched - before.bytesFetched} bytes`);
});

// While the camera moves every frame shows the whole scene from the front of
// every block's prefix (with the page's painter in one-pixel points); at rest
// the picture is drawn again in full, as it was before the orbit.
test('a moving view shows the whole scene in every frame, and at rest the full picture comes back', async () => {
  const green = (r, g, b) => g > r && g > b;
  const first = await readPicture(page);
  const rest = paintedPixels(first, green);
  const moving = await pictureWhileMoving(page, 120, 3, 20);
  await waitForComplete(page);
  const after = await readPicture(page);
  const shown = paintedPixels(moving.picture, green);
  assert.ok(moving.drawn > 0.05 * moving.wanted && moving.drawn <= moving.wanted, `drew ${moving.drawn} of ${moving.wanted}`);
  // The scene spans what it spans at rest (from another side, 60 degrees on),
  // and is mostly grass.
  const span = (p) => [p.all.maxX - p.all.minX, p.all.maxY - p.all.minY];
  const [restWidth, restHeight] = span(rest), [width, height] = span(shown);
  assert.ok(width > 0.7 * restWidth && height > 0.7 * restHeight, `spans ${width} x ${height}, at rest ${restWidth} x ${restHeight}`);
  assert.ok(shown.share > 0.2 * rest.share, `painted share ${shown.share}, at rest ${rest.share}`);
  assert.ok(shown.selected.count > 0.4 * shown.all.count, `green share ${shown.selected.count / shown.all.count}`);
  // A full turn later, at rest, the picture is the one before it: the same
  // points of the same size (a moving frame's would leave half the pixels).
  let differing = 0;
  for (let k = 0; k < first.data.length; k += 4)
    if (Math.abs(first.data[k] - after.data[k]) + Math.abs(first.data[k + 1] - after.data[k + 1]) + Math.abs(first.data[k + 2] - after.data[k + 2]) > 6) differing++;
  assert.ok(differing <= 0.01 * rest.all.count, `${differing} pixels differ after the orbit, of ${rest.all.count} painted`);
});

test('turning and zooming with the mouse asks for the blocks that came closer', async () => {
  const before = await pageState(page);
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
  const now = await pageState(page);
  assert.ok(now.log.length > before.log.length);
  assert.ok(now.drawnPoints <= kBudget && now.targetPoints <= kBudget, `drawn ${now.drawnPoints}`);
  assertNothingFetchedTwice(now.log);
});

test('moving close to a corner asks for its blocks and keeps the others cached', async () => {
  const before = await pageState(page);
  const f = file();
  // Close to the lowest corner of the scene: most blocks leave the view.
  const corner = f.min.map((v, axis) => v + f.extent[axis] * (axis === 2 ? 0.2 : 0.12));
  await settle(`window.tlxView.moveTo(${JSON.stringify(corner)}, 25)`);
  const near = await pageState(page);
  assert.ok(near.blocksInView < before.blocksInView, `blocks in view ${before.blocksInView} -> ${near.blocksInView}`);
  assert.ok(near.drawnPoints <= kBudget);
  const moved = near.log.slice(before.log.length);
  assert.ok(moved.length > 0 && moved.every((e) => e.status === 'done' || e.status === 'aborted'), 'the new requests were answered');
  await page.screenshot({ path: path.join(options.out, `view-demo-close${suffix}.png`) });
  // Back home: what the first view held is still there, nothing is fetched again.
  await settle('window.tlxView.setView("home")');
  const home = await pageState(page);
  assertNothingFetchedTwice(home.log);
  assert.ok(home.bytesFetched <= 1.2 * home.heldPoints * recordSize(), `fetched ${home.bytesFetched}, held ${home.heldPoints}`);
  assert.match(viewer.stderr(), /serving/);
  assert.doesNotMatch(viewer.stderr(), /request failed/);
});

test('requests that the new view no longer needs are cancelled', async () => {
  const before = await pageState(page);
  const f = file();
  const corner = (share) => f.min.map((v, axis) => v + f.extent[axis] * (axis === 2 ? 0.2 : share));
  // The second move comes the moment the first view's first request goes out:
  // once the camera rests the page asks for the records it wants, and the next
  // view no longer wants them.
  const flying = await page.evaluate((high, low) => new Promise((resolve) => {
    let moved = false;
    window.tlxView.on((what) => {
      if (what !== 'request' || moved) return;
      moved = true;
      const inFlight = window.tlxView.inFlight;
      window.tlxView.moveTo(low, 12);
      resolve(inFlight);
    });
    window.tlxView.moveTo(high, 12);
  }), corner(0.9), corner(0.1));
  assert.ok(flying > 0, 'the first view asked for records');
  await waitForComplete(page);
  const now = await pageState(page);
  assert.ok(now.aborted > before.aborted, `cancelled ${before.aborted} -> ${now.aborted}`);
  const cancelled = now.log.slice(before.log.length).filter((e) => e.status === 'aborted');
  assert.ok(cancelled.length > 0, 'cancelled requests are marked in the log');
  assert.ok(now.drawnPoints <= kBudget);
  assertNothingFetchedTwice(now.log);
});

test('the budget slider changes what is drawn', async () => {
  await settle(() => window.tlxView.setView('home'));
  const budgets = await page.$eval('#budget', (e) => Number(e.max));
  await settle(() => {
    const slider = document.getElementById('budget');
    slider.value = '0';
    slider.dispatchEvent(new Event('input'));
  });
  const small = await pageState(page);
  assert.equal(small.budget, 100000);
  assert.ok(small.drawnPoints <= 100000 && small.drawnPoints > 0.9 * Math.min(100000, small.heldPoints), `drawn ${small.drawnPoints}`);
  assert.match(await page.$eval('#budget-value', (e) => e.textContent), /^100,000$/);
  await settle((index) => {
    const slider = document.getElementById('budget');
    slider.value = String(index);
    slider.dispatchEvent(new Event('input'));
  }, budgets);
  const large = await pageState(page);
  assert.ok(large.budget > kBudget && large.drawnPoints > small.drawnPoints, `drawn ${large.drawnPoints} of budget ${large.budget}`);
});
