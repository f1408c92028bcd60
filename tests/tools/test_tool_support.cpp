/*
 * Runs a command-line tool as a child process, builds point cloud files in several formats for it
 * to read, and checks what it exports against the input. The constructor of TToolProcess starts
 * the child; Pump then moves pipe data into FResult while Reap collects the exit status, and Wait
 * and WaitFor alternate the two until a condition or deadline is met. The fixture writers turn one
 * cloud description into LAS, PLY, PCD or text content, which WriteBytes puts on disk.
 * ExpectExportMatches reads an export back through ReadPoints and pairs its points with the input
 * in any order, within tolerances that depend on the format.
 */
#include "test_tool_support.h"
#include "test_readers_support.h"

#include <lzf.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program; it is handed to posix_spawn so that the child
// inherits the test's environment.
extern char **environ;

namespace tooltest {

namespace {

using TClock = std::chrono::steady_clock;

// double -> float by nearest value. GCC 12 at -O2 packs a double -> float ->
// double round trip of neighbouring fields into vector code and drops the
// rounding (the float never reaches memory); a float that does keeps it.
float NarrowToFloat(double aValue) {
  volatile float narrowed = static_cast<float>(aValue);
  return narrowed;
}

// Never negative, because poll takes a negative timeout as "wait for ever". The cast truncates, so
// 0.9 ms left already counts as 0 and the callers treat the deadline as reached.
std::chrono::milliseconds Remaining(TClock::time_point aDeadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - TClock::now());
  return left.count() > 0 ? left : 0ms;
}

} // namespace

// ------------------------------------------------------------------ processes

std::string TToolResult::Describe() const {
  // The timeout is tested first: Wait ends a late child with SIGKILL, so TermSignal is set as well
  // and would otherwise hide the real cause.
  std::string text = TimedOut ? "timed out and was killed" : TermSignal ? "ended by signal " + std::to_string(TermSignal)
                                                                        : "exit status " + std::to_string(ExitCode);
  return text + "\n--- stdout ---\n" + Out.substr(0, 4000) + "\n--- stderr ---\n" + Err.substr(0, 4000);
}

// Starts the tool at once; the parent keeps only the read ends of the two pipes. If the pipes or
// the child cannot be made, a test failure is recorded and FExited is set, so the other methods
// neither signal nor wait for a process that does not exist.
TToolProcess::TToolProcess(const std::vector<std::string> &aArguments, TToolOutput aOutput,
                           const std::vector<int> &aIgnoredSignals, std::optional<unsigned> aDescriptorLimit) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // O_CLOEXEC closes the original descriptors when the child executes; only the copies made by
  // dup2 stay open in it. A write end leaking into another child would keep the stream from ever
  // reaching its end.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed: " << std::strerror(errno);
    // Handles start at -1, so if only the second pipe fails, just the first pair is closed.
    for (int handle : {out[0], out[1], err[0], err[1]})
      if (handle >= 0) ::close(handle);
    FExited = true;
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (aOutput == TToolOutput::ClosedDescriptors) {
    // The tool starts without standard input, output or error, so files it opens can receive the
    // numbers 0 to 2.
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  } else {
    // Reading standard input gives end of file at once instead of waiting on the test runner's
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Merged points both streams at one pipe, which keeps the order of the writes; all text then
    // arrives in Out, and the unused error pipe reaches its end as soon as the parent closes its
    // write end.
    posix_spawn_file_actions_adddup2(&actions, aOutput == TToolOutput::Merged ? out[1] : err[1], 2);
  }
  // The child must see every signal with its default disposition and
  // unblocked, as a shell starts it, whatever the test runner did with them:
  // the tool installs its own handling (SIGXFSZ included: `ulimit -f` leaves
  // it at its default, which kills the process at the limit).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigfillset(&defaults);
  // The disposition of SIGKILL and SIGSTOP cannot be changed, so they are taken out of the full
  // set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags posix_spawn ignores both signal sets given above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // posix_spawn cannot start a child with a signal ignored; env(1) can, and
  // then runs the tool in its place (the same process).
  std::vector<std::string> words;
  // prlimit(1) sets the limit on itself and then runs the rest in its place.
  if (aDescriptorLimit) {
    const std::string limit = std::to_string(*aDescriptorLimit);
    // Soft and hard limit are the same, so an ordinary process cannot raise it again: 64 gives
    // --nofile=64:64.
    words = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit};
  }
  // The order of the words matters: prlimit runs env, and env runs the tool. Each replaces itself,
  // so FPid names the tool in the end and its exit status and signals are seen directly.
  if (!aIgnoredSignals.empty()) {
    std::string ignored = "--ignore-signal=";
    for (int signal : aIgnoredSignals) ignored += std::to_string(signal) + ",";
    // Drops the last comma: signals 13 and 25 have given "--ignore-signal=13,25," at this point.
    ignored.pop_back();
    words.insert(words.end(), {"/usr/bin/env", ignored});
  }
  words.push_back(TLX_TOOL_PATH);
  words.insert(words.end(), aArguments.begin(), aArguments.end());
  std::vector<char *> argv;
  // The pointers lead into the strings held by words, so words must not change or go out of scope
  // before posix_spawn returns.
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Filled before the start, so the tool's very first write to standard error already finds no
  // room.
  if (aOutput == TToolOutput::HeldErrors) FillHeldPipe(err[1]);
  // posix_spawn does no PATH search, hence the full paths above. It returns its error code instead
  // of setting errno. It reports only on the first program: behind prlimit or env, a tool that
  // cannot be started shows up as the exit status of that wrapper.
  const int spawned = ::posix_spawn(&FPid, argv.front(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's own write ends are closed by now. Only the child and its descendants still hold
  // them, so a read returns 0 once they have all let go.
  FOut = out[0];
  FErr = err[0];
  FErrHeld = aOutput == TToolOutput::HeldErrors;
  // With the read ends gone, a later write by the tool into the pipe fails with EPIPE or raises
  // SIGPIPE. The value -1 makes Pump skip both streams, so Wait only waits for the exit.
  if (aOutput == TToolOutput::ClosedPipe || aOutput == TToolOutput::ClosedDescriptors) {
    ::close(FOut);
    ::close(FErr);
    FOut = FErr = -1;
  }
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << TLX_TOOL_PATH << ": " << std::strerror(spawned);
    FPid = -1;
    FExited = true;
  }
}

