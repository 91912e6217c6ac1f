// What the server assumes of Asio's internals (HttpAsioInternals.h), each
// on its own: should a version of Asio change one, a test here fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/http/HttpAsioInternals.h"

namespace morvanta::httpd {
namespace {

void Ring(int fd) {
  const uint64_t one = 1;
  ASSERT_EQ(::write(fd, &one, sizeof one), ssize_t(sizeof one));
}

void Drain(int fd) {
  uint64_t count = 0;
  ASSERT_EQ(::read(fd, &count, sizeof count), ssize_t(sizeof count));
}

// The reactor hands an edge to the wait it finds queued and otherwise
// keeps note of it for the next wait, which then looks once; a wait that
// ended stands for every edge before it.
TEST(HttpAsioInternals, AnEdgeWaitLooksOnlyAfterAnEdgeThatFoundNoWait) {
  net::io_context ioc(1);
  auto work = net::make_work_guard(ioc);  // poll() must not stop it
  const int bell = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(bell, 0);
  TEdgeDescriptor descriptor;
  boost::system::error_code ec;
  descriptor.Open(ioc, bell, ec);
  ASSERT_FALSE(ec);
  int looks = 0, ended = 0;
  bool readyAnswer = false;
  boost::system::error_code last;
  auto wait = [&] {
    descriptor.WaitEdge(
        [&] {
          ++looks;
          return readyAnswer;
        },
        [&](const boost::system::error_code& e) {
          ++ended;
          last = e;
        });
  };

  // A new descriptor may be ready: the first wait looks; told no, it waits
  // for the edge.
  wait();
  ioc.poll();
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(ended, 0);
  Ring(bell);
  ioc.poll();
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(last);
  Drain(bell);

  // After a wait that ended, the next is queued without a look.
  wait();
  ioc.poll();
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(ended, 1);
  Ring(bell);
  ioc.poll();
  EXPECT_EQ(ended, 2);
  Drain(bell);

  // An edge that found no wait: the next wait looks, and ends at once when
  // the look finds something.
  Ring(bell);
  ioc.poll();
  readyAnswer = true;
  wait();
  EXPECT_EQ(looks, 2);
  ioc.poll();
  EXPECT_EQ(ended, 3);
  Drain(bell);

  // Closing ends a wait as aborted.
  wait();
  ioc.poll();
  EXPECT_EQ(ended, 3);
  descriptor.Close();
  ioc.poll();
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(last, net::error::operation_aborted);
}

// Whether the epoll instance of the process that holds descriptor fd (of
// the file with inode) lists it.
bool InSomeEpoll(int fd, ino_t inode) {
  const std::string tfd =
      "tfd: " + std::string(8 - std::min<size_t>(8, std::to_string(fd).size()), ' ') +
      std::to_string(fd) + " ";
  std::ostringstream ino;
  ino << "ino:" << std::hex << inode;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind(tfd, 0) == 0 && line.find(ino.str()) != std::string::npos) return true;
    }
  }
  return false;
}

// Told that an accepted descriptor is non-blocking and never duplicated,
// Asio takes its word: it leaves the descriptor's mode alone, and taking
// the descriptor out of epoll to the close (which a duplicate would keep
// in). A socket handed over the public way is taken out explicitly.
TEST(HttpAsioInternals, AnAcceptedSocketIsTakenAtItsWord) {
  net::io_context ioc(1);
  auto& reactor = net::use_service<TReactor>(ioc);
  std::atomic<int> count{0};
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(pair[0], &st), 0);
    const int fd = pair[0];
    // Kept open beside it, against the requirement, to see what the close does.
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
    ASSERT_GE(duplicate, 0);
    boost::system::error_code ec;
    {
      TSocket socket(net::make_strand(ioc));
      if (accepted) {
        socket.AssignAccepted(fd, reactor, count, ec);
        EXPECT_EQ(count.load(), 1);
      } else {
        socket.assign(net::ip::tcp::v4(), fd, ec);
      }
      ASSERT_FALSE(ec);
      // The descriptor is blocking here: Asio says what it was told.
      EXPECT_EQ(socket.native_non_blocking(), accepted);
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_TRUE(InSomeEpoll(fd, st.st_ino));
      socket.close(ec);
      EXPECT_FALSE(ec);
      EXPECT_EQ(InSomeEpoll(fd, st.st_ino), accepted);
    }
    EXPECT_EQ(count.load(), 0);
    ::close(duplicate);
    ::close(pair[1]);
  }
}

// The heap the calling thread's sockets take, in bytes, while n sockets are
// handed to ioc.
size_t HeapForSockets(net::io_context& ioc, int n) {
  std::vector<net::ip::tcp::socket> sockets;
  sockets.reserve(size_t(n));
  for (int i = 0; i < n; ++i) sockets.emplace_back(ioc);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < n; ++i) sockets[size_t(i)].assign(net::ip::tcp::v4(), fds[size_t(i)]);
  const size_t after = mallinfo2().uordblks;
  return after > before ? after - before : 0;
}

// The records of descriptors made ahead are the ones later sockets take:
// handing sockets over then takes no memory.
TEST(HttpAsioInternals, RecordsMadeAheadAreTakenBySocketsLater) {
  net::io_context ahead(1), plain(1);
  ASSERT_TRUE(MakeRecordsAhead(ahead, 64));
  (void)net::use_service<TReactor>(plain);
  const size_t withRecords = HeapForSockets(ahead, 64);
  const size_t without = HeapForSockets(plain, 64);
  EXPECT_GE(without, 64 * sizeof(TReactor::descriptor_state));
  EXPECT_LT(withRecords * 8, without) << withRecords << " against " << without;
}

// The heap the calling thread takes for n strands of ioc, kept.
size_t HeapForStrands(net::io_context& ioc, int n) {
  std::vector<TStrand> strands;
  strands.reserve(size_t(n));
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < n; ++i) strands.emplace_back(ioc.get_executor());
  const size_t after = mallinfo2().uordblks;
  return after > before ? after - before : 0;
}

// Once MakeStrandMutexes has run, strands made later make no mutex.
TEST(HttpAsioInternals, StrandsMadeLaterMakeNoMutex) {
  net::io_context warm(1), cold(1);
  MakeStrandMutexes(warm);
  (void)TStrand(cold.get_executor());  // the service, made once
  const size_t warmHeap = HeapForStrands(warm, 500);
  const size_t coldHeap = HeapForStrands(cold, 500);
  // 500 strands pick most of the 193 mutexes.
  EXPECT_GE(coldHeap, warmHeap + 150 * sizeof(pthread_mutex_t)) << warmHeap << " / " << coldHeap;
}

}  // namespace
}  // namespace morvanta::httpd
