// The page's fetching and decoding, off the main thread so that input is never
// held up behind them. Messages in:
//   { type: 'fetch', id, url, layout, block, extent, from }   { type: 'abort', id }
// and out, one per fetch:
//   { type: 'done', id, bytes, serverFault, ...decodeRecords() }
//   { type: 'failed', id, status, reason, network }   { type: 'aborted', id }
import { decodeRecords } from './records.js';

const controllers = new Map();

async function fetchRecords({ id, url, layout, block, extent, from }) {
  const controller = new AbortController();
  controllers.set(id, controller);
  try {
    const response = await fetch(url, { signal: controller.signal, cache: 'no-store' });
    if (!response.ok) {
      const reason = response.headers.get('X-Tlx-Error') || `HTTP ${response.status}`;
      self.postMessage({ type: 'failed', id, status: response.status, reason, network: false });
      return;
    }
    const buffer = await response.arrayBuffer();
    const decoded = decodeRecords(buffer, layout, block, extent, from);
    const transfer = [decoded.positions.buffer, decoded.sample.buffer];
    if (decoded.intensity) transfer.push(decoded.intensity.buffer);
    if (decoded.rgb) transfer.push(decoded.rgb.buffer);
    self.postMessage({ type: 'done', id, bytes: buffer.byteLength, serverFault: response.headers.get('X-Tlx-Damaged'), ...decoded },
      transfer);
  } catch (error) {
    if (error.name === 'AbortError') self.postMessage({ type: 'aborted', id });
    else self.postMessage({ type: 'failed', id, status: 0, reason: error.message, network: true });
  } finally {
    controllers.delete(id);
  }
}

self.onmessage = ({ data }) => {
  if (data.type === 'abort') controllers.get(data.id)?.abort();
  else if (data.type === 'fetch') fetchRecords(data);
};