// Stuffs the pipe with zero bytes until nothing more fits and counts them in FFillerLeft, so that
// Pump can later remove exactly that many from the front of the stream.
void TToolProcess::FillHeldPipe(int aWriteEnd) {
  // The flag belongs to the open pipe, which the child shares: it is set
  // only while the pipe is filled.
  const int flags = ::fcntl(aWriteEnd, F_GETFL);
  ::fcntl(aWriteEnd, F_SETFL, flags | O_NONBLOCK);
  const char filler[4096] = {};
  // A non-blocking write of at most 4096 bytes to a Linux pipe goes in whole or fails, so the size
  // is halved after each failure. Going down to 1 leaves no room for even a single byte: an empty
  // 65536-byte pipe takes sixteen full chunks, and the smaller sizes then fail.
  for (std::size_t chunk = sizeof(filler); chunk > 0; chunk /= 2)
    for (ssize_t wrote; (wrote = ::write(aWriteEnd, filler, chunk)) > 0;) FFillerLeft += static_cast<std::size_t>(wrote);
  ::fcntl(aWriteEnd, F_SETFL, flags);
}

// Reads nothing itself. The next Pump starts to drain the error pipe, which drops the filler and
// lets a blocked tool go on.
void TToolProcess::ReleaseErrors() { FErrHeld = false; }

// A child still running when the test leaves early, for instance after a failed ASSERT, is killed
// and collected, so neither a process nor a zombie outlives the object.
TToolProcess::~TToolProcess() {
  if (!FExited && FPid > 0) {
    ::kill(FPid, SIGKILL);
    // Blocking does not hang here, since SIGKILL cannot be caught or ignored.
    Reap(true);
  }
  // Pump sets a handle to -1 when it closes it, which rules out closing the same number twice.
  if (FOut >= 0) ::close(FOut);
  if (FErr >= 0) ::close(FErr);
}

// Waits up to aSlice for data and does at most one read per stream. Serving both streams in one
// call keeps the child from blocking on one full pipe while the other is being watched. False
// means that nothing is left to read at present, true that the caller should call again.
bool TToolProcess::Pump(std::chrono::milliseconds aSlice) {
  pollfd fds[2];
  std::string *targets[2];
  // Pointers to the members themselves, so that the end of a stream can set FOut or FErr to -1.
  int *handles[2];
  nfds_t count = 0;
  for (auto [handle, target] : {std::pair{&FOut, &FResult.Out}, std::pair{&FErr, &FResult.Err}}) {
    // A held error stream is left out, which keeps its pipe full and the tool's writes to it
    // blocked.
    if (*handle < 0 || (handle == &FErr && FErrHeld)) continue;
    fds[count] = {*handle, POLLIN, 0};
    targets[count] = target;
    handles[count] = handle;
    ++count;
  }
  if (count == 0) {
    // With nothing to poll, a short sleep keeps the loops in Wait and WaitFor from spinning until
    // the child exits.
    std::this_thread::sleep_for(std::min(aSlice, 10ms));
    return false;
  }
  // A timeout gives 0 and an interrupted poll -1; neither says anything about the streams, so they
  // still count as open.
  if (::poll(fds, count, static_cast<int>(aSlice.count())) <= 0) return true;
  for (nfds_t k = 0; k < count; ++k) {
    // POLLHUP can come without POLLIN once the writers are gone. The read must still happen,
    // because its result of 0 is what closes the handle.
    if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(fds[k].fd, buffer, sizeof(buffer));
    // Filler comes first in the stream and may end inside a read: with 5000 bytes of it left and
    // 8192 read, the first 5000 are dropped and 3192 are kept.
    if (got > 0 && handles[k] == &FErr && FFillerLeft > 0) {
      const std::size_t dropped = std::min(FFillerLeft, static_cast<std::size_t>(got));
      FFillerLeft -= dropped;
      targets[k]->append(buffer + dropped, static_cast<std::size_t>(got) - dropped);
    } else if (got > 0)
      targets[k]->append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR) {
      ::close(*handles[k]);
      *handles[k] = -1;
    }
  }
  return FOut >= 0 || FErr >= 0;
}

