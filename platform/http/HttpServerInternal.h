// The HTTP server's pieces as its own files see them: the listener
// (THttpServer::Impl), the worker threads, the deadlines and the contract
// of a connection. Only platform/http includes it.
//
// The server on Asio: one I/O context per processor, each run by a thread
// of its own, carries the reads, writes and deadlines of the connections it
// was given; a connection that waits for its client holds no thread. Each
// context waits on the listening socket as an exclusive waiter: a new
// connection wakes one context that waits, which accepts it and keeps it.
// No thread hands connections to another, so no thread of ours wakes
// another for a connection (on virtual machines such a wake is among the
// dearest things a connection costs). A request event (the owner's
// callback) runs on the thread that read the request, and TWorkers adds a
// helper thread to a context whose threads are all held by slow events, so
// the other connections go on. As a context may then have two threads,
// each connection runs on a strand of its own.
//
// Connections beyond the worker count wait without a thread; accepting
// pauses only when the connections of every server of the process (and
// their spooled bodies) hold the descriptors the rest of the process leaves
// them, less a reserve for the journal, the database and the like.
//
// Files: HttpListener.cpp (listening, accepting, start and stop),
// HttpSession.cpp (a connection), HttpTls.cpp (TLS set-up),
// HttpRequestReading.cpp (reading a request), HttpDeadlines.cpp,
// HttpWorkers.cpp (the worker threads), HttpServer.cpp (the request events).
#pragma once

#include <openssl/types.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/HttpAsioInternals.h"
#include "platform/http/HttpServer.h"
#include "platform/rtl/Exceptions.h"

namespace morvanta {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace httpd {

using TTimer = net::basic_waitable_timer<std::chrono::steady_clock,
                                         net::wait_traits<std::chrono::steady_clock>, TStrand>;

MORVANTA_EXCEPTION_CLASS(ESocketError, Exception);
MORVANTA_EXCEPTION_CLASS(ETlsError, Exception);
// A request body finds no descriptor left within the connections' budget.
MORVANTA_EXCEPTION_CLASS(ESpoolRefused, Exception);

constexpr size_t kStreamBlock = 64 * 1024;
// The first read of a request: enough for most headers, small for the
// thousands of connections that may wait at once.
constexpr size_t kIdleRead = 4 * 1024;
constexpr const char* kUnknownException = "unknown exception";

// What a connection is waiting for; names the deadline that ended it.
enum class TPhase { Idle, Header, Body, Handler, Reply, Closing };

// A deadline of ms milliseconds from now (at least one).
inline std::chrono::milliseconds Ms(int64_t ms) {
  return std::chrono::milliseconds(std::max<int64_t>(ms, 1));
}

// The journal text of a connection closed by the deadline of phase.
std::string DeadlineText(TPhase phase, const THttpServerOptions& opt);

// The deadline of a request body: the whole body within one window
// (BodyTimeout), or else at least minRate bytes a second over each window.
// One connection's.
class TBodyWindow {
 public:
  using TClock = std::chrono::steady_clock;
  void Start(int64_t windowMs, int64_t minRate);
  // n more bytes of the body arrived.
  void Received(size_t n);
  // When the connection is closed unless more arrives.
  TClock::time_point Deadline() const;

 private:
  TClock::duration window_{};
  uint64_t quota_ = 0;  // bytes a window must bring
  TClock::time_point end_{};
  uint64_t bytes_ = 0;  // in the window that ends at end_
};

// Deadline lines: at most one a second for each kind; the others are
// counted, and the count goes out with the kind's next line, or a second
// later. Any thread; Start and Stop on the server's owning thread.
class TDeadlineJournal {
 public:
  using TWrite = std::function<void(const THttpServer::TPeer&, const std::string&)>;
  // The counts are written from ioc's thread.
  void Start(net::io_context& ioc, TWrite write);
  // After ioc has stopped: writes the counts still held.
  void Stop();
  void Note(TPhase phase, const THttpServer::TPeer& peer, const std::string& text);

 private:
  struct TKind {
    std::mutex mutex;
    std::chrono::steady_clock::time_point last{};  // guarded by mutex: the last line
    size_t held = 0;                               // guarded by mutex: lines not written
    std::string text;                              // guarded by mutex: the last of them
    THttpServer::TPeer peer;                       // guarded by mutex
    std::optional<net::steady_timer> timer;        // guarded by mutex; armed while held > 0
  };
  void Flush(TKind& kind);

