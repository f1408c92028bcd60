// Several point files read as one cloud, in the order given: survey tiles of one
// area, or scans of one site in different formats.
//
// The cloud carries an attribute only when every file has it: a tile without
// colour would otherwise come out black among coloured ones. Each file keeps its
// own colour scale (one tile's 8-bit values in 16-bit fields say nothing about
// the next tile's).
//
// Only the file being read is open: a survey of hundreds of tiles needs neither
// hundreds of descriptors nor hundreds of read buffers.
#pragma once

#include "PointReader.h"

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
  // Opens each file once to learn what it holds; throws TInputError (naming the
  // file) for the first that cannot be read. Each file's reader decodes on
  // aPool when its format allows (see OpenPointReader); aPool outlives the reader.
  explicit TMultiFileReader(std::vector<std::string> aPaths, TWorkerPool *aPool = nullptr);

  const TInputInfo &Info() const override { return FInfo; }
  std::size_t Read(TInputPoint *aOut, std::size_t aMax) override;
  // Each file's own bounded read, so that its fast path is kept.
  std::size_t ReadBounded(TInputPoint *aOut, std::size_t aMax, TPointBounds &aBounds) override;
  void Rewind() override;
  uint64_t SkippedCount() const override { return FSkippedInClosedFiles + (FCurrent ? FCurrent->SkippedCount() : 0); }
  uint64_t BytesDone() const override;
  uint64_t BytesTotal() const override { return FBytesTotal; }

  const std::vector<TInputSummary> &Inputs() const { return FInputs; }
  // What the user should know before converting (also in Info().Warnings):
  // each file's own warnings, prefixed with its name; attributes that some
  // files lack and that the cloud therefore drops; coordinate systems that differ.
  // A file's reader may learn more while reading it (points beyond its
  // header's box): those warnings are added once the file's pass ends.
  const std::vector<std::string> &Warnings() const { return FInfo.Warnings; }

private:
  void OpenFile(std::size_t aIndex);
  // The warnings the current file's reader added while reading it, once each.
  void TakeLateWarnings();
  // The next points through aRead(reader), moving on to the next file at the
  // end of each; 0 after the last file.
  template <typename TRead> std::size_t ReadThrough(const TRead &aRead);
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
  std::unique_ptr<TPointReader> FCurrent;
  std::size_t FCurrentIndex = 0;
  uint64_t FSkippedInClosedFiles = 0;
  TWorkerPool *FPool = nullptr;
};

// One file through its own reader, several through a TMultiFileReader; the
// readers decode on aPool when given (see OpenPointReader).
std::unique_ptr<TPointReader> OpenPointReaders(const std::vector<std::string> &aPaths, TWorkerPool *aPool = nullptr);

} // namespace tlxtool
