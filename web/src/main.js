// The page of `tlx view`: every served Tlx file in one three.js scene, streamed
// by block prefixes. Coordinates shown to the user are in the host's frame.
import * as THREE from 'three';
import { TClipBox, TPointer } from './interaction.js';
import { TPanel } from './panel.js';
import { TServerWatch } from './server.js';
import { TViewer } from './viewer.js';

const $ = (id) => document.getElementById(id);

// What the tests and the benchmark read; the viewer keeps it current.
const stats = {
  ready: false, error: null, complete: false, moving: false, firstPictureMs: null, fullBudgetMs: null,
  log: [], bytesFetched: 0, heldPoints: 0, maxHeld: 0, wantedPoints: 0, targetPoints: 0, drawnPoints: 0,
  cacheBytes: 0, cacheBudget: 0, evictedChunks: 0, hiddenPoints: 0, inFlight: 0, aborted: 0, failed: 0, failures: [], damaged: [], failedFiles: [], tablesAsked: [],
  frameMs: 0, paintMs: 0, drawMs: 0, drawShare: 1, blocksInView: 0, budget: 0, painter: null, server: 'running', notice: '', pick: null, measurement: null,
};
window.tlxView = stats;

function fail(aMessage) {
  stats.error = aMessage;
  $('error').hidden = false;
  $('error').textContent = aMessage;
  $('status').textContent = aMessage;
}

async function loadScene() {
  let response;
  try {
    response = await window.tlxScene;
  } catch (error) {
    throw new Error('the server has stopped: tlx view is no longer running; start it again and reload this page');
  }
  if (!response.ok) throw new Error(`the description of the files could not be loaded (HTTP ${response.status})`);
  return response.json();
}

// For the tests and the benchmark: turns the view about the world's up axis by
// aDegrees a frame for aFrames frames; resolves with each frame's interval, the
// points drawn in it and the main thread's time for them and for the frame.
function orbit(aViewer, aFrames, aDegrees) {
  return new Promise((resolve) => {
    const intervals = [], drawn = [], paintMs = [], drawMs = [];
    let last = null;
    const step = (time) => {
      if (last !== null) {
        intervals.push(time - last);
        drawn.push(stats.drawnPoints);
        paintMs.push(stats.paintMs);
        drawMs.push(stats.drawMs);
      }
      last = time;
      if (intervals.length >= aFrames) return resolve({ intervals, drawn, paintMs, drawMs });
      const offset = aViewer.camera.position.clone().sub(aViewer.controls.target);
      offset.applyAxisAngle(new THREE.Vector3(0, 0, 1), THREE.MathUtils.degToRad(aDegrees));
      aViewer.camera.position.copy(aViewer.controls.target).add(offset);
      aViewer.controls.update();
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
}

// Puts the view's centre on aHost (host coordinates), seen from aDistance
// along the current direction.
function moveTo(aViewer, aHost, aDistance) {
  const target = aViewer.worldOfHost(aHost);
  const direction = aViewer.camera.position.clone().sub(aViewer.controls.target).normalize();
  aViewer.controls.target.copy(target);
  aViewer.camera.position.copy(target).addScaledVector(direction, aDistance);
  aViewer.controls.update();
}

async function start() {
  try {
    const scene = await loadScene();
    const address = new URLSearchParams(location.hash.slice(1));
    const viewer = new TViewer(scene, stats, $('view'), address.get('draw'));
    const clipBox = new TClipBox(viewer);
    let panel = null;
    const pointer = new TPointer(viewer, clipBox, () => panel && panel.showInfo());
    const watch = new TServerWatch(viewer, () => panel && panel.everyFrame());
    panel = new TPanel(viewer, pointer, clipBox, watch, stats);
    if (address.get('up') === 'y') {
      $('up').value = 'y';
      panel.setUp('y');
    }
    viewer.on((what, detail) => { if (what === 'error') fail(detail); });
    Object.assign(stats, {
      orbit: (frames, degrees = 2) => orbit(viewer, frames, degrees),
      moveTo: (host, distance) => moveTo(viewer, host, distance),
      setView: (name) => viewer.setView(name),
      screenOfHost: (host) => viewer.screenOfWorld(viewer.worldOfHost(host)),
      cameraKind: () => (viewer.camera.isOrthographicCamera ? 'orthographic' : 'perspective'),
      clipFace: (face) => viewer.screenOfWorld(clipBox.faceCentre(face)),
      // aListener(what, detail) hears of every 'request', 'frame', 'server' ...
      on: (aListener) => viewer.on(aListener),
      retryTimes: () => [...watch.times],
      nextRetryAt: () => watch.nextAt,
    });
    stats.ready = true;
  } catch (error) {
    fail(error.message);
  }
}

start();
