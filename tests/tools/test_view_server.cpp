// The server of `tlx view` without a browser: the token, the description, record
// ranges against the reader, malformed and out-of-range requests, many clients
// at once, the file changing under it, damaged files, and the command itself.
#include "test_tool_support.h"

#include <httplib.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <numeric>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "TlxFacts.h"
#include "TlxFile.h"
#include "TlxFileReader.h"
#include "ViewServer.h"

namespace tooltest {
namespace {

using tlxtest::TTempDir;
using tlxtool::TViewServer;
using tlxtool::TViewSettings;

// A server on its own thread for one test; the failures it reports are kept.
class TRunningServer {
public:
  explicit TRunningServer(const std::string &aFile, TViewSettings aSettings = {})
      : TRunningServer(std::vector<std::string>{aFile}, std::move(aSettings)) {}
  explicit TRunningServer(const std::vector<std::string> &aFiles, TViewSettings aSettings = {})
      : TRunningServer(tlxtool::FilesAndCatalogs(aFiles), std::move(aSettings)) {}
  // The string constructors above end here: FilesAndCatalogs turns paths into sources first. Both
  // report callbacks capture this and replace those the caller set in aSettings, so the object
  // must stay where it is; its mutex already makes it neither copyable nor movable. The callbacks
  // take FMutex because the server may call them from its own threads.
  explicit TRunningServer(const std::vector<tlxtool::TViewSource> &aFiles, TViewSettings aSettings = {}) {
    aSettings.ReportFailure = [this](const std::string &aLine) {
      std::lock_guard lock(FMutex);
      FReported.push_back(aLine);
    };
    aSettings.ReportDamage = [this](const std::string &aLine) {
      std::lock_guard lock(FMutex);
      FDamage.push_back(aLine);
    };
    FServer = std::make_unique<TViewServer>(aFiles, aSettings);
    // Port 0 lets the system choose a free port, and Bind returns the one it got, so servers in
    // several tests or processes do not collide. The thread starts after Bind: when Bind throws,
    // no thread is left to join.
    FPort = FServer->Bind(0);
    FThread = std::thread([this] {
      FServed = FServer->Serve();
      // FDone is set under the mutex, together with the notification, so a waiter in the
      // destructor or in StopWithin either sees it true or is woken by it.
      std::lock_guard lock(FMutex);
      FDone = true;
      FFinished.notify_all();
    });
  }
  ~TRunningServer() {
    // Stop() has no effect until Serve() listens, so it is repeated until Serve() returns.
    std::unique_lock lock(FMutex);
    // When StopWithin has already seen the end, FDone is true and the loop is skipped. Otherwise
    // each wait gives the mutex up for at most 20 ms, which lets the report callbacks and the
    // final FDone through between two calls of Stop().
    while (!FDone) {
      FServer->Stop();
      FFinished.wait_for(lock, 20ms);
    }
    lock.unlock();
    FThread.join();
  }

