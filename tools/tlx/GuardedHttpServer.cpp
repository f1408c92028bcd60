#include "GuardedHttpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tlxtool {

namespace {

using TClock = std::chrono::steady_clock;

// A request head longer than this is refused: the page's requests are a few
// hundred bytes, and httplib allows 8 KiB for the request line alone.
constexpr std::size_t kMaxHeadBytes = 16384;
constexpr std::size_t kReceiveChunk = 4096;
constexpr std::size_t kMaxReportedLine = 200;

// Runs each task at once on the accept loop's thread. The only task httplib
// gives it is handing a new socket over, which never blocks.
class TInlineQueue final : public httplib::TaskQueue {
public:
  void enqueue(std::function<void()> aTask) override { aTask(); }
  void shutdown() override {}
};

// Rounded up, so that a wait until a deadline does not end just before it.
int MillisecondsUntil(TClock::time_point aDeadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(aDeadline - TClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

// Whether aFd becomes ready for aEvents before aDeadline.
bool WaitReady(int aFd, short aEvents, TClock::time_point aDeadline) {
  for (;;) {
    pollfd watched{aFd, aEvents, 0};
    const int ready = ::poll(&watched, 1, MillisecondsUntil(aDeadline));
    if (ready > 0)
      return true;
    if (ready == 0 || errno != EINTR)
      return false;
  }
}

void AddressOf(int aFd, bool aPeer, std::string &aIp, int &aPort) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  const int got = aPeer ? ::getpeername(aFd, reinterpret_cast<sockaddr *>(&address), &length)
                        : ::getsockname(aFd, reinterpret_cast<sockaddr *>(&address), &length);
  aIp.clear();
  aPort = 0;
  if (got != 0)
    return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)))
      aIp = text;
    aPort = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text)))
      aIp = text;
    aPort = ntohs(v6->sin6_port);
  }
}

} // namespace

// One client connection and what it sent that has not been handled yet.
struct TGuardedHttpServer::TConnection {
  TConnection(int aFd, std::chrono::milliseconds aTimeout) : Fd(aFd) { Rearm(aTimeout); }
  ~TConnection() {
    if (Fd >= 0)
      ::close(Fd);
  }
  TConnection(const TConnection &) = delete;
  TConnection &operator=(const TConnection &) = delete;

  std::size_t Unread() const { return Buffer.size() - Consumed; }
  // Whether a whole request head (up to its empty line) is buffered. Empty
  // lines before a request line are allowed, as for any HTTP server.
  bool HeadComplete() const {
    std::size_t start = Consumed;
    while (start < Buffer.size() && (Buffer[start] == '\r' || Buffer[start] == '\n'))
      ++start;
    return Buffer.find("\r\n\r\n", start) != std::string::npos || Buffer.find("\n\n", start) != std::string::npos;
  }
  // The method and target of the request line, as far as it arrived.
  std::string MethodAndTarget() const {
    std::size_t start = Consumed;
    while (start < Buffer.size() && (Buffer[start] == '\r' || Buffer[start] == '\n'))
      ++start;
    std::string line = Buffer.substr(start, std::min(Buffer.find('\n', start), Buffer.size()) - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (const std::size_t version = line.rfind(" HTTP/"); version != std::string::npos && version > line.find(' '))
      line.erase(version);
    return line.substr(0, kMaxReportedLine);
  }
  // Starts waiting for the next request: what is left is a pipelined one.
  void Rearm(std::chrono::milliseconds aTimeout) {
    Buffer.erase(0, Consumed);
    Consumed = 0;
    Since = TClock::now();
    Deadline = Since + aTimeout;
  }

  int Fd;
  std::string Buffer;
  std::size_t Consumed = 0;
  TClock::time_point Since, Deadline;
  int Served = 0;
};

// What httplib parses a request from and writes its answer to: the buffered
// head first, then the socket, every wait bounded.
class TGuardedHttpServer::TStream final : public httplib::Stream {
public:
  TStream(TConnection &aConnection, TClock::time_point aReadDeadline, std::chrono::milliseconds aWriteStall)
      : FConnection(aConnection), FReadDeadline(aReadDeadline), FWriteStall(aWriteStall) {}

