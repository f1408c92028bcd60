// E57 (ASTM E2807): every scan of /data3D, its pose applied, as one cloud.
//
// Pages are read and their checksums verified as the data is needed; each field
// of a scan is a bytestream of its own that walks the section's data packets by
// itself, so that streams filled at different rates never make a packet wait in
// memory. What a pass holds is one buffer per field of at most one packet's
// share, and a batch of decoded values.
#include "Crc32c.h"
#include "DecodingReader.h"
#include "E57Format.h"
#include "FormatReaders.h"
#include "Scalars.h"
#include "TextFields.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>

namespace tlxtool {

namespace {

using namespace e57;

constexpr std::size_t kFileHeaderSize = 48;
constexpr std::size_t kSectionHeaderSize = 32;
constexpr uint8_t kCompressedVectorSection = 1;
constexpr uint8_t kIndexPacket = 0, kDataPacket = 1, kEmptyPacket = 2;
constexpr std::size_t kDataPacketHeaderSize = 6;
constexpr std::size_t kIndexPacketHeaderSize = 16;
constexpr std::size_t kEmptyPacketHeaderSize = 4;
// The XML of a scan with thousands of images stays far below this; a larger
// one is no E57 file.
constexpr uint64_t kMaxXmlLength = 256ull << 20;
// Records decoded per step: the batch buffers' size.
constexpr std::size_t kBatch = 4096;
// Bytes a buffer keeps beyond its data, so that one 64-bit load (plus a byte)
// reaches every value without a bounds check.
constexpr std::size_t kLoadPadding = 16;
// Intensity is put on the LAS scale, the range the tool exports.
constexpr double kIntensityTop = 65535.0;
// The step assumed of floating-point positions, which state none: E57 is in
// metres, and 1 mm is the tool's assumption wherever a format states no step.
constexpr double kAssumedStep = 0.001;

std::string Offset(uint64_t aOffset) { return std::to_string(aOffset); }

std::string Short(double aValue) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g", aValue);
  return text;
}

// ------------------------------------------------------------------ physical layer

class TPages {
public:
  // Whole pages are required up front, so the division below is exact: a file of 3,072 bytes has 3
  // pages and 3,060 logical bytes. An empty file passes this test with a logical length of 0 and
  // fails at the first Read instead.
  explicit TPages(TInputFile &aFile) : FFile(aFile) {
    if (FFile.Size() % kPageSize != 0)
      FFile.Fail("truncated or padded: an E57 file is made of whole pages of " + std::to_string(kPageSize) +
                 " bytes, this one has " + std::to_string(FFile.Size()));
    FLogicalLength = FFile.Size() / kPageSize * kPagePayload;
    FVerified.fill(0);
  }

  uint64_t LogicalLength() const { return FLogicalLength; }
  [[noreturn]] void Fail(const std::string &aCause) const { FFile.Fail(aCause); }

  // Physical offset 2058 is byte 10 of page 2 and becomes 2 * 1020 + 10 = 2050. Remainders 1020 to
  // 1023 are the checksum and have no logical counterpart, so they are refused. The result is not
  // checked against the file's length; Read or the caller does that.
  uint64_t ToLogical(uint64_t aPhysical, const std::string &aWhat) const {
    if (aPhysical % kPageSize >= kPagePayload)
      Fail(aWhat + " (physical offset " + Offset(aPhysical) + ") points into a page checksum");
    return aPhysical / kPageSize * kPagePayload + aPhysical % kPageSize;
  }

  // aCount logical bytes from aLogical, every page they touch verified.
  void Read(uint64_t aLogical, uint8_t *aOut, std::size_t aCount, const std::string &aWhat) {
    Copy(aLogical, aOut, aCount, aWhat, false);
  }
  // The same, each page read by itself: for bytes far apart, such as the
  // headers of a section's packets, without reading what lies between them.
  void ReadScattered(uint64_t aLogical, uint8_t *aOut, std::size_t aCount, const std::string &aWhat) {
    Copy(aLogical, aOut, aCount, aWhat, true);
  }

private:
  void Copy(uint64_t aLogical, uint8_t *aOut, std::size_t aCount, const std::string &aWhat, bool aScattered) {
    if (aLogical > FLogicalLength || aCount > FLogicalLength - aLogical)
      Fail(aWhat + " at logical offset " + Offset(aLogical) + " (" + std::to_string(aCount) +
           " bytes) runs past the end of the file");
    while (aCount > 0) {
      const uint64_t page = aLogical / kPagePayload;
      const std::size_t inPage = static_cast<std::size_t>(aLogical % kPagePayload);
      const std::size_t part = std::min<std::size_t>(aCount, kPagePayload - inPage);
      std::memcpy(aOut, (aScattered ? LonePage(page) : Page(page)) + inPage, part);
      aOut += part;
      aCount -= part;
      aLogical += part;
    }
  }

  const uint8_t *Page(uint64_t aIndex) {
    const uint64_t offset = aIndex * kPageSize;
    FFile.Seek(offset);
    const uint8_t *page = FFile.Take(kPageSize);
    if (page == nullptr)
      Fail("the page at offset " + Offset(offset) + " cannot be read (the file ended)");
    return Verified(aIndex, page);
  }

