// Tells one user's data folders apart, for what belongs to a folder but lives outside it
// (the running instance's bus name, the pairing token in the keyring): several programs,
// each on its own data folder, share one session bus and one keyring. Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace tunevane::app {

// Sixteen hex digits of the SHA-256 of the folder's canonical path (the path as given
// where it cannot be made canonical): the same for every spelling of one folder.
std::string data_folder_tag(const std::filesystem::path& data_dir);

}  // namespace tunevane::app
