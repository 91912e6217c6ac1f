// What the regional tests share: key files made with the openssl program and
// the installation's key put in place under the id the server uses before
// its database preparation ("this").
#pragma once

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Streams.h"
#include "server/ContentCache.h"
#include "testkit/BuildCache.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta::regiontest {

// Keys made once per build: rsa2048.pem (PKCS #1), rsa4096.pem (PKCS #8),
// protected.pem (PKCS #1 under a pass phrase), each public half as
// <name>.pub. Returns the folder.
inline std::string KeyFolder() {
  return testkit::BuiltOnce(
      "region-keys", "genrsa -traditional 2048; genpkey 4096; rsa -aes128; rsa -pubout",
      [](const std::string& folder) {
        auto openssl = [](const std::vector<std::string>& args) {
          testkit::ProcessResult r = testkit::RunProgram("/usr/bin/openssl", args);
          if (r.exitCode != 0) throw std::runtime_error("openssl: " + r.err);
        };
        openssl({"genrsa", "-traditional", "-out", folder + "/rsa2048.pem", "2048"});
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096", "-out",
                 folder + "/rsa4096.pem"});
        openssl({"rsa", "-in", folder + "/rsa2048.pem", "-aes128", "-traditional", "-passout",
                 "pass:Фраза-1", "-out", folder + "/protected.pem"});
        for (const char* name : {"rsa2048", "rsa4096"})
          openssl({"rsa", "-in", folder + "/" + name + ".pem", "-pubout", "-out",
                   folder + "/" + name + ".pub"});
      });
}

inline std::string PublicKeyFile(const std::string& name = "rsa2048") {
  return KeyFolder() + "/" + name + ".pub";
}

// Makes `keyName` of the key folder the installation's private key
// certificates/this.private (none for ""), with this.public beside it.
inline void InstallKey(testkit::TempDir& dir, const std::string& keyName) {
  TEST_ResetContentCache();
  if (keyName.empty()) return;
  const std::string folder = KeyFolder();
  dir.Write("certificates/this.private", ReadFileBytes(folder + "/" + keyName + ".pem"));
  AddKeyFile(dir.File("certificates/this.private"));
}

// The message a call raises, "" when it returns.
inline std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// An XML text: the declaration, then body.
inline std::string Xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body;
}

// The value of `name` in a query text "a=1&b=2" ("" when missing).
inline std::string QueryValue(std::string_view query, std::string_view name) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(at, end - at);
    if (item.size() > name.size() && item.substr(0, name.size()) == name &&
        item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    at = end + 1;
  }
  return "";
}

// The main journal of an installation folder so far.
inline std::string JournalOf(const testkit::TempDir& dir) {
  return dir.Exists("logs/0000.log") ? dir.Read("logs/0000.log") : "";
}

// The names in a folder, sorted; none when it is missing.
inline std::vector<std::string> SortedFileNames(const std::string& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace morvanta::regiontest
