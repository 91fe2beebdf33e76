/*
 * Answers the windows' commands for the stem service: sign-in, account and job calls, stems to
 * listen to, saved files, uploads, and the package and naming work done in other modules.
 * install_stem_commands registers the handlers; a handler takes its arguments from the
 * CommandCall, runs a function that gives a Result or a Status, and turns that into an Outcome
 * with answer or answer_status. The API key is not kept here between commands: the calls that need
 * it are given the secret store or read it from there. The two downloads stream to a temporary
 * file and give it its final name only once it is whole. The upload worker is started apart from
 * the commands and has its own thread.
 */
#include "stems/stem_commands.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "audio-engine/karaoke_source.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "host-app/async_runtime.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/export_file.hpp"
#include "host-app/states/audio_state.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/library_watcher_state.hpp"
#include "stems/package_files.hpp"
#include "stems/package_rewrite.hpp"
#include "stems/track_naming.hpp"
#include "stems/upload_queue.hpp"
#include "stems/upload_worker.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

template <typename T>
Outcome answer(Result<T> result) {
  if (!result.ok()) return std::move(result).take_error();
  return Outcome(std::move(result).value());
}

Outcome answer_status(Status status) { return null_or_error(std::move(status)); }

struct AllowedCall {
  std::string_view path;
  std::string_view method;
};
// The paths qb_cloud_call accepts, compared whole, so "/api/auth/me?x=1" is refused. The method
// comes from this table, not from the caller. Calls outside the table have commands of their own,
// with the path fixed in the handler.
constexpr AllowedCall kAllowedCalls[] = {
    {"/api/auth/me", "GET"},
    {"/api/billing/packages", "GET"},
    {"/api/auth/api-key", "POST"},
    {"/api/billing/checkout", "POST"},
    {"/api/auth/resend-verification", "POST"},
};

// Returns the API key and stores it nowhere; that is left to the caller. The first answer either
// carries the key at /user/api_key or sets a session cookie, which a second call exchanges for a
// key.
Result<std::string> cloud_login(const StemService& service, const std::string& email, const std::string& password,
                                bool register_account) {
  TRY_ASSIGN(net::HttpClient client, http_client_with_timeout(service, kShortCall));
  net::HttpRequest request;
  request.method = "POST";
  request.url = service_url(service, fmt::format("/api/auth/{}", register_account ? "register" : "login"));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = nlohmann::json{{"email", email}, {"password", password}}.dump();
  Result<net::HttpResponse> response = client.send(request);
  if (!response.ok()) return make_error(fmt::format("Network error: {}", response.error()));
  std::optional<std::string> cookie = session_cookie(response->set_cookies);
  TRY_ASSIGN(nlohmann::json signed_in, parse_service_response(*response));
  // A pointer tests both levels at once: if "user" is missing or is no object, contains gives
  // false and nothing throws, and the cookie is tried next.
  const nlohmann::json::json_pointer key_at("/user/api_key");
  if (signed_in.contains(key_at) && signed_in.at(key_at).is_string()) return signed_in.at(key_at).get<std::string>();
  // Judged only now, because a sign-in that already brought its key needs no session.
  if (!cookie) return make_error("Signed in, but the server sent no session");
  net::HttpRequest key_request;
  key_request.method = "POST";
  key_request.url = service_url(service, "/api/auth/api-key");
  key_request.headers.emplace_back("Cookie", *cookie);
  Result<net::HttpResponse> key_response = client.send(key_request);
  if (!key_response.ok()) return make_error(fmt::format("Network error: {}", key_response.error()));
  TRY_ASSIGN(nlohmann::json issued, parse_service_response(*key_response));
  if (issued.is_object()) {
    auto it = issued.find("api_key");
    if (it != issued.end() && it->is_string()) return it->get<std::string>();
  }
  return make_error("Server returned no API key");
}