  TWrite write_;
  TKind kinds_[3];  // header, body, reply
};

// The worker threads. Each I/O context has a thread of its own, and a
// request event runs on the thread that read its request: a hand-over to
// another thread costs more than most events. When every thread of a
// context has been inside request events for a while, a helper thread
// joins that context until one is free again, so a slow event never
// stalls the other connections. At most maxThreads threads in all, so at
// most that many request events at once. A helper whose context is free
// again waits for the next call (at most one waiting helper per context)
// instead of ending: under load that happens hundreds of times a second.
//
// Start and Stop belong to the server's owning thread.
class TWorkers {
  struct TContext;

 public:
  using TReport = std::function<void(const std::string&)>;

  // Marks the calling thread as inside a request event while it lives.
  class TEvent {
   public:
    TEvent();
    ~TEvent();
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

   private:
    TContext* context_;
  };

  // Throws Exception when a thread cannot be made; the ones made are stopped
  // once the contexts are.
  void Start(const std::vector<net::io_context*>& contexts, int maxThreads, int priority,
             TReport onPriority, TReport onError);

  // Call once every context has been stopped: joins every thread.
  void Stop();

  // Tests: helper threads made so far, and those waiting for a call.
  int HelpersMade() const;
  int HelpersWaiting() const;

 private:
  struct TContext {
    net::io_context* ioc = nullptr;
    std::atomic<int> free{0};         // threads running it, not inside an event
    std::atomic<uint64_t> events{0};  // events begun on it
    uint64_t seenEvents = 0;          // the watcher's
  };

  // A helper waiting for a context to join.
  struct TIdleHelper {
    TContext* call = nullptr;
  };

  static TContext*& Current();
  // Throws Exception when the thread cannot be made.
  void AddThread(TContext& context, bool helper);
  // A waiting helper joins the context; false when none waits.
  bool CallHelper(TContext& context);
  void Run(TContext& context, bool helper);
  // Runs the context as one of its threads until it returns (the context's
  // own thread) or has a free thread besides (a helper).
  void Serve(TContext& context, bool helper);
  // A helper done with its context: the next context to join, or null when
  // it is to end.
  TContext* AwaitCall();
  void Watch();

  static constexpr int kWatchMs = 5;

  std::vector<std::unique_ptr<TContext>> contexts_;  // fixed between Start and Stop
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable called_;       // helpers waiting for a call
  bool stopping_ = false;                // guarded by mutex_
  std::vector<unsigned long> threads_;   // guarded by mutex_
  std::vector<unsigned long> finished_;  // guarded by mutex_: helpers to join
  std::vector<TIdleHelper*> idle_;       // guarded by mutex_
  int helpersMade_ = 0;                  // guarded by mutex_
  std::atomic<int> threadCount_{0};
  int maxThreads_ = 1;
  unsigned long watcher_ = 0;
  int priority_ = 0;
  std::atomic<bool> priorityReported_{false};
  TReport onPriority_, onError_;
};

// What the request bodies being read may take of the server: descriptors
// for spool files, and memory; any thread.
class TBodyBudget {
 public:
  // False when no descriptor is left for one more file.
  virtual bool TakeSpool() = 0;
  virtual void GiveSpool() = 0;
  // False when bytes more would take the bodies in memory past their bound.
  virtual bool TakeMemory(size_t bytes) = 0;
  virtual void GiveMemory(size_t bytes) = 0;
  // Whether the bodies in memory hold half their bound or more.
  virtual bool MemoryTight() const = 0;

 protected:
  ~TBodyBudget() = default;
};

// Waits for a descriptor of the budget below.
class TRoomWaiter {
 public:
  // Called under the budget's lock: may only post.
  virtual void RoomCame() = 0;

 protected:
  ~TRoomWaiter() = default;
};

// The descriptors the connections of every HTTP server of the process (and
// their spooled bodies) may hold together: the open-file limit less what the
// rest of the process holds (journal files, database connections, queue
// files, the servers' own) and a reserve, so that client connections alone
// never leave an open without a descriptor. What the rest holds is counted
// in the process's descriptor table when a server starts or stops, when an
// open failed for want of one, and, at most every 100 ms, while the budget
// is spent. Any thread.
class TDescriptorBudget {
 public:
  // The process's one: descriptors are the process's.
  static TDescriptorBudget& Process();