  const uint8_t *LonePage(uint64_t aIndex) {
    const uint64_t offset = aIndex * kPageSize;
    if (FFile.ReadAt(offset, FLonePage.data(), kPageSize) != kPageSize)
      Fail("the page at offset " + Offset(offset) + " cannot be read (the file ended)");
    return Verified(aIndex, FLonePage.data());
  }

  const uint8_t *Verified(uint64_t aIndex, const uint8_t *aPage) {
    const uint8_t *page = aPage;
    const uint64_t offset = aIndex * kPageSize;
    std::size_t slot = static_cast<std::size_t>(aIndex % FVerified.size());
    if (FVerified[slot] == aIndex + 1)
      return page;
    const uint32_t stored = Load<uint32_t>(page + kPagePayload, true);
    const uint32_t computed = Crc32c(page, kPagePayload);
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Fuzzing leaves the checksums unchecked so that mutations reach the layers
    // behind them; the checksum itself is tested on real and written files.
    if (stored != computed)
      Fail("checksum mismatch in the page at offset " + Offset(offset) + " (stored 0x" + Hex(stored) +
           ", computed 0x" + Hex(computed) + "): the file is damaged");
#endif
    FVerified[slot] = aIndex + 1;
    return page;
  }

  static std::string Hex(uint32_t aValue) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(8, '0');
    // Fills the digits from the last to the first, taking the low four bits each time, so that
    // small values keep their leading zeros: 0x1F becomes 0000001f.
    for (int k = 7; k >= 0; --k, aValue >>= 4)
      text[static_cast<std::size_t>(k)] = kDigits[aValue & 0xF];
    return text;
  }

  TInputFile &FFile;
  uint64_t FLogicalLength = 0;
  std::array<uint8_t, kPageSize> FLonePage{};
  // Pages already verified (index + 1, by index modulo the size): fields of one
  // packet share pages, and each is checked once.
  std::array<uint64_t, 64> FVerified{};
};

struct TFileHeader {
  uint32_t Major = 0, Minor = 0;
  uint64_t XmlLogical = 0, XmlLength = 0;
};

// Reads the 48 bytes at the start of the file and turns the XML position into a logical one. The
// signature in the first 8 bytes is left to the caller, which compares it before calling this.
TFileHeader ReadFileHeader(TPages &aPages, uint64_t aFileSize) {
  uint8_t bytes[kFileHeaderSize];
  aPages.Read(0, bytes, sizeof(bytes), "the file header");
  TFileHeader header;
  header.Major = LoadLE<uint32_t>(bytes + 8);
  header.Minor = LoadLE<uint32_t>(bytes + 12);
  const uint64_t physicalLength = LoadLE<uint64_t>(bytes + 16);
  const uint64_t xmlOffset = LoadLE<uint64_t>(bytes + 24);
  header.XmlLength = LoadLE<uint64_t>(bytes + 32);
  const uint64_t pageSize = LoadLE<uint64_t>(bytes + 40);
  if (header.Major != 1)
    aPages.Fail("E57 version " + std::to_string(header.Major) + "." + std::to_string(header.Minor) +
                " is not supported (1.x is)");
  if (pageSize != kPageSize)
    aPages.Fail("page size " + std::to_string(pageSize) + " is not supported (E57 pages are " +
                std::to_string(kPageSize) + " bytes)");
  // The lengths must agree exactly, so a file with extra pages appended is refused as well as a
  // shortened one; only the latter is reported as truncated.
  if (physicalLength != aFileSize)
    aPages.Fail((physicalLength > aFileSize ? "truncated: " : "") + std::string("the header declares ") +
                std::to_string(physicalLength) + " bytes, the file has " + std::to_string(aFileSize));
  // ToLogical accepts an offset beyond the last page. The std::min in the next test then makes the
  // space left 0 rather than a wrapped, huge number, and the XML length is refused.
  header.XmlLogical = aPages.ToLogical(xmlOffset, "the XML section");
  if (header.XmlLength == 0 || header.XmlLength > kMaxXmlLength ||
      header.XmlLength > aPages.LogicalLength() - std::min(header.XmlLogical, aPages.LogicalLength()))
    aPages.Fail("the XML section of " + std::to_string(header.XmlLength) + " bytes at offset " + Offset(xmlOffset) +
                " does not fit in the file");
  return header;
}

// ------------------------------------------------------------------ bytestreams

// The range of a compressed-vector section and where its packets start.
struct TSectionBounds {
  uint64_t DataStart = 0, End = 0;
};

