// fake-peer: outside services played on 127.0.0.1 for the demo and for
// trying an exchange by hand.
//   fake-peer [--ports FILE] SCENARIO.json...
// Each scenario gets an HTTP peer on a free port that answers its routes
// (a sequence of replies per route, the last one repeating; anything else
// 404) and, when it asks, the testkit's mail and FTP peers. Every request,
// mail and FTP command is printed as it arrives. --ports writes one line per
// scenario once all listen: "NAME HTTP_PORT MAIL_PORT FTP_PORT" (0: none).
// A scenario that is not valid JSON or holds an unknown key is named with
// its position and the program exits with 2. TERM or INT stops it.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/FtpPeer.h"
#include "testkit/HttpPeer.h"
#include "testkit/MailPeer.h"

namespace {

namespace fs = std::filesystem;
using morvanta::testkit::HttpReply;
using morvanta::testkit::HttpRequest;

std::atomic<bool> gStop{false};
std::mutex gOut;

void Print(const std::string& text) {
  std::lock_guard<std::mutex> guard(gOut);
  std::cout << text << std::flush;
}

// A scenario file that cannot be served: the message names the file.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Route {
  std::string method, path;
  std::vector<HttpReply> replies;
};

struct Scenario {
  std::string name;  // the file's name without ".json"
  std::string description;
  std::vector<Route> routes;
  bool mail = false;
  bool ftp = false;
};

