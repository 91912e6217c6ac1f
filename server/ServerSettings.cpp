/*
 * Turns settings.ini into one process-wide TServerSettings object and passes some values straight
 * on to other modules. LoadGeneralSettings covers limits, mail, IP filters, exchange addresses and
 * the database; LoadServerSettings covers the administrator's sign-in, ports, deadlines,
 * certificates and OAuth. Each pass opens the file itself and writes into the same object, which
 * readers then get by reference. The general pass also sets the credential pass phrase, so it
 * belongs before the other one, which may decode an enciphered pair too. Both use ServerVersion(),
 * so the version text has to be loaded before either runs.
 */
#include "server/ServerSettings.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>

#include "foundation/IcuCollation.h"
#include "foundation/IpFilters.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NotificationMail.h"
#include "foundation/ServerUtils.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/qvLogs.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/IniFiles.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServerVersion.h"

namespace morvanta {
namespace {

TServerSettings CurrentSettings;  // written on the main thread at start only

// A directory or device of that name counts as missing, while a symbolic link to a regular file
// counts as present, because stat follows links.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A value beyond the 32-bit range is not a number of this setting: the
// default, never a wrapped value.
int32_t ReadInt(const TIniFile& ini, const char* section, const char* key, int32_t def) {
  // Read as 64 bits so that the range check sees the number as written: 4294967297 cut to 32 bits
  // would become 1, here it gives def.
  int64_t v = ini.ReadInteger(section, key, def);
  return v < INT32_MIN || v > INT32_MAX ? def : static_cast<int32_t>(v);
}

// Looks the word up in the table and sets priority and journal line from the same row, so a new
// level needs just one more row.
void LoadPriority(const TIniFile& ini, TServerSettings& s) {
  struct Choice {
    const char* word;
    TThreadPriority priority;
    const char* line;
  };
  static const Choice kChoices[] = {
      {"normal", TThreadPriority::Normal, " * Приоритет обработки: нормальный"},
      {"idle", TThreadPriority::Idle, " * Приоритет обработки: остаточный"},
      {"lowest", TThreadPriority::Lowest, " * Приоритет обработки: самый низкий"},
      {"low", TThreadPriority::Lower, " * Приоритет обработки: низкий"},
      {"high", TThreadPriority::Higher, " * Приоритет обработки: высокий"},
      {"highest", TThreadPriority::Highest, " * Приоритет обработки: самый высокий"},
      {"realtime", TThreadPriority::TimeCritical, " * Приоритет обработки: реального времени"},
  };
  // Lower-cased because the table words are compared exactly: "High" matches "high". A missing key
  // gives an empty word, which matches no row.
  std::string word = LowerAscii(ini.ReadString("System", "SchedulePriority", ""));
  for (const Choice& c : kChoices) {
    if (word == c.word) {
      s.HttpThreadPriority = c.priority;
      LogMessage(c.line);
      return;
    }
  }
  // Reached for a missing or unknown word. The priority equals that of "normal", but the different
  // journal line shows that the default was taken.
  s.HttpThreadPriority = TThreadPriority::Normal;
  LogMessage(" * Приоритет обработки: по-умолчанию (нормальный)");
}

// The networks go to the IP filter module and are not kept in TServerSettings. A malformed one
// raises out through LoadGeneralSettings, before LoadDatabases has run.
void LoadIpLists(const TIniFile& ini) {
  // The key of each line is only a label, and may repeat or be missing: every
  // line's value is a network.
  for (auto& [key, value] : ini.ReadSectionValues("ip-blacklist")) AddIpNetwork(value, ztBlack);
  for (auto& [key, value] : ini.ReadSectionValues("ip-whitelist")) AddIpNetwork(value, ztWhite);
}

// The legacy one-line form: "path:<host:file>\u0001auth:<enciphered pair>".
void LoadLegacyDatabase(std::string_view line, TServerSettings& s) {
  // This form has no place for a port or a driver: the driver is fixed here and DatabasePort is
  // left as it was.
  s.DatabaseDriver = "firebird";
  // Six plain characters, a backslash and "u0001", not the control character. The line is
  // therefore split while still escaped, and each part is unescaped afterwards; the other way
  // round the separator would no longer be found.
  const std::string_view separator = "\\u0001";
  size_t start = 0;
  for (;;) {
    size_t end = line.find(separator, start);
    std::string_view part = line.substr(start, end == std::string_view::npos ? end : end - start);
    size_t colon = part.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key = part.substr(0, colon);
      std::string value;
      try {
        value = JsonUnescapeString(part.substr(colon + 1), true);
      } catch (const Exception&) {
        value.clear();  // an ill-formed part is skipped
        key = {};
      }
      if (key == "path") {
        // Only the first colon divides: "db1:/data/a.fdb" gives host "db1" and name "/data/a.fdb".
        // Without a colon the whole value is the name and the host is the local machine.
        size_t hostEnd = value.find(':');
        if (hostEnd != std::string::npos) {
          s.DatabaseHost = value.substr(0, hostEnd);
          s.DatabaseName = value.substr(hostEnd + 1);
        } else {
          s.DatabaseHost = "127.0.0.1";
          s.DatabaseName = value;
        }
      } else if (key == "auth") {
        DecodeAuthPair(value, s.DatabaseUser, s.DatabasePassword);
      }
    }
    if (end == std::string_view::npos) break;
    start = end + separator.size();
  }
}

void LoadDatabases(const TIniFile& ini, TServerSettings& s) {
  auto lines = ini.ReadSectionValues("Databases");
  auto value = [&](std::string_view name) { return ini.ReadString("Databases", name, ""); };
  // A filled Database key selects the form with named keys. Otherwise the value of the section's
  // first line is parsed as the legacy form, whatever its key, so the order of lines matters
  // there. An empty section leaves the fields untouched.
  if (!value("Database").empty()) {
    s.DatabaseHost = value("Host");
    std::string port = value("Port");
    // Unlike the ReadInt settings, a port that is not a number raises instead of falling back to a
    // default; only an empty one becomes 0.
    s.DatabasePort = port.empty() ? 0 : static_cast<int32_t>(StrToInt(port));
    s.DatabaseName = value("Database");
    s.DatabaseUser = value("User");
    s.DatabasePassword = value("Password");
    s.DatabaseDriver = value("Driver");
  } else if (!lines.empty()) {
    LoadLegacyDatabase(lines.front().second, s);
  }
  // The fallback goes to the database layer only: s.DatabaseDriver itself stays empty when no
  // driver was given.
  SetDatabaseDriverName(s.DatabaseDriver.empty() ? "firebird" : s.DatabaseDriver);
}

}  // namespace

