#include "scripting/ScriptContentProvider.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "platform/script/ScriptEngine.h"
#include "scripting/NativeXmlLib.h"
#include "scripting/NativeXmlUnit.h"
#include "scripting/NxDatabase.h"
#include "scripting/NxObjects.h"
#include "scripting/ScriptStreamOps.h"
#include "server/ApplicationRegistry.h"
#include "server/ContentCache.h"
#include "server/TaskProcess.h"
#include "server/qvDataConnections.h"

namespace morvanta {

namespace {

// The globals every script sees, before its procedure DoIt.
constexpr const char* kPrologue =
    "var ContentType: String; var ContentData: TStream; var LastAction: Float; "
    "var LastTimemark: Float; var Connection: TZConnection; var UserID: String; "
    "var Writer: TXmlCustomWriter; var Params: TStringList; var FormParams: String; "
    "var PostData: TStream; ";

// What a source text was read from: a content cache item (never changes) or a file.
struct Stamp {
  TCacheItemPtr item;
  bool exists = false;
  int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
  dev_t dev = 0;
  ino_t ino = 0;

  bool operator==(const Stamp& o) const {
    return item == o.item && exists == o.exists && size == o.size && mtimeNs == o.mtimeNs &&
           ctimeNs == o.ctimeNs && dev == o.dev && ino == o.ino;
  }
};

Stamp FileStamp(const std::string& path) {
  Stamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return s;
  s.exists = true;
  s.size = st.st_size;
  s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  return s;
}

// A source by its cache key ("/webservice/...") and file: the cached item, else the file.
Stamp SourceStamp(const std::string& key, const std::string& file) {
  if (TCacheItemPtr item = FindCacheItem(key)) {
    Stamp s;
    s.item = std::move(item);
    s.exists = true;
    return s;
  }
  return FileStamp(file);
}

std::string ReadSource(const Stamp& stamp, const std::string& file) {
  std::string text;
  if (stamp.item) {
    text = std::string(stamp.item->View());
  } else {
    TFileStream in(file, fmOpenRead | fmShareDenyNone);
    text = in.ReadRest();
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

struct Source {
  std::string key, file;
  Stamp stamp;
  bool stamped = false;  // stamp holds what the source is now
};

// The runner's globals of a compiled program, found once for all its runs.
struct RunnerGlobals {
  const ds::GlobalVar *contentType = nullptr, *contentData = nullptr, *lastAction = nullptr,
                      *lastTimemark = nullptr, *connection = nullptr, *userId = nullptr,
                      *writer = nullptr, *params = nullptr, *formParams = nullptr,
                      *postData = nullptr;
};

// Whether the text holds `word` as a whole identifier, in any letter case. Comments and strings
// count too: a needless match costs only a connect or a wrapped stream.
bool NamesWord(std::string_view text, std::string_view word) {
  auto identifier = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80);
  };
  for (size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (at > 0 && identifier(text[at - 1])) continue;
    size_t k = 0;
    while (k < word.size() && LowerAsciiChar(text[at + k]) == word[k]) ++k;
    if (k == word.size() && (at + k == text.size() || !identifier(text[at + k]))) return true;
  }
  return false;
}

// One compiled script, immutable once made; shared by the runs of every thread.
struct CompiledScript {
  std::shared_ptr<const ds::CompiledProgram> program;  // null: the script has errors
  std::vector<std::string> notes;                      // its hints and warnings
  // What the text (script and includes) names as a whole word, in any case: the global
  // Connection, and the streams the runner gives only to a script that can reach them.
  bool namesConnection = false, namesContentData = false, namesPostData = false;
  std::vector<Source> sources;  // the script, then its includes
  RunnerGlobals globals;        // of `program`
  const ds::BoundRoutine* doIt = nullptr;

  void Names(std::string_view text) {
    namesConnection = namesConnection || NamesWord(text, "connection");
    namesContentData = namesContentData || NamesWord(text, "contentdata");
    namesPostData = namesPostData || NamesWord(text, "postdata");
  }

