// The HTTP server behind `tlx view`: the viewer page, a JSON description of the
// Tlx files it serves and ranges of their blocks' records, on 127.0.0.1 only.
//
// Every address starts with a random token made for this run
// (http://127.0.0.1:PORT/TOKEN/...), so that other users of the machine, who can
// reach the loopback port too, get 403 unless they were shown the address. The
// routes under the token:
//   /                 the page (index.html)   /app.js, /worker.js   its scripts
//   /api/scene        every file's description and the scene's origin (JSON,
//                     see DescribeScene in ViewServer.cpp); a tile of a catalog
//                     is described by its catalog entry, without its blocks
//   /api/file?file=F  the description of file F alone (F: 0 when not given),
//                     with its blocks: a tile is opened for it
//   /api/records?file=F&block=K&from=A&to=B
//                     records A to B-1 of block K of file F exactly as stored,
//                     read with one positioned read; B - A is at most
//                     kMaxRecordsPerRequest. A range holding a record that
//                     breaks the rule of every block (not finite, or in the
//                     cloud's box but outside its block's) is marked with the
//                     header X-Tlx-Damaged naming it.
//   /api/ping         "ok": the page asks it to notice when the server stopped
// A file that has vanished or is no longer the one described (see
// ServedFileSet.h) gets 409 for every request that names it, with the reason
// in the header X-Tlx-File-Fault; the terminal is told once. Nothing else is
// read: files named by the user are opened at start, tiles when first asked
// for, and no path is ever taken from a request. A request whose Host header is not this server's
// address (127.0.0.1:PORT or localhost:PORT) gets 403, so that a page of
// another site cannot reach the server through a name it points here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GuardedHttpServer.h"
#include "TileCatalog.h"

namespace tlxtool {

struct TViewSettings {
  uint64_t Budget = 4000000; // points the page keeps loaded at most
  std::string WebFolder;     // index.html and app.js; empty: the page says it was not built
  // Workers, requests at once before 503, connections waiting for a request and
  // how long each may wait (see GuardedHttpServer.h).
  TConnectionLimits Connections;
  // Told about every request that failed (status 400 and above), token removed.
  std::function<void(const std::string &)> ReportFailure;
  // Told once per block whose records break the rule of every block.
  // Also once per file that vanished or changed.
  std::function<void(const std::string &)> ReportDamage;
  // Files kept open at most; 0: from the descriptor limit
  // (TServedFileSet::OpenLimitFromDescriptors).
  std::size_t MaxOpenFiles = 0;
};

class TViewServer {
public:
  static constexpr uint32_t kMaxRecordsPerRequest = 131072;

  // Opens and checks the files named by the user (a tile of a catalog is
  // opened when first asked for); throws std::runtime_error with the reader's
  // message when one is damaged, unfinished or unreadable.
  TViewServer(const std::vector<TViewSource> &aSources, const TViewSettings &aSettings);
  TViewServer(const std::vector<std::string> &aPaths, const TViewSettings &aSettings);
  ~TViewServer();
  TViewServer(const TViewServer &) = delete;
  TViewServer &operator=(const TViewServer &) = delete;

  // Binds 127.0.0.1:aPort (0: a free port). Returns the port; throws when the
  // port cannot be had.
  int Bind(int aPort);
  // Serves until Stop(); returns false when the server could not run.
  bool Serve();
  // Ends Serve() from any thread. It has no effect before Serve() listens, so a
  // caller that may be early repeats it until Serve() returns.
  void Stop();

  const std::string &Token() const;
  // http://127.0.0.1:PORT/TOKEN/ once bound.
  std::string Address() const;
  uint64_t FailedRequests() const;
  TConnectionCounts Connections() const;
  // Files open now, at most MaxOpenFiles.
  std::size_t OpenFiles() const;

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

} // namespace tlxtool
