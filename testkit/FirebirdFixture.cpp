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

// The SQL files of a set, in order: testkit/sql/*.sql, then the set's own
// folder (or `sqlDir` alone for a scratch set).
std::vector<std::string> SetFiles(const std::string& set, const std::string& sqlDir) {
  auto folder = [](const std::string& dir) {
    if (!fs::is_directory(dir)) throw std::runtime_error("no SQL folder " + dir);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".sql") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
  };
  if (!sqlDir.empty()) return folder(sqlDir);
  std::vector<std::string> files = folder(MORVANTA_TESTKIT_SQL_DIR);
  if (set.empty()) return files;
  if (set != "school" && set != "school-blob" && set != "school-dou" && set != "school-bin" &&
      set != "school-ou")
    throw std::runtime_error("unknown SQL set \"" + set + "\"");
  for (const std::string& f : folder(std::string(MORVANTA_TESTKIT_SQL_DIR) + "/" + set))
    files.push_back(f);
  return files;
}

constexpr const char* kDatabaseOptions = " page_size 16384 default character set UTF8";

bool BlankOrComment(const std::string& line) {
  const size_t at = line.find_first_not_of(" \t\r");
  return at == std::string::npos || line.compare(at, 2, "--") == 0;
}

// isql names the input file and either the line of a syntax error ("At
// line N in file F") or the line after which the refused statement starts
// ("After line N in file F", with "-At line L" within the statement when
// the server tells): turned into "F:line".
std::string FailurePlace(const std::string& output) {
  const size_t inFile = output.find(" in file ");
  if (inFile == std::string::npos) return "";
  const size_t lineStart = output.rfind('\n', inFile) + 1;
  const std::string head = output.substr(lineStart, inFile - lineStart);
  size_t fileEnd = output.find_first_of("\r\n", inFile + 9);
  if (fileEnd == std::string::npos) fileEnd = output.size();
  const std::string file = output.substr(inFile + 9, fileEnd - inFile - 9);
  if (head.rfind("At line ", 0) == 0)
    return file + ":" + std::to_string(std::atoi(head.c_str() + 8));
  if (head.rfind("After line ", 0) != 0) return "";
  int start = std::atoi(head.c_str() + 11) + 1;
  int within = 1;
  const size_t at = output.find("-At line ");
  if (at != std::string::npos && at < inFile)
    within = std::max(1, std::atoi(output.c_str() + at + 9));
  if (fs::exists(file)) {
    std::vector<std::string> lines;
    const std::string text = ReadFile(file);
    for (size_t from = 0; from <= text.size();) {
      const size_t nl = text.find('\n', from);
      lines.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
    while (start <= static_cast<int>(lines.size()) && BlankOrComment(lines[start - 1])) ++start;
  }
  return file + ":" + std::to_string(start + within - 1);
}

// The server writes the template in a folder of its own; the finished file
// goes into the build's cache, made once per schema for every test process.
// Each SQL file is read by isql itself, so a failure names file and line.
void BuildTemplate(const std::vector<std::string>& files, const FirebirdOptions& options,
                   const std::string& cacheFolder) {
  TempDir folder;
  GiveToServer(folder.Path(), 0770);
  const std::string file = folder.File("template.fdb");
  const std::string target =
      FirebirdFixture::Host() + "/" + std::to_string(FirebirdFixture::Port()) + ":" + file;
  const std::string credentials =
      " user " + Quote(FirebirdFixture::User()) + " password " + Quote(FirebirdFixture::Password());
  folder.Write("create.sql",
               "create database " + Quote(target) + credentials + kDatabaseOptions + ";\n");
  ProcessResult r = RunProgram("/usr/bin/isql-fb", {"-q", "-b", "-i", folder.File("create.sql")});
  if (r.exitCode != 0 || !fs::exists(file))
    throw std::runtime_error("cannot create the template database: " + r.out + r.err);
  // Without forced writes: each DDL commit would wait for the disk, which
  // makes a template take most of a minute on a busy machine. The tests'
  // copies inherit it; none of them needs a database that survives a crash.
  // The password from a file beside the scripts: not on a command line.
  folder.Write("password", FirebirdFixture::Password());
  r = RunProgram("/usr/bin/gfix", {"-write", "async", target, "-user", FirebirdFixture::User(),
                                   "-fetch_password", folder.File("password")});
  if (r.exitCode != 0)
    throw std::runtime_error("gfix -write async failed for the template: " + r.out + r.err);
  std::string script = "connect " + Quote(target) + credentials + ";\n";
  for (const std::string& f : files) script += "input " + Quote(f) + ";\ncommit;\n";
  folder.Write("template.sql", script);
  r = RunProgram("/usr/bin/isql-fb", {"-q", "-b", "-i", folder.File("template.sql")});
  if (r.exitCode != 0) {
    const std::string place = FailurePlace(r.out + r.err);
    throw std::runtime_error("cannot build the template database" +
                             (place.empty() ? std::string() : " at " + place) + ": " + r.out +
                             r.err);
  }
  if (options.hook) {
    auto connection = FirebirdFixture::Connect(file);
    connection->StartTransaction();
    options.hook(*connection);
    connection->Commit();
    connection->Disconnect();
  }
  fs::copy_file(file, cacheFolder + "/template.fdb");
}

}  // namespace