// Both accessors return the same live object, not a copy, so a reader that keeps the reference
// sees later changes. A string field must not be rewritten while another thread may be reading it.
const TServerSettings& Settings() {
  return CurrentSettings;
}
TServerSettings& MutableSettings() {
  return CurrentSettings;
}

std::string GetSettingsFileName() {
  return WorkingPath() + "settings.ini";
}

// Splits the text into a leading number and a unit. "1.5G" gives 1.5 times 1073741824, which is
// 1610612736; "10 kb" gives 10240. The scan accepts no sign, so a result is never negative.
int64_t ParseSizeWithUnit(std::string_view text) {
  try {
    size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    double number = StrToFloat(text.substr(0, n));
    // Only the ends are trimmed: "10 k b" names no unit.
    std::string_view rest = text.substr(n);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    std::string unit;
    for (char c : rest) unit += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    double factor;
    if (unit.empty()) {
      factor = 1;
    } else if (unit == "K" || unit == "KB") {
      factor = 1024.0;
    } else if (unit == "M" || unit == "MB") {
      factor = 1024.0 * 1024;
    } else if (unit == "G" || unit == "GB") {
      factor = 1024.0 * 1024 * 1024;
    } else if (unit == "T" || unit == "TB") {
      factor = 1024.0 * 1024 * 1024 * 1024;
    } else {
      throw EConvertError("Неизвестная единица измерения объема " + unit);
    }
    // A fraction of a byte is dropped, not rounded: "1.3K" is 1331.2 and becomes 1331.
    double bytes = std::trunc(number * factor);
    // The bound is 2^63, the first value int64_t cannot hold, and converting such a double is
    // undefined behaviour. "8388608T" is exactly 2^63 and is refused, "8388607T" passes. Written
    // as a negation so that a NaN would fail too.
    if (!(bytes < 9223372036854775808.0))
      throw EConvertError("Слишком большой объем " + std::string(text));
    return static_cast<int64_t>(bytes);
  } catch (const Exception& e) {
    // Errors in the number, the unit and the range all leave as one exception type with a common
    // prefix, followed by the inner message.
    throw Exception("Ошибка конвертации объема памяти в значение: " + e.Message());
  }
}

