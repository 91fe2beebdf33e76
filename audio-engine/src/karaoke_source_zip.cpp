// The zip kind of song: the archive's directory is walked once to choose the members, and a
// second walk reads only the chosen ones, so the other members are never decompressed.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "audio-engine/karaoke_source.hpp"
#include "common/text.hpp"
#include "common/zip_archive.hpp"
#include "karaoke_source_detail.hpp"

namespace tunevane::audio {
namespace {

constexpr size_t kArchiveBlockBytes = 64 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

struct Member {
  std::string name;   // as stored
  std::string lower;  // lower-cased, invalid bytes replaced
  uint64_t declared_size = 0;
  size_t index = 0;
  bool directory = false;
};

// One member to read in the second walk and where its bytes go.
struct Wanted {
  const Member* member;
  uint64_t limit;
  SharedBytes* out;
};

std::string archive_message(archive* a, std::string_view fallback) {
  const char* msg = archive_error_string(a);
  return msg && *msg ? std::string(msg) : std::string(fallback);
}

bool is_directory(archive_entry* entry, const std::string& name) {
  return archive_entry_filetype(entry) == AE_IFDIR || (!name.empty() && name.back() == '/');
}

Result<ArchivePtr> open_archive(int fd, const std::filesystem::path& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return io_error(path, errno);
  ArchivePtr a(archive_read_new());
  if (!a) return zip_error("out of memory");
  // The seekable reader follows the central directory, which is what Zip64 archives and
  // archives written with data descriptors need.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, kArchiveBlockBytes) != ARCHIVE_OK)
    return zip_error(archive_message(a.get(), "cannot read the archive directory"));
  return a;
}

Result<archive_entry*> next_member(archive* a, bool& at_end) {
  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(a, &entry);
  at_end = rc == ARCHIVE_EOF;
  if (at_end) return entry;
  if (rc < ARCHIVE_WARN) return zip_error(archive_message(a, "cannot read the archive directory"));
  return entry;
}

// Opens every member as the walk passes it: a member the reader cannot decode (encrypted,
// an unknown compression method) fails the song even when it is neither audio nor
// graphics. Damaged data is another matter: it fails the song only when the member is one
// that is read, as a read error; `fatal` tells that the reader must be opened afresh.
Status probe_member(archive* a, archive_entry* entry, const std::string& name, bool& fatal) {
  const ZipMemberProbe probe = probe_zip_member(a, entry);
  fatal = probe == ZipMemberProbe::ReaderLost;
  if (probe == ZipMemberProbe::Encrypted)
    return zip_error(fmt::format("cannot open member '{}': it is encrypted", name));
  if (probe == ZipMemberProbe::Undecodable)
    return zip_error(fmt::format("cannot open member '{}': {}", name, archive_message(a, "unreadable member")));
  return ok_status();
}

// A fresh reader standing just past the first `count` members.
Result<ArchivePtr> reopen_after(int fd, const std::filesystem::path& path, size_t count) {
  TRY_ASSIGN(ArchivePtr a, open_archive(fd, path));
  for (size_t i = 0; i < count; ++i) {
    bool at_end = false;
    TRY(next_member(a.get(), at_end));
    if (at_end) return io_error(path, ESTALE);
  }
  return a;
}

Result<std::vector<Member>> list_members(int fd, const std::filesystem::path& path) {
  TRY_ASSIGN(ArchivePtr a, open_archive(fd, path));
  std::vector<Member> members;
  for (size_t index = 0;; ++index) {
    bool at_end = false;
    TRY_ASSIGN(archive_entry * entry, next_member(a.get(), at_end));
    if (at_end) break;
    Member m;
    m.name = zip_entry_name(entry);
    m.lower = to_lower(to_valid_utf8(m.name));
    m.declared_size = archive_entry_size_is_set(entry) ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
    m.index = index;
    m.directory = is_directory(entry, m.name);
    bool fatal = false;
    if (!m.directory) TRY(probe_member(a.get(), entry, m.name, fatal));
    members.push_back(std::move(m));
    if (fatal) {
      TRY_ASSIGN(a, reopen_after(fd, path, index + 1));
    }
  }
  return members;
}

Status check_declared_size(const Member& m, uint64_t limit) {
  if (m.declared_size > limit)
    return playback_error(
        fmt::format("ZIP entry '{}' too large: {} bytes (limit {} bytes)", m.name, m.declared_size, limit));
  return ok_status();
}

// Reads the member the archive stands at, to its end and within `limit`.
Result<std::vector<uint8_t>> read_zip_entry_limited(archive* a, const Member& m, uint64_t limit) {
  TRY(check_declared_size(m, limit));
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(m.declared_size));
  uint8_t buffer[kArchiveBlockBytes];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0)
      return io_error(
          fmt::format("cannot read ZIP entry '{}': {}", m.name, archive_message(a, "read failed")));
    if (n == 0) break;
    // A member larger than it declared would otherwise be cut short without a word.
    if (data.size() + static_cast<size_t>(n) > limit)
      return playback_error(
          fmt::format("ZIP entry '{}' too large: exceeds limit {} bytes", m.name, limit));
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

Status read_members(int fd, const std::filesystem::path& path, std::vector<Wanted> wanted) {
  if (wanted.empty()) return ok_status();
  std::sort(wanted.begin(), wanted.end(), [](const Wanted& x, const Wanted& y) {
    return x.member->index < y.member->index;
  });
  TRY_ASSIGN(ArchivePtr a, open_archive(fd, path));
  size_t next = 0;
  for (size_t index = 0; next < wanted.size(); ++index) {
    bool at_end = false;
    TRY_ASSIGN(archive_entry * entry, next_member(a.get(), at_end));
    const Member& m = *wanted[next].member;
    // The archive was listed a moment ago; if it no longer agrees, it changed on disk.
    if (at_end || (index == m.index && zip_entry_name(entry) != m.name))
      return io_error(path, ESTALE);
    if (index != m.index) continue;
    TRY_ASSIGN(std::vector<uint8_t> bytes, read_zip_entry_limited(a.get(), m, wanted[next].limit));
    *wanted[next].out = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    ++next;
  }
  return ok_status();
}

// The members chosen for one song; null where none.
struct Choice {
  const Member* music = nullptr;
  const Member* vocals = nullptr;
  const Member* vocals2 = nullptr;
};

const Member* first_with_stem(const std::vector<const Member*>& mp3s, std::initializer_list<std::string> stems) {
  for (const Member* m : mp3s) {
    std::string stem = zip_member_stem(m->name);
    for (const std::string& s : stems)
      if (stem == s) return m;
  }
  return nullptr;
}

template <typename Test>
const Member* first_where(const std::vector<const Member*>& mp3s, Test test) {
  for (const Member* m : mp3s)
    if (test(*m)) return m;
  return nullptr;
}

void choose_by_cdg_stem(const std::vector<const Member*>& mp3s, const std::string& s, Choice& c) {
  c.music = first_with_stem(mp3s, {s, s + "_music"});
  c.vocals = first_with_stem(mp3s, {s + "(vocals)", s + "_vocals"});
  c.vocals2 = first_with_stem(mp3s, {s + "(vocals2)", s + "_vocals2", s + "(vocal2)", s + "_vocal2",
                                     s + "(harmony)", s + "_harmony"});
}

// A zip that holds the same MP3 name twice is taken to carry the stem as the second copy.
void choose_duplicate_names(const std::vector<const Member*>& mp3s, Choice& c) {
  if (c.vocals) return;
  for (const Member* m : mp3s) {
    if (m->index <= c.music->index || m->lower != c.music->lower) continue;
    if (!c.vocals) {
      c.vocals = m;
      if (c.vocals2) return;
    } else {
      c.vocals2 = m;
      return;
    }
  }
}

Result<Choice> choose_members(const std::vector<const Member*>& mp3s, const Member* cdg,
                              const std::filesystem::path& zip_path) {
  Choice c;
  if (cdg) choose_by_cdg_stem(mp3s, zip_member_stem(cdg->name), c);
  if (!c.vocals) c.vocals = first_where(mp3s, [](const Member& m) { return is_vocals_name(m.name); });
  if (!c.vocals2) c.vocals2 = first_where(mp3s, [](const Member& m) { return is_vocals2_name(m.name); });
  if (!c.music) {
    if (mp3s.empty()) return playback_error("No music MP3 found in ZIP: " + zip_path.string());
    c.music = first_where(mp3s, [](const Member& m) { return !is_vocals_name(m.name) && !is_vocals2_name(m.name); });
    if (!c.music) c.music = mp3s.front();
  }
  choose_duplicate_names(mp3s, c);
  // A stem that is the music member itself is not a stem.
  if (c.vocals == c.music) c.vocals = nullptr;
  if (c.vocals2 == c.music || c.vocals2 == c.vocals) c.vocals2 = nullptr;
  return c;
}

}  // namespace

