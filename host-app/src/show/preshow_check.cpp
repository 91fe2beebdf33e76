/*
 * Builds the checklist a host sees before a show: a list of items with a pass, warn or fail
 * status, written as JSON. run_preshow_check first gathers facts from the frontend's arguments,
 * the shared show and server states, the catalog database and the audio device lists, and puts
 * them in one PreShowFacts. build_preshow_items then turns those facts into items without touching
 * a lock, the database or a device, so the wording and status rules depend on their input alone. A
 * shared state is read under its lock inside a scope of its own, and the slow reads come after
 * those locks are released.
 */
#include "host-app/show/preshow_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "audio-engine/output_device.hpp"
#include "catalog/missing_files.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/lan/host_link.hpp"
#include "host-app/states.hpp"
#include "show_parts.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;

// A passing item carries no action, which serialize_preshow_items writes as null.
PreShowCheckItem pass(std::string id, std::string label, std::string detail) {
  return {std::move(id), std::move(label), "pass", std::move(detail), std::nullopt};
}
// The status comes first here, before the id; all five parameters are strings, so a swapped pair
// still compiles.
PreShowCheckItem flag(std::string status, std::string id, std::string label, std::string detail, std::string action) {
  return {std::move(id), std::move(label), std::move(status), std::move(detail), std::move(action)};
}

// Unset, empty and whitespace-only text count as the same thing, so callers may dereference the
// optional once this returns false.
bool is_blank(const std::optional<std::string>& text) { return !text || trim_view(*text).empty(); }

// A saved name that matches no device exactly once its blanks are trimmed; an unset
// name is never missing (the system default plays).
bool missing_device(const std::optional<std::string>& saved, const std::vector<std::string>& devices) {
  if (is_blank(saved)) return false;
  // Only the saved name is trimmed; the comparison is then exact, including case. A saved " USB
  // Mixer " matches a device "USB Mixer" but not "usb mixer".
  const std::string name = trim(*saved);
  return std::find(devices.begin(), devices.end(), name) == devices.end();
}

// Trims the text, then drops every leading marker, so "@@anna" gives "anna" and a lone "@" gives
// an empty string. offers_tip_link relies on that empty result to tell a bare marker from a real
// handle.
std::string handle_after(std::string_view text, char marker) {
  std::string_view t = trim_view(text);
  while (!t.empty() && t.front() == marker) t.remove_prefix(1);
  return std::string(t);
}

// The checks run from the first cause to the last: no folder, folder out of reach, empty catalog.
// Only the first that applies is reported, since a later one would send the host to the wrong
// remedy; an unplugged drive needs relinking or plugging in, not a scan.
PreShowCheckItem library_item(const PreShowFacts& f) {
  const char* id = "library";
  const char* label = "Song library";
  if (!f.library_folder)
    return flag("fail", id, label,
                "No karaoke library folder is set \u2014 browse and scan your library before the show.", "scan-library");
  const std::string& folder = *f.library_folder;
  if (!f.library_reachable)
    return flag("fail", id, label,
                fmt::format("The library folder {} is not reachable \u2014 the drive may be unplugged or its letter "
                            "changed. Plug it in, or relink the library to its new location.",
                            folder),
                "relink-library");
  // count_of also gives 0 when the query fails, so an unreadable songs table ends up here as an
  // empty catalog.
  if (f.song_count == 0)
    return flag("fail", id, label, fmt::format("{} is reachable but the catalog is empty \u2014 run a scan.", folder),
                "scan-library");
  return pass(id, label, fmt::format("{} songs indexed from {}.", f.song_count, folder));
}

PreShowCheckItem missing_files_item(const PreShowFacts& f) {
  if (f.missing_files == 0) return pass("library-files", "Missing song files", "Every catalog entry's file is present.");
  return flag("warn", "library-files", "Missing song files",
              fmt::format("{} catalog entries point at files that are gone \u2014 they'll fail if someone requests "
                          "them. Review them in Library \u2192 Missing Files.",
                          f.missing_files),
              "library-missing");
}