  bool is_readable() const override {
    return FConnection.Unread() > 0 || WaitReady(FConnection.Fd, POLLIN, FReadDeadline);
  }
  bool is_writable() const override { return WaitReady(FConnection.Fd, POLLOUT, TClock::now() + FWriteStall); }

  ssize_t read(char *aTarget, size_t aSize) override {
    if (const std::size_t buffered = std::min(aSize, FConnection.Unread()); buffered > 0) {
      FConnection.Buffer.copy(aTarget, buffered, FConnection.Consumed);
      FConnection.Consumed += buffered;
      return static_cast<ssize_t>(buffered);
    }
    for (;;) {
      if (!WaitReady(FConnection.Fd, POLLIN, FReadDeadline))
        return -1;
      const ssize_t got = ::recv(FConnection.Fd, aTarget, aSize, MSG_DONTWAIT);
      if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return got;
    }
  }

  ssize_t write(const char *aSource, size_t aSize) override {
    std::size_t done = 0;
    while (done < aSize) {
      const ssize_t sent = ::send(FConnection.Fd, aSource + done, aSize - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!is_writable())
          return -1;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(aSize);
  }

  void get_remote_ip_and_port(std::string &aIp, int &aPort) const override { AddressOf(FConnection.Fd, true, aIp, aPort); }
  void get_local_ip_and_port(std::string &aIp, int &aPort) const override { AddressOf(FConnection.Fd, false, aIp, aPort); }
  socket_t socket() const override { return FConnection.Fd; }

private:
  TConnection &FConnection;
  TClock::time_point FReadDeadline;
  std::chrono::milliseconds FWriteStall;
};

struct TGuardedHttpServer::TState {
  TState(const TConnectionLimits &aLimits, TRefusal aRefused) : Limits(aLimits), Refused(std::move(aRefused)) {
    Limits.Workers = std::max(1, Limits.Workers);
    Limits.MaxRequests = std::max(1, Limits.MaxRequests);
    Limits.MaxWaiting = std::max(1, Limits.MaxWaiting);
    Limits.MaxRequestsPerConnection = std::max(1, Limits.MaxRequestsPerConnection);
    Epoll = ::epoll_create1(EPOLL_CLOEXEC);
    Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (Epoll < 0 || Wake < 0)
      throw std::runtime_error("cannot set up the server's connection handling");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = Wake;
    ::epoll_ctl(Epoll, EPOLL_CTL_ADD, Wake, &event);
  }
  ~TState() {
    ::close(Epoll);
    ::close(Wake);
  }

  void Signal() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(Wake, &one, sizeof(one));
  }

  // Handed to the waiting thread: new connections and those answered that stay open.
  void Hand(std::unique_ptr<TConnection> aConnection) {
    {
      std::lock_guard lock(Mutex);
      if (!Stopping)
        Inbox.push_back(std::move(aConnection));
    }
    Signal();
  }

  // ------------------------------------------------ the waiting thread
  void WaitForHeads() {
    std::vector<epoll_event> events(64);
    while (!Stopping) {
      const int ready = ::epoll_wait(Epoll, events.data(), static_cast<int>(events.size()), NextDeadlineMs());
      for (int k = 0; k < ready; ++k) {
        if (events[k].data.fd == Wake)
          TakeInbox();
        else if (const auto found = Waiting.find(events[k].data.fd); found != Waiting.end())
          Receive(found);
      }
      ExpireOverdue();
    }
    std::lock_guard lock(Mutex);
    Inbox.clear();
    Waiting.clear();
    WaitingCount = 0;
  }

  int NextDeadlineMs() const {
    if (Waiting.empty())
      return -1;
    TClock::time_point soonest = TClock::time_point::max();
    for (const auto &[fd, connection] : Waiting)
      soonest = std::min(soonest, connection->Deadline);
    return MillisecondsUntil(soonest);
  }

  void TakeInbox() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(Wake, &count, sizeof(count));
    std::vector<std::unique_ptr<TConnection>> arrived;
    {
      std::lock_guard lock(Mutex);
      arrived.swap(Inbox);
    }
    for (auto &connection : arrived)
      Admit(std::move(connection));
  }