TSectionBounds ReadSectionHeader(TPages &aPages, const TScan &aScan) {
  const uint64_t start = aPages.ToLogical(aScan.SectionOffset, aScan.Label + ": the binary section");
  uint8_t bytes[kSectionHeaderSize];
  aPages.Read(start, bytes, sizeof(bytes), aScan.Label + ": the binary section header");
  const std::string where = aScan.Label + ": the binary section at offset " + Offset(aScan.SectionOffset);
  if (bytes[0] != kCompressedVectorSection)
    aPages.Fail(where + " is not a compressed-vector section (section id " + std::to_string(bytes[0]) + ", 1 expected)");
  const uint64_t length = LoadLE<uint64_t>(bytes + 8);
  if (length < kSectionHeaderSize || length > aPages.LogicalLength() - start)
    aPages.Fail(where + " declares " + std::to_string(length) + " bytes, which do not fit in the file");
  TSectionBounds bounds;
  bounds.End = start + length;
  const uint64_t dataOffset = LoadLE<uint64_t>(bytes + 16);
  const uint64_t dataStart = dataOffset / kPageSize * kPagePayload + dataOffset % kPageSize;
  const bool inSection = dataOffset % kPageSize < kPagePayload && dataStart >= start + kSectionHeaderSize &&
                         dataStart <= bounds.End;
  // An empty scan needs no data offset, and writers may leave it unset; one
  // that lies in the section still leads to what the scan may hold.
  if (aScan.RecordCount == 0) {
    bounds.DataStart = inSection ? dataStart : bounds.End;
    return bounds;
  }
  bounds.DataStart = aPages.ToLogical(dataOffset, where + ": its data");
  if (!inSection)
    aPages.Fail(where + ": its data offset " + Offset(dataOffset) + " lies outside the section");
  return bounds;
}

struct TPacket {
  uint64_t Next = 0;        // where the next packet starts
  std::size_t TableEnd = 0; // where its bytestreams start, from the packet's start
};

// The packet at aAt of a section, checked against it; aTable receives its
// bytestream table, two bytes per field, or nothing when it is an index or an
// empty packet. aScattered: read the packet's pages by themselves.
TPacket ReadPacket(TPages &aPages, const TScan &aScan, const TSectionBounds &aBounds, uint64_t aAt,
                   std::vector<uint8_t> &aTable, bool aScattered) {
  const std::string where = aScan.Label + ": the packet at logical offset " + Offset(aAt);
  const auto read = [&](uint64_t aLogical, uint8_t *aOut, std::size_t aCount) {
    aScattered ? aPages.ReadScattered(aLogical, aOut, aCount, where) : aPages.Read(aLogical, aOut, aCount, where);
  };
  uint8_t header[kDataPacketHeaderSize] = {};
  read(aAt, header, static_cast<std::size_t>(std::min<uint64_t>(sizeof(header), aBounds.End - aAt)));
  const std::size_t length = std::size_t{LoadLE<uint16_t>(header + 2)} + 1;
  if (length > aBounds.End - aAt)
    aPages.Fail(where + " declares " + std::to_string(length) + " bytes, its section has " +
                std::to_string(aBounds.End - aAt) + " left");
  aTable.clear();
  if (header[0] == kIndexPacket || header[0] == kEmptyPacket) {
    const std::size_t minimum = header[0] == kIndexPacket ? kIndexPacketHeaderSize : kEmptyPacketHeaderSize;
    if (length < minimum)
      aPages.Fail(where + " is shorter than its header");
    return {aAt + length, 0};
  }
  if (header[0] != kDataPacket)
    aPages.Fail(where + " has the unknown type " + std::to_string(header[0]));
  const std::size_t streams = LoadLE<uint16_t>(header + 4);
  if (streams != aScan.Fields.size())
    aPages.Fail(where + " holds " + std::to_string(streams) + " bytestreams, the point record has " +
                std::to_string(aScan.Fields.size()) + " fields");
  const std::size_t tableEnd = kDataPacketHeaderSize + 2 * streams;
  if (length < tableEnd)
    aPages.Fail(where + " is shorter than its bytestream table");
  aTable.resize(2 * streams);
  read(aAt + kDataPacketHeaderSize, aTable.data(), aTable.size());
  std::size_t total = 0;
  for (std::size_t k = 0; k < streams; ++k)
    total += LoadLE<uint16_t>(aTable.data() + 2 * k);
  if (tableEnd + total > length)
    aPages.Fail(where + ": its bytestreams hold " + std::to_string(total) + " bytes, the packet " +
                std::to_string(length - tableEnd));
  return {aAt + length, tableEnd};
}

// How many records a section surely holds, by the bytes of its fields'
// streams. A stream of N values of b bits fills ceil(N b / 8) bytes, its last
// byte padded: its byte count bounds N from both sides, to one value for
// fields of a byte or more. The count is the least every stream allows.
uint64_t RecordsHeld(TPages &aPages, const TScan &aScan, const TSectionBounds &aBounds) {
  std::vector<uint64_t> bytes(aScan.Fields.size(), 0);
  std::vector<uint8_t> table;
  for (uint64_t at = aBounds.DataStart; at < aBounds.End;) {
    at = ReadPacket(aPages, aScan, aBounds, at, table, true).Next;
    for (std::size_t k = 0; k < table.size() / 2; ++k)
      bytes[k] += LoadLE<uint16_t>(table.data() + 2 * k);
  }
  uint64_t most = std::numeric_limits<uint64_t>::max(), least = 0;
  for (std::size_t k = 0; k < aScan.Fields.size(); ++k) {
    const unsigned bits = aScan.Fields[k].Bits;
    if (bits == 0)
      continue;
    most = std::min(most, bytes[k] * 8 / bits);
    if (bytes[k] > 0)
      least = std::max(least, (bytes[k] - 1) * 8 / bits + 1);
  }
  return std::min(most, least);
}

