/*
 * Carries a retitle from the zip on disk, through memory and the service, back to the disk.
 * import_package drives it: under the job's lock it reads the members, posts the first .cdg,
 * stores the answer in its place, works out the new names and hands the entries to
 * rewrite_package_zip. The package itself is touched only by the last rename, so an earlier
 * failure leaves it as it was. The lock registry is the one state shared between calls.
 * retitle_in_background runs the same work where no caller waits for the error.
 */
#include "stems/package_rewrite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include "common/file_moves.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/zip_archive.hpp"
#include "common/zip_writer.hpp"
#include "host-app/event_names.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

struct NameParts {
  std::string stem;
  std::optional<std::string> ext;  // ASCII lower case
};

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Splits the last real path segment, skipping empty and "." ones: "disc/Song.MP3" and
// "disc/Song.MP3/" both give stem "Song" and ext "mp3". ".cdg" is a stem without an extension, as
// its dot comes first. A name without a usable segment, or ending in "..", gives an empty stem;
// for the zip's own name that makes new_member_names keep every name.
NameParts segment_parts(std::string_view name) {
  std::string_view last;
  bool have = false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      have = true;
    }
    start = end + 1;
  }
  NameParts out;
  if (!have || last == "..") return out;
  std::string segment = to_valid_utf8(last);
  const size_t dot = segment.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    out.stem = segment.substr(0, dot);
    out.ext = ascii_lower(segment.substr(dot + 1));
  } else {
    out.stem = segment;
  }
  return out;
}

bool rebuilt(const NameParts& parts) {
  return parts.ext && (*parts.ext == "cdg" || *parts.ext == "mp3" || *parts.ext == "txt");
}

// Ignores ASCII case, since "Song.MP3" and "Song.mp3" would be one file when unpacked on a file
// system that does the same.
bool taken(const std::vector<std::string>& given, std::string_view name) {
  for (const std::string& g : given)
    if (equals_ascii_ci(g, name)) return true;
  return false;
}

// A member whose rebuilt name is already given would hide its content behind the
// earlier one: it takes a number instead, as the library's own numbered names do.
std::string numbered_free(const std::vector<std::string>& given, const std::string& base, const std::string& ext) {
  for (int n = 2;; ++n) {
    std::string name = fmt::format("{} ({}).{}", base, n, ext);
    if (!taken(given, name)) return name;
  }
}

// Counts characters, not bytes: bytes of the form 10xxxxxx belong to the character before them, so
// the cut splits none. Two characters of "éab" are three bytes.
std::string first_chars(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t n = 0; n < count && at < text.size(); ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

// The writer stamps members in local time; the package's one time is meant in UTC.
std::time_t utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  // Shifted so that the stamp, read as local time, shows the UTC clock: at 12:00 UTC in a zone two
  // hours ahead tm_gmtoff is 7200, the stamp is 10:00 UTC, and the writer's local conversion gives
  // 12:00 again.
  std::time_t stamp = now - local.tm_gmtoff;
  // Outside the years the format can hold, its earliest moment.
  constexpr std::time_t k1980 = 315532800;
  constexpr std::time_t k2108 = 4354819200;
  if (now < k1980 || now >= k2108) {
    std::tm first {};
    first.tm_year = 80;
    first.tm_mday = 1;
    first.tm_isdst = -1;
    stamp = std::mktime(&first);
  }
  return stamp;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The registry holds weak pointers, so a mutex lives as long as some caller keeps it, and callers
// that overlap get the same one. Keep the returned pointer until after the unlock: import_package
// declares it before its lock_guard, so the guard is destroyed first.
std::shared_ptr<std::mutex> package_lock(const std::string& job_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mutex);
  // Drops the entries nobody holds any more, so the map does not grow with every job ever handled.
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  std::shared_ptr<std::mutex> held = registry[job_id].lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    registry[job_id] = held;
  }
  return held;
}