  // Each call makes a new client, so each Get() below opens a connection of its own. The tests
  // that count waiting connections rely on this. The read timeout of 30 s turns a server that does
  // not answer into a failed result instead of a hanging test.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", FPort);
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    return client;
  }
  httplib::Result Get(const std::string &aPath, const httplib::Headers &aHeaders = {}) const {
    return Client().Get(aPath.c_str(), aHeaders);
  }
  // aPath under this run's token.
  httplib::Result GetOwn(const std::string &aPath, const httplib::Headers &aHeaders = {}) const {
    // aPath has to begin with a slash: "/api/file" becomes "/" + token + "/api/file". The plain
    // Get() above adds nothing, so tests use it for addresses with a wrong token or none.
    return Get("/" + FServer->Token() + aPath, aHeaders);
  }
  // Asks the server to stop; true when Serve() returned within aTimeout.
  bool StopWithin(std::chrono::milliseconds aTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + aTimeout;
    std::unique_lock lock(FMutex);
    // Stop() is repeated for the same reason as in the destructor. FDone is read under the lock,
    // so a true result means that Serve() has returned and not just that a stop was asked for.
    while (!FDone && std::chrono::steady_clock::now() < deadline) {
      FServer->Stop();
      FFinished.wait_for(lock, 20ms);
    }
    return FDone;
  }
  // Waits until aHolds(counts) or aTimeout passes; true when it held.
  bool WaitForConnections(const std::function<bool(const tlxtool::TConnectionCounts &)> &aHolds,
                          std::chrono::milliseconds aTimeout) const {
    const auto deadline = std::chrono::steady_clock::now() + aTimeout;
    // The condition is checked before the deadline, so it is tried at least once even with a
    // timeout of zero. Polling is needed because the counts change on the server's side some time
    // after a client has sent or closed something.
    while (!aHolds(FServer->Connections())) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // A copy is returned under the lock, because the server may add a line while the test is still
  // reading the list. Two calls can therefore give lists of different length.
  std::vector<std::string> Reported() const {
    std::lock_guard lock(FMutex);
    return FReported;
  }
  std::vector<std::string> Damage() const {
    std::lock_guard lock(FMutex);
    return FDamage;
  }
  TViewServer &Server() { return *FServer; }
  int Port() const { return FPort; }

private:
  std::unique_ptr<TViewServer> FServer;
  int FPort = -1;
  std::thread FThread;
  // Guards FDone, FReported and FDamage. It is mutable so that the const getters can lock it.
  mutable std::mutex FMutex;
  std::condition_variable FFinished;
  bool FDone = false, FServed = false;
  std::vector<std::string> FReported, FDamage;
};

// A result without a response (refused connection, timeout, connection cut) becomes -1, which no
// HTTP status equals. Comparing with an expected status then fails cleanly instead of
// dereferencing an empty result.
int StatusOf(const httplib::Result &aResult) { return aResult ? aResult->status : -1; }

// A client that speaks to the server byte by byte, or not at all.
class TRawClient {
public:
  // SOCK_CLOEXEC keeps the socket out of programs that the test process starts; an inherited copy
  // would hold the connection open after Close(). When socket() fails, FFd is -1 and the connect
  // is not tried, so Connected() is false.
  explicit TRawClient(int aPort) : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(aPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FConnected = FFd >= 0 && ::connect(FFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
  }
  ~TRawClient() { Close(); }
  TRawClient(const TRawClient &) = delete;
  TRawClient &operator=(const TRawClient &) = delete;

  bool Connected() const { return FConnected; }
  bool Send(const std::string &aText) const {
    // MSG_NOSIGNAL makes a write to a connection the server has closed return an error instead of
    // raising SIGPIPE, which would end the test process. A partial write counts as failure. An
    // empty text sends nothing and gives true, which the tests with silent clients use.
    return ::send(FFd, aText.data(), aText.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(aText.size());
  }
  // Everything the server sends until it closes the connection; nullopt when it
  // is still open after aTimeout.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds aTimeout) const {
    const auto deadline = std::chrono::steady_clock::now() + aTimeout;
    std::string received;
    char chunk[4096];
    for (;;) {
      // The time left is computed anew on each pass, so aTimeout bounds the whole read and not
      // each chunk. A server that keeps sending without closing also ends in nullopt, and what was
      // received until then is dropped.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd watched{FFd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      const ssize_t got = ::recv(FFd, chunk, sizeof(chunk), 0);
      // A reset counts as an end just like an orderly close. It has to: a server that closes a
      // socket with unread bytes in it sends a reset, as can happen to clients that sent part of a
      // request.
      if (got <= 0) return received; // closed (or reset)
      received.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // Open, with nothing from the server waiting to be read.
  bool OpenAndQuiet() const {
    pollfd watched{FFd, POLLIN, 0};
    // With a timeout of 0 poll only looks. Waiting data, an orderly close and a reset all make it
    // return 1, so 0 means both that the connection stands and that the server has said nothing.
    return ::poll(&watched, 1, 0) == 0;
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    // Setting FFd to -1 makes a second Close() harmless, which matters because the destructor
    // calls it too. Without it, a descriptor number reused in the meantime could be closed by
    // mistake.
    FFd = -1;
  }

private:
  int FFd;
  bool FConnected = false;
};

class ViewServer : public testing::Test {
protected:
  // The demo cloud is made once for all tests of the fixture that run in this process. They share
  // the file, so a test that changes bytes works on a copy in its own TTempDir; writing to Demo()
  // itself would alter the input of the tests that follow.
  static void SetUpTestSuite() {
    Files = new TTempDir();
    const TToolResult result = RunTool({"demo", Files->Path(), "--points", "200000", "--quiet"});
    ASSERT_EQ(result.ExitCode, 0) << result.Describe();
  }
  static void TearDownTestSuite() {
    // The folder is held by a plain pointer so that its life ends here and not among the static
    // objects at program exit.
    delete Files;
    Files = nullptr;
  }
  static std::string Demo() { return Files->File("demo.tlx"); }
  // Another name of the demo file.
  static std::string LinkToDemo() {
    const std::string link = Files->File("link.tlx");
    std::error_code ignored;
    // The link is made on first use and kept for later calls. The overload with an error code is
    // used because a missing path is the normal case here and must not throw.
    if (!std::filesystem::is_symlink(link, ignored)) std::filesystem::create_symlink(Demo(), link);
    return link;
  }

  static TTempDir *Files;
};
TTempDir *ViewServer::Files = nullptr;

TEST_F(ViewServer, EveryAddressWithoutThisRunsTokenIsForbidden) {
  TRunningServer server(Demo());
  const std::string token = server.Server().Token();
  std::string upper = token, other = token;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Changes exactly one digit and keeps the token's length and alphabet: a '0' becomes '1',
  // anything else becomes '0'. The request can then be refused only for its value, not for its
  // form.
  other[5] = other[5] == '0' ? '1' : '0';
  // Among these are a token one character short (31), one character long (33), with a character in
  // front, given as a query parameter, and reached through "..". The last path carries terminal
  // escape sequences and 400 more characters, for the checks of the report lines below.
  const std::vector<std::string> forbidden = {
      "/",
      "/api/file",
      "/api/records?block=0&from=0&to=1",
      "/" + token,
      "/" + other + "/api/file",
      "/" + token.substr(0, 31) + "/api/file",
      "/" + token + "0/api/file",
      "/x" + token + "/api/file",
      "/api/file?token=" + token,
      "/../" + token + "/api/file",
      "/\x1b]0;title\x07\x1b[2J" + std::string(400, 'x'),
  };
  // A token made of digits alone has no upper-case form of its own. The request would then be a
  // valid one, so the case is left out.
  if (upper != token) {
    const std::string withUpper = "/" + upper + "/api/file";
    EXPECT_EQ(StatusOf(server.Get(withUpper)), 403) << withUpper;
  }
  for (const std::string &path : forbidden) EXPECT_EQ(StatusOf(server.Get(path)), 403) << path;
  EXPECT_EQ(StatusOf(server.GetOwn("/api/file")), 200);
  EXPECT_EQ(StatusOf(server.GetOwn("/")), 200);
  // A token is 128 random bits in hex, new for every run.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  TRunningServer second(Demo());
  EXPECT_NE(second.Server().Token(), token);
  EXPECT_EQ(StatusOf(second.Get("/" + token + "/api/file")), 403);
  // Failures are reported without the token, and without what a terminal would obey.
  for (const std::string &line : server.Reported()) {
    EXPECT_FALSE(Contains(line, token)) << line;
    // Bytes below 0x20 include ESC and BEL, the ones the hostile path above contains. The cast
    // matters: where char is signed, bytes from 0x80 up would compare as negative and look like
    // control characters.
    EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) << line;
    EXPECT_LT(line.size(), 300u) << line;
  }
  // At least, not exactly: the request with the upper-case token, when it was made, adds one to
  // the count.
  EXPECT_GE(server.Server().FailedRequests(), forbidden.size());
}

TEST_F(ViewServer, DescribesTheFileAsTheReaderSeesIt) {
  TRunningServer server(Demo());
  const httplib::Result result = server.GetOwn("/api/file");
  ASSERT_EQ(StatusOf(result), 200);
  const TJson json = ParseJson(result->body);
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(Demo());
  EXPECT_EQ(json["file"].Text, "demo.tlx");
  EXPECT_EQ(json["points"].Number, static_cast<double>(reader.Header().TotalPointsCount));
  EXPECT_EQ(json["cloud_type"].Number, reader.CloudType());
  EXPECT_EQ(json["record_size"].Number, reader.RecordSize());
  const TVertexPosD t = reader.Header().TranslateOrgVec3;
  // TranslateOrgVec3 is what was added to the input's coordinates to get the stored ones, so its
  // negative is the minimum corner. A cloud whose smallest X is 600000 has a translation of
  // -600000 and a min of 600000. The maximum is stored in the shifted frame and needs the
  // translation taken off again.
  EXPECT_EQ(json["min"].Items.at(0).Number, -t.X);
  EXPECT_EQ(json["max"].Items.at(2).Number, reader.Header().MaxPointVaro.Z - t.Z);
  ASSERT_EQ(json["blocks"].Items.size(), reader.Toc().size());
  for (std::size_t k = 0; k < reader.Toc().size(); ++k) {
    const auto &block = json["blocks"].Items[k].Items;
    // A block is described by eight numbers in a fixed order. Index 0 is the point count, 1 the
    // start in X and 4 the size in X. The places are compared with a tolerance of 1e-3 and the
    // count exactly, since it has no fraction to lose.
    ASSERT_EQ(block.size(), 8u);
    EXPECT_EQ(block[0].Number, reader.Toc()[k].PointCount);
    EXPECT_NEAR(block[1].Number, reader.Toc()[k].StartPos.X, 1e-3);
    EXPECT_NEAR(block[4].Number, reader.Toc()[k].DimX, 1e-3);
  }
  EXPECT_EQ(json["max_records_per_request"].Number, TViewServer::kMaxRecordsPerRequest);
}

// Several files: one scene whose origin lies amid them, each file's stored frame
// placed by its offset from it, records asked for by the file's number.
TEST_F(ViewServer, SeveralFilesAreOneSceneAndServedByNumber) {
  TTempDir dir;
  const std::string far = dir.File("far.csv"), farTlx = dir.File("far.tlx");
  // Three points whose box runs from (600000, 4800000, 100) to (600010, 4800020, 130). They are
  // far enough from the origin to show whether each file keeps its own frame, and the total point
  // count below is the demo's plus 3.
  WriteText(far, "x,y,z\n600000,4800000,100\n600010,4800020,130\n600004,4800002,101\n");
  ASSERT_EQ(RunTool({"convert", far, "-o", farTlx, "--quiet"}).ExitCode, 0);
  TRunningServer server({Demo(), farTlx});
  const httplib::Result result = server.GetOwn("/api/scene");
  ASSERT_EQ(StatusOf(result), 200);
  const TJson scene = ParseJson(result->body);
  ASSERT_EQ(scene["files"].Items.size(), 2u);
  const tlx::TTlxFileReader readers[2] = {tlx::TTlxFileReader::Open(Demo()), tlx::TTlxFileReader::Open(farTlx)};
  double low[3], high[3];
  for (int axis = 0; axis < 3; ++axis) {
    // Starting from +infinity and -infinity lets the first file's box replace both values whatever
    // its coordinates are.
    low[axis] = std::numeric_limits<double>::infinity();
    high[axis] = -low[axis];
  }
  for (int f = 0; f < 2; ++f) {
    const TJson &file = scene["files"].Items[f];
    EXPECT_EQ(file["index"].Number, f);
    EXPECT_EQ(file["points"].Number, static_cast<double>(readers[f].Header().TotalPointsCount));
    for (int axis = 0; axis < 3; ++axis) {
      const double min = file["min"].Items.at(axis).Number, max = file["max"].Items.at(axis).Number;
      low[axis] = std::min(low[axis], min);
      high[axis] = std::max(high[axis], max);
      EXPECT_EQ(file["offset"].Items.at(axis).Number, file["origin"].Items.at(axis).Number - scene["origin"].Items.at(axis).Number);
    }
  }
  // The scene's origin is the middle of the box around all files, rounded to whole units on each
  // axis. A joint box from 0 to 600010 would give 300005. Each file's offset, checked above, is
  // its own origin minus this one.
  for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(scene["origin"].Items.at(axis).Number, std::round((low[axis] + high[axis]) / 2));
  EXPECT_EQ(scene["points"].Number, static_cast<double>(readers[0].Header().TotalPointsCount + 3));
  const httplib::Result records = server.GetOwn("/api/records?file=1&block=0&from=0&to=1");
  ASSERT_EQ(StatusOf(records), 200);
  const std::vector<uint8_t> block = readers[1].ReadBlockBytes(0);
  EXPECT_TRUE(records->body == std::string(block.begin(), block.begin() + readers[1].RecordSize()));
  const httplib::Result second = server.GetOwn("/api/file?file=1");
  ASSERT_EQ(StatusOf(second), 200);
  EXPECT_EQ(ParseJson(second->body)["file"].Text, "far.tlx");
  // Without a file parameter the server answers for file 0. Numbers run from 0, so file=2 below is
  // one past the last of two files.
  EXPECT_EQ(ParseJson(server.GetOwn("/api/file")->body)["file"].Text, "demo.tlx");
  EXPECT_EQ(StatusOf(server.GetOwn("/api/file?file=2")), 400);
}

// Records that break the rule of every block are served as stored, marked with
// the first fault; the terminal hears of each damaged block once.
TEST_F(ViewServer, DamagedRecordsAreMarkedAndReportedOncePerBlock) {
  TTempDir dir;
  const std::string file = dir.File("damaged.tlx");
  std::filesystem::copy_file(Demo(), file);
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(file);
  const TTlxTocEntry &entry = reader.Toc()[0];
  // Record 5 of block 0 moved inside the cloud's box but out of its block's.
  const TVertexPosD extent = reader.Header().MaxPointVaro;
  // Picks an X at the other end of the cloud: with an extent of 100, a block starting at 10 gets
  // 99 and one starting at 60 gets 1. Y and Z are put in the middle of the block's box, so X is
  // the one coordinate at fault and the message can be predicted.
  const float inside[3] = {static_cast<float>(entry.StartPos.X < extent.X / 2 ? extent.X * 0.99 : extent.X * 0.01),
                           static_cast<float>(entry.StartPos.Y + entry.DimY / 2), static_cast<float>(entry.StartPos.Z + entry.DimZ / 2)};
  std::vector<uint8_t> bytes = tlxtest::ReadWholeFile(file);
  // A record begins with its position as three float32 values, so these 12 bytes replace the
  // position and leave the rest of the record as it was. SeekPos counts from the start of the
  // file.
  std::memcpy(bytes.data() + entry.SeekPos + 5 * reader.RecordSize(), inside, sizeof(inside));
  WriteBytes(file, bytes);
  TRunningServer server(file);
  // The second round shows that the mark is sent again with every answer, while the list of damage
  // checked at the end still has a single line.
  for (int round = 0; round < 2; ++round) {
    const httplib::Result damaged = server.GetOwn("/api/records?block=0&from=0&to=10");
    ASSERT_EQ(StatusOf(damaged), 200);
    EXPECT_TRUE(Contains(damaged->get_header_value("X-Tlx-Damaged"), "block 0 point 5: X = ")) << damaged->get_header_value("X-Tlx-Damaged");
    EXPECT_TRUE(damaged->body == std::string(bytes.begin() + entry.SeekPos, bytes.begin() + entry.SeekPos + 10 * reader.RecordSize()));
  }
  // The range starts just behind the damaged record 5. The mark concerns the records asked for and
  // not the block as a whole, so this answer has none.
  const httplib::Result sound = server.GetOwn("/api/records?block=0&from=6&to=10");
  ASSERT_EQ(StatusOf(sound), 200);
  EXPECT_FALSE(sound->has_header("X-Tlx-Damaged"));
  ASSERT_EQ(server.Damage().size(), 1u);
  EXPECT_TRUE(Contains(server.Damage()[0], "damaged.tlx: block 0 point 5: X = ")) << server.Damage()[0];
  EXPECT_TRUE(Contains(server.Damage()[0], "lies outside the block's box")) << server.Damage()[0];
  // Damaged data in a request that was served is told through ReportDamage. It is no failed
  // request, so the other list stays empty.
  EXPECT_TRUE(server.Reported().empty());
}

// httplib would compress text and JSON for every request that accepts it; its
// brotli took 0.6 s for the page's script. Everything goes out as it is.
TEST_F(ViewServer, ThePageAndTheDescriptionsAreSentAsTheyAre) {
  TTempDir web;
  WriteText(web.File("index.html"), "<!doctype html><title>page</title>" + std::string(5000, ' ') + "\n");
  WriteText(web.File("app.js"), "const page = 1;" + std::string(20000, ';') + "\n");
  WriteText(web.File("worker.js"), "const worker = 1;" + std::string(20000, ';') + "\n");
  TViewSettings settings;
  settings.WebFolder = web.Path();
  TRunningServer server(Demo(), settings);
  // The client offers three encodings, so a missing Content-Encoding below is the server's choice
  // and not due to a client that accepts none.
  const httplib::Headers compressing = {{"Accept-Encoding", "gzip, deflate, br"}};
  for (const char *name : {"/app.js", "/worker.js", "/"}) {
    const httplib::Result result = server.GetOwn(name, compressing);
    ASSERT_EQ(StatusOf(result), 200) << name;
    EXPECT_FALSE(result->has_header("Content-Encoding")) << name;
    // "/" stands for index.html. For the other names, name + 1 skips the leading slash to get the
    // name in the web folder.
    const std::vector<uint8_t> expected = tlxtest::ReadWholeFile(web.File(std::string(name) == "/" ? "index.html" : name + 1));
    EXPECT_TRUE(result->body == std::string(expected.begin(), expected.end())) << name;
  }
  for (const char *name : {"/api/scene", "/api/file"}) {
    const httplib::Result result = server.GetOwn(name, compressing);
    ASSERT_EQ(StatusOf(result), 200) << name;
    EXPECT_FALSE(result->has_header("Content-Encoding")) << name;
    EXPECT_NO_THROW(ParseJson(result->body)) << name;
  }
  const httplib::Result ping = server.GetOwn("/api/ping");
  ASSERT_EQ(StatusOf(ping), 200);
  EXPECT_EQ(ping->body, "ok\n");
}

// A name as long as a folder allows, of characters JSON must escape, is given
// whole, and the description stays valid JSON.
TEST_F(ViewServer, TheLongestNameOfEscapedCharactersIsDescribedWhole) {
  TTempDir dir;
  // The name has 250 characters: 200 quotes, 46 backslashes and the extension. JSON writes each of
  // the first 246 as two characters, so the escaped name takes 496 and any fixed room sized for
  // the plain name would cut it.
  const std::string name = std::string(200, '"') + std::string(46, '\\') + ".tlx";
  const std::string file = dir.File(name);
  std::filesystem::copy_file(Demo(), file);
  TRunningServer server(file);
  const httplib::Result result = server.GetOwn("/api/file");
  ASSERT_EQ(StatusOf(result), 200);
  TJson json;
  ASSERT_NO_THROW(json = ParseJson(result->body)) << result->body;
  EXPECT_EQ(json["file"].Text, name);
  EXPECT_EQ(json["blocks"].Items.size(), tlx::TTlxFileReader::Open(file).Toc().size());
}

// A port another server listens on is refused, not shared: a shared port
// would hand some of the page's requests to the other server.
TEST_F(ViewServer, APortInUseIsRefused) {
  TRunningServer first(Demo());
  // This server is constructed but never served. The constructor takes the file without touching a
  // port, so the conflict shows up in Bind, which has to throw instead of returning a port.
  TViewServer second({Demo()}, TViewSettings{});
  try {
    second.Bind(first.Port());
    ADD_FAILURE() << "a second server listens on port " << first.Port();
  } catch (const std::runtime_error &error) {
    EXPECT_TRUE(Contains(error.what(), "cannot listen on 127.0.0.1:" + std::to_string(first.Port()))) << error.what();
    EXPECT_TRUE(Contains(error.what(), "choose another --port")) << error.what();
  }
  EXPECT_EQ(StatusOf(first.GetOwn("/api/file")), 200);
}

TEST_F(ViewServer, RecordRangesAreTheStoredBytes) {
  TRunningServer server(Demo());
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(Demo());
  const std::size_t last = reader.Toc().size() - 1;
  const uint32_t points = reader.Toc()[last].PointCount;
  // With more than two points the range from points / 2 to points is a real part of the block:
  // neither empty nor the whole of it.
  ASSERT_GT(points, 2u);
  struct TCase {
    std::size_t Block;
    uint32_t From, To;
  };
  // The end of a range is exclusive. The cases are the first record, a longer run from the start,
  // the very last record, the second half of the last block, and that block from its start up to
  // the limit of one request.
  const TCase cases[] = {{0, 0, 1}, {0, 0, 1000}, {last, points - 1, points}, {last, points / 2, points}, {last, 0, std::min(points, TViewServer::kMaxRecordsPerRequest)}};
  for (const TCase &c : cases) {
    const std::string path = "/api/records?block=" + std::to_string(c.Block) + "&from=" + std::to_string(c.From) +
                             "&to=" + std::to_string(c.To);
    const httplib::Result result = server.GetOwn(path);
    ASSERT_EQ(StatusOf(result), 200) << path;
    const std::vector<uint8_t> block = reader.ReadBlockBytes(c.Block);
    // Record numbers become byte positions by multiplying with the record size, so {0, 1000}
    // stands for the bytes from 0 up to 1000 times RecordSize(). Comparing bytes shows that the
    // server does not convert records on the way.
    const std::string expected(block.begin() + c.From * reader.RecordSize(), block.begin() + c.To * reader.RecordSize());
    EXPECT_TRUE(result->body == expected) << path << ": " << result->body.size() << " bytes, " << expected.size()
                                          << " expected";
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/octet-stream");
  }
  EXPECT_TRUE(server.Reported().empty());
}

TEST_F(ViewServer, MalformedAndOutOfRangeRequestsGet400) {
  TRunningServer server(Demo());
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(Demo());
  const std::string blocks = std::to_string(reader.Toc().size());
  // Below, a "1" is appended to this text rather than added to the number: 5000 becomes 50001. The
  // result lies beyond the block whatever its size is.
  const std::string points = std::to_string(reader.Toc()[0].PointCount);
  const std::string tooMany = std::to_string(TViewServer::kMaxRecordsPerRequest + 1);
  const std::vector<std::string> queries = {
      "",                                  // nothing
      "block=0&from=0",                    // no end
      "block=0&to=5",                      // no start
      "from=0&to=5",                       // no block
      "block=" + blocks + "&from=0&to=1",  // one past the last block
      "block=-1&from=0&to=1",              // negative
      "block=abc&from=0&to=1",             // not a number
      "block=1e0&from=0&to=1",             // not a whole decimal number
      "block=0x0&from=0&to=1",             //
      "block=%200&from=0&to=1",            // a space before the digits
      "block=+0&from=0&to=1",              //
      "block=&from=0&to=1",                // empty
      "block=0&block=1&from=0&to=1",       // given twice
      "block=0&from=5&to=5",               // empty range
      "block=0&from=6&to=5",               // reversed
      "block=0&from=0&to=" + points + "1", // beyond the block
      "block=0&from=" + points + "&to=" + points + "1",
      "block=99999999999999999999&from=0&to=1", // does not fit 64 bits
      "block=0&from=0&to=18446744073709551616", //
      "block=0&from=0&to=" + tooMany,           // more records than one request may ask for
      "file=1&block=0&from=0&to=1",             // one file only
      "file=-1&block=0&from=0&to=1",            //
      "file=&block=0&from=0&to=1",              //
      "file=0&file=1&block=0&from=0&to=1",      // given twice
  };
  for (const std::string &query : queries) {
    const httplib::Result result = server.GetOwn("/api/records?" + query);
    EXPECT_EQ(StatusOf(result), 400) << query;
  }
  // One line is reported for each refused request, neither more nor fewer. The check stands before
  // the 404 requests below, which would add to the list.
  EXPECT_EQ(server.Reported().size(), queries.size());
  for (const std::string &line : server.Reported()) EXPECT_TRUE(Contains(line, "-> 400 ")) << line;
  // Routes that do not exist and other methods are refused, and the server goes on.
  EXPECT_EQ(StatusOf(server.GetOwn("/api/other")), 404);
  // The path is not simplified to /api/file: the ".." part makes it a route that does not exist.
  EXPECT_EQ(StatusOf(server.GetOwn("/index.html/../api/file")), 404);
  EXPECT_EQ(StatusOf(server.Client().Post(("/" + server.Server().Token() + "/api/file").c_str(), "x", "text/plain")), 404);
  EXPECT_EQ(StatusOf(server.GetOwn("/api/records?block=0&from=0&to=1")), 200);
  EXPECT_EQ(StatusOf(server.GetOwn("/api/records?file=0&block=0&from=0&to=1")), 200);
}

TEST_F(ViewServer, ManyClientsAtOnceAreAnsweredOrRefusedAndTheServerLives) {
  TViewSettings settings;
  // Two workers and room for four requests against 48 clients. How many get 503 depends on timing,
  // so the test accepts either status for each client and asks only for at least one full answer.
  settings.Connections.Workers = 2;
  settings.Connections.MaxRequests = 4;
  TRunningServer server(Demo(), settings);
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(Demo());
  const uint32_t count = std::min(reader.Toc()[0].PointCount, TViewServer::kMaxRecordsPerRequest);
  const std::size_t bytes = static_cast<std::size_t>(count) * reader.RecordSize();
  constexpr int kClients = 48;
  // Both vectors have their full size before the threads start, and each thread writes only to its
  // own index. That is why no lock is needed, and the results are read after all threads have been
  // joined.
  std::vector<int> statuses(kClients, -1);
  std::vector<std::size_t> sizes(kClients, 0);
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k)
    clients.emplace_back([&, k] {
      const httplib::Result result = server.GetOwn("/api/records?block=0&from=0&to=" + std::to_string(count));
      statuses[k] = StatusOf(result);
      sizes[k] = result ? result->body.size() : 0;
    });
  for (std::thread &client : clients) client.join();
  int answered = 0;
  for (int k = 0; k < kClients; ++k) {
    EXPECT_TRUE(statuses[k] == 200 || statuses[k] == 503) << "client " << k << ": " << statuses[k];
    if (statuses[k] == 200) {
      ++answered;
      // An answer given under load has to be whole: a 200 with a shortened body would be worse for
      // the page than a 503, after which it can ask again.
      EXPECT_EQ(sizes[k], bytes) << "client " << k;
    }
  }
  EXPECT_GT(answered, 0);
  for (const std::string &line : server.Reported()) EXPECT_TRUE(Contains(line, "-> 503 ")) << line;
  // Alive and serving in full afterwards.
  const httplib::Result after = server.GetOwn("/api/records?block=0&from=0&to=" + std::to_string(count));
  ASSERT_EQ(StatusOf(after), 200);
  EXPECT_EQ(after->body.size(), bytes);
}

// Clients that connect and then send nothing, or only part of a request, hold
// no worker: a request behind a hundred of them is answered at once, and they
// are still held (not dropped to make room).
TEST_F(ViewServer, IdleAndSlowConnectionsDoNotHoldUpOtherRequests) {
  TViewSettings settings;
  settings.Connections.HeadTimeout = 120s; // they stay for the whole test
  TRunningServer server(Demo(), settings);
  const std::string token = server.Server().Token();
  // The four states are a silent client, a complete request line, a header line cut short, and a
  // single letter. They are dealt out in turn by k % 4, which makes 25 connections of each.
  const std::string partial[] = {"", "GET /" + token + "/api/file HTTP/1.1\r\n",
                                 "GET /" + token + "/api/file HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: *", "G"};
  std::vector<std::unique_ptr<TRawClient>> held;
  for (int k = 0; k < 100; ++k) {
    held.push_back(std::make_unique<TRawClient>(server.Port()));
    ASSERT_TRUE(held.back()->Connected()) << "connection " << k;
    ASSERT_TRUE(held.back()->Send(partial[k % std::size(partial)])) << "connection " << k;
  }
  // Accepted in order, so the request below comes after all of them. Before
  // the fix it waited for them in turn, 8 at a time, seconds each.
  httplib::Client client = server.Client();
  // Far below the 120 s that the held connections are allowed. If the request had to wait until
  // they time out, it would fail here and not just be slow.
  client.set_read_timeout(20);
  const httplib::Result result = client.Get(("/" + token + "/api/file").c_str());
  ASSERT_EQ(StatusOf(result), 200);
  EXPECT_EQ(ParseJson(result->body)["file"].Text, "demo.tlx");
  // Exactly 100: none of the held connections was given up, and the connection of the request just
  // answered no longer counts as waiting.
  EXPECT_EQ(server.Server().Connections().Waiting, 100);
  for (std::size_t k = 0; k < held.size(); ++k) EXPECT_TRUE(held[k]->OpenAndQuiet()) << "connection " << k;
  EXPECT_TRUE(server.Reported().empty());
}

// A client gets a few seconds for its request: one that sent part of it is
// told 408 and closed, one that sent nothing is closed, and both are gone.
TEST_F(ViewServer, ARequestThatDoesNotArriveInTimeIsCutOff) {
  TViewSettings settings;
  settings.Connections.HeadTimeout = 300ms;
  TRunningServer server(Demo(), settings);
  struct TCase {
    const char *Name;
    std::string Sent;
    const char *Answer; // the start of what the server sends before closing
  };
  const TCase cases[] = {
      {"nothing", "", ""},
      {"a request line", "GET /" + server.Server().Token() + "/api/file HTTP/1.1\r\n", "HTTP/1.1 408 "},
      {"a header cut short", "GET /x HTTP/1.1\r\nHost: 127.0", "HTTP/1.1 408 "},
  };
  std::vector<std::unique_ptr<TRawClient>> clients;
  for (const TCase &c : cases) {
    clients.push_back(std::make_unique<TRawClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Connected() && clients.back()->Send(c.Sent)) << c.Name;
  }
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    // ReadToEnd returns a value only once the server has closed, so this waits out the 300 ms
    // limit. The 30 s are a margin for a loaded machine and not the expected time.
    const std::optional<std::string> answer = clients[k]->ReadToEnd(30s);
    ASSERT_TRUE(answer.has_value()) << cases[k].Name << ": still open";
    EXPECT_EQ(answer->substr(0, std::strlen(cases[k].Answer)), cases[k].Answer) << cases[k].Name << ": " << *answer;
  }
  ASSERT_TRUE(server.WaitForConnections([](const auto &aCounts) { return aCounts.Waiting == 0; }, 30s));
  const std::vector<std::string> reported = server.Reported();
  // Two lines for three clients: the connection that sent nothing is closed without a report,
  // since no request had begun on it.
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_TRUE(Contains(reported[0], "-> 408 ") && !Contains(reported[0], server.Server().Token())) << reported[0];
  EXPECT_EQ(StatusOf(server.GetOwn("/api/file")), 200);
}

// Beyond the waiting connections allowed, the one that has waited longest is
// closed, so that new clients that do send a request are served.
TEST_F(ViewServer, BeyondTheWaitingLimitTheLongestWaitingConnectionIsClosed) {
  TViewSettings settings;
  settings.Connections.HeadTimeout = 120s;
  // A limit of 8 is small enough to be passed by 20 idle connections. The long HeadTimeout makes
  // sure that a connection closed during the test was closed because of the limit and not because
  // its time ran out.
  settings.Connections.MaxWaiting = 8;
  TRunningServer server(Demo(), settings);
  std::vector<std::unique_ptr<TRawClient>> idle;
  for (int k = 0; k < 20; ++k) {
    idle.push_back(std::make_unique<TRawClient>(server.Port()));
    ASSERT_TRUE(idle.back()->Connected());
  }
  EXPECT_EQ(StatusOf(server.GetOwn("/api/file")), 200);
  // The request's own connection made the 21st: 13 gave way, the last 7 wait on.
  for (std::size_t k = 0; k < 13; ++k) EXPECT_TRUE(idle[k]->ReadToEnd(30s).has_value()) << "connection " << k;
  for (std::size_t k = 13; k < idle.size(); ++k) EXPECT_TRUE(idle[k]->OpenAndQuiet()) << "connection " << k;
  // Of the 8 places, one was held by the request itself, which left the waiting ones when it was
  // answered. That is why 7 remain and not 8.
  EXPECT_EQ(server.Server().Connections().Waiting, 7);
}

// Requests beyond those a server may hold at once (handled or queued for a
// worker) are answered 503 at once, and served again once the others end.
TEST_F(ViewServer, RequestsBeyondTheLimitGet503AtOnce) {
  TViewSettings settings;
  // With one worker and two places, one of the two requests below occupies the worker and the
  // other waits in the queue. Both count towards the limit and towards Handled.
  settings.Connections.Workers = 1;
  settings.Connections.MaxRequests = 2;
  settings.Connections.HeadTimeout = 120s;
  TRunningServer server(Demo(), settings);
  const std::string token = server.Server().Token();
  // Each holds its request open: a body announced and never sent.
  std::vector<std::unique_ptr<TRawClient>> slow;
  for (int k = 0; k < 2; ++k) {
    slow.push_back(std::make_unique<TRawClient>(server.Port()));
    ASSERT_TRUE(slow.back()->Send("POST /" + token + "/api/file HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(server.Port()) + "\r\nContent-Length: 1000\r\n\r\n"));
  }
  // Sending does not mean that the server has read the request. Without this wait the next GET
  // could arrive while a place is free and be answered 200.
  ASSERT_TRUE(server.WaitForConnections([](const auto &aCounts) { return aCounts.Handled == 2; }, 30s));
  const httplib::Result busy = server.GetOwn("/api/file");
  ASSERT_EQ(StatusOf(busy), 503);
  EXPECT_EQ(busy->get_header_value("Retry-After"), "1");
  ASSERT_EQ(server.Reported().size(), 1u);
  // The report shows the word TOKEN where the address had the token, so a line copied from the
  // terminal does not give access to the server.
  EXPECT_TRUE(Contains(server.Reported()[0], "GET /TOKEN/api/file -> 503 ")) << server.Reported()[0];
  // Destroying the clients closes their sockets, which ends the two requests. The wait that
  // follows is needed because the server notices this a moment later.
  slow.clear();
  ASSERT_TRUE(server.WaitForConnections([](const auto &aCounts) { return aCounts.Handled == 0; }, 30s));
  EXPECT_EQ(StatusOf(server.GetOwn("/api/file")), 200);
}

// Stopping does not wait for connections: neither for those waiting for a
// request nor for requests whose bodies never come.
TEST_F(ViewServer, StoppingEndsHeldConnectionsAtOnce) {
  TViewSettings settings;
  settings.Connections.Workers = 2;
  settings.Connections.HeadTimeout = 120s;
  TRunningServer server(Demo(), settings);
  std::vector<std::unique_ptr<TRawClient>> clients;
  // The first two clients announce a body of 1000 bytes that never comes and occupy both workers.
  // The other 20 send nothing and wait. The counts awaited below, 2 and 20, make sure that both
  // kinds are in place before the stop.
  for (int k = 0; k < 22; ++k) {
    clients.push_back(std::make_unique<TRawClient>(server.Port()));
    if (k < 2)
      ASSERT_TRUE(clients.back()->Send("POST /" + server.Server().Token() + "/api/file HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(server.Port()) + "\r\nContent-Length: 1000\r\n\r\n"));
  }
  ASSERT_TRUE(server.WaitForConnections([](const auto &c) { return c.Handled == 2 && c.Waiting == 20; }, 30s));
  // Well before any of them would time out.
  ASSERT_TRUE(server.StopWithin(30s));
  for (std::size_t k = 0; k < clients.size(); ++k) EXPECT_TRUE(clients[k]->ReadToEnd(30s).has_value()) << "client " << k;
}

// Requests sent one after another on one connection, or several in one
// packet, are all answered in order.
TEST_F(ViewServer, KeptAliveAndPipelinedRequestsAreAnsweredInOrder) {
  TRunningServer server(Demo());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
  const std::string prefix = "GET /" + server.Server().Token();
  TRawClient client(server.Port());
  // Three requests go out in one write. Only the last asks for the connection to be closed, and
  // this is what lets ReadToEnd return instead of running into its deadline.
  ASSERT_TRUE(client.Send(prefix + "/api/records?block=0&from=0&to=1 HTTP/1.1\r\n" + host + "\r\n" + prefix +
                          "/api/records?block=0&from=0&to=2 HTTP/1.1\r\n" + host + "\r\n" + prefix +
                          "/api/file HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  const std::optional<std::string> answers = client.ReadToEnd(30s);
  ASSERT_TRUE(answers.has_value());
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(Demo());
  const std::size_t first = answers->find("HTTP/1.1 200"), second = answers->find("HTTP/1.1 200", first + 1),
                    third = answers->find("HTTP/1.1 200", second + 1);
  ASSERT_TRUE(first != std::string::npos && second != std::string::npos && third != std::string::npos) << *answers;
  // The requests ask for one record, two records and the description, so the answers differ in
  // length and content. With records of r bytes the first must announce r and the second 2r;
  // answers in another order would fail here.
  EXPECT_TRUE(Contains(answers->substr(first, second - first), "Content-Length: " + std::to_string(reader.RecordSize())));
  EXPECT_TRUE(Contains(answers->substr(second, third - second), "Content-Length: " + std::to_string(2 * reader.RecordSize())));
  EXPECT_TRUE(Contains(answers->substr(third), "\"file\": \"demo.tlx\""));
}

// The Host header must name this server: a page of another site that learnt
// the token and points a name of its own at 127.0.0.1 is refused.
TEST_F(ViewServer, RequestsForAnotherHostAreForbidden) {
  TRunningServer server(Demo());
  const std::string port = std::to_string(server.Port()), other = std::to_string(server.Port() + 1);
  struct TCase {
    std::string Host;
    int Status;
  };
  // The accepted values are the loopback address and localhost in any letter case, each with this
  // server's exact port. Other spellings of the same machine are refused too: the IPv6 loopback,
  // the address as one hexadecimal number, a port with a leading zero, and a name without its
  // port.
  const TCase cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"evil.example.com", 403},
      {"evil.example.com:" + port, 403},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"127.0.0.1:" + other, 403},
      {"localhost.evil.example.com:" + port, 403},
      {"[::1]:" + port, 403},
      {"127.0.0.2:" + port, 403},
      {"0x7f000001:" + port, 403},
      {"127.0.0.1:0" + port, 403},
      {"", 403},
  };
  for (const TCase &c : cases) {
    const httplib::Result result = server.GetOwn("/api/file", {{"Host", c.Host}});
    EXPECT_EQ(StatusOf(result), c.Status) << "Host: " << c.Host;
  }
  // No Host at all, and two of them.
  for (const std::string &headers : {std::string(""), "Host: 127.0.0.1:" + port + "\r\nHost: evil.example.com\r\n"}) {
    // The raw client is needed for these two cases, since it sends exactly the given text: a
    // request with no Host line and one with two. In the second the first line is valid, so
    // accepting the first match would let it through.
    TRawClient client(server.Port());
    ASSERT_TRUE(client.Send("GET /" + server.Server().Token() + "/api/file HTTP/1.1\r\n" + headers +
                            "Connection: close\r\n\r\n"));
    const std::optional<std::string> answer = client.ReadToEnd(30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->substr(0, 13), "HTTP/1.1 403 ") << headers;
  }
  const std::vector<std::string> reported = server.Reported();
  ASSERT_FALSE(reported.empty());
  // The three accepted hosts come first in the table and leave no report, so the first line
  // belongs to the first foreign host.
  EXPECT_TRUE(Contains(reported[0], "-> 403 forbidden: the request is addressed to 'evil.example.com'")) << reported[0];
}

TEST_F(ViewServer, TheFileChangingUnderTheServerIsReportedOrIgnoredSafely) {
  struct TCase {
    const char *Name;
    bool Truncate; // else: another file is renamed over the path
  };
  for (const TCase &c : {TCase{"truncated", true}, TCase{"replaced", false}}) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const std::string file = dir.File("served.tlx");
    std::filesystem::copy_file(Demo(), file);
    const std::vector<uint8_t> original = tlxtest::ReadWholeFile(file);
    TRunningServer server(file);
    const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(file);
    const std::size_t last = reader.Toc().size() - 1;
    const uint32_t points = reader.Toc()[last].PointCount;
    // Asks for the last record of the last block. The same request is made before and after the
    // change, so the first answer of 200 shows that any later failure comes from the change.
    const std::string tail = "/api/records?block=" + std::to_string(last) + "&from=" + std::to_string(points - 1) +
                             "&to=" + std::to_string(points);
    ASSERT_EQ(StatusOf(server.GetOwn(tail)), 200);
    if (c.Truncate) {
      std::filesystem::resize_file(file, original.size() / 2);
    } else {
      // The other file has the same size but one repeated byte, so a server that opened the path
      // again would give itself away by the content. After the rename the old file lives on for
      // those who have it open.
      WriteBytes(dir.File("other.tlx"), std::vector<uint8_t>(original.size(), 0x5A));
      std::filesystem::rename(dir.File("other.tlx"), file);
    }
    const httplib::Result result = server.GetOwn(tail);
    if (c.Truncate) {
      EXPECT_EQ(StatusOf(result), 500);
      ASSERT_EQ(server.Reported().size(), 1u);
      EXPECT_TRUE(Contains(server.Reported()[0], "changed on disk")) << server.Reported()[0];
    } else {
      // The server holds the file it opened: the old bytes, consistent with its description.
      ASSERT_EQ(StatusOf(result), 200);
      // The multiplication is done in 64 bits, so a large record number times the record size
      // cannot wrap in 32 bits.
      const uint64_t at = reader.Toc()[last].SeekPos + (points - 1) * uint64_t{reader.RecordSize()};
      EXPECT_TRUE(result->body == std::string(original.begin() + at, original.begin() + at + reader.RecordSize()));
    }
    EXPECT_EQ(StatusOf(server.GetOwn("/api/file")), 200);
  }
}

TEST_F(ViewServer, DamagedFilesAreRefusedAtStartWithTheReadersMessage) {
  TTempDir dir;
  const std::vector<uint8_t> good = tlxtest::ReadWholeFile(Demo());
  struct TCase {
    const char *Name;
    std::vector<uint8_t> Bytes;
    const char *Message; // a part of the reader's message
  };
  std::vector<uint8_t> unfinished = good;
  // Clears the eight bytes at kTocInfoOffset and leaves the rest intact. The file then looks like
  // one whose table of contents was never entered, although its length is right.
  std::fill(unfinished.begin() + tlx::kTocInfoOffset, unfinished.begin() + tlx::kTocInfoOffset + 8, 0);
  const std::vector<TCase> cases = {
      {"truncated.tlx", std::vector<uint8_t>(good.begin(), good.begin() + good.size() - 7), ""},
      {"short.tlx", std::vector<uint8_t>(good.begin(), good.begin() + 100), ""},
      {"unfinished.tlx", unfinished, ""},
  };
  for (const TCase &c : cases) {
    const std::string file = dir.File(c.Name);
    WriteBytes(file, c.Bytes);
    std::string expected;
    // The expected text is taken from the reader itself, so this test does not have to follow
    // changes in its wording. If Open does not throw, expected stays empty and the assertion below
    // stops the test: the case would not be a damaged file.
    try {
      tlx::TTlxFileReader::Open(file);
    } catch (const tlx::TTlxReadError &error) {
      expected = error.what();
    }
    ASSERT_FALSE(expected.empty()) << c.Name << " is not damaged";
    EXPECT_THROW(TViewServer({file}, TViewSettings{}), std::runtime_error) << c.Name;
    const TToolResult result = RunTool({"view", file, "--no-browser"}, 30s);
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    // The reader names the path it opened; the rule it reports is the same.
    EXPECT_TRUE(Contains(result.Err, expected.substr(expected.find(':') + 1))) << result.Err << "\nexpected " << expected;
  }
  const TToolResult missing = RunTool({"view", dir.File("absent.tlx"), "--no-browser"}, 30s);
  EXPECT_EQ(missing.ExitCode, 1) << missing.Describe();
}

// The entry of a catalog for the Tlx file aTile, as convert_tiles writes it.
std::string CatalogEntry(const std::string &aTile, const std::string &aName) {
  // The numbers are read from the tile and not made up, because the server compares the catalog
  // with the file when it opens it. An entry that differs in its box or identifier would get the
  // tile refused with 409.
  const tlxtool::TTlxFile file = tlxtool::TTlxFile::Open(aTile);
  const TTlxFileInfo &info = file.Info();
  using tlxtool::JsonNumber;
  const auto corner = [](const TVertexPosD &aCorner) {
    return "[" + JsonNumber(aCorner.X) + ", " + JsonNumber(aCorner.Y) + ", " + JsonNumber(aCorner.Z) + "]";
  };
  return "{\"name\": " + tlxtool::JsonString(aName) + ", \"file\": " +
         tlxtool::JsonString(std::filesystem::path(aTile).filename().string()) +
         ", \"points\": " + std::to_string(file.PointCount()) + ", \"blocks\": " + std::to_string(file.Blocks().size()) +
         ", \"bytes\": " + std::to_string(file.FileSize()) + ", \"box\": {\"min\": " + corner(info.MinPoint) +
         ", \"max\": " + corner(info.MaxPoint) + "}, \"cloud_type\": " + std::to_string(file.CloudType()) +
         ", \"identifier\": \"" + tlxtool::GuidText(file.Identifier()) + "\", \"inputs\": []}";
}

void WriteCatalog(const std::string &aPath, const std::vector<std::string> &aEntries) {
  std::string text = "{\"format\": \"varo-tlx-catalog\", \"version\": 1, \"failed\": [], \"files\": [\n";
  // The separator goes before each entry but the first, so the list has no trailing comma, which
  // JSON does not allow.
  for (std::size_t k = 0; k < aEntries.size(); ++k) text += (k == 0 ? "  " : ",\n  ") + aEntries[k];
  WriteText(aPath, text + "\n]}\n");
}

// A Tlx file of two points around (aX, 4800000, 100), made by tlx convert.
void MakeSmallTile(const std::string &aTile, int aX) {
  const std::string csv = aTile + ".csv";
  // The second point lies 10, 20 and 30 units from the first along X, Y and Z. The minimum corner
  // is therefore (aX, 4800000, 100), and two tiles made with different aX lie side by side.
  WriteText(csv, "x,y,z\n" + std::to_string(aX) + ",4800000,100\n" + std::to_string(aX + 10) + ",4800020,130\n");
  // A failed ASSERT leaves this function only. The calling test goes on and fails where it first
  // needs the tile.
  ASSERT_EQ(RunTool({"convert", csv, "-o", aTile, "--quiet"}).ExitCode, 0);
  std::filesystem::remove(csv);
}

// A catalog of tiles (catalog.json beside its Tlx files) stands for the files
// it lists, in its order, among other files given.
TEST_F(ViewServer, ACatalogOfTilesStandsForTheFilesItLists) {
  TTempDir dir;
  std::filesystem::create_directories(dir.File("tiles"));
  std::vector<std::string> entries;
  for (const auto &[name, x] : {std::pair{"west", 600000}, std::pair{"east", 600100}}) {
    const std::string tile = dir.File("tiles/" + std::string(name) + ".tlx");
    MakeSmallTile(tile, x);
    entries.push_back(CatalogEntry(tile, name));
  }
  const std::string catalog = dir.File("tiles/catalog.json");
  WriteCatalog(catalog, entries);
  TToolProcess process({"view", Demo(), catalog, "--no-browser"});
  ASSERT_TRUE(process.WaitForError([](const std::string &aErr) { return Contains(aErr, "press Ctrl-C"); }, 30s))
      << process.ErrSoFar();
  // Two arguments stand for three files. The message names the first and the last, so east at the
  // end shows that the catalog's order was kept and that it came after the demo file.
  EXPECT_TRUE(Contains(process.ErrSoFar(), "serving 3 files (" + Demo() + " ... " + dir.File("tiles/east.tlx") + ")"))
      << process.ErrSoFar();
  process.Signal(SIGINT);
  EXPECT_EQ(process.Wait(30s).ExitCode, 128 + SIGINT);
}

// aCount copies of the Tlx file aModel as aFolder/tile_K.tlx, and
// aFolder/catalog.json listing them.
void WriteCatalogOfCopies(const std::string &aModel, const std::string &aFolder, int aCount) {
  const std::vector<uint8_t> model = tlxtest::ReadWholeFile(aModel);
  std::vector<std::string> entries;
  for (int k = 0; k < aCount; ++k) {
    const std::string name = "tile_" + std::to_string(k);
    // All copies are byte for byte the same, identifier included. One expected record therefore
    // fits every tile; only the names and the catalog entries tell them apart.
    WriteBytes(aFolder + "/" + name + ".tlx", model);
    entries.push_back(CatalogEntry(aFolder + "/" + name + ".tlx", name));
  }
  WriteCatalog(aFolder + "/catalog.json", entries);
}

// The first record of the first block of the Tlx file aPath, as stored.
std::string FirstRecordOf(const std::string &aPath) {
  const std::vector<uint8_t> bytes = tlxtest::ReadWholeFile(aPath);
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(aPath);
  const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(reader.Toc()[0].SeekPos);
  return std::string(first, first + reader.RecordSize());
}

// Descriptors of aProcess open on files in aFolder.
std::size_t DescriptorsIn(pid_t aProcess, const std::string &aFolder) {
  std::size_t count = 0;
  std::error_code error;
  // Linux lists a process's open descriptors in /proc as links to their files. The error code
  // keeps a descriptor that is closed between listing and reading from throwing; it is just not
  // counted.
  for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(aProcess) + "/fd", error)) {
    const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), error);
    // The slash after the folder's name keeps a neighbour whose name merely begins the same from
    // being counted.
    if (!error && target.string().rfind(aFolder + "/", 0) == 0) ++count;
  }
  return count;
}