// One field's bytestream: its share of each data packet, appended as the
// decoding reaches it, values taken bit by bit, least significant first.
class TBytestream {
public:
  TBytestream(const TField &aField, std::size_t aStream, uint64_t aDataStart) : FField(aField), FStream(aStream),
                                                                                FNextPacket(aDataStart) {
    FMask = aField.Bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << aField.Bits) - 1;
  }

  // aCount values into aOut (skipped when aOut is null); aDecoded is the count of
  // records before them, for messages.
  void Take(TPages &aPages, const TScan &aScan, const TSectionBounds &aBounds, double *aOut, std::size_t aCount,
            uint64_t aDecoded) {
    // A field whose minimum equals its maximum occupies no bits. Its value is raw 0, that is the
    // minimum itself, and no packet is visited for it. Returning here also keeps the division by
    // FField.Bits below from dividing by zero.
    if (FField.Bits == 0) {
      if (aOut != nullptr)
        std::fill(aOut, aOut + aCount, Value(0));
      return;
    }
    while (aCount > 0) {
      // Counts whole values only. With 12-bit values, a share of 100 bytes gives 800 / 12 = 66
      // values, and the 8 bits left over wait for the next share to complete value 67.
      const std::size_t ready = static_cast<std::size_t>(std::min<uint64_t>((FBitEnd - FBitPosition) / FField.Bits, aCount));
      if (ready == 0) {
        if (!Refill(aPages, aScan, aBounds))
          aPages.Fail(aScan.Label + ": the data of field " + FField.Path + " end after " + std::to_string(aDecoded) +
                      " of " + std::to_string(aScan.RecordCount) + " records");
        continue;
      }
      if (aOut != nullptr) {
        Unpack(aOut, ready);
        aOut += ready;
      } else {
        // Skipping is plain arithmetic on the bit position. The shares are still loaded by Refill,
        // so a field nobody uses is still held to the declared record count and its pages are
        // still verified.
        FBitPosition += uint64_t{ready} * FField.Bits;
      }
      aCount -= ready;
      aDecoded += ready;
    }
  }

