#include "platform/db/ZParam.h"

#include <cmath>

namespace morvanta {

void TZParam::SetBlobStream(TStream& source, TFieldType kind) {
  value_.type = kind == TFieldType::ftMemo ? TFieldType::ftWideMemo : kind;
  value_.isNull = false;
  value_.s.clear();
  blobStream_ = &source;
}

void TZParam::SetText(TFieldType t, std::string v) {
  blobStream_ = nullptr;
  value_.type = t;
  value_.isNull = false;
  value_.s = std::move(v);
}

void TZParam::SetInt(TFieldType t, int64_t v) {
  blobStream_ = nullptr;
  value_.type = t;
  value_.isNull = false;
  value_.i = v;
  value_.s.clear();
}

void TZParam::SetReal(TFieldType t, double v) {
  blobStream_ = nullptr;
  value_.type = t;
  value_.isNull = false;
  value_.d = v;
  value_.s.clear();
}

void TZParam::SetAsDate(TDateTime v) {
  SetReal(TFieldType::ftDate, DateOf(v));
}

void TZParam::SetAsTime(TDateTime v) {
  SetReal(TFieldType::ftTime, std::fabs(TimeOf(v)));
}

}  // namespace morvanta