// The server's address as tlx view printed it: port and token.
std::optional<std::pair<int, std::string>> PrintedAddress(const std::string &aOut) {
  const std::string start = "http://127.0.0.1:";
  // The port is the text up to the next slash, and the token runs from there to a slash followed
  // by a newline. Asking for the newline means that a half-received line gives nullopt. When a
  // part is not found the later searches start at a wrapped position, but their results are then
  // discarded.
  const std::size_t at = aOut.find(start), slash = aOut.find('/', at + start.size()), end = aOut.find("/\n", slash + 1);
  if (at == std::string::npos || slash == std::string::npos || end == std::string::npos) return std::nullopt;
  return std::pair{std::stoi(aOut.substr(at + start.size(), slash - at - start.size())),
                   aOut.substr(slash + 1, end - slash - 1)};
}

// Thousands of tiles, more than the process may hold open: the scene is told
// from the catalog alone, and every tile is served, a bounded number open at a time.
TEST_F(ViewServer, ThousandsOfTilesAreDescribedUnopenedAndServedUnderALowDescriptorLimit) {
  constexpr int kTiles = 3000;
  constexpr unsigned kDescriptorLimit = 256;
  TTempDir dir;
  const std::string folder = dir.File("tiles");
  std::filesystem::create_directories(folder);
  MakeSmallTile(dir.File("model.tlx"), 600000);
  WriteCatalogOfCopies(dir.File("model.tlx"), folder, kTiles);
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(dir.File("model.tlx"));
  const std::string firstRecord = FirstRecordOf(dir.File("model.tlx"));

  // The descriptor limit applies to the child alone. Far below the 3000 tiles, it makes a server
  // that opens them all, or forgets to close them, fail within this test.
  TToolProcess process({"view", folder + "/catalog.json", "--no-browser"}, TToolOutput::Captured, {}, kDescriptorLimit);
  std::string out;
  ASSERT_TRUE(process.WaitForError([](const std::string &aErr) { return Contains(aErr, "press Ctrl-C"); }, 30s))
      << process.ErrSoFar();
  // stdout holds the address by now: it is printed before the line waited for.
  ASSERT_TRUE(process.WaitForOutput([&](const std::string &aOut) { out = aOut; return PrintedAddress(aOut).has_value(); }, 30s));
  const auto [port, token] = *PrintedAddress(out);
  httplib::Client client("127.0.0.1", port);
  // One connection carries all of the more than 3000 requests. Opening a new one for each would
  // make the test much slower and would mix socket descriptors into what the limit is meant to
  // test.
  client.set_keep_alive(true);
  client.set_read_timeout(30);

  const httplib::Result scene = client.Get(("/" + token + "/api/scene").c_str());
  ASSERT_EQ(StatusOf(scene), 200);
  const TJson described = ParseJson(scene->body);
  ASSERT_EQ(described["files"].Items.size(), std::size_t{kTiles});
  for (const TJson &file : described["files"].Items) {
    // In a scene made from a catalog a file has its number of blocks but not the blocks
    // themselves, which are known only from the tile. They come with /api/file for that tile, as
    // checked further down.
    ASSERT_FALSE(file.Has("blocks")) << file["file"].Text;
    EXPECT_EQ(file["block_count"].Number, static_cast<double>(reader.Toc().size()));
    EXPECT_EQ(file["points"].Number, static_cast<double>(reader.Header().TotalPointsCount));
    EXPECT_EQ(file["min"].Items[0].Number, -reader.Header().TranslateOrgVec3.X);
  }
  // The scene was complete and yet no tile is open, so its numbers came from the catalog.
  EXPECT_EQ(DescriptorsIn(process.Pid(), folder), 0u);

  // Every tile, and the first again once it has long been closed.
  std::vector<int> order(kTiles);
  std::iota(order.begin(), order.end(), 0);
  // By now tile 0 has given way to many others. Asking for it again shows that a closed tile is
  // opened anew.
  order.push_back(0);
  std::size_t mostOpen = 0;
  for (const int k : order) {
    const std::string file = "file=" + std::to_string(k);
    if (k % 500 == 0) {
      const httplib::Result one = client.Get(("/" + token + "/api/file?" + file).c_str());
      ASSERT_EQ(StatusOf(one), 200) << k;
      EXPECT_EQ(ParseJson(one->body)["blocks"].Items.size(), reader.Toc().size());
    }
    const httplib::Result records = client.Get(("/" + token + "/api/records?" + file + "&block=0&from=0&to=1").c_str());
    ASSERT_EQ(StatusOf(records), 200) << k << (records ? records->body : "");
    ASSERT_EQ(records->body, firstRecord) << k;
    // Reading /proc for each request would be slow, so the count is sampled at every hundredth
    // tile. It is a maximum over samples taken between requests.
    if (k % 100 == 0) mostOpen = std::max(mostOpen, DescriptorsIn(process.Pid(), folder));
  }
  // Two descriptors a tile, a quarter of the limit in all.
  EXPECT_GT(mostOpen, 0u);
  // A quarter of 256 is 64 descriptors, which is 32 tiles at two each. The rest of the limit stays
  // free for connections and whatever else the process opens.
  EXPECT_LE(mostOpen, kDescriptorLimit / 4);
  process.Signal(SIGINT);
  const TToolResult result = process.Wait(30s);
  EXPECT_EQ(result.ExitCode, 128 + SIGINT) << result.Describe();
  EXPECT_FALSE(Contains(result.Err, "failed:")) << result.Err;
}

