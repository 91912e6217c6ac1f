// The grid description of a service script: the columns of a table for the
// browser front end, written through the script's writer, and the user's
// filter and sort choices turned into an SQL condition and an ORDER BY text.
// Client text reaches the SQL only as parsed numbers or as the body of a
// quoted literal that can hold no quote and no control character.
//
// The state lives in the run's library (GridFields, GridFilters,
// GridSortField, GridSortOrder); the run's thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "scripting/NativeXmlLib.h"

namespace morvanta {

class TXmlCustomWriter;

// Reads the next row of a drop-down column's value list; false at the end.
using TGridRowReader = std::function<bool(std::string& id, std::string& value)>;

// Starts the description with the key column; filter and sorted are the
// request parameters "filter" and "sorted" as received.
void GridIdColumn(TdwsNativeXmlLib& lib, TXmlCustomWriter& writer, std::string_view name,
                  std::string_view filter, std::string_view sorted);
void GridGenericColumn(TdwsNativeXmlLib& lib, TXmlCustomWriter& writer, std::string_view name,
                       std::string_view type, std::string_view title, std::string_view rawName,
                       std::string_view rawIdName, double width, bool main, bool noFilter);
// Writes the value list from rows (id, value) while the column is open;
// errors of rows pass unchanged.
void GridDropDownColumn(TdwsNativeXmlLib& lib, TXmlCustomWriter& writer, std::string_view name,
                        std::string_view type, std::string_view title, std::string_view rawName,
                        std::string_view rawIdName, double width, const TGridRowReader& rows);
void GridColumnAltName(TdwsNativeXmlLib& lib, std::string_view name, std::string_view rawName);
void GridEndColumns(TdwsNativeXmlLib& lib, TXmlCustomWriter& writer);
// "column asc" / "column desc"; only a declared column name.
std::string GridSortOrderText(const TdwsNativeXmlLib& lib);
// The condition of every filter joined by " and ", in declaration order;
// "1 = 1" when there is none, or with notAlone "" / "and " + the condition.
std::string GridFilterText(const TdwsNativeXmlLib& lib, bool notAlone);
std::string GridFilterValueGet(const TdwsNativeXmlLib& lib, std::string_view name);
// An empty value removes the filter.
void GridFilterValueSet(TdwsNativeXmlLib& lib, std::string_view name, std::string_view value);

// The width attribute: two decimals with "." ("12.50"), empty for 0.
std::string GridWidthText(double width);

}  // namespace morvanta
