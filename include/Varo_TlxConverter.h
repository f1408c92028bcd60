/*
 * Varo_TlxConverter — public C interface.
 *
 * A host describes one conversion job with InitTlxConverter_Array,
 * InitTlxConverter_ArrayInto or InitTlxConverter_Point, starts it with
 * RunTlxConverter and frees it with DeInitTlxConverter after the communication
 * callback has reported code TLX_CODE_FINISHED (8) or TLX_CODE_CANCELLED (10).
 * The library pulls the points through the host's callbacks on a thread of its
 * own and writes one Tlx file. The second half of this header reads Tlx files
 * (TlxReaderOpen and after); docs/tlx-format.md describes their every byte.
 *
 * This is the only header a host needs. It is valid C and C++; the binary
 * interface (record layouts, C linkage, SysV x86-64 calling convention) is fixed.
 *
 * THE CONTRACT OF A JOB
 *
 * One job per loaded library. The library holds one job at a time. An
 * initialisation while a job is held drops that job: a running job is cancelled
 * first (it sends its code 10, and GetTlxConverterLastError, read inside that
 * callback, says "the job was cancelled: a new initialisation replaced it"),
 * and the call returns once it has ended. To run jobs side by side, load copies
 * of the library under different file names. The exported functions may be
 * called from any thread, one at a time; called from inside a callback of the
 * job (other than GetTlxConverterLastError), they return at once and do nothing.
 *
 * Threads. Every callback of a job is made on the job's conversion thread, one
 * at a time, in the order of the codes below. Only code 10 of a refused
 * initialisation (or of a job whose thread could not be started) comes on the
 * thread that called RunTlxConverter, before that call returns. The host's
 * callbacks must tolerate being called on a thread other than the one that
 * initialised the job.
 *
 * A completed job sends 0, 1, then 2 and 3 for each batch, then 4, 5, for each
 * box handled in writing a 9 followed by one 6 per block written, then 7 and 8.
 *
 * The answers (one byte; 0 is false):
 *   code 2  true: pull the next batch. False: the library asks code 9; an answer
 *           other than 1 there is a pause, and code 2 is asked again. While the
 *           answers stay false the library waits between the questions (from
 *           50 microseconds, doubling to 4 ms), so a long pause costs no core;
 *           the questions and their order are the same as without the waits.
 *   code 3  true: the batch just pulled is taken. False: that batch is left out
 *           (in single-point mode: its indexes are never asked for). A host that
 *           answers 0 to every code 3 gets a finished file without points, and
 *           code 8: answer 3 with true unless a batch is to be dropped.
 *   code 9  cancel? During intake only the byte 1 cancels; during writing any
 *           non-zero byte does. A cancelled job removes its files and ends with 10.
 *   all other codes: the answer is ignored.
 * The value of code 3 is the points pulled so far divided by TotalPointsCount
 * (above 1 when an array callback hands over more than announced); of code 6,
 * points written so far divided by the points received.
 *
 * Lifetimes. Array mode: the records of a batch must stay readable until the
 * array callback is called again or the job ends; the library copies what it
 * keeps. Single-point mode: the record that a returned pointer points to is
 * copied at once; it must stay valid until the callback is called again.
 * Indexes are asked for in increasing order, each at most once, never at or
 * above TotalPointsCount. Paths and corners are copied during the
 * initialisation; UserData is handed back unchanged to every callback.
 *
 * Batch sizes. Each batch costs a round trip through codes 2 and 3 and a hand-
 * over to the library's workers; small batches are gathered before the hand-
 * over, so they cost about what single points cost. Measured on a 15-core
 * machine, cloud type 3: batches of one point about 18 to 21 M points/s,
 * single-point mode about 30 to 49 M points/s, batches of 50,000 about 32 to
 * 36 M points/s, batches of 1,000,000 about 62 to 73 M points/s (README.md,
 * Performance).
 * Single-point mode asks codes 2 and 3 once per 1,250,000 indexes, so its
 * progress comes about every 1,250,000 points.
 *
 * Points. A point at exactly (0, 0, 0) of the host's frame is taken for a
 * missing one and left out; so is a point whose position, moved by the
 * translation (the declared minimum corner negated), is not finite in single
 * precision. Every other point is kept, also one at the declared minimum
 * corner, which is stored at (0, 0, 0). The points kept are the points received
 * that code 6 and the file's header count.
 *
 * Paths. OutputTlxFile and TempPath are UTF-16. Relative paths are taken from
 * the process's working folder; a TempPath of "" is the working folder. The
 * temporary folder must exist; the library makes its buffer files there (named
 * after the output file, extension .tlxbuf) and removes them by the end of the
 * job.
 *
 * Failures. A callback must not throw into the library. An exception that a
 * C++ callback throws anyway passes through the library to the conversion
 * thread, which ends the job as a failed one: its files removed, code 10, and
 * the exception's text from GetTlxConverterLastError. Every other failure of a
 * job (a full disk, a bad batch) ends the same way with its reason. A host's
 * own cancel leaves that text "".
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
#define TLX_CODE_JOB_STARTED 0     /* job begins on the conversion thread; value 0.0 */
#define TLX_CODE_INTAKE_STARTED 1  /* point intake begins; value 0.0 */
#define TLX_CODE_ASK_NEXT_BATCH 2  /* may the next batch be pulled? true: pull; false: code 9 follows */
#define TLX_CODE_INTAKE_PROGRESS 3 /* batch pulled; value = points so far / announced; false refuses the batch */
#define TLX_CODE_INTAKE_FINISHED 4 /* intake ended without cancellation; value 1.0 */
#define TLX_CODE_WRITE_STARTED 5   /* writing the blocks begins; value 0.0 */
#define TLX_CODE_BLOCK_WRITTEN 6   /* one data block written; value = points written / points received */
#define TLX_CODE_WRITE_FINISHED 7  /* all blocks written; value 1.0 */
#define TLX_CODE_FINISHED 8        /* the Tlx file is complete (final code); value 0.0 */
#define TLX_CODE_ASK_CANCEL 9      /* cancel the job? intake: only the byte 1 cancels; writing: any non-zero */
#define TLX_CODE_CANCELLED 10      /* the job was cancelled or failed and its files removed (final code) */