// Requests from many clients at once for tiles that take turns in a small set
// of open files: each gets its tile's records, and the set stays in its bound.
TEST_F(ViewServer, ManyClientsShareABoundedSetOfOpenTiles) {
  constexpr int kTiles = 40, kClients = 8, kRequestsEach = 120;
  TTempDir dir;
  MakeSmallTile(dir.File("model.tlx"), 600000);
  std::filesystem::create_directories(dir.File("tiles"));
  WriteCatalogOfCopies(dir.File("model.tlx"), dir.File("tiles"), kTiles);
  const std::string firstRecord = FirstRecordOf(dir.File("model.tlx"));
  TViewSettings settings;
  // Fewer open files than clients, so tiles are closed and opened again all the time while other
  // requests are under way.
  settings.MaxOpenFiles = 3;
  TRunningServer server(dir.File("tiles/catalog.json"), settings);
  std::vector<std::future<int>> wrong;
  for (int c = 0; c < kClients; ++c)
    wrong.push_back(std::async(std::launch::async, [&, c] {
      httplib::Client client = server.Client();
      client.set_keep_alive(true);
      int failures = 0;
      for (int r = 0; r < kRequestsEach; ++r) {
        // 13 and 40 have no common factor, so each client goes through all 40 tiles before
        // repeating one, three times in 120 requests. The term c * 7 shifts the starts: client 1
        // asks for tiles 7, 20, 33, 6 and so on.
        const int tile = (c * 7 + r * 13) % kTiles;
        const std::string path = "/" + server.Server().Token() + "/api/records?file=" + std::to_string(tile) +
                                 "&block=0&from=0&to=1";
        const httplib::Result result = client.Get(path.c_str());
        // The body is looked at only when the status is 200, so a request without a response
        // counts as one failure and is not dereferenced. Failures are counted here and checked in
        // the main thread.
        failures += StatusOf(result) != 200 || result->body != firstRecord;
      }
      return failures;
    }));
  for (auto &client : wrong) EXPECT_EQ(client.get(), 0);
  EXPECT_LE(server.Server().OpenFiles(), 3u);
  // The text after << is evaluated only when the check fails, that is, when the list has a first
  // element.
  EXPECT_TRUE(server.Reported().empty()) << server.Reported()[0];
  EXPECT_TRUE(server.Damage().empty()) << server.Damage()[0];
}

