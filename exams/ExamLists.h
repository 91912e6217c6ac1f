// Lists of exam XML parts run through the database's procedures: each list
// is described once (its statement and which element feeds which parameter,
// how), and one runner binds and runs its items, each statement prepared
// once and run per item. The content and blank imports and the
// synchronisation's member and expert uploads share it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

class TXmlNode;
class TZConnection;
class TZParam;
class TZReadOnlyQuery;

// Int is 32-bit; Time is an ISO 8601 text (no zone: UTC) passed as UTC,
// LocalTime the same text passed in local time.
enum class TKind { Int, Int64, Text, Time, LocalTime };
// Required: the element must be there (an empty number is not a number).
// Optional: absent or empty gives NULL. EmptyNull: the element must be
// there; empty gives NULL.
enum class TPresence { Required, Optional, EmptyNull };

struct TElementParam {
  const char* element;
  const char* param;
  TKind kind;
  TPresence presence;
};

// One list of an XML part: every child of `element` is an item run through
// `sql`. The parent's parameter (a parent item's id, the test, the
// institution) and SOURCE_LEVEL are set once per list; `params` for every
// item, so an element missing from one item never keeps the value of the
// item before.
struct TListSpec {
  const char* element;
  const char* sql;
  const char* parentParam;
  std::vector<TElementParam> params;
  bool withUserId = false;
  std::vector<const char*> nullParams = {};
};

// A decimal text within [low, high]; EConvertError otherwise (never wraps).
int64_t DecimalInRange(std::string_view text, int64_t low, int64_t high);
// Sets param from an element's text by kind; EConvertError for a bad one.
void SetValue(TZParam& param, TKind kind, std::string_view value);
// "Не найден обязательный элемент <list> > <element>".
std::string MissingElement(std::string_view list, std::string_view element);

class TListRunner {
 public:
  TListRunner(TZConnection* connection, std::string userId, int sourceLevel);
  ~TListRunner();
  TListRunner(const TListRunner&) = delete;
  TListRunner& operator=(const TListRunner&) = delete;

  // The list's statement, prepared at its first use, with USER_ID (when the
  // list takes it), SOURCE_LEVEL and its NULL parameters set.
  TZReadOnlyQuery& Statement(const TListSpec& spec);
  // Sets the list's parent parameter (an integer) for the items that follow.
  void SetParent(const TListSpec& spec, std::string_view parentValue);
  // Binds the item's elements and runs the statement: true when a row came
  // back (the procedure accepted the item).
  bool Run(const TListSpec& spec, const TXmlNode* item);

 private:
  TZConnection* connection_;
  std::string userId_;
  int sourceLevel_;
  std::map<const TListSpec*, std::unique_ptr<TZReadOnlyQuery>> statements_;
};

}  // namespace morvanta