// What the scan found of the files themselves; nothing when every file is sound.
void add_song_file_items(const PreShowFacts& f, std::vector<PreShowCheckItem>& items) {
  if (f.broken_files > 0) {
    // The count and the example come from separate queries, so the example may be absent although
    // the count is above zero; the sentence then simply goes without the parenthesis.
    const std::string first =
        f.first_broken ? fmt::format(" (\u201c{}\u201d: {})", f.first_broken->first, f.first_broken->second) : "";
    // The count picks the noun and all three pronouns: 1 gives "1 song file will not play ... not
    // offered it", 3 gives "3 song files will not play ... not offered them". The arguments must
    // stay in the order of the placeholders, as most of them are interchangeable strings.
    items.push_back(flag("warn", "library-broken", "Broken song files",
                         fmt::format("{} will not play{} \u2014 phones are not offered {}. Replace {}, or move {} to "
                                     "the quarantine in Library care.",
                                     f.broken_files == 1 ? "1 song file" : fmt::format("{} song files", f.broken_files),
                                     first, f.broken_files == 1 ? "it" : "them", f.broken_files == 1 ? "it" : "them",
                                     f.broken_files == 1 ? "it" : "them"),
                         "library-audit"));
  }
  if (f.without_graphics > 0) {
    // Switches noun, verb and pronoun together; the number itself is printed in both cases.
    const bool one = f.without_graphics == 1;
    items.push_back(flag("warn", "library-no-graphics", "Songs without graphics",
                         fmt::format("{} {} \u2014 {} with no lyrics on the screen.", f.without_graphics,
                                     one ? "song is an MP3 without its CD+G graphics"
                                         : "songs are MP3s without their CD+G graphics",
                                     one ? "it plays" : "they play"),
                         "library-audit"));
  }
}

// This is a fail, while the break-music and cue devices in build_preshow_items only warn. A blank
// saved name passes, because the system default is then the intended output.
PreShowCheckItem audio_item(const PreShowFacts& f) {
  const std::optional<std::string>& saved = f.frontend.saved_karaoke_device;
  if (missing_device(saved, f.karaoke_outputs))
    return flag("fail", "audio", "Karaoke audio output",
                fmt::format("Your saved output \"{}\" isn't connected \u2014 playback will fall back to the system "
                            "default until you plug it in or pick another device.",
                            trim(*saved)),
                "audio-device");
  return pass("audio", "Karaoke audio output",
              fmt::format("Playing through {}.", is_blank(saved) ? std::string("system default") : *saved));
}

// The relay alone is enough to pass, and the LAN server only adds a remark to the text. With the
// relay down, a running LAN server lowers the result to a warning rather than a fail, since phones
// on the venue's network can still connect.
PreShowCheckItem connectivity_item(const PreShowFacts& f) {
  const char* id = "connectivity";
  const char* label = "Singer connections";
  if (f.cloud_relay_connected)
    return pass(id, label, f.lan_server_running ? "Cloud relay connected; LAN fallback running." : "Cloud relay connected.");
  if (f.lan_server_running)
    return flag("warn", id, label,
                "Cloud relay is down but the LAN server is running \u2014 phones on the venue Wi-Fi still work via the "
                "LAN QR.",
                "network");
  return flag("fail", id, label,
              "Neither the cloud relay nor the LAN server is up \u2014 singer phones have no way in.", "network");
}

// The last return takes whatever is neither Off nor Cooldown, so a further alternative in the
// variant would be described as a session ban until it gets a branch here.
std::string policy_text(const rotation::DuplicatePolicy& policy) {
  if (std::holds_alternative<rotation::DuplicatePolicy::Off>(policy.mode)) return "off \u2014 repeats allowed";
  if (const auto* c = std::get_if<rotation::DuplicatePolicy::Cooldown>(&policy.mode))
    return fmt::format("cooldown, {} min", c->minutes);
  return "once per night (session ban)";
}