private:
  // Converts one raw value; used for constant fields and for the floating-point loops. Unpack
  // repeats the integer formulas in its lambdas, so a change to either has to be made in both.
  double Value(uint64_t aRaw) const {
    switch (FField.Kind) {
    case TFieldKind::Integer:
      // The sum is formed in unsigned arithmetic, where wrapping is defined; signed addition could
      // overflow. A minimum of -5 with raw 7 wraps round to 2, as intended.
      return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(FField.Minimum) + aRaw));
    case TFieldKind::ScaledInteger:
      return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(FField.Minimum) + aRaw)) * FField.Scale +
             FField.Offset;
    case TFieldKind::Float32: {
      // A float field stores its bit pattern, not a number to convert. The low 32 bits are
      // reinterpreted through memcpy, which avoids the aliasing rules a pointer cast would break.
      const auto bits = static_cast<uint32_t>(aRaw);
      float value;
      std::memcpy(&value, &bits, sizeof(value));
      return value;
    }
    case TFieldKind::Float64: {
      double value;
      std::memcpy(&value, &aRaw, sizeof(value));
      return value;
    }
    }
    return 0;
  }

  template <typename TConvert>
  void UnpackWith(double *aOut, std::size_t aCount, TConvert aConvert) {
    const uint8_t *bytes = FBytes.data();
    uint64_t position = FBitPosition;
    const unsigned bits = FField.Bits;
    if (bits <= 56) {
      for (std::size_t k = 0; k < aCount; ++k, position += bits) {
        uint64_t word;
        std::memcpy(&word, bytes + (position >> 3), 8);
        aOut[k] = aConvert((word >> (position & 7)) & FMask);
      }
    } else {
      for (std::size_t k = 0; k < aCount; ++k, position += bits) {
        const uint8_t *at = bytes + (position >> 3);
        const unsigned shift = static_cast<unsigned>(position & 7);
        uint64_t word;
        std::memcpy(&word, at, 8);
        uint64_t raw = word >> shift;
        if (shift != 0)
          raw |= static_cast<uint64_t>(at[8]) << (64 - shift);
        aOut[k] = aConvert(raw & FMask);
      }
    }
    FBitPosition = position;
  }

  void Unpack(double *aOut, std::size_t aCount) {
    // One loop per kind, so that the conversion is inlined into it.
    const int64_t minimum = FField.Minimum;
    const double scale = FField.Scale, offset = FField.Offset;
    switch (FField.Kind) {
    case TFieldKind::Integer:
      return UnpackWith(aOut, aCount, [minimum](uint64_t aRaw) {
        return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(minimum) + aRaw));
      });
    case TFieldKind::ScaledInteger:
      return UnpackWith(aOut, aCount, [minimum, scale, offset](uint64_t aRaw) {
        return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(minimum) + aRaw)) * scale + offset;
      });
    case TFieldKind::Float32:
    case TFieldKind::Float64:
      return UnpackWith(aOut, aCount, [this](uint64_t aRaw) { return Value(aRaw); });
    }
  }

  // Keeps the unread bits and appends this field's share of the next data packet
  // that has one; false when the section holds no more.
  bool Refill(TPages &aPages, const TScan &aScan, const TSectionBounds &aBounds) {
    // Drops only whole bytes that have been consumed, so the position ends up between 0 and 7.
    // After 66 values of 12 bits the position is 792, byte 99 of 100; that one byte moves to the
    // front and its 8 bits are still unread.
    const std::size_t keptFrom = static_cast<std::size_t>(FBitPosition >> 3);
    const std::size_t kept = static_cast<std::size_t>((FBitEnd + 7) / 8) - keptFrom;
    // The old and new ranges can overlap, which memmove permits and memcpy does not.
    std::memmove(FBytes.data(), FBytes.data() + keptFrom, kept);
    FBitEnd -= uint64_t{keptFrom} * 8;
    FBitPosition -= uint64_t{keptFrom} * 8;
    while (FNextPacket < aBounds.End) {
      const TShare share = NextShare(aPages, aScan, aBounds);
      if (share.Length == 0)
        continue;
      FBytes.resize(kept + share.Length + kLoadPadding);
      aPages.Read(share.Logical, FBytes.data() + kept, share.Length, aScan.Label + ": bytestream of " + FField.Path);
      // The padding has to be cleared again after each resize, since a buffer that shrinks or is
      // reused may have earlier stream bytes there. FBitEnd excludes it, so padding is loaded but
      // never counted as data.
      std::fill(FBytes.end() - kLoadPadding, FBytes.end(), uint8_t{0});
      FBitEnd = uint64_t{kept + share.Length} * 8;
      return true;
    }
    return false;
  }

  struct TShare {
    uint64_t Logical = 0;
    std::size_t Length = 0;
  };

  // This field's bytes in the packet at FNextPacket, which it then passes.
  TShare NextShare(TPages &aPages, const TScan &aScan, const TSectionBounds &aBounds) {
    const uint64_t at = FNextPacket;
    const TPacket packet = ReadPacket(aPages, aScan, aBounds, at, FTable, false);
    FNextPacket = packet.Next;
    if (FTable.empty())
      return {};
    std::size_t before = 0;
    for (std::size_t k = 0; k < FStream; ++k)
      before += LoadLE<uint16_t>(FTable.data() + 2 * k);
    return {at + packet.TableEnd + before, LoadLE<uint16_t>(FTable.data() + 2 * FStream)};
  }

  const TField &FField;
  std::size_t FStream;
  uint64_t FNextPacket;
  uint64_t FMask = 0;
  std::vector<uint8_t> FBytes = std::vector<uint8_t>(kLoadPadding, 0);
  std::vector<uint8_t> FTable;
  uint64_t FBitPosition = 0, FBitEnd = 0;
};

// ------------------------------------------------------------------ the reader

class TE57Reader final : public TDecodingReader {
public:
  TE57Reader(TInputFile &&aFile, const TFileHeader &aHeader, std::vector<e57::TScan> aScans)
      : TDecodingReader(std::move(aFile)), FPages(FFile), FScans(std::move(aScans)) {
    uint64_t declared = 0;
    for (const e57::TScan &scan : FScans) {
      FBounds.push_back(ReadSectionHeader(FPages, scan));
      if (scan.RecordCount > std::numeric_limits<uint64_t>::max() - declared)
        Fail("the scans declare more than 2^64 points");
      declared += scan.RecordCount;
      if (scan.RecordCount > 0) {
        CheckDataExists(scan);
        WarnAboutUndeclaredRecords(scan, FBounds.back());
        WarnAboutFarOffsets(scan);
        WarnAboutALossyPose(scan);
      } else {
        WarnAboutRecordsOfAnEmptyScan(scan, FBounds.back());
      }
    }
    FInfo.DeclaredCount = declared;
    FInfo.MarksInvalidPoints = true;
    DecideAttributes();
    FInfo.Format = "E57 " + std::to_string(aHeader.Major) + "." + std::to_string(aHeader.Minor) + ", " +
                   std::to_string(FScans.size()) + (FScans.size() == 1 ? " scan" : " scans") + CoordinateKinds();
    for (auto &column : FColumns)
      column.resize(kBatch);
    RewindRaw();
  }

  bool HasIntensity() const { return FHasIntensity; }
  bool HasColor() const { return FHasColor; }
  void DescribeColor() { FInfo.ColorScaling = "scaled from each scan's colour limits to 0..255"; }

protected:
  std::size_t ReadRaw(TInputPoint *aOut, std::size_t aMax) override {
    std::size_t count = 0;
    while (count < aMax && FScan < FScans.size()) {
      const e57::TScan &scan = FScans[FScan];
      // Also steps over scans without records. After the last scan FScan equals the scan count,
      // and further calls return 0 until a rewind.
      if (FRecord == scan.RecordCount) {
        StartScan(FScan + 1);
        continue;
      }
      const std::size_t batch =
          static_cast<std::size_t>(std::min<uint64_t>({aMax - count, kBatch, scan.RecordCount - FRecord}));
      Decode(scan, batch);
      Assemble(scan, batch, aOut + count);
      count += batch;
      FRecord += batch;
    }
    return count;
  }