  // One descriptor more; false when none is left, and then waiter (when
  // given) is called once one may be, unless withdrawn first.
  bool Take(TRoomWaiter* waiter = nullptr) {
    if (held_.fetch_add(1) < cap_.load(std::memory_order_relaxed)) return true;
    Give();
    return TakeSlowly(waiter);
  }
  void Give() {
    held_.fetch_sub(1);
    if (waiting_.load()) WakeWaiters(false);
  }
  // False when the waiter was not waiting (it was called, or never waited).
  bool Withdraw(TRoomWaiter& waiter);
  // Counts what the rest of the process holds again.
  void Measure() { WakeWaiters(true); }

  struct TFigures {
    size_t limit = 0, others = 0, reserve = 0, cap = 0, held = 0;
  };
  TFigures Figures();

 private:
  TDescriptorBudget();
  bool TakeSlowly(TRoomWaiter* waiter);
  void WakeWaiters(bool measure);
  // Requires: mutex_ held.
  void MeasureLocked();

  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> cap_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  int table_ = -1;                 // guarded by mutex_: the process's descriptor table
  size_t limit_ = 0, others_ = 0;  // guarded by mutex_
  std::chrono::steady_clock::time_point measured_{};  // guarded by mutex_
  std::vector<TRoomWaiter*> waiters_;                 // guarded by mutex_
};

// A connection, seen by the server: it can be asked to close.
class TSessionBase : public std::enable_shared_from_this<TSessionBase> {
 public:
  virtual ~TSessionBase() = default;
  // On the connection's strand: registers with the server and starts reading.
  virtual void Begin() = 0;
  virtual void Close() = 0;  // posts to the connection's strand
};

}  // namespace httpd

class THttpServer::Impl final : public httpd::TBodyBudget {
 public:
  explicit Impl(THttpServer& owner) : owner_(owner), opt_(owner.options_) {}
  ~Impl() { Stop(); }

  void Start();
  void StopAccepting();
  void Stop();
  bool Active() const { return active_; }
  int Port() const { return port_; }

  // For the connections.
  THttpServer& owner_;
  const THttpServerOptions& opt_;
  httpd::TWorkers workers_;
  std::atomic<bool> stopping_{false};
  void Report(const TPeer& peer, const std::string& className, const std::string& message);
  // A connection closed by the deadline of phase (not the idle one).
  void ReportDeadline(httpd::TPhase phase, const TPeer& peer, const std::string& message);
  // Spooled bodies count against the descriptors the connections may use.
  bool TakeSpool() override;
  void GiveSpool() override;
  // Bodies in memory are bounded together, whatever the connections.
  bool TakeMemory(size_t bytes) override;
  void GiveMemory(size_t bytes) override;
  bool MemoryTight() const override {
    return bodyMemory_.load(std::memory_order_relaxed) * 2 >= opt_.memoryBodiesBytes;
  }
  void Dispatch(const TPeer& peer, THttpRequestInfo& request, THttpResponseInfo& response);
  // False when the server is stopping: the connection is not to start.
  bool Added(httpd::TSessionBase* session);
  void Removed(httpd::TSessionBase* session);

 private:
  // A context's share of the listening socket: a descriptor of its own for
  // it, an exclusive waiter in an epoll instance of the context's own, which
  // is in the context's reactor: a new connection wakes one waiting
  // context, which accepts it itself. Only the context uses its descriptors
  // (one wait, ring, retry or call of Accept at a time), until Stop; the
  // counts are shared.
  //
  // Its doorbell (an eventfd in the same reactor) calls the next accept
  // before a connection starts: a request event the connection runs may
  // hold the thread, and a helper thread sees only what the reactor holds
  // (the context runs on one thread's terms, so what that thread posts
  // waits for it). Each ring is an edge that epoll reports, so a wait
  // queued before the ring is woken without the system calls of Asio's
  // wait, and the counter is never read (it only grows, a ring at a time).
  class TListen final : public httpd::TRoomWaiter {
   public:
    TListen() = default;
    TListen(const TListen&) = delete;
    TListen& operator=(const TListen&) = delete;
    ~TListen() { Close(); }
    // Requires: ioc outlives this.
    void Open(net::io_context& ioc, int listener, boost::system::error_code& ec);
    // Takes the descriptor out of the reactor and closes it.
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    net::io_context& Context() const { return *ioc_; }
    httpd::TReactor& Reactor() const { return poll_.Reactor(); }
    // Calls handler(error_code) on the context once a connection may wait.
    template <class Handler>
    void Wait(Handler handler);
    // To the back of the socket's waiters; false (and no longer a waiter)
    // when epoll refused.
    bool Requeue(boost::system::error_code& ec);
    // Calls handler(error_code) on the context at the first ring after this.
    template <class Handler>
    void WaitBell(Handler handler);
    void Ring();
    // Calls handler(error_code) on the context after ms milliseconds.
    template <class Handler>
    void Retry(int64_t ms, Handler handler);

