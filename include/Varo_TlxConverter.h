/*
 * Varo_TlxConverter — public C interface.
 *
 * A host describes one conversion job with InitTlxConverter_Array or
 * InitTlxConverter_Point, starts it with RunTlxConverter and frees it with
 * DeInitTlxConverter after the communication callback has reported code
 * TLX_CODE_FINISHED (8) or TLX_CODE_CANCELLED (10). The library pulls the points
 * through the host's callbacks on a thread of its own and writes one Tlx file.
 *
 * This is the only header a host needs. It is valid C and C++; the binary
 * interface (record layouts, C linkage, SysV x86-64 calling convention) is fixed.
 */
#ifndef VARO_TLXCONVERTER_H
#define VARO_TLXCONVERTER_H

#include <stdint.h>

#if defined(VARO_TLX_BUILDING_LIBRARY)
#define VARO_TLX_API __attribute__((visibility("default")))
#else
#define VARO_TLX_API
#endif

#define VARO_TLX_VERSION_MAJOR 1
#define VARO_TLX_VERSION_MINOR 0
#define VARO_TLX_VERSION_PATCH 0
#define VARO_TLX_VERSION_NUMBER \
  (VARO_TLX_VERSION_MAJOR * 10000 + VARO_TLX_VERSION_MINOR * 100 + VARO_TLX_VERSION_PATCH)

/* Cloud type codes (argument CloudType). */
#define TLX_CLOUD_POS 0         /* positions only:            TVertexPosD */
#define TLX_CLOUD_POS_INT 1     /* positions and intensity:   TVertexPosIntD */
#define TLX_CLOUD_POS_COL 2     /* positions and colour:      TVertexPosColD */
#define TLX_CLOUD_POS_INT_COL 3 /* intensity and colour:      TVertexPosIntColD */

/* Communication codes (argument aAction of the communication callback). */
#define TLX_CODE_JOB_STARTED 0      /* job begins on the conversion thread; value 0.0 */
#define TLX_CODE_INTAKE_STARTED 1   /* point intake begins; value 0.0 */
#define TLX_CODE_ASK_NEXT_BATCH 2   /* may the next batch be pulled? true: pull; false: code 9 follows */
#define TLX_CODE_INTAKE_PROGRESS 3  /* batch pulled; value = points so far / announced; false refuses the batch */
#define TLX_CODE_INTAKE_FINISHED 4  /* intake ended without cancellation; value 1.0 */
#define TLX_CODE_WRITE_STARTED 5    /* writing the blocks begins; value 0.0 */
#define TLX_CODE_BLOCK_WRITTEN 6    /* one data block written; value = points written / points received */
#define TLX_CODE_WRITE_FINISHED 7   /* all blocks written; value 1.0 */
#define TLX_CODE_FINISHED 8         /* the Tlx file is complete (final code); value 0.0 */
#define TLX_CODE_ASK_CANCEL 9       /* cancel the job? intake: only the byte 1 cancels; writing: any non-zero */
#define TLX_CODE_CANCELLED 10       /* the job was cancelled or failed and its files removed (final code) */

#pragma pack(push, 1)
#if !defined(VARO_TLX_RECORDS_DEFINED)
/* Points as the host delivers them: double-precision positions. */
typedef struct { double X, Y, Z; } TVertexPosD;                         /* 24 bytes */
typedef struct { double X, Y, Z; float I; } TVertexPosIntD;             /* 28 bytes */
typedef struct { double X, Y, Z; float R, G, B; } TVertexPosColD;       /* 36 bytes */
typedef struct { double X, Y, Z; float I, R, G, B; } TVertexPosIntColD; /* 40 bytes */
/* Points as the Tlx file stores them: single precision, translated frame. */
typedef struct { float X, Y, Z; } TVertexPosS;                  /* 12 bytes */
typedef struct { float X, Y, Z, I; } TVertexPosIntS;            /* 16 bytes */
typedef struct { float X, Y, Z, R, G, B; } TVertexPosColS;      /* 24 bytes */
typedef struct { float X, Y, Z, I, R, G, B; } TVertexPosIntColS; /* 28 bytes */
#endif
#pragma pack(pop)

#if !defined(VARO_TLX_RECORDS_DEFINED)
/* One batch handed over by the array callback; returned by value (RAX:RDX). */
typedef struct {
  void *PointerToArray; /* first of DataCount records of the job's D record type */
  uint64_t DataCount;   /* records in this batch; PointerToArray may be NULL only when 0 */
} TGetPointsAsArrayCallbackResult; /* 16 bytes */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Array mode: each call hands over the next batch; the records stay readable until
 * the next call or the end of the job. */
typedef TGetPointsAsArrayCallbackResult (*TptrGetPointsAsArrayCallback)(void *aUserData);
/* Single-point mode: a pointer to the record of index aIndex (0, 1, 2 ... in order). */
typedef const void *(*TptrGetSinglePointsCallback)(uint64_t aIndex, void *aUserData);
/* Progress, questions and outcome. The result is one byte: 0 false, non-zero true,
 * except code 9 during intake, where only the value 1 is true. */
typedef uint8_t (*TptrProcessCommunicationCallback)(uint8_t aAction, float aProgress,
                                                     void *aUserData);

/* Prepares a job whose points are pulled as arrays. OutputTlxFile and TempPath are
 * NUL-terminated UTF-16; the strings and corners are copied during the call. An
 * existing file at OutputTlxFile is replaced now. A refused job is reported by the
 * next RunTlxConverter with code 10; GetTlxConverterLastError says why. */
VARO_TLX_API void InitTlxConverter_Array(const uint16_t *OutputTlxFile, const uint16_t *TempPath,
                                         uint8_t CloudType, uint64_t TotalPointsCount,
                                         const TVertexPosD *MinPointD,
                                         const TVertexPosD *MaxPointD,
                                         TptrGetPointsAsArrayCallback cb,
                                         TptrProcessCommunicationCallback comm, void *UserData);

/* Prepares a job whose points are pulled one index at a time; otherwise as above. */
VARO_TLX_API void InitTlxConverter_Point(const uint16_t *OutputTlxFile, const uint16_t *TempPath,
                                         uint8_t CloudType, uint64_t TotalPointsCount,
                                         const TVertexPosD *MinPointD,
                                         const TVertexPosD *MaxPointD,
                                         TptrGetSinglePointsCallback cb,
                                         TptrProcessCommunicationCallback comm, void *UserData);

/* Starts the prepared job on the library's conversion thread and returns at once.
 * After a refused initialisation it sends code 10 on the caller's thread instead. */
VARO_TLX_API void RunTlxConverter(void);

/* Frees the job. While the job runs it cancels it first and waits for code 10
 * (or 8 when the job was already finishing). */
VARO_TLX_API void DeInitTlxConverter(void);

/* UTF-8 text of why the last initialisation or job failed; "" when nothing failed.
 * Valid until the next initialisation. */
VARO_TLX_API const char *GetTlxConverterLastError(void);

/* Runtime version: VARO_TLX_VERSION_NUMBER of the loaded library. */
VARO_TLX_API unsigned GetTlxConverterVersionNumber(void);

#ifdef __cplusplus
}
#endif

#endif /* VARO_TLXCONVERTER_H */