// Looks only at the folder itself, not below it, and sorts because directory_iterator gives no
// particular order.
std::vector<std::string> TemporaryFilesIn(const std::string &aFolder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(aFolder)) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    if (name.rfind(".tlx-", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns true once the child has ended and its status is stored. Later calls return early, as the
// system may give a collected pid to another process. Without aBlock, wait4 returns 0 while the
// child runs, which leads to false.
bool TToolProcess::Reap(bool aBlock) {
  if (FExited) return true;
  int status = 0;
  rusage usage{};
  pid_t done = -1;
  // wait4 instead of waitpid, because it also reports the resource use of this one child; an
  // interrupted call is simply repeated.
  do done = ::wait4(FPid, &status, aBlock ? 0 : WNOHANG, &usage);
  while (done < 0 && errno == EINTR);
  if (done != FPid) return false;
  FExited = true;
  if (WIFEXITED(status)) FResult.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) FResult.TermSignal = WTERMSIG(status);
  // Linux gives ru_maxrss in kilobytes, so no conversion is needed.
  FResult.MaxRssKilobytes = usage.ru_maxrss;
  return true;
}

bool TToolProcess::WaitForError(const std::function<bool(const std::string &)> &aSeen,
                                std::chrono::milliseconds aTimeout) {
  return WaitFor(FResult.Err, aSeen, aTimeout);
}

bool TToolProcess::WaitForOutput(const std::function<bool(const std::string &)> &aSeen,
                                 std::chrono::milliseconds aTimeout) {
  return WaitFor(FResult.Out, aSeen, aTimeout);
}

// aStream refers to the Out or Err text that Pump appends to, so aSeen looks at the grown text on
// each pass. A timeout gives false and leaves the process running; a later Wait can still collect
// it.
bool TToolProcess::WaitFor(const std::string &aStream, const std::function<bool(const std::string &)> &aSeen,
                           std::chrono::milliseconds aTimeout) {
  const auto deadline = TClock::now() + aTimeout;
  while (!aSeen(aStream)) {
    if (Remaining(deadline) == 0ms) return false;
    // Reap is tried only when Pump has nothing left to read. If the child is gone too, no more
    // text can come, so one last look decides without waiting for the deadline.
    if (!Pump(std::min(Remaining(deadline), 20ms)) && Reap(false)) return aSeen(aStream);
  }
  return true;
}

// The FExited test matters: after Reap the number in FPid may belong to an unrelated process.
void TToolProcess::Signal(int aSignal) const {
  if (!FExited && FPid > 0) ::kill(FPid, aSignal);
}

// Ends when the child has been collected and its streams are closed, so text written just before
// the exit is not lost. At the deadline a running child is killed and TimedOut is set.
TToolResult TToolProcess::Wait(std::chrono::milliseconds aTimeout) {
  const auto deadline = TClock::now() + aTimeout;
  for (;;) {
    const bool open = Pump(std::min(Remaining(deadline), 50ms));
    // open was determined before Reap, so a child that exits in between gets another Pump for its
    // last output.
    if (Reap(false) && !open) break;
    if (Remaining(deadline) == 0ms && !FExited) {
      ::kill(FPid, SIGKILL);
      Reap(true);
      FResult.TimedOut = true;
    }
    // The child itself ended in time in that case, so TimedOut stays unset, but the call has taken
    // the full timeout.
    if (FExited && Remaining(deadline) == 0ms) break; // a grandchild holding the pipes open
  }
  return FResult;
}

TToolResult RunTool(const std::vector<std::string> &aArguments, std::chrono::milliseconds aTimeout) {
  TToolProcess process(aArguments);
  return process.Wait(aTimeout);
}

// Text from both streams is in Out of the result; Err stays empty.
TToolResult RunToolMerged(const std::vector<std::string> &aArguments, std::chrono::milliseconds aTimeout) {
  TToolProcess process(aArguments, TToolOutput::Merged);
  return process.Wait(aTimeout);
}

// ------------------------------------------------------------------ fixtures

namespace {

// Both tables are indexed by the LAS point format, 0 to 10. The first gives the bytes per record,
// the second where red starts within it; 0 stands for a format without color, which is unambiguous
// because X occupies offset 0. Format 2 has red at 20 and three 2-byte channels, which ends at its
// length of 26.
constexpr std::array<uint16_t, 11> kLasRecordLength = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
constexpr std::array<uint16_t, 11> kLasRgbAt = {0, 0, 20, 28, 0, 28, 0, 30, 30, 0, 30};

using readertest::TBytes; // the readers' fixture byte writer
static_assert(std::endian::native == std::endian::little, "the fixture writers assume a little-endian machine");

// to_chars writes the fewest digits that read back as the same value of type T, so the type
// matters: the float 0.1f gives "0.1", the same number as a double "0.10000000149011612".
template <typename T>
std::string Shortest(T aValue) {
  // to_chars may add a sign or a suffix to NaN; the fixtures use one fixed spelling.
  if (std::isnan(aValue)) return "nan";
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof(text), aValue).ptr);
}

// A point's coordinate on the float32 grid when the format stores float32.
void RequireFloatExact(const TInputPoint &aPoint) {
  // 0.5 passes, 0.1 does not, as its nearest float is about 0.1000000015. Non-finite values are
  // left out because NaN is unequal even to itself.
  for (double value : {aPoint.X, aPoint.Y, aPoint.Z})
    if (std::isfinite(value) && static_cast<double>(NarrowToFloat(value)) != value)
      ADD_FAILURE() << "fixture coordinate " << value << " is not a float32 value";
}

} // namespace

// Writes an uncompressed LAS file: the header, then the records directly behind it. A format above
// 10 makes the table lookup throw.
std::vector<uint8_t> LasBytes(const TLasFile &aFile) {
  // The size must agree with the fields written below: 227 bytes, 8 more from minor version 3, and
  // from version 4 another 8 + 4 + 8 + 120, which makes 375.
  const uint16_t headerSize = aFile.Minor >= 4 ? 375 : aFile.Minor == 3 ? 235
                                                                        : 227;
  const uint16_t recordLength = kLasRecordLength.at(aFile.Format);
  const uint64_t count = aFile.Records.size();
  std::array<double, 6> bounds{};
  // Given bounds are written as they are, so a test can make them disagree with the points.
  // Otherwise they come from the coordinates a reader would compute; without records they are
  // infinite.
  if (aFile.HeaderBounds) {
    bounds = *aFile.HeaderBounds;
  } else {
    const TCloud cloud = LasCloud(aFile);
    const TCorner low = MinCorner(cloud.Points), high = MaxCorner(cloud.Points);
    bounds = {low.X, low.Y, low.Z, high.X, high.Y, high.Z};
  }
  TBytes bytes;
  bytes.Text("LASF").Put<uint16_t>(0).Put<uint16_t>(0).Fill(16, 0);
  bytes.Put<uint8_t>(1).Put<uint8_t>(static_cast<uint8_t>(aFile.Minor));
  bytes.Fill(32, 0).Text("tool tests").Fill(22, 0).Put<uint16_t>(1).Put<uint16_t>(2024);
  // The second headerSize is the offset of the point data, equal to the header size because the
  // count of variable-length records after it is 0.
  bytes.Put<uint16_t>(headerSize).Put<uint32_t>(headerSize).Put<uint32_t>(0);
  bytes.Put<uint8_t>(aFile.Format).Put<uint16_t>(recordLength);
  // From format 6 on this 32-bit count is 0 and only the 64-bit one below carries the number of
  // points, so such formats need a minor version of at least 4.
  bytes.Put<uint32_t>(aFile.Format < 6 ? static_cast<uint32_t>(count) : 0).Fill(20, 0);
  for (double scale : aFile.Scale) bytes.Put(scale);
  for (double offset : aFile.Offset) bytes.Put(offset);
  // LAS stores the maximum before the minimum for each axis, while bounds holds the three minima
  // first: X takes bounds[3], then bounds[0].
  for (int axis = 0; axis < 3; ++axis) bytes.Put(bounds[3 + axis]).Put(bounds[axis]);
  if (aFile.Minor >= 3) bytes.Put<uint64_t>(0);
  if (aFile.Minor >= 4) bytes.Put<uint64_t>(0).Put<uint32_t>(0).Put<uint64_t>(count).Fill(15 * 8, 0);
  EXPECT_EQ(bytes.Data.size(), headerSize);
  bytes.Data.reserve(bytes.Data.size() + count * recordLength);
  for (const TLasRecord &record : aFile.Records) {
    const std::size_t start = bytes.Data.size();
    // Starts from zeros and patches in what TLasRecord carries; the remaining bytes of the record
    // stay 0.
    bytes.Fill(recordLength, 0);
    bytes.Patch(start, record.X);
    bytes.Patch(start + 4, record.Y);
    bytes.Patch(start + 8, record.Z);
    bytes.Patch(start + 12, record.Intensity);
    if (const uint16_t rgb = kLasRgbAt.at(aFile.Format)) {
      bytes.Patch(start + rgb, record.R);
      bytes.Patch(start + rgb + 2, record.G);
      bytes.Patch(start + rgb + 4, record.B);
    }
  }
  return bytes.Data;
}

