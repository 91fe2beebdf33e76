// One running instance per data directory: the first launch holds a name on the user's
// session bus; a later launch hands its arguments and working directory to it and
// ends. Main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tunevane::shell {

enum class InstanceRole {
  Primary,    // this process runs the program
  HandedOver, // another instance runs it and has been told; exit with status 0
  Unanswered, // another instance holds the name but did not answer
};

using SecondLaunch = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

// The bus name of the instance that keeps `data_dir`.
std::string instance_bus_name(const std::filesystem::path& data_dir);

// Takes the instance name, or hands over to its holder. Without a session bus the
// program runs unguarded (and says so). `on_second_launch` runs on the main loop.
InstanceRole claim_instance(const std::filesystem::path& data_dir, std::vector<std::string> args,
                            SecondLaunch on_second_launch);

}  // namespace tunevane::shell
