// `tlx view` in a real browser on small files made for each case: picking and
// measuring, a Y-up scan turned upright, damaged point data, empty and
// one-point files, several files in one scene, eye-dome lighting, the views,
// the clipping box and a server that stops. One browser serves every case.
//   node view_features_test.mjs --tlx build/tlx --web web --out build/view-test [--painter cpu|gpu]
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, mkdirSync, openSync, rmSync, writeSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { kBackground, ramp } from '../../web/src/records.js';
import {
  isBackground, launchBrowser, makeFileOfPoints, makeScratchFolder, openPage, pageState, paintedPixels, parseArguments, readPicture,
  startViewer, stopViewer, waitForComplete,
} from './viewHarness.mjs';

const options = parseArguments(process.argv.slice(2));
const kWidth = 800, kHeight = 600;
const suffix = options.painter ? `-${options.painter}` : '';
let scratch, browser;
const running = [];

before(async () => {
  mkdirSync(options.out, { recursive: true });
  scratch = makeScratchFolder('tlx-view-features-');
  browser = await launchBrowser(options.web, kWidth, kHeight);
});

after(async () => {
  if (browser) await browser.close();
  for (const viewer of running) await stopViewer(viewer);
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// A viewer of aFiles and a page on it, drawn in full.
async function view(aFiles, aExtra = []) {
  const viewer = await startViewer(options.tlx, aFiles, aExtra);
  running.push(viewer);
  const page = await openPage(browser, viewer.address, options.painter);
  await waitForComplete(page);
  if (options.painter) assert.equal(await page.evaluate(() => window.tlxView.painter), options.painter);
  return { viewer, page };
}

async function close(aSession) {
  await aSession.page.close();
  await stopViewer(aSession.viewer);
}

const near = (a, b, tolerance) => Math.abs(a[0] - b[0]) + Math.abs(a[1] - b[1]) + Math.abs(a[2] - b[2]) <= tolerance;

// A grid of aSide x aSide points spaced aStep from (x0, y0), rising by aRise per
// column; intensity and colour tell each point's place.
function grid({ x0, y0, z0 = 30, side = 6, step = 8, rise = 1, color }) {
  const rows = [];
  for (let i = 0; i < side; ++i)
    for (let j = 0; j < side; ++j)
      rows.push([x0 + step * i, y0 + step * j, z0 + rise * i, 10 * i + j, ...(color || [40 * i, 40 * j, 200])]);
  return rows;
}

test('a click shows the nearest drawn point exactly, the distance tool measures, Escape clears', async () => {
  const rows = grid({ x0: 1000, y0: 2000 });
  const session = await view(makeFileOfPoints(options.tlx, scratch, 'grid', rows));
  const { page } = session;
  await page.evaluate(() => window.tlxView.setView('top'));
  await waitForComplete(page);
  const clickOn = async (row) => {
    const at = await page.evaluate((host) => window.tlxView.screenOfHost(host), row.slice(0, 3));
    await page.mouse.click(at.x, at.y);
  };
  for (const k of [0, 7, 28]) {
    const before = (await pageState(page)).pick;
    await clickOn(rows[k]);
    await page.waitForFunction((old) => JSON.stringify(window.tlxView.pick) !== old, { timeout: 30000 }, JSON.stringify(before));
    const { pick } = await pageState(page);
    assert.deepEqual(pick.host, rows[k].slice(0, 3), `point ${k}`);
    assert.equal(pick.intensity, rows[k][3]);
    assert.deepEqual(pick.rgb, rows[k].slice(4));
    assert.match(await page.$eval('#info', (e) => e.textContent), new RegExp(`\\(${rows[k][0]}\\.000, ${rows[k][1]}\\.000, ${rows[k][2]}\\.000\\)`));
  }
  await page.click('#measure');
  const chosen = [rows[0], rows[4], rows[28]];
  for (const [n, row] of chosen.entries()) {
    await clickOn(row);
    await page.waitForFunction((m) => window.tlxView.measurement && window.tlxView.measurement.segments.length === m,
                                { timeout: 30000 }, n);
  }
  const { measurement } = await pageState(page);
  const length = (a, b) => Math.hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
  const expected = [length(chosen[0], chosen[1]), length(chosen[1], chosen[2])];
  const close9 = (a, b) => Math.abs(a - b) < 1e-9;
  assert.ok(measurement.segments.every((s, k) => close9(s.length, expected[k])), JSON.stringify(measurement));
  assert.deepEqual(measurement.segments.map((s) => s.rise), [chosen[1][2] - chosen[0][2], chosen[2][2] - chosen[1][2]]);
  assert.ok(close9(measurement.total, expected[0] + expected[1]));
  assert.equal(measurement.rise, chosen[2][2] - chosen[0][2]);
  const info = await page.$eval('#info', (e) => e.textContent);
  assert.match(info, new RegExp(`total ${(expected[0] + expected[1]).toFixed(3)}`));
  await page.screenshot({ path: path.join(options.out, `view-measure${suffix}.png`) });
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.tlxView.measurement && window.tlxView.measurement.segments.length === 0, { timeout: 30000 });
  assert.equal((await pageState(page)).pick, null);
  await close(session);
});

// A floor in the file's X-Z plane and a pole along its Y: with Y up the pole
// stands on screen, seen from the front.
test('a Y-up file is turned upright, and the page remembers it in its address', async () => {
  const rows = [];
  for (let x = 0; x <= 20; ++x) for (let z = 0; z <= 20; ++z) rows.push([500 + x, 100, 300 + z, 1, 40, 200, 40]);
  for (let y = 0; y <= 200; ++y) rows.push([510, 100 + y / 10, 310, 1, 230, 30, 30]);
  const session = await view(makeFileOfPoints(options.tlx, scratch, 'yup', rows));
  const { page } = session;
  const red = (r, g, b) => r > 150 && g < 90 && b < 90;
  const poleOnScreen = async () => {
    await page.evaluate(() => window.tlxView.setView('front'));
    await waitForComplete(page);
    const { selected } = paintedPixels(await readPicture(page), red);
    return { width: selected.maxX - selected.minX + 1, height: selected.maxY - selected.minY + 1, count: selected.count };
  };
  const lying = await poleOnScreen();
  assert.ok(lying.count > 0 && lying.height < 0.1 * kHeight, `with Z up the pole points away: ${JSON.stringify(lying)}`);
  await page.select('#up', 'y');
  const standing = await poleOnScreen();
  assert.ok(standing.height > 4 * standing.width && standing.height > 0.2 * kHeight, `with Y up it stands: ${JSON.stringify(standing)}`);
  assert.equal(new URLSearchParams(new URL(page.url()).hash.slice(1)).get('up'), 'y');
  await page.screenshot({ path: path.join(options.out, `view-yup${suffix}.png`) });
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => window.tlxView && window.tlxView.ready, { timeout: 60000 });
  assert.equal(await page.$eval('#up', (e) => e.value), 'y');
  const again = await poleOnScreen();
  assert.ok(again.height > 4 * again.width, `after a reload it still stands: ${JSON.stringify(again)}`);
  await close(session);
});

