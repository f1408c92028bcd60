#include "ViewServer.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "GuardedHttpServer.h"
#include "TlxFacts.h"
#include "FileKind.h"
#include "TlxInput.h"
#include "Utf8.h"

namespace tlxtool {

namespace {

constexpr const char *kLoopback = "127.0.0.1";
constexpr std::size_t kTokenBytes = 16;
constexpr uintmax_t kMaxAssetBytes = 64u << 20;

std::string RandomToken() {
  unsigned char bytes[kTokenBytes];
  std::size_t filled = 0;
  while (filled < sizeof(bytes)) {
    const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      throw std::runtime_error(std::string("no random numbers for the access token: ") + std::strerror(errno));
    filled += static_cast<std::size_t>(got);
  }
  std::string token;
  char hex[3];
  for (const unsigned char byte : bytes) {
    std::snprintf(hex, sizeof(hex), "%02x", byte);
    token += hex;
  }
  return token;
}

// Compares in time that does not depend on where the texts differ, so the
// token cannot be guessed byte by byte from response times.
bool SameSecret(const std::string &aGiven, const std::string &aSecret) {
  if (aGiven.size() != aSecret.size())
    return false;
  unsigned char difference = 0;
  for (std::size_t k = 0; k < aSecret.size(); ++k)
    difference |= static_cast<unsigned char>(aGiven[k] ^ aSecret[k]);
  return difference == 0;
}

// A decimal number without sign, spaces or leading '+', at most aMax.
std::optional<uint64_t> ParseBounded(const std::string &aText, uint64_t aMax) {
  if (aText.empty() || aText.size() > 19)
    return std::nullopt;
  uint64_t value = 0;
  for (const char c : aText) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > aMax)
    return std::nullopt;
  return value;
}

// The file as it was when it was opened: one descriptor, read with pread only,
// and the size and modification time that the description was made from.
class TOpenedFile {
public:
  // Only a regular file is opened: a FIFO would block the open until a writer came.
  explicit TOpenedFile(const std::string &aPath) : FFd(-1) {
    const tlx::TOpenedFile opened = tlx::OpenRegularFileForReading(aPath);
    if (opened.Fd < 0)
      throw std::runtime_error("'" + aPath + "': " + opened.Failure);
    FFd = opened.Fd;
    if (::fstat(FFd, &FOpened) != 0) {
      const int error = errno;
      ::close(FFd);
      throw std::runtime_error("cannot inspect '" + aPath + "': " + std::strerror(error));
    }
  }
  ~TOpenedFile() { ::close(FFd); }
  TOpenedFile(const TOpenedFile &) = delete;
  TOpenedFile &operator=(const TOpenedFile &) = delete;

  // The reader opens the very inode this descriptor holds, so a file renamed
  // over the path in between cannot slip in.
  std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(FFd); }
  uint64_t Size() const { return static_cast<uint64_t>(FOpened.st_size); }

  // "" on success, otherwise why the records could not be read as described:
  // the file is checked for a change first, then read through aFile.
  std::string Read(std::size_t aBlock, uint64_t aFirst, uint64_t aCount, char *aTarget, const TTlxFile &aFile) const {
    struct stat now {};
    if (::fstat(FFd, &now) != 0)
      return std::string("cannot inspect the file: ") + std::strerror(errno);
    if (now.st_size != FOpened.st_size || now.st_mtim.tv_sec != FOpened.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != FOpened.st_mtim.tv_nsec)
      return "the file changed on disk after tlx view opened it; start tlx view again";
    try {
      aFile.ReadRecords(aBlock, aFirst, aCount, aTarget);
    } catch (const std::exception &error) {
      return std::string("reading the file failed: ") + error.what();
    }
    return "";
  }

private:
  int FFd;
  struct stat FOpened {};
};

// The page places everything by these numbers, and JSON has no NaN: a file
// whose box or block boxes are not finite is refused with the reason.
void RequireFiniteBoxes(const TTlxFile &aReader, const std::string &aShownPath) {
  const auto &blocks = aReader.Blocks();
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const TTlxBlockInfo &b = blocks[k];
    for (const double value : {b.BoxMin.X, b.BoxMin.Y, b.BoxMin.Z, b.BoxSize.X, b.BoxSize.Y, b.BoxSize.Z})
      if (!std::isfinite(value))
        throw std::runtime_error("Tlx file '" + aShownPath + "': the box of block " + std::to_string(k) +
                                 " is not finite, so the page cannot place it");
  }
}