class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  [[noreturn]] void Fail(const std::string& where, const std::string& what) const {
    throw ScenarioError(file_ + ": " + what + " at " + (where.empty() ? "/" : where));
  }

  void Keys(const rapidjson::Value& object, const std::string& where,
            const std::set<std::string>& known) const {
    if (!object.IsObject()) Fail(where, "an object expected");
    for (const auto& member : object.GetObject()) {
      const std::string key = member.name.GetString();
      if (known.count(key) == 0) Fail(where, "unknown key \"" + key + "\"");
    }
  }

  std::string String(const rapidjson::Value& object, const char* key, const std::string& where,
                     bool required) const {
    if (!object.HasMember(key)) {
      if (required) Fail(where, std::string("missing key \"") + key + "\"");
      return "";
    }
    const rapidjson::Value& value = object[key];
    if (!value.IsString()) Fail(where + "/" + key, "a string expected");
    return std::string(value.GetString(), value.GetStringLength());
  }

  bool Bool(const rapidjson::Value& object, const char* key, const std::string& where) const {
    if (!object.HasMember(key)) return false;
    if (!object[key].IsBool()) Fail(where + "/" + key, "true or false expected");
    return object[key].GetBool();
  }

  const rapidjson::Value* Array(const rapidjson::Value& object, const char* key,
                                const std::string& where) const {
    if (!object.HasMember(key)) return nullptr;
    if (!object[key].IsArray()) Fail(where + "/" + key, "an array expected");
    return &object[key];
  }

  HttpReply Reply(const rapidjson::Value& value, const std::string& where) const {
    Keys(value, where, {"status", "headers", "body", "bodyFile", "gzip", "deflate"});
    HttpReply reply;
    if (value.HasMember("status")) {
      if (!value["status"].IsInt() || value["status"].GetInt() < 100 ||
          value["status"].GetInt() > 599)
        Fail(where + "/status", "an HTTP status expected");
      reply.status = value["status"].GetInt();
    }
    if (value.HasMember("headers")) {
      const rapidjson::Value& headers = value["headers"];
      if (!headers.IsObject()) Fail(where + "/headers", "an object expected");
      for (const auto& header : headers.GetObject()) {
        if (!header.value.IsString())
          Fail(where + "/headers/" + header.name.GetString(), "a string expected");
        reply.headers.emplace_back(header.name.GetString(), header.value.GetString());
      }
    }
    reply.body = String(value, "body", where, false);
    const std::string bodyFile = String(value, "bodyFile", where, false);
    if (!bodyFile.empty()) {
      const fs::path path = fs::path(file_).parent_path() / bodyFile;
      std::ifstream in(path, std::ios::binary);
      if (!in) Fail(where + "/bodyFile", "cannot read " + path.string());
      std::ostringstream text;
      text << in.rdbuf();
      reply.body = text.str();
    }
    reply.gzip = Bool(value, "gzip", where);
    reply.deflate = Bool(value, "deflate", where);
    return reply;
  }

  Scenario Read() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) throw ScenarioError(file_ + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    rapidjson::Document doc;
    doc.Parse(json.c_str(), json.size());
    if (doc.HasParseError()) {
      const size_t offset = doc.GetErrorOffset();
      const size_t line = size_t(std::count(json.begin(), json.begin() + long(offset), '\n')) + 1;
      const size_t lineStart = json.rfind('\n', offset == 0 ? 0 : offset - 1);
      const size_t column = offset - (lineStart == std::string::npos ? 0 : lineStart + 1) + 1;
      throw ScenarioError(file_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
                          rapidjson::GetParseError_En(doc.GetParseError()));
    }
    // "sql" is the demo's (scripts/demo/peers.py); the peer only allows it.
    Keys(doc, "", {"description", "routes", "tasks", "settings", "mail", "ftp", "sql"});
    Scenario s;
    s.name = fs::path(file_).stem().string();
    s.description = String(doc, "description", "", false);
    if (const rapidjson::Value* routes = Array(doc, "routes", "")) {
      for (rapidjson::SizeType i = 0; i < routes->Size(); ++i) {
        const std::string where = "/routes/" + std::to_string(i);
        const rapidjson::Value& r = (*routes)[i];
        Keys(r, where, {"method", "path", "replies"});
        Route route{String(r, "method", where, true), String(r, "path", where, true), {}};
        const rapidjson::Value* replies = Array(r, "replies", where);
        if (replies == nullptr || replies->Empty()) Fail(where, "a route needs its replies");
        for (rapidjson::SizeType k = 0; k < replies->Size(); ++k)
          route.replies.push_back(Reply((*replies)[k], where + "/replies/" + std::to_string(k)));
        s.routes.push_back(std::move(route));
      }
    }
    if (const rapidjson::Value* tasks = Array(doc, "tasks", "")) {
      for (rapidjson::SizeType i = 0; i < tasks->Size(); ++i) {
        const std::string where = "/tasks/" + std::to_string(i);
        const rapidjson::Value& t = (*tasks)[i];
        Keys(t, where, {"ref", "id", "name", "params", "run"});
        if (t.HasMember("id") == t.HasMember("ref")) Fail(where, "a task has either ref or id");
        if (t.HasMember("id") && !t["id"].IsInt64()) Fail(where + "/id", "a number expected");
        String(t, "ref", where, false);
        String(t, "name", where, false);
        Bool(t, "run", where);
        if (const rapidjson::Value* params = Array(t, "params", where))
          for (rapidjson::SizeType k = 0; k < params->Size(); ++k)
            if (!(*params)[k].IsString())
              Fail(where + "/params/" + std::to_string(k), "a string expected");
      }
    }
    if (const rapidjson::Value* settings = Array(doc, "settings", "")) {
      for (rapidjson::SizeType i = 0; i < settings->Size(); ++i) {
        const std::string where = "/settings/" + std::to_string(i);
        const rapidjson::Value& v = (*settings)[i];
        Keys(v, where, {"section", "key", "value"});
        String(v, "section", where, true);
        String(v, "key", where, true);
        String(v, "value", where, true);
      }
    }
    s.mail = Bool(doc, "mail", "");
    s.ftp = Bool(doc, "ftp", "");
    return s;
  }

 private:
  std::string file_;
};

// The request as the console shows it: line, headers, a body excerpt.
std::string Describe(const std::string& name, const HttpRequest& request, int status) {
  std::string text = "[" + name + "] " + request.method + " " + request.target + " -> " +
                     std::to_string(status) + "\n";
  for (const auto& [header, value] : request.headers) text += "    " + header + ": " + value + "\n";
  if (!request.body.empty()) {
    constexpr size_t kExcerpt = 1000;
    std::string body = request.body.substr(0, kExcerpt);
    // No cut through a UTF-8 sequence.
    while (!body.empty() && body.size() < request.body.size() &&
           (static_cast<unsigned char>(request.body[body.size()]) & 0xC0) == 0x80)
      body.pop_back();
    text += "    " + body;
    if (body.size() < request.body.size())
      text += " ... (" + std::to_string(request.body.size()) + " bytes)";
    text += "\n";
  }
  return text;
}

