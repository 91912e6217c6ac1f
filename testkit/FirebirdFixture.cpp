#include "testkit/FirebirdFixture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "testkit/BuildCache.h"
#include "testkit/Process.h"

namespace morvanta::testkit {
namespace {

namespace fs = std::filesystem;

// The server runs as this user and must be able to write the folders. Root
// hands them over; any other user keeps them and grants the server access
// through an ACL (on a folder also to what the server creates there, for
// both), as an owner may without root.
void GiveToServer(const std::string& path, mode_t mode) {
  if (const passwd* pw = ::getpwnam("firebird")) {
    if (::geteuid() == 0) {
      if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("chown failed for " + path);
    } else {
      std::string entries = "u:firebird:rwx";
      if (fs::is_directory(path))
        entries += ",d:u:firebird:rwx,d:u:" + std::to_string(::geteuid()) + ":rwx";
      const ProcessResult r = RunProgram("/usr/bin/setfacl", {"-m", entries, path});
      if (r.exitCode != 0)
        throw std::runtime_error("setfacl failed for " + path + " (package acl): " + r.err);
    }
  }
  // After the ACL: the mode's group bits become its mask.
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed for " + path);
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Asks scripts/firebird.sh once per process and server whether the server
// answers: a hung one would hold every test for minutes, so each fixture
// fails at once with the script's own message instead.
void CheckServerOnce() {
  static std::mutex lock;
  static std::map<std::string, std::string> causes;  // "host:port" -> "" when it answers
  const std::string server =
      FirebirdFixture::Host() + ":" + std::to_string(FirebirdFixture::Port());
  std::lock_guard<std::mutex> guard(lock);
  auto it = causes.find(server);
  if (it == causes.end()) {
    const ProcessResult r = RunProgram("/bin/bash", {MORVANTA_FIREBIRD_SCRIPT, "check"});
    std::string cause;
    if (r.exitCode != 0) {
      cause = r.err.empty() ? r.out : r.err;
      while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
      if (cause.empty())
        cause = "firebird.sh check failed with exit code " + std::to_string(r.exitCode);
    }
    it = causes.emplace(server, cause).first;
  }
  if (!it->second.empty()) throw std::runtime_error(it->second);
}

// The schema every test database starts with: testkit/sql/*.sql in name order.
std::string SchemaScript() {
  std::vector<fs::path> sqlFiles;
  for (const auto& entry : fs::directory_iterator(MORVANTA_TESTKIT_SQL_DIR))
    if (entry.path().extension() == ".sql") sqlFiles.push_back(entry.path());
  std::sort(sqlFiles.begin(), sqlFiles.end());
  std::string script;
  for (const auto& f : sqlFiles) script += ReadFile(f.string()) + "\ncommit;\n";
  return script;
}

constexpr const char* kDatabaseOptions = " page_size 16384 default character set UTF8";

// The server writes the template in a folder of its own; the finished file
// goes into the build's cache, made once per schema for every test process.
void BuildTemplate(const std::string& schema, const std::string& cacheFolder) {
  TempDir folder;
  GiveToServer(folder.Path(), 0770);
  const std::string file = folder.File("template.fdb");
  const std::string script =
      "create database " +
      Quote(FirebirdFixture::Host() + "/" + std::to_string(FirebirdFixture::Port()) + ":" + file) +
      " user " + Quote(FirebirdFixture::User()) + " password " +
      Quote(FirebirdFixture::Password()) + kDatabaseOptions + ";\n" + schema;
  folder.Write("template.sql", script);
  const ProcessResult r =
      RunProgram("/usr/bin/isql-fb", {"-q", "-b", "-i", folder.File("template.sql")});
  if (r.exitCode != 0 || !fs::exists(file))
    throw std::runtime_error("cannot build the template database: " + r.out + r.err);
  fs::copy_file(file, cacheFolder + "/template.fdb");
}

const std::string& TemplatePath() {
  static std::mutex lock;
  static std::string path;
  std::lock_guard<std::mutex> guard(lock);
  if (!path.empty()) return path;
  const std::string schema = SchemaScript();
  // Per server too: the first fixture against another server builds on it,
  // which tells at once whether that server answers.
  const std::string server =
      FirebirdFixture::Host() + "/" + std::to_string(FirebirdFixture::Port()) + "\n";
  path = BuiltOnce("firebird-template", server + kDatabaseOptions + schema,
                   [&](const std::string& folder) { BuildTemplate(schema, folder); }) +
         "/template.fdb";
  return path;
}

}  // namespace

std::string FirebirdFixture::Host() {
  const char* h = std::getenv("MORVANTA_FB_HOST");
  return h && *h ? h : "127.0.0.1";
}

int FirebirdFixture::Port() {
  const char* p = std::getenv("MORVANTA_FB_PORT");
  if (!p || !*p) return 3050;
  char* end = nullptr;
  const long port = std::strtol(p, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535)
    throw std::runtime_error(std::string("MORVANTA_FB_PORT is not a port number: ") + p);
  return static_cast<int>(port);
}

std::string FirebirdFixture::Password() {
  const char* p = std::getenv("MORVANTA_FB_PASSWORD");
  return p && *p ? p : "masterkey";
}

FirebirdFixture::FirebirdFixture() {
  CheckServerOnce();
  const std::string& source = TemplatePath();
  GiveToServer(dir_.Path(), 0770);
  path_ = dir_.File("test.fdb");
  fs::copy_file(source, path_);
  GiveToServer(path_, 0660);
}

FirebirdFixture::~FirebirdFixture() {
  std::error_code ec;
  fs::remove(path_, ec);
}

void FirebirdFixture::Configure(TZConnection& connection) const {
  connection.Protocol = "firebird";
  connection.HostName = Host();
  connection.Port = Port();
  connection.Database = path_;
  connection.User = User();
  connection.Password = Password();
}

std::unique_ptr<TZConnection> FirebirdFixture::Connect() const {
  auto connection = std::make_unique<TZConnection>();
  Configure(*connection);
  connection->Connect();
  return connection;
}

void FirebirdFixture::KillAttachment(TZConnection& victim) const {
  TZReadOnlyQuery who;
  who.SetConnection(&victim);
  who.SetSQL("select current_connection from rdb$database");
  who.Open();
  const int64_t id = who.Fields(0).AsInt64();
  who.Close();

  auto admin = Connect();
  TZQuery kill;
  kill.SetConnection(admin.get());
  kill.SetSQL("delete from mon$attachments where mon$attachment_id = :id");
  kill.ParamByName("id").SetAsInt64(id);
  kill.ExecSQL();
}

}  // namespace morvanta::testkit
