// The list runner of the exam imports.
#include "exams/ExamLists.h"

#include <climits>

#include "exams/TestExportHandlerUnit.h"
#include "foundation/NeoXml.h"
#include "platform/db/ZDataset.h"
#include "platform/db/ZParam.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"

namespace morvanta {

int64_t DecimalInRange(std::string_view text, int64_t low, int64_t high) {
  // ExamIdOf returns 64 bits, so the bounds are checked before a caller narrows the value: with
  // Int's limits, 3000000000 is refused here instead of wrapping to a negative number.
  int64_t value = ExamIdOf(text);
  if (value < low || value > high) {
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

void SetValue(TZParam& param, TKind kind, std::string_view value) {
  switch (kind) {
    case TKind::Int:
      param.SetAsInteger(int32_t(DecimalInRange(value, INT32_MIN, INT32_MAX)));
      break;
    case TKind::Int64:
      param.SetAsInt64(ExamIdOf(value));
      break;
    case TKind::Text:
      param.SetAsString(std::string(value));
      break;
    case TKind::Time:
      param.SetAsDateTime(ISO8601ToUtc(value, true));
      break;
    case TKind::LocalTime:
      param.SetAsDateTime(ISO8601ToDate(value, true));
      break;
  }
}

std::string MissingElement(std::string_view list, std::string_view element) {
  return "Не найден обязательный элемент " + std::string(list) + " > " + std::string(element);
}

TListRunner::TListRunner(TZConnection* connection, std::string userId, int sourceLevel)
    : connection_(connection), userId_(std::move(userId)), sourceLevel_(sourceLevel) {}

TListRunner::~TListRunner() = default;

TZReadOnlyQuery& TListRunner::Statement(const TListSpec& spec) {
  // The key is the spec's address, not its content, so a spec has to stay at one address for as
  // long as the runner is used; a copy of it would get a statement of its own.
  std::unique_ptr<TZReadOnlyQuery>& q = statements_[&spec];
  if (!q) {
    q = std::make_unique<TZReadOnlyQuery>();
    q->SetConnection(connection_);
    q->SetSQL(spec.sql);
    q->Prepare();
    // These values are bound only when the statement is created and last from item to item,
    // because Run rebinds nothing but the names in spec.params.
    if (spec.withUserId) q->ParamByName("USER_ID").SetAsString(userId_);
    if (TZParam* level = q->FindParam("SOURCE_LEVEL")) level->SetAsInteger(sourceLevel_);
    for (const char* name : spec.nullParams) q->ParamByName(name).Clear();
  }
  return *q;
}

void TListRunner::SetParent(const TListSpec& spec, std::string_view parentValue) {
  if (spec.parentParam) {
    SetValue(Statement(spec).ParamByName(spec.parentParam), TKind::Int64, parentValue);
  }
}

bool TListRunner::Run(const TListSpec& spec, const TXmlNode* item) {
  TZReadOnlyQuery& q = Statement(spec);
  for (const TElementParam& p : spec.params) {
    TZParam& param = q.ParamByName(p.param);
    const TXmlNode* node = item->FindNode(p.element);
    if (!node && p.presence != TPresence::Optional) {
      throw Exception(MissingElement(spec.element, p.element));
    }
    // An empty Required element passes this test and goes on to SetValue: Text then binds an empty
    // string rather than NULL, and a number has to parse.
    if (!node || (node->Value().empty() && p.presence != TPresence::Required)) {
      param.Clear();
      continue;
    }
    SetValue(param, p.kind, node->Value());
  }
  q.Open();
  bool accepted = !q.Eof();
  // Only the presence of a first row matters. Closing here leaves the shared statement ready for
  // the next item's values.
  q.Close();
  return accepted;
}

}  // namespace morvanta