  void RewindRaw() override { StartScan(0); }

private:
  // One cloud: an attribute is delivered when every scan with points has it.
  // When only some have it, the scans that lack it are named.
  void DecideAttributes() {
    std::vector<std::string> withoutIntensity, withoutColor;
    bool anyPoints = false, anyIntensity = false, anyColor = false;
    for (const e57::TScan &scan : FScans) {
      if (scan.RecordCount == 0)
        continue;
      anyPoints = true;
      if (scan.HasIntensity())
        anyIntensity = true;
      else
        withoutIntensity.push_back(scan.Name);
      if (scan.HasColor())
        anyColor = true;
      else
        withoutColor.push_back(scan.Name);
    }
    FHasIntensity = anyPoints && withoutIntensity.empty();
    FHasColor = anyPoints && withoutColor.empty();
    if (anyIntensity)
      FInfo.PartsWithoutIntensity = Abridged(withoutIntensity);
    if (anyColor)
      FInfo.PartsWithoutColor = Abridged(withoutColor);
  }

  // At most a few scans by name, then how many more.
  static std::vector<std::string> Abridged(std::vector<std::string> aNames) {
    constexpr std::size_t kNamed = 3;
    if (aNames.size() > kNamed + 1) {
      const std::size_t more = aNames.size() - kNamed;
      aNames.resize(kNamed);
      aNames.push_back(std::to_string(more) + " more scans");
    }
    return aNames;
  }

  // Records behind the declared count are not read, as in LAS, but the user
  // learns that the scan holds them.
  void WarnAboutUndeclaredRecords(const e57::TScan &aScan, const TSectionBounds &aBounds) {
    const uint64_t held = RecordsHeld(FPages, aScan, aBounds);
    if (held > aScan.RecordCount)
      FInfo.Warnings.push_back(MoreThanDeclared(aScan.Label, held, "point record", "its recordCount", aScan.RecordCount));
  }

  // A scan that declares no record (a recordCount damaged to 0) may hold some:
  // none is read, as with any count, but the user learns of them. Its section
  // was never needed, so one that cannot be walked is no reason to refuse.
  void WarnAboutRecordsOfAnEmptyScan(const e57::TScan &aScan, const TSectionBounds &aBounds) {
    if (aBounds.DataStart == aBounds.End || !std::any_of(aScan.Fields.begin(), aScan.Fields.end(),
                                                         [](const TField &aField) { return aField.Bits > 0; }))
      return;
    try {
      WarnAboutUndeclaredRecords(aScan, aBounds);
    } catch (const std::exception &) {
    }
  }

  // A translation far beyond any site puts the points where double precision
  // no longer keeps them to the scan's own step: they come out moved by up to
  // half a step of double precision there, which the user learns. Rotations
  // keep lengths, so only the translation can do that.
  void WarnAboutALossyPose(const e57::TScan &aScan) {
    if (aScan.Pose.Identity)
      return;
    const double *t = aScan.Pose.Translation;
    const double farthest = std::max({std::fabs(t[0]), std::fabs(t[1]), std::fabs(t[2])});
    const double error = HalfStepAt(farthest);
    const std::optional<double> stated = PositionStep(aScan);
    const double step = stated.value_or(kAssumedStep);
    if (error <= step)
      return;
    FInfo.Warnings.push_back(aScan.Label + ": its pose translates it by " + Short(farthest) +
                             ", where double precision keeps positions only to within " + Short(error) +
                             ", more than its step of " + Short(step) +
                             (stated ? "" : " (assumed: its floating-point fields state none)") +
                             "; its points come out that far off, and the file may be damaged");
  }

  // The same of a scaled integer's offset: one that large collapses the values
  // of the field, whatever the pose.
  void WarnAboutFarOffsets(const e57::TScan &aScan) {
    for (TRole role : PositionRoles(aScan)) {
      const TField &field = aScan.Fields[static_cast<std::size_t>(aScan.FieldOfRole[role])];
      const double error = HalfStepAt(std::fabs(field.Offset));
      if (field.Kind == TFieldKind::ScaledInteger && error > std::fabs(field.Scale))
        FInfo.Warnings.push_back(aScan.Label + ": the offset of its field " + field.Path + ", " + Short(field.Offset) +
                                 ", puts its values where double precision keeps them only to within " +
                                 Short(error) + ", more than its scale of " + Short(std::fabs(field.Scale)) +
                                 "; its points come out that far off, and the file may be damaged");
    }
  }

  // Half the distance between neighbouring doubles at aMagnitude: how far off
  // a value of that size may be once rounded (0 at 0).
  static double HalfStepAt(double aMagnitude) {
    return aMagnitude > 0 ? std::ldexp(1.0, std::ilogb(aMagnitude) - std::numeric_limits<double>::digits) : 0.0;
  }