Result<nlohmann::json> cloud_call(SecretStore& secrets, const StemService& service, const std::string& path,
                                  const std::optional<nlohmann::json>& body) {
  for (const AllowedCall& allowed : kAllowedCalls) {
    if (allowed.path != path) continue;
    if (allowed.method == "GET") return authorised_call(secrets, service, "GET", path, kShortCall);
    // The service gets a JSON object even when the caller gave no body or null. An entry with GET
    // ignores the body altogether.
    nlohmann::json sent = body && !body->is_null() ? *body : nlohmann::json::object();
    return authorised_call(secrets, service, "POST", path, kShortCall, sent);
  }
  return make_error(fmt::format("Not an allowed Quillbox call: {}", path));
}

// A stem is one song's audio: past the player's own bound for that it is no stem.
constexpr uint64_t kMaxStemBytes = audio::MAX_AUDIO_BYTES;
// The folder keeps the stems listened to last; older ones go as new ones come.
constexpr size_t kKeptStems = 4;

// `newest` is left out of the list but counts as one of the four, so removal starts at index 3: of
// six other stems the three written last stay and three go. Age is the time of writing, which
// listening again renews because the stem is fetched anew. Hidden names are passed over, so
// another stem still streaming into its temporary file is not removed.
void keep_newest_stems(const fs::path& folder, const fs::path& newest) {
  std::vector<std::pair<fs::file_time_type, fs::path>> stems;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") || !name.ends_with(".mp3") || e.path() == newest) continue;
    stems.emplace_back(e.last_write_time(ec), e.path());
  }
  std::sort(stems.begin(), stems.end(), std::greater<>());
  for (size_t i = kKeptStems - 1; i < stems.size(); ++i) fs::remove(stems[i].second, ec);
}

// The stem streamed into the listening folder, never held whole: {file, path, bytes}.
// The windows play it from the shell's loopback server by its file name.
Result<nlohmann::json> cloud_stem(SecretStore& secrets, const StemService& service, const fs::path& folder,
                                  const std::string& job_id, const std::string& which) {
  // Checked before anything else because `which` becomes part of both the service path and the
  // file name.
  if (which != "music" && which != "vocals" && which != "harmony") return make_error(fmt::format("Unknown stem: {}", which));
  TRY_ASSIGN(std::string key, read_api_key(secrets, service));
  if (folder.empty()) return make_error("Stems cannot be kept for listening without a data folder");
  // In the data folder, whose files are the host's alone.
  std::error_code ec;
  // The result is not looked at: if the parent could not be made, the mkdir below fails too, and
  // its errno gives the reason.
  fs::create_directories(folder.parent_path(), ec);
  // mkdir, unlike create_directories, takes the mode, so a new folder is closed to other users
  // from the start. A folder that already exists is accepted with the mode it has.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return make_error(fmt::format("Could not create {}: {}", to_valid_utf8(folder.string()), std::strerror(errno)));
  // One name per job and stem: listening again replaces the earlier copy.
  const std::string file = fmt::format("{}-{}.mp3", uuid_v5(uuid_namespace_oid(), job_id).to_string(), which);
  // A version 5 UUID depends only on its input, so the same job gives the same name each time. It
  // is made of hex digits and dashes, so a slash or dot in the job id never reaches the path.
  const fs::path target = folder / file;
  Result<StreamedFile> fetched =
      stream_to_temp(service, key, job_path(job_id, "/stems/" + which), target, kMaxStemBytes, 0600);
  // Each way of ending up without a whole file returns in one of these checks, because `temp` is
  // set only when the full body was written and is used right after them.
  if (!fetched.ok()) return make_error(fmt::format("Network error: {}", fetched.error()));
  if (fetched->too_large)
    return make_error(fmt::format("The {} stem is larger than {} MiB, more than one song's audio can be; nothing was kept",
                                  which, kMaxStemBytes >> 20));
  if (fetched->status < 200 || fetched->status > 299)
    return make_error(fmt::format("Stem not available (HTTP {})", net::status_line(fetched->status)));
  if (fetched->read_error) return make_error(fmt::format("Download failed: {}", *fetched->read_error));
  if (fetched->write_error)
    return make_error(fmt::format("Could not save {}: {}", to_valid_utf8(target.string()), *fetched->write_error));
  const uint64_t bytes = fs::file_size(fetched->temp, ec);
  // Replaces an earlier copy in one step; a reader that has the old file open can go on reading
  // it.
  if (std::rename(fetched->temp.c_str(), target.c_str()) != 0) {
    // Kept before the remove, which may change errno.
    const int err = errno;
    fs::remove(fetched->temp, ec);
    return make_error(fmt::format("Could not save {}: {}", to_valid_utf8(target.string()), std::strerror(err)));
  }
  keep_newest_stems(folder, target);
  return nlohmann::json{{"file", file}, {"path", to_valid_utf8(target.string())}, {"bytes", bytes}};
}