  void Admit(std::unique_ptr<TConnection> aConnection) {
    if (aConnection->HeadComplete())
      return Dispatch(std::move(aConnection));
    if (static_cast<int>(Waiting.size()) >= Limits.MaxWaiting)
      CloseLongestWaiting();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = aConnection->Fd;
    if (::epoll_ctl(Epoll, EPOLL_CTL_ADD, aConnection->Fd, &event) != 0)
      return;
    Waiting.emplace(aConnection->Fd, std::move(aConnection));
    WaitingCount = static_cast<int>(Waiting.size());
  }

  // The client that has kept its place longest without a request gives it up:
  // clients that send their requests are then served however many do not.
  void CloseLongestWaiting() {
    const auto oldest = std::min_element(Waiting.begin(), Waiting.end(), [](const auto &a, const auto &b) {
      return a.second->Since < b.second->Since;
    });
    if (oldest != Waiting.end())
      Forget(oldest);
  }

  using TWaitingEntry = std::unordered_map<int, std::unique_ptr<TConnection>>::iterator;

  std::unique_ptr<TConnection> Forget(TWaitingEntry aEntry) {
    std::unique_ptr<TConnection> connection = std::move(aEntry->second);
    ::epoll_ctl(Epoll, EPOLL_CTL_DEL, connection->Fd, nullptr);
    Waiting.erase(aEntry);
    WaitingCount = static_cast<int>(Waiting.size());
    return connection;
  }