// Two records of block 0 moved to the cloud's opposite corners: no block's box
// holds both, so one lies outside its block's box, as random bytes would.
test('a block whose points lie outside its box is shown as damaged and reported by the server', async () => {
  const rows = grid({ x0: 1000, y0: 2000, side: 10, step: 3 });
  const file = makeFileOfPoints(options.tlx, scratch, 'damaged', rows);
  const extent = [27, 27, 9];
  const fd = openSync(file, 'r+');
  const kFirstBlock = 4328, kRecord = 28;
  for (const [k, share] of [[0, 0.001], [1, 0.999]]) {
    const record = Buffer.alloc(12);
    for (let axis = 0; axis < 3; ++axis) record.writeFloatLE(share * extent[axis], 4 * axis);
    writeSync(fd, record, 0, 12, kFirstBlock + k * kRecord);
  }
  closeSync(fd);
  const verify = spawnSync(options.tlx, ['verify', file], { encoding: 'utf8' });
  assert.notEqual(verify.status, 0, 'tlx verify finds the damage too');
  const session = await view(file);
  const state = await pageState(session.page);
  assert.equal(state.damaged.length, 1, JSON.stringify(state.damaged));
  assert.equal(state.damaged[0].block, 0);
  assert.match(state.damaged[0].fault, /^block 0 point [01]: [XYZ] = .* lies outside the block's box/);
  assert.ok(state.hiddenPoints >= 1, 'the stray point is not drawn');
  const notice = await session.page.$eval('#notice', (e) => (e.hidden ? '' : e.textContent));
  assert.match(notice, /1 damaged block/);
  assert.match(notice, /damaged\.tlx: block 0 point/);
  assert.match(session.viewer.stderr(), /tlx view: damaged\.tlx: block 0 point [01]: .*the file is damaged/);
  await close(session);
});

// The entry of a catalog for a Tlx file, from what tlx info says of it.
function catalogEntry(aFile, aName) {
  const info = spawnSync(options.tlx, ['info', aFile, '--json'], { encoding: 'utf8' });
  assert.equal(info.status, 0, info.stderr);
  const d = JSON.parse(info.stdout);
  return { name: aName, file: path.basename(aFile), points: d.points, blocks: d.blocks, bytes: d.size,
           box: { min: d.min, max: d.max }, cloud_type: d.cloud_type, identifier: d.identifier, inputs: [] };
}

test('a catalog: each tile in view is asked for its blocks once, a deleted or replaced tile is said once and not drawn', async () => {
  const folder = path.join(scratch, 'catalog');
  mkdirSync(folder);
  const rowsOf = (k) => grid({ x0: 1000 + 60 * k, y0: 2000 });
  const entries = [];
  for (let k = 0; k < 6; ++k) entries.push(catalogEntry(makeFileOfPoints(options.tlx, folder, `tile_${k}`, rowsOf(k)), `tile_${k}`));
  const catalog = path.join(folder, 'catalog.json');
  writeFileSync(catalog, JSON.stringify({ format: 'varo-tlx-catalog', version: 1, files: entries, failed: [] }));
  rmSync(path.join(folder, 'tile_1.tlx'));
  makeFileOfPoints(options.tlx, folder, 'tile_4', rowsOf(4)); // the same points under another identifier
  const session = await view(catalog);
  const state = await session.page.evaluate(() => {
    const v = window.tlxView;
    return { asked: [...v.tablesAsked], failed: v.failedFiles, notice: v.notice, drawn: v.drawnPoints, failures: v.failed };
  });
  assert.deepEqual([...state.asked].sort(), [0, 1, 2, 3, 4, 5]);
  assert.deepEqual(state.failed.map((f) => f.file).sort(), [1, 4]);
  const reason = (k) => state.failed.find((f) => f.file === k).fault;
  assert.match(reason(1), /^tile_1\.tlx: it no longer exists: it was deleted or moved since the catalog was written/);
  assert.match(reason(4), /^tile_4\.tlx: it is no longer the file its catalog lists: its identifier is/);
  assert.match(state.notice, /2 files not shown: vanished or changed since they were described/);
  assert.equal(state.drawn, 4 * 36, 'the four sound tiles are drawn whole, the other two not at all');
  assert.equal(state.failures, 0);
  // Looking closer at the scene asks for no tile again.
  await session.page.evaluate(() => window.tlxView.moveTo([1150, 2020, 30], 50));
  await waitForComplete(session.page);
  assert.equal(await session.page.evaluate(() => window.tlxView.tablesAsked.length), 6);
  for (const k of [1, 4]) assert.equal(session.viewer.stderr().split(`tlx view: tile_${k}.tlx: `).length, 2, session.viewer.stderr());
  await session.page.screenshot({ path: path.join(options.out, `view-catalog${suffix}.png`) });
  await close(session);
});

test('a catalog: the blocks of a tile out of view are never asked for', async () => {
  const folder = path.join(scratch, 'row');
  mkdirSync(folder);
  const centreOf = (k) => [1020 + 60 * k, 2020, 32];
  const entries = [];
  for (let k = 0; k < 12; ++k)
    entries.push(catalogEntry(makeFileOfPoints(options.tlx, folder, `tile_${k}`, grid({ x0: 1000 + 60 * k, y0: 2000 })), `tile_${k}`));
  const catalog = path.join(folder, 'catalog.json');
  writeFileSync(catalog, JSON.stringify({ format: 'varo-tlx-catalog', version: 1, files: entries, failed: [] }));
  const viewer = await startViewer(options.tlx, catalog);
  running.push(viewer);
  // The tables the page asks for first are held back, so that the view can
  // change before any tile is known.
  const page = await browser.browser.newPage();
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await page.setRequestInterception(true);
  const held = [];
  let holding = true;
  page.on('request', (request) => { if (holding && request.url().includes('/api/file?')) held.push(request); else request.continue(); });
  await page.goto(options.painter ? `${viewer.address}#draw=${options.painter}` : viewer.address, { waitUntil: 'load' });
  await page.waitForFunction(() => window.tlxView && window.tlxView.ready && window.tlxView.tablesAsked.length === 4,
    { timeout: 60000, polling: 50 });
  const first = await page.evaluate(() => [...window.tlxView.tablesAsked]);
  assert.ok(!first.includes(11), `the tiles nearest the first view come first: ${first}`);
  // Close in front of the last tile, the others beside it out of view.
  await page.evaluate((centre) => { window.tlxView.setView('front'); window.tlxView.moveTo(centre, 30); }, centreOf(11));
  holding = false;
  for (const request of held) request.continue();
  await waitForComplete(page);
  const state = await page.evaluate(() => ({ asked: [...window.tlxView.tablesAsked], drawn: window.tlxView.drawnPoints }));
  assert.deepEqual(state.asked, [...first, 11]);
  assert.equal(state.drawn, 36, 'the tile in view is drawn whole');
  assert.match(await page.$eval('#status', (e) => e.textContent), /blocks \d+ in view of \d+   tiles opened 5 of 12   /);
  await page.close();
  await stopViewer(viewer);
});

test('files without points or with one point say so and show it', async () => {
  const emptyPly = path.join(scratch, 'empty.ply');
  writeFileSync(emptyPly, 'ply\nformat binary_little_endian 1.0\nelement vertex 0\nproperty float x\nproperty float y\nproperty float z\nend_header\n');
  const empty = path.join(scratch, 'empty.tlx');
  assert.equal(spawnSync(options.tlx, ['convert', emptyPly, '-o', empty, '--quiet']).status, 0);
  const cases = [
    { file: empty, title: 'empty.tlx: 0 points in 0 blocks', notice: /this file holds no points/, painted: 0 },
    { file: makeFileOfPoints(options.tlx, scratch, 'one', [[1000, 2000, 30]]),
      title: 'one.tlx: 1 point in 1 block, host box (1000.00, 2000.00, 30.00) .. (1000.00, 2000.00, 30.00)', painted: 1 },
    // The lower of two points has the ramp's lowest colour, which must stand out.
    { file: makeFileOfPoints(options.tlx, scratch, 'two', [[1000, 2000, 30], [1010, 2000, 40]]),
      title: 'two.tlx: 2 points in 2 blocks, host box (1000.00, 2000.00, 30.00) .. (1010.00, 2000.00, 40.00)',
      painted: 2, lowest: ramp(0) },
  ];
  for (const c of cases) {
    const session = await view(c.file);
    const { page } = session;
    assert.equal(await page.$eval('#title', (e) => e.textContent), c.title);
    const notice = await page.$eval('#notice', (e) => (e.hidden ? '' : e.textContent));
    if (c.notice) assert.match(notice, c.notice);
    else assert.equal(notice, '');
    assert.match(await page.$eval('#status', (e) => e.textContent), /complete$/);
    const picture = await readPicture(page);
    const pixels = paintedPixels(picture);
    assert.equal(pixels.all.count > 0, c.painted > 0, `${c.title}: ${pixels.all.count} pixels painted`);
    if (c.lowest) {
      const lowest = paintedPixels(picture, (r, g, b) => near([r, g, b], c.lowest, 6));
      assert.ok(lowest.selected.count > 0, 'the lowest point is drawn in the lowest colour');
      assert.ok(!near(c.lowest, kBackground, 150), 'and that colour is far from the background');
    }
    await close(session);
  }
});

test('several files are drawn at their true places, each can be hidden, the budget is shared', async () => {
  const green = [40, 220, 40], magenta = [230, 40, 230];
  const a = makeFileOfPoints(options.tlx, scratch, 'west', grid({ x0: 1000, y0: 2000, side: 90, step: 0.5, rise: 0, color: green }));
  const b = makeFileOfPoints(options.tlx, scratch, 'east', grid({ x0: 1100, y0: 2000, side: 90, step: 0.5, rise: 0, color: magenta }));
  const session = await view([a, b], ['--budget', '10000']);
  const { page } = session;
  const scene = await page.evaluate(() => fetch('api/scene').then((r) => r.json()));
  assert.deepEqual(scene.files.map((f) => f.file), ['west.tlx', 'east.tlx']);
  assert.deepEqual(scene.origin, [1072, 2022, 30]);
  const blocks = scene.files.reduce((s, f) => s + f.blocks.length, 0);
  assert.equal(await page.$eval('#title', (e) => e.textContent),
               `2 files: 16,200 points in ${blocks} blocks, host box (1000.00, 2000.00, 30.00) .. (1144.50, 2044.50, 30.00)`);
  const state = await pageState(page);
  assert.ok(state.heldPoints <= 10000 && state.drawnPoints > 9000, `held ${state.heldPoints}, drawn ${state.drawnPoints}`);
  const perFile = [0, 1].map((f) => state.log.filter((e) => e.file === f && e.status === 'done').reduce((s, e) => s + e.to - e.from, 0));
  assert.ok(perFile.every((n) => n > 3000), `the budget is shared: ${perFile}`);
  await page.evaluate(() => window.tlxView.setView('top'));
  await waitForComplete(page);
  const colours = async () => {
    const picture = await readPicture(page);
    return { west: paintedPixels(picture, (r, g, bl) => near([r, g, bl], green, 30)).selected,
             east: paintedPixels(picture, (r, g, bl) => near([r, g, bl], magenta, 30)).selected };
  };
  const both = await colours();
  assert.ok(both.west.count > 0 && both.east.count > 0);
  // 44.5 units wide each, 55.5 apart: the gap between them on screen is in proportion.
  const scale = (both.west.maxX - both.west.minX) / 44.5;
  const gap = (both.east.minX - both.west.maxX) / scale;
  assert.ok(Math.abs(gap - 55.5) < 2, `the files lie ${gap} apart on screen, 55.5 in the host's frame`);
  await page.click('#files input[data-file="1"]');
  await waitForComplete(page);
  const westOnly = await colours();
  assert.equal(westOnly.east.count, 0, 'the hidden file is not drawn');
  assert.ok(westOnly.west.count > 0);
  await page.click('#files input[data-file="1"]');
  await waitForComplete(page);
  assert.ok((await colours()).east.count > 0, 'shown again');
  await close(session);
});

test('eye-dome lighting is on for a scan without colour, and its toggle and strength change the picture', async () => {
  const rows = [];
  for (let i = 0; i < 120; ++i) for (let j = 0; j < 120; ++j) rows.push([2000 + i * 0.25, 3000 + j * 0.25, 10 + (i > 60 ? 4 : 0) + (j > 60 ? 2 : 0)]);
  const session = await view(makeFileOfPoints(options.tlx, scratch, 'steps', rows));
  const { page } = session;
  assert.equal(await page.$eval('#edl', (e) => e.checked), true);
  const brightness = async () => {
    const { data } = await readPicture(page);
    let sum = 0;
    for (let k = 0; k < data.length; k += 4) sum += data[k] + data[k + 1] + data[k + 2];
    return sum;
  };
  const lit = await brightness();
  await page.$eval('#edl-strength', (e) => { e.value = '3'; e.dispatchEvent(new Event('input')); });
  await waitForComplete(page);
  const stronger = await brightness();
  await page.click('#edl');
  await waitForComplete(page);
  const plain = await brightness();
  assert.ok(plain > lit && lit > stronger, `brightness: off ${plain}, on ${lit}, stronger ${stronger}`);
  await close(session);
});

test('the views: top is orthographic, the others perspective, and each shows another side', async () => {
  const session = await view(makeFileOfPoints(options.tlx, scratch, 'views', grid({ x0: 0, y0: 0, side: 20, step: 1, rise: 0.2 })));
  const { page } = session;
  const bounds = {};
  for (const name of ['top', 'front', 'side', 'home']) {
    await page.evaluate((n) => window.tlxView.setView(n), name);
    await waitForComplete(page);
    assert.equal(await page.evaluate(() => window.tlxView.cameraKind()), name === 'top' ? 'orthographic' : 'perspective', name);
    const { all } = paintedPixels(await readPicture(page));
    bounds[name] = [all.maxX - all.minX, all.maxY - all.minY];
  }
  // From the top the grid is square; from the front its rise makes it flat and wide.
  assert.ok(Math.abs(bounds.top[0] - bounds.top[1]) < 0.1 * bounds.top[0], `top ${bounds.top}`);
  assert.ok(bounds.front[1] < bounds.top[1], `front ${bounds.front}`);
  assert.notDeepEqual(bounds.front, bounds.side);
  await close(session);
});

// Turns the clipping box on and drags the face of the largest X half way
// towards the face of the smallest.
async function cutClipBoxInHalf(aPage) {
  await aPage.click('#clip');
  await waitForComplete(aPage);
  const [high, low] = await aPage.evaluate(() => [window.tlxView.clipFace(1), window.tlxView.clipFace(0)]);
  await aPage.mouse.move(high.x, high.y);
  await aPage.mouse.down();
  await aPage.mouse.move((high.x + low.x) / 2, (high.y + low.y) / 2, { steps: 6 });
  await aPage.mouse.up();
}

test('dragging a face of the clipping box hides the points beyond it', async () => {
  const session = await view(makeFileOfPoints(options.tlx, scratch, 'clip', grid({ x0: 0, y0: 0, side: 40, step: 1, rise: 0, color: [60, 120, 230] })));
  const { page } = session;
  await page.evaluate(() => window.tlxView.setView('top'));
  await waitForComplete(page);
  const before = paintedPixels(await readPicture(page)).all;
  await cutClipBoxInHalf(page);
  await waitForComplete(page);
  const clipped = paintedPixels(await readPicture(page), (r, g, b) => !(r > 200 && g > 160 && b < 120));  // not the box's yellow
  const width = before.maxX - before.minX, cut = clipped.selected.maxX - clipped.selected.minX;
  assert.ok(cut < 0.6 * width && cut > 0.4 * width, `points span ${cut} of ${width} pixels after the cut`);
  await page.click('#clip');
  await waitForComplete(page);
  const restored = paintedPixels(await readPicture(page)).all;
  assert.ok(restored.maxX - restored.minX > 0.95 * width, 'without the box everything shows again');
  await close(session);
});

test('a stopped server is said, asked again after growing waits or at once, and a new one is told apart', async () => {
  const file = makeFileOfPoints(options.tlx, scratch, 'stops', grid({ x0: 0, y0: 0 }));
  const session = await view(file);
  const { page, viewer } = session;
  assert.equal(await stopViewer(viewer), 130);
  await page.waitForFunction(() => window.tlxView.server === 'stopped', { timeout: 60000 });
  assert.match(await page.$eval('#banner-text', (e) => e.textContent), /The server has stopped: tlx view is no longer running/);
  assert.match(await page.$eval('#status', (e) => e.textContent), /server stopped$/);
  // When it was noticed and two failed attempts after it, each after a longer
  // wait than the one before.
  await page.waitForFunction(() => window.tlxView.retryTimes().length >= 3, { timeout: 60000 });
  const times = await page.evaluate(() => window.tlxView.retryTimes());
  assert.ok(times[2] - times[1] > 1.5 * (times[1] - times[0]), `attempts at ${times}`);
  // "retry now" asks before the next planned attempt.
  const planned = await page.evaluate(() => window.tlxView.nextRetryAt());
  const attempts = times.length;
  await page.click('#retry');
  await page.waitForFunction((n) => window.tlxView.retryTimes().length > n, { timeout: 30000 }, attempts);
  const asked = (await page.evaluate(() => window.tlxView.retryTimes()))[attempts];
  assert.ok(asked < planned, `asked at ${asked}, before the planned ${planned}`);
  // Another tlx view on the same port has another token: this page is not its.
  const other = await startViewer(options.tlx, file, ['--port', String(viewer.port)]);
  running.push(other);
  await page.click('#retry');
  await page.waitForFunction(() => window.tlxView.server === 'replaced', { timeout: 30000 });
  assert.match(await page.$eval('#banner-text', (e) => e.textContent), /no longer served: tlx view was started again/);
  await page.close();
});

// Both painters on one file: a terrain of two colours with a wall standing on it
// (points of equal depth are rare, so that the nearest point of each pixel is
// the same for both), in every colour mode, point sizes, with eye-dome lighting
// and with the clipping box.
test('the page\'s painter draws what WebGL draws', { skip: options.painter ? 'the default run compares both painters' : false }, async () => {
  const rows = [];
  for (let i = 0; i < 150; ++i)
    for (let j = 0; j < 150; ++j) {
      const x = 4000 + i * 0.2 + 0.07 * Math.sin(j), y = 6000 + j * 0.2 + 0.05 * Math.cos(i);
      rows.push([x, y, 50 + 2 * Math.sin(i / 20) + 0.01 * j, (i * 7 + j * 3) % 400, i < 75 ? 200 : 40, 120, j < 75 ? 60 : 220]);
    }
  for (let i = 0; i < 150; ++i) for (let h = 0; h < 40; ++h) rows.push([4010 + i * 0.07, 6015, 52 + h * 0.15, 1000 + h, 230, 230, 230]);
  const file = makeFileOfPoints(options.tlx, scratch, 'painters', rows);
  const viewer = await startViewer(options.tlx, file);
  running.push(viewer);
  const pages = {};
  for (const painter of ['cpu', 'gpu']) {
    pages[painter] = await openPage(browser, viewer.address, painter);
    await waitForComplete(pages[painter]);
  }
  const steps = [
    { name: 'RGB, two pixels', act: async () => {} },
    { name: 'intensity', act: (page) => page.select('#color', 'intensity') },
    { name: 'height, one pixel', act: async (page) => {
      await page.select('#color', 'height');
      await page.$eval('#size', (e) => { e.value = '1'; e.dispatchEvent(new Event('input')); });
    } },
    { name: 'block, three pixels', act: async (page) => {
      await page.select('#color', 'block');
      await page.$eval('#size', (e) => { e.value = '3'; e.dispatchEvent(new Event('input')); });
    } },
    // WebGL keeps depth in 24 bits, the page's painter in 32: the shades differ by a few levels.
    { name: 'eye-dome lighting', act: (page) => page.click('#edl'), tolerance: 30 },
    { name: 'clipping box, cut in half', act: async (page) => {
      await page.click('#edl');
      await cutClipBoxInHalf(page);
    } },
  ];
  for (const step of steps) {
    const pictures = {};
    for (const [painter, page] of Object.entries(pages)) {
      await page.bringToFront();  // a page behind another gets no frames
      await step.act(page);
      await waitForComplete(page);
      pictures[painter] = await readPicture(page);
    }
    const { cpu, gpu } = pictures;
    let painted = 0, differing = 0;
    for (let k = 0; k < cpu.data.length; k += 4) {
      const a = [cpu.data[k], cpu.data[k + 1], cpu.data[k + 2]], b = [gpu.data[k], gpu.data[k + 1], gpu.data[k + 2]];
      if (isBackground(...a) && isBackground(...b)) continue;
      painted++;
      if (!near(a, b, step.tolerance || 6)) differing++;
    }
    assert.ok(painted > 0.05 * kWidth * kHeight, `${step.name}: ${painted} pixels painted`);
    assert.ok(differing <= 0.002 * painted, `${step.name}: ${differing} of ${painted} painted pixels differ`);
  }
  for (const page of Object.values(pages)) await page.close();
});
