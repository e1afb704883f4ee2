#pragma once
// Logged-on user sessions (WTS sessions and user tokens on Windows): utmpx records, the passwd
// entry of a session's user, and starting a process as that user.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/utility/expected.h"

namespace halvo::platform {

// Where glibc keeps the utmpx records of current logins (_PATH_UTMPX).
inline constexpr const char* kDefaultUtmpFile = "/var/run/utmp";
// PATH of a process started as a user, who has no login shell to set one.
inline constexpr const char* kUserDefaultPath = "/usr/local/bin:/usr/bin:/bin";

struct SessionRecord {
  std::int32_t sessionId = 0;  // ut_session
  std::string line;            // ut_line, the station name
  std::string user;            // ut_user
  bool active = false;         // a USER_PROCESS record: someone is logged on there
};

// Calls the visitor for every record of the file in its order until it returns false.
// The number of records read, or nothing when the file cannot be read.
std::optional<int> ForEachSession(const std::filesystem::path& utmpFile,
                                  const std::function<bool(const SessionRecord&)>& visitor);

struct UserAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
  std::vector<gid_t> groups;  // supplementary groups, as initgroups would set them
};

// The passwd entry and group list of a user name; nothing when the name does not resolve.
std::optional<UserAccount> LookupUser(const std::string& name);

// The environment of a fresh login of the account: HOME, USER, LOGNAME, SHELL and PATH.
// An error text when the entry lacks what a login needs.
tl::expected<std::vector<std::string>, std::string> BuildUserEnvironment(const UserAccount& account);

// The program a name runs under the given PATH (a name with a '/' is taken as it is).
std::string ResolveExecutable(const std::string& program, const std::string& searchPath);

// fork; in the child: a new session, the account's groups, group and user (only when
// switchCredentials is set: that needs root, tests without root leave it off), descriptors above 2
// closed, execve with exactly the given environment. The child's pid, or the errno of the step
// that failed (reported back through a close-on-exec pipe).
tl::expected<pid_t, int> SpawnAsUser(const std::vector<std::string>& argv, const UserAccount& account,
                                     const std::vector<std::string>& environment, bool switchCredentials);

}  // namespace halvo::platform