  // The fields a scan's positions come from.
  static std::span<const TRole> PositionRoles(const e57::TScan &aScan) {
    static constexpr TRole kCartesian[] = {kX, kY, kZ}, kSpherical[] = {kRange};
    return aScan.Spherical ? std::span<const TRole>(kSpherical) : std::span<const TRole>(kCartesian);
  }

  // The finest step the scan's position fields state: a scaled integer's scale,
  // an integer's 1; none for floating-point fields.
  static std::optional<double> PositionStep(const e57::TScan &aScan) {
    std::optional<double> finest;
    for (TRole role : PositionRoles(aScan)) {
      const TField &field = aScan.Fields[static_cast<std::size_t>(aScan.FieldOfRole[role])];
      std::optional<double> step;
      if (field.Kind == TFieldKind::ScaledInteger)
        step = std::fabs(field.Scale);
      else if (field.Kind == TFieldKind::Integer)
        step = 1.0;
      if (step && *step > 0 && (!finest || *step < *finest))
        finest = step;
    }
    return finest;
  }

  std::string CoordinateKinds() const {
    bool cartesian = false, spherical = false;
    for (const e57::TScan &scan : FScans)
      if (scan.RecordCount > 0)
        (scan.Spherical ? spherical : cartesian) = true;
    if (cartesian && spherical)
      return ", cartesian and spherical";
    return spherical ? ", spherical" : cartesian ? ", cartesian"
                                                 : "";
  }

  // Records of no bits would let a small file announce endless points.
  void CheckDataExists(const e57::TScan &aScan) const {
    for (const TField &field : aScan.Fields)
      if (field.Bits > 0)
        return;
    Fail(aScan.Label + ": every field of the point record is constant, so its " + std::to_string(aScan.RecordCount) +
         " records hold no data");
  }

  // Rebuilds all streams at the start of the section's data, which is what makes a rewind work: no
  // decoding state survives from the previous pass. An index past the last scan just leaves the
  // reader at its end.
  void StartScan(std::size_t aScan) {
    FScan = aScan;
    FRecord = 0;
    FStreams.clear();
    if (FScan >= FScans.size())
      return;
    const e57::TScan &scan = FScans[FScan];
    FStreams.reserve(scan.Fields.size());
    for (std::size_t k = 0; k < scan.Fields.size(); ++k)
      FStreams.emplace_back(scan.Fields[k], k, FBounds[FScan].DataStart);
    // Inverts FieldOfRole, so that Decode, which goes by stream, finds the column for each one.
    // Fields without a role keep -1 and are skipped.
    FRoleOfField.assign(scan.Fields.size(), -1);
    for (std::size_t role = 0; role < kRoleCount; ++role)
      if (scan.FieldOfRole[role] >= 0)
        FRoleOfField[static_cast<std::size_t>(scan.FieldOfRole[role])] = static_cast<int>(role);
  }

  void Decode(const e57::TScan &aScan, std::size_t aCount) {
    // Each stream must take the same number of records, including those without a column.
    // Otherwise row k of one column would belong to a different point than row k of another.
    for (std::size_t k = 0; k < FStreams.size(); ++k) {
      const int role = FRoleOfField[k];
      double *out = role >= 0 ? FColumns[static_cast<std::size_t>(role)].data() : nullptr;
      FStreams[k].Take(FPages, aScan, FBounds[FScan], out, aCount, FRecord);
    }
  }

  // With limits 0 to 4096 and a top of 65535, a value of 2048 becomes 32767.5; values outside the
  // limits are clamped to the ends. Without limits, or with limits that span nothing, the value
  // passes through unscaled and unclamped, which also avoids dividing by zero.
  static float Scaled(double aValue, const std::optional<TRange> &aLimits, double aTop) {
    if (!aLimits || !(aLimits->High > aLimits->Low))
      return static_cast<float>(aValue);
    const double scaled = (aValue - aLimits->Low) / (aLimits->High - aLimits->Low) * aTop;
    return static_cast<float>(std::clamp(scaled, 0.0, aTop));
  }

  // Record aK's position in the scan's own frame, spherical turned cartesian.
  void ScanPositionOf(const e57::TScan &aScan, std::size_t aK, double &aX, double &aY, double &aZ) const {
    if (aScan.Spherical) {
      const double range = FColumns[kRange][aK], azimuth = FColumns[kAzimuth][aK];
      const double elevation = FColumns[kElevation][aK];
      aX = range * std::cos(elevation) * std::cos(azimuth);
      aY = range * std::cos(elevation) * std::sin(azimuth);
      aZ = range * std::sin(elevation);
    } else {
      aX = FColumns[kX][aK], aY = FColumns[kY][aK], aZ = FColumns[kZ][aK];
    }
  }

  // Record aK's position in the common frame: the scan's pose applied.
  void PositionOf(const e57::TScan &aScan, std::size_t aK, TInputPoint &aPoint) const {
    double x, y, z;
    ScanPositionOf(aScan, aK, x, y, z);
    const TPose &pose = aScan.Pose;
    if (pose.Identity) {
      aPoint.X = x, aPoint.Y = y, aPoint.Z = z;
      return;
    }
    const double(&r)[3][3] = pose.Rotation;
    aPoint.X = r[0][0] * x + r[0][1] * y + r[0][2] * z + pose.Translation[0];
    aPoint.Y = r[1][0] * x + r[1][1] * y + r[1][2] * z + pose.Translation[1];
    aPoint.Z = r[2][0] * x + r[2][1] * y + r[2][2] * z + pose.Translation[2];
  }

