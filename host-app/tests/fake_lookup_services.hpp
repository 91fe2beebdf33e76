// Stand-ins for the AcoustID lookup service and the MusicBrainz web service: two of the
// scriptable TLS servers of the stem tests on 127.0.0.1, each with its own certificate,
// trusted through one bundle file. The answers are written from the members the
// identification reads; the clock of the waits moves only when slept or told to.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/temp_dir.hpp"
#include "fake_stem_service.hpp"
#include "identify/lookup_client.hpp"

namespace tunevane::app::testing {

class FakeLookupServices {
 public:
  FakeLookupServices() {
    std::ofstream bundle(bundle_, std::ios::binary);
    for (const auto* fake : {&acoustid, &musicbrainz}) {
      std::ifstream cert(fake->ca_file(), std::ios::binary);
      bundle << cert.rdbuf() << "\n";
    }
  }

  identify::IdentifyServices services() const {
    identify::IdentifyServices s;
    s.acoustid_base = acoustid.base();
    s.musicbrainz_base = musicbrainz.base();
    s.contact = "https://tunevane.test/contact";
    s.ca_file = bundle_;
    return s;
  }
  const std::filesystem::path& ca_bundle() const { return bundle_; }

  void lookup_answers(const std::vector<nlohmann::json>& answers) { acoustid.script({{"POST /v2/lookup", answers}}); }
  void recording_answers(const std::string& encoded_id, const std::vector<nlohmann::json>& answers) {
    musicbrainz.script({{"GET /ws/2/recording/" + encoded_id, answers}});
  }

  FakeStemService acoustid;
  FakeStemService musicbrainz;

 private:
  TempDir dir_{"fake-lookups"};
  std::filesystem::path bundle_ = dir_.path() / "cas.pem";
};

// One AcoustID result: its id and score and, unless `recordings` is given empty, one
// recording with an id, a title and artists.
inline nlohmann::json acoustid_result(const std::string& id, nlohmann::json score,
                                      nlohmann::json recordings = nullptr) {
  if (recordings.is_null()) {
    recordings = nlohmann::json::array({{{"id", "mbid-" + id},
                                         {"title", "Title " + id},
                                         {"artists", nlohmann::json::array({{{"id", "artist-1"}, {"name", "Artist " + id}}})}}});
  }
  return {{"id", id}, {"score", score}, {"recordings", recordings}};
}

inline nlohmann::json acoustid_ok(nlohmann::json results) { return {{"status", "ok"}, {"results", results}}; }

// A MusicBrainz recording with the artist credit as (name, join phrase) pairs.
inline nlohmann::json mb_recording(const std::string& title,
                                   const std::vector<std::pair<std::string, std::string>>& credit,
                                   const std::string& first_release_date) {
  nlohmann::json artists = nlohmann::json::array();
  for (const auto& [name, join] : credit)
    artists.push_back({{"name", name}, {"joinphrase", join}, {"artist", {{"id", "a-" + name}, {"name", name}}}});
  return {{"id", "rec"}, {"title", title}, {"artist-credit", artists}, {"first-release-date", first_release_date}};
}

// A clock that stands still unless slept or moved; every sleep is kept.
class FakeWaits final : public identify::IdentifyWaits {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override {
    slept.push_back(duration);
    now_ += duration;
  }
  void advance(std::chrono::milliseconds duration) { now_ += duration; }

  std::vector<std::chrono::milliseconds> slept;

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

}  // namespace tunevane::app::testing
