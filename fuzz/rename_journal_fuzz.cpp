// The rename journal is read at every start, whatever a cut write, a full disk or an
// older or newer program left in it: the input is the file. Whatever reads is kept as it
// was read by the journal's own writes: a rename and a retitle written down beside what it
// lists read back as that list and the new entry, and struck off leave the list as it
// was. The renames are never settled here: the journal names paths anywhere on the disk.
// Any crash or sanitizer report is a finding; so is a song id read as another number
// than the journal holds, and a journal that does not read back.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/rename_journal.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane::catalog;
using tunevane::fuzzing::finding;

const fs::path& journal_file() {
  static const tunevane::fuzzing::ScratchDir dir("rename-journal");
  static const fs::path file = dir / kRenameJournalFileName;
  return file;
}

RenameInFlight added_rename() {
  RenameInFlight r;
  r.song_id = 4242;
  r.old_filepath = "/library/Old Artist - Song.mp3";
  r.old_cdg_path = "/library/Old Artist - Song.cdg";
  r.audio = {"/library/Old Artist - Song.mp3", "/library/New Artist - Song.mp3"};
  r.graphics = FileMove{"/library/Old Artist - Song.cdg", "/library/New Artist - Song.cdg"};
  r.row = {"/library/New Artist - Song.mp3", "New Artist - Song.mp3", "/library/New Artist - Song.cdg",
           "new artist song", ParsedColumns{"New Artist", "Song", "", "", "", "new artist|song"}};
  r.regroup = {{"Old Artist", "Song"}, {"New Artist", "Song"}};
  return r;
}

RetitleRenames added_retitle() { return RetitleRenames{"New Artist", std::nullopt, {4242, 7}}; }

template <typename T>
bool lists(const std::vector<T>& list, const T& entry) {
  for (const T& e : list)
    if (e == entry) return true;
  return false;
}

void expect(const fs::path& journal, const std::vector<RenameInFlight>& renames,
            const std::vector<RetitleRenames>& retitles, const char* what, std::string_view text) {
  auto r = read_rename_journal(journal);
  auto t = read_retitle_journal(journal);
  if (!r.ok() || !t.ok() || *r != renames || *t != retitles) finding(what, text);
}

// The ids as the journal's text holds them, beside what the readers made of them: a
// number that is no song id must be refused, not read as some other one.
void check_ids(std::string_view text, const std::vector<RenameInFlight>& renames,
               const std::vector<RetitleRenames>& retitles) {
  const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  auto same = [&](const nlohmann::ordered_json& written, SongId read) {
    if (!written.is_number_integer() || written.get<int64_t>() != read) finding("a song id read as another number", text);
  };
  size_t i = 0;
  for (const auto& entry : doc.at("renames")) same(entry.at("song_id"), renames.at(i++).song_id);
  if (!doc.contains("retitles")) return;
  i = 0;
  for (const auto& entry : doc.at("retitles")) {
    size_t k = 0;
    for (const auto& id : entry.at("song_ids")) same(id, retitles.at(i).song_ids.at(k++));
    ++i;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path& journal = journal_file();
  tunevane::fuzzing::write_file(journal, text);
  auto renames = read_rename_journal(journal);
  auto retitles = read_retitle_journal(journal);
  if (renames.ok() != retitles.ok()) finding("the two readers of one journal disagree", text);
  if (!renames.ok()) return 0;
  check_ids(text, *renames, *retitles);

  const RenameInFlight rename = added_rename();
  const RetitleRenames retitle = added_retitle();
  if (lists(*renames, rename) || lists(*retitles, retitle)) return 0;
  if (!journal_rename(journal, rename).ok() || !journal_retitle(journal, retitle).ok())
    finding("a journal that reads cannot take one more entry", text);
  std::vector<RenameInFlight> more_renames = *renames;
  more_renames.push_back(rename);
  std::vector<RetitleRenames> more_retitles = *retitles;
  more_retitles.push_back(retitle);
  expect(journal, more_renames, more_retitles, "a journal written down does not read back", text);

  forget_rename(journal, rename);
  forget_retitle(journal, retitle);
  expect(journal, *renames, *retitles, "a journal struck off does not read as before", text);
  return 0;
}
