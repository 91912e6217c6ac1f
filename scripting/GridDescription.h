// The grid description of a service script: the columns of a table for the
// browser front end, written through the script's writer, and the user's
// filter and sort choices turned into an SQL condition and an ORDER BY text.
// Client text reaches the SQL only as parsed numbers or as the body of a
// quoted literal that can hold no quote and no control character.
//
// One per script run, used by the run's thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvanta {

class TXmlCustomWriter;

// One declared column other than the key column.
struct TGridFieldDef {
  std::string FieldType;   // "int", "integer", "float", "dropdown"; anything else is text
  std::string RawName;     // SQL expression of the value
  std::string RawIdName;   // SQL expression of the id
  std::string AltRawName;  // a second expression searched as well; may be empty
};

// Reads the next row of a drop-down column's value list; false at the end.
using TGridRowReader = std::function<bool(std::string& id, std::string& value)>;

class TGridDescription {
 public:
  // Starts the description with the key column; filter and sorted are the
  // request parameters "filter" and "sorted" as received.
  void IdColumn(TXmlCustomWriter& writer, std::string_view name, std::string_view filter,
                std::string_view sorted);
  void GenericColumn(TXmlCustomWriter& writer, std::string_view name, std::string_view type,
                     std::string_view title, std::string_view rawName, std::string_view rawIdName,
                     double width, bool main, bool noFilter);
  // Writes the value list from rows (id, value) while the column is open;
  // errors of rows pass unchanged.
  void DropDownColumn(TXmlCustomWriter& writer, std::string_view name, std::string_view type,
                      std::string_view title, std::string_view rawName, std::string_view rawIdName,
                      double width, const TGridRowReader& rows);
  void ColumnAltName(std::string_view name, std::string_view rawName);
  void EndColumns(TXmlCustomWriter& writer);
  // "column asc" / "column desc".
  std::string SortOrder() const;
  // The condition of every filter joined by " and "; "1 = 1" when there is
  // none, or with notAlone "" / "and " + the condition.
  std::string FilterText(bool notAlone) const;
  std::string FilterValue(std::string_view name) const;
  // An empty value removes the filter.
  void SetFilterValue(std::string_view name, std::string_view value);

  bool Started() const { return started_; }
  const std::string& SortField() const { return sortField_; }
  const std::string& SortDirection() const { return sortOrder_; }

 private:
  struct TColumn {
    std::string name;
    std::unique_ptr<TGridFieldDef> def;  // null for the key column
  };
  void RequireStarted() const;
  TColumn* Find(std::string_view name);
  const TColumn* Find(std::string_view name) const;
  TGridFieldDef& AddColumn(std::string_view name, std::string_view type, std::string_view rawName,
                           std::string_view rawIdName);
  void WriteFilterAndSort(TXmlCustomWriter& writer, std::string_view name);
  const std::string* Filter(std::string_view name) const;
  void StoreFilter(std::string_view name, std::string_view value);

  bool started_ = false;
  std::vector<TColumn> columns_;  // declaration order: the order of the conditions
  std::vector<std::pair<std::string, std::string>> filters_;  // names without regard to case
  std::string sortField_;
  std::string sortOrder_ = "asc";
};

// The width attribute: two decimals with "." ("12.50"), empty for 0.
std::string GridWidthText(double width);

}  // namespace morvanta
