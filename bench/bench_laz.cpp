// LAZ decoding speed: the records of a LAZ file (lone-star.laz of the shared
// data by default) decoded on one core, then a larger file made of its full
// chunks repeated, and a file of the tests' layered encoder (compressor 3),
// decoded on one core and on all cores, beside the laz-perf
// WebAssembly build in node decoding the same file in the same run (when node
// and npm can install it), and `tlx convert` of the larger file as LAZ against
// the same points as LAS. A measurement, run by hand, never by ctest.
//
// With --sweep N it measures instead what damage the reader notices: every Nth
// byte of the point data of the layered (compressor 3) samples, and of two
// files of the tests' own layered encoder, is changed in turn, and each copy is
// read as `tlx convert` reads it before converting; the copies are counted by
// outcome (refused, read unchanged, read changed with a warning, read changed
// without one).
//
//   bench_laz [--file F.laz] [--repeat N] [--chunks N] [--layered-chunks N] [--folder DIR] [--no-convert] [--keep]
//   bench_laz --sweep N [--folder DIR]
#include "../tests/tools/LazPerfOracle.h"
#include "../tests/tools/Laz14TestEncoder.h"
#include "../tests/tools/LazTestEncoder.h"
#include "LasRecords.h"
#include "PointReader.h"
#include "Scalars.h"
#include "laz/LazFormat.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tlxtool::LoadLE;
using Clock = std::chrono::steady_clock;

struct TOptions {
  std::string File = std::string(TLX_SHARED_DATA_DIR) + "/lone-star.laz";
  // Passes over the input file on one core, and also for laz-perf. The all-core runs of the
  // generated files use half of it but at least one, so 5 gives 2 passes.
  int Repeat = 5;
  uint32_t Chunks = 200;
  std::string Folder = TLX_BENCH_FOLDER;
  bool Convert = true;
  bool Keep = false;           // the generated files
  std::size_t SweepStride = 0; // 0: measure speed
  uint32_t LayeredChunks = 40; // of 50,000 points
};

// An unknown option, or a value option that ends the command line without its value, gives false,
// and main then prints the usage and returns 2. The numbers go through atoi and are raised to at
// least 1, so `--sweep 0` or `--sweep abc` means a stride of 1 and still selects the sweep, not
// the speed measurement.
bool ParseOptions(int argc, char **argv, TOptions &aOptions) {
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    if (argument == "--file" && k + 1 < argc)
      aOptions.File = argv[++k];
    else if (argument == "--repeat" && k + 1 < argc)
      aOptions.Repeat = std::max(1, std::atoi(argv[++k]));
    else if (argument == "--chunks" && k + 1 < argc)
      aOptions.Chunks = static_cast<uint32_t>(std::max(1, std::atoi(argv[++k])));
    else if (argument == "--folder" && k + 1 < argc)
      aOptions.Folder = argv[++k];
    else if (argument == "--no-convert")
      aOptions.Convert = false;
    else if (argument == "--keep")
      aOptions.Keep = true;
    else if (argument == "--layered-chunks" && k + 1 < argc)
      aOptions.LayeredChunks = static_cast<uint32_t>(std::max(1, std::atoi(argv[++k])));
    else if (argument == "--sweep" && k + 1 < argc)
      aOptions.SweepStride = static_cast<std::size_t>(std::max(1, std::atoi(argv[++k])));
    else
      return false;
  }
  return true;
}

std::vector<uint8_t> ReadWhole(const std::string &aPath) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot open " + aPath);
  // The stream buffer iterators take every byte as it is; the formatted istream_iterator would
  // skip bytes that look like white space.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteWhole(const std::string &aPath, const std::vector<uint8_t> &aBytes) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
  if (!out.good())
    throw std::runtime_error("cannot write " + aPath);
}