// A tile deleted, replaced or moved after its catalog was written is never
// served as the catalog describes it: every request for it gets 409 with the
// reason, the terminal is told once, and the other tiles are served.
TEST_F(ViewServer, TilesThatChangedSinceTheCatalogAreReportedOnceAndNotServed) {
  TTempDir dir;
  const std::vector<uint8_t> model = [&] {
    MakeSmallTile(dir.File("model.tlx"), 600000);
    return tlxtest::ReadWholeFile(dir.File("model.tlx"));
  }();
  MakeSmallTile(dir.File("other.tlx"), 600000); // the same points, another identifier
  std::vector<uint8_t> moved = model;
  double translation = 0;
  const std::size_t at = tlx::kHeaderOffset + offsetof(TTlxHeader, TranslateOrgVec3);
  std::memcpy(&translation, moved.data() + at, sizeof(translation));
  // Takes 1 off the stored X translation, for example from -600000 to -600001. The box then begins
  // at 600001 while size, identifier and records stay the same, so only the comparison of the
  // boxes can find this change.
  translation -= 1;
  std::memcpy(moved.data() + at, &translation, sizeof(translation));
  struct TCase {
    const char *Name;
    std::function<void(const std::string &)> Change;
    const char *Reason;
  };
  const std::vector<TCase> cases = {
      {"deleted", [](const std::string &aTile) { std::filesystem::remove(aTile); },
       "it no longer exists: it was deleted or moved since the catalog was written"},
      {"damaged", [&](const std::string &aTile) { WriteBytes(aTile, std::vector<uint8_t>(model.begin(), model.begin() + 100)); },
       "cannot be opened (Tlx file '"},
      {"replaced", [&](const std::string &aTile) { std::filesystem::copy_file(dir.File("other.tlx"), aTile,
                                                                          std::filesystem::copy_options::overwrite_existing); },
       "its identifier is"},
      {"moved", [&](const std::string &aTile) { WriteBytes(aTile, moved); }, "its box is"},
  };
  for (const TCase &c : cases) {
    // A change must be noticed both at the first opening of a tile and when it is opened again. In
    // the second case the server has already found the tile in order once and may not rely on
    // that.
    for (const bool servedBefore : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (servedBefore ? ", after it was served and closed" : ""));
      TTempDir tiles;
      std::vector<std::string> entries;
      for (const char *name : {"a", "b"}) {
        WriteBytes(tiles.File(std::string(name) + ".tlx"), model);
        entries.push_back(CatalogEntry(tiles.File(std::string(name) + ".tlx"), name));
      }
      WriteCatalog(tiles.File("catalog.json"), entries);
      TViewSettings settings;
      // With room for one open file, asking for tile b closes tile a. Otherwise the server would
      // still hold the old file open and would go on serving it correctly after the change.
      settings.MaxOpenFiles = 1;
      TRunningServer server(tiles.File("catalog.json"), settings);
      const std::string records = "/api/records?file=0&block=0&from=0&to=1";
      if (servedBefore) {
        ASSERT_EQ(StatusOf(server.GetOwn(records)), 200);
        ASSERT_EQ(StatusOf(server.GetOwn("/api/file?file=1")), 200); // closes tile a
        ASSERT_EQ(server.Server().OpenFiles(), 1u);
      }
      c.Change(tiles.File("a.tlx"));
      // One request for the description and two for records: three failed requests in the count,
      // but a single line in the damage list.
      for (const std::string &request : {std::string("/api/file?file=0"), records, records}) {
        const httplib::Result result = server.GetOwn(request);
        ASSERT_EQ(StatusOf(result), 409) << request;
        const std::string fault = result->get_header_value("X-Tlx-File-Fault");
        EXPECT_EQ(fault.rfind("a.tlx: ", 0), 0u) << fault;
        EXPECT_TRUE(Contains(fault, c.Reason)) << fault;
      }
      EXPECT_EQ(StatusOf(server.GetOwn("/api/records?file=1&block=0&from=0&to=1")), 200);
      const std::vector<std::string> told = server.Damage();
      ASSERT_EQ(told.size(), 1u);
      EXPECT_TRUE(Contains(told[0], "a.tlx: ")) << told[0];
      EXPECT_TRUE(Contains(told[0], c.Reason)) << told[0];
      // A 409 is told through ReportDamage and not through ReportFailure, yet it counts as a
      // failed request.
      EXPECT_TRUE(server.Reported().empty()) << server.Reported()[0];
      EXPECT_EQ(server.Server().FailedRequests(), 3u);
    }
  }
}

