#include "ViewServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/random.h>

#include <httplib.h>

#include "GuardedHttpServer.h"
#include "ServedFileSet.h"
#include "TlxFacts.h"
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

// One file's description. Coordinates: "origin" is where the stored frame's
// (0, 0, 0) lies in the host's frame, "offset" where it lies in the scene's
// frame (the host's frame moved to the scene's origin); "min"/"max" are the box
// in the host's frame; each block is [points, x, y, z, dx, dy, dz, depth] with
// its lowest corner (x, y, z) in the stored frame, the frame its records are in.
// A file not opened yet (a tile of a catalog) has no "blocks", only their
// count, and its "version" is null.
std::string DescribeFile(const TServedFacts &aFile, std::size_t aIndex, const double aSceneOrigin[3]) {
  const double *o = aFile.Origin, *e = aFile.Extent;
  const std::string version = aFile.Opened ? std::to_string(aFile.Version) : "null";
  // The name, of any length, goes in on its own; the numbers have bounded widths.
  char text[1024];
  std::snprintf(text, sizeof(text),
                ", \"index\": %zu, \"size\": %llu, \"version\": %s, \"identifier\": \"%s\", \"cloud_type\": %u,"
                " \"cloud_type_name\": \"%s\", \"record_size\": %u, \"points\": %llu, \"block_count\": %llu,"
                " \"origin\": [%.17g, %.17g, %.17g], \"offset\": [%.17g, %.17g, %.17g],"
                " \"min\": [%.17g, %.17g, %.17g], \"max\": [%.17g, %.17g, %.17g],"
                " \"extent\": [%.17g, %.17g, %.17g]",
                aIndex, static_cast<unsigned long long>(aFile.Size), version.c_str(), aFile.Identifier.c_str(),
                aFile.CloudType, CloudTypeName(aFile.CloudType), aFile.RecordSize,
                static_cast<unsigned long long>(aFile.Points), static_cast<unsigned long long>(aFile.BlockCount), o[0],
                o[1], o[2], o[0] - aSceneOrigin[0], o[1] - aSceneOrigin[1], o[2] - aSceneOrigin[2], aFile.Min[0],
                aFile.Min[1], aFile.Min[2], aFile.Max[0], aFile.Max[1], aFile.Max[2], e[0], e[1], e[2]);
  std::string json = "{\"file\": " + JsonString(aFile.Name) + text;
  if (!aFile.Opened)
    return json + "}";
  json += ", \"blocks\": [";
  for (std::size_t k = 0; k < aFile.Blocks.size(); ++k) {
    const TServedBlock &b = aFile.Blocks[k];
    std::snprintf(text, sizeof(text), "%s[%u, %.9g, %.9g, %.9g, %.9g, %.9g, %.9g, %d]", k == 0 ? "" : ", ", b.Points,
                  b.Box.Start[0], b.Box.Start[1], b.Box.Start[2], b.Box.Dim[0], b.Box.Dim[1], b.Box.Dim[2], b.Depth);
    json += text;
  }
  return json + "]}";
}

// The scene's origin: the centre of the files' boxes in the host's frame, in
// whole units, so that every point lies near it and single precision holds for
// positions relative to it. Files without points do not count unless all are.
std::array<double, 3> SceneOrigin(const TServedFileSet &aFiles) {
  bool anyPoints = false;
  for (std::size_t k = 0; k < aFiles.Count(); ++k)
    anyPoints = anyPoints || aFiles.Described(k).Points > 0;
  std::array<double, 3> origin{};
  for (int axis = 0; axis < 3; ++axis) {
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (std::size_t k = 0; k < aFiles.Count(); ++k) {
      const TServedFacts &facts = aFiles.Described(k);
      if (anyPoints && facts.Points == 0)
        continue;
      low = std::min(low, facts.Origin[axis]);
      high = std::max(high, facts.Origin[axis] + facts.Extent[axis]);
    }
    origin[axis] = std::isfinite(low + high) ? std::round((low + high) / 2) : 0.0;
  }
  return origin;
}