// A failed check outranks a waiting version: if both texts are set, only the error is shown. "Up
// to date" therefore needs both to be blank.
PreShowCheckItem update_item(const PreShowFrontend& fe) {
  if (!is_blank(fe.update_check_error))
    return flag("warn", "update", "App update",
                fmt::format("Tunevane couldn't check for updates ({}) \u2014 retry while you still have time before "
                            "the show.",
                            *fe.update_check_error),
                "update");
  if (!is_blank(fe.update_available))
    return flag("warn", "update", "App update",
                fmt::format("Tunevane {} is waiting \u2014 install it before the show or after, not during.",
                            *fe.update_available),
                "update");
  return pass("update", "App update", "Up to date (as of the last check).");
}

// Appends in display order. The blocklist entry is the one conditional item here; the others are
// added whatever their status.
void add_show_items(const PreShowFacts& f, std::vector<PreShowCheckItem>& items) {
  const PreShowFrontend& fe = f.frontend;
  items.push_back(connectivity_item(f));
  // Only absence means no gig: an empty name is still the host's choice.
  items.push_back(fe.selected_gig ? pass("gig", "Venue / gig", fmt::format("Hosting: {}.", *fe.selected_gig))
                                  : flag("warn", "gig", "Venue / gig",
                                         "No gig selected \u2014 GPS discovery and the venue show code won't point "
                                         "singers here.",
                                         "gig"));
  // Unlike the gig, a name of only blanks counts as no profile, because there would be nothing to
  // show the singers.
  items.push_back(!trim_view(f.kj_name).empty()
                      ? pass("dj-profile", "DJ profile", fmt::format("Tonight's KJ: {}.", trim(f.kj_name)))
                      : flag("warn", "dj-profile", "DJ profile",
                             "No DJ profile active \u2014 singer phones won't show \"Your KJ tonight\" or your tip line.",
                             "dj-profile"));
  items.push_back(fe.accepting_requests
                      ? pass("requests", "Requests", "Accepting song requests.")
                      : flag("warn", "requests", "Requests", "Requests are shut off \u2014 flip them on when doors open.",
                             "requests"));
  // Informational: every policy is a valid choice, so this item passes whatever the mode.
  items.push_back(pass("duplicate-policy", "Duplicate policy",
                       fmt::format("Duplicate songs: {}.", policy_text(f.duplicate_policy))));
  items.push_back(f.has_tip_link
                      ? pass("tips", "Tip links", "Tip links configured \u2014 phones show the tip button.")
                      : flag("warn", "tips", "Tip links",
                             "No tip links configured \u2014 singer phones won't show a tip button.", "tips"));
  if (f.blocked_songs > 0)
    items.push_back(pass("blocklist", "Blocked songs", fmt::format("{} songs blocked for this gig.", f.blocked_songs)));
}

void add_screen_items(const PreShowFrontend& fe, std::vector<PreShowCheckItem>& items) {
  items.push_back(fe.lyrics_window_open
                      ? pass("lyrics-screen", "Lyrics screen", "Lyrics window is open.")
                      : flag("warn", "lyrics-screen", "Lyrics screen",
                             "Lyrics window is closed \u2014 open it from the header if the venue has a singer screen.",
                             "screens"));
  // A bar TV is a nicety, never a warning.
  items.push_back(pass("rotation-screen", "Rotation display",
                       fe.rotation_window_open
                           ? "Rotation display is open."
                           : "Rotation display is closed (open it from the header if the venue has a bar TV)."));
  items.push_back(update_item(fe));
}

// ---- Gathering ----

PreShowFrontend frontend_from_args(const json& v) {
  // A missing key and a JSON null both give nullopt, while a value of another type makes get
  // throw. The three booleans below are stricter: at throws when the key is absent, so the
  // frontend has to send them each time.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  // Positional initialization: the order must follow the field order of PreShowFrontend. Swapping
  // two texts or two booleans would compile and silently mix up the checks.
  return {text("savedKaraokeDevice"),      text("selectedGig"),          v.at("acceptingRequests").get<bool>(),
          v.at("rotationWindowOpen").get<bool>(), v.at("lyricsWindowOpen").get<bool>(), text("updateAvailable"),
          text("updateCheckError")};
}

