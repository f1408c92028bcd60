/*
 * A reader in C: prints what a Tlx file holds and the box of a one-in-ten
 * sample of its points, read as the first tenth of every block (the points of
 * a block are in random order, so any prefix is a random sample).
 *
 *   c_reader FILE.tlx
 *
 * Build: cc c_reader.c -lVaro_TlxConverter (with the library installed).
 */
#include <Varo_TlxConverter.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.tlx\n", argv[0]);
    return 2;
  }
  TTlxReader *reader = TlxReaderOpen(argv[1]);
  if (reader == NULL) {
    fprintf(stderr, "%s\n", TlxReaderOpenError());
    return 1;
  }
  TTlxFileInfo info;
  TlxReaderGetInfo(reader, &info);
  printf("cloud type %u, %llu points in %llu blocks\n", info.CloudType, (unsigned long long)info.PointCount,
         (unsigned long long)info.BlockCount);
  printf("declared box (%.3f, %.3f, %.3f) to (%.3f, %.3f, %.3f)\n", info.MinPoint.X, info.MinPoint.Y,
         info.MinPoint.Z, info.MaxPoint.X, info.MaxPoint.Y, info.MaxPoint.Z);

  /* The largest host record (cloud type 3) is 40 bytes; one buffer serves every block. */
  TVertexPosIntColD *buffer = malloc(1250000 * sizeof(TVertexPosIntColD));
  double low[3] = {1e300, 1e300, 1e300}, high[3] = {-1e300, -1e300, -1e300};
  uint64_t sampled = 0;
  int failed = buffer == NULL;
  for (uint64_t k = 0; k < info.BlockCount && !failed; ++k) {
    TTlxBlockInfo block;
    TlxReaderGetBlock(reader, k, &block);
    int64_t got = TlxReaderReadPointsD(reader, k, 0, (block.PointCount + 9) / 10, buffer,
                                       1250000 * sizeof(TVertexPosIntColD));
    if (got < 0) {
      fprintf(stderr, "block %llu: %s\n", (unsigned long long)k, TlxReaderError(reader));
      failed = 1;
    }
    /* Every D record starts with X, Y, Z as doubles; step by the cloud type's size. */
    const size_t size = 24 + (info.RecordSize - 12);
    for (int64_t p = 0; p < got; ++p) {
      const TVertexPosD *point = (const TVertexPosD *)((const char *)buffer + (size_t)p * size);
      const double xyz[3] = {point->X, point->Y, point->Z};
      for (int axis = 0; axis < 3; ++axis) {
        if (xyz[axis] < low[axis]) low[axis] = xyz[axis];
        if (xyz[axis] > high[axis]) high[axis] = xyz[axis];
      }
    }
    sampled += got > 0 ? (uint64_t)got : 0;
  }
  if (!failed)
    printf("sample of %llu points spans (%.3f, %.3f, %.3f) to (%.3f, %.3f, %.3f)\n", (unsigned long long)sampled,
           low[0], low[1], low[2], high[0], high[1], high[2]);
  free(buffer);
  TlxReaderClose(reader);
  return failed;
}