// Gives the points a reader should return for LasBytes of the same file. Whether intensity counts
// as present and how color is scaled depend on the file as a whole, so a first pass settles both
// before any point is made.
TCloud LasCloud(const TLasFile &aFile) {
  TCloud cloud;
  cloud.Attributes.Color = kLasRgbAt.at(aFile.Format) != 0;
  bool sixteenBit = false;
  for (const TLasRecord &record : aFile.Records) {
    cloud.Attributes.Intensity = cloud.Attributes.Intensity || record.Intensity != 0;
    sixteenBit = sixteenBit || std::max({record.R, record.G, record.B}) > 255;
  }
  // One channel above 255 makes the whole file 16-bit: 65535 then becomes 255 and 32768 about
  // 127.5. Otherwise values stay as they are. The min in channel catches a product rounded
  // slightly above 255.
  const double factor = sixteenBit ? 255.0 / 65535.0 : 1.0;
  const auto channel = [&](uint16_t aValue) {
    return cloud.Attributes.Color ? static_cast<float>(std::min(aValue * factor, 255.0)) : 0.0f;
  };
  for (const TLasRecord &record : aFile.Records)
    cloud.Points.push_back({record.X * aFile.Scale[0] + aFile.Offset[0], record.Y * aFile.Scale[1] + aFile.Offset[1],
                            record.Z * aFile.Scale[2] + aFile.Offset[2],
                            cloud.Attributes.Intensity ? static_cast<float>(record.Intensity) : 0.0f,
                            channel(record.R), channel(record.G), channel(record.B)});
  return cloud;
}

// The same arguments give the same records everywhere: the mt19937 sequence is fixed by the
// standard, and the remainder is used because the standard distributions may differ between
// libraries.
std::vector<TLasRecord> LasRecords(std::size_t aCount, uint32_t aSeed, bool aSixteenBitColor) {
  std::mt19937 random(aSeed);
  const auto below = [&](uint32_t aLimit) { return static_cast<int32_t>(random() % aLimit); };
  // With a limit of 256 no channel exceeds 255, so LasCloud leaves the colors unscaled.
  const uint32_t colorLimit = aSixteenBitColor ? 65536 : 256;
  std::vector<TLasRecord> records;
  for (std::size_t k = 0; k < aCount; ++k) {
    // First true at index 16, so there is always a record to repeat.
    if (k % 17 == 16) {
      records.push_back(records.back()); // the multiset keeps duplicates
      continue;
    }
    // Braces evaluate their items from left to right, so the random draws have a fixed order.
    records.push_back({below(10000), below(8000), below(30000), static_cast<uint16_t>(below(65536)),
                       static_cast<uint16_t>(below(colorLimit)), static_cast<uint16_t>(below(colorLimit)),
                       static_cast<uint16_t>(below(colorLimit))});
  }
  return records;
}

namespace {

// Adds one value to the current row: as text to aLine, which the caller writes out at the end of
// the row, or directly to aBytes in the declared type. Text output does not look at aType; binary
// output records a failure for a type it does not know.
void PutPly(TBytes &aBytes, std::string &aLine, const std::string &aType, double aValue, const TPlyLayout &aLayout) {
  if (aLayout.Encoding == "ascii") {
    // Fixture values are exact in the declared type, so their shortest double
    // text reads back as the same value whether parsed as float or double.
    aLine += (aLine.empty() ? "" : " ") + Shortest(aValue);
    return;
  }
  // Any encoding other than ascii and binary_big_endian is written as little-endian.
  const bool big = aLayout.Encoding == "binary_big_endian";
  if (aType == "uchar")
    aBytes.Put(static_cast<uint8_t>(aValue), big);
  else if (aType == "ushort")
    aBytes.Put(static_cast<uint16_t>(aValue), big);
  else if (aType == "int")
    aBytes.Put(static_cast<int32_t>(aValue), big);
  else if (aType == "float")
    aBytes.Put(static_cast<float>(aValue), big);
  else if (aType == "double")
    aBytes.Put(aValue, big);
  else
    ADD_FAILURE() << "no PLY writer for " << aType;
}

} // namespace

