// A named query parameter: a typed value the query sends with its statement.
// Owned by its query. One thread, the query's.
#pragma once

#include <string>

#include "platform/db/ZFields.h"

namespace morvanta {

class TZParam {
 public:
  explicit TZParam(std::string name) : name_(std::move(name)) {}
  virtual ~TZParam() = default;
  TZParam(const TZParam&) = delete;
  TZParam& operator=(const TZParam&) = delete;

  virtual const char* ClassName() const { return "TZParam"; }

  const std::string& Name() const { return name_; }
  TFieldType DataType() const { return value_.type; }
  void SetDataType(TFieldType type) { value_.type = type; }
  const ZValue& Value() const { return value_; }

  // Sends source from its current position to its end as a new BLOB, in
  // segments, when the statement runs; the caller keeps source alive until
  // then. kind ftWideMemo (or ftMemo) for a text BLOB.
  void SetBlobStream(TStream& source, TFieldType kind = TFieldType::ftBlob);
  // The stream SetBlobStream gave, until another value is set.
  TStream* BlobStream() const { return blobStream_; }

  // Setters store a value of the type named; Clear stores NULL and keeps the type.
  void SetAsString(std::string v) { SetText(TFieldType::ftWideString, std::move(v)); }
  // Text bound for a text BLOB.
  void SetAsMemo(std::string v) { SetText(TFieldType::ftWideMemo, std::move(v)); }
  // Bytes bound for a binary BLOB (or OCTETS / BYTEA).
  void SetAsBlob(std::string bytes) { SetText(TFieldType::ftBlob, std::move(bytes)); }
  void SetAsInteger(int32_t v) { SetInt(TFieldType::ftInteger, v); }
  void SetAsInt64(int64_t v) { SetInt(TFieldType::ftLargeint, v); }
  void SetAsBoolean(bool v) { SetInt(TFieldType::ftBoolean, v ? 1 : 0); }
  void SetAsFloat(double v) { SetReal(TFieldType::ftFloat, v); }
  void SetAsDateTime(TDateTime v) { SetReal(TFieldType::ftDateTime, v); }
  void SetAsDate(TDateTime v);  // the time of day is dropped
  void SetAsTime(TDateTime v);  // the date is dropped
  void Clear() {
    value_.isNull = true;
    value_.s.clear();
    blobStream_ = nullptr;
  }

  bool IsNull() const { return value_.isNull; }
  std::string AsString() const { return ValueAsString(value_); }
  int32_t AsInteger() const { return static_cast<int32_t>(ValueAsInt64(value_)); }
  int64_t AsInt64() const { return ValueAsInt64(value_); }
  double AsFloat() const { return ValueAsFloat(value_); }
  TDateTime AsDateTime() const { return ValueAsDateTime(value_); }
  bool AsBoolean() const { return ValueAsBoolean(value_); }

 private:
  void SetText(TFieldType t, std::string v);
  void SetInt(TFieldType t, int64_t v);
  void SetReal(TFieldType t, double v);

  std::string name_;
  ZValue value_;
  TStream* blobStream_ = nullptr;
};

}  // namespace morvanta