struct RunningScenario {
  Scenario scenario;
  std::unique_ptr<morvanta::testkit::HttpPeer> http;
  std::unique_ptr<morvanta::testkit::MailPeer> mail;
  std::unique_ptr<morvanta::testkit::FtpPeer> ftp;
  size_t mailSeen = 0, ftpSeen = 0;
};

void Serve(RunningScenario& run) {
  const std::string name = run.scenario.name;
  for (const Route& route : run.scenario.routes) {
    auto next = std::make_shared<std::atomic<size_t>>(0);
    const std::vector<HttpReply> replies = route.replies;
    run.http->OnCall(route.method, route.path, [name, next, replies](const HttpRequest& request) {
      const size_t turn = std::min(next->fetch_add(1), replies.size() - 1);
      Print(Describe(name, request, replies[turn].status));
      return replies[turn];
    });
  }
  run.http->OnCall("*", "*", [name](const HttpRequest& request) {
    Print(Describe(name, request, 404) + "    (no route)\n");
    return HttpReply{.status = 404, .body = "no route"};
  });
}

// New mail and FTP commands since the last look.
void PrintNews(RunningScenario& run) {
  const std::string name = run.scenario.name;
  if (run.mail) {
    const std::vector<std::string> messages = run.mail->Messages();
    for (; run.mailSeen < messages.size(); ++run.mailSeen) {
      const std::string& m = messages[run.mailSeen];
      std::string text = "[" + name + "] mail:\n";
      std::istringstream lines(m);
      for (std::string line; std::getline(lines, line) && line != "\r" && !line.empty();) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        text += "    " + line + "\n";
      }
      text += "    (" + std::to_string(m.size()) + " bytes)\n";
      Print(text);
    }
  }
  if (run.ftp) {
    const std::vector<std::string> commands = run.ftp->Commands();
    for (; run.ftpSeen < commands.size(); ++run.ftpSeen)
      Print("[" + name + "] ftp: " + commands[run.ftpSeen] + "\n");
  }
}

void OnSignal(int) {
  gStop = true;
}

int Usage() {
  std::cerr << "usage: fake-peer [--ports FILE] SCENARIO.json...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string portsFile;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ports") {
      if (++i == argc) return Usage();
      portsFile = argv[i];
    } else if (arg.starts_with("-")) {
      return Usage();
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return Usage();

  std::vector<RunningScenario> runs;
  try {
    for (const std::string& file : files) runs.push_back({Reader(file).Read(), {}, {}, {}});
  } catch (const ScenarioError& e) {
    std::cerr << "fake-peer: " << e.what() << "\n";
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  try {
    std::string ports;
    for (RunningScenario& run : runs) {
      run.http = std::make_unique<morvanta::testkit::HttpPeer>();
      Serve(run);
      std::string line = run.scenario.name + ": " + run.http->BaseUrl();
      if (run.scenario.mail) {
        run.mail = std::make_unique<morvanta::testkit::MailPeer>();
        line += "  mail " + run.mail->Url();
      }
      if (run.scenario.ftp) {
        run.ftp = std::make_unique<morvanta::testkit::FtpPeer>();
        line += "  ftp " + run.ftp->Url() + " (user " + run.ftp->User() + ", password " +
                run.ftp->Password() + ")";
      }
      std::string description = run.scenario.description;
      for (size_t at; (at = description.find("{peer}")) != std::string::npos;)
        description.replace(at, 6, run.http->BaseUrl());
      Print(line + "\n" + (description.empty() ? "" : "    " + description + "\n"));
      ports += run.scenario.name + " " + std::to_string(run.http->Port()) + " " +
               std::to_string(run.mail ? run.mail->Port() : 0) + " " +
               std::to_string(run.ftp ? run.ftp->Port() : 0) + "\n";
    }
    if (!portsFile.empty()) {
      // Written whole, then renamed, so a reader never sees half of it.
      const std::string partial = portsFile + ".part";
      std::ofstream(partial) << ports;
      fs::rename(partial, portsFile);
    }
    while (!gStop) {
      for (RunningScenario& run : runs) PrintNews(run);
      ::usleep(200000);
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-peer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