// The rows below must follow the header's order exactly, since PLY data has no markers of its own.
// ExtraProperties surrounds the wanted values with ones a reader has to step over: an element
// before the vertices, a list between y and z, and an element after them.
std::vector<uint8_t> PlyBytes(const TCloud &aCloud, const TPlyLayout &aLayout) {
  const TAttributes &attributes = aCloud.Attributes;
  const std::string &p = aLayout.PositionType;
  std::string header = "ply\nformat " + aLayout.Encoding + " 1.0\ncomment tool test fixture\n";
  if (aLayout.ExtraProperties) header += "element camera 1\nproperty float fov\n";
  header += "element vertex " + std::to_string(aCloud.Points.size()) + "\nproperty " + p + " x\nproperty " + p + " y\n";
  if (aLayout.ExtraProperties) header += "property float nx\nproperty list uchar int tags\nproperty float ny\n";
  header += "property " + p + " z\n";
  if (attributes.Intensity) header += "property float " + aLayout.IntensityName + "\n";
  if (attributes.Color)
    for (const char *channel : {"red", "green", "blue"}) header += "property " + aLayout.ColorType + " " + channel + "\n";
  if (aLayout.ExtraProperties) header += "property uchar alpha\nproperty double quality\n";
  if (aLayout.ExtraProperties) header += "element face 2\nproperty list uchar int vertex_indices\n";
  header += "end_header\n";

  TBytes bytes;
  bytes.Text(header);
  std::string line;
  // Binary rows have no terminator, so only text rows write anything here.
  const auto endRow = [&] {
    if (aLayout.Encoding == "ascii") bytes.Text(line + "\n");
    line.clear();
  };
  if (aLayout.ExtraProperties) {
    PutPly(bytes, line, "float", 0.75, aLayout);
    endRow();
  }
  // Brings a channel from 0..255 to the range of the declared type: 255 becomes 65535 as ushort
  // (x257), 1 as float, and stays 255 as uchar.
  const auto colorValue = [&](float aChannel) {
    if (aLayout.ColorType == "ushort") return aChannel * 257.0;
    if (aLayout.ColorType == "float") return aChannel / 255.0;
    return static_cast<double>(aChannel);
  };
  for (std::size_t k = 0; k < aCloud.Points.size(); ++k) {
    const TInputPoint &point = aCloud.Points[k];
    if (p == "float") RequireFloatExact(point);
    PutPly(bytes, line, p, point.X, aLayout);
    PutPly(bytes, line, p, point.Y, aLayout);
    if (aLayout.ExtraProperties) {
      PutPly(bytes, line, "float", 0.5, aLayout);
      // The list has 0, 1 or 2 entries in turn, so vertex rows differ in length and a fixed stride
      // cannot find z. Point 5 gets two tags, -1000 and -1001.
      const int tags = static_cast<int>(k % 3);
      PutPly(bytes, line, "uchar", tags, aLayout);
      for (int t = 0; t < tags; ++t) PutPly(bytes, line, "int", -1000 - t, aLayout);
      PutPly(bytes, line, "float", -0.25, aLayout);
    }
    PutPly(bytes, line, p, point.Z, aLayout);
    if (attributes.Intensity) PutPly(bytes, line, "float", point.I, aLayout);
    if (attributes.Color)
      for (float channel : {point.R, point.G, point.B}) PutPly(bytes, line, aLayout.ColorType, colorValue(channel), aLayout);
    if (aLayout.ExtraProperties) {
      PutPly(bytes, line, "uchar", 200, aLayout);
      // Far beyond the range of a float, so the value survives only as the double it is declared
      // to be.
      PutPly(bytes, line, "double", 1e300, aLayout);
    }
    endRow();
  }
  if (aLayout.ExtraProperties)
    for (int face = 0; face < 2; ++face) {
      // Each row is a count of 3 and its indices: 0 1 2, then 1 2 3.
      PutPly(bytes, line, "uchar", 3, aLayout);
      for (int corner = 0; corner < 3; ++corner) PutPly(bytes, line, "int", face + corner, aLayout);
      endRow();
    }
  return bytes.Data;
}

std::vector<uint8_t> LazLookingBytes(const TLasFile &aFile) {
  std::vector<uint8_t> bytes = LasBytes(aFile);
  // Byte 104 is the point format in the header LasBytes writes; LASzip marks compressed data by
  // its high bit, so format 3 becomes 0x83. The records behind it stay uncompressed.
  bytes.at(104) |= 0x80;
  return bytes;
}

// Only the signature is real, the rest is zeros. aSize must be at least 8, the length of the
// signature.
std::vector<uint8_t> E57LookingBytes(std::size_t aSize) {
  std::vector<uint8_t> bytes(aSize, 0);
  std::copy_n("ASTM-E57", 8, bytes.begin());
  return bytes;
}

// aData goes into the header's DATA line unchanged and picks the body: "ascii", "binary", and any
// other value the compressed layout.
std::vector<uint8_t> PcdBytes(const TCloud &aCloud, const std::string &aData) {
  const TAttributes &attributes = aCloud.Attributes;
  std::string fields = "FIELDS x y z", sizes = "SIZE 4 4 4", types = "TYPE F F F", counts = "COUNT 1 1 1";
  // A field extends all four header lines together, since PCD matches them by position.
  if (attributes.Intensity) fields += " intensity", sizes += " 4", types += " F", counts += " 1";
  if (attributes.Color) fields += " rgb", sizes += " 4", types += " U", counts += " 1";
  const std::string points = std::to_string(aCloud.Points.size());
  const std::string header = "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n" + fields + "\n" + sizes + "\n" +
                             types + "\n" + counts + "\nWIDTH " + points + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " +
                             points + "\nDATA " + aData + "\n";
  // Packs the channels as 0xRRGGBB, dropping fractions: (255, 128, 0) gives 0xFF8000, or 16744448
  // in the text form.
  const auto packed = [](const TInputPoint &aPoint) {
    return (static_cast<uint32_t>(aPoint.R) << 16) | (static_cast<uint32_t>(aPoint.G) << 8) | static_cast<uint32_t>(aPoint.B);
  };
  for (const TInputPoint &point : aCloud.Points) RequireFloatExact(point);
  TBytes bytes;
  bytes.Text(header);
  if (aData == "ascii") {
    for (const TInputPoint &point : aCloud.Points) {
      std::string line = Shortest(point.X) + " " + Shortest(point.Y) + " " + Shortest(point.Z);
      if (attributes.Intensity) line += " " + Shortest(static_cast<double>(point.I));
      if (attributes.Color) line += " " + std::to_string(packed(point));
      bytes.Text(line + "\n");
    }
    return bytes.Data;
  }
  // binary: point by point; binary_compressed: each field for every point in turn.
  using TField = std::function<void(TBytes &, const TInputPoint &)>;
  // One writer per field, in the order of the FIELDS line. Both binary layouts use the same list
  // and differ only in which loop is the outer one.
  std::vector<TField> columns = {[](TBytes &b, const TInputPoint &q) { b.Put(static_cast<float>(q.X)); },
                                 [](TBytes &b, const TInputPoint &q) { b.Put(static_cast<float>(q.Y)); },
                                 [](TBytes &b, const TInputPoint &q) { b.Put(static_cast<float>(q.Z)); }};
  if (attributes.Intensity) columns.push_back([](TBytes &b, const TInputPoint &q) { b.Put(q.I); });
  if (attributes.Color) columns.push_back([&](TBytes &b, const TInputPoint &q) { b.Put(packed(q)); });
  TBytes body;
  if (aData == "binary") {
    for (const TInputPoint &point : aCloud.Points)
      for (const TField &column : columns) column(body, point);
    bytes.Data.insert(bytes.Data.end(), body.Data.begin(), body.Data.end());
    return bytes.Data;
  }
  for (const TField &column : columns)
    for (const TInputPoint &point : aCloud.Points) column(body, point);
  // LZF can make data that does not compress slightly larger, so the buffer is bigger than the
  // input.
  std::vector<uint8_t> compressed(body.Data.size() * 2 + 64);
  const unsigned size = lzf_compress(body.Data.data(), static_cast<unsigned>(body.Data.size()), compressed.data(),
                                     static_cast<unsigned>(compressed.size()));
  // lzf_compress returns 0 when the output does not fit or the input is empty, so this layout
  // needs at least one point.
  EXPECT_GT(size, 0u);
  // The compressed size comes first, then the uncompressed size, then the data.
  bytes.Put<uint32_t>(size).Put<uint32_t>(static_cast<uint32_t>(body.Data.size()));
  bytes.Data.insert(bytes.Data.end(), compressed.begin(), compressed.begin() + size);
  return bytes.Data;
}