#pragma pack(push, 1)
#if !defined(VARO_TLX_RECORDS_DEFINED)
/* Points as the host delivers them: double-precision positions. */
typedef struct {
  double X, Y, Z;
} TVertexPosD; /* 24 bytes */
typedef struct {
  double X, Y, Z;
  float I;
} TVertexPosIntD; /* 28 bytes */
typedef struct {
  double X, Y, Z;
  float R, G, B;
} TVertexPosColD; /* 36 bytes */
typedef struct {
  double X, Y, Z;
  float I, R, G, B;
} TVertexPosIntColD; /* 40 bytes */
/* Points as the Tlx file stores them: single precision, translated frame. */
typedef struct {
  float X, Y, Z;
} TVertexPosS; /* 12 bytes */
typedef struct {
  float X, Y, Z, I;
} TVertexPosIntS; /* 16 bytes */
typedef struct {
  float X, Y, Z, R, G, B;
} TVertexPosColS; /* 24 bytes */
typedef struct {
  float X, Y, Z, I, R, G, B;
} TVertexPosIntColS; /* 28 bytes */
#endif
#pragma pack(pop)

#if !defined(VARO_TLX_RECORDS_DEFINED)
/* One batch handed over by the array callback; returned by value (RAX:RDX). */
typedef struct {
  void *PointerToArray;            /* first of DataCount records of the job's D record type */
  uint64_t DataCount;              /* records in this batch; PointerToArray may be NULL only when 0 */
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

/* UTF-8 text of why the last initialisation or job failed; "" when nothing failed
 * (and after the host's own cancel). Valid until the next initialisation, which
 * clears it: a host whose job a new initialisation replaced reads the reason
 * inside its code 10. Callable from any thread, also from inside a callback. */
VARO_TLX_API const char *GetTlxConverterLastError(void);

/* Runtime version: VARO_TLX_VERSION_NUMBER of the loaded library. */
VARO_TLX_API unsigned GetTlxConverterVersionNumber(void);

/* ---------------------------------------------------------------- array mode, any language
 *
 * The array callback of InitTlxConverter_Array returns a 16-byte struct by value,
 * which many foreign-function layers cannot express (Python's ctypes, cffi in ABI
 * mode, C# delegates). This variant's callback fills *aResult instead; aResult
 * points to {NULL, 0} when the callback is entered, and what the callback leaves
 * there is the batch. Everything else is identical to InitTlxConverter_Array: the
 * same arguments, the same callback sequence, the same file. */
typedef void (*TptrGetPointsAsArrayIntoCallback)(TGetPointsAsArrayCallbackResult *aResult,
                                                 void *aUserData);

VARO_TLX_API void InitTlxConverter_ArrayInto(const uint16_t *OutputTlxFile, const uint16_t *TempPath,
                                             uint8_t CloudType, uint64_t TotalPointsCount,
                                             const TVertexPosD *MinPointD,
                                             const TVertexPosD *MaxPointD,
                                             TptrGetPointsAsArrayIntoCallback cb,
                                             TptrProcessCommunicationCallback comm, void *UserData);

/* ---------------------------------------------------------------- reading a Tlx file
 *
 * A finished Tlx file (docs/tlx-format.md describes every byte of it) is read
 * through an opaque handle. Opening checks the whole structure of the file (file
 * start, version, cloud type, locator, table of contents, every block inside the
 * file and adjacent to the one before, point counts, a finite box and
 * translation) and reads no point; after a successful open every block can be
 * read without further checks of the layout.
 *
 * Coordinates. The file stores positions in a translated frame whose origin is
 * the minimum corner the writing host declared: stored = host + Translation,
 * where Translation (the header's TranslateOrgVec3) is that corner negated. So
 * host = stored - Translation, computed in double precision;
 * TlxReaderReadPointsD does exactly that.
 *
 * Blocks. Each block holds the points of one box of space (at most 1,250,000);
 * the points inside a block are in a uniformly random order, so any prefix of a
 * block, records [0, n), is a uniform random sample of that block's points:
 * reading the first tenth of every block gives a tenth of the cloud, spread like
 * the cloud. Several consecutive blocks may share one box.
 *
 * Threads. A handle may be used by several threads at once for GetInfo,
 * GetBlock, ReadRecords and ReadPointsD (each read is one positioned read on the
 * handle's descriptor); TlxReaderClose must not overlap any other call on the
 * same handle. Every function accepts a NULL handle and then fails (-1) or does
 * nothing. No function lets an exception out.
 *
 * Errors. TlxReaderOpen and TlxReaderOpenW return NULL on failure, and
 * TlxReaderOpenError() gives the calling thread's reason (UTF-8, naming the file
 * and the broken rule; "" after a successful open; valid until that thread's next
 * open). The other functions return -1 on failure, and TlxReaderError(handle)
 * gives the reason when the calling thread's last call on a reader was on that
 * handle and failed, "" otherwise (valid until that thread's next reader call).
 *
 * Speed. A read is one pread into the caller's buffer: reading all blocks of a
 * 20 M-point file (cloud type 3, 560 MB) into one buffer runs at memory-copy
 * speed of the page cache when warm (README.md, Performance). */
typedef struct TTlxReader TTlxReader;

#pragma pack(push, 1)
/* What the file start and the table of contents say about the whole file. */
typedef struct {
  TVertexPosD Translation; /* 0: the header's TranslateOrgVec3; host = stored - Translation */
  TVertexPosD MinPoint;    /* 24: the declared box's minimum corner, host frame */
  TVertexPosD MaxPoint;    /* 48: the declared box's maximum corner, host frame */
  uint64_t PointCount;     /* 72: points in the file (sum over the blocks) */
  uint64_t BlockCount;     /* 80: data blocks (table-of-contents entries) */
  uint32_t FileVersion;    /* 88: 10 */
  uint32_t RecordSize;     /* 92: bytes of one stored record: 12, 16, 24 or 28 */
  uint8_t Identifier[16];  /* 96: the file identifier, as stored */
  uint8_t CloudType;       /* 112: TLX_CLOUD_POS ... TLX_CLOUD_POS_INT_COL */
  uint8_t Reserved[7];     /* 113: zero */
} TTlxFileInfo;            /* 120 bytes */

/* One data block, from its table-of-contents entry. */
typedef struct {
  uint64_t FileOffset; /* 0: position of the block's first record in the file */
  uint64_t PointCount; /* 8: records in the block, 1 to 1,250,000 */
  TVertexPosD BoxMin;  /* 16: minimum corner of the block's box, stored frame */
  TVertexPosD BoxSize; /* 40: side lengths of the box (the stored float32 values) */
} TTlxBlockInfo;       /* 64 bytes */
#pragma pack(pop)

/* Opens a Tlx file by its UTF-8 path (TlxReaderOpenW: NUL-terminated UTF-16).
 * NULL on failure; TlxReaderOpenError() says why. */
VARO_TLX_API TTlxReader *TlxReaderOpen(const char *aPathUtf8);
VARO_TLX_API TTlxReader *TlxReaderOpenW(const uint16_t *aPathUtf16);
VARO_TLX_API const char *TlxReaderOpenError(void);

/* Closes the file and frees the handle; NULL is ignored. */
VARO_TLX_API void TlxReaderClose(TTlxReader *aReader);

/* 0 and *aInfo filled, or -1. */
VARO_TLX_API int TlxReaderGetInfo(const TTlxReader *aReader, TTlxFileInfo *aInfo);

/* Block aBlock (0 to BlockCount - 1, in file order): 0 and *aBlockInfo filled, or -1. */
VARO_TLX_API int TlxReaderGetBlock(const TTlxReader *aReader, uint64_t aBlock,
                                   TTlxBlockInfo *aBlockInfo);

/* Copies the stored records [aFirst, aFirst + aCount) of block aBlock, as they are
 * in the file (the S record of the cloud type: TVertexPosS ... TVertexPosIntColS),
 * into aBuffer, which holds aBufferBytes bytes. A range that runs past the block's
 * end is cut at it. Returns the number of records copied (0 when aFirst is the
 * block's point count), or -1 when the block does not exist, aFirst lies past the
 * block's end, the buffer is too small for the records to copy, or the read fails. */
VARO_TLX_API int64_t TlxReaderReadRecords(const TTlxReader *aReader, uint64_t aBlock,
                                          uint64_t aFirst, uint64_t aCount, void *aBuffer,
                                          uint64_t aBufferBytes);

/* The same records moved into the host's frame, as the D record of the cloud type
 * (TVertexPosD ... TVertexPosIntColD): each position widened to double, minus
 * Translation; intensity and colour as stored. Same rules and results as
 * TlxReaderReadRecords, with the D record's size for the buffer. */
VARO_TLX_API int64_t TlxReaderReadPointsD(const TTlxReader *aReader, uint64_t aBlock,
                                          uint64_t aFirst, uint64_t aCount, void *aBuffer,
                                          uint64_t aBufferBytes);

/* The declared box in the stored frame, the frame of the records and of the
 * blocks' boxes: the header's MinPointVaro (always (0, 0, 0)) and MaxPointVaro
 * (the box's extent). 0, or -1. */
VARO_TLX_API int TlxReaderGetStoredBox(const TTlxReader *aReader, TVertexPosD *aMin, TVertexPosD *aMax);

/* Checks the rules this library's writer follows that reading does not need:
 * the two reserved stretches of 123 bytes are zero, MinPointVaro is (0, 0, 0),
 * the header's ToCEntryCount and AdditionalInfo fields are 0, every block's
 * SpecificSubBlockIndex is zero. Returns how many rules the file breaks (0 for a
 * file as this library writes it) and copies a sentence naming the first into
 * aFirstBreach (NUL-terminated, cut to aTextBytes; "" when none; may be NULL when
 * aTextBytes is 0), or -1 when the file cannot be read. */
VARO_TLX_API int64_t TlxReaderCheckConventions(const TTlxReader *aReader, char *aFirstBreach,
                                               uint64_t aTextBytes);

/* Why the calling thread's last reader call, made on aReader, failed; "" when it
 * succeeded or was made on another handle. */
VARO_TLX_API const char *TlxReaderError(const TTlxReader *aReader);

#ifdef __cplusplus
}
#endif

