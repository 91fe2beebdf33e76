/*
 * Identifies a track in two steps over HTTP: a fingerprint is posted to AcoustID, and the
 * recording id that comes back can then be used to read title, artist credit and year from
 * MusicBrainz. Both session requests go through one exchange step that handles busy answers and
 * bad statuses, so the parsers see only bodies of 2xx replies. Parsing is lenient about optional
 * members, which become empty optionals, and strict about the few that an answer is useless
 * without. The only state carried from one call to the next is the instant the last recording
 * exchange ended, which spaces the following one.
 */
#include "identify/lookup_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <thread>

#include "common/text.hpp"

#ifndef TUNEVANE_APP_VERSION
#error "the build names the program's version"
#endif

namespace tunevane::app::identify {
namespace {

using json = nlohmann::json;

IdentifyError parse_error(std::string detail) { return {IdentifyError::Kind::Parse, std::move(detail)}; }

// The reader's own description without its "[json.exception.…]" tag; it already says
// where (line and column) the text went wrong.
std::string reader_description(const json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[")) {
    const size_t close = what.find("] ");
    // Both characters of "] " go with the tag. Text without that mark is kept whole.
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Turns the reader's exceptions into a Parse error, so malformed bodies reach callers as an
// ordinary IdResult.
IdResult<json> parse_json(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return parse_error(reader_description(e));
  }
}

// A non-object, a missing member and a member of another type all give nullopt, so callers can
// pass any JSON value without checking it first. An empty string still counts as present.
std::optional<std::string> string_member(const json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Rust-like debug text of an optional string: None, or Some("…") with quotes and
// backslashes escaped.
std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::optional<std::string> joined_artist_names(const json& recording) {
  auto artists = recording.find("artists");
  if (artists == recording.end() || !artists->is_array()) return std::nullopt;
  std::string names;
  // Tracks whether a name was seen, apart from whether the text is empty: entries without a name
  // are skipped without leaving a separator, so "A", a nameless entry and "B" give "A, B", while a
  // single empty name gives an empty string and not nullopt.
  bool any = false;
  for (const json& artist : *artists) {
    std::optional<std::string> name = string_member(artist, "name");
    if (!name) continue;
    if (any) names += ", ";
    names += *name;
    any = true;
  }
  if (!any) return std::nullopt;
  return names;
}

class SteadyWaits final : public IdentifyWaits {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::string IdentifyError::display() const {
  switch (kind) {
    case Kind::Fingerprint: return fmt::format("fingerprint error: {}", detail);
    case Kind::Parse: return fmt::format("parse error: {}", detail);
    case Kind::Api: return fmt::format("API error: {}", detail);
    case Kind::Http: return fmt::format("HTTP transport error: {}", detail);
    case Kind::MissingKey: return "AcoustID API key is not configured";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return detail;
}

std::string identify_user_agent(const IdentifyServices& services) {
  return fmt::format("Tunevane/{} ({})", TUNEVANE_APP_VERSION, services.contact);
}

IdentifyWaits& steady_identify_waits() {
  // Built on first use and shared by every caller; the reference stays good until the program's
  // static objects are destroyed.
  static SteadyWaits waits;
  return waits;
}

std::string lookup_form(std::string_view key, uint32_t duration, std::string_view fingerprint) {
  // Only the key is encoded here. The fingerprint goes in as given, so it must already be in a
  // form that can stand in a form body.
  return fmt::format("client={}&duration={}&fingerprint={}&meta=recordings", net::percent_encode(key), duration,
                     fingerprint);
}

IdResult<std::optional<LookupMatch>> parse_lookup_response(std::string_view body) {
  IdResult<json> parsed = parse_json(body);
  if (!parsed.ok()) return parsed.error();
  const json& root = parsed.value();
  const std::optional<std::string> status = string_member(root, "status");
  // A missing or non-string status equals neither "error" nor "ok", so it ends as a parse error
  // that shows None. Past this comparison a matching status also proves that `root` is an object.
  if (status == "error") {
    auto error = root.find("error");
    if (error != root.end()) {
      if (std::optional<std::string> message = string_member(*error, "message"))
        return IdentifyError{IdentifyError::Kind::Api, *message};
    }
    return IdentifyError{IdentifyError::Kind::Api, "unknown AcoustID error"};
  }
  if (status != "ok") return parse_error(fmt::format("unexpected AcoustID status: {}", debug_text(status)));

  std::optional<LookupMatch> best;
  auto results = root.find("results");
  if (results == root.end() || !results->is_array()) return best;
  for (const json& result : *results) {
    if (!result.is_object()) continue;
    auto score = result.find("score");
    if (score == result.end() || !score->is_number() || score->get<double>() < 0.5) continue;
    std::optional<std::string> id = string_member(result, "id");
    if (!id) continue;
    auto recordings = result.find("recordings");
    // The emptiness check must come before front() below, which is undefined on an empty array.
    if (recordings == result.end() || !recordings->is_array() || recordings->empty()) continue;
    const double value = score->get<double>();
    // Strictly greater, so scores 0.7, 0.9, 0.9 leave the second result chosen. A higher-scored
    // result without recordings has already been skipped and cannot displace a usable one.
    if (best && !(value > best->score)) continue;
    // Only the first recording is read. If it is not an object, the match still stands with its
    // AcoustID id and score, but without recording id, title or artist.
    const json& recording = recordings->front();
    LookupMatch match;
    match.acoustid_id = std::move(*id);
    match.recording_mbid = string_member(recording, "id");
    match.title = string_member(recording, "title");
    match.artist = recording.is_object() ? joined_artist_names(recording) : std::nullopt;
    match.score = value;
    best = std::move(match);
  }
  return best;
}

std::optional<int32_t> release_year(std::string_view date) {
  // The fourth byte must end a character: a year cut through a multi-byte letter is none.
  if (date.size() < 4 || (date.size() > 4 && (static_cast<unsigned char>(date[4]) & 0xC0) == 0x80)) return std::nullopt;
  std::string_view digits = date.substr(0, 4);
  // from_chars accepts no leading plus, so it is removed by hand: "+200" gives 200. The second
  // sign check is needed because from_chars would otherwise read "+-20" as -20.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('+') || digits.starts_with('-')) return std::nullopt;
  }
  int32_t year = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), year);
  // Requires all the digits to be consumed: for "20a4" from_chars succeeds with 20 but stops at
  // the "a".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return year;
}

IdResult<RecordingInfo> parse_recording(std::string_view body) {
  IdResult<json> parsed = parse_json(body);
  if (!parsed.ok()) return parsed.error();
  const json& root = parsed.value();
  std::optional<std::string> title = string_member(root, "title");
  if (!title || trim(*title).empty()) return parse_error("MusicBrainz recording has no title");
  auto credit = root.is_object() ? root.find("artist-credit") : root.end();
  if (!root.is_object() || credit == root.end() || !credit->is_array())
    return parse_error("MusicBrainz recording has no artist-credit");
  std::string artist;
  // Names and join phrases are appended in order with nothing added between them, so "A" with the
  // phrase " feat. " followed by "B" gives "A feat. B". Trimming comes after the loop because the
  // last phrase may leave blanks at the end.
  for (const json& entry : *credit) {
    if (!entry.is_object()) continue;
    if (std::optional<std::string> name = string_member(entry, "name")) artist += *name;
    if (std::optional<std::string> join = string_member(entry, "joinphrase")) artist += *join;
  }
  artist = trim(artist);
  if (artist.empty()) return parse_error("MusicBrainz recording has an empty artist-credit");
  RecordingInfo info{std::move(*title), std::move(artist), std::nullopt};
  // A missing or unreadable date leaves the year empty and does not fail the recording.
  if (std::optional<std::string> date = string_member(root, "first-release-date")) info.year = release_year(*date);
  return info;
}

IdResult<HttpReply> send_identify_request(const net::HttpClient& client, net::HttpRequest request,
                                          const std::string& user_agent) {
  // `request` is this function's own copy, so a repeat from exchange() starts without the header
  // and does not send it twice.
  request.headers.emplace_back("User-Agent", user_agent);
  Result<net::HttpResponse> response = client.send(request);
  if (!response.ok()) return IdentifyError{IdentifyError::Kind::Http, response.error()};
  // A body that broke off counts as a transport failure even though a status arrived, so the busy
  // retry never sees that status.
  if (response->body_failed) return IdentifyError{IdentifyError::Kind::Http, response->body_error};
  return HttpReply{static_cast<uint16_t>(response->status), std::move(response->body)};
}

Result<LookupSession> LookupSession::create(const IdentifyServices& services, IdentifyWaits& waits) {
  net::HttpClientOptions options;
  options.timeout = kIdentifyRequestTimeout;
  options.connect_timeout = kIdentifyConnectTimeout;
  options.ca_file = services.ca_file;
  TRY_ASSIGN(net::HttpClient client, net::HttpClient::create(std::move(options)));
  // The session keeps pointers to `services` and `waits`, so both must outlive it.
  return LookupSession(std::move(client), services, waits);
}

IdResult<HttpReply> LookupSession::exchange(const net::HttpRequest& request) {
  IdResult<HttpReply> reply = send_identify_request(client_, request, user_agent_);
  if (!reply.ok()) return reply;
  // Transport failures have already returned and are not repeated. A 503 followed by 200 succeeds;
  // a 503 followed by 429 ends below as "HTTP 429 from server". The wait blocks the calling
  // thread.
  if (reply->status == 503 || reply->status == 429) {
    waits_->sleep_for(kBusyRetryWait);
    reply = send_identify_request(client_, request, user_agent_);
    if (!reply.ok()) return reply;
  }
  if (reply->status < 200 || reply->status > 299)
    return IdentifyError{IdentifyError::Kind::Api, fmt::format("HTTP {} from server", reply->status)};
  return reply;
}

IdResult<std::optional<LookupMatch>> LookupSession::lookup(std::string_view key, uint32_t duration,
                                                           std::string_view fingerprint) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = services_->acoustid_base + "/v2/lookup";
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = lookup_form(key, duration, fingerprint);
  IdResult<HttpReply> reply = exchange(request);
  // A status outside 2xx stops here, so an error message in such a reply's body is not read;
  // parse_lookup_response reports only those sent with a 2xx status.
  if (!reply.ok()) return reply.error();
  return parse_lookup_response(reply->body);
}

IdResult<RecordingInfo> LookupSession::recording(std::string_view mbid) {
  // The first recording request goes out at once. If the last exchange ended 300 ms ago, the next
  // waits 800 ms. The remainder is rounded up to whole milliseconds, since rounding down would
  // start the request slightly early.
  if (last_recording_) {
    const auto since = waits_->now() - *last_recording_;
    if (since < kRecordingSpacing)
      waits_->sleep_for(std::chrono::ceil<std::chrono::milliseconds>(kRecordingSpacing - since));
  }
  net::HttpRequest request;
  request.url = services_->musicbrainz_base + "/ws/2/recording/" + net::percent_encode(mbid) + "?inc=artists&fmt=json";
  IdResult<HttpReply> reply = exchange(request);
  // Taken before the error check, so failed exchanges also hold back the next request, and after
  // any busy retry, so the spacing counts from the last attempt.
  last_recording_ = waits_->now();
  if (!reply.ok()) return reply.error();
  return parse_recording(reply->body);
}

}  // namespace tunevane::app::identify