Result<std::vector<PackageEntry>> read_package_entries(const fs::path& package) {
  {
    Fd probe{::open(package.c_str(), O_RDONLY | O_CLOEXEC)};
    if (probe.fd < 0) return make_error(std::strerror(errno));
  }
  std::vector<PackageEntry> entries;
  uint64_t total = 0;
  // The callback answers only with a bool, so the reason for a stop is carried out through this.
  std::optional<std::string> failure;
  ZipNameScope names;
  Status walked = for_each_zip_entry(package, [&](const ZipEntryInfo& info, const ZipEntryReader& read) {
    if (info.is_dir) {
      entries.push_back({info.name, {}, true});
      return true;
    }
    // What is left of the limit: after 700 MiB of members 324 MiB remain, and one that declares
    // 400 MiB is refused before it is read.
    const uint64_t room = kMaxPackageBytes - total;
    if (info.size > room) {
      failure = fmt::format("Package too large to rewrite: {}", to_valid_utf8(package.string()));
      return false;
    }
    Result<std::vector<uint8_t>> data = read(room);
    if (!data.ok()) {
      // A member that declared less than it holds is caught by the running total.
      failure = data.error().ends_with(" is too large")
                    ? fmt::format("Package too large to rewrite: {}", to_valid_utf8(package.string()))
                    : data.error();
      return false;
    }
    total += data->size();
    entries.push_back({info.name, std::move(data).value()});
    return true;
  });
  if (!walked.ok()) return std::move(walked).take_error();
  if (failure) return make_error(*failure);
  return entries;
}

// A rebuilt name is the zip's stem, whatever the member's stem has beyond the CD+G's, and the
// extension: in "New.zip", "old.cdg" and "old (live).mp3" become "New.cdg" and "New (live).mp3". A
// rebuilt member loses the folders in its path. There is one name for each entry, which
// import_package relies on.
std::vector<std::string> new_member_names(const fs::path& package, const std::vector<PackageEntry>& entries) {
  const std::string zip_stem = segment_parts(package.filename().string()).stem;
  std::vector<NameParts> parts;
  std::optional<std::string> cdg_stem;
  // A pass of its own, because a member may stand before the CD+G whose stem decides its suffix.
  // The first .cdg counts; without one the suffixes stay empty.
  for (const PackageEntry& e : entries) {
    parts.push_back(segment_parts(e.name));
    if (!cdg_stem && !e.directory && parts.back().ext == "cdg") cdg_stem = parts.back().stem;
  }
  std::vector<std::string> given;
  std::vector<std::string> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const NameParts& p = parts[i];
    if (zip_stem.empty() || entries[i].directory || !rebuilt(p)) {
      out.push_back(entries[i].name);
      continue;
    }
    std::string suffix;
    if (cdg_stem && p.stem.size() > cdg_stem->size() && equals_ascii_ci(p.stem.substr(0, cdg_stem->size()), *cdg_stem))
      suffix = p.stem.substr(cdg_stem->size());
    const std::string base = zip_stem + suffix;
    const std::string& ext = *p.ext;
    std::string name = fmt::format("{}.{}", base, ext);
    // MP3s that do not share the CD+G's stem all come out with the same name. Once "New.mp3" is
    // given, the next is "New(vocals).mp3", then "New(harmony).mp3", then "New (2).mp3".
    if (taken(given, name) && ext == "mp3") {
      name = fmt::format("{}(vocals).{}", base, ext);
      if (taken(given, name)) name = fmt::format("{}(harmony).{}", base, ext);
    }
    if (taken(given, name)) name = numbered_free(given, base, ext);
    given.push_back(name);
    out.push_back(std::move(name));
  }
  return out;
}

