// settings.ini: every key the server reads at start, with its default,
// limits and journal line, in two passes made while the HTTP server module is
// created. The values are read by all threads afterwards without locks; only
// the administration API changes the few it rewrites, under its own rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvanta {

// In the order of the mail client's own modes (TMailAuth, TMailTls).
enum class TSmtpAuthType { None, Default, SASL };
enum class TSmtpTlsMode { None, Implicit, Require, Explicit };
enum class TThreadPriority { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };

struct TServerSettings {
  // General pass.
  int32_t SessionLifetime = 1800;  // seconds, at least 60
  int32_t MaxFailAttempts = 5;
  int32_t FailAttempsPeriod = 15;  // minutes
  int32_t ConnectionPoolSize = 100;
  int32_t ScreenLockTime = 600;  // seconds; 1..59 become 60
  int64_t DiskFreeLimit = 500LL * 1024 * 1024;
  int64_t MemoryFreeLimit = 200LL * 1024 * 1024;
  bool IODisabled = false;
  TThreadPriority HttpThreadPriority = TThreadPriority::Normal;
  std::string AdminAddress;
  std::string SmtpHost;
  uint16_t SmtpPort = 0;
  std::string SmtpDefaultSender = "morvanta@localhost";
  std::string SmtpUserName;
  std::string SmtpPassword;
  TSmtpAuthType SmtpAuthType = TSmtpAuthType::Default;
  TSmtpTlsMode SmtpTls = TSmtpTlsMode::Require;
  // Overrides of built-in addresses of exchanges (empty: none).
  std::string TestSyncRegServerPath;
  std::string MoodleServicePath;
  std::string MoodleToken;
  std::string MeoServicePath;
  // Addresses and secrets of exchanges (section System). Never journalled.
  std::string SferumApiBase = "http://127.0.0.1:9999/api/vk";
  std::string MaxApiBase = "http://127.0.0.1:9999/api/max";
  std::string MaxLocalRelay = "http://127.0.0.1:9999/api/max";
  std::string FamilyEduRelayUri = "http://127.0.0.1/webservice/family_edu/execute";
  std::string NewsServiceUri;
  std::string StatFallbackUri;
  std::string PelikanBackLink;
  std::string MoodleCoppServicePath;
  std::string MoodleCoppToken;
  std::string ExamContainerPassphrase;
  std::string InstitutionPackagePassword;
  std::string WebsiteLocalRoot;
  std::string EditionCode;
  std::string DatabaseHost;
  int32_t DatabasePort = 0;  // 0: not given
  std::string DatabaseName;
  std::string DatabaseUser;
  std::string DatabasePassword;
  std::string DatabaseDriver;

  // Server pass.
  std::string ServerSoftware;  // "Orn.Morvanta " + version
  std::string UserAgent;       // "Morvanta/" + version + " Console"
  std::string WebAdminName = "admin";
  std::string LegacyAdminPassword;
  std::string FiasDatabase;
  bool LogHttpMessages = false;
  bool CookiesClearOnClose = false;
  bool NoAnimation = false;
  std::string ServerAddress;  // System/ForcedAddress, else found when the servers start
  std::string SSLKeyPassword;
  std::string OAuthServerUrl;
  std::string OAuthTokenUrl;
  std::string OAuthSecretInternal;
  std::string OAuthSecretEsia;
  // Handed to the HTTP server module.
  int32_t HttpPort = 80;  // 0: no HTTP server
  int32_t HttpsPort = 0;  // 0: no HTTPS server
  int32_t ListenQueue = 511;
  int32_t MaxConnections = 100;
  // Connection deadlines in seconds (System/HeaderTimeout, KeepAliveTimeout,
  // BodyTimeout, SendTimeout); values below 1 take the default.
  int32_t HeaderTimeout = 20;
  int32_t KeepAliveTimeout = 15;
  int32_t BodyTimeout = 20;
  int32_t SendTimeout = 60;
  // The least pace of a request body slower than BodyTimeout as a whole,
  // in bytes a second (System/BodyMinRate).
  int32_t BodyMinRate = 1024;
  // The deadline of one database call made for a request or a task
  // (System/DatabaseCallTimeout), and how long a shut-down waits for running
  // work before it cancels it (System/ShutdownTimeout), in seconds.
  int32_t DatabaseCallTimeout = 60;
  int32_t ShutdownTimeout = 30;
  std::string CertFile;
  std::string KeyFile;
};

// The settings of this run. Filled by the two passes before any other thread
// starts.
const TServerSettings& Settings();
TServerSettings& MutableSettings();

// Program directory + "settings.ini".
std::string GetSettingsFileName();

// The general pass over the file (defaults for what is missing; a missing
// file gives all defaults). Raises for a malformed IP network or database
// port, which ends the start.
void LoadGeneralSettings(const std::string& fileName);

// The server pass. Returns false, after the journal line, when the file does
// not exist (the caller ends the process with exit code 1).
[[nodiscard]] bool LoadServerSettings(const std::string& fileName);

// "500Mb", "1.5G", "10 kb" to bytes; a bare number is bytes. Exception
// "Ошибка конвертации объема памяти в значение: ..." for anything else.
int64_t ParseSizeWithUnit(std::string_view text);

}  // namespace morvanta
