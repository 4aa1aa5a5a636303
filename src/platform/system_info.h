// Facts about the machine and the user that reports carry, and the user's folder for local
// application data. OS-neutral contract; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quarvel::platform {

// The computer's host name; nothing when the system does not give one.
std::optional<std::string> host_name();

// The name of the signed-in user; nothing when it cannot be found.
std::optional<std::string> user_name();

// The system's name, release and full version ("Linux", "6.1.0-18-amd64", "#1 SMP ...");
// nothing when the system does not say.
struct OsVersion {
  std::string name, release, version;
};
std::optional<OsVersion> os_version();

// The user's folder for application data that stays on this machine ($XDG_DATA_HOME, else
// ~/.local/share on Linux). Not created here.
std::filesystem::path local_data_folder();

}  // namespace quarvel::platform
