// The file queues of a service under the program directory:
// htdata-in/<app>/<service> (requests waiting for the service's task),
// htdata-out/<app>/<service> (packages a handler prepared) and
// htdata-sent/<app>/<service> (copies of what it sent). Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

class TStream;
class TStringList;

// Whether text may name a queue folder or file: one path segment of
// [A-Za-z0-9._-] that is not "." or "..".
bool IsQueueNameSegment(std::string_view text);

// The names of the entries of folder that are not folders, in listing
// order; none when folder does not exist.
std::vector<std::string> PlainFilesOf(const std::string& folder);

// Deletes the files of folder (not its sub-folders); true when none is
// left. A file that cannot be deleted is journalled.
bool EmptyFolder(const std::string& folder);

// Makes sure htdata-in and htdata-out of the task reference "app:service"
// exist and are empty, trying a busy folder up to 200 times 10 ms apart.
// A reference without ":" changes nothing; a name that is not a single
// plain segment raises Exception "Некорректное имя". Folders it creates are
// private to the server's user (queue files hold personal data).
void PrepareQueueFolders(const std::string& taskRef);

// Creates folder when missing (private to the server's user); EInOutError
// when it cannot be made.
void EnsureQueueFolder(const std::string& folder);

// A parameter line of a queued request as stored: "%", CR and LF written as
// "%25", "%0D" and "%0A", so a value can never start a line of its own.
std::string EncodeQueueLine(std::string_view line);
// The line as it was given to EncodeQueueLine; other "%" sequences stay.
std::string DecodeQueueLine(std::string_view line);

// The parameters of a queued request (<id>.req), each line decoded.
void LoadQueuedParams(const std::string& path, TStringList& params);

// A request parameter as a "name=value" item for a handler's list: a "=" in
// the name is written "%3D", so the name cannot shadow another parameter.
std::string ParamItem(std::string_view name, std::string_view value);

// Queues a request for the offline service app/service: the parameters as
// UTF-8 "name=value" lines in <id>.req (EncodeQueueLine), the body (data, from its start) in
// <id>.pst when given. The .req appears last, complete, under its final
// name. id is the caller's text without its extension, or a new GUID when
// empty; it is returned. A name that is not a single plain segment raises
// Exception "Некорректное имя"; an id already queued raises EInOutError and
// is left as it was. A failed write removes what this call created and
// raises.
std::string AddRequestToQueueIn(const std::string& appName, const std::string& serviceName,
                                const TStringList& params, TStream* data, const std::string& id);

// The folder of a root ("htdata-in", "htdata-out", "htdata-sent") for
// app/service under the program directory, each level created when
// missing; EInOutError when one cannot be made.
std::string EnsureServiceFolder(const char* root, const std::string& appName,
                                const std::string& serviceName);

// Removes what writes cut off by a killed process left in a queue folder:
// files *.tmp older than an hour, with the body of such a request when it
// has no .req; one journal line each. For one folder, or for every
// htdata-in/<app>/<service> (at start).
void RemoveStaleQueueFiles(const std::string& folder);
void RemoveStaleQueueFilesEverywhere();

// The names of the complete requests (*.req) of folder, oldest file time
// first; requests of the same time keep their listing order.
std::vector<std::string> QueuedRequests(const std::string& folder);

}  // namespace morvanta
