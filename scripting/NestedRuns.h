// Scripts that run other scripts on the same thread: a web service's script
// called as if by a client (CallApiMethod), and a fragment evaluated as a
// Boolean formula over named strings (ExecuteFunctionBoolean). Each builds
// its own compiled program, library and execution; the engine's call depth
// budget and stop flag are the calling run's.
#pragma once

#include <string>
#include <string_view>

namespace morvanta {

namespace ds {
class CallInfo;
}
class TStringList;
class TdwsNativeXmlLib;

// UriParams of CallApiMethod: each "&"-separated piece, percent-decoded as
// a whole, appended to list (so an encoded "=" splits name from value).
void AppendUriParams(std::string_view uriParams, TStringList& list);

// The final value of Result. A compiler message of any kind (journalled) or
// a parameter name that is not an identifier raises "Невозможно выполнить
// программу (скрипт)"; a run-time failure raises its text with the compiler
// messages appended.
bool ExecuteFunctionBoolean(const std::string& formula, const TStringList& parameters);

// The arguments of the script call CallApiMethod(AppName, AppPoint,
// UriParams, PostData, Connection, Reply), run with the context of caller.
// "" on success, else the failure's text; never raises (a stop of the run
// passes through).
std::string CallApiMethod(const TdwsNativeXmlLib& caller, const ds::CallInfo& ci);

}  // namespace morvanta