  bool Fresh() const {
    return std::all_of(sources.begin(), sources.end(), [](const Source& s) {
      return s.stamp.item ? FindCacheItem(s.key) == s.stamp.item
                          : SourceStamp(s.key, s.file) == s.stamp;
    });
  }
};

std::mutex gCacheLock;
std::unordered_map<std::string, std::shared_ptr<const CompiledScript>> gCache;  // by file
// The scripts of the services the runner served, by "<app>\0<service>" with the installation
// they were found in: a request finds its script without making its paths.
struct ServiceScript {
  std::string workingPath;
  std::shared_ptr<const CompiledScript> script;
};
std::unordered_map<std::string, ServiceScript> gByService;

// The runs StopAllScripts reaches: a ring of the RunRegistration objects of the running
// scripts, each linked in for its run (no allocation per run).
struct RunLink {
  TContentProvider* run = nullptr;
  RunLink* prev = this;
  RunLink* next = this;
};

std::mutex gRunsLock;
RunLink gRuns;  // the ring's head
bool gStopping = false;

// Include names are plain relative paths below the service folders.
bool PlainInclude(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::shared_ptr<const CompiledScript> Compile(const std::string& app, Source main) {
  auto out = std::make_shared<CompiledScript>();
  std::string text = ReadSource(main.stamp, main.file);
  out->sources.push_back(std::move(main));
  const std::string root = WorkingPath() + "htdocs";
  ds::CompileOptions options;
  options.units = {NativeXmlUnit()};
  options.prologue = kPrologue;
  // Includes are looked for in the services' folder, then in the application's folder.
  options.includes = [&](const std::string& name) -> std::optional<std::string> {
    if (!PlainInclude(name)) return std::nullopt;
    for (const std::string& folder : {std::string("/webservice/"), "/webservice/" + app + "/"}) {
      Source s{folder + name, root + folder + name, {}};
      s.stamp = SourceStamp(s.key, s.file);
      if (!s.stamp.exists) continue;
      std::string included = ReadSource(s.stamp, s.file);
      out->Names(included);
      out->sources.push_back(std::move(s));
      return included;
    }
    return std::nullopt;
  };
  out->Names(text);
  ds::CompileResult result = ds::compileScript(text, options);
  bool errors = false;
  for (const ds::Message& m : result.messages) {
    LogMessage(EscapeControlChars(m.text()));
    if (m.kind == ds::Message::Kind::Error)
      errors = true;
    else
      out->notes.push_back(m.text());
  }
  if (!errors) {
    out->program = result.program;
    auto global = [&](const char* name) {
      const ds::GlobalVar* g = out->program->bound->findGlobal(name);
      if (!g) throw std::logic_error(std::string("the prologue declares no ") + name);
      return g;
    };
    out->globals = {global("ContentType"),  global("ContentData"), global("LastAction"),
                    global("LastTimemark"), global("Connection"),  global("UserID"),
                    global("Writer"),       global("Params"),      global("FormParams"),
                    global("PostData")};
    out->doIt = out->program->bound->findRoutine("DoIt");
    if (!out->doIt) throw std::logic_error("a script without its procedure DoIt");
  }
  return out;
}

// The compiled script of a source (a fresh one is found without looking at the file twice);
// throws when the file does not exist.
std::shared_ptr<const CompiledScript> ScriptFor(const std::string& app, Source main) {
  {
    std::lock_guard<std::mutex> guard(gCacheLock);
    auto found = gCache.find(main.file);
    if (found != gCache.end() && found->second->Fresh()) return found->second;
  }
  if (!main.stamped) main.stamp = SourceStamp(main.key, main.file);
  if (!main.stamp.exists) throw Exception("Файл модуля \"" + main.key + "\" не найден");
  // Two threads may compile the same change at once; the later one is kept.
  const std::string file = main.file;
  auto compiled = Compile(app, std::move(main));
  std::lock_guard<std::mutex> guard(gCacheLock);
  gCache[file] = compiled;
  return compiled;
}

// A report with an id runs its own script when there is one.
bool ReportId(const std::string& id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// The service script "/webservice/<app>/<name>.ds" (its key) and its file below htdocs; not
// stamped yet.
Source ServiceSource(std::string_view app, std::string_view name) {
  constexpr std::string_view kFolder = "/webservice/", kExt = ".ds", kRoot = "htdocs";
  Source s;
  s.key.reserve(kFolder.size() + app.size() + 1 + name.size() + kExt.size());
  s.key.append(kFolder).append(app).append(1, '/').append(name).append(kExt);
  const std::string& work = WorkingPath();
  s.file.reserve(work.size() + kRoot.size() + s.key.size());
  s.file.append(work).append(kRoot).append(s.key);
  return s;
}

Source FindScript(const std::string& app, const std::string& service, TStringList* params) {
  if (service == "report") {
    const std::string id = params ? params->Values("Id") : std::string();
    if (ReportId(id)) {
      Source candidate = ServiceSource(app, "report" + id);
      candidate.stamp = SourceStamp(candidate.key, candidate.file);
      candidate.stamped = true;
      if (candidate.stamp.exists) {
        LogMessage("Переключаем обработку отчета на " + candidate.file);
        return candidate;
      }
    }
  }
  return ServiceSource(app, service);
}

// Keeps the run in the list that StopAllScripts reaches.
class RunRegistration {
 public:
  explicit RunRegistration(TContentProvider* run) {
    link_.run = run;
    std::lock_guard<std::mutex> guard(gRunsLock);
    link_.prev = gRuns.prev;
    link_.next = &gRuns;
    gRuns.prev->next = &link_;
    gRuns.prev = &link_;
    if (gStopping) run->StopPending = true;
  }
  ~RunRegistration() {
    std::lock_guard<std::mutex> guard(gRunsLock);
    link_.prev->next = link_.next;
    link_.next->prev = link_.prev;
  }
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;

 private:
  RunLink link_;
};

// The reply stream after the run: the script's own memory stream as it is, anything else as a
// copy of its bytes.
std::unique_ptr<TMemoryStream> ReplyStream(ds::Execution::ReleasedObject released) {
  std::unique_ptr<TStream> owned;
  TStream* stream = nullptr;
  if (auto* w = dynamic_cast<NxStream*>(released.owned.get())) {
    owned = w->owns() ? w->release() : nullptr;
    stream = owned ? owned.get() : &w->stream();
  } else if (auto* b = dynamic_cast<NxStream*>(released.borrowed)) {
    stream = &b->stream();
  }
  if (!stream) return nullptr;
  if (owned && dynamic_cast<TMemoryStream*>(owned.get()))
    return std::unique_ptr<TMemoryStream>(static_cast<TMemoryStream*>(owned.release()));
  auto copy = std::make_unique<TMemoryStream>();
  const int64_t at = stream->Position();
  copy->CopyFrom(*stream, 0);
  stream->SetPosition(at);
  return copy;
}

// The service's compiled script. A report's script may depend on its parameters: it is looked
// for each time.
std::shared_ptr<const CompiledScript> ServiceScriptFor(const std::string& app,
                                                       const std::string& service,
                                                       TStringList* params) {
  if (service == "report") return ScriptFor(app, FindScript(app, service, params));
  std::string key;
  key.reserve(app.size() + 1 + service.size());
  key.append(app).append(1, '\0').append(service);
  {
    std::lock_guard<std::mutex> guard(gCacheLock);
    auto found = gByService.find(key);
    if (found != gByService.end() && found->second.workingPath == WorkingPath() &&
        found->second.script->Fresh())
      return found->second.script;
  }
  std::shared_ptr<const CompiledScript> script = ScriptFor(app, FindScript(app, service, params));
  std::lock_guard<std::mutex> guard(gCacheLock);
  gByService[key] = {WorkingPath(), script};
  return script;
}

}  // namespace

bool TScriptContentProvider::NeedsDatabase() {
  if (!script_) {
    if (!Entry || !Entry->Owner) throw Exception("Не указан сервис сценария");
    const std::string& app = Entry->Owner->Folder;
    std::shared_ptr<const CompiledScript> script = ServiceScriptFor(app, Entry->Name, Params);
    if (!script->program) throw Exception("Невозможно выполнить программу (скрипт)");
    script_ = std::move(script);
  }
  return static_cast<const CompiledScript*>(script_.get())->namesConnection;
}

void TScriptContentProvider::Execute() {
  // Only a script that names its global Connection can reach the request's connection; the
  // others run without a database round trip, and without borrowing one.
  const bool database = NeedsDatabase();
  const CompiledScript* script = static_cast<const CompiledScript*>(script_.get());
  const std::string& app = Entry->Owner->Folder;
  if (database) {
    BorrowConnection();
    EnsureConnected(this, Connection);
  }

  TdwsNativeXmlLib lib;
  lib.Context = Context;
  lib.ApplicationName = app;

  // The script objects that stand for the handler's own objects; they outlive the run.
  std::optional<NxConnection> connection;
  std::optional<NxWriter> writer;
  std::optional<NxStrings> params;
  std::optional<NxStream> postData;
  if (Connection) connection.emplace(*Connection);
  if (Writer) writer.emplace(*Writer);
  if (Params) params.emplace(*Params);
  // A script that never names a stream cannot reach it: the run goes without it, and the reply
  // stream stays the handler's as it is.
  if (PostData && script->namesPostData) postData.emplace(*PostData);

  RunRegistration registration(this);
  ds::RunLimits limits;
  limits.stop = &StopPending;
  ds::Execution ex(
      *script->program->code, [](std::u16string_view) {}, limits);
  ex.setLibrary(*script->program->units[0], &lib);
  const RunnerGlobals& g = script->globals;
  try {
    // A fresh run's globals are already '', 0 and nil: only other values are set.
    if (!ContentType.empty()) ex.setString(*g.contentType, ContentType);
    // The reply stream is the run's while it runs; what ContentData holds at the end is taken
    // back below.
    if (ContentData && script->namesContentData)
      ex.setObject(*g.contentData, new NxStream(std::move(ContentData)), ds::Ownership::Owned);
    else if (ContentData)
      ContentData->SetSizeLimit(kScriptMemoryLimit);  // as its script object would have set
    auto plainZero = [](double x) { return x == 0 && !std::signbit(x); };
    if (!plainZero(LastAction)) ex.setFloat(*g.lastAction, LastAction);
    if (!plainZero(LastTimemark)) ex.setFloat(*g.lastTimemark, LastTimemark);
    if (connection) ex.setObject(*g.connection, &*connection, ds::Ownership::Borrowed);
    if (!Context.UserID.empty()) ex.setString(*g.userId, Context.UserID);
    if (writer) ex.setObject(*g.writer, &*writer, ds::Ownership::Borrowed);
    if (params) ex.setObject(*g.params, &*params, ds::Ownership::Borrowed);
    if (!FormParams.empty()) ex.setString(*g.formParams, FormParams);
    if (postData) ex.setObject(*g.postData, &*postData, ds::Ownership::Borrowed);
    ex.call(*script->doIt);
  } catch (const ds::ScriptError& e) {
    std::string text;
    bool lost = false;
    try {
      if (e.original()) std::rethrow_exception(e.original());
      text = DatabaseErrorText(e);
    } catch (const std::exception& original) {
      text = DatabaseErrorText(original);
      lost = IsConnectionLost(original);
    } catch (...) {
      text = e.what();
    }
    for (const std::string& note : script->notes) text += "\r\n" + note;
    // A connection that died under the script is the database's fault, not
    // the script's: the caller gets the answer for an unreachable database.
    if (lost) throw EDatabaseConnectionError(text);
    throw Exception(text);
  } catch (const ds::ScriptAbort& stop) {
    std::string text = stop.what();
    // The engine names one cause for its stop flag; a task's own stop is a cancellation.
    std::lock_guard<std::mutex> guard(gRunsLock);
    if (!gStopping && text == "Script stopped: server is stopping")
      text = "Script stopped: task was cancelled";
    throw Exception(text);
  }
  ContentType = ex.getString(*g.contentType);
  if (script->namesContentData) ContentData = ReplyStream(ex.releaseObject(*g.contentData));
  LastTimemark = ex.getFloat(*g.lastTimemark);

  if (database) {
    if (Connection->InTransaction()) {
      // Each commit ends one level a script left open.
      for (int level = Connection->TransactionLevel() + 1; level > 0 && Connection->InTransaction();
           --level)
        Connection->Commit();
    } else {
      LogMessage("SE");
    }
  }
}

namespace {

// A registered service's plain script, for runs nested in a script.
NxServiceScript LoadServiceScript(const std::string& app, const std::string& service) {
  const TWebServiceApplication* application = FindApplication(app);
  if (!application) throw Exception("Сервис " + app + " не найден");
  const TWebServiceEntry* entry = application->FindService(service);
  if (!entry) throw Exception("Метод " + service + " в " + app + " не найден");
  std::shared_ptr<const CompiledScript> script =
      ScriptFor(application->Folder, FindScript(application->Folder, entry->Name, nullptr));
  if (!script->program) throw Exception("Невозможно выполнить программу (скрипт)");
  return {script->program, script->notes};
}

}  // namespace

void InitializeScriptRunner() {
  SetScriptProviderClass(&ContentProviderClass<TScriptContentProvider>());
  SetStopScriptsHook(&StopAllScripts);
  nxSetScriptLoader(&LoadServiceScript);
}

void StopAllScripts() {
  std::lock_guard<std::mutex> guard(gRunsLock);
  gStopping = true;
  for (RunLink* at = gRuns.next; at != &gRuns; at = at->next) at->run->StopPending = true;
}

size_t TEST_RunningScripts() {
  std::lock_guard<std::mutex> guard(gRunsLock);
  size_t count = 0;
  for (RunLink* at = gRuns.next; at != &gRuns; at = at->next) ++count;
  return count;
}

void TEST_ResetScriptRunner() {
  {
    std::lock_guard<std::mutex> guard(gCacheLock);
    gCache.clear();
    gByService.clear();
  }
  std::lock_guard<std::mutex> guard(gRunsLock);
  gStopping = false;
}

}  // namespace morvanta
