// The file queues of a service under the program directory:
// htdata-in/<app>/<service> (requests waiting for the service's task),
// htdata-out/<app>/<service> (packages a handler prepared) and
// htdata-sent/<app>/<service> (copies of what it sent). Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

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

}  // namespace morvanta
