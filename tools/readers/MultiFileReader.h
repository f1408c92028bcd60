// Several point files read as one cloud, in the order given: survey tiles of one
// area, or scans of one site in different formats.
//
// The cloud carries an attribute only when every file has it: a tile without
// colour would otherwise come out black among coloured ones. Each file keeps its
// own colour scale (one tile's 8-bit values in 16-bit fields say nothing about
// the next tile's).
//
// The next few files are decoded ahead, each on a thread of its own, while the
// points of the file before them are handed out: a file's points still come in
// the order given, and its error (if any) after the points before it. Only
// those few files are open: a survey of hundreds of tiles needs neither
// hundreds of descriptors nor hundreds of read buffers. The LAZ chunks of the
// files open are decoded by one set of workers, one per core, which take the
// chunks in the order the files submit them, whatever the size of the tool's pool.
//
// LAZ files are costly to decode and read twice (counting, then converting):
// the first pass keeps their decoded points, run by run where the decoding
// put them, while they fit a budget (an eighth of the memory available when
// the reader opens, at most 4 GiB), and the next pass hands those out without
// decoding again, freeing each run as it goes. Files beyond the budget are
// decoded again. A single LAZ file is read through this reader too (see
// OpenPointReaders), so that it is decoded once. The first chunk of each LAZ
// file, which opening it decodes to settle its scales, is kept within the
// same budget (giving way to the points of the pass) and serves the file
// opened again for the pass, unless its bytes have changed since.
#pragma once

#include "LasRecords.h"
#include "PointReader.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tlxtool {

// The point-cloud files that aPaths name: a file as it is, a folder as the
// point-cloud files in it (by extension, hidden files left out, not recursive),
// in name order. Throws TInputError for a path that does not exist or a folder
// that holds no point-cloud file.
std::vector<std::string> ExpandInputPaths(const std::vector<std::string> &aPaths);

struct TInputSummary {
  std::string Path;
  TInputInfo Info;
};

class TMultiFileReader final : public TPointReader {
public:
  // What the decoded points kept for the next pass may take, by default.
  static uint64_t KeptPointsBudget();

  // Opens each file once to learn what it holds; throws TInputError (naming the
  // file) for the first that cannot be read. Each file's reader decodes on
  // aPool when its format allows (see OpenPointReader); aPool outlives the reader.
  // aKeptBudget: the bytes of decoded LAZ points the first pass may keep for
  // the next (see above).
  explicit TMultiFileReader(std::vector<std::string> aPaths, TWorkerPool *aPool = nullptr,
                            uint64_t aKeptBudget = KeptPointsBudget());
  // One file, already open through aOpen (whose LAZ chunks aLazWorkers
  // decode), read as its own reader reads it (the same Info and warnings)
  // but with its LAZ points kept for the next pass.
  TMultiFileReader(std::string aPath, std::unique_ptr<TPointReader> aOpen, TWorkerPool *aPool,
                   std::shared_ptr<TLazChunkWorkers> aLazWorkers, uint64_t aKeptBudget = KeptPointsBudget());

  const TInputInfo &Info() const override { return FInfo; }
  std::size_t Read(TInputPoint *aOut, std::size_t aMax) override;
  // Each file's own bounded read, so that its fast path is kept.
  std::size_t ReadBounded(TInputPoint *aOut, std::size_t aMax, TPointBounds &aBounds) override;
  void Rewind() override;
  ~TMultiFileReader() override;
  uint64_t SkippedCount() const override;
  // The file being handed out has its points kept from the counting pass and no decoder.
  bool CurrentFileWasKept() const;
  uint64_t BytesDone() const override;
  uint64_t BytesTotal() const override { return FBytesTotal; }
  // The LAZ chunks decoded so far, of every file and pass.
  uint64_t LazChunksDecoded() const;

  const std::vector<TInputSummary> &Inputs() const { return FInputs; }

  // Files decoded ahead at once, at most; points per run a file hands over.
  static constexpr std::size_t kFilesAhead = 8;
  static constexpr std::size_t kRunPoints = 65536;

