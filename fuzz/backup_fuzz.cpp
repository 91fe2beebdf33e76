// A backup folder is read back as the host finds it, copied by hand or damaged: its
// manifest and its front-end preferences. The first byte says which of the two the rest
// is. A manifest lies in a folder beside three files of fixed bytes, which the corpus
// lists with their digests, and the folder is read and checked as a restore reads it and
// peeked as a sweep or the retention does. Any crash or sanitizer report is a finding; so
// is a summary that names a file outside the folder or counts other bytes than it lists,
// and a manifest or preferences file that, written back, reads otherwise.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "host-app/backup/backup_folder.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane::app::backup;
using tunevane::fuzzing::finding;

struct FixedFile {
  std::string_view name;
  std::string_view bytes;
};
// The corpus lists them with their SHA-256 digests, so its manifests check out.
constexpr FixedFile kFiles[] = {
    {kCatalogCopyName, "not a catalog, only its bytes"},
    {kSessionCopyName, "{\"version\":1}"},
    {kPreferencesFileName, "{\n  \"format_version\": 1,\n  \"values\": {}\n}"},
};

const fs::path& backup_folder() {
  static const tunevane::fuzzing::ScratchDir dir("backup");
  static const fs::path folder = [] {
    const fs::path f = dir / "tunevane-backup-1700000000";
    fs::create_directories(f);
    for (const FixedFile& file : kFiles) tunevane::fuzzing::write_file(f / file.name, file.bytes);
    return f;
  }();
  return folder;
}

bool same(const BackupManifest& a, const BackupManifest& b) {
  if (a.format_version != b.format_version || a.app_version != b.app_version || a.created_at != b.created_at ||
      a.automatic != b.automatic || a.files.size() != b.files.size())
    return false;
  for (size_t i = 0; i < a.files.size(); ++i) {
    if (a.files[i].name != b.files[i].name || a.files[i].sha256 != b.files[i].sha256 || a.files[i].bytes != b.files[i].bytes)
      return false;
  }
  return true;
}

void check_summary(const BackupSummary& summary, std::string_view text) {
  uint64_t total = 0;
  for (const BackupFileEntry& entry : summary.files) {
    const FixedFile* known = nullptr;
    for (const FixedFile& file : kFiles)
      if (file.name == entry.name) known = &file;
    if (known == nullptr) finding("a summary lists a file that is none of the folder's", text);
    total += known->bytes.size();
  }
  if (summary.total_bytes != total) finding("a summary counts other bytes than its files hold", text);
}

void manifest(std::string_view text) {
  const fs::path& folder = backup_folder();
  const fs::path file = folder / kManifestFileName;
  tunevane::fuzzing::write_file(file, text);
  if (auto summary = read_backup_manifest(folder); summary.ok()) check_summary(*summary, text);
  std::optional<BackupManifest> peeked = peek_backup_manifest(folder);
  if (!peeked) return;
  auto written = write_backup_manifest(*peeked);
  if (!written.ok()) finding("a manifest that was read cannot be written", text);
  tunevane::fuzzing::write_file(file, *written);
  std::optional<BackupManifest> again = peek_backup_manifest(folder);
  if (!again || !same(*again, *peeked)) finding("a manifest does not read back", text);
}

void preferences(std::string_view text) {
  auto file = parse_preferences_file(text);
  if (!file.ok()) return;
  auto again = parse_preferences_file(write_preferences_file(*file));
  if (!again.ok() || again->format_version != file->format_version || again->values != file->values)
    finding("a preferences file does not read back", text);
  const Preferences kept = filter_frontend_preferences(file->values);
  for (const auto& [key, value] : kept) {
    auto it = file->values.find(key);
    if (it == file->values.end() || it->second != value) finding("the kept preferences are not the file's", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    preferences(text);
  else
    manifest(text);
  return 0;
}