// `what` picks the service path: "zip" gives "download", "vocals" gives "stems/vocals", and an
// unknown word is refused before the key is read or the disk touched. On success the answer is
// `dest` as the caller wrote it, not the path it was resolved to.
Result<std::string> cloud_save(App& app, const StemService& service, const std::string& db_path,
                               const std::string& job_id, const std::string& what, const std::string& dest) {
  std::string kind;
  if (what == "zip") kind = "download";
  else if (what == "video") kind = "video";
  else if (what == "music" || what == "vocals" || what == "harmony") kind = "stems/" + what;
  else return make_error(fmt::format("Unknown download: {}", what));
  TRY_ASSIGN(std::string key, read_api_key(app.secrets(), service));
  // A save never lands in the program's own folder, and an earlier file at `dest` is
  // replaced only by a whole new one.
  TRY_ASSIGN(fs::path target, export_destination(app, db_path, dest));
  // Comes before stream_to_temp, so this save's own temporary file does not exist yet while the
  // sweep runs.
  sweep_export_leftovers(target);
  // UINT64_MAX sets no limit, so unlike in cloud_stem there is no check of `too_large`. The body
  // goes to the disk as it arrives and is not held in memory.
  Result<StreamedFile> fetched = stream_to_temp(service, key, job_path(job_id, "/" + kind), target, UINT64_MAX);
  if (!fetched.ok()) return make_error(fmt::format("Download failed: {}", fetched.error()));
  if (fetched->status < 200 || fetched->status > 299) {
    std::string message = "download failed";
    // The last argument makes a body that is no JSON a discarded value instead of an exception. An
    // answer cut off at 64 KiB usually ends that way too, and the message stays "download failed".
    nlohmann::json body = nlohmann::json::parse(fetched->error_body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) message = body["error"].get<std::string>();
    return make_error(fmt::format("{} (HTTP {})", message, net::status_line(fetched->status)));
  }
  if (fetched->read_error) return make_error(fmt::format("Download failed: {}", *fetched->read_error));
  if (fetched->write_error) return make_error(fmt::format("Could not save {}: {}", dest, *fetched->write_error));
  if (Status placed = place_export_file(fetched->temp, target); !placed.ok())
    return make_error(fmt::format("Could not save {}: {}", dest, placed.error()));
  return dest;
}

// Without a look, "renderVideo" and the two images are not even read, so asking for a video alone
// has no effect. With a look their three keys are always sent: render_video as false when left
// out, a missing image as null.
nlohmann::json render_body(const CommandCall& call) {
  nlohmann::json body = {{"artist", call.arg<std::string>("artist")}, {"title", call.arg<std::string>("title")}};
  std::optional<nlohmann::json> words = call.optional_arg<nlohmann::json>("words");
  if (words && !words->is_null()) body["words"] = *words;
  std::optional<nlohmann::json> look = call.optional_arg<nlohmann::json>("look");
  if (look && !look->is_null()) {
    body["look"] = *look;
    body["render_video"] = call.optional_arg<bool>("renderVideo").value_or(false);
    std::optional<std::string> bg = call.optional_arg<std::string>("bgImageBase64");
    std::optional<std::string> logo = call.optional_arg<std::string>("logoImageBase64");
    body["bg_image_base64"] = bg ? nlohmann::json(*bg) : nlohmann::json(nullptr);
    body["logo_image_base64"] = logo ? nlohmann::json(*logo) : nlohmann::json(nullptr);
  }
  return body;
}

std::string job_arg(const CommandCall& call) { return call.arg<std::string>("jobId"); }

}  // namespace