// Writes into the shared object as it goes, so when a bad size, network or port raises, the fields
// and module settings handled before it are already changed.
void LoadGeneralSettings(const std::string& fileName) {
  TIniFile ini(fileName);
  TServerSettings& s = CurrentSettings;

  // Needed before any enciphered value below is read.
  if (std::string phrase = ini.ReadString("System", "CredentialPassPhrase", ""); !phrase.empty()) {
    SetCredentialPassPhrase(phrase);
  }
  s.SessionLifetime = std::max<int32_t>(60, ReadInt(ini, "System", "SessionLifetime", 1800));
  s.MaxFailAttempts = ReadInt(ini, "SecPol", "MaxFailAttempts", 5);
  LogMessage(" * Ограничение ошибочного ввода пароля " + std::to_string(s.MaxFailAttempts));
  // The security policy section holds the value the administration API writes.
  s.FailAttempsPeriod =
      ReadInt(ini, "SecPol", "FailAttempsPeriod", ReadInt(ini, "System", "FailAttempsPeriod", 15));
  LogMessage(" * Блокировка при превышении попыток ввода пароля " +
             std::to_string(s.FailAttempsPeriod) + " мин");
  s.ConnectionPoolSize = ReadInt(ini, "SecPol", "ConnectionPool", 100);
  LogMessage(" * Пул соединений с БД " + std::to_string(s.ConnectionPoolSize));
  s.ScreenLockTime = ReadInt(ini, "System", "ScreenLockTime", 600);
  // Zero and negative values pass through unchanged; only 1 to 59 is lifted to a minute.
  if (s.ScreenLockTime >= 1 && s.ScreenLockTime <= 59) s.ScreenLockTime = 60;
  s.DiskFreeLimit = ParseSizeWithUnit(ini.ReadString("System", "DiskFreeLimit", "500Mb"));
  s.MemoryFreeLimit = ParseSizeWithUnit(ini.ReadString("System", "MemoryFreeLimit", "200Mb"));
  s.IODisabled = ReadInt(ini, "System", "IODisabled", 0) != 0;
  if (s.IODisabled) {
    const char* rule = "====================================================================";
    LogMessage(rule);
    LogMessage("Задачи выгрузки принудительно остановлены");
    LogMessage(rule);
  }
  LoadPriority(ini, s);
  s.AdminAddress = ini.ReadString("System", "AdminAddress", "");

  s.SmtpHost = ini.ReadString("SMTP", "Host", "");
  s.SmtpPort = static_cast<uint16_t>(ReadInt(ini, "SMTP", "Port", 0));
  s.SmtpDefaultSender = ini.ReadString("SMTP", "DefaultSender", "morvanta@localhost");
  s.SmtpUserName = ini.ReadString("SMTP", "UserName", "");
  s.SmtpPassword = ini.ReadString("SMTP", "Password", "");
  // Any word other than "none" or "sasl", a missing one included, selects Default.
  std::string auth = LowerAscii(ini.ReadString("SMTP", "AuthType", ""));
  s.SmtpAuthType = auth == "none"   ? TSmtpAuthType::None
                   : auth == "sasl" ? TSmtpAuthType::SASL
                                    : TSmtpAuthType::Default;
  // A missing or mistyped word ends in Require, so encryption is dropped to None only by writing
  // "none".
  std::string tls = LowerAscii(ini.ReadString("SMTP", "TLS", ""));
  s.SmtpTls = tls == "none"       ? TSmtpTlsMode::None
              : tls == "implicit" ? TSmtpTlsMode::Implicit
              : tls == "explicit" ? TSmtpTlsMode::Explicit
                                  : TSmtpTlsMode::Require;

  TSmtpSettings smtp;
  smtp.server.host = s.SmtpHost;
  smtp.server.port = s.SmtpPort;
  smtp.server.user = s.SmtpUserName;
  smtp.server.password = s.SmtpPassword;
  // The casts carry the numeric value over, so the enumerators here and in TMailAuth and TMailTls
  // must keep the same order; a mode inserted on one side alone would silently select another.
  smtp.server.auth = static_cast<TMailAuth>(s.SmtpAuthType);
  smtp.server.tls = static_cast<TMailTls>(s.SmtpTls);
  // Needs exactly 1, unlike switches such as IODisabled, which any non-zero number turns on.
  smtp.server.allowPlainAuth = ini.ReadInteger("SMTP", "AllowPlainAuth", 0) == 1;
  smtp.defaultSender = s.SmtpDefaultSender;
  smtp.programVersion = ServerVersion();
  SetSmtpSettings(smtp);

  LoadIpLists(ini);
  s.TestSyncRegServerPath = ini.ReadString("System", "TestSyncRegServerPath", "");
  s.MoodleServicePath = ini.ReadString("System", "MoodleServicePath", "");
  s.MoodleToken = ini.ReadString("System", "MoodleToken", "");
  s.MeoServicePath = ini.ReadString("System", "MeoServicePath", "");
  // A fresh object supplies the initialisers from the header, so these addresses are written in
  // one place. Using s as the default would keep whatever it already held.
  const TServerSettings defaults;
  s.SferumApiBase = ini.ReadString("System", "SferumApiBase", defaults.SferumApiBase);
  s.MaxApiBase = ini.ReadString("System", "MaxApiBase", defaults.MaxApiBase);
  s.MaxLocalRelay = ini.ReadString("System", "MaxLocalRelay", defaults.MaxLocalRelay);
  s.FamilyEduRelayUri = ini.ReadString("System", "FamilyEduRelayUri", defaults.FamilyEduRelayUri);
  s.NewsServiceUri = ini.ReadString("System", "NewsServiceUri", "");
  s.StatFallbackUri = ini.ReadString("System", "StatFallbackUri", "");
  s.PelikanBackLink = ini.ReadString("System", "PelikanBackLink", "");
  s.MoodleCoppServicePath = ini.ReadString("System", "MoodleCoppServicePath", "");
  s.MoodleCoppToken = ini.ReadString("System", "MoodleCoppToken", "");
  s.ExamContainerPassphrase = ini.ReadString("System", "ExamContainerPassphrase", "");
  s.InstitutionPackagePassword = ini.ReadString("System", "InstitutionPackagePassword", "");
  s.WebsiteLocalRoot = ini.ReadString("System", "WebsiteLocalRoot", "");
  s.EditionCode = ini.ReadString("Modules", "version", "");
  LoadDatabases(ini, s);
}