// Only CsvWithNames names its columns. In the other layouts the number of columns tells which
// attributes are there: 3 for none, 4 with intensity, 6 with color, 7 with both.
std::string TextBytes(const TCloud &aCloud, TTextLayout aLayout) {
  const TAttributes &attributes = aCloud.Attributes;
  const std::string separator = aLayout == TTextLayout::CsvWithNames ? "," : " ";
  std::string text;
  if (aLayout == TTextLayout::Pts) text += std::to_string(aCloud.Points.size()) + "\n";
  if (aLayout == TTextLayout::CsvWithNames) {
    text += "X,Y,Z";
    if (attributes.Intensity) text += ",Intensity";
    if (attributes.Color) text += ",Red,Green,Blue";
    text += "\n";
  }
  for (const TInputPoint &point : aCloud.Points) {
    text += Shortest(point.X) + separator + Shortest(point.Y) + separator + Shortest(point.Z);
    if (attributes.Intensity) text += separator + Shortest(point.I);
    if (attributes.Color)
      for (float channel : {point.R, point.G, point.B}) text += separator + Shortest(channel);
    text += "\n";
  }
  return text;
}

// Places points on a grid of aStep around aCentre, repeatably for a given seed. aExtent must be at
// least aStep, because the number of steps is used as a divisor. With extent 10 and step 0.5 there
// are 20 steps, and offsets run from -5 to 4.5.
TCloud MakeCloud(std::size_t aCount, uint32_t aSeed, const double aCentre[3], double aExtent, double aStep,
                 TAttributes aAttributes) {
  std::mt19937 random(aSeed);
  const auto steps = static_cast<uint32_t>(aExtent / aStep);
  TCloud cloud;
  cloud.Attributes = aAttributes;
  for (std::size_t k = 0; k < aCount; ++k) {
    // Repeats the previous point at index 12, 25 and so on, so a comparison also has to count
    // duplicates.
    if (k % 13 == 12) {
      cloud.Points.push_back(cloud.Points.back());
      continue;
    }
    TInputPoint point{};
    double *axes[3] = {&point.X, &point.Y, &point.Z};
    for (int axis = 0; axis < 3; ++axis)
      *axes[axis] = aCentre[axis] + (static_cast<double>(random() % steps) - steps / 2.0) * aStep;
    if (aAttributes.Intensity) point.I = static_cast<float>(random() % 16384) * 0.25f; // exact in float
    if (aAttributes.Color) {
      point.R = static_cast<float>(random() % 256);
      // Plants the extreme values 255 and 0 at regular places, beginning with point 0, instead of
      // leaving them to chance. No number is drawn there, so changing the pattern changes the
      // points after it.
      point.G = static_cast<float>(k % 7 == 0 ? 255 : random() % 256);
      point.B = static_cast<float>(k % 11 == 0 ? 0 : random() % 256);
    }
    cloud.Points.push_back(point);
  }
  return cloud;
}

void WriteBytes(const std::string &aPath, const std::vector<uint8_t> &aBytes) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
  out.close();
  // Checked after close, because a full disk may only show when the buffer is flushed. ASSERT_TRUE
  // leaves just this function; the calling test goes on.
  ASSERT_TRUE(out.good()) << "cannot write " << aPath;
}

void WriteText(const std::string &aPath, const std::string &aText) {
  WriteBytes(aPath, std::vector<uint8_t>(aText.begin(), aText.end()));
}

// Exceptions from the reader pass through to the caller. aInfo may be null; otherwise it is filled
// before the first point is read.
std::vector<TInputPoint> ReadPoints(const std::string &aPath, tlxtool::TInputInfo *aInfo) {
  auto reader = tlxtool::OpenPointReader(aPath);
  if (aInfo) *aInfo = reader->Info();
  std::vector<TInputPoint> points, batch(8192);
  // Only a read of 0 points ends the loop; a batch that is not full does not.
  for (std::size_t got; (got = reader->Read(batch.data(), batch.size())) > 0;)
    points.insert(points.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(got));
  return points;
}

// ------------------------------------------------------------------ comparing

namespace {

// A file that cannot be read gives an empty result, so the callers need only their check of the
// size.
std::vector<uint8_t> ReadIfPresent(const std::string &aPath) {
  try {
    return tlxtest::ReadWholeFile(aPath);
  } catch (const std::exception &) {
    return {};
  }
}

bool IsFinite(const TInputPoint &aPoint) {
  return std::isfinite(aPoint.X) && std::isfinite(aPoint.Y) && std::isfinite(aPoint.Z);
}

// The tolerances of one export format, and how it changes attributes.
struct TExportRules {
  double Position = 0; // 0: the float32 of (coordinate - minimum corner) must be the stored one
  // A lower limit only: attributesMatch allows at least 1e-6 of the expected value, so 0 here
  // demands equality only where the expected intensity is 0.
  double Intensity = 0;
  double Color = 0;
  bool IntensityClamped = false; // LAS: rounded into 0..65535
  // LAS: intensities that do not fit 16-bit integers are first mapped by
  // value x factor + offset.
  double IntensityFactor = 1, IntensityOffset = 0;
};

// The export's rule for LAS intensities: whole numbers from 0 to 65535, or
// values of that range spanning at least 255, are kept; values from 0 to 1
// are scaled by 65535; anything else is mapped linearly onto 0..65535.
void SetLasIntensityMapping(const std::vector<TInputPoint> &aPoints, TExportRules &aRules) {
  // Without points there is no range, and the factor 1 and offset 0 stay in force.
  if (aPoints.empty()) return;
  double low = INFINITY, high = -INFINITY;
  bool whole = true;
  for (const TInputPoint &p : aPoints) {
    low = std::min(low, static_cast<double>(p.I));
    high = std::max(high, static_cast<double>(p.I));
    whole = whole && std::floor(p.I) == p.I;
  }
  // Whole numbers 0 to 100 are kept, and so are 0.5 and 300.25, which span 299.75. Plain 0 and 1
  // are whole too, so they stop here and are not scaled by 65535 below.
  if (low >= 0 && high <= 65535 && (whole || high - low >= 255)) return;
  if (low >= 0 && high <= 1) {
    aRules.IntensityFactor = 65535;
    return;
  }
  // For -10 to 30 the factor is 65535 / 40 = 1638.375 and the offset 16383.75, which sends -10 to
  // 0 and 30 to 65535. If all values are equal, factor and offset are 0 and so is each mapped
  // intensity.
  aRules.IntensityFactor = high > low ? 65535 / (high - low) : 0;
  aRules.IntensityOffset = -low * aRules.IntensityFactor;
}

std::string PointText(const TInputPoint &aPoint) {
  char text[200];
  std::snprintf(text, sizeof(text), "(%.10f, %.10f, %.10f) I %.6g RGB %.4g %.4g %.4g", aPoint.X, aPoint.Y, aPoint.Z,
                aPoint.I, aPoint.R, aPoint.G, aPoint.B);
  return text;
}

// Reads the X scale, at byte 131 of the LAS header. A missing file or one shorter than the
// smallest header gives 0, which the caller's check for a positive scale reports.
double LasScaleOf(const std::string &aPath) {
  const std::vector<uint8_t> bytes = ReadIfPresent(aPath);
  if (bytes.size() < 227) return 0;
  double scale = 0;
  // Copied bytewise because offset 131 is not aligned for a double.
  std::memcpy(&scale, bytes.data() + 131, sizeof(scale));
  return scale;
}

} // namespace