// A setting that cannot be read counts as not set.
std::optional<std::string> optional_setting(catalog::Connection& conn, std::string_view key) {
  Result<std::optional<std::string>> value = read_setting(conn, key);
  return value.ok() ? *value : std::nullopt;
}

// A failed query, an SQL NULL and a negative number all become 0. The clamp comes before the cast
// because -1 cast to uint64_t would turn into an enormous count.
uint64_t count_of(catalog::Connection& conn, std::string_view sql) {
  Result<std::optional<int64_t>> count = conn.query_int64(sql);
  return count.ok() && *count ? static_cast<uint64_t>(std::max<int64_t>(**count, 0)) : 0;
}

void read_song_file_counts(catalog::Connection& conn, PreShowFacts& f) {
  f.broken_files = count_of(conn, "SELECT COUNT(*) FROM songs WHERE file_problem <> ''");
  // The count rests on the stored format alone; no file is opened here.
  f.without_graphics = count_of(conn, "SELECT COUNT(*) FROM songs WHERE format = 'mp3'");
  // With nothing broken there is no example to look for, and first_broken stays unset.
  if (f.broken_files == 0) return;
  // Sorting by path makes the named example the same from one run to the next while the catalog is
  // unchanged.
  Result<catalog::Statement> first =
      conn.prepare("SELECT filename, file_problem FROM songs WHERE file_problem <> '' ORDER BY filepath LIMIT 1");
  if (!first.ok()) return;
  // Two things can go wrong separately: the step may fail, or it may succeed and report no row.
  // The columns are read only when a row is there.
  if (Result<bool> row = first->step(); row.ok() && *row)
    f.first_broken = std::make_pair(first->column_text(0), first->column_text(1));
}

// Every read falls back to a neutral value: the checklist reports what it can see.
void read_catalog(const std::string& db_path, PreShowFacts& f) {
  if (Result<catalog::Connection> conn = catalog::Connection::open(db_path); conn.ok()) {
    f.song_count = count_of(*conn, "SELECT COUNT(*) FROM songs");
    // With the drive away, every song would look missing and bury the real cause, which
    // library_item already reports. The comparison therefore runs only on a reachable folder.
    if (f.library_reachable)
      if (Result<std::vector<catalog::Song>> missing = catalog::get_missing_files(*conn, f.library_folder); missing.ok())
        f.missing_files = missing->size();
    read_song_file_counts(*conn, f);
  }
  // The device settings are read through a connection of their own, so they do not depend on
  // whether the first open succeeded.
  if (Result<catalog::Connection> conn = catalog::Connection::open(db_path); conn.ok()) {
    f.dj_output_device = optional_setting(*conn, "dj_output_device");
    f.dj_cue_device = optional_setting(*conn, "dj_cue_device");
  }
}

// The frontend arguments are parsed first, so a malformed call ends before any lock is taken or
// device listed.
Outcome run_preshow_check(CommandCall& call, const PreShowDevices& devices) {
  PreShowFacts f;
  f.frontend = frontend_from_args(call.arg<json>("frontend"));
  {
    auto show = call.state<LineShowState>();
    // Everything needed from the show is copied out here. Formatting, database reads and device
    // listing happen later, so they do not hold up other users of the show.
    std::lock_guard lock(show->mutex);
    f.duplicate_policy = show->show.duplicate_policy;
    f.has_tip_link = offers_tip_link(show->show.tip_config);
    f.kj_name = show->show.kj_name;
    f.blocked_songs = show->show.blocked_songs.size();
  }
  {
    auto server = call.state<LocalServerState>();
    std::lock_guard lock(server->mutex);
    f.lan_server_running = server->addr.has_value();
    // as_host_link can give null, hence the test before connected is read. The pointer is used
    // only while the server lock is held.
    const HostLink* cloud = as_host_link(server->cloud_link);
    f.cloud_relay_connected = cloud && cloud->connected.load();
  }
  auto db = call.state<DbState>();
  f.library_folder = current_library_root(*call.state<LibraryWatcherState>(), *db);
  const std::string db_path = copy_db_path(*db);
  // The folder test comes first because the optional may be empty; no folder thus also means not
  // reachable.
  f.library_reachable = f.library_folder && catalog::library_root_reachable(*f.library_folder);
  read_catalog(db_path, f);
  f.karaoke_outputs = devices.karaoke_outputs();
  f.dj_outputs = devices.dj_outputs();
  return JsonText{serialize_preshow_items(build_preshow_items(f))};
}

}  // namespace

