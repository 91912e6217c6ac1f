// A 100 MB file posted as a multipart form part to a peer in another process
// that discards it: our body, read as it is sent, against the curl program
// posting the same file (without waiting for "100 Continue"); and our peak memory growth, which
// must stay small.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "BenchUtil.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpMultipart.h"
#include "platform/rtl/Streams.h"

// Writes the file to send, starts the Python peer, learns its port through a pipe, then times our
// client and curl posting to the same address. Our posts run first, between two readings of this
// process's peak memory, so the growth covers them alone. The peer serves one connection at a time
// and closes it after each reply, and it is stopped before the temporary files are deleted.
extern char** environ;

namespace {

constexpr int64_t kFileBytes = 100 * 1024 * 1024;
constexpr double kMaxGrowthMiB = 16;

// Reads each request's head and body to the end, drops them and answers 200.
const char* kPeer = R"(
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    f = c.makefile('rb')
    length = 0
    while True:
        line = f.readline()
        if line in (b'\r\n', b''): break
        if line.lower().startswith(b'content-length:'): length = int(line.split(b':')[1])
    while length > 0:
        chunk = f.read(min(length, 1 << 20))
        if not chunk: break
        length -= len(chunk)
    c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
    c.close()
)";

// Starts args[0] by its path, without a search of PATH, and returns at once; the caller has to
// wait for the returned process. A negative stdoutFd leaves the child on our standard output.
pid_t Spawn(const std::vector<std::string>& args, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn call; the list must end in a null
  // pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// VmHWM is the highest resident size so far, not the current one, so it does not drop when memory
// is freed. Two readings give the growth above the earlier peak.
int64_t PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

int Run() {
  char folder[] = "/tmp/morvanta-upload-bench-XXXXXX";
  if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
  const std::string file = std::string(folder) + "/pupils.bin";
  {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + i / 977);
    morvanta::TFileStream out(file, morvanta::fmCreate);
    // The 1 MiB block goes out 100 times, which hits kFileBytes exactly. The enclosing scope frees
    // the block and the stream before anything is measured.
    for (int64_t n = 0; n < kFileBytes; n += int64_t(block.size())) out.WriteString(block);
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const pid_t peer = Spawn({"/usr/bin/python3", "-c", kPeer}, pipeFds[1]);
  ::close(pipeFds[1]);
  char portText[16] = {};
  // This blocks until the peer prints its port, which it does only after listen, so the first post
  // finds a listening socket. Reading one byte less than the array holds keeps the text
  // terminated.
  if (::read(pipeFds[0], portText, sizeof portText - 1) <= 0) throw std::runtime_error("no peer");
  ::close(pipeFds[0]);
  const std::string url = "http://127.0.0.1:" + std::to_string(std::atoi(portText)) + "/upload";

  const int64_t before = PeakKiB();
  const double ours = bench::BestSeconds([&] {
    // Each run opens the file and builds the body anew, because sending reads the source through.
    // That setup stays outside the timed call, while curl's time includes its process start and
    // its own opening of the file.
    morvanta::TFileStream source(file, morvanta::fmOpenRead);
    morvanta::THttpMultipartBody body;
    body.AddField("kind", "pupils");
    body.AddFile("file", "pupils.bin", "application/octet-stream", source);
    morvanta::THttpRequest r;
    r.method = "POST";
    r.url = url;
    r.bodyStream = &body;
    morvanta::SetHeader(r.headers, "Content-Type", body.ContentType());
    return bench::Timed([&] {
      if (morvanta::HttpSend(r).status != 200) throw std::runtime_error("peer refused");
    });
  });
  const double growthMiB = double(PeakKiB() - before) / 1024.0;
  const double theirs = bench::BestSeconds([&] {
    return bench::Timed([&] {
      const pid_t curl =
          Spawn({"/usr/bin/curl", "-s", "-o", "/dev/null", "-H", "Expect:", "-F", "kind=pupils",
                 "-F", "file=@" + file + ";type=application/octet-stream", url},
                -1);
      int status = 0;
      ::waitpid(curl, &status, 0);
      // The exit code has a meaning only after a normal exit, so WIFEXITED is tested first; a curl
      // killed by a signal fails here too.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    });
  });
  ::kill(peer, SIGTERM);
  ::waitpid(peer, nullptr, 0);
  // The file goes first, since rmdir removes only an empty folder.
  std::remove(file.c_str());
  ::rmdir(folder);

  bench::PrintComparisons("ours", "curl -F",
                          {{"upload 100 MB", kFileBytes / 1048576.0, ours, theirs}}, 0.9);
  std::printf("peak memory growth while posting: %.1f MiB (bound %.0f MiB: %s)\n", growthMiB,
              kMaxGrowthMiB, growthMiB < kMaxGrowthMiB ? "ok" : "over");
  return 0;
}

}  // namespace

int main() {
  return bench::Main("upload_bench", Run);
}