Status rewrite_package_zip(const fs::path& package, const std::vector<PackageEntry>& entries) {
  fs::path temp;
  Fd out{create_temp_beside(package, 0666, temp)};
  if (out.fd < 0) return make_error(std::strerror(errno));
  auto fail = [&temp](std::string text) -> Status {
    std::error_code ec;
    fs::remove(temp, ec);
    return make_error(std::move(text));
  };
  std::vector<ZipMemberSource> members;
  members.reserve(entries.size());
  // The members point at the data in `entries` and do not copy it, so `entries` must stay
  // unchanged until the write is over.
  for (const PackageEntry& e : entries) members.push_back({e.name, {}, &e.data, e.directory});
  if (Status s = write_zip_members(out.fd, members, utc_stamp()); !s.ok()) return fail(s.error());
  // Flushed before the rename, so the package's name does not pass to content that is still on its
  // way to the disk.
  if (::fsync(out.fd) != 0) return fail(std::strerror(errno));
  // Closed by hand because close can report a late write error, which ~Fd would drop. Setting -1
  // first keeps ~Fd from closing the same number again.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(std::strerror(errno));
  if (std::rename(temp.c_str(), package.c_str()) != 0) return fail(std::strerror(errno));
  return ok_status();
}

// The caller must not hold the job's lock already, as a std::mutex cannot be taken twice by one
// thread. It stays held during the network call, so no other holder can change the package between
// the read and the rename.
Status import_package(const StemService& service, const RetitleRequest& request) {
  std::shared_ptr<std::mutex> held = package_lock(request.job_id);
  std::lock_guard lock(*held);
  TRY_ASSIGN(std::vector<PackageEntry> entries, read_package_entries(request.package));
  PackageEntry* cdg = nullptr;
  for (PackageEntry& e : entries) {
    if (!e.directory && e.name.size() >= 4 && ends_with_ascii_ci(e.name, ".cdg")) {
      cdg = &e;
      break;
    }
  }
  if (cdg == nullptr) return make_error("zip has no .cdg");
  TRY_ASSIGN(net::HttpClient client, http_client_with_timeout(service, kDownloadCall));
  net::HttpRequest http;
  http.method = "POST";
  http.url = service_url(service, "/api/retitle");
  http.query = {{"artist", request.artist}, {"title", request.title}, {"code", request.code}};
  add_bearer(http, request.key);
  http.body.assign(cdg->data.begin(), cdg->data.end());
  std::string answer;
  const size_t expected = cdg->data.size();
  // A stream longer than the one sent can only be refused, so no more is read.
  net::BodySink sink = [&answer, expected](long status, std::string_view chunk) -> Status {
    // For a CD+G of 1000 bytes at most 1001 bytes of the answer are kept: one too many is enough
    // to fail the length check below.
    const size_t limit = (status >= 200 && status <= 299) ? expected + 1 : 64 * 1024;
    if (answer.size() >= limit) return ok_status();
    answer.append(chunk.substr(0, limit - answer.size()));
    return ok_status();
  };
  Result<net::HttpResponse> response = client.send(http, sink);
  if (!response.ok()) return make_error(fmt::format("Network error: {}", response.error()));
  if (response->status < 200 || response->status > 299)
    return make_error(fmt::format("retitle failed (HTTP {}): {}", response->status,
                                  first_chars(to_valid_utf8(answer), 200)));
  if (response->body_failed) return make_error(response->body_error);
  if (answer.size() != expected) return make_error("retitled CDG length mismatch — leaving zip untouched");
  cdg->data.assign(answer.begin(), answer.end());
  // Worked out from the old names, so before any of them is overwritten.
  std::vector<std::string> names = new_member_names(request.package, entries);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].name = std::move(names[i]);
  return rewrite_package_zip(request.package, entries);
}

void report_retitle_failure(EventSink* events, const RetitleRequest& request, std::string_view prefix,
                            std::string_view error) {
  log("{}: {}", prefix, error);
  if (events == nullptr) return;
  events->emit(kQbRetitleFailedEvent, nlohmann::json{{"jobId", request.job_id},
                                                     {"path", to_valid_utf8(request.package.string())},
                                                     {"error", error}});
}

// The request, prefix and events are taken by value, so work that runs later owns them. `service`
// is only referred to and must outlive the call.
void retitle_in_background(const StemService& service, RetitleRequest request, std::string prefix,
                           std::shared_ptr<EventSink> events) {
  if (Status s = import_package(service, request); !s.ok()) report_retitle_failure(events.get(), request, prefix, s.error());
}

}  // namespace tunevane::app