// Points per second of decoding every record of aPath aRepeat times.
double DecodeRate(const std::string &aPath, unsigned aThreads, int aRepeat, uint64_t &aPoints) {
  // The file is opened before the clock starts, so the rate covers only Rewind and Next.
  tlxtool::TLasRecordFile file(aPath, aThreads);
  uint64_t points = 0, checksum = 0;
  const auto start = Clock::now();
  for (int pass = 0; pass < aRepeat; ++pass) {
    // The last Next of a pass returned 0 at the end of the file. Without the rewind the later
    // passes would add no points and the count check below would throw.
    file.Records().Rewind();
    const uint8_t *records = nullptr;
    // Next points records at up to 65,536 decoded records and returns how many there are; 0 ends
    // the pass.
    for (std::size_t got; (got = file.Records().Next(records, 1 << 16)) > 0;) {
      points += got;
      checksum += records[0];
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The points of one pass, for the caller to print: 5 passes over 1,000 points give 5,000 in
  // points and 1,000 here. The rate itself uses the total of all passes.
  aPoints = points / static_cast<uint64_t>(aRepeat);
  // A rate over fewer points than the file holds would hide a decoder that stops early.
  if (aPoints != file.PointCount())
    throw std::runtime_error(aPath + ": " + std::to_string(aPoints) + " of " + std::to_string(file.PointCount()) +
                             " points decoded");
  // This branch gives the checksum a visible use, so the compiler cannot treat the reads of the
  // records as dead code.
  if (checksum == 0xFFFFFFFFFFFFFFFFull)
    std::printf("(checksum)\n");
  return static_cast<double>(points) / seconds;
}

// The whole file in memory with the header fields and chunk list needed to build another file from
// it. The offsets in Chunks count from the start of the file, so they index Bytes directly.
struct TLazParts {
  std::vector<uint8_t> Bytes;
  uint32_t DataOffset = 0;
  uint16_t HeaderSize = 0;
  uint8_t Minor = 0;
  tlxtool::laz::TLaszipInfo Info;
  std::vector<tlxtool::laz::TChunkEntry> Chunks;
};

// Reads the header at its fixed LAS offsets and takes the positions found there as they stand, so
// the file must be a well-formed LAZ file. main calls it only after DecodeRate has read the same
// file to its end.
TLazParts ParseLaz(const std::string &aPath) {
  TLazParts parts;
  parts.Bytes = ReadWhole(aPath);
  const uint8_t *bytes = parts.Bytes.data();
  parts.Minor = bytes[25];
  parts.HeaderSize = LoadLE<uint16_t>(bytes + 94);
  parts.DataOffset = LoadLE<uint32_t>(bytes + 96);
  const uint32_t vlrs = LoadLE<uint32_t>(bytes + 100);
  uint64_t points = LoadLE<uint32_t>(bytes + 107);
  // LAS 1.4 added a 64-bit point count at offset 247. It replaces the 32-bit count at 107 when it
  // is set; in older headers these bytes do not belong to such a field, hence the test of the
  // minor version first.
  if (parts.Minor >= 4 && LoadLE<uint64_t>(bytes + 247) != 0)
    points = LoadLE<uint64_t>(bytes + 247);
  std::size_t at = parts.HeaderSize;
  // Each VLR is a 54-byte header, with the user ID at 2 and the payload length at 20, followed by
  // its payload. A payload of 100 bytes therefore moves at on by 154.
  for (uint32_t i = 0; i < vlrs; ++i) {
    const uint16_t length = LoadLE<uint16_t>(bytes + at + 20);
    if (std::memcmp(bytes + at + 2, "laszip encoded", 14) == 0)
      parts.Info = tlxtool::laz::ParseLaszipRecord({bytes + at + 54, length});
    at += 54 + length;
  }
  // The first 8 bytes of the point data hold the position of the chunk table, so the first chunk
  // begins at DataOffset + 8. The table starts with a 4-byte version and a 4-byte chunk count, and
  // its compressed entries follow at 8.
  const uint64_t table = LoadLE<uint64_t>(bytes + parts.DataOffset);
  const uint32_t count = LoadLE<uint32_t>(bytes + table + 4);
  parts.Chunks = tlxtool::laz::DecodeChunkTable({bytes + table + 8, parts.Bytes.size() - table - 8}, count, parts.Info,
                                                parts.DataOffset + 8, points);
  return parts;
}

// The full chunks of aParts, aChunks of them in all (round after round), as one
// LAZ file with its own chunk table.
uint64_t WriteRepeatedChunks(const TLazParts &aParts, uint32_t aChunks, const std::string &aPath) {
  // With a fixed chunk size the reader expects that many points in every chunk but the last, so a
  // short final chunk must not be repeated in the middle of the new file. With variable chunks the
  // table states the count of each one, and every chunk qualifies.
  std::vector<std::size_t> full;
  for (std::size_t i = 0; i < aParts.Chunks.size(); ++i)
    if (aParts.Chunks[i].Points == aParts.Info.ChunkSize || aParts.Info.VariableChunks())
      full.push_back(i);
  if (full.empty())
    throw std::runtime_error("the file has no full chunk to repeat");
  // Takes over the header, the VLRs and the 8-byte table position. That position still belongs to
  // the input until it is overwritten below, once the length of the new chunks is known.
  std::vector<uint8_t> out(aParts.Bytes.begin(), aParts.Bytes.begin() + aParts.DataOffset + 8);
  laztest::TArithmeticEncoder encoder;
  // One set of models serves the whole table, with context 0 for point counts and 1 for byte
  // counts. The entries have to be coded in file order, because the models adapt with every value.
  laztest::TIntegerDecompressor models(32, 2);
  int32_t lastPoints = 0, lastBytes = 0;
  uint64_t points = 0;
  for (uint32_t k = 0; k < aChunks; ++k) {
    // Goes round the full chunks: with 3 of them, k = 0 to 4 takes chunks 0, 1, 2, 0, 1. The
    // compressed bytes can be copied unchanged because each LAZ chunk is decoded from a fresh
    // state, independent of its neighbours.
    const auto &chunk = aParts.Chunks[full[k % full.size()]];
    out.insert(out.end(), aParts.Bytes.begin() + static_cast<std::ptrdiff_t>(chunk.Offset),
               aParts.Bytes.begin() + static_cast<std::ptrdiff_t>(chunk.Offset + chunk.Bytes));
    // Each value is coded against the one of the previous entry, starting from 0. The point count
    // is written only for variable chunks and comes before the byte count; a reader takes them in
    // the same order.
    if (aParts.Info.VariableChunks())
      laztest::CompressInteger(encoder, models, lastPoints, static_cast<int32_t>(chunk.Points), 0);
    laztest::CompressInteger(encoder, models, lastBytes, static_cast<int32_t>(chunk.Bytes), 1);
    lastPoints = static_cast<int32_t>(chunk.Points);
    lastBytes = static_cast<int32_t>(chunk.Bytes);
    points += chunk.Points;
  }
  // The table goes directly behind the last chunk, so the current length of the output is its
  // position.
  const uint64_t tableOffset = out.size();
  std::memcpy(out.data() + aParts.DataOffset, &tableOffset, 8);
  const uint32_t version = 0;
  out.insert(out.end(), reinterpret_cast<const uint8_t *>(&version), reinterpret_cast<const uint8_t *>(&version) + 4);
  out.insert(out.end(), reinterpret_cast<const uint8_t *>(&aChunks), reinterpret_cast<const uint8_t *>(&aChunks) + 4);
  const auto coded = encoder.Finish();
  out.insert(out.end(), coded.begin(), coded.end());
  const uint32_t legacyCount = static_cast<uint32_t>(points);
  std::memcpy(out.data() + 107, &legacyCount, 4);
  // A nonzero 64-bit count wins over the 32-bit one, as in ParseLaz, so the input's old count must
  // not stay here beside the new chunks.
  if (aParts.Minor >= 4)
    std::memcpy(out.data() + 247, &points, 8);
  WriteWhole(aPath, out);
  return points;
}

// The same points stored plainly: the header without its VLRs and the
// compression marks, then the records.
void WriteAsLas(const std::string &aLaz, const std::string &aLas) {
  const std::vector<uint8_t> laz = ReadWhole(aLaz);
  std::vector<uint8_t> out(laz.begin(), laz.begin() + LoadLE<uint16_t>(laz.data() + 94));
  // With the VLRs gone the records begin right after the header: a header of 227 bytes gives a
  // data offset of 227.
  const uint32_t dataOffset = static_cast<uint32_t>(out.size()), noVlrs = 0;
  std::memcpy(out.data() + 96, &dataOffset, 4);
  std::memcpy(out.data() + 100, &noVlrs, 4);
  // Clears the two top bits of the point format byte, which mark compression: 0x83 becomes 0x03,
  // plain point format 3.
  out[104] &= 0x3F;
  tlxtool::TLasRecordFile file(aLaz);
  const uint8_t *records = nullptr;
  for (std::size_t got; (got = file.Records().Next(records, 1 << 16)) > 0;)
    out.insert(out.end(), records, records + got * file.RecordLength());
  WriteWhole(aLas, out);
}

// The time covers the shell and the tool's start-up as well as the conversion. The tool's output
// is discarded, so a failure shows only through the exit status, which becomes an exception.
double TimeConvert(const std::string &aInput, const std::string &aOutput) {
  const std::string command = laztest::Quoted(TLX_TOOL_PATH) + " convert " + laztest::Quoted(aInput) + " -o " +
                              laztest::Quoted(aOutput) + " --quiet >/dev/null 2>&1";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("tlx convert failed on " + aInput);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the flipped-byte sweep -------------------------------------------------

// What a copy with one changed byte gives a reader that reads it as convert does.
struct TSweepCounts {
  // A copy adds one to Copies and one to exactly one of the other counters, so those five add up
  // to Copies.
  std::size_t Copies = 0, Refused = 0, Unchanged = 0, RecordsOnly = 0, Warned = 0, Silent = 0;
};

struct TPassOutcome {
  // When set, the vectors may hold what was read before the refusal; SweepFile tests this flag
  // before it compares them.
  bool Refused = false;
  std::vector<uint8_t> Records;
  std::vector<tlxtool::TInputPoint> Points;
  std::size_t Warnings = 0; // added by the reader during its bounded pass
};

// The records, and the points of one bounded pass as the first pass of
// `tlx convert` reads them.
TPassOutcome ReadAsConvert(const std::string &aPath) {
  // Reads the file twice, first as raw records and then as points through the reader. A
  // TInputError from either counts as a refusal; any other exception passes through and ends the
  // sweep.
  TPassOutcome outcome;
  try {
    tlxtool::TLasRecordFile file(aPath, 1);
    const uint8_t *records = nullptr;
    for (std::size_t got; (got = file.Records().Next(records, 1 << 16)) > 0;)
      outcome.Records.insert(outcome.Records.end(), records, records + got * file.RecordLength());
    auto reader = tlxtool::OpenPointReader(aPath);
    // Warnings already present after opening are left out: a reader that opens with 2 and finishes
    // with 3 gives 1.
    const std::size_t before = reader->Info().Warnings.size();
    std::vector<tlxtool::TInputPoint> batch(1 << 14);
    tlxtool::TPointBounds bounds;
    for (std::size_t got; (got = reader->ReadBounded(batch.data(), batch.size(), bounds)) > 0;)
      outcome.Points.insert(outcome.Points.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(got));
    outcome.Warnings = reader->Info().Warnings.size() - before;
  } catch (const tlxtool::TInputError &) {
    outcome.Refused = true;
  }
  return outcome;
}

bool SamePoints(const std::vector<tlxtool::TInputPoint> &aLeft, const std::vector<tlxtool::TInputPoint> &aRight) {
  // The sizes are compared first because std::equal is given no end for the right-hand side and
  // would run past a shorter one.
  return aLeft.size() == aRight.size() &&
         std::equal(aLeft.begin(), aLeft.end(), aRight.begin(), [](const auto &a, const auto &b) {
           // Compares bytes, not values, so a NaN matches an identical NaN, and 0.0 differs from
           // -0.0.
           return std::memcmp(&a, &b, sizeof(a)) == 0;
         });
}

// Where the compressed points lie: from the chunk table's offset field to the
// end of the table's entries or the first extended VLR.
std::pair<std::size_t, std::size_t> PointDataOf(const std::vector<uint8_t> &aBytes) {
  const std::size_t start = LoadLE<uint32_t>(aBytes.data() + 96);
  std::size_t end = aBytes.size();
  // The count of extended VLRs at 243 and the position of the first at 235 exist only from LAS 1.4
  // on. Stopping there keeps the changes out of data that is not points.
  if (aBytes[25] >= 4 && LoadLE<uint32_t>(aBytes.data() + 243) != 0)
    end = std::min<std::size_t>(end, LoadLE<uint64_t>(aBytes.data() + 235));
  return {start, end};
}

TSweepCounts SweepFile(const std::vector<uint8_t> &aBytes, std::size_t aStride, const std::string &aScratch) {
  WriteWhole(aScratch, aBytes);
  // The unchanged bytes go through the same scratch path and the same reading as the copies, so a
  // difference can come only from the changed byte.
  const TPassOutcome original = ReadAsConvert(aScratch);
  if (original.Refused)
    throw std::runtime_error("the undamaged file is refused");
  TSweepCounts counts;
  const auto [start, end] = PointDataOf(aBytes);
  // Writes and decodes the whole file again for each position, so the run time grows with the
  // range divided by the stride. A range from 400 to 650 with a stride of 100 gives 3 copies,
  // changed at 400, 500 and 600.
  for (std::size_t at = start; at < end; at += aStride) {
    std::vector<uint8_t> bytes = aBytes;
    // The xor flips six bits of the byte, so it always changes: 0x00 becomes 0x9F. bytes is a
    // fresh copy each time, so the changes do not add up.
    bytes[at] ^= 0x9F;
    WriteWhole(aScratch, bytes);
    const TPassOutcome copy = ReadAsConvert(aScratch);
    ++counts.Copies;
    // The order of the tests matters. A refused copy may hold partial data, equal records need no
    // look at the points, and equal points mean that nothing the tool converts has changed. Only
    // then do warnings separate the last two outcomes.
    if (copy.Refused)
      ++counts.Refused;
    else if (copy.Records == original.Records)
      ++counts.Unchanged;
    else if (SamePoints(copy.Points, original.Points))
      ++counts.RecordsOnly;
    else if (copy.Warnings > original.Warnings)
      ++counts.Warned;
    else
      ++counts.Silent;
  }
  return counts;
}

// A file of the tests' layered encoder, chunks of aChunkPoints, whose header
// declares the true box.
std::vector<uint8_t> EncodedLayeredFile(unsigned aPointFormat, std::size_t aExtraBytes, unsigned aChannels,
                                        const std::vector<std::size_t> &aChunkPoints) {
  const laztest::TLazFileShape shape{aPointFormat, aExtraBytes, aChunkPoints, false};
  const std::size_t length = laztest::TLayeredChunkEncoder(aPointFormat, aExtraBytes).RecordLength();
  std::size_t count = 0;
  for (std::size_t points : aChunkPoints)
    count += points;
  const std::vector<uint8_t> records = laztest::ScannerRecords(count, length, aChannels, 17 + aPointFormat);
  std::vector<uint8_t> bytes = laztest::WriteLaz14File(shape, records).Bytes;
  for (int axis = 0; axis < 3; ++axis) {
    // The first record replaces both starting values. Without records the box would come out
    // inverted, so the chunks must hold at least one point in total.
    int32_t low = INT32_MAX, high = INT32_MIN;
    // X, Y and Z are the first three 32-bit integers of a record, so axis 1 reads bytes 4 to 7 of
    // each.
    for (std::size_t at = 4 * axis; at < records.size(); at += length) {
      low = std::min(low, LoadLE<int32_t>(records.data() + at));
      high = std::max(high, LoadLE<int32_t>(records.data() + at));
    }
    // The header stores the scales from 131 on and then, from 179, maximum before minimum for each
    // axis: Y has its scale at 139, its maximum at 195 and its minimum at 203. No coordinate
    // offset is added, so the box is true only while the header's offsets are zero.
    const double scale = LoadLE<double>(bytes.data() + 131 + 8 * axis);
    laztest::fixture::PutAt<double>(bytes, 179 + 16 * axis, high * scale);
    laztest::fixture::PutAt<double>(bytes, 187 + 16 * axis, low * scale);
  }
  return bytes;
}

int RunSweep(const TOptions &aOptions) {
  struct TSubject {
    std::string Name;
    std::vector<uint8_t> Bytes;
  };
  std::vector<TSubject> subjects;
  for (const char *name : {"1_4_w_evlr.laz", "simple.copc.laz"}) {
    const std::string path = std::string(TLX_SHARED_DATA_DIR) + "/" + name;
    // A sample that is not in the shared data is reported and passed over; the two encoded files
    // below are measured in any case.
    if (std::filesystem::exists(path))
      subjects.push_back({name, ReadWhole(path)});
    else
      std::printf("%s: absent\n", name);
  }
  // 1,700 points in three chunks, the last one short.
  subjects.push_back({"encoder: point format 7, 2 channels", EncodedLayeredFile(7, 0, 2, {700, 700, 300})});
  subjects.push_back(
      {"encoder: point format 8, 3 extra bytes, 4 channels", EncodedLayeredFile(8, 3, 4, {700, 700, 300})});
  const std::string scratch = aOptions.Folder + "/bench_laz_sweep.laz";
  TSweepCounts total;
  std::printf("every %zu-th byte of the point data changed (xor 0x9f), read as convert reads it:\n", aOptions.SweepStride);
  std::printf("  %-52s %7s %8s %10s %8s %8s %7s\n", "file", "copies", "refused", "unchanged", "dropped", "warned",
              "silent");
  // The widths repeat those of the heading line, and RecordsOnly appears in the column "dropped".
  const auto print = [](const std::string &aName, const TSweepCounts &aCounts) {
    std::printf("  %-52s %7zu %8zu %10zu %8zu %8zu %7zu\n", aName.c_str(), aCounts.Copies, aCounts.Refused,
                aCounts.Unchanged, aCounts.RecordsOnly, aCounts.Warned, aCounts.Silent);
  };
  for (const TSubject &subject : subjects) {
    const TSweepCounts counts = SweepFile(subject.Bytes, aOptions.SweepStride, scratch);
    print(subject.Name, counts);
    total.Copies += counts.Copies, total.Refused += counts.Refused, total.Unchanged += counts.Unchanged;
    total.RecordsOnly += counts.RecordsOnly, total.Warned += counts.Warned, total.Silent += counts.Silent;
  }
  print("all", total);
  std::printf("  (dropped: records changed only in attributes the tool does not convert)\n");
  std::filesystem::remove(scratch);
  // The result is 0 whatever the counts are; only an exception, caught in main, makes the run
  // fail.
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: bench_laz [--file F.laz] [--repeat N] [--chunks N] [--layered-chunks N] [--folder DIR] "
                 "[--no-convert] [--keep]\n"
                 "       bench_laz --sweep N [--folder DIR]\n");
    return 2;
  }
  try {
    std::filesystem::create_directories(options.Folder);
    if (options.SweepStride > 0)
      return RunSweep(options);
    // hardware_concurrency may return 0 when the number is unknown.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    uint64_t points = 0;
    const double small = DecodeRate(options.File, 1, options.Repeat, points);
    std::printf("%s: %llu points\n", options.File.c_str(), static_cast<unsigned long long>(points));
    std::printf("  one core:            %8.2f M points/s\n", small / 1e6);

    const std::string oracle = laztest::LazPerfFolder(TLX_LAZPERF_DIR);
    if (!oracle.empty()) {
      const std::string command = "node " + laztest::Quoted(TLX_LAZPERF_SCRIPT) + " " + laztest::Quoted(oracle) + " " +
                                  laztest::Quoted(options.File) + " --repeat " + std::to_string(options.Repeat);
      // The script has to print the point count and the seconds as its first two values. Anything
      // else, or a time of 0 that could not be divided by, is reported as a failed run, and the
      // benchmark goes on without the comparison.
      std::FILE *pipe = ::popen(command.c_str(), "r");
      unsigned long long lpPoints = 0;
      double lpSeconds = 0;
      if (pipe != nullptr && std::fscanf(pipe, "%llu %lf", &lpPoints, &lpSeconds) == 2 && lpSeconds > 0) {
        const double rate = static_cast<double>(lpPoints) / lpSeconds;
        std::printf("  laz-perf (wasm):     %8.2f M points/s   (one core is %.2f x laz-perf)\n", rate / 1e6,
                    small / rate);
      } else {
        std::printf("  laz-perf (wasm):     failed to run\n");
      }
      if (pipe != nullptr)
        ::pclose(pipe);
    } else {
      std::printf("  laz-perf (wasm):     not available (node, npm or the registry missing)\n");
    }

    const TLazParts parts = ParseLaz(options.File);
    const std::string big = options.Folder + "/bench_laz_repeated.laz";
    // Kept apart from points, which the DecodeRate calls below overwrite; the convert line at the
    // end needs this count.
    const uint64_t bigPoints = WriteRepeatedChunks(parts, options.Chunks, big);
    std::printf("%s: %u chunks, %llu points\n", big.c_str(), options.Chunks, static_cast<unsigned long long>(bigPoints));
    const double one = DecodeRate(big, 1, 1, points);
    // The numbers of passes may differ between the two runs because DecodeRate returns points per
    // second.
    const double all = DecodeRate(big, cores, std::max(1, options.Repeat / 2), points);
    std::printf("  one core:            %8.2f M points/s\n", one / 1e6);
    std::printf("  %2u cores:            %8.2f M points/s   (%.2f x one core)\n", cores, all / 1e6, all / one);

    // The layered compressor on a file of the tests' encoder: the samples
    // have too few points to time it.
    const std::string layered = options.Folder + "/bench_laz_layered.laz";
    // The default of 40 chunks gives 2,000,000 points. The file is built in memory before it is
    // written.
    WriteWhole(layered, EncodedLayeredFile(7, 0, 4, std::vector<std::size_t>(options.LayeredChunks, 50000)));
    const double layeredOne = DecodeRate(layered, 1, 1, points);
    const double layeredAll = DecodeRate(layered, cores, std::max(1, options.Repeat / 2), points);
    std::printf("%s: compressor 3, point format 7, 4 channels, %u chunks, %llu points\n", layered.c_str(),
                options.LayeredChunks, static_cast<unsigned long long>(points));
    std::printf("  one core:            %8.2f M points/s\n", layeredOne / 1e6);
    std::printf("  %2u cores:            %8.2f M points/s   (%.2f x one core)\n", cores, layeredAll / 1e6,
                layeredAll / layeredOne);
    if (!options.Keep)
      std::filesystem::remove(layered);

    if (options.Convert) {
      const std::string las = options.Folder + "/bench_laz_repeated.las";
      // Made from the repeated LAZ file, so both conversions get the same records in the same
      // order. The LAZ file must therefore stay until this block is done.
      WriteAsLas(big, las);
      const double lasSeconds = TimeConvert(las, options.Folder + "/bench_laz_las.tlx");
      const double lazSeconds = TimeConvert(big, options.Folder + "/bench_laz_laz.tlx");
      std::printf("tlx convert, %llu points: LAS %.2f s, LAZ %.2f s (%.2f x)\n",
                  static_cast<unsigned long long>(bigPoints), lasSeconds, lazSeconds, lazSeconds / lasSeconds);
      // The converted files go even with --keep, which covers only the generated inputs.
      for (const char *name : {"/bench_laz_las.tlx", "/bench_laz_laz.tlx"})
        std::filesystem::remove(options.Folder + name);
      if (!options.Keep)
        std::filesystem::remove(las);
    }
    if (!options.Keep)
      std::filesystem::remove(big);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench_laz: %s\n", error.what());
    return 1;
  }
  return 0;
}