Result<KaraokeSource> open_zip_karaoke_pair(const std::filesystem::path& zip_path) {
  ZipNameScope names;
  TRY_ASSIGN(int raw_fd, open_read_only(zip_path));
  FdGuard fd_guard(raw_fd);
  const int fd = raw_fd;

  TRY_ASSIGN(std::vector<Member> members, list_members(fd, zip_path));
  std::vector<const Member*> mp3s;
  const Member* cdg = nullptr;
  for (const Member& m : members) {
    if (m.directory) continue;
    if (m.lower.ends_with(".mp3")) mp3s.push_back(&m);
    if (m.lower.ends_with(".cdg")) cdg = &m;  // the last one in archive order wins
  }

  KaraokeSource song;
  std::vector<Wanted> wanted;
  if (cdg) {
    TRY(check_declared_size(*cdg, MAX_CDG_BYTES));
    wanted.push_back({cdg, MAX_CDG_BYTES, &song.cdg});
  }
  TRY_ASSIGN(Choice choice, choose_members(mp3s, cdg, zip_path));
  wanted.push_back({choice.music, MAX_AUDIO_BYTES, &song.music});
  if (choice.vocals) wanted.push_back({choice.vocals, MAX_AUDIO_BYTES, &song.vocals});
  if (choice.vocals2) wanted.push_back({choice.vocals2, MAX_AUDIO_BYTES, &song.vocals2});
  for (const Wanted& w : wanted) TRY(check_declared_size(*w.member, w.limit));

  TRY(read_members(fd, zip_path, std::move(wanted)));
  song.has_vocals = song.vocals != nullptr;
  song.has_vocals2 = song.vocals2 != nullptr;
  return song;
}

}  // namespace tunevane::audio
