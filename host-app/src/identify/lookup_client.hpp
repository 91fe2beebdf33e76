// Asks the AcoustID lookup service who performed a fingerprinted track, and reads the
// chosen recording from MusicBrainz: the two requests, their retry and spacing rules and
// the parsing of both answers into plain records. Every failure is an IdentifyError.
// Blocking; one session per identification pass, used only on that pass's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "net/http_client.hpp"

namespace tunevane::app::identify {

// The error of one track's identification.
struct IdentifyError {
  enum class Kind { Fingerprint, Parse, Api, Http, MissingKey };
  Kind kind = Kind::Parse;
  std::string detail;  // empty for MissingKey

  // "fingerprint error: {}", "parse error: {}", "API error: {}", "HTTP transport error: {}",
  // "AcoustID API key is not configured".
  std::string display() const;
};

// A value or the IdentifyError that kept it from being had.
template <typename T>
class [[nodiscard]] IdResult {
 public:
  IdResult(T value) : data_(std::in_place_index<0>, std::move(value)) {}                  // NOLINT
  IdResult(IdentifyError error) : data_(std::in_place_index<1>, std::move(error)) {}      // NOLINT
  bool ok() const { return data_.index() == 0; }
  T& value() { return std::get<0>(data_); }
  const T& value() const { return std::get<0>(data_); }
  T* operator->() { return &value(); }
  const IdentifyError& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, IdentifyError> data_;
};

// Where the two services are. Only the test harness names other places, with the
// certificate authorities that vouch for them.
struct IdentifyServices {
  std::string acoustid_base = "https://api.acoustid.org";
  std::string musicbrainz_base = "https://musicbrainz.org";
  std::string contact = "https://tunevane.org";
  std::filesystem::path ca_file;  // empty: the system's roots
};

// "Tunevane/<version> (<contact>)".
std::string identify_user_agent(const IdentifyServices& services);

// The waits of the exchanges: the retry after a busy answer and the spacing of the
// recording requests. Tests give a clock of their own that moves only when slept.
class IdentifyWaits {
 public:
  virtual ~IdentifyWaits() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
IdentifyWaits& steady_identify_waits();

inline constexpr std::chrono::milliseconds kBusyRetryWait{5000};
inline constexpr std::chrono::milliseconds kRecordingSpacing{1100};
inline constexpr std::chrono::seconds kIdentifyConnectTimeout{10};
inline constexpr std::chrono::seconds kIdentifyRequestTimeout{30};

// One completed exchange, whatever its status.
struct HttpReply {
  uint16_t status = 0;
  std::string body;
};

// The chosen result of an AcoustID answer.
struct LookupMatch {
  std::string acoustid_id;
  std::optional<std::string> recording_mbid;
  std::optional<std::string> title;   // as received, possibly empty
  std::optional<std::string> artist;  // the first recording's artists joined by ", "
  double score = 0;
};

// A MusicBrainz recording.
struct RecordingInfo {
  std::string title;   // never blank, not trimmed
  std::string artist;  // never blank, trimmed
  std::optional<int32_t> year;
};

// "client={}&duration={}&fingerprint={}&meta=recordings", the key percent-encoded over its
// UTF-8 bytes (a blank is "%20", never "+").
std::string lookup_form(std::string_view key, uint32_t duration, std::string_view fingerprint);

// The best result scored at least 0.5 that names a recording (the earlier of equal
// scores), or nothing.
IdResult<std::optional<LookupMatch>> parse_lookup_response(std::string_view body);
IdResult<RecordingInfo> parse_recording(std::string_view body);

// The first four bytes of a release date as a year: "2004-05-01" and "2004" give 2004,
// "20a4" and "200" nothing.
std::optional<int32_t> release_year(std::string_view date);

// Adds the User-Agent header and sends; a reply of any status is a reply, and only a
// failure to connect, send, wait or read is an IdentifyError::Http.
IdResult<HttpReply> send_identify_request(const net::HttpClient& client, net::HttpRequest request,
                                          const std::string& user_agent);

// One pass's way to both services: one client, and the instant the last recording
// exchange ended, so that recording requests start at least 1.1 s apart.
class LookupSession {
 public:
  // The client's own text when it cannot be built.
  static Result<LookupSession> create(const IdentifyServices& services, IdentifyWaits& waits);

  // The POST of the lookup form, under the retry rule, parsed.
  IdResult<std::optional<LookupMatch>> lookup(std::string_view key, uint32_t duration, std::string_view fingerprint);
  // The recording's GET, spaced and under the retry rule, parsed.
  IdResult<RecordingInfo> recording(std::string_view mbid);

 private:
  LookupSession(net::HttpClient client, const IdentifyServices& services, IdentifyWaits& waits)
      : client_(std::move(client)), services_(&services), waits_(&waits), user_agent_(identify_user_agent(services)) {}
  // A 503 or 429 is asked once more after 5 s; a final status outside 2xx is an API error.
  IdResult<HttpReply> exchange(const net::HttpRequest& request);

  net::HttpClient client_;
  const IdentifyServices* services_;
  IdentifyWaits* waits_;
  std::string user_agent_;
  std::optional<std::chrono::steady_clock::time_point> last_recording_;
};

}  // namespace tunevane::app::identify
