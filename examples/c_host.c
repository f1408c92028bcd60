/*
 * A host in C: converts a cloud it computes itself (points on a hill, with
 * intensity) into a Tlx file, handing the points over in arrays.
 *
 *   c_host OUTPUT.tlx [TEMP_FOLDER]
 *
 * Build: cc c_host.c -lVaro_TlxConverter -lpthread (with the library installed).
 */
#include <Varo_TlxConverter.h>

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kSide = 600,
       kBatch = 50000 }; /* 360,000 points; batches of 50,000 cost nothing */

typedef struct {
  TVertexPosIntD *Points; /* the whole cloud, in the record of cloud type 1 */
  uint64_t Count, Next;
  pthread_mutex_t Lock;
  pthread_cond_t Ended;
  int FinalCode; /* 0 until code 8 or 10 arrives */
} THost;

/* Paths go to the library as NUL-terminated UTF-16; this converts UTF-8. */
static uint16_t *Utf16(const char *aText) {
  const unsigned char *s = (const unsigned char *)aText;
  uint16_t *out = malloc((strlen(aText) + 1) * 2 * sizeof(uint16_t)), *o = out;
  while (out != NULL && *s) {
    uint32_t c = *s++;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2
                           : c >= 0xC0   ? 1
                                         : 0;
    c &= more == 3 ? 0x07 : more == 2 ? 0x0F
                        : more == 1   ? 0x1F
                                      : 0x7F;
    while (more-- > 0 && *s) c = (c << 6) | (*s++ & 0x3F);
    if (c >= 0x10000) {
      *o++ = (uint16_t)(0xD800 + ((c - 0x10000) >> 10));
      *o++ = (uint16_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      *o++ = (uint16_t)c;
    }
  }
  if (out != NULL) *o = 0;
  return out;
}

/* Called on the library's thread. The batch must stay readable until the next call. */
static TGetPointsAsArrayCallbackResult NextBatch(void *aUserData) {
  THost *host = aUserData;
  TGetPointsAsArrayCallbackResult batch;
  uint64_t left = host->Count - host->Next;
  batch.PointerToArray = host->Points + host->Next;
  batch.DataCount = left < kBatch ? left : kBatch;
  host->Next += batch.DataCount;
  return batch;
}

static uint8_t Communicate(uint8_t aAction, float aProgress, void *aUserData) {
  THost *host = aUserData;
  if (aAction == TLX_CODE_BLOCK_WRITTEN) fprintf(stderr, "\rwriting %3.0f %%", aProgress * 100.0);
  if (aAction == TLX_CODE_FINISHED || aAction == TLX_CODE_CANCELLED) {
    pthread_mutex_lock(&host->Lock);
    host->FinalCode = aAction;
    pthread_cond_signal(&host->Ended);
    pthread_mutex_unlock(&host->Lock);
  }
  /* Code 9 asks whether to cancel: no. Every other question: yes, go on. */
  return aAction == TLX_CODE_ASK_CANCEL ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s OUTPUT.tlx [TEMP_FOLDER]\n", argv[0]);
    return 2;
  }
  THost host = {NULL, (uint64_t)kSide * kSide, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};
  host.Points = malloc(host.Count * sizeof(TVertexPosIntD));
  uint16_t *output = Utf16(argv[1]), *temp = Utf16(argc > 2 ? argv[2] : "");
  if (host.Points == NULL || output == NULL || temp == NULL) return 1;

  /* Map coordinates: large numbers, which the library keeps exact near the box's corner. */
  TVertexPosD minimum = {651000.0, 5400000.0, 200.0}, maximum = {651060.0, 5400060.0, 230.0};
  for (uint64_t k = 0; k < host.Count; ++k) {
    double x = (double)(k % kSide) / 10.0, y = (double)(k / kSide) / 10.0;
    double height = 15.0 + 14.0 * sin(x / 9.0) * cos(y / 7.0);
    TVertexPosIntD point = {minimum.X + x, minimum.Y + y, minimum.Z + height, (float)(height * 8.0)};
    host.Points[k] = point;
  }

  InitTlxConverter_Array(output, temp, TLX_CLOUD_POS_INT, host.Count, &minimum, &maximum, NextBatch, Communicate,
                         &host);
  RunTlxConverter(); /* returns at once; the job runs on the library's thread */
  pthread_mutex_lock(&host.Lock);
  while (host.FinalCode == 0) pthread_cond_wait(&host.Ended, &host.Lock);
  pthread_mutex_unlock(&host.Lock);
  /* The reason must be read before DeInitTlxConverter frees the job. */
  const char *error = GetTlxConverterLastError();
  int ok = host.FinalCode == TLX_CODE_FINISHED;
  if (!ok) fprintf(stderr, "\nconversion failed: %s\n", error[0] ? error : "cancelled");
  DeInitTlxConverter(); /* closes the file: read it only after this */
  if (ok) printf("\n%s: %llu points written\n", argv[1], (unsigned long long)host.Count);
  free(host.Points);
  free(output);
  free(temp);
  return ok ? 0 : 1;
}
