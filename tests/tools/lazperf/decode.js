// Test oracle: decodes a LAZ file with the laz-perf WebAssembly build and
// writes its point records, uncompressed, to a file; or, with --repeat N,
// decodes it N times and prints the points per second it took.
//   node decode.js MODULE_DIR INPUT.laz (OUTPUT | --repeat N)
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const [moduleDir, input, output, repeat] = process.argv.slice(2);
  const { create } = require(path.resolve(moduleDir, 'node_modules', 'laz-perf'));
  const lazPerf = await create();
  const bytes = fs.readFileSync(input);
  const filePointer = lazPerf._malloc(bytes.length);
  lazPerf.HEAPU8.set(bytes, filePointer);
  const decodeAll = (sink) => {
    const laszip = new lazPerf.LASZip();
    laszip.open(filePointer, bytes.length);
    const count = laszip.getCount();
    const length = laszip.getPointLength();
    const pointPointer = lazPerf._malloc(length);
    for (let i = 0; i < count; ++i) {
      laszip.getPoint(pointPointer);
      if (sink) sink(lazPerf.HEAPU8.subarray(pointPointer, pointPointer + length), i, length);
    }
    lazPerf._free(pointPointer);
    laszip.delete();
    return count;
  };
  if (output === '--repeat') {
    const times = Number(repeat);
    let points = 0;
    const start = process.hrtime.bigint();
    for (let i = 0; i < times; ++i) points += decodeAll(null);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`${points} ${seconds}`);
    return;
  }
  const chunks = [];
  decodeAll((record) => chunks.push(Buffer.from(record)));
  fs.writeFileSync(output, Buffer.concat(chunks));
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
