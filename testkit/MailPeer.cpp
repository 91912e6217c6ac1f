/*
 * Runs an aiosmtpd server in a child python3 process and reads its mailbox folder back from disk.
 * The constructor picks one of two command lines: the stock aiosmtpd module, or the embedded
 * script when a login or refused recipients are asked for. Either way the server writes a Maildir
 * under dir_, and that folder is the only channel by which mail comes back. Messages() reads it
 * afresh on each call, and WaitForMessages() repeats that count whenever the folder changes or a
 * wait runs out.
 */
#include "testkit/MailPeer.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TestCA.h"

namespace morvanta::testkit {

namespace fs = std::filesystem;

namespace {

// aiosmtpd's command line cannot ask for a login or refuse recipients: its
// classes can.
constexpr const char* kLoginServer = R"(
import asyncio, ssl, sys
from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
port, box, user, password, cert, key, requiretls = sys.argv[1:8]
refused = {a.lower() for a in sys.argv[8:]}
class Box(Mailbox):
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in refused:
            return '550 5.1.1 Mailbox unavailable'
        envelope.rcpt_tos.append(address)
        return '250 OK'
def check(server, session, envelope, mechanism, data):
    ok = (isinstance(data, LoginPassword) and data.login == user.encode()
          and data.password == password.encode())
    return AuthResult(success=ok, handled=False)
tls = None
if cert:
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cert, key)
def make():
    if not user:
        return SMTP(Box(box), tls_context=tls,
                    require_starttls=tls is not None and requiretls == '1')
    return SMTP(Box(box), tls_context=tls, require_starttls=tls is not None,
                authenticator=check, auth_required=True, auth_require_tls=tls is not None)
loop = asyncio.new_event_loop()
loop.run_until_complete(loop.create_server(make, '127.0.0.1', int(port)))
print('listening', flush=True)
loop.run_forever()
)";

}  // namespace

MailPeer::MailPeer(MailPeerOptions options, MailPeerLogin login) {
  std::string log = dir_.File("smtpd.log");
  int attempt = 0;
  server_ = StartListeningProgram(
      [&](int port) {
        // aiosmtpd insists on creating the mailbox folder itself, so each
        // try gets a fresh name.
        maildir_ = dir_.File("mail" + std::to_string(attempt++));
        // Either condition alone selects the script. With refused recipients but an empty user it
        // runs without an authenticator, so senders still need no login.
        if (!login.user.empty() || !options.refuseRecipients.empty()) {
          std::vector<std::string> args = {"-c",     kLoginServer, std::to_string(port),
                                           maildir_, login.user,   login.password};
          // The script unpacks its arguments by position, so a missing certificate is passed as
          // two empty strings. They read as no TLS there and keep the refused recipients starting
          // at argv[8].
          args.push_back(options.startTls ? options.startTls->CertFile() : "");
          args.push_back(options.startTls ? options.startTls->KeyFile() : "");
          // Read by the script only when there is no user; with a login it requires STARTTLS
          // whenever a certificate is given.
          args.push_back(options.requireTls ? "1" : "0");
          for (const std::string& r : options.refuseRecipients) args.push_back(r);
          return std::make_unique<BackgroundProcess>("/usr/bin/python3", args, log);
        }
        std::vector<std::string> args = {"-m", "aiosmtpd", "-n", "-l",
                                         "127.0.0.1:" + std::to_string(port)};
        if (options.startTls) {
          args.insert(args.end(), {"--tlscert", options.startTls->CertFile(), "--tlskey",
                                   options.startTls->KeyFile()});
          // Given a certificate, aiosmtpd demands STARTTLS by default, so merely offering it takes
          // this extra switch.
          if (!options.requireTls) args.push_back("--no-requiretls");
        }
        args.insert(args.end(), {"-c", "aiosmtpd.handlers.Mailbox", maildir_});
        // Debian's interpreter: the python3 first on PATH may not see python3-aiosmtpd.
        return std::make_unique<BackgroundProcess>("/usr/bin/python3", args, log);
      },
      [&] { return ReadFile(log); }, port_);
}

// Defined here because unique_ptr needs the complete BackgroundProcess to delete it. server_ is
// declared last and so goes first, while dir_ still holds its log and mailbox.
MailPeer::~MailPeer() = default;

std::string MailPeer::Url() const {
  return "smtp://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> MailPeer::Messages() const {
  // Maildir moves a message into new/ only once it is complete.
  std::vector<fs::directory_entry> files;
  // With the error code a folder that cannot be opened gives an empty range instead of an
  // exception, and so an empty list.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(maildir_ + "/new", ec)) files.push_back(entry);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    auto ta = a.last_write_time(), tb = b.last_write_time();
    // Files with equal write times fall back to path order, which keeps the result stable between
    // calls.
    return ta != tb ? ta < tb : a.path() < b.path();
  });
  std::vector<std::string> messages;
  for (const auto& f : files) messages.push_back(ReadFile(f.path()));
  return messages;
}

bool MailPeer::WaitForMessages(size_t n, int timeoutMs) const {
  // inotify wakes the wait when a file lands; short polls only if it fails.
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The watch is set before the first count. A message landing between a count and the poll leaves
  // an event queued, so the poll returns at once.
  bool watching =
      fd >= 0 && ::inotify_add_watch(fd, (maildir_ + "/new").c_str(), IN_MOVED_TO | IN_CREATE) >= 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool done = false;
  for (;;) {
    // Counting comes before the deadline check, so a zero timeout still looks once, and mail that
    // lands as the last poll expires still counts.
    if (Messages().size() >= n) {
      done = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // With 5000 ms left, a working watch sleeps up to 5000 ms. Without one, poll gets no
    // descriptors and is a plain sleep of at most 20 ms.
    if (::poll(&p, watching ? 1 : 0,
               static_cast<int>(watching ? left : std::min<int64_t>(left, 20))) > 0) {
      char events[4096];
      // Empties the queue, since leftover events would make the next poll return at once. The
      // non-blocking descriptor is what ends this loop.
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
  }
  if (fd >= 0) ::close(fd);
  return done;
}

}  // namespace morvanta::testkit