std::string FirebirdFixture::TemplateFor(const FirebirdOptions& options,
                                         const std::string& sqlDir) {
  static std::mutex lock;
  static std::map<std::string, std::string> paths;  // set, hook and folder -> template
  const std::string key = options.sqlSet + "\n" + options.hookName + "\n" + sqlDir;
  std::lock_guard<std::mutex> guard(lock);
  if (auto it = paths.find(key); it != paths.end()) return it->second;
  if (options.hook && options.hookName.empty())
    throw std::runtime_error("a template hook needs a name");
  const std::vector<std::string> files = SetFiles(options.sqlSet, sqlDir);
  // Per server too: the first fixture against another server builds on it,
  // which tells at once whether that server answers.
  std::string recipe = Host() + "/" + std::to_string(Port()) + "\n" + kDatabaseOptions + "\n" +
                       "hook:" + options.hookName + "\n";
  for (const std::string& f : files) recipe += f + "\n" + ReadFile(f) + "\n";
  const std::string name =
      "firebird-template" + (options.sqlSet.empty() ? std::string() : "-" + options.sqlSet);
  const std::string path =
      BuiltOnce(name, recipe,
                [&](const std::string& folder) { BuildTemplate(files, options, folder); }) +
      "/template.fdb";
  paths.emplace(key, path);
  return path;
}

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

FirebirdFixture::FirebirdFixture() : FirebirdFixture(FirebirdOptions()) {}

FirebirdFixture::FirebirdFixture(const FirebirdOptions& options) {
  CheckServerOnce();
  const std::string source = TemplateFor(options);
  std::vector<std::pair<std::string, std::string>> siblings;
  for (const auto& [name, set] : options.siblings) {
    FirebirdOptions sibling;
    sibling.sqlSet = set;
    siblings.emplace_back(name, TemplateFor(sibling));
  }
  GiveToServer(dir_.Path(), 0770);
  path_ = dir_.File(options.fileName);
  CopyIn(source, options.fileName);
  for (const auto& [name, file] : siblings) CopyIn(file, name);
}

void FirebirdFixture::CopyIn(const std::string& source, const std::string& name) {
  const std::string target = dir_.File(name);
  if (fs::exists(target)) throw std::runtime_error("two databases named " + name);
  fs::copy_file(source, target);
  files_.push_back(target);
  GiveToServer(target, 0660);
}

FirebirdFixture::~FirebirdFixture() {
  std::error_code ec;
  for (const std::string& f : files_) fs::remove(f, ec);
}

void FirebirdFixture::Configure(TZConnection& connection) const {
  Configure(connection, path_);
}

std::unique_ptr<TZConnection> FirebirdFixture::Connect() const {
  return Connect(path_);
}

void FirebirdFixture::Configure(TZConnection& connection, const std::string& path) {
  connection.Protocol = "firebird";
  connection.HostName = Host();
  connection.Port = Port();
  connection.Database = path;
  connection.User = User();
  connection.Password = Password();
}

std::unique_ptr<TZConnection> FirebirdFixture::Connect(const std::string& path) {
  auto connection = std::make_unique<TZConnection>();
  Configure(*connection, path);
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