  // A finite record that the pose moves to a non-finite position is no point
  // to skip: the pose (or the record) is damaged, and the file refused.
  void RefuseNonFinitePose(const e57::TScan &aScan, std::size_t aK, const TInputPoint &aPoint) const {
    if (std::isfinite(aPoint.X) && std::isfinite(aPoint.Y) && std::isfinite(aPoint.Z))
      return;
    double x, y, z;
    ScanPositionOf(aScan, aK, x, y, z);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
      return; // not finite in the scan already: skipped and counted
    Fail(aScan.Label + ": its pose moves record " + std::to_string(FRecord + aK) + " from (" + Short(x) + ", " +
         Short(y) + ", " + Short(z) + ") to a position that is not finite; the pose or the record is damaged");
  }

  // The column of a role, or null when the scan has no such field.
  const double *ColumnOf(const e57::TScan &aScan, TRole aRole) const {
    // The test is needed because columns outlive a scan: without it, an invalid flag left over
    // from the previous scan would be applied to this one.
    return aScan.FieldOfRole[aRole] >= 0 ? FColumns[aRole].data() : nullptr;
  }

  void Assemble(const e57::TScan &aScan, std::size_t aCount, TInputPoint *aOut) const {
    const double *invalid = ColumnOf(aScan, aScan.Spherical ? kSphericalInvalid : kCartesianInvalid);
    const double *intensityInvalid = ColumnOf(aScan, kIntensityInvalid);
    const double *colorInvalid = ColumnOf(aScan, kColorInvalid);
    for (std::size_t k = 0; k < aCount; ++k) {
      TInputPoint &point = aOut[k];
      PositionOf(aScan, k, point);
      // A point marked invalid has no usable position: skipped and counted with
      // the non-finite ones. An attribute marked invalid is delivered as 0.
      if (invalid != nullptr && invalid[k] != 0)
        point.X = std::numeric_limits<double>::quiet_NaN();
      else if (!aScan.Pose.Identity && !std::isfinite(point.X + point.Y + point.Z))
        RefuseNonFinitePose(aScan, k, point); // the sum overflows first: the rare case is checked closely
      const bool intensity = FHasIntensity && (intensityInvalid == nullptr || intensityInvalid[k] == 0);
      const bool color = FHasColor && (colorInvalid == nullptr || colorInvalid[k] == 0);
      point.I = intensity ? Scaled(FColumns[kIntensity][k], aScan.Intensity, kIntensityTop) : 0.0f;
      point.R = color ? Scaled(FColumns[kRed][k], aScan.Color[0], 255.0) : 0.0f;
      point.G = color ? Scaled(FColumns[kGreen][k], aScan.Color[1], 255.0) : 0.0f;
      point.B = color ? Scaled(FColumns[kBlue][k], aScan.Color[2], 255.0) : 0.0f;
    }
  }

  TPages FPages;
  std::vector<e57::TScan> FScans;
  std::vector<TSectionBounds> FBounds;
  bool FHasIntensity = false, FHasColor = false;
  std::size_t FScan = 0;
  uint64_t FRecord = 0;
  std::vector<TBytestream> FStreams;
  std::vector<int> FRoleOfField;
  std::array<std::vector<double>, kRoleCount> FColumns;
};

std::string ReadXml(TPages &aPages, const TFileHeader &aHeader) {
  std::string xml(static_cast<std::size_t>(aHeader.XmlLength), '\0');
  aPages.Read(aHeader.XmlLogical, reinterpret_cast<uint8_t *>(xml.data()), xml.size(), "the XML section");
  return xml;
}

} // namespace

// Validates everything that can be checked before a reader exists: pages, signature, file header
// and XML. The section headers are checked later, in the reader's constructor.
std::unique_ptr<TPointReader> OpenE57Reader(TInputFile &&aFile) {
  std::vector<TScan> scans;
  TFileHeader header;
  {
    // This TPages refers to aFile and goes out of scope before the file is moved into the reader,
    // which builds its own. The header and the scans are declared outside because they are needed
    // after the block.
    TPages pages(aFile);
    uint8_t signature[8] = {};
    pages.Read(0, signature, sizeof(signature), "the file signature");
    if (std::memcmp(signature, "ASTM-E57", 8) != 0)
      aFile.Fail("not an E57 file (no ASTM-E57 signature)");
    header = ReadFileHeader(pages, aFile.Size());
    scans = ParseScans(aFile, ReadXml(pages, header));
  }
  auto reader = std::make_unique<TE57Reader>(std::move(aFile), header, std::move(scans));
  reader->Settle(reader->HasColor() ? TColorEncoding::Bits8 : TColorEncoding::None,
                 reader->HasIntensity() ? TIntensityPresence::Present : TIntensityPresence::Absent);
  if (reader->HasColor())
    reader->DescribeColor();
  return reader;
}

} // namespace tlxtool