/* The byte layout of the reader's structs is part of the interface. */
#if defined(__cplusplus)
#include <cstddef>
#define VARO_TLX_STATIC_ASSERT(aCondition, aName) static_assert(aCondition, #aName)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#include <stddef.h>
#define VARO_TLX_STATIC_ASSERT(aCondition, aName) _Static_assert(aCondition, #aName)
#else /* C89 and C99: an array of negative size stops the compiler */
#include <stddef.h>
#define VARO_TLX_STATIC_ASSERT(aCondition, aName) typedef char aName[(aCondition) ? 1 : -1]
#endif
VARO_TLX_STATIC_ASSERT(sizeof(TTlxFileInfo) == 120 && offsetof(TTlxFileInfo, MinPoint) == 24 &&
                           offsetof(TTlxFileInfo, MaxPoint) == 48 &&
                           offsetof(TTlxFileInfo, PointCount) == 72 &&
                           offsetof(TTlxFileInfo, BlockCount) == 80 &&
                           offsetof(TTlxFileInfo, FileVersion) == 88 &&
                           offsetof(TTlxFileInfo, RecordSize) == 92 &&
                           offsetof(TTlxFileInfo, Identifier) == 96 &&
                           offsetof(TTlxFileInfo, CloudType) == 112 &&
                           offsetof(TTlxFileInfo, Reserved) == 113,
                       VaroTlxFileInfoLayout);
VARO_TLX_STATIC_ASSERT(sizeof(TTlxBlockInfo) == 64 && offsetof(TTlxBlockInfo, PointCount) == 8 &&
                           offsetof(TTlxBlockInfo, BoxMin) == 16 &&
                           offsetof(TTlxBlockInfo, BoxSize) == 40,
                       VaroTlxBlockInfoLayout);
#undef VARO_TLX_STATIC_ASSERT

#endif /* VARO_TLXCONVERTER_H */
