/* Converts a small cloud through the installed library, in plain C. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <Varo_TlxConverter.h>

static TVertexPosD gPoints[1000];
static int gDelivered = 0;
/* Starts at -1, which no uint8_t code can equal, so a negative value means the job has not ended;
   volatile makes the wait loop in main reread it. */
static volatile int gFinalCode = -1;

/* The first call hands over all 1000 points, and a later call gets NULL with a count of 0. */
static TGetPointsAsArrayCallbackResult NextBatch(void *aUserData) {
  TGetPointsAsArrayCallbackResult result;
  (void)aUserData;
  result.PointerToArray = gDelivered == 0 ? gPoints : NULL;
  result.DataCount = gDelivered == 0 ? 1000 : 0;
  gDelivered = 1;
  return result;
}

static uint8_t Communicate(uint8_t aAction, float aProgress, void *aUserData) {
  (void)aProgress;
  (void)aUserData;
  if (aAction == TLX_CODE_FINISHED || aAction == TLX_CODE_CANCELLED) gFinalCode = aAction;
  /* Answering 0 to the cancel question lets the job go on, while 1 agrees to everything else,
     including the next batch. */
  return aAction == TLX_CODE_ASK_CANCEL ? 0 : 1;
}

/* aOut needs room for the text plus its terminating zero. */
static void Utf16(const char *aText, uint16_t *aOut) {
  while (*aText) *aOut++ = (uint16_t)(unsigned char)*aText++;
  *aOut = 0;
}

int main(int argc, char **argv) {
  uint16_t output[512], temp[512];
  TVertexPosD minimum = {0, 0, 0}, maximum = {10, 10, 10};
  int k, waited;
  const char *folder = argc > 1 ? argv[1] : ".";
  char path[480];
  snprintf(path, sizeof(path), "%s/consumer.tlx", folder);
  Utf16(path, output);
  Utf16(folder, temp);
  for (k = 0; k < 1000; ++k) {
    /* The remainders keep X in 1..9, Y in 1..7 and Z in 1..5, inside the declared box; k = 10
       gives (2, 4, 1). */
    gPoints[k].X = 1 + k % 9;
    gPoints[k].Y = 1 + k % 7;
    gPoints[k].Z = 1 + k % 5;
  }
  InitTlxConverter_Array(output, temp, TLX_CLOUD_POS, 1000, &minimum, &maximum, NextBatch, Communicate, NULL);
  RunTlxConverter();
  /* Waits about 60 seconds at most (6000 times 10 ms); after a timeout the code stays -1 and main
     returns 1. */
  for (waited = 0; gFinalCode < 0 && waited < 6000; ++waited) usleep(10000);
  DeInitTlxConverter();
  printf("library %u, final code %d, error '%s'\n", GetTlxConverterVersionNumber(), gFinalCode,
         GetTlxConverterLastError());
  return gFinalCode == TLX_CODE_FINISHED ? 0 : 1;
}
