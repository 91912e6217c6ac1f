// A fake olympiad portal on 127.0.0.1 for the exchange's tests: it
// identifies the institution, is in full-reload mode, lists two programmes
// (one in a discipline that is no olympiad subject), takes every package into
// its queue and answers SUCCESS at the first check, and lists participants
// with their results. Routes are replaced through Peer().On*.
#pragma once

#include <string>

#include "exchanges/portals/tests/FakePortal.h"
#include "testkit/HttpPeer.h"

namespace morvanta::portaltest {

// The programme list: P1 (discipline 13) with plan PL1 (a date-time with an
// offset and a bare date) and its period R1 (round 1, stages 0, 5 and 13);
// P59 (discipline 59) with period R59.
inline std::string OlympiadProgrammes() {
  return "<queued><status>success</status></queued>"
         "<programs><identity><id>P1</id></identity><name>Математика</name>"
         "<discipline><code>13</code></discipline>"
         "<plans><identity><id>PL1</id></identity>"
         "<date_from>2026-10-01T09:30:00+03:00</date_from><date_to>2026-10-20</date_to>"
         "<periods><identity><id>R1</id></identity><period_level><code>1</code></period_level>"
         "<education_stages><code>0</code></education_stages>"
         "<education_stages><code>5</code></education_stages>"
         "<education_stages><code>13</code></education_stages></periods></plans></programs>"
         "<programs><identity><id>P59</id></identity><name>Шахматы</name>"
         "<discipline><code>59</code></discipline>"
         "<plans><identity><id>PL59</id></identity>"
         "<periods><identity><id>R59</id></identity><period_level><code>2</code></period_level>"
         "<education_stages><code>7</code></education_stages></periods></plans></programs>";
}

inline std::string OlympiadMember(const std::string& regId, const std::string& estimates) {
  return "<meeting_member><RegId>" + regId +
         "</RegId><meeting_education_stage><code>9</code></meeting_education_stage>"
         "<estimates>" +
         estimates + "</estimates></meeting_member>";
}

// The results: in P1's period, pupil-1 (a rating, then a status replacing
// an earlier one), pupil-2 without a status and an unknown participant;
// in P59's period pupil-3.
inline std::string OlympiadResults() {
  const std::string period1 =
      "<periods><identity><id>R1</id></identity><period_level><code>1</code></period_level>"
      "<date_from>2026-10-05</date_from><date_to>2026-10-05T15:00:00Z</date_to>" +
      OlympiadMember("pupil-1",
                     "<estimate><id>1</id><value>участник</value><is_status/></estimate>"
                     "<estimate><id>77</id><value>42.5</value><is_rating/></estimate>"
                     "<estimate><id>3</id><value>призёр</value><is_status/></estimate>") +
      OlympiadMember("pupil-2", "<estimate><id>78</id><value>10</value><is_rating/></estimate>") +
      OlympiadMember("stranger",
                     "<estimate><id>2</id><value>победитель</value><is_status/>"
                     "</estimate>") +
      "</periods>";
  const std::string period59 =
      "<periods><identity><id>R59</id></identity><period_level><code>2</code></period_level>"
      "<date_from>2026-11-01</date_from><date_to>2026-11-02</date_to>" +
      OlympiadMember("pupil-3",
                     "<estimate><id>2</id><value>победитель</value><is_status/>"
                     "</estimate>") +
      "</periods>";
  return "<programs><identity><id>P1</id></identity><name>Математика</name>"
         "<discipline><code>13</code></discipline><plans><identity><id>PL1</id></identity>" +
         period1 +
         "</plans></programs>"
         "<programs><identity><id>P59</id></identity><name>Шахматы</name>"
         "<discipline><code>59</code></discipline><plans><identity><id>PL59</id></identity>" +
         period59 + "</plans></programs>";
}

class FakeOlympiad {
 public:
  FakeOlympiad() {
    peer_.On("POST", "/eduws/institution/get-by-organization-props",
             FakePortal::Command("ResponseByPropsOutput",
                                 "<identity><id>7001</id></identity>"
                                 "<organization_id><id>8002</id></organization_id>"
                                 "<institution_kind><code>school</code></institution_kind>"));
    Status({"in_progress"});
    peer_.On("POST", "/wskit/integration-status/request-reload",
             FakePortal::Command("RequestReloadResponseOutput", "requested"));
    peer_.On("POST", "/wskit/integration-status/complete-reload",
             FakePortal::Command("CompleteReloadResponseOutput", "not_ready"));
    peer_.On("POST", "/eduws/program/list",
             {200, {}, Envelope("ResponseListOutput", OlympiadProgrammes())});
    peer_.On("POST", "/eduws/meeting-member/list",
             {200, {}, Envelope("ResponseListOutput", OlympiadResults())});
    for (const char* block : {"person", "education", "meeting", "meeting-member"}) {
      const std::string path = std::string("/eduws/") + block;
      peer_.On("POST", path + "/save", Saved(std::string("q-") + block));
      peer_.On("POST", path + "/save-check",
               {200, {}, Envelope("wsdl:SaveResponseOutput", Queued("SUCCESS"))});
    }
  }

  // The portal's service address as the task names it.
  std::string Uri() const { return "http://localhost:" + std::to_string(peer_.Port()) + "/eduws/"; }
  testkit::HttpPeer& Peer() { return peer_; }

  // The reload status answers these in turn (the last repeating).
  void Status(const std::vector<std::string>& statuses) {
    std::vector<HttpReply> replies;
    for (const std::string& s : statuses) {
      replies.push_back(FakePortal::Command("ReloadStatusResponseOutput", s));
    }
    peer_.OnSequence("POST", "/wskit/integration-status/get-reload-status", replies);
  }

  // A package reply: queued under queueId ("" for none).
  static HttpReply Saved(const std::string& queueId, const std::string& status = "SUCCESS") {
    return {200, {}, Envelope("wsdl:SaveResponseOutput", Queued(status, queueId))};
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (auto& r : peer_.Requests()) paths.push_back(r.path);
    return paths;
  }
  int Count(const std::string& suffix) const {
    int n = 0;
    for (auto& path : Paths()) n += path.ends_with(suffix);
    return n;
  }

 private:
  testkit::HttpPeer peer_;
};

}  // namespace morvanta::portaltest
