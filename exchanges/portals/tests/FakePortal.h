// A fake city portal on 127.0.0.1 for the exchange's tests: it unpacks and
// checks every package, answers the identification, the reload commands and
// the queue checks, and can be given other replies per path.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "foundation/ZipKit.h"
#include "platform/rtl/Streams.h"
#include "testkit/HttpPeer.h"

namespace morvanta::portaltest {

using testkit::HttpReply;
using testkit::HttpRequest;

// The message of what call raised; "" when it returned.
inline std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The one entry of a package zip: its name and text.
inline std::pair<std::string, std::string> ZipEntry(const std::string& zipBytes) {
  TStringStream stream(zipBytes);
  TZipStream zip(&stream, "");
  EXPECT_EQ(zip.Count(), 1);
  if (zip.Count() != 1) return {};
  TStringStream out;
  zip.ExtractToStream(zip.EntryName(0), out);
  return {zip.EntryName(0), out.DataString()};
}

inline std::string Between(const std::string& text, const std::string& open,
                           const std::string& close) {
  size_t from = text.find(open);
  if (from == std::string::npos) return {};
  from += open.size();
  size_t to = text.find(close, from);
  return to == std::string::npos ? std::string() : text.substr(from, to - from);
}

inline std::string Envelope(const std::string& output, const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><" +
         output + ">" + inner + "</" + output + "></soap:Body></soap:Envelope>";
}

inline std::string Queued(const std::string& status, const std::string& queueId = "") {
  return "<queued><status>" + status + "</status>" +
         (queueId.empty() ? "" : "<queueId>" + queueId + "</queueId>") + "</queued>";
}

// What the fake portal took in: one package each.
struct Received {
  std::string path;
  std::string action;
  HttpRequest request;
  std::string entry;  // the zip entry's name ("" for a plain package)
  std::string inner;  // the package document
};

// The city portal as the exchange meets it. Packages (zipped or plain) are
// unpacked and checked, and answered "queued" with a queue id; queue checks
// answer SUCCESS; the identification names the institution; the reload
// status follows ReloadStatuses (the last one repeats), request-reload
// answers "requested" and complete-reload queues the command. Reply gives a
// path another answer.
class FakePortal {
 public:
  FakePortal() {
    peer_.OnCall("POST", "*", [this](const HttpRequest& r) { return Answer(r); });
  }
  std::string Uri() const { return peer_.BaseUrl() + "/eduws"; }
  int Port() const { return peer_.Port(); }
  void Reply(const std::string& path, HttpReply reply) {
    std::lock_guard<std::mutex> guard(mutex_);
    replies_[path] = std::move(reply);
  }
  void ReloadStatuses(std::vector<std::string> statuses) {
    std::lock_guard<std::mutex> guard(mutex_);
    statuses_ = std::move(statuses);
    statusCalls_ = 0;
  }
  // Without queue ids packages and the complete-reload command are done at
  // once (no queue waits: for runs on the real clock).
  void AnswerWithoutQueue() {
    std::lock_guard<std::mutex> guard(mutex_);
    queueIds_ = false;
  }
  std::vector<Received> Packages() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return packages_;
  }
  std::vector<HttpRequest> Requests() const { return peer_.Requests(); }
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (auto& r : peer_.Requests()) paths.push_back(r.path);
    return paths;
  }
  std::vector<std::string> Problems() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return problems_;
  }

  static HttpReply Command(const std::string& output, const std::string& result,
                           const std::string& queued = Queued("success")) {
    return {200, {}, Envelope(output, queued + "<result>" + result + "</result>")};
  }

 private:
  HttpReply Answer(const HttpRequest& r) {
    std::lock_guard<std::mutex> guard(mutex_);
    const bool command = r.path.find("/integration-status/") != std::string::npos ||
                         r.path.ends_with("/get-by-organization-props");
    if (!command && !r.path.ends_with("-check")) Receive(r);
    auto custom = replies_.find(r.path);
    if (custom != replies_.end()) return custom->second;
    if (r.path.ends_with("/get-by-organization-props")) {
      return Command("ResponseByPropsOutput",
                     "<full_name>Школа № 5</full_name><identity><id>7001</id></identity>"
                     "<organization_id><id>8002</id></organization_id>"
                     "<institution_kind><code>school</code></institution_kind>");
    }
    if (r.path.ends_with("/get-reload-status")) {
      const size_t at = std::min(statusCalls_++, statuses_.size() - 1);
      return Command("ReloadStatusResponseOutput", statuses_[at]);
    }
    if (r.path.ends_with("/request-reload")) {
      return Command("RequestReloadResponseOutput", "requested");
    }
    if (r.path.ends_with("/complete-reload")) {
      if (!queueIds_) {
        return Command("CompleteReloadResponseOutput", "not_ready", Queued("success"));
      }
      return {200,
              {},
              Envelope("CompleteReloadResponseOutput",
                       "<queued><status>new</status><queueId>cr1</queueId></queued>")};
    }
    if (r.path.ends_with("-check")) {
      return {200, {}, Envelope("wsdl:SaveResponseOutput", Queued("SUCCESS"))};
    }
    if (r.path.ends_with("/list")) {
      return {200, {}, Envelope("wsdl:ResponseListOutput", Queued("SUCCESS"))};
    }
    return {200,
            {},
            Envelope("wsdl:SaveResponseOutput",
                     Queued("SUCCESS", queueIds_ ? "q" + std::to_string(packages_.size()) : ""))};
  }

  void Receive(const HttpRequest& r) {
    Received got{r.path, r.Header("SOAPAction"), r, "", r.body};
    if (r.path.ends_with("-zipped")) {
      std::string zip =
          DecodeBase64(Between(r.body, "<SoapZippedContent>", "</SoapZippedContent>"));
      std::tie(got.entry, got.inner) = ZipEntry(zip);
    }
    TXmlDocument doc;
    try {
      doc.LoadFromString(got.inner);
    } catch (const std::exception&) {
      problems_.push_back("no XML at " + r.path);
    }
    const TXmlNode* login = doc.Root()->FindNodeRecursive("wsdl:login");
    if (doc.Root()->Name() != "soapenv:Envelope" || !login || login->Value() != "school1") {
      problems_.push_back("bad inner envelope at " + r.path);
    }
    packages_.push_back(got);
  }

  testkit::HttpPeer peer_;
  mutable std::mutex mutex_;
  std::map<std::string, HttpReply> replies_;
  std::vector<Received> packages_;
  std::vector<std::string> problems_;
  std::vector<std::string> statuses_{"in_progress"};
  size_t statusCalls_ = 0;
  bool queueIds_ = true;
};

}  // namespace morvanta::portaltest