TEST_F(ViewServer, ABrokenCatalogIsRefusedByNameBeforeAnythingIsServed) {
  TTempDir dir;
  // Everything up to the list of files is valid here, so the cases that use it fail in the list
  // itself. From the entry without counts on, each case fills in what the one before lacked and
  // breaks the next field, which also fixes the order of the checks.
  const std::string head = "{\"format\": \"varo-tlx-catalog\", \"version\": 1, \"failed\": [], \"files\": ";
  const struct {
    const char *Name;
    std::string Text;
    const char *Message;
  } cases[] = {
      {"not JSON", "{\"format\": ", "is not valid JSON"},
      {"another format", "{\"format\": \"geojson\", \"version\": 1, \"files\": []}", "its format is not 'varo-tlx-catalog'"},
      {"another version", "{\"format\": \"varo-tlx-catalog\", \"version\": 2, \"files\": []}", "its version is not 1"},
      {"no list", head + "{}}", "it has no list of files"},
      {"no file", head + "[]}", "it lists no file"},
      {"a path out of the folder", head + "[{\"file\": \"../other.tlx\"}]}", "file 0 is not a .tlx file beside the catalog"},
      {"a hidden file", head + "[{\"file\": \".tlx-Ab12Cd.part\"}]}", "file 0 is not a .tlx file"},
      {"a file of another kind", head + "[{\"file\": \"scan.las\"}]}", "file 0 is not a .tlx file"},
      {"an entry without its counts", head + "[{\"name\": \"west\", \"file\": \"west.tlx\"}]}",
       "file 0 (west) lacks points"},
      {"a count that is no whole number", head + "[{\"name\": \"west\", \"file\": \"west.tlx\", \"points\": 2.5, \"blocks\": 1, \"bytes\": 4400, \"box\": {}}]}",
       "file 0 (west)'s points is not a whole number"},
      {"a box of two numbers", head + "[{\"name\": \"west\", \"file\": \"west.tlx\", \"points\": 2, \"blocks\": 1, \"bytes\": 4400, \"box\": {\"min\": [1, 2], \"max\": [3, 4, 5]}}]}",
       "file 0 (west)'s box min is not three numbers"},
      {"a box turned inside out", head + "[{\"name\": \"west\", \"file\": \"west.tlx\", \"points\": 2, \"blocks\": 1, \"bytes\": 4400, \"box\": {\"min\": [1, 2, 9], \"max\": [3, 4, 5]}}]}",
       "file 0 (west)'s box has a min above its max"},
      {"an unknown cloud type", head + "[{\"name\": \"west\", \"file\": \"west.tlx\", \"points\": 2, \"blocks\": 1, \"bytes\": 4400, \"box\": {\"min\": [1, 2, 3], \"max\": [3, 4, 5]}, \"cloud_type\": 4}]}",
       "file 0 (west)'s cloud type is not 0, 1, 2 or 3"},
      {"an identifier that is no UUID", head + "[{\"name\": \"west\", \"file\": \"west.tlx\", \"points\": 2, \"blocks\": 1, \"bytes\": 4400, \"box\": {\"min\": [1, 2, 3], \"max\": [3, 4, 5]}, \"cloud_type\": 0, \"identifier\": \"CB09E944\"}]}",
       "file 0 (west)'s identifier is not a UUID"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string catalog = dir.File("catalog.json");
    WriteText(catalog, c.Text);
    const TToolResult result = RunTool({"view", catalog, "--no-browser"}, 30s);
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    EXPECT_TRUE(Contains(result.Err, "tlx view: the catalog '" + catalog + "' ")) << result.Err;
    EXPECT_TRUE(Contains(result.Err, c.Message)) << result.Err;
    // The address goes to stdout, so an empty stdout shows that the command gave up before it
    // announced a server.
    EXPECT_TRUE(result.Out.empty()) << result.Out;
  }
  const TToolResult missing = RunTool({"view", dir.File("absent/catalog.json"), "--no-browser"}, 30s);
  EXPECT_TRUE(Contains(missing.Err, "cannot be read: No such file or directory")) << missing.Err;
}

TEST_F(ViewServer, AFileWithANonFiniteBoxIsRefused) {
  // The reader accepts it (the box is the writer's business), the viewer cannot place it.
  TTempDir dir;
  std::vector<uint8_t> bytes = tlxtest::ReadWholeFile(Demo());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Overwrites the first eight bytes of MaxPointVaro, its X, and leaves the other values finite.
  // One coordinate that is not a number has to be enough for a refusal.
  std::memcpy(bytes.data() + tlx::kHeaderOffset + offsetof(TTlxHeader, MaxPointVaro), &nan, sizeof(nan));
  const std::string file = dir.File("nan.tlx");
  WriteBytes(file, bytes);
  // Makes sure that the refusal below comes from the view command. If the reader rejected the
  // file, the test would pass for the wrong reason.
  ASSERT_NO_THROW(tlx::TTlxFileReader::Open(file));
  const TToolResult result = RunTool({"view", file, "--no-browser"}, 30s);
  EXPECT_EQ(result.ExitCode, 1) << result.Describe();
  EXPECT_TRUE(Contains(result.Err, "not finite")) << result.Err;
}

// It serves until a signal and ends with 128 + its number, as convert does.
TEST_F(ViewServer, TheCommandServesUntilASignalAndExitsWithItsStatus) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    TToolProcess process({"view", Demo(), "--no-browser", "--budget", "50000"});
    // The signal is sent only after this line has appeared. Sent earlier, it could arrive before
    // the command has set up its handling, and the exit would say nothing about a running server.
    ASSERT_TRUE(process.WaitForError([](const std::string &aErr) { return Contains(aErr, "press Ctrl-C"); }, 30s))
        << process.ErrSoFar();
    process.Signal(signal);
    const TToolResult result = process.Wait(30s);
    // SIGINT, number 2, gives 130 and SIGTERM, number 15, gives 143. A process that the signal
    // itself had ended would show ExitCode -1, so this also proves that the command ended by
    // itself.
    EXPECT_EQ(result.ExitCode, 128 + signal) << result.Describe();
    EXPECT_TRUE(Contains(result.Out, "http://127.0.0.1:")) << result.Out;
  }
}

