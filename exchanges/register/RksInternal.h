// Helpers the register's handler, lookup and update units share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/DateUtils.h"

namespace morvanta {

class TXmlDocument;
class TXmlNode;
class TZConnection;
class TZReadOnlyQuery;

std::string ChildText(const TXmlNode* node, std::string_view name);
// The file database of the request's connection; the main name must carry
// "BASE.".
std::unique_ptr<TZConnection> ConnectBlobDatabase(const TZConnection& main);
// Checks a register answer of the find and find_uls relays and returns its
// person_reply.
TXmlNode* PersonReply(const std::string& reply, TXmlDocument& answer, const std::string& op);
void OpenPersonRows(TZReadOnlyQuery& query, int64_t objId, int mode);
void AddUls(TZConnection& connection, int64_t objId, const std::string& uls);
std::string Iso(TDateTime value);

}  // namespace morvanta
