// Choosing a reader: signatures over extensions, and unsupported or unreadable
// inputs refused by name rather than read as garbage.
#include "test_readers_support.h"

#include <filesystem>

namespace readertest {
namespace {

using tlxtest::TTempDir;
using tlxtool::OpenPointReader;

// The smallest LAS 1.2 header with no points, its point format byte as given.
std::vector<uint8_t> EmptyLas(uint8_t aPointFormat) {
  // Bytes not patched below stay zero, so the header declares no points and no variable length
  // records. That is why format byte 0x83 (128 + 3 = 131) is refused for lacking a laszip record.
  TBytes bytes;
  bytes.Fill(227, 0);
  std::memcpy(bytes.Data.data(), "LASF", 4);
  bytes.Data[24] = 1;
  bytes.Data[25] = 2;
  // Header size and point offset are both 227, so no record can stand between them.
  bytes.Patch<uint16_t>(94, 227);
  bytes.Patch<uint32_t>(96, 227);
  bytes.Data[104] = aPointFormat;
  // 34 bytes is the record length of point format 3: 20 basic bytes, 8 of GPS time and 6 of
  // colour.
  bytes.Patch<uint16_t>(105, 34);
  for (int axis = 0; axis < 3; ++axis)
    bytes.Patch<double>(131 + 8 * axis, 0.01);
  return bytes.Data;
}

// A bare literal ends at its first zero byte here, so content with inner zeros needs a string
// built with its length, as the UTF-16 row does with 14.
std::vector<uint8_t> BytesOf(const std::string &aText) { return {aText.begin(), aText.end()}; }

TEST(OpenPointReader, RefusesWhatItCannotReadByName) {
  struct TCase {
    const char *File;
    std::vector<uint8_t> Content;
    std::string Cause;
  };
  // The same bytes under two names must give the same cause (0x83 as .laz and .las, E57 as .e57
  // and .bin). Content without a signature, such as "1 2 3\n", is instead judged by its extension.
  const std::vector<TCase> cases = {
      {"input.laz", EmptyLas(0x83), "LAZ point format mark (131) without a laszip record"},
      {"renamed.las", EmptyLas(0x83), "LAZ point format mark (131) without a laszip record"},
      {"other.laz", BytesOf("not a las file at all"), "not a LAZ file (no LASF signature)"},
      {"bunny.e57", BytesOf("ASTM-E57\x01\x00\x00\x00"), "an E57 file is made of whole pages of 1024 bytes"},
      {"bunny.bin", BytesOf("ASTM-E57\x01\x00\x00\x00"), "an E57 file is made of whole pages of 1024 bytes"},
      {"notes.e57", BytesOf("1 2 3\n"), "not an E57 file (no ASTM-E57 signature)"},
      {"scan.ptx", BytesOf("10\n10\n0 0 0\n"), "PTX (Leica scan grids) is not supported"},
      {"points.foo", BytesOf("1 2 3\n"), "unrecognised point-cloud format (.foo); supported are LAS, E57, PLY, PCD"},
      {"points", BytesOf("1 2 3\n"), "unrecognised point-cloud format (no extension)"},
      {"cloud.xyz.gz", BytesOf("\x1f\x8b\x08\x00rest"), "gzip-compressed"},
      {"cloud.las", BytesOf("LAS? no, plain text\n"), "not a LAS file (no LASF signature)"},
      {"cloud.ply", BytesOf("PLY\nformat ascii 1.0\n"), "not a PLY file"},
      {"empty.xyz", {}, "empty file"},
      // Files of the tool's own making, given back to it.
      {"picture.xyz", BytesOf("\x89PNG\r\n\x1a\n"), "a PNG picture, not a point cloud"},
      {"utf16.xyz", BytesOf(std::string("\xff\xfe"
                                        "1\0 \0"
                                        "2\0 \0"
                                        "3\0\n\0",
                                        14)),
       "UTF-16 text; save it as UTF-8"},
      {"cloud.tlx", {0x0a, 0, 0, 0, 1, 2, 3, 4}, "a Tlx file already, the converter's output: 'tlx info' describes it"},
  };
  // One directory serves all rows, so their file names must differ.
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.File);
    WriteFile(dir.File(test.File), test.Content);
    ExpectReadError(dir.File(test.File), test.Cause);
  }
  ExpectReadError(dir.File("missing.las"), "cannot open: No such file or directory");
  // The name ends in .las, so only a check of the file type, not of the extension, can refuse this
  // directory.
  std::filesystem::create_directory(dir.File("folder.las"));
  ExpectReadError(dir.File("folder.las"), "not a regular file");
}

// The first three rows carry a signature under an unrelated extension. The last two have none, so
// the extension decides, in upper case too.
TEST(OpenPointReader, SignaturesWinOverExtensions) {
  struct TCase {
    const char *File;
    std::vector<uint8_t> Content;
    std::string FormatPrefix;
  };
  const std::vector<TCase> cases = {
      {"cloud.bin", EmptyLas(3), "LAS 1.2 point format 3"},
      {"cloud.txt", BytesOf("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                            "property float z\nend_header\n1 2 3\n"),
       "PLY ascii"},
      {"cloud.dat", BytesOf("# .PCD v0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n"),
       "PCD ascii"},
      {"CLOUD.XYZ", BytesOf("1 2 3\n"), "XYZ text"},
      {"scan.asc", BytesOf("1 2 3\n"), "XYZ text"},
  };
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.File);
    WriteFile(dir.File(test.File), test.Content);
    auto reader = OpenPointReader(dir.File(test.File));
    // rfind from position 0 can match only at the start, so 0 means the format begins with the
    // prefix; more text may follow.
    EXPECT_EQ(reader->Info().Format.rfind(test.FormatPrefix, 0), 0u) << reader->Info().Format;
  }
}

} // namespace
} // namespace readertest