// One usable entry is enough. A handle must have something left after its marker, so "@" or "$"
// alone does not count. The custom address needs a lower-case http or https scheme in front; a
// bare host name does not count.
bool offers_tip_link(const rotation::TipConfig& tips) {
  const std::string url(trim_view(tips.custom_url));
  return !handle_after(tips.venmo, '@').empty() || !handle_after(tips.paypal, '@').empty() ||
         !handle_after(tips.cashapp, '$').empty() || url.starts_with("https://") || url.starts_with("http://");
}

// The push order is the order on the host's screen. Twelve items are always present; broken files,
// songs without graphics, the two DJ devices and the blocklist add up to five more, each only when
// it has something to say.
std::vector<PreShowCheckItem> build_preshow_items(const PreShowFacts& f) {
  std::vector<PreShowCheckItem> items;
  items.push_back(library_item(f));
  items.push_back(missing_files_item(f));
  add_song_file_items(f, items);
  items.push_back(audio_item(f));
  // missing_device is true only for a non-blank saved name, which is what makes the dereference in
  // the message valid. A connected or unset device adds no item at all, unlike the karaoke output.
  if (missing_device(f.dj_output_device, f.dj_outputs))
    items.push_back(flag("warn", "dj-audio", "Break music output",
                         fmt::format("The break-music output \"{}\" isn't connected \u2014 break music will use the system "
                                     "default.",
                                     trim(*f.dj_output_device)),
                         "dj-device"));
  if (missing_device(f.dj_cue_device, f.dj_outputs))
    items.push_back(flag("warn", "dj-cue", "Headphone cue output",
                         fmt::format("The headphone cue device \"{}\" isn't connected \u2014 pre-cueing is unavailable.",
                                     trim(*f.dj_cue_device)),
                         "dj-device"));
  add_show_items(f, items);
  add_screen_items(f.frontend, items);
  return items;
}

std::string serialize_preshow_items(const std::vector<PreShowCheckItem>& items) {
  JsonWriter w(256 + items.size() * 200);
  w.begin_array();
  for (const PreShowCheckItem& item : items) {
    w.begin_object();
    w.key("id").string_value(item.id);
    w.key("label").string_value(item.label);
    w.key("status").string_value(item.status);
    w.key("detail").string_value(item.detail);
    // The key is written for every item, with null when there is no action, so a reader can count
    // on all five keys.
    w.key("action");
    item.action ? w.string_value(*item.action) : w.null_value();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// An empty function is replaced by the real device listing, so a caller can supply its own lists
// for either output. The defaults must be filled in before the move below, after which the devices
// are const.
void install_preshow_commands(CommandBodies& bodies, PreShowDevices devices) {
  if (!devices.karaoke_outputs) devices.karaoke_outputs = [] { return audio::list_output_devices(); };
  if (!devices.dj_outputs) devices.dj_outputs = [] { return audio::list_output_devices(); };
  auto shared = std::make_shared<const PreShowDevices>(std::move(devices));
  // The lambda holds a share of the devices, which keeps them alive as long as the registered
  // command, well after this function has returned.
  bodies.set_blocking("run_preshow_check", [shared](CommandCall& call) { return run_preshow_check(call, *shared); });
}

}  // namespace tunevane::app