// Gives name and value alone, ready for a Cookie header: "qb_session=abc; Path=/; HttpOnly"
// becomes "qb_session=abc". The first match wins, and the name is compared with case.
std::optional<std::string> session_cookie(const std::vector<std::string>& set_cookies) {
  for (const std::string& value : set_cookies) {
    bool visible = true;
    // One byte outside printable ASCII, tab aside, rules out the whole header value, even when it
    // stands after the first semicolon.
    for (unsigned char c : value)
      if ((c < 32 || c > 126) && c != '\t') visible = false;
    if (!visible) continue;
    std::string segment = value.substr(0, value.find(';'));
    if (segment.starts_with("qb_session=")) return segment;
  }
  return std::nullopt;
}

// The returned function holds the App weakly, so storing it does not keep the App alive. Work
// handed over after the App is gone is dropped silently; work the pool does not accept is logged.
// The caller learns of neither, so it must not wait for the work to finish.
Detach detach_on(const std::shared_ptr<App>& app) {
  std::weak_ptr<App> weak = app;
  return [weak](std::function<void()> work) {
    std::shared_ptr<App> held = weak.lock();
    if (!held) return;
    if (!held->runtime().blocking().post(std::move(work))) log("Quillbox: background work could not be started");
  };
}

// std::thread throws system_error when no thread can be had, and that becomes the error Status.
// `wake` has moved into the closure by then and is lost with it, so another try needs a new
// receiver.
Status start_upload_worker(const std::shared_ptr<App>& app, const StemService& service, Receiver<UploadWake> wake) {
  WorkerContext ctx{app, service, detach_on(app)};
  try {
    // mutable, because the captures are moved on into run_upload_worker. Nobody joins the detached
    // thread; it ends when that function returns.
    std::thread([ctx = std::move(ctx), wake = std::move(wake)]() mutable {
      run_upload_worker(std::move(ctx), std::move(wake), steady_worker_waits());
    }).detach();
  } catch (const std::system_error& e) {
    return make_error(fmt::format("could not start the upload worker: {}", e.what()));
  }
  return ok_status();
}

