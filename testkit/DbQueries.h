// Short forms the database tests use to run a statement on a connection.
// One thread per connection.
#pragma once

#include <memory>
#include <string>

namespace morvanta {
class TZConnection;
class TZQuery;
}  // namespace morvanta

namespace morvanta::testkit {

// A query on c with sql set, not yet opened.
std::unique_ptr<TZQuery> Query(TZConnection& c, const std::string& sql);
// The first field of the first row of sql, as text.
std::string Scalar(TZConnection& c, const std::string& sql);

}  // namespace morvanta::testkit
