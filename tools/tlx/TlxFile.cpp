/*
 * Wraps the library's reader handle in an object that owns it and copies the file's info, extent
 * and block table once, in Open. The accessors then answer from these copies, while record reads
 * and the convention check go through the handle. A TTlxFile has one owner at a time: moving
 * passes the handle on, and the destructor closes it. Negative results from the reader become
 * TTlxFileError through Fail, which takes the reader's own text.
 */
#include "TlxFile.h"

#include <cstring>
#include <utility>

#include "TlxFileLayout.h"

namespace tlxtool {

TTlxFile TTlxFile::Open(const std::string &aPath) {
  // Owns the handle from the moment it is opened, so a Fail further down closes it while the
  // exception leaves.
  TTlxFile file;
  file.FPath = aPath;
  file.FReader = TlxReaderOpen(aPath.c_str());
  // There is no handle to ask for an error here, so the text comes from the separate open error.
  if (file.FReader == nullptr)
    throw TTlxFileError(TlxReaderOpenError());
  // Only the extent is kept; the minimum is fetched because the call returns both.
  TVertexPosD storedMin{};
  if (TlxReaderGetInfo(file.FReader, &file.FInfo) != 0 ||
      TlxReaderGetStoredBox(file.FReader, &storedMin, &file.FExtent) != 0)
    file.Fail();
  file.FBlocks.resize(file.FInfo.BlockCount);
  for (uint64_t k = 0; k < file.FInfo.BlockCount; ++k)
    if (TlxReaderGetBlock(file.FReader, k, &file.FBlocks[k]) != 0)
      file.Fail();
  return file;
}

// Taking the handle and leaving null keeps it from being closed twice. The source's block list is
// empty afterwards while its info still has the old counts, so it should only be assigned to or
// destroyed.
TTlxFile::TTlxFile(TTlxFile &&aOther) noexcept
    : FReader(std::exchange(aOther.FReader, nullptr)), FPath(std::move(aOther.FPath)), FInfo(aOther.FInfo),
      FExtent(aOther.FExtent), FBlocks(std::move(aOther.FBlocks)) {}

TTlxFile &TTlxFile::operator=(TTlxFile &&aOther) noexcept {
  // Without this test, assigning an object to itself would close the handle it goes on using.
  if (this != &aOther) {
    TlxReaderClose(FReader);
    FReader = std::exchange(aOther.FReader, nullptr);
    FPath = std::move(aOther.FPath);
    FInfo = aOther.FInfo;
    FExtent = aOther.FExtent;
    FBlocks = std::move(aOther.FBlocks);
  }
  return *this;
}

TTlxFile::~TTlxFile() { TlxReaderClose(FReader); }

// The exception holds its own copy of the text, so the message outlives the reader.
void TTlxFile::Fail() const { throw TTlxFileError(TlxReaderError(FReader)); }

uint64_t TTlxFile::FileSize() const {
  // Computed, not measured on disk, and relies on the last block in the table being the last in
  // the file. A last block at offset 5000 with 10 records of 20 bytes ends at 5200; the gap and
  // one table entry per block follow.
  const uint64_t endOfBlocks =
      FBlocks.empty() ? tlx::kFirstDataSeekPos : FBlocks.back().FileOffset + FBlocks.back().PointCount * RecordSize();
  return endOfBlocks + tlx::kReservedGapSize + FBlocks.size() * sizeof(TTlxTocEntry);
}

std::array<uint8_t, 16> TTlxFile::Identifier() const {
  std::array<uint8_t, 16> identifier{};
  std::memcpy(identifier.data(), FInfo.Identifier, identifier.size());
  return identifier;
}

// aTarget must have room for aCount * RecordSize() bytes. Getting fewer records than asked for is
// not an error of the reader's, so it gets a message of its own.
void TTlxFile::ReadRecords(std::size_t aBlock, uint64_t aFirst, uint64_t aCount, void *aTarget) const {
  const int64_t got = TlxReaderReadRecords(FReader, aBlock, aFirst, aCount, aTarget, aCount * RecordSize());
  if (got < 0)
    Fail();
  if (static_cast<uint64_t>(got) != aCount)
    throw TTlxFileError("Tlx file '" + FPath + "': block " + std::to_string(aBlock) + " holds fewer records than asked for");
}

std::vector<uint8_t> TTlxFile::ReadBlockBytes(std::size_t aBlock) const {
  // at() throws std::out_of_range for a block that does not exist, before anything is read.
  std::vector<uint8_t> bytes(FBlocks.at(aBlock).PointCount * RecordSize());
  ReadRecords(aBlock, 0, FBlocks[aBlock].PointCount, bytes.data());
  return bytes;
}

namespace {

template <typename TD>
TTlxFile::THostPoint Widened(const TD &aRecord) {
  TTlxFile::THostPoint point{aRecord.X, aRecord.Y, aRecord.Z, 0, 0, 0, 0};
  // Decided at compile time for each record type: a type without the member skips the line and
  // leaves the zeros set above.
  if constexpr (requires { aRecord.I; })
    point.I = aRecord.I;
  if constexpr (requires { aRecord.R; })
    point.R = aRecord.R, point.G = aRecord.G, point.B = aRecord.B;
  return point;
}

template <typename TD>
void AppendHostPoints(TTlxReader *aReader, std::size_t aBlock, uint64_t aCount, std::vector<TTlxFile::THostPoint> &aOut,
                      bool &aFailed) {
  std::vector<TD> records(aCount);
  if (TlxReaderReadPointsD(aReader, aBlock, 0, aCount, records.data(), records.size() * sizeof(TD)) !=
      static_cast<int64_t>(aCount)) {
    // Reported through a flag because Fail is a private member that this free function cannot
    // call.
    aFailed = true;
    return;
  }
  aOut.reserve(aCount);
  for (const TD &record : records)
    aOut.push_back(Widened(record));
}

} // namespace

std::vector<TTlxFile::THostPoint> TTlxFile::ReadBlockInHostCoordinates(std::size_t aBlock) const {
  const uint64_t count = FBlocks.at(aBlock).PointCount;
  std::vector<THostPoint> points;
  bool failed = false;
  switch (CloudType()) {
  case TLX_CLOUD_POS: AppendHostPoints<TVertexPosD>(FReader, aBlock, count, points, failed); break;
  case TLX_CLOUD_POS_INT: AppendHostPoints<TVertexPosIntD>(FReader, aBlock, count, points, failed); break;
  case TLX_CLOUD_POS_COL: AppendHostPoints<TVertexPosColD>(FReader, aBlock, count, points, failed); break;
  // Takes the type with intensity and colour, and any value the cases above do not name.
  default: AppendHostPoints<TVertexPosIntColD>(FReader, aBlock, count, points, failed); break;
  }
  if (failed)
    Fail();
  return points;
}

void TTlxFile::VisitBlocks(const TBlockVisitor &aVisitor) const {
  std::vector<uint8_t> bytes;
  for (std::size_t k = 0; k < FBlocks.size(); ++k) {
    // resize keeps the capacity, so memory is allocated again only for a block larger than those
    // before. The visitor sees the same buffer each time and must copy what it wants to keep.
    bytes.resize(FBlocks[k].PointCount * RecordSize());
    ReadRecords(k, 0, FBlocks[k].PointCount, bytes.data());
    aVisitor(k, FBlocks[k], bytes);
  }
}

std::string TTlxFile::FirstConventionBreach() const {
  char text[1024];
  const int64_t breaches = TlxReaderCheckConventions(FReader, text, sizeof(text));
  if (breaches < 0)
    Fail();
  // The text is used only when a breach was counted, so the buffer needs no initial value.
  return breaches == 0 ? std::string() : std::string(text);
}

} // namespace tlxtool