// The description the page is built from. Coordinates: "origin" is where the
// stored frame's (0, 0, 0) lies in the host's frame; "min"/"max" are the box in
// the host's frame; each block is [points, x, y, z, dx, dy, dz, depth] with its
// lowest corner (x, y, z) in the stored frame, the frame its records are in.
std::string DescribeFile(const TTlxFile &aReader, const std::string &aPath, uint64_t aBudget) {
  RequireFiniteBoxes(aReader, aPath);
  const std::string name = std::filesystem::path(aPath).filename().string();
  const TVertexPosD t = aReader.Translation(), e = aReader.Extent();
  const uint8_t cloudType = aReader.CloudType();
  // The name, of any length, goes in on its own; the numbers have bounded widths.
  char text[1024];
  std::snprintf(text, sizeof(text),
                ", \"size\": %llu, \"version\": %u, \"identifier\": \"%s\", \"cloud_type\": %u,"
                " \"cloud_type_name\": \"%s\", \"record_size\": %u, \"points\": %llu,"
                " \"origin\": [%.17g, %.17g, %.17g], \"min\": [%.17g, %.17g, %.17g], \"max\": [%.17g, %.17g, %.17g],"
                " \"extent\": [%.17g, %.17g, %.17g], \"budget\": %llu, \"max_records_per_request\": %u, \"blocks\": [",
                static_cast<unsigned long long>(aReader.FileSize()), aReader.FileVersion(),
                GuidText(aReader.Identifier()).c_str(), cloudType, CloudTypeName(cloudType), aReader.RecordSize(),
                static_cast<unsigned long long>(aReader.PointCount()), -t.X, -t.Y, -t.Z, -t.X, -t.Y, -t.Z, e.X - t.X,
                e.Y - t.Y, e.Z - t.Z, e.X, e.Y, e.Z, static_cast<unsigned long long>(aBudget),
                TViewServer::kMaxRecordsPerRequest);
  std::string json = "{\"file\": " + JsonString(name) + text;
  const auto &blocks = aReader.Blocks();
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const TTlxBlockInfo &b = blocks[k];
    std::snprintf(text, sizeof(text), "%s[%llu, %.9g, %.9g, %.9g, %.9g, %.9g, %.9g, %d]", k == 0 ? "" : ", ",
                  static_cast<unsigned long long>(b.PointCount), b.BoxMin.X, b.BoxMin.Y, b.BoxMin.Z, b.BoxSize.X,
                  b.BoxSize.Y, b.BoxSize.Z, DepthOf(b, e));
    json += text;
  }
  return json + "]}\n";
}

struct TAsset {
  std::string Body, Type;
};

// The page's files, read once at start; only these names are ever served.
std::map<std::string, TAsset> LoadAssets(const std::string &aFolder) {
  static const std::pair<const char *, const char *> kFiles[] = {{"index.html", "text/html; charset=utf-8"},
                                                                 {"app.js", "text/javascript; charset=utf-8"}};
  std::map<std::string, TAsset> assets;
  if (aFolder.empty())
    return assets;
  for (const auto &[name, type] : kFiles) {
    const std::filesystem::path path = std::filesystem::path(aFolder) / name;
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > kMaxAssetBytes)
      continue;
    std::ifstream in(path, std::ios::binary);
    std::string body(static_cast<std::size_t>(size), '\0');
    if (in.read(body.data(), static_cast<std::streamsize>(body.size())))
      assets[name] = {std::move(body), type};
  }
  return assets;
}

constexpr const char *kPageMissing =
    "<!doctype html><meta charset=utf-8><title>tlx view</title><p>The viewer page was not built: node and npm were "
    "missing when tlx was built. The file's description is at <a href=\"api/file\">api/file</a>.</p>\n";

// The reason of a refusal, also for the report of failed requests.
constexpr const char *kReasonHeader = "X-Tlx-Error";

void SetError(httplib::Response &aResponse, int aStatus, const std::string &aMessage) {
  aResponse.status = aStatus;
  aResponse.set_header(kReasonHeader, aMessage);
  aResponse.set_content(aMessage + "\n", "text/plain; charset=utf-8");
}

} // namespace