void install_stem_commands(CommandBodies& bodies, const StemService& service) {
  install_upload_queue_commands(bodies);
  // One copy shared by the handlers, so the caller's `service` may go away once this function has
  // returned.
  auto svc = std::make_shared<const StemService>(service);
  // Builds a fresh context for each call. Its `service` is a reference to *svc, which stays valid
  // while a handler holds this lambda.
  auto stem_context = [svc](CommandCall& call) {
    return StemContext{call.app().secrets(), *svc, detach_on(call.app().handle()), call.app().event_sink()};
  };

  // Like the rest, registered as blocking: the handlers wait for the disk, the network or a
  // package lock, and the package functions must not run on a runtime worker.
  bodies.set_blocking("qb_set_track_meta", [svc](CommandCall& call) -> Outcome {
    NamingContext ctx{call.app().secrets(), *svc, detach_on(call.app().handle()), call.app().event_sink()};
    return answer(name_new_track(ctx, job_arg(call), call.arg<std::string>("artist"), call.arg<std::string>("title"),
                                 *call.state<DbState>(), *call.state<LibraryWatcherState>()));
  });
  bodies.set_blocking("qb_track_meta", [](CommandCall& call) -> Outcome {
    return answer(track_meta(copy_db_path(*call.state<DbState>())));
  });
  bodies.set_blocking("qb_cloud_download", [stem_context](CommandCall& call) -> Outcome {
    return answer(download_package(stem_context(call), job_arg(call), call.optional_arg<std::string>("dest"),
                                   *call.state<DbState>(), *call.state<LibraryWatcherState>()));
  });
  bodies.set_blocking("qb_local_state", [](CommandCall& call) -> Outcome {
    return answer(local_state(*call.state<DbState>(), *call.state<LibraryWatcherState>()));
  });
  bodies.set_blocking("qb_pending_path", [](CommandCall& call) -> Outcome {
    return answer(pending_path(*call.state<DbState>(), *call.state<LibraryWatcherState>(), job_arg(call)));
  });
  bodies.set_blocking("qb_preview_main", [](CommandCall& call) -> Outcome {
    return answer_status(preview_pending(*call.state<DbState>(), *call.state<LibraryWatcherState>(),
                                         *call.state<AudioState>(), job_arg(call)));
  });
  bodies.set_blocking("qb_pending_add_to_library", [stem_context](CommandCall& call) -> Outcome {
    return answer(add_pending_to_library(stem_context(call), *call.state<DbState>(), *call.state<LibraryWatcherState>(),
                                         job_arg(call)));
  });
  bodies.set_blocking("qb_pending_discard", [](CommandCall& call) -> Outcome {
    return answer_status(discard_pending(*call.state<DbState>(), *call.state<LibraryWatcherState>(), job_arg(call)));
  });

  // Without "register" this is a sign-in to an existing account. The answer to the window is the
  // API key itself.
  bodies.set_blocking("qb_cloud_login", [svc](CommandCall& call) -> Outcome {
    return answer(cloud_login(*svc, call.arg<std::string>("email"), call.arg<std::string>("password"),
                              call.optional_arg<bool>("register").value_or(false)));
  });
  bodies.set_blocking("qb_cloud_call", [svc](CommandCall& call) -> Outcome {
    return answer(cloud_call(call.app().secrets(), *svc, call.arg<std::string>("path"),
                             call.optional_arg<nlohmann::json>("body")));
  });
  bodies.set_blocking("qb_cloud_account", [svc](CommandCall& call) -> Outcome {
    return answer(authorised_call(call.app().secrets(), *svc, "GET", "/api/account", kShortCall));
  });
  bodies.set_blocking("qb_cloud_tracks", [svc](CommandCall& call) -> Outcome {
    return answer(authorised_call(call.app().secrets(), *svc, "GET", "/api/tracks", kShortCall));
  });
  bodies.set_blocking("qb_cloud_job", [svc](CommandCall& call) -> Outcome {
    return answer(authorised_call(call.app().secrets(), *svc, "GET", job_path(job_arg(call)), kShortCall));
  });
  bodies.set_blocking("qb_review_get", [svc](CommandCall& call) -> Outcome {
    return answer(authorised_call(call.app().secrets(), *svc, "GET", job_path(job_arg(call), "/review"), kShortCall));
  });
  bodies.set_blocking("qb_cloud_cancel", [svc](CommandCall& call) -> Outcome {
    return answer(authorised_call(call.app().secrets(), *svc, "POST", job_path(job_arg(call), "/cancel"), kShortCall));
  });
  // Gets kLongCall where the job calls around it use kShortCall; its body can carry two whole
  // images as base64 text.
  bodies.set_blocking("qb_review_render", [svc](CommandCall& call) -> Outcome {
    return answer(authorised_call(call.app().secrets(), *svc, "POST", job_path(job_arg(call), "/render"), kLongCall,
                                  render_body(call)));
  });
  bodies.set_blocking("qb_cloud_stem", [svc](CommandCall& call) -> Outcome {
    return answer(cloud_stem(call.app().secrets(), *svc, call.app().paths().stems_dir, job_arg(call),
                             call.arg<std::string>("which")));
  });
  bodies.set_blocking("qb_cloud_save", [svc](CommandCall& call) -> Outcome {
    return answer(cloud_save(call.app(), *svc, copy_db_path(*call.state<DbState>()), job_arg(call),
                             call.arg<std::string>("what"), call.arg<std::string>("dest")));
  });
  // The key is read first, so without one the command ends before it looks at the file path.
  // Options left out become empty text or false, so upload_job cannot tell a missing title from an
  // empty one.
  bodies.set_blocking("qb_cloud_upload", [svc](CommandCall& call) -> Outcome {
    Result<std::string> key = read_api_key(call.app().secrets(), *svc);
    if (!key.ok()) return std::move(key).take_error();
    UploadOptions item;
    item.path = call.arg<std::string>("filePath");
    item.artist = call.optional_arg<std::string>("artist").value_or("");
    item.title = call.optional_arg<std::string>("title").value_or("");
    item.title_screen = call.optional_arg<std::string>("titleScreen").value_or("");
    item.harmony = call.optional_arg<bool>("harmony").value_or(false);
    item.hq = call.optional_arg<bool>("hq").value_or(false);
    item.online_lyrics = call.optional_arg<bool>("onlineLyrics").value_or(false);
    return answer(upload_job(*svc, *key, item));
  });
}

}  // namespace tunevane::app