std::string DescribeScene(const TServedFileSet &aFiles, const std::array<double, 3> &aOrigin, uint64_t aBudget) {
  uint64_t points = 0;
  for (std::size_t k = 0; k < aFiles.Count(); ++k)
    points += aFiles.Described(k).Points;
  char text[512];
  std::snprintf(text, sizeof(text),
                "{\"origin\": [%.17g, %.17g, %.17g], \"points\": %llu, \"budget\": %llu, \"max_records_per_request\": %u,"
                " \"files\": [",
                aOrigin[0], aOrigin[1], aOrigin[2], static_cast<unsigned long long>(points),
                static_cast<unsigned long long>(aBudget), TViewServer::kMaxRecordsPerRequest);
  std::string json = text;
  for (std::size_t k = 0; k < aFiles.Count(); ++k)
    json += (k == 0 ? "" : ", ") + DescribeFile(aFiles.Described(k), k, aOrigin.data());
  return json + "]}\n";
}

// What the page is told of one file alone: its description with the limits the
// scene gives.
std::string DescribeOneFile(const TServedFacts &aFile, std::size_t aIndex, const std::array<double, 3> &aOrigin,
                            uint64_t aBudget) {
  std::string json = DescribeFile(aFile, aIndex, aOrigin.data());
  json.pop_back();
  char text[128];
  std::snprintf(text, sizeof(text), ", \"budget\": %llu, \"max_records_per_request\": %u}\n",
                static_cast<unsigned long long>(aBudget), TViewServer::kMaxRecordsPerRequest);
  return json + text;
}

struct TAsset {
  std::shared_ptr<const std::string> Body;
  std::string Type;
};

// The page's files, read once at start; only these names are ever served.
std::map<std::string, TAsset> LoadAssets(const std::string &aFolder) {
  static const std::pair<const char *, const char *> kFiles[] = {{"index.html", "text/html; charset=utf-8"},
                                                                 {"app.js", "text/javascript; charset=utf-8"},
                                                                 {"worker.js", "text/javascript; charset=utf-8"}};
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
      assets[name] = {std::make_shared<const std::string>(std::move(body)), type};
  }
  return assets;
}

constexpr const char *kPageMissing =
    "<!doctype html><meta charset=utf-8><title>tlx view</title><p>The viewer page was not built: node and npm were "
    "missing when tlx was built. The files' description is at <a href=\"api/scene\">api/scene</a>.</p>\n";

// The reason of a refusal, also for the report of failed requests.
constexpr const char *kReasonHeader = "X-Tlx-Error";
// The first record of a range that breaks the rule of every block.
constexpr const char *kDamageHeader = "X-Tlx-Damaged";

// A body of a known length is sent as it is: httplib would otherwise compress
// text and JSON for every request, and its brotli takes 0.6 s for the page's
// script.
void SetBody(httplib::Response &aResponse, std::shared_ptr<const std::string> aBody, const char *aType) {
  const std::size_t size = aBody->size();
  aResponse.set_content_provider(size, aType, [body = std::move(aBody)](size_t aOffset, size_t aLength, httplib::DataSink &aSink) {
    return aSink.write(body->data() + aOffset, aLength);
  });
}

void SetError(httplib::Response &aResponse, int aStatus, const std::string &aMessage) {
  aResponse.status = aStatus;
  aResponse.set_header(kReasonHeader, aMessage);
  aResponse.set_content(aMessage + "\n", "text/plain; charset=utf-8");
}

// Tells the page that a file vanished or changed since it was described; the
// reason was reported once already, so the failure is not reported again.
constexpr const char *kFileFaultHeader = "X-Tlx-File-Fault";

std::vector<TViewSource> NamedFiles(const std::vector<std::string> &aPaths) {
  std::vector<TViewSource> sources;
  for (const std::string &path : aPaths)
    sources.push_back({path, std::nullopt});
  return sources;
}

} // namespace

