// Chooses the reader of a file: by signature where the format has one, by
// extension for the text formats, and refuses what it cannot read by name.
#include "FileNames.h"
#include "FormatReaders.h"
#include "TextFields.h"

#include <cstring>

namespace tlxtool {

namespace {

// Picks a reader from the first 16 bytes of a file and falls back on the extension.
// OpenPointReader's shorter overloads forward to the longest, which tests signatures first, then
// known but unsupported extensions, then binary formats whose signature is absent, and last the
// text formats. That order matters: content wins over a misleading name, and a damaged binary file
// is refused instead of being parsed as text. The TPointReader defaults here serve readers that do
// not override them.
bool StartsWith(std::string_view aBytes, std::string_view aPrefix) { return aBytes.substr(0, aPrefix.size()) == aPrefix; }

bool LooksLikePcd(std::string_view aStart) {
  // The header opens with a comment naming the format, or with its first keywords.
  return StartsWith(aStart, "# .PCD") || StartsWith(aStart, "VERSION") || StartsWith(aStart, "FIELDS");
}

struct TRefusal {
  const char *Extension;
  const char *Message;
};

// Consulted only after the signatures, so "laz" applies just to a file without LASF; one that has
// it went to OpenLasReader, whatever its extension.
constexpr TRefusal kKnownUnsupported[] = {
    {"laz", "not a LAZ file (no LASF signature)"},
    {"ptx", "PTX (Leica scan grids) is not supported; export the scan to PTS or LAS first"},
    {"fls", "FARO FLS scans are not supported; export them to LAS or E57, then to LAS"},
    {"rcp", "Autodesk ReCap projects are not supported; export the scan to LAS or PTS first"},
    {"rcs", "Autodesk ReCap scans are not supported; export the scan to LAS or PTS first"},
    {"obj", "OBJ meshes are not supported; export the vertices to PLY first"},
    {"stl", "STL meshes are not supported; they hold no point cloud"},
};

const char *const kSupported = "LAS, E57, PLY, PCD, XYZ, PTS, CSV or TXT";

} // namespace

// Defined here, not in the header, which gives the class one home for its virtual table.
TPointReader::~TPointReader() = default;

uint64_t TPointReader::SkippedCount() const { return 0; }

uint64_t TPointReader::BytesDone() const { return 0; }

uint64_t TPointReader::BytesTotal() const { return 0; }

// An empty batch leaves aBounds unchanged, because AddPoints starts from the bounds already there.
std::size_t TPointReader::ReadBounded(TInputPoint *aOut, std::size_t aMax, TPointBounds &aBounds) {
  const std::size_t count = Read(aOut, aMax);
  aBounds.AddPoints(aOut, count); // readers deliver finite points only
  return count;
}

std::unique_ptr<TPointReader> OpenPointReader(const std::string &aPath) { return OpenPointReader(aPath, nullptr); }

std::unique_ptr<TPointReader> OpenPointReader(const std::string &aPath, TWorkerPool *aPool) {
  return OpenPointReader(aPath, aPool, nullptr);
}

std::unique_ptr<TPointReader> OpenPointReader(const std::string &aPath, TWorkerPool *aPool,
                                              const std::shared_ptr<TLazChunkWorkers> &aLazWorkers) {
  TInputFile file(aPath);
  // Refused up front, as an empty file has no signature and could otherwise reach a text reader by
  // its extension.
  if (file.Size() == 0)
    file.Fail("empty file");
  uint8_t head[16] = {};
  const std::size_t got = file.ReadSome(head, sizeof(head));
  // The readers receive the file at its start, as if nothing had been read.
  file.Seek(0);
  // The view covers only the bytes read, so a file shorter than a signature simply does not match.
  // It also carries its length, so zero bytes are compared like others.
  const std::string_view start(reinterpret_cast<const char *>(head), got);
  const std::string extension = LowerExtension(aPath);

  if (StartsWith(start, "LASF"))
    return OpenLasReader(std::move(file), aPool, aLazWorkers); // LAS and LAZ
  // The line end is part of the test, so a text file whose first word merely begins with "ply" is
  // not taken for one.
  if (StartsWith(start, "ply\n") || StartsWith(start, "ply\r\n"))
    return OpenPlyReader(std::move(file));
  if (StartsWith(start, "ASTM-E57"))
    return OpenE57Reader(std::move(file));
  if (StartsWith(start, "\x1f\x8b"))
    file.Fail("gzip-compressed; decompress it first (gunzip)");
  if (StartsWith(start, "PK\x03\x04"))
    file.Fail("a ZIP archive; extract the point file first");
  if (StartsWith(start, "\xff\xfe") || StartsWith(start, "\xfe\xff"))
    file.Fail("UTF-16 text; save it as UTF-8 or ASCII text first");
  if (StartsWith(start, "\x89PNG"))
    file.Fail("a PNG picture, not a point cloud");
  // A Tlx file starts with its version, 10, as a 32-bit number: no text does.
  if (StartsWith(start, std::string_view("\x0a\x00\x00\x00", 4)))
    file.Fail("a Tlx file already, the converter's output: 'tlx info' describes it, 'tlx export' turns it back into "
              "LAS, PLY or text");
  // The extension is enough here, so a .pcd file with an unfamiliar opening goes to the PCD
  // reader.
  if (LooksLikePcd(start) || extension == "pcd")
    return OpenPcdReader(std::move(file));

  for (const TRefusal &refusal : kKnownUnsupported)
    if (extension == refusal.Extension)
      file.Fail(refusal.Message);
  // Reaching this point means the signature was absent, so the name and the content disagree.
  if (extension == "las")
    file.Fail("not a LAS file (no LASF signature)");
  if (extension == "ply")
    file.Fail("not a PLY file (no 'ply' line)");
  if (extension == "e57")
    file.Fail("not an E57 file (no ASTM-E57 signature)");
  if (extension == "xyz" || extension == "txt" || extension == "asc")
    return OpenTextReader(std::move(file), TTextFlavour::Xyz);
  if (extension == "pts")
    return OpenTextReader(std::move(file), TTextFlavour::Pts);
  if (extension == "csv")
    return OpenTextReader(std::move(file), TTextFlavour::Csv);
  // The function ends without a return value, so it relies on Fail throwing.
  file.Fail("unrecognised point-cloud format (" + (extension.empty() ? std::string("no extension") : "." + extension) +
            "); supported are " + kSupported);
}

} // namespace tlxtool
