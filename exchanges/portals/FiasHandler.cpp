// Address register lookups.
#include "exchanges/portals/FiasHandler.h"

#include <memory>

#include "exchanges/common/ExchangeCommon.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServerSettings.h"

namespace morvanta {
namespace {

// Type names are matched together with the level, so the same name on another level does not
// match. As an inner join it drops objects without a matching type row. A statement using it must
// call the object table O.
constexpr const char* kTypeJoin =
    "JOIN GAR_TYPES T ON T.TYPENAME = O.TYPENAME AND T.\"LEVEL\" = O.\"LEVEL\"\n";

// The address database beside the handler's: fias_db, else BIN.FDB in place
// of a BASE.FDB, else the same database; "fias" on other servers.
std::string AddressDatabase(const TZConnection& main, bool firebird) {
  if (!firebird) return "fias";
  const std::string& configured = Settings().FiasDatabase;
  if (!configured.empty()) return configured;
  const std::string& name = main.Database;
  // The length is tested first because size() - 8 would wrap round on a shorter name.
  // "/data/base.fdb" becomes "/data/BIN.FDB", whatever the letter case of the ending.
  if (name.size() >= 8 &&
      SameTextAscii(std::string_view(name).substr(name.size() - 8), "BASE.FDB")) {
    return name.substr(0, name.size() - 8) + "BIN.FDB";
  }
  return name;
}

// An id parameter: its text, or NULL when the request has none.
void SetId(TZParam& param, const std::string& value) {
  // In SQL a comparison with NULL is never true, so a request without the id finds no rows instead
  // of failing.
  if (value.empty()) {
    param.Clear();
  } else {
    param.SetAsString(value);
  }
}

}  // namespace

// Answers one lookup: checks contentType, connects to the address database, builds the statement
// for that type, binds its parameters and writes the rows. The statement, the binding and the
// output each branch on contentType, so a new type or column has to be carried through all three.
void TFIASTask::Execute() {
  // Stands in when the handler has no parameter list, so each lookup below gives an empty text and
  // the request ends in the unknown-type error.
  const TStringList none;
  const TStringList& params = Params ? *Params : none;
  auto param = [&](const char* name) { return params.Values(name); };
  const std::string contentType = param("contentType");
  const bool objects = contentType == "region" || contentType == "area" || contentType == "city" ||
                       contentType == "settlement" || contentType == "street";
  // Refused before a connection is opened, so an unknown type costs no database work.
  if (!objects && contentType != "houselist" && contentType != "house") {
    throw EFiasError("Неизвестный код уровня деления (" + contentType + ")");
  }

  const bool firebird = SameTextAscii(Utf8Left(Connection->Protocol, 8), "firebird");
  const std::string database = AddressDatabase(*Connection, firebird);
  LogMessage("База данных ФИАС: " + database);
  // Declared before the query so that it is destroyed after it; the query holds a plain pointer to
  // this connection.
  std::unique_ptr<TZConnection> connection = ConnectLike(*Connection, database);

  const std::string query = param("query");
  // Firebird takes the row cap right after SELECT, other servers at the end of the statement. One
  // of the two texts is always empty, so both can be put into the same statement.
  const std::string first = firebird ? "first 100" : "";
  const std::string limit = firebird ? "" : "\nlimit 100";
  // The :QUERY parameter exists only when the filter is added, so the binding further down tests
  // for an empty query too.
  const std::string nameFilter = query.empty() ? "" : "AND UPPER(O.NAME) LIKE :QUERY\n";
  // Gives the first id that is not empty. Callers list the nearest level first, so a city is
  // looked up under its area when one was chosen and under the region otherwise.
  auto firstOf = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      std::string value = param(name);
      if (!value.empty()) return value;
    }
    return std::string();
  };

  TZReadOnlyQuery q;
  q.SetConnection(connection.get());
  std::string parent;
  if (contentType == "region") {
    q.SetSQL("SELECT O.NAME, T.FULLNAME, O.GUID, T.TYPENAME\nFROM GAR_OBJECTS O\n" +
             std::string(kTypeJoin) + "WHERE O.\"LEVEL\" = 1\n" + nameFilter + "ORDER BY 1" +
             limit);
  } else if (objects && contentType != "street") {
    // The level belongs to the objects being listed: 2 for areas, 5 for cities, 6 for settlements.
    // Only direct children of the chosen parent are found, because the join goes through PARENTID
    // once.
    const char* level = "2";
    if (contentType == "area") {
      parent = firstOf({"regionId"});
    } else if (contentType == "city") {
      level = "5";
      parent = firstOf({"areaId", "regionId"});
    } else {
      level = "6";
      parent = firstOf({"cityId", "areaId", "regionId"});
    }
    q.SetSQL("SELECT " + first + " O.NAME, T.FULLNAME, O.GUID, T.TYPENAME\nFROM GAR_OBJECTS P\n" +
             "JOIN GAR_OBJECTS O ON O.\"LEVEL\" = " + level + " AND O.PARENTID = P.ID\n" +
             kTypeJoin + "WHERE P.GUID = :PARENT\n" + nameFilter + "ORDER BY 1" + limit);
  } else if (contentType == "street") {
    parent = firstOf({"settlementId", "cityId", "areaId", "regionId"});
    // Only an explicit "0" turns this off; a request without the parameter also gets the streets
    // one level further down.
    const bool deep = param("deep") != "0";
    // With the streets further down the cap holds for the whole union, after
    // sorting: "first 100" in each part would give up to 200 arbitrary rows.
    std::string sql = "SELECT " + (deep ? std::string() : first) +
                      " O.NAME, T.FULLNAME, O.GUID, T.TYPENAME, O.POSTCODE\nFROM GAR_OBJECTS P\n"
                      "JOIN GAR_OBJECTS O ON O.\"LEVEL\" >= 7 AND O.PARENTID = P.ID\n" +
                      kTypeJoin + "WHERE P.GUID = :PARENT\n" + nameFilter;
    // UNION also removes rows that are equal in every column. A street "Main" under a child "Town"
    // is listed as "(Town) Main", but the name filter still tests the bare street name.
    if (deep) {
      // Streets one level further down, named with their parent.
      sql += std::string(
                 "UNION\nSELECT '(' || P2.NAME || ') ' || O.NAME, T.FULLNAME, O.GUID, "
                 "T.TYPENAME, O.POSTCODE\n"
                 "FROM GAR_OBJECTS P\nJOIN GAR_OBJECTS P2 ON P2.PARENTID = P.ID\n"
                 "JOIN GAR_OBJECTS O ON O.\"LEVEL\" >= 7 AND O.PARENTID = P2.ID\n") +
             kTypeJoin + "WHERE P.GUID = :PARENT\n" + nameFilter;
    }
    sql += "ORDER BY 1" + limit;
    // On Firebird the cap for the union has to follow ORDER BY; on other servers the limit
    // appended above already does this.
    if (deep && firebird) sql += "\nROWS 100";
    q.SetSQL(sql);
  } else if (contentType == "houselist") {
    // ORDER BY goes by position: house number, then letter, then building. A column put in before
    // them would change the sorting as well as the indexes used for the output.
    q.SetSQL(
        "SELECT H.GUID, H.OKATO, H.POSTCODE, H.HOUSENUM, H.LITER, H.CORP\nFROM GAR_OBJECTS O\n"
        "JOIN GAR_HOUSES H ON H.OBJECTID = O.ID\nWHERE O.GUID = :AOGUID\n" +
        std::string(query.empty() ? "" : "AND H.HOUSENUM LIKE :QUERY\n") + "ORDER BY 4, 5, 6");
    // Houses can hang directly on a settlement or city, so these ids stand in when no street is
    // given.
    SetId(q.ParamByName("AOGUID"), firstOf({"streetId", "settlementId", "cityId"}));
  } else if (!param("houseId").empty()) {
    // A known house id goes before the search by number. Both house statements select postcode,
    // OKATO and id in the same order, as the output reads them by position.
    q.SetSQL("SELECT POSTCODE, OKATO, GUID\nFROM GAR_HOUSES\nWHERE GUID = :HOUSEGUID");
    q.ParamByName("HOUSEGUID").SetAsString(param("houseId"));
  } else {
    // COALESCE lets a house stored without a building or letter match an empty parameter. The
    // request's side is upper-cased, so house "12a" is looked up as "12A".
    q.SetSQL(
        "SELECT H.POSTCODE, H.OKATO, H.GUID\nFROM GAR_OBJECTS O\n"
        "JOIN GAR_HOUSES H ON H.OBJECTID = O.ID AND H.HOUSENUM = UPPER(:HOUSE) AND "
        "COALESCE(CORP, '') = UPPER(:CORP) AND COALESCE(LITER, '') = UPPER(:LITER)\n"
        "WHERE O.GUID = :AOGUID");
    SetId(q.ParamByName("AOGUID"), firstOf({"streetId", "settlementId", "cityId"}));
    q.ParamByName("HOUSE").SetAsString(param("house"));
    q.ParamByName("CORP").SetAsString(param("corp"));
    q.ParamByName("LITER").SetAsString(param("liter"));
  }
  // The region statement has no :PARENT, so it is left out; the other object types all contain it.
  if (objects && contentType != "region") SetId(q.ParamByName("PARENT"), parent);
  // The house statements contain no :QUERY. Elsewhere the text may stand anywhere in the value:
  // "len" is bound as "%LEN%".
  if (!query.empty() && contentType != "house") {
    q.ParamByName("QUERY").SetAsString("%" + UnicodeUpperCase(query) + "%");
  }
  q.Open();

  auto text = [&](int column) { return q.Fields(column).AsString(); };
  if (contentType == "house") {
    // Only the first row is used. Without one the same three attributes are written empty, so the
    // reply keeps its shape.
    const bool found = !q.Eof();
    Writer->OpenTag("data");
    Writer->WriteAttribute("code", found ? text(0) : "");
    Writer->WriteAttribute("okatd", found ? text(1) : "");
    Writer->WriteAttribute("houseId", found ? text(2) : "");
    Writer->CloseTag("data");
    return;
  }
  // Written even when no rows follow, so an empty result is an empty list and not an error.
  Writer->OpenTag("items");
  Writer->WriteAttribute("json:array", "1");
  for (; !q.Eof(); q.Next()) {
    Writer->OpenTag("item");
    // The two kinds of statement order their columns differently: the id is column 0 for houses
    // and column 2 for address objects.
    if (contentType == "houselist") {
      Writer->WriteAttribute("id", text(0));
      Writer->WriteAttribute("okatd", text(1));
      Writer->WriteAttribute("postcode", text(2));
      Writer->WriteAttribute("housenum", text(3));
      Writer->WriteAttribute("liter", text(4));
      Writer->WriteAttribute("corp", text(5));
    } else {
      Writer->WriteAttribute("name", text(0));
      Writer->WriteAttribute("abbrev", text(1));
      Writer->WriteAttribute("id", text(2));
      Writer->WriteAttribute("title", text(3));
      // Only the street statement selects a fifth column, the postcode; for the other types index
      // 4 would lie past the end of the row.
      if (contentType == "street") Writer->WriteAttribute("code", text(4));
    }
    Writer->CloseTag("item");
  }
  Writer->CloseTag("items");
}

void InitializeFiasHandler() {
  RegisterContentProvider<TFIASTask>();
}

}  // namespace morvanta
