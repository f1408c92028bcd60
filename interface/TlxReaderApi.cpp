// The exported Tlx reader: a C handle around the model's reader. Errors become
// texts kept per thread, so that threads sharing one handle never see each
// other's reasons; nothing thrown inside leaves a function.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "CommonUtilities.h"
#include "TlxFileReader.h"

// Lets a C host open a Tlx file, query its header and blocks, and read point records either as
// stored or widened to doubles in the host's coordinates. Opening goes through OpenReader, which
// refuses a file whose coordinate frame is not finite before any handle exists. The calls that
// fetch data run inside ForReader, which turns an exception into -1 and notes the outcome for
// TlxReaderError. Both read functions let RecordsToRead settle range and buffer size before a byte
// is written. The handle owns the file reader until TlxReaderClose, after which no fetching call
// may use it.
struct TTlxReader {
  explicit TTlxReader(tlx::TTlxFileReader &&aFile) : File(std::move(aFile)) {}
  tlx::TTlxFileReader File;
};

namespace tlx {

namespace {

// Kept apart from tLastCall because a failed open yields no handle under which its reason could be
// looked up.
thread_local std::string tOpenError;

// The calling thread's last call on a reader: which handle, and why it failed.
struct TCallOutcome {
  // Only compared with the handle asked about, never dereferenced here.
  const TTlxReader *Reader = nullptr;
  std::string Text;
};
thread_local TCallOutcome tLastCall;

void NoteCall(const TTlxReader *aReader, std::string aFailure) noexcept {
  tLastCall.Reader = aReader;
  try {
    tLastCall.Text = std::move(aFailure);
  } catch (...) {
    tLastCall.Text.clear();
  }
}

// Runs aCall for a handle; an exception becomes -1 and the thread's error text.
template <typename TCall>
auto ForReader(const TTlxReader *aReader, TCall &&aCall) noexcept -> decltype(aCall()) {
  // Must come before the call, since the lambdas passed in dereference the handle without checking
  // it.
  if (aReader == nullptr) {
    NoteCall(nullptr, "no reader: the handle is NULL");
    return -1;
  }
  try {
    auto result = aCall();
    // Success stores an empty text, so a reason left by an earlier failure on this thread does not
    // linger.
    NoteCall(aReader, {});
    // A result is zero or more in the callers below, which leaves -1 free to mean failure.
    return result;
  } catch (const std::bad_alloc &) {
    NoteCall(aReader, "out of memory");
  } catch (const std::exception &error) {
    NoteCall(aReader, error.what());
  } catch (...) {
    NoteCall(aReader, "unknown failure");
  }
  return -1;
}

// The header's numbers must place the points in the host's frame.
void RequireFiniteFrame(const TTlxFileReader &aFile) {
  const TTlxHeader &header = aFile.Header();
  const TVertexPosD t = header.TranslateOrgVec3, low = header.MinPointVaro, high = header.MaxPointVaro;
  // The differences are tested as well as the raw numbers, because two finite doubles can still
  // overflow when subtracted: 1e308 - (-1e308) exceeds the largest double and becomes infinite.
  // They are the same subtractions FillInfo makes later.
  const double values[] = {t.X, t.Y, t.Z, low.X, low.Y, low.Z,
                           high.X, high.Y, high.Z, low.X - t.X, low.Y - t.Y, low.Z - t.Z,
                           high.X - t.X, high.Y - t.Y, high.Z - t.Z};
  for (const double value : values)
    if (!std::isfinite(value))
      throw std::runtime_error("Tlx file '" + aFile.Path() +
                               "': the cloud's box or translation in the header is not finite, so its points have "
                               "no place in the host's coordinates; the file is damaged");
}

TTlxReader *OpenReader(const std::optional<std::string> &aPath) noexcept {
  try {
    if (!aPath) {
      tOpenError = "no file name, or one that is not valid UTF-16 (NULL or an unpaired surrogate)";
      return nullptr;
    }
    // The file stays a local value until its frame has been checked, so a refusal thrown by the
    // next line releases it without a handle to clean up.
    TTlxFileReader file = TTlxFileReader::Open(*aPath);
    RequireFiniteFrame(file);
    auto *reader = new TTlxReader(std::move(file));
    tOpenError.clear();
    return reader;
  } catch (const std::bad_alloc &) {
    tOpenError = "out of memory while opening '" + aPath.value_or("") + "'";
  } catch (const std::exception &error) {
    tOpenError = error.what();
  } catch (...) {
    tOpenError = "unknown failure while opening a Tlx file";
  }
  return nullptr;
}

// The record range a read may copy: [aFirst, aFirst + aCount) cut at the block's end.
uint64_t RecordsToRead(const TTlxFileReader &aFile, uint64_t aBlock, uint64_t aFirst, uint64_t aCount,
                       const void *aBuffer, uint64_t aBufferBytes, uint64_t aRecordBytes) {
  if (aBlock >= aFile.Toc().size())
    throw std::out_of_range("block " + std::to_string(aBlock) + " requested, the file has " +
                            std::to_string(aFile.Toc().size()) + " blocks");
  const uint64_t points = aFile.Toc()[aBlock].PointCount;
  // A start equal to the point count is allowed and gives zero records, so a host reading in
  // chunks can go on until it gets 0. Only a start beyond the end is an error.
  if (aFirst > points)
    throw std::out_of_range("record " + std::to_string(aFirst) + " of block " + std::to_string(aBlock) +
                            " requested, the block holds " + std::to_string(points));
  // The check above keeps the subtraction from wrapping, and aFirst + aCount is never formed, so a
  // huge aCount simply means "to the end". In a block of 10 points, aFirst 7 and aCount 5 give
  // min(5, 3) = 3.
  const uint64_t count = std::min(aCount, points - aFirst);
  // A missing buffer is an error only when there is something to copy; an empty range passes with
  // NULL.
  if (count > 0 && aBuffer == nullptr) throw std::invalid_argument("no buffer (NULL) for the records");
  // Dividing the buffer size avoids the overflow that count * aRecordBytes could run into. With
  // 100 bytes and 24-byte records the quotient is 4, so 4 records pass and 5 are refused. The
  // count compared is the one already cut at the block's end, not the one asked for.
  if (count > aBufferBytes / aRecordBytes)
    throw std::length_error("a buffer of " + std::to_string(aBufferBytes) + " bytes cannot hold " +
                            std::to_string(count) + " records of " + std::to_string(aRecordBytes) + " bytes");
  return count;
}

// Carries two types as an empty value, so that a generic lambda can recover them with decltype.
template <typename TS, typename TD>
struct TRecordPair {
  using TStored = TS;
  using THost = TD;
};

// Calls aCall with the stored and host record types of a cloud type.
template <typename TCall>
auto WithRecordTypes(uint8_t aCloudType, TCall &&aCall) {
  // The return type is deduced, so aCall must return the same type for all four pairs.
  switch (aCloudType) {
  case TLX_CLOUD_POS: return aCall(TRecordPair<TVertexPosS, TVertexPosD>{});
  case TLX_CLOUD_POS_INT: return aCall(TRecordPair<TVertexPosIntS, TVertexPosIntD>{});
  case TLX_CLOUD_POS_COL: return aCall(TRecordPair<TVertexPosColS, TVertexPosColD>{});
  default: return aCall(TRecordPair<TVertexPosIntColS, TVertexPosIntColD>{});
  }
}

// Stored coordinates have the translation added, so it is subtracted here: a stored 2.5 with a
// translation of -1000 becomes 1002.5. Each coordinate is widened to double first, so the
// subtraction is done in double precision.
template <typename TS, typename TD>
TD ToHostFrame(const TS &aStored, const TVertexPosD &aTranslation) {
  TD host{};
  host.X = static_cast<double>(aStored.X) - aTranslation.X;
  host.Y = static_cast<double>(aStored.Y) - aTranslation.Y;
  host.Z = static_cast<double>(aStored.Z) - aTranslation.Z;
  // Intensity and colour are copied only when the stored type has them; for other types the branch
  // is not compiled. R alone is tested and stands for G and B too.
  if constexpr (requires { aStored.I; }) host.I = aStored.I;
  if constexpr (requires { aStored.R; }) {
    host.R = aStored.R;
    host.G = aStored.G;
    host.B = aStored.B;
  }
  return host;
}

// The stored records are read into the tail of the caller's buffer and widened
// front to back in place: host record k ends at or before the start of stored
// record k + 1, so no record is overwritten before it has been converted.
template <typename TS, typename TD>
void ReadInHostFrame(const TTlxFileReader &aFile, uint64_t aBlock, uint64_t aFirst, uint64_t aCount, void *aBuffer) {
  // Widening in place relies on the host record being the larger one; otherwise the offset below
  // would not lead into the tail.
  static_assert(sizeof(TD) > sizeof(TS));
  auto *bytes = static_cast<uint8_t *>(aBuffer);
  // If stored records took 12 bytes and host records 24, three records would need 72 bytes and the
  // stored ones would start at byte 36, ending exactly at the buffer's end. The caller must have
  // checked that aCount host records fit.
  uint8_t *stored = bytes + aCount * (sizeof(TD) - sizeof(TS));
  aFile.ReadRecordsInto(aBlock, aFirst, aCount, stored);
  const TVertexPosD translation = aFile.Header().TranslateOrgVec3;
  for (uint64_t k = 0; k < aCount; ++k) {
    TS record;
    // The copy is needed because the last host record overlaps its own stored record, and because
    // the tail need not be aligned for TS.
    std::memcpy(&record, stored + k * sizeof(TS), sizeof(TS));
    const TD host = ToHostFrame<TS, TD>(record, translation);
    std::memcpy(bytes + k * sizeof(TD), &host, sizeof(TD));
  }
}

void FillInfo(const TTlxFileReader &aFile, TTlxFileInfo &aInfo) {
  const TTlxHeader &header = aFile.Header();
  const TVertexPosD t = header.TranslateOrgVec3;
  // Filled locally and assigned in one go at the end, so the host's structure is not left half
  // written.
  TTlxFileInfo info{};
  info.Translation = t;
  info.MinPoint = TVertexPosD::Create(header.MinPointVaro.X - t.X, header.MinPointVaro.Y - t.Y,
                                      header.MinPointVaro.Z - t.Z);
  info.MaxPoint = TVertexPosD::Create(header.MaxPointVaro.X - t.X, header.MaxPointVaro.Y - t.Y,
                                      header.MaxPointVaro.Z - t.Z);
  info.PointCount = header.TotalPointsCount;
  info.BlockCount = aFile.Toc().size();
  info.FileVersion = aFile.FileVersion();
  info.RecordSize = aFile.RecordSize();
  std::memcpy(info.Identifier, aFile.FileGuid().data(), sizeof(info.Identifier));
  info.CloudType = header.CloudType;
  aInfo = info;
}

void FillBlockInfo(const TTlxTocEntry &aEntry, TTlxBlockInfo &aBlockInfo) {
  TTlxBlockInfo block{};
  block.FileOffset = aEntry.SeekPos;
  block.PointCount = aEntry.PointCount;
  // Copied as the entry holds it; unlike the cloud's box in FillInfo, no translation is
  // subtracted.
  block.BoxMin = aEntry.StartPos;
  block.BoxSize = TVertexPosD::Create(aEntry.DimX, aEntry.DimY, aEntry.DimZ);
  aBlockInfo = block;
}

// Turns a NULL output pointer into an exception, which ForReader reports as -1 with a text naming
// what had no place.
template <typename TOut>
TOut &Required(TOut *aOut, const char *aWhat) {
  if (aOut == nullptr) throw std::invalid_argument(std::string("no place (NULL) for the ") + aWhat);
  return *aOut;
}

} // namespace

} // namespace tlx