    // Posts the next accept once a descriptor may be free (see Take).
    std::function<void()> roomCame;
    void RoomCame() override { roomCame(); }
    // The reactor keeps its record of a socket for later sockets. Made
    // ahead on the chores' thread (MakeRecordsAhead), the records, which
    // live on, are not scattered among the connections' memory, which can
    // then go back to the system after a burst.
    std::atomic<int> sockets{0};  // the context's sockets
    std::atomic<int> records{0};  // records made ahead
    std::atomic<bool> making{false};

   private:
    int fd_ = -1;                  // the listening socket's, in poll_
    httpd::TEdgeDescriptor poll_;  // the epoll instance
    httpd::TEdgeDescriptor bell_;  // the eventfd
    net::io_context* ioc_ = nullptr;
    std::optional<net::steady_timer> retry_;
  };
  // On context i: waits for a connection, then calls Accept.
  void Listen(size_t i);
  void Accept(size_t i);
  // The fewest sockets a context has.
  int FewestSockets() const;
  // On the chores' thread: more records for context i.
  void MakeRecords(size_t i);
  void StartSession(size_t i, httpd::TSocket socket, const sockaddr_storage& from);
  void ReportListener(const std::string& className, const std::string& message);
  // On context i, which waits for a descriptor: its next accept.
  void RoomCame(size_t i);

  // One context per I/O thread (TWorkers runs them); a connection stays on
  // the context it was handed to.
  std::vector<std::unique_ptr<net::io_context>> iocs_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> works_;
  std::vector<std::unique_ptr<TListen>> listens_;  // one per context
  // The chores of the listener (the deadline journal's counts, trimming the
  // allocator after a burst) on a context and thread of their own, which
  // request events never hold up.
  std::optional<net::io_context> choresIoc_;
  unsigned long choresThread_ = 0;
  int listener_ = -1;  // the listening socket, until the server stops accepting
  // Running out of descriptors is reported once an episode: it ends when
  // accepts have taken every connection that waited.
  std::atomic<bool> acceptFailing_{false};
  std::atomic<bool> acceptedSinceFailure_{false};
  // TLS: one OpenSSL library context and TLS context per I/O context, so
  // handshakes on different threads share no OpenSSL locks or reference
  // counts (OpenSSL 3.0 serialises much of a handshake on them). The
  // contexts share one set of ticket keys: a session resumes on any of them.
  struct TTls {
    OSSL_LIB_CTX* library = nullptr;
    std::optional<ssl::context> context;  // owns an SSL_CTX of library
    TTls() = default;
    TTls(const TTls&) = delete;
    TTls& operator=(const TTls&) = delete;
    ~TTls();
  };
  // Fills tls_ with one context per I/O context. Throws ETlsError.
  void StartTls();
  // Throws ETlsError when the certificate or key cannot be loaded.
  std::unique_ptr<TTls> NewTls(const unsigned char* ticketKeys, size_t ticketKeysSize);
  std::vector<std::unique_ptr<TTls>> tls_;  // one per context; empty without TLS
  std::string keyPassword_;                 // read by OpenSSL through PasswordCallback
  bool running_ = false;                    // Start/Stop thread only: the threads run
  bool active_ = false;                     // Start/Stop thread only
  int port_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;          // a connection ended, room came, or stopping
  std::set<httpd::TSessionBase*> sessions_;  // guarded by mutex_
  std::atomic<size_t> bodyMemory_{0};        // taken by bodies being read
  size_t peakSessions_ = 0;                  // guarded by mutex_: since the last trim
  bool burst_ = false;                       // guarded by mutex_: one is ending
  httpd::TDeadlineJournal deadlines_;
};

namespace httpd {

// A connection on socket, plain or (with tls) TLS; Begin starts it.
std::shared_ptr<TSessionBase> NewSession(THttpServer::Impl& server, TSocket socket,
                                         const THttpServer::TPeer& peer, ssl::context* tls);

}  // namespace httpd

}  // namespace morvanta