  void Receive(TWaitingEntry aEntry) {
    TConnection &connection = *aEntry->second;
    char chunk[kReceiveChunk];
    for (;;) {
      const ssize_t got = ::recv(connection.Fd, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (got > 0) {
        connection.Buffer.append(chunk, static_cast<std::size_t>(got));
        if (connection.Unread() > kMaxHeadBytes)
          break;
        continue;
      }
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        break;
      Forget(aEntry); // the client closed it, or it failed
      return;
    }
    if (connection.HeadComplete()) {
      Dispatch(Forget(aEntry));
    } else if (connection.Unread() > kMaxHeadBytes) {
      Refuse(Forget(aEntry), 431, "the request head is longer than " + std::to_string(kMaxHeadBytes) + " bytes");
    }
  }

  void ExpireOverdue() {
    const TClock::time_point now = TClock::now();
    for (auto entry = Waiting.begin(); entry != Waiting.end();) {
      const auto next = std::next(entry);
      if (entry->second->Deadline <= now) {
        std::unique_ptr<TConnection> connection = Forget(entry);
        // A connection kept open for a next request that never came is simply
        // closed; one that sent part of a request is told why.
        if (connection->Unread() > 0)
          Refuse(std::move(connection), 408,
                 "the request did not arrive whole within " + std::to_string(Limits.HeadTimeout.count()) + " ms");
      }
      entry = next;
    }
  }

  void Dispatch(std::unique_ptr<TConnection> aConnection) {
    {
      std::lock_guard lock(Mutex);
      if (Handled < Limits.MaxRequests && !Stopping) {
        ++Handled;
        Active.insert(aConnection->Fd);
        Queue.push_back(std::move(aConnection));
        WorkAvailable.notify_one();
        return;
      }
    }
    Refuse(std::move(aConnection), 503, "busy: too many requests at once");
  }

  // Answers without reading further; the socket's send buffer takes a reply this
  // short at once, and a client that does not read it loses only its own answer.
  void Refuse(std::unique_ptr<TConnection> aConnection, int aStatus, const std::string &aReason) {
    const char *phrase = aStatus == 503 ? "Service Unavailable" : aStatus == 408 ? "Request Timeout"
                                                                                 : "Request Header Fields Too Large";
    const std::string body = aReason + "\n";
    const std::string reply = "HTTP/1.1 " + std::to_string(aStatus) + " " + phrase +
                              "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nX-Tlx-Error: " +
                              aReason + (aStatus == 503 ? "\r\nRetry-After: 1" : "") +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Reported first, so that a client that has its answer can count on the report.
    if (Refused)
      Refused(aConnection->MethodAndTarget(), aStatus, aReason);
    [[maybe_unused]] const ssize_t sent = ::send(aConnection->Fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(aConnection->Fd, SHUT_WR);
  }

  // ------------------------------------------------ the workers
  std::unique_ptr<TConnection> NextToServe() {
    std::unique_lock lock(Mutex);
    WorkAvailable.wait(lock, [this] { return Stopping || !Queue.empty(); });
    if (Stopping)
      return nullptr;
    std::unique_ptr<TConnection> connection = std::move(Queue.front());
    Queue.pop_front();
    return connection;
  }

  void Finished(std::unique_ptr<TConnection> aConnection, bool aKeepOpen) {
    {
      std::lock_guard lock(Mutex);
      --Handled;
      Active.erase(aConnection->Fd);
    }
    if (!aKeepOpen)
      return; // closed as it goes out of scope
    aConnection->Rearm(Limits.HeadTimeout);
    Hand(std::move(aConnection));
  }

  // Every connection ends now: the waiting thread closes the waiting ones, and
  // the handled ones are shut down so that their reads and writes fail at once.
  void Stop() {
    std::lock_guard lock(Mutex);
    Stopping = true;
    for (const int fd : Active)
      ::shutdown(fd, SHUT_RDWR);
    Queue.clear();
    WorkAvailable.notify_all();
    Signal();
  }

  TConnectionLimits Limits;
  TRefusal Refused;
  int Epoll = -1, Wake = -1;
  std::atomic<bool> Stopping{false};
  std::atomic<int> WaitingCount{0};
  // Only the waiting thread touches Waiting.
  std::unordered_map<int, std::unique_ptr<TConnection>> Waiting;
  mutable std::mutex Mutex; // guards what follows
  std::vector<std::unique_ptr<TConnection>> Inbox;
  std::deque<std::unique_ptr<TConnection>> Queue;
  std::condition_variable WorkAvailable;
  std::unordered_set<int> Active;
  int Handled = 0;
};

TGuardedHttpServer::TGuardedHttpServer(const TConnectionLimits &aLimits, TRefusal aRefused)
    : FState(std::make_unique<TState>(aLimits, std::move(aRefused))) {
  new_task_queue = [] { return new TInlineQueue(); };
}

TGuardedHttpServer::~TGuardedHttpServer() = default;

int TGuardedHttpServer::Bind(const std::string &aHost, int aPort) {
  const int port = aPort == 0 ? bind_to_any_port(aHost) : (bind_to_port(aHost, aPort) ? aPort : -1);
  // httplib listens with a queue of 5; a page opening its connections at once
  // while others are held would find the queue full and wait for SYN retries.
  if (port > 0)
    ::listen(svr_sock_, SOMAXCONN);
  return port;
}

bool TGuardedHttpServer::process_and_close_socket(socket_t aSocket) {
  // httplib writes a response's head and body separately; with Nagle's rule the
  // body's last segment would wait for the client's delayed acknowledgement.
  const int yes = 1;
  ::setsockopt(aSocket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  FState->Hand(std::make_unique<TConnection>(aSocket, FState->Limits.HeadTimeout));
  return true;
}

void TGuardedHttpServer::Serve(std::unique_ptr<TConnection> aConnection) {
  const TConnectionLimits &limits = FState->Limits;
  const bool last = ++aConnection->Served >= limits.MaxRequestsPerConnection;
  bool closedByClient = false, answered = false;
  try {
    TStream stream(*aConnection, TClock::now() + limits.HeadTimeout, limits.WriteStall);
    answered = process_request(stream, last, closedByClient, nullptr);
  } catch (const std::exception &) {
    answered = false;
  }
  FState->Finished(std::move(aConnection), answered && !closedByClient && !last && !FState->Stopping);
}

bool TGuardedHttpServer::Run() {
  std::vector<std::thread> threads;
  threads.emplace_back([this] { FState->WaitForHeads(); });
  for (int k = 0; k < FState->Limits.Workers; ++k)
    threads.emplace_back([this] {
      while (std::unique_ptr<TConnection> connection = FState->NextToServe())
        Serve(std::move(connection));
    });
  const bool ran = listen_after_bind();
  FState->Stop();
  for (std::thread &thread : threads)
    thread.join();
  return ran;
}

void TGuardedHttpServer::Shutdown() { stop(); }

TConnectionCounts TGuardedHttpServer::Counts() const {
  std::lock_guard lock(FState->Mutex);
  return {FState->WaitingCount.load(), FState->Handled};
}

} // namespace tlxtool