struct TViewServer::TImpl {
  TImpl(const std::string &aPath, const TViewSettings &aSettings)
      : Settings(aSettings), File(aPath), Reader(OpenTlxInput(File.ProcPath(), aPath)),
        Description(DescribeFile(Reader, aPath, aSettings.Budget)),
        Assets(LoadAssets(aSettings.WebFolder)), Token(RandomToken()), Prefix("/" + Token),
        Server(aSettings.Connections, [this](const std::string &aLine, int aStatus, const std::string &aReason) {
          Report(aLine, aStatus, aReason);
        }) {
    if (Reader.FileSize() != File.Size())
      throw std::runtime_error("the file changed while it was being opened");
    Configure();
  }

  void Configure() {
    // The library's default adds SO_REUSEPORT, with which a second server binds
    // a port already served and takes half of its connections.
    Server.set_socket_options([](socket_t aSocket) {
      const int yes = 1;
      ::setsockopt(aSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    Server.set_payload_max_length(4096);
    Server.set_pre_routing_handler([this](const httplib::Request &aRequest, httplib::Response &aResponse) {
      return Admit(aRequest, aResponse);
    });
    Server.Get(Prefix + "/", [this](const httplib::Request &, httplib::Response &aResponse) { ServeAsset("index.html", aResponse); });
    Server.Get(Prefix + "/app.js", [this](const httplib::Request &, httplib::Response &aResponse) { ServeAsset("app.js", aResponse); });
    Server.Get(Prefix + "/api/file", [this](const httplib::Request &, httplib::Response &aResponse) {
      aResponse.set_header("Cache-Control", "no-store");
      aResponse.set_content(Description, "application/json");
    });
    Server.Get(Prefix + "/api/records", [this](const httplib::Request &aRequest, httplib::Response &aResponse) {
      ServeRecords(aRequest, aResponse);
    });
    // Called for every response of status 400 and above before it is sent, so a
    // client that has its answer can count on the failure being reported.
    Server.set_error_handler([this](const httplib::Request &aRequest, httplib::Response &aResponse) {
      if (aResponse.body.empty())
        SetError(aResponse, aResponse.status, aResponse.status == 404 ? "not found" : "request refused");
      Report(aRequest, aResponse);
    });
    Server.set_exception_handler([](const httplib::Request &, httplib::Response &aResponse, std::exception_ptr) {
      SetError(aResponse, 500, "internal error");
    });
  }

  void Report(const httplib::Request &aRequest, const httplib::Response &aResponse) {
    Report(aRequest.method + " " + (aRequest.target.empty() ? aRequest.path : aRequest.target), aResponse.status,
           aResponse.get_header_value(kReasonHeader));
  }

  void Report(const std::string &aRequest, int aStatus, const std::string &aReason) {
    Failed.fetch_add(1);
    if (Settings.ReportFailure)
      Settings.ReportFailure(Printable(Redacted(aRequest)) + " -> " + std::to_string(aStatus) + " " +
                             Printable(Redacted(aReason)));
  }

  // Anyone on the machine can send a request, so what is printed of it is cut
  // short and holds no control characters that a terminal would obey.
  static std::string Printable(const std::string &aText) {
    constexpr std::size_t kMaxPrinted = 160;
    if (aText.size() > kMaxPrinted)
      return tlxtool::Printable(aText.substr(0, kMaxPrinted)) + "...";
    return tlxtool::Printable(aText);
  }

  httplib::Server::HandlerResponse Admit(const httplib::Request &aRequest, httplib::Response &aResponse) {
    const std::string &path = aRequest.path;
    const bool tokenGiven = path.size() > Prefix.size() && path[Prefix.size()] == '/' &&
                            SameSecret(path.substr(0, Prefix.size()), Prefix);
    if (!tokenGiven) {
      SetError(aResponse, 403, "forbidden: the address lacks this run's token");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!FromThisServersAddress(aRequest)) {
      SetError(aResponse, 403, "forbidden: the request is addressed to '" + Printable(aRequest.get_header_value("Host")) + "', not to " + kLoopback + ":" + std::to_string(Port));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // A page of another site may reach this port through a name of its own that
  // it points at 127.0.0.1 (DNS rebinding); its requests then name that host.
  bool FromThisServersAddress(const httplib::Request &aRequest) const {
    if (aRequest.get_header_value_count("Host") != 1)
      return false;
    std::string host = aRequest.get_header_value("Host");
    for (char &c : host)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string port = ":" + std::to_string(Port);
    return host == kLoopback + port || host == "localhost" + port;
  }

  void ServeAsset(const std::string &aName, httplib::Response &aResponse) const {
    const auto asset = Assets.find(aName);
    if (asset != Assets.end())
      aResponse.set_content(asset->second.Body, asset->second.Type.c_str());
    else if (aName == "index.html")
      aResponse.set_content(kPageMissing, "text/html; charset=utf-8");
    else
      SetError(aResponse, 404, "not found: the viewer page was not built");
  }

  // One query parameter given exactly once, as a number up to aMax.
  static std::optional<uint64_t> Parameter(const httplib::Request &aRequest, const char *aName, uint64_t aMax) {
    if (aRequest.get_param_value_count(aName) != 1)
      return std::nullopt;
    return ParseBounded(aRequest.get_param_value(aName), aMax);
  }

  void ServeRecords(const httplib::Request &aRequest, httplib::Response &aResponse) const {
    const auto &blocks = Reader.Blocks();
    const auto block = Parameter(aRequest, "block", blocks.empty() ? 0 : blocks.size() - 1);
    if (!block || blocks.empty())
      return SetError(aResponse, 400, "block must be a block index below " + std::to_string(blocks.size()));
    const TTlxBlockInfo &entry = blocks[*block];
    const auto from = Parameter(aRequest, "from", entry.PointCount);
    const auto to = Parameter(aRequest, "to", entry.PointCount);
    if (!from || !to || *from >= *to)
      return SetError(aResponse, 400, "from and to must be record numbers with from < to <= " + std::to_string(entry.PointCount));
    if (*to - *from > kMaxRecordsPerRequest)
      return SetError(aResponse, 400, "at most " + std::to_string(kMaxRecordsPerRequest) + " records per request");
    std::string body(static_cast<std::size_t>(*to - *from) * Reader.RecordSize(), '\0');
    const std::string failure = File.Read(*block, *from, *to - *from, body.data(), Reader);
    if (!failure.empty())
      return SetError(aResponse, 500, failure);
    aResponse.set_header("Cache-Control", "no-store");
    aResponse.set_content(std::move(body), "application/octet-stream");
  }

  std::string Redacted(std::string aTarget) const {
    for (std::size_t at = aTarget.find(Token); at != std::string::npos; at = aTarget.find(Token, at))
      aTarget.replace(at, Token.size(), "TOKEN");
    return aTarget;
  }

  TViewSettings Settings;
  TOpenedFile File;
  TTlxFile Reader;
  std::string Description;
  std::map<std::string, TAsset> Assets;
  std::string Token, Prefix;
  int Port = -1;
  std::atomic<uint64_t> Failed{0};
  TGuardedHttpServer Server;
};

TViewServer::TViewServer(const std::string &aPath, const TViewSettings &aSettings)
    : FImpl(std::make_unique<TImpl>(aPath, aSettings)) {}

TViewServer::~TViewServer() = default;

int TViewServer::Bind(int aPort) {
  const int port = FImpl->Server.Bind(kLoopback, aPort);
  if (port <= 0)
    throw std::runtime_error(aPort == 0 ? std::string("no free port on ") + kLoopback
                                        : "cannot listen on " + std::string(kLoopback) + ":" + std::to_string(aPort) +
                                              " (another program may be using the port); choose another --port, or "
                                              "leave it out for a free one");
  FImpl->Port = port;
  return port;
}

bool TViewServer::Serve() { return FImpl->Server.Run(); }

void TViewServer::Stop() { FImpl->Server.Shutdown(); }

const std::string &TViewServer::Token() const { return FImpl->Token; }

std::string TViewServer::Address() const {
  return "http://" + std::string(kLoopback) + ":" + std::to_string(FImpl->Port) + FImpl->Prefix + "/";
}

uint64_t TViewServer::FailedRequests() const { return FImpl->Failed.load(); }

TConnectionCounts TViewServer::Connections() const { return FImpl->Server.Counts(); }

} // namespace tlxtool
