// Turns query results of (path, value) rows into nested elements through any
// event writer, so that stored procedures decide the shape of replies and
// packages row by row. Also the host's primary MAC address.
// Stateless; any thread (a writer and a source belong to one thread).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

class TXmlCustomWriter;
class TZReadOnlyQuery;

MORVANTA_EXCEPTION_CLASS(ESerializeDatasetError, Exception);

// One (path, value) row of a batch; std::nullopt for NULL.
struct TSerializeRow {
  std::optional<std::string_view> path;
  std::optional<std::string_view> value;
};

// The rows SerializeDataset reads, from the current one to the end: column 1
// the path, column 2 the value as text (converted by the process's formats),
// std::nullopt for NULL. Views stay valid until Next.
class TSerializeSource {
 public:
  virtual ~TSerializeSource() = default;
  virtual bool Eof() = 0;
  virtual void Next() = 0;
  virtual std::optional<std::string_view> Path() = 0;
  virtual std::optional<std::string_view> Value() = 0;
  // The current row's path and value in one call, false at the end (without
  // moving on). A source that can override it saves two calls a row.
  virtual bool Current(std::optional<std::string_view>& path,
                       std::optional<std::string_view>& value) {
    if (Eof()) return false;
    path = Path();
    value = Value();
    return true;
  }
  // Next, then Current: a source that can override it saves a call a row.
  virtual bool Advance(std::optional<std::string_view>& path,
                       std::optional<std::string_view>& value) {
    Next();
    return Current(path, value);
  }
  // For a reader without hooks, which look at the source's current row: with
  // next, first moves past the rows of the call before; then hands over up
  // to max (>= 1) rows from the current one and stays on the last of them.
  // Returns how many, 0 at the end. Their views stay valid until the next
  // call. The default hands over one row a call, moving as Advance does.
  virtual size_t Fetch(TSerializeRow* rows, size_t max, bool next) {
    (void)max;
    return (next ? Advance(rows->path, rows->value) : Current(rows->path, rows->value)) ? 1 : 0;
  }
};

// After every processed row, with the count so far (1 after the first).
using TSerializeProgress = std::function<void(TSerializeSource& source, int count)>;
// At a division row (NULL path, value "DIVIDE"): finish this output and
// prepare the writer for the next.
using TSerializeDivision = std::function<void(TXmlCustomWriter& writer)>;
// Before a row with a non-NULL value is written; may change the value.
using TSerializeValue = std::function<void(TSerializeSource& source, std::string_view path,
                                           int rowIndex, std::string& value)>;

// Path steps are separated by ":", "&colon;" is a literal colon inside a
// step, and "::" makes the last step an attribute of the element before it.
// Raises ESerializeDatasetError for malformed paths or a division row
// without its callback; writer errors pass through.
void SerializeDataset(TSerializeSource& source, TXmlCustomWriter& writer,
                      const TSerializeProgress& progress = nullptr,
                      const TSerializeDivision& division = nullptr,
                      const TSerializeValue& valueHook = nullptr);

// The rows of an open query as (path, value) pairs: columns 1 and 2. Query()
// lets the hooks read other columns of the current row. Works on
// forward-only queries too. Text columns are handed over as views of the
// query's row, other types as their text in the source's buffers.
class TQuerySource : public TSerializeSource {
 public:
  explicit TQuerySource(TZReadOnlyQuery& query) : query_(query) {}
  TZReadOnlyQuery& Query() { return query_; }
  bool Eof() override;
  void Next() override;
  std::optional<std::string_view> Path() override { return Column(0, text_[0]); }
  std::optional<std::string_view> Value() override { return Column(1, text_[1]); }
  bool Current(std::optional<std::string_view>& path,
               std::optional<std::string_view>& value) override;
  bool Advance(std::optional<std::string_view>& path,
               std::optional<std::string_view>& value) override;
  // A whole-loaded query's rows stay where they are while it moves on, so
  // they are handed over many at a time; a forward-only query's one a call.
  size_t Fetch(TSerializeRow* rows, size_t max, bool next) override;

 private:
  std::optional<std::string_view> Column(int index, std::string& buffer);
  TZReadOnlyQuery& query_;
  // The texts of columns that are not text, per row of a batch: path, value.
  std::vector<std::string> text_ = std::vector<std::string>(2);
};

// SerializeDataset over the open query from its current row. The progress
// hook runs after each written row, the division hook at a DIVIDE row, the
// value hook only for non-NULL values; each gets the TQuerySource.
void SerializeQuery(TZReadOnlyQuery& query, TXmlCustomWriter& writer,
                    const TSerializeProgress& progress = nullptr,
                    const TSerializeDivision& division = nullptr,
                    const TSerializeValue& valueHook = nullptr);

// The address of eth0, else eth1, else the first interface but lo; all
// zeros without one. EFOpenError when its address file cannot be read.
std::string PrimaryMacAddress();
// The same over another folder laid out like /sys/class/net/ (tests).
std::string TEST_PrimaryMacAddressIn(const std::string& netFolder);

}  // namespace morvanta