  class TFileAhead;
  // What the user should know before converting (also in Info().Warnings):
  // each file's own warnings, prefixed with its name; attributes that some
  // files lack and that the cloud therefore drops; coordinate systems that differ.
  // A file's reader may learn more while reading it (points beyond its
  // header's box): those warnings are added once the file's pass ends.
  const std::vector<std::string> &Warnings() const { return FInfo.Warnings; }

private:
  // The next points of the files in order, up to aMax, out of the runs the
  // files ahead decoded; 0 after the last file. aBounds (when given) gains
  // the points delivered.
  std::size_t ReadAhead(TInputPoint *aOut, std::size_t aMax, TPointBounds *aBounds);
  // Keeps kFilesAhead files (or what is left) decoding ahead of the one read.
  void StartFilesAhead();
  // Per file: the points the last pass decoded and kept, run by run, and
  // whether they are all of them (with the count of points skipped).
  struct TKeptRun {
    std::vector<TInputPoint> Points;
    TPointBounds Bounds;
  };
  struct TKeptFile {
    std::vector<TKeptRun> Runs;
    uint64_t Bytes = 0; // taken from the budget
    uint64_t Skipped = 0;
    std::size_t Taken = 0; // runs handed out in this pass
    bool Keeping = false, Complete = false;
  };
  // The next run of the current file, kept or not, made the one handed out;
  // false at its end.
  bool NextRun();
  void ServeRun(const TKeptRun &aRun);
  // Several whole kept runs of the current file at once into aOut, copied on
  // the pool; 0 when fewer than two fit aMax.
  std::size_t CopyKeptRuns(TInputPoint *aOut, std::size_t aMax, TPointBounds *aBounds);
  // Frees a file's kept points and gives their bytes back to the budget.
  void ForgetKept(TKeptFile &aKept);
  // The LAZ first chunks kept from opening the files take what the points leave of the budget.
  void LimitFirstChunks();
  void FinishCurrentFile();
  // The warnings the current file's reader added while reading it (aNow: all
  // it has at the file's end), once each.
  void TakeLateWarnings(const std::vector<std::string> &aNow);
  void SummariseInputs();
  // The files, or the parts of files, that lack an attribute; whether any
  // file carries it (else the cloud drops nothing of it).
  struct TLacking {
    std::vector<std::string> Names;
    bool AnyCarries = false;
  };
  void SummariseWarnings(const TLacking &aIntensity, const TLacking &aColor);

  std::vector<TInputSummary> FInputs;
  TInputInfo FInfo;
  std::vector<uint64_t> FBytesBefore; // per file: the sizes of the files before it
  uint64_t FBytesTotal = 0;
  std::unique_ptr<TPointReader> FFirst;            // the first file, kept open since the survey
  std::vector<std::unique_ptr<TFileAhead>> FAhead; // FCurrentIndex and the files after it
  std::size_t FCurrentIndex = 0;
  std::size_t FNextToStart = 0;
  uint64_t FSkippedInClosedFiles = 0;
  TWorkerPool *FPool = nullptr;
  std::shared_ptr<TLazChunkWorkers> FLazWorkers;
  // The run being handed out (a kept one, or FRun), its bounds, and how far.
  TKeptRun FRun;
  const TInputPoint *FRunPoints = nullptr;
  std::size_t FRunSize = 0, FRunOffset = 0;
  TPointBounds FRunBounds;
  std::vector<std::size_t> FRunStarts; // CopyKeptRuns' offsets into its output
  std::vector<TKeptFile> FKept;
  uint64_t FKeptBudget = 0; // bytes still free for kept points
  bool FSingle = false;     // one file, described as its own reader describes it
};

// One file through its own reader (a LAZ file through a TMultiFileReader of
// that file, which keeps its points), several through a TMultiFileReader; the
// readers decode on aPool when given (see OpenPointReader).
std::unique_ptr<TPointReader> OpenPointReaders(const std::vector<std::string> &aPaths, TWorkerPool *aPool = nullptr);
// The same for files ExpandInputPaths has named.
std::unique_ptr<TPointReader> OpenExpandedPaths(const std::vector<std::string> &aFiles, TWorkerPool *aPool);

} // namespace tlxtool
