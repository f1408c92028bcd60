// An HTTP server (cpp-httplib's parser and routing) whose connections cannot
// stop it: a connection is given a worker only once its whole request head has
// arrived, so clients that connect and send nothing, or half a request, hold a
// descriptor for a few seconds and never a worker.
//
//   accept ──> waiting (one thread, epoll) ──head complete──> workers ──keep-alive──┐
//                 ^  at most MaxWaiting; beyond, the one waiting longest is closed   │
//                 │  each for at most HeadTimeout, then 408 (or closed when silent)  │
//                 └──────────────────────────────────────────────────────────────────┘
//
// At most MaxRequests requests are handled or queued for a worker at once; the
// next complete request is answered 503 at once. Shutdown() ends every
// connection at once: the waiting ones are closed, the handled ones shut down
// so that their reads and writes fail.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

namespace tlxtool {

struct TConnectionLimits {
  int Workers = 8;      // requests handled at once
  int MaxRequests = 64; // requests handled or waiting for a worker before 503
  int MaxWaiting = 512; // connections waiting for their request head
  int MaxRequestsPerConnection = 100;
  // From the moment a connection waits for a request (after connecting, or
  // after its previous answer) to its whole head, and for a body once handled.
  std::chrono::milliseconds HeadTimeout{4000};
  // The longest a response may make no progress because the client does not read.
  std::chrono::milliseconds WriteStall{10000};
};

struct TConnectionCounts {
  int Waiting = 0; // connections waiting for a request head
  int Handled = 0; // requests handled or queued for a worker
};

class TGuardedHttpServer : public httplib::Server {
public:
  // Told about every request refused before it reached the routes: aRequest is
  // the method and target as far as they arrived (possibly empty), aStatus 408,
  // 431 or 503.
  using TRefusal = std::function<void(const std::string &aRequest, int aStatus, const std::string &aReason)>;

  TGuardedHttpServer(const TConnectionLimits &aLimits, TRefusal aRefused);
  ~TGuardedHttpServer() override;

  // Binds aHost:aPort (0: a free port) with a listen queue of SOMAXCONN; returns
  // the port, or -1.
  int Bind(const std::string &aHost, int aPort);
  // Serves until Shutdown(); returns false when the server could not run.
  bool Run();
  // Ends Run() from any thread. Like httplib's stop() it has no effect before
  // Run() listens, so a caller that may be early repeats it until Run() returns.
  void Shutdown();
  TConnectionCounts Counts() const;

private:
  struct TConnection;
  class TStream;
  struct TState;

  // Called by httplib's accept loop for every new connection (through a task
  // queue that runs it at once): hands the socket to the waiting thread.
  bool process_and_close_socket(socket_t aSocket) override;
  void Serve(std::unique_ptr<TConnection> aConnection);

  std::unique_ptr<TState> FState;
};

} // namespace tlxtool
