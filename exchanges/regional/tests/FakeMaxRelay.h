// A fake MAX API relay on 127.0.0.1: it parses the form POSTs, keeps chat
// titles and members, pages members by `marker`, and answers an error code
// or a status for any method and chat on demand.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "exchanges/regional/tests/ChatTestKit.h"
#include "testkit/HttpPeer.h"

namespace morvanta::chattest {

class FakeMaxRelay {
 public:
  struct Member {
    std::string id;
    bool admin = false;
  };

  FakeMaxRelay() : state_(std::make_shared<State>()) {
    for (const char* method : {"createChat", "getChatByID", "editChat", "dropChatForAll",
                               "getChatMembers", "addChatUsers", "removeChatUsers", "callStart"}) {
      std::shared_ptr<State> s = state_;
      const std::string name = method;
      peer.OnCall("POST", "/method/educationSchool." + name,
                  [s, name](const testkit::HttpRequest& r) { return s->Answer(name, r); });
    }
  }

  // The chat's title as getChatByID answers it.
  void Title(const std::string& chatId, const std::string& title) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->titles[chatId] = title;
  }
  void Members(const std::string& chatId, std::vector<Member> members) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->members[chatId] = std::move(members);
  }
  // Members per page (the relay may send fewer than asked).
  void PageSize(size_t n) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->pageSize = n;
  }
  // Answers method for chatId ("*": any chat) with the error code.
  void Error(const std::string& method, const std::string& chatId, const std::string& code) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->errors[{method, chatId}] = code;
  }
  // Answers method with this HTTP status.
  void Status(const std::string& method, int status) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->statuses[method] = status;
  }

  // The decoded forms posted to one method, in order.
  std::vector<std::map<std::string, std::string>> Forms(const std::string& method) const {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& r : RequestsTo(peer, "/method/educationSchool." + method))
      out.push_back(DecodeForm(r.body));
    return out;
  }
  // "chat:user/role/member role" or "chat:user/reason" of the member calls.
  std::vector<std::string> MemberCalls(const std::string& method) const {
    std::vector<std::string> out;
    for (auto& form : Forms(method)) out.push_back(form["chat_id"] + ":" + form["users"]);
    return out;
  }

  testkit::HttpPeer peer;

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::string> titles;
    std::map<std::string, std::vector<Member>> members;
    std::map<std::pair<std::string, std::string>, std::string> errors;
    std::map<std::string, int> statuses;
    size_t pageSize = 50;
    int nextChat = 900;

    testkit::HttpReply Answer(const std::string& method, const testkit::HttpRequest& r) {
      std::lock_guard<std::mutex> guard(mutex);
      if (auto s = statuses.find(method); s != statuses.end()) return {s->second, {}, "down"};
      auto form = DecodeForm(r.body);
      const std::string chat = form["chat_id"];
      for (const std::string& key : {chat, std::string("*")}) {
        if (auto e = errors.find({method, key}); e != errors.end()) {
          return {
              200, {}, "{\"error\":{\"error_code\":" + e->second + ",\"error_msg\":\"failed\"}}"};
        }
      }
      if (method == "createChat") {
        const std::string id = std::to_string(nextChat++);
        return {200,
                {},
                "{\"response\":{\"chat_id\":" + id + ",\"invite_link\":\"https://max.ru/join/" +
                    id + "\"}}"};
      }
      if (method == "getChatByID") {
        return {200,
                {},
                "{\"response\":{\"chat_id\":" + chat + ",\"title\":\"" + titles[chat] + "\"}}"};
      }
      if (method == "getChatMembers") {
        const std::vector<Member>& all = members[chat];
        size_t from = 0;
        if (form.count("marker")) from = std::stoul(form["marker"].substr(2));
        std::string list;
        size_t i = from;
        for (; i < all.size() && i < from + pageSize; ++i) {
          list += std::string(list.empty() ? "" : ",") + "{\"sferum_id\":\"" + all[i].id +
                  "\",\"is_admin\":" + (all[i].admin ? "true" : "false") + "}";
        }
        // The marker carries characters a form would encode: it must come back as it went.
        const std::string marker = i < all.size() ? "m+" + std::to_string(i) : "";
        return {
            200, {}, "{\"response\":{\"members\":[" + list + "],\"marker\":\"" + marker + "\"}}"};
      }
      if (method == "callStart") {
        return {200,
                {},
                "{\"response\":{\"call_id\":\"call-" + chat +
                    "\",\"join_link\":\"https://max.ru/call/" + chat + "\"}}"};
      }
      return {200, {}, "{\"response\":1}"};
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace morvanta::chattest
