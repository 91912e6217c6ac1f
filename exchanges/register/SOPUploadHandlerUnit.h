// The school-meal benefits upload: a scheduled task sends the benefits
// changed since its last accepted upload to the regional meal service as one
// JSON document and keeps a copy of what was sent. Its task parameters also
// give the smart-card service its address.
#pragma once

#include <string>
#include <string_view>

#include "server/ContentProviderUnit.h"

namespace morvanta {

class TStream;

class TSOPUploadTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TSOPUploadTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/food_benefits/default"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// Whether the meal service accepted the upload: an XML answer whose root is
// exactly `Response` with StatusMessage="ERROR_SUCCESS". Malformed XML
// raises the parser's error.
bool CheckMealServiceReply(std::string_view answer);

// Keeps the sent body: drops copies older than 3 days from its folder (only
// journalling what fails), then writes json under path with "htdata-out"
// replaced by "htdata-sent".
void SaveSentFile(TStream& json, const std::string& path);

// The body as kept on disk: the value of its top-level "password" member
// replaced by the file mask.
std::string MaskMealBodyPassword(std::string_view json);

// Module initialisation: registers the handler class.
void InitializeSOPUploadHandlerUnit();

}  // namespace morvanta