// Ignores points with a non-finite coordinate. If no point is left the corner stays at +infinity,
// and MaxCorner likewise at -infinity.
TCorner MinCorner(const std::vector<TInputPoint> &aPoints) {
  TCorner corner{INFINITY, INFINITY, INFINITY};
  for (const TInputPoint &p : aPoints)
    if (IsFinite(p)) corner = {std::min(corner.X, p.X), std::min(corner.Y, p.Y), std::min(corner.Z, p.Z)};
  return corner;
}

TCorner MaxCorner(const std::vector<TInputPoint> &aPoints) {
  TCorner corner{-INFINITY, -INFINITY, -INFINITY};
  for (const TInputPoint &p : aPoints)
    if (IsFinite(p)) corner = {std::max(corner.X, p.X), std::max(corner.Y, p.Y), std::max(corner.Z, p.Z)};
  return corner;
}

// Drops points with a non-finite coordinate and those exactly at the origin; a zero in only one or
// two coordinates does not matter. The order is kept.
std::vector<TInputPoint> KeptByRule(const std::vector<TInputPoint> &aPoints) {
  std::vector<TInputPoint> kept;
  for (const TInputPoint &p : aPoints)
    if (IsFinite(p) && !(p.X == 0 && p.Y == 0 && p.Z == 0)) kept.push_back(p);
  return kept;
}

const char *ExtensionOf(TExportKind aKind) {
  return aKind == TExportKind::Ply ? "ply" : aKind == TExportKind::Las ? "las"
                                                                       : "xyz";
}