extern "C" {

VARO_TLX_API TTlxReader *TlxReaderOpen(const char *aPathUtf8) {
  return tlx::OpenReader(aPathUtf8 == nullptr ? std::nullopt : std::optional<std::string>(aPathUtf8));
}

// The conversion runs before OpenReader's own handlers apply, so it needs its own. A name that
// cannot be converted arrives there as nullopt and gets its error text there.
VARO_TLX_API TTlxReader *TlxReaderOpenW(const uint16_t *aPathUtf16) {
  std::optional<std::string> path;
  try {
    path = tlx::Utf16ToUtf8(aPathUtf16);
  } catch (...) {
    tlx::tOpenError = "out of memory";
    return nullptr;
  }
  return tlx::OpenReader(path);
}

// The pointer refers to the calling thread's own text, which that thread's next open may replace;
// copy it to keep it. After a successful open it is empty.
VARO_TLX_API const char *TlxReaderOpenError(void) { return tlx::tOpenError.c_str(); }

// Closing NULL does nothing.
VARO_TLX_API void TlxReaderClose(TTlxReader *aReader) { delete aReader; }

VARO_TLX_API int TlxReaderGetInfo(const TTlxReader *aReader, TTlxFileInfo *aInfo) {
  return tlx::ForReader(aReader, [&] {
    tlx::FillInfo(aReader->File, tlx::Required(aInfo, "file information"));
    return 0;
  });
}

VARO_TLX_API int TlxReaderGetBlock(const TTlxReader *aReader, uint64_t aBlock, TTlxBlockInfo *aBlockInfo) {
  return tlx::ForReader(aReader, [&] {
    const auto &toc = aReader->File.Toc();
    if (aBlock >= toc.size())
      throw std::out_of_range("block " + std::to_string(aBlock) + " requested, the file has " +
                              std::to_string(toc.size()) + " blocks");
    tlx::FillBlockInfo(toc[aBlock], tlx::Required(aBlockInfo, "block information"));
    return 0;
  });
}

VARO_TLX_API int64_t TlxReaderReadRecords(const TTlxReader *aReader, uint64_t aBlock, uint64_t aFirst,
                                          uint64_t aCount, void *aBuffer, uint64_t aBufferBytes) {
  return tlx::ForReader(aReader, [&]() -> int64_t {
    const tlx::TTlxFileReader &file = aReader->File;
    // Measured in the file's stored record size, as the records are handed over unconverted.
    const uint64_t count = tlx::RecordsToRead(file, aBlock, aFirst, aCount, aBuffer, aBufferBytes, file.RecordSize());
    file.ReadRecordsInto(aBlock, aFirst, count, aBuffer);
    return static_cast<int64_t>(count);
  });
}

VARO_TLX_API int64_t TlxReaderReadPointsD(const TTlxReader *aReader, uint64_t aBlock, uint64_t aFirst,
                                          uint64_t aCount, void *aBuffer, uint64_t aBufferBytes) {
  return tlx::ForReader(aReader, [&]() -> int64_t {
    const tlx::TTlxFileReader &file = aReader->File;
    return tlx::WithRecordTypes(file.CloudType(), [&](auto aTypes) -> int64_t {
      using TS = typename decltype(aTypes)::TStored;
      using TD = typename decltype(aTypes)::THost;
      // The buffer must hold host records, which are larger than stored ones, so a size that
      // suffices for TlxReaderReadRecords may be refused here.
      const uint64_t count = tlx::RecordsToRead(file, aBlock, aFirst, aCount, aBuffer, aBufferBytes, sizeof(TD));
      tlx::ReadInHostFrame<TS, TD>(file, aBlock, aFirst, count, aBuffer);
      return static_cast<int64_t>(count);
    });
  });
}

VARO_TLX_API int TlxReaderGetStoredBox(const TTlxReader *aReader, TVertexPosD *aMin, TVertexPosD *aMax) {
  return tlx::ForReader(aReader, [&] {
    const TTlxHeader &header = aReader->File.Header();
    // Both places are checked before either is written, so a NULL maximum leaves the minimum
    // untouched.
    TVertexPosD &minimum = tlx::Required(aMin, "box's minimum");
    TVertexPosD &maximum = tlx::Required(aMax, "box's maximum");
    // Given in the stored frame, with the translation still in it, whereas TlxReaderGetInfo
    // subtracts it.
    minimum = header.MinPointVaro;
    maximum = header.MaxPointVaro;
    return 0;
  });
}

// Returns the number of breaches, 0 when there are none. A host that wants only the number passes
// 0 for aTextBytes and may then pass NULL for the text.
VARO_TLX_API int64_t TlxReaderCheckConventions(const TTlxReader *aReader, char *aFirstBreach, uint64_t aTextBytes) {
  return tlx::ForReader(aReader, [&]() -> int64_t {
    if (aTextBytes > 0 && aFirstBreach == nullptr) throw std::invalid_argument("no place (NULL) for the text");
    const std::vector<std::string> breaches = aReader->File.CheckWriterConventions();
    if (aTextBytes > 0) {
      const std::string first = breaches.empty() ? std::string() : breaches.front();
      // One byte is kept for the terminator and a longer text is cut: 10 characters into 5 bytes
      // leave 4 and the '\0'. The subtraction cannot wrap, since aTextBytes is above 0 here.
      const std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(first.size(), aTextBytes - 1));
      std::memcpy(aFirstBreach, first.data(), length);
      aFirstBreach[length] = '\0';
    }
    return static_cast<int64_t>(breaches.size());
  });
}

VARO_TLX_API const char *TlxReaderError(const TTlxReader *aReader) {
  // Answers only for the handle of this thread's latest noted call; asking about another one gives
  // an empty text. Passing NULL fetches the reason noted for a call made with a NULL handle.
  return tlx::tLastCall.Reader == aReader ? tlx::tLastCall.Text.c_str() : "";
}

} // extern "C"