struct TViewServer::TImpl {
  TImpl(const std::vector<TViewSource> &aSources, const TViewSettings &aSettings)
      : Settings(aSettings), Files(NotEmpty(aSources), aSettings.MaxOpenFiles), Origin(SceneOrigin(Files)),
        Scene(std::make_shared<const std::string>(DescribeScene(Files, Origin, aSettings.Budget))),
        Assets(LoadAssets(aSettings.WebFolder)), Token(RandomToken()), Prefix("/" + Token),
        Server(aSettings.Connections, [this](const std::string &aLine, int aStatus, const std::string &aReason) {
          Report(aLine, aStatus, aReason);
        }) {
    Configure();
  }

  static const std::vector<TViewSource> &NotEmpty(const std::vector<TViewSource> &aSources) {
    if (aSources.empty())
      throw std::runtime_error("no file to serve");
    return aSources;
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
    for (const char *script : {"app.js", "worker.js"})
      Server.Get(Prefix + "/" + script, [this, script](const httplib::Request &, httplib::Response &aResponse) {
        ServeAsset(script, aResponse);
      });
    Server.Get(Prefix + "/api/scene", [this](const httplib::Request &, httplib::Response &aResponse) {
      aResponse.set_header("Cache-Control", "no-store");
      SetBody(aResponse, Scene, "application/json");
    });
    Server.Get(Prefix + "/api/file", [this](const httplib::Request &aRequest, httplib::Response &aResponse) {
      const auto file = FileParameter(aRequest);
      if (!file)
        return SetError(aResponse, 400, FileParameterRule());
      const TServedFileSet::TUse use = Use(*file, aResponse);
      if (!use.File)
        return;
      aResponse.set_header("Cache-Control", "no-store");
      SetBody(aResponse, std::make_shared<const std::string>(DescribeOneFile(use.File->Facts(), *file, Origin, Settings.Budget)),
              "application/json");
    });
    // What the page asks while it has nothing else to ask, to notice at once
    // when the server has stopped.
    Server.Get(Prefix + "/api/ping", [](const httplib::Request &, httplib::Response &aResponse) {
      aResponse.set_header("Cache-Control", "no-store");
      aResponse.set_content("ok\n", "text/plain");
    });
    Server.Get(Prefix + "/api/records", [this](const httplib::Request &aRequest, httplib::Response &aResponse) {
      ServeRecords(aRequest, aResponse);
    });
    // Called for every response of status 400 and above before it is sent, so a
    // client that has its answer can count on the failure being reported.
    Server.set_error_handler([this](const httplib::Request &aRequest, httplib::Response &aResponse) {
      if (aResponse.body.empty())
        SetError(aResponse, aResponse.status, aResponse.status == 404 ? "not found" : "request refused");
      if (aResponse.has_header(kFileFaultHeader))
        Failed.fetch_add(1);
      else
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
      SetBody(aResponse, asset->second.Body, asset->second.Type.c_str());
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

  // The file a request names: "file" given once, or not at all for the first.
  std::optional<std::size_t> FileParameter(const httplib::Request &aRequest) const {
    if (aRequest.get_param_value_count("file") == 0)
      return 0;
    const auto file = Parameter(aRequest, "file", Files.Count() - 1);
    return file ? std::optional<std::size_t>(static_cast<std::size_t>(*file)) : std::nullopt;
  }
  std::string FileParameterRule() const {
    return "file must be a file number below " + std::to_string(Files.Count());
  }

  // File aIndex, opened; when it vanished or changed, the answer is 409 and the
  // terminal is told the first time; 503 when no descriptor was left for it.
  TServedFileSet::TUse Use(std::size_t aIndex, httplib::Response &aResponse) {
    TServedFileSet::TUse use = Files.Use(aIndex);
    if (use.File)
      return use;
    if (use.Busy) {
      SetError(aResponse, 503, use.Fault);
      return use;
    }
    const std::string named = Printable(Files.Described(aIndex).Name) + ": " + use.Fault;
    if (use.NewFault && Settings.ReportDamage)
      Settings.ReportDamage(named);
    SetError(aResponse, 409, named);
    aResponse.set_header(kFileFaultHeader, named);
    return use;
  }

  void ServeRecords(const httplib::Request &aRequest, httplib::Response &aResponse) {
    const auto fileIndex = FileParameter(aRequest);
    if (!fileIndex)
      return SetError(aResponse, 400, FileParameterRule());
    const TServedFileSet::TUse use = Use(*fileIndex, aResponse);
    if (!use.File)
      return;
    const TServedFile &file = *use.File;
    const auto &blocks = file.Facts().Blocks;
    const auto block = Parameter(aRequest, "block", blocks.empty() ? 0 : blocks.size() - 1);
    if (!block || blocks.empty())
      return SetError(aResponse, 400, "block must be a block index below " + std::to_string(blocks.size()));
    const uint32_t points = blocks[*block].Points;
    const auto from = Parameter(aRequest, "from", points);
    const auto to = Parameter(aRequest, "to", points);
    if (!from || !to || *from >= *to)
      return SetError(aResponse, 400, "from and to must be record numbers with from < to <= " + std::to_string(points));
    if (*to - *from > kMaxRecordsPerRequest)
      return SetError(aResponse, 400, "at most " + std::to_string(kMaxRecordsPerRequest) + " records per request");
    std::string body(static_cast<std::size_t>(*to - *from) * file.Facts().RecordSize, '\0');
    const std::string failure = file.ReadRecords(*block, *from, *to, body.data());
    if (!failure.empty())
      return SetError(aResponse, 500, failure);
    const std::string fault = file.FirstFault(*block, *from, body.data(), static_cast<std::size_t>(*to - *from));
    if (!fault.empty()) {
      aResponse.set_header(kDamageHeader, fault);
      ReportDamageOnce(*fileIndex, *block, fault);
    }
    aResponse.set_header("Cache-Control", "no-store");
    aResponse.set_content(std::move(body), "application/octet-stream");
  }

  // Damaged point data is served as stored, marked, so that the page can show
  // the block as damaged; the terminal is told once per block.
  void ReportDamageOnce(std::size_t aFile, std::size_t aBlock, const std::string &aFault) {
    {
      std::lock_guard lock(DamageMutex);
      if (!ReportedDamage.insert({aFile, aBlock}).second)
        return;
    }
    if (Settings.ReportDamage)
      Settings.ReportDamage(Printable(Files.Described(aFile).Name) + ": " + aFault +
                            "; the file is damaged (tlx verify tells more)");
  }

  std::string Redacted(std::string aTarget) const {
    for (std::size_t at = aTarget.find(Token); at != std::string::npos; at = aTarget.find(Token, at))
      aTarget.replace(at, Token.size(), "TOKEN");
    return aTarget;
  }

  TViewSettings Settings;
  TServedFileSet Files;
  std::array<double, 3> Origin;
  std::shared_ptr<const std::string> Scene;
  std::map<std::string, TAsset> Assets;
  std::mutex DamageMutex;
  std::set<std::pair<std::size_t, std::size_t>> ReportedDamage;
  std::string Token, Prefix;
  int Port = -1;
  std::atomic<uint64_t> Failed{0};
  TGuardedHttpServer Server;
};

TViewServer::TViewServer(const std::vector<TViewSource> &aSources, const TViewSettings &aSettings)
    : FImpl(std::make_unique<TImpl>(aSources, aSettings)) {}

TViewServer::TViewServer(const std::vector<std::string> &aPaths, const TViewSettings &aSettings)
    : TViewServer(NamedFiles(aPaths), aSettings) {}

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

std::size_t TViewServer::OpenFiles() const { return FImpl->Files.OpenNow(); }

} // namespace tlxtool
