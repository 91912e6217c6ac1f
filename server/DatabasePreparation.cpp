// Preparation of the database at start and the server's token key pair.
#include "server/DatabasePreparation.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <exception>
#include <filesystem>
#include <mutex>

#include "foundation/ServerUtils.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ContentCache.h"
#include "server/ServerSettings.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

// Serialises whole preparations, so a key pair is never made twice at once.
std::mutex PrepareLock;
std::atomic<bool> Prepared{false};

std::mutex KeyIdLock;
std::string KeyId = "this";  // guarded by KeyIdLock

std::mutex ProgramLock;
std::string OpenSslProgram = "openssl";  // guarded by ProgramLock

std::string OpenSsl() {
  std::lock_guard<std::mutex> guard(ProgramLock);
  return OpenSslProgram;
}

bool HasKeyText(const std::string& name) {
  std::string text;
  return TryGetKeyText(name, text);
}

// The school's main database is BASE*.FDB or MERGE.FDB, in any letter case.
bool IsMainDatabase(const std::string& path) {
  std::string name = UpperAscii(path.substr(path.find_last_of("/\\") + 1));
  return name == "BASE.FDB" || name.starts_with("BASE") || name == "MERGE.FDB";
}

// The id names the key files: one path segment of plain characters only.
bool IsSafeKeyId(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char ch : id)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-')
      return false;
  return true;
}

// Makes the key pair of id under the folder of the settings file when the
// key texts lack it. Failures of the openssl runs are journalled only.
void EnsureKeyPair(const std::string& id, const std::string& settingsFile) {
  if (HasKeyText(id + ".private") && HasKeyText(id + ".public")) return;
  LogMessage("Локальный сертификат " + id + " не найден, генерируем новый");
  const std::string base = settingsFile.substr(0, settingsFile.find_last_of('/') + 1);
  const std::string folder = base + "certificates";
  if (!fs::exists(folder)) ForceDirectories(folder);  // private: the key lives here
  const std::string privateKey = folder + "/" + id + ".private";
  const std::string publicKey = folder + "/" + id + ".public";
  const std::string failure = "Ошибка при генерации локального сертификата " + id;

  // The program runs without a shell: the paths are plain arguments, never
  // command text (the journal lines show them quoted).
  TStringList output;
  LogMessage("before cert /");
  int status = RunExternalCommand(OpenSsl(), {"genrsa", "-out", privateKey, "4096"}, &output);
  LogMessage("after cert " + std::to_string(status));
  if (status != 0) {
    LogMessage(failure + ", фаза 1, код " + std::to_string(status) + " (" + output.Text() + ")");
    return;
  }
  ::chmod(privateKey.c_str(), 0600);
  output.Clear();
  status = RunExternalCommand(OpenSsl(), {"rsa", "-in", privateKey, "-pubout", "-out", publicKey},
                              &output);
  if (status != 0) {
    LogMessage(failure + ", фаза 2, код " + std::to_string(status) + " (" + output.Text() + ")");
    return;
  }
  if (!fs::exists(publicKey)) {
    LogMessage(failure + ", фаза 2 (public ключ не сформировался), контент " + output.Text());
    return;
  }
  const std::string text = ReadFileBytes(publicKey);
  if (!StartsWithTextAscii(text, "-----BEGIN PUBLIC KEY-----")) {
    LogMessage(failure + ", фаза 2 (public ключ некорректный), контент " + text + " (" +
               output.Text() + ")");
    std::error_code ec;
    fs::remove(publicKey, ec);
    return;
  }
  AddKeyFile(base + "certificates/" + id + ".private");
  AddKeyFile(base + "certificates/" + id + ".public");
}

}  // namespace

std::string ServerKeyId() {
  std::lock_guard<std::mutex> guard(KeyIdLock);
  return KeyId;
}

bool DatabasePrepared() {
  return Prepared.load();
}

void PrepareDatabase(const std::string& settingsFile) {
  std::lock_guard<std::mutex> guard(PrepareLock);
  if (Prepared.load() || Settings().DatabaseName.empty()) return;
  try {
    std::unique_ptr<TZConnection> c = CreateDatabaseConnection();
    TZReadOnlyQuery q;
    q.SetConnection(c.get());
    // Through the requests' reachability: a database that let this connect
    // run out its deadline refuses the caller's own connect at once.
    ReachDatabase(c->HostName, [&c] { c->Connect(); });
    if (c->Protocol.substr(0, 8) != "firebird" || !IsMainDatabase(c->Database)) {
      Prepared = true;
      return;
    }
    q.SetSQL("select GEN from GEN");
    q.Open();
    if (q.Eof()) throw Exception("Таблица GEN не содержит номера установки");
    const std::string id = q.Fields(0).AsString();
    q.Close();
    if (!IsSafeKeyId(id)) throw Exception("Некорректный номер установки в таблице GEN: " + id);
    {
      std::lock_guard<std::mutex> keyGuard(KeyIdLock);
      KeyId = id;
    }
    Prepared = true;
    EnsureKeyPair(id, settingsFile);
  } catch (const std::exception& e) {
    LogMessage("Ошибка при инициализации мастер-базы: " + DatabaseErrorText(e));
  }
}

void TEST_ResetDatabasePreparation() {
  std::lock_guard<std::mutex> guard(PrepareLock);
  Prepared = false;
  std::lock_guard<std::mutex> keyGuard(KeyIdLock);
  KeyId = "this";
}

void TEST_SetOpenSslProgram(const std::string& program) {
  std::lock_guard<std::mutex> guard(ProgramLock);
  OpenSslProgram = program;
}

}  // namespace morvanta