// Compares the export with the input as a multiset. After tolerances are chosen and the file is
// read back, the input is turned into the values the file should hold, and each exported point
// then uses up one of them.
void ExpectExportMatches(const std::string &aExported, TExportKind aKind, const std::vector<TInputPoint> &aInput,
                         TAttributes aAttributes) {
  SCOPED_TRACE(std::string("exported to ") + ExtensionOf(aKind));
  // Taken from the whole input, including points at the origin that KeptByRule removes later.
  const TCorner low = MinCorner(aInput), high = MaxCorner(aInput);
  // An extent of 100 gives a resolution of 2^(6 - 23), about 7.6e-6. If the points coincide or
  // none is finite, the extent is not positive and a tiny fixed value stands in, as ilogb has no
  // usable result for it.
  const double extent = std::max({high.X - low.X, high.Y - low.Y, high.Z - low.Z});
  // The step of float32 at the largest stored coordinate: the precision the
  // file keeps, and so the least an export has to keep.
  const double resolution = extent > 0 ? std::ldexp(1.0, std::ilogb(extent) - 23) : 1e-30;

  TExportRules rules;
  if (aKind == TExportKind::Ply) {
    // Position stays 0, which asks for identical float32 offsets; color may be off by the rounding
    // to a whole number.
    rules.Color = 0.5; // uchar
  } else if (aKind == TExportKind::Las) {
    const double scale = LasScaleOf(aExported);
    EXPECT_GT(scale, 0.0);
    EXPECT_LE(scale, resolution) << "the LAS scale loses float32 precision";
    // Half a scale step for rounding to an integer, plus a few units of double rounding that grow
    // with the coordinates: at 500000 about 4.4e-10.
    rules.Position = scale / 2 + 4 * std::numeric_limits<double>::epsilon() * (std::fabs(low.X) + std::fabs(low.Y) + std::fabs(low.Z) + extent);
    rules.Intensity = 0.5;
    rules.IntensityClamped = true;
    // One 16-bit step is 1/257 of a channel unit, so rounding costs at most half of that; the rest
    // allows for float arithmetic.
    rules.Color = 0.5 / 257 + 1e-4; // 16 bits, x257
  } else {
    rules.Position = resolution / 2;
    rules.Intensity = 0; // %.9g keeps a float
    rules.Color = 1e-3;
  }

  tlxtool::TInputInfo info;
  std::vector<TInputPoint> actual;
  try {
    actual = ReadPoints(aExported, &info);
  } catch (const std::exception &error) {
    ADD_FAILURE() << "cannot read back the export: " << error.what();
    return;
  }
  std::vector<TInputPoint> expected = KeptByRule(aInput);
  // Equal counts, together with using each expected point once, ensure that no input point is
  // missing if every exported one finds a partner.
  ASSERT_EQ(actual.size(), expected.size());
  // The mapping is worked out from the unclamped intensities of the kept points, so it has to come
  // before the clamping below.
  if (rules.IntensityClamped && aAttributes.Intensity) {
    SetLasIntensityMapping(expected, rules);
    for (TInputPoint &p : expected)
      p.I = static_cast<float>(p.I * rules.IntensityFactor + rules.IntensityOffset);
  }

  // A LAS file counts as having intensity only if some stored value is not 0, the rule LasCloud
  // follows too, so values that all round to 0 mean none. For the other formats one point is
  // enough.
  const bool anyIntensity = std::any_of(expected.begin(), expected.end(), [&](const TInputPoint &p) {
    return rules.IntensityClamped ? std::lround(std::clamp(p.I, 0.0f, 65535.0f)) != 0 : true;
  });
  EXPECT_EQ(info.HasIntensity, aAttributes.Intensity && anyIntensity) << info.Format;
  EXPECT_EQ(info.HasColor, aAttributes.Color) << info.Format;

  // What the file should hold: the stored float32 offsets back in the host's frame.
  const auto stored = [](double aValue, double aLow) { return NarrowToFloat(aValue - aLow); };
  // With a minimum of 1000, the coordinate 1000.1 is stored as the float nearest 0.1 and expected
  // back as about 1000.1000000015.
  for (TInputPoint &p : expected) {
    p.X = static_cast<double>(stored(p.X, low.X)) + low.X;
    p.Y = static_cast<double>(stored(p.Y, low.Y)) + low.Y;
    p.Z = static_cast<double>(stored(p.Z, low.Z)) + low.Z;
    if (rules.IntensityClamped) p.I = std::clamp(p.I, 0.0f, 65535.0f);
    // Attributes the input does not have must read back as 0.
    if (!aAttributes.Intensity) p.I = 0;
    if (!aAttributes.Color) p.R = p.G = p.B = 0;
  }
  // The binary search below needs this order. used goes by position in the sorted list, so the
  // list must not be reordered afterwards.
  std::sort(expected.begin(), expected.end(), [](const TInputPoint &a, const TInputPoint &b) { return a.X < b.X; });
  std::vector<bool> used(expected.size(), false);

  const auto attributesMatch = [&](const TInputPoint &a, const TInputPoint &e) {
    // Relative for large values: an expected 2000 allows 0.002 where the format's own tolerance is
    // smaller.
    const double intensityTolerance = std::max(rules.Intensity, 1e-6 * std::fabs(e.I));
    return std::fabs(a.I - e.I) <= intensityTolerance && std::fabs(a.R - e.R) <= rules.Color &&
           std::fabs(a.G - e.G) <= rules.Color && std::fabs(a.B - e.B) <= rules.Color;
  };
  const auto positionDistance = [&](const TInputPoint &a, const TInputPoint &e) -> double {
    // Adding the minimum corner may round in double; subtracting it and narrowing again brings
    // back the stored float for comparison. Infinity stands for "no match" and can never beat
    // bestDistance.
    if (rules.Position == 0) {
      const bool same = stored(a.X, low.X) == stored(e.X, low.X) && stored(a.Y, low.Y) == stored(e.Y, low.Y) &&
                        stored(a.Z, low.Z) == stored(e.Z, low.Z);
      return same ? 0.0 : INFINITY;
    }
    const double d = std::max({std::fabs(a.X - e.X), std::fabs(a.Y - e.Y), std::fabs(a.Z - e.Z)});
    return d <= rules.Position ? d : INFINITY;
  };
  // Position may be 0, which would leave the search no margin for rounding; the window only picks
  // candidates by X, and positionDistance decides.
  const double window = std::max(rules.Position, resolution);
  int failures = 0;
  for (const TInputPoint &a : actual) {
    auto first = std::lower_bound(expected.begin(), expected.end(), a.X - window,
                                  [](const TInputPoint &e, double x) { return e.X < x; });
    std::size_t best = expected.size();
    double bestDistance = INFINITY;
    for (auto it = first; it != expected.end() && it->X <= a.X + window; ++it) {
      const std::size_t index = static_cast<std::size_t>(it - expected.begin());
      // Skipping used points makes each duplicate find a copy of its own.
      if (used[index] || !attributesMatch(a, *it)) continue;
      const double distance = positionDistance(a, *it);
      // Takes the closest candidate, not the first, so that a point is less likely to use up a
      // neighbour's partner. An exact hit cannot be improved, so the search stops there.
      if (distance < bestDistance) bestDistance = distance, best = index;
      if (distance == 0) break;
    }
    if (best == expected.size()) {
      // Five detailed messages at most; the count goes on and is reported at the end.
      if (++failures <= 5) {
        // The nearest input point, whatever its attributes, shows what differs.
        const auto nearest = std::min_element(expected.begin(), expected.end(), [&](const TInputPoint &p, const TInputPoint &q) {
          return std::fabs(p.X - a.X) + std::fabs(p.Y - a.Y) + std::fabs(p.Z - a.Z) <
                 std::fabs(q.X - a.X) + std::fabs(q.Y - a.Y) + std::fabs(q.Z - a.Z);
        });
        ADD_FAILURE() << "exported point " << PointText(a) << " matches no input point; the nearest is "
                      << (nearest == expected.end() ? std::string("none") : PointText(*nearest));
      }
      continue;
    }
    used[best] = true;
  }
  EXPECT_EQ(failures, 0) << "of " << actual.size() << " exported points";
}

// ------------------------------------------------------------------ PNG

std::optional<TPngSize> PngSize(const std::string &aPath) {
  const std::vector<uint8_t> bytes = ReadIfPresent(aPath);
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 33 bytes are the signature (8) and the whole IHDR chunk: length 4, type 4, data 13, checksum
  // 4. Neither the checksum nor the image data is checked.
  if (bytes.size() < 33 || std::memcmp(bytes.data(), kSignature, 8) != 0 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    ADD_FAILURE() << aPath << " is not a PNG file (" << bytes.size() << " bytes)";
    return std::nullopt;
  }
  // PNG numbers are big-endian: 00 00 04 00 is 1024. Width is at byte 16 and height at 20,
  // directly after the chunk type.
  const auto big = [&](std::size_t aAt) {
    return (uint32_t{bytes[aAt]} << 24) | (uint32_t{bytes[aAt + 1]} << 16) | (uint32_t{bytes[aAt + 2]} << 8) | bytes[aAt + 3];
  };
  return TPngSize{big(16), big(20)};
}

bool HasSuffix(const std::string &aText, const std::string &aSuffix) {
  // The length test must come first, or the subtraction would wrap around for a text shorter than
  // the suffix.
  return aText.size() >= aSuffix.size() && aText.compare(aText.size() - aSuffix.size(), aSuffix.size(), aSuffix) == 0;
}

bool Contains(const std::string &aText, const std::string &aPart) { return aText.find(aPart) != std::string::npos; }

} // namespace tooltest