bool LoadServerSettings(const std::string& fileName) {
  TServerSettings& s = CurrentSettings;
  s.ServerSoftware = "Orn.Morvanta " + ServerVersion();
  s.UserAgent = "Morvanta/" + ServerVersion() + " Console";
  SetHttpUserAgent(s.UserAgent);
  LogMessage("Версия библиотеки ICU " + std::to_string(IcuVersion()));
  if (!FileExists(fileName)) {
    LogMessage("Не удалось открыть конфигурационный файл " + fileName + ", завершаем работу");
    return false;
  }
  TIniFile ini(fileName);

  std::string legacy = ini.ReadString("System", "Auth", "");
  std::string password;
  if (!legacy.empty()) {
    // The legacy pair wins over AuthName/AuthPassword; the file stays as it is.
    DecodeAuthPair(legacy, s.WebAdminName, s.LegacyAdminPassword);
    // The local copy serves only the weakness check below. A password from AuthPassword is not
    // stored in the settings; LegacyAdminPassword stays empty in that case.
    password = s.LegacyAdminPassword;
  } else {
    s.WebAdminName = ini.ReadString("System", "AuthName", "admin");
    s.LegacyAdminPassword.clear();
    password = ini.ReadString("System", "AuthPassword", "");
  }
  // The length is counted in characters, not bytes, so four Cyrillic letters are enough. An empty
  // password is caught as well. This pass only journals the warning and the start goes on.
  if (password == "admin" || password == "velistra" || Utf8Length(password) < 4) {
    LogMessage(
        "Внимание: указанный вами пароль веб-администратора является слишком незащищенным, вы "
        "не можете быть авторизованы с таким паролем. Измените пароль на другой длиной не менее "
        "4 символов");
  }
  s.FiasDatabase = ini.ReadString("Databases", "fias_db", "");
  s.LogHttpMessages = ReadInt(ini, "System", "LogHttpMessages", 0) != 0;
  s.CookiesClearOnClose = ReadInt(ini, "System", "CookiesClearOnClose", 0) != 0;
  s.NoAnimation = ReadInt(ini, "System", "NoAnimation", 0) != 0;
  // The current limit is its own default, so a missing key changes nothing.
  SetMaxLogFiles(ReadInt(ini, "System", "MaxLogFiles", MaxLogFiles()));

  // The default -1 marks a missing key, which gets its own journal line below; 0 is left valid and
  // means no HTTP server.
  s.HttpPort = ReadInt(ini, "System", "Port", -1);
  if (s.HttpPort < 0 || s.HttpPort > 65530) {
    LogMessage(s.HttpPort == -1 ? "Номер порта HTTP в конфигурации не задан, используем порт 80"
                                : "Недопустимое значение номера порта HTTP, устанавливаем порт 80");
    s.HttpPort = 80;
  }
  if (s.HttpPort == 0) LogMessage("Служба HTTP будет отключена");
  s.HttpsPort = ReadInt(ini, "System", "SSLPort", 0);
  // Here 0 is the missing key, and 1 to 9 are refused along with anything above 65530. Every
  // refused value turns HTTPS off instead of choosing another port, as HTTP does.
  if (s.HttpsPort < 10 || s.HttpsPort > 65530) {
    LogMessage(s.HttpsPort == 0 ? "Номер порта HTTPS в конфигурации не задан, работаем без HTTPS"
                                : "Недопустимое значение номера порта HTTPS, работаем без HTTPS");
    s.HttpsPort = 0;
  }
  s.ServerAddress = ini.ReadString("System", "ForcedAddress", "");
  s.ListenQueue = ReadInt(ini, "System", "ListenQueue", -1);
  if (s.ListenQueue < 5 || s.ListenQueue > 10000) {
    // An absent key is the ordinary case and needs no line.
    if (ini.ValueExists("System", "ListenQueue")) {
      // With the key present, -1 means it was written so or lay beyond the 32-bit range.
      LogMessage(s.ListenQueue == -1
                     ? "Размер очереди соединений не задан, используем значение 511"
                     : "Недопустимое значение размера очереди соединений, используем значение 511");
    }
    // A short queue stalls bursts of new connections for a second or more.
    s.ListenQueue = 511;
  }
  s.MaxConnections = ReadInt(ini, "System", "MaxConnections", 100);
  // Zero or a negative number silently takes the default, so none of these limits can be switched
  // off from the file. BodyMinRate shares the rule although it is a rate, not seconds.
  auto deadline = [&ini](const char* key, int32_t def) {
    int32_t seconds = ReadInt(ini, "System", key, def);
    return seconds >= 1 ? seconds : def;
  };
  s.HeaderTimeout = deadline("HeaderTimeout", 20);
  s.KeepAliveTimeout = deadline("KeepAliveTimeout", 15);
  s.BodyTimeout = deadline("BodyTimeout", 20);
  s.SendTimeout = deadline("SendTimeout", 60);
  s.BodyMinRate = deadline("BodyMinRate", 1024);
  s.DatabaseCallTimeout = deadline("DatabaseCallTimeout", 60);
  s.ShutdownTimeout = deadline("ShutdownTimeout", 30);
  // The value is appended to the program directory as it stands, so a missing key leaves the bare
  // directory in the field, not an empty string.
  s.CertFile = WorkingPath() + ini.ReadString("System", "CertFile", "");
  s.KeyFile = WorkingPath() + ini.ReadString("System", "KeyFile", "");
  s.SSLKeyPassword = ini.ReadString("System", "SSLKeyPassword", "");
  s.OAuthServerUrl = ini.ReadString("System", "OAuthServerUrl", "");
  s.OAuthTokenUrl = ini.ReadString("System", "OAuthTokenUrl", "");
  s.OAuthSecretInternal = ini.ReadString("System", "OAuthSecretInternal", "");
  s.OAuthSecretEsia = ini.ReadString("System", "OAuthSecretEsia", "");
  // One more CA trusted for outgoing TLS (a regional CA, or a test's).
  std::string trusted = ini.ReadString("System", "TrustedCAFile", "");
  // An absolute path is kept and a relative one starts at the program directory. An empty value
  // stays empty, so that the directory itself is not passed on as a CA file.
  if (!trusted.empty() && trusted.front() != '/') trusted = WorkingPath() + trusted;
  SetExtraTrustedCAFile(trusted);
  return true;
}

}  // namespace morvanta