// Sets an environment variable for the rest of one test; the test process
// runs this one test only (each test is its own ctest run).
class TScopedVariable {
public:
  TScopedVariable(const char *aName, const std::string &aValue) : FName(aName) {
    // The old value is copied into a string before setenv, which may make the pointer from getenv
    // invalid. An unset variable leaves FOld empty, and the destructor then removes the variable
    // instead of setting it to an empty text.
    if (const char *old = std::getenv(aName)) FOld = old;
    setenv(aName, aValue.c_str(), 1);
  }
  ~TScopedVariable() {
    if (FOld)
      setenv(FName, FOld->c_str(), 1);
    else
      unsetenv(FName);
  }

private:
  // The pointer is kept, not the text, so the name has to outlive the object. The callers pass
  // literals.
  const char *FName;
  std::optional<std::string> FOld;
};

TEST_F(ViewServer, TheBrowserIsOpenedOnTheAddressWhenThereIsOne) {
  TTempDir dir;
  // A stand-in for xdg-open that writes the address it was given into a FIFO.
  const std::string fifo = dir.File("opened");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteText(dir.File("xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + fifo + "'\n");
  std::filesystem::permissions(dir.File("xdg-open"), std::filesystem::perms::owner_all);
  TScopedVariable path("PATH", dir.Path() + ":" + std::getenv("PATH"));
  TScopedVariable display("DISPLAY", ":0");
  std::promise<std::string> opened;
  // Opening a FIFO for reading waits for a writer. It is done in a thread of its own so that the
  // test can start the command and keep a deadline.
  std::thread reader([&] {
    std::ifstream in(fifo); // blocks until the stand-in opens the FIFO
    std::string line;
    std::getline(in, line);
    opened.set_value(line);
  });
  TToolProcess process({"view", Demo()});
  std::future<std::string> address = opened.get_future();
  const bool arrived = address.wait_for(30s) == std::future_status::ready;
  if (!arrived) std::ofstream(fifo) << "never opened\n"; // lets the reader go
  reader.join();
  process.Signal(SIGINT);
  const TToolResult result = process.Wait(30s);
  // Checked only after the join: a failed ASSERT leaves the function, and destroying a thread that
  // has not been joined ends the whole program.
  ASSERT_TRUE(arrived) << result.Describe();
  EXPECT_EQ(result.ExitCode, 130) << result.Describe();
  // The address is the first line of stdout. It has to equal what the browser was given, token
  // included, since an address without the token is answered 403.
  const std::string printed = result.Out.substr(0, result.Out.find('\n'));
  EXPECT_EQ(address.get(), printed);
}

TEST_F(ViewServer, NoBrowserToOpenDoesNotFailTheCommand) {
  TTempDir empty;
  // PATH holds one empty folder, so there is no program to open a browser with, while DISPLAY
  // still says that there is a screen. The command therefore tries and fails, which is the case
  // wanted here.
  TScopedVariable path("PATH", empty.Path());
  TScopedVariable display("DISPLAY", ":0");
  TToolProcess process({"view", Demo()});
  ASSERT_TRUE(process.WaitForError([](const std::string &aErr) { return Contains(aErr, "no browser could be opened"); }, 30s))
      << process.ErrSoFar();
  // The message alone does not show that the server went on. The exit status of 130 after the
  // signal does: a command that had given up would have ended before with another one.
  process.Signal(SIGINT);
  const TToolResult result = process.Wait(30s);
  EXPECT_EQ(result.ExitCode, 130) << result.Describe();
}

TEST_F(ViewServer, CommandLineMistakesAreUsageErrors) {
  const std::vector<std::vector<std::string>> mistakes = {
      {"view"},
      {"view", Demo(), "--port", "70000"},
      {"view", Demo(), "--port", "x"},
      {"view", Demo(), "--budget", "abc"},
      {"view", Demo(), "--budget", "5"},
      {"view", Demo(), "--what"},
      {"view", Demo(), Demo()},
      {"view", Demo(), LinkToDemo()},
  };
  for (const auto &arguments : mistakes) {
    const TToolResult result = RunTool(arguments, 30s);
    // Status 2 stands for a wrong command line, in contrast to 1 for a file that cannot be served.
    // Giving the demo file twice belongs to the first kind, even when the second name is a link,
    // so files are compared by what they are and not by their paths.
    EXPECT_EQ(result.ExitCode, 2) << arguments.back() << "\n"
                                  << result.Describe();
  }
  EXPECT_EQ(RunTool({"view", "--help"}, 30s).ExitCode, 0);
}

} // namespace
} // namespace tooltest
