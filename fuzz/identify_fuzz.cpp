// The answers of the identification services, as AcoustID and MusicBrainz (or anyone on
// the way to them) send them: the first byte picks the reader, the rest is the body.
// Any crash or sanitizer report is a finding; so is a match scored under the threshold,
// a recording without a title or artist, a year read from other than the date's first
// four bytes, and a recording id that does not stay one segment of the next request.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "identify/lookup_client.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tunevane::app::identify;
using tunevane::fuzzing::finding;

bool one_segment(std::string_view encoded) {
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size() || !std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(encoded[i + 2])))
        return false;
      i += 2;
      continue;
    }
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (!unreserved) return false;
  }
  return true;
}

void lookup(std::string_view body) {
  auto found = parse_lookup_response(body);
  if (!found.ok() || !found.value()) return;
  const LookupMatch& match = *found.value();
  if (!(match.score >= 0.5) || !std::isfinite(match.score)) finding("a match scored under the threshold", body);
  if (match.recording_mbid && !one_segment(tunevane::net::percent_encode(*match.recording_mbid)))
    finding("a recording id leaves its path segment", body);
}

void recording(std::string_view body) {
  auto info = parse_recording(body);
  if (!info.ok()) return;
  if (tunevane::trim(info->title).empty()) finding("a recording without a title", body);
  if (info->artist.empty() || tunevane::trim(info->artist) != info->artist)
    finding("a recording without a trimmed artist", body);
}

void year(std::string_view date) {
  const std::optional<int32_t> y = release_year(date);
  if (!y) return;
  if (date.size() < 4) finding("a year from fewer than four bytes", date);
  // What the four bytes hold, read again on their own: a sign, then digits.
  std::string_view digits = date.substr(0, 4);
  if (digits.front() == '+') digits.remove_prefix(1);
  int32_t again = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), again);
  if (ec != std::errc() || end != digits.data() + digits.size() || again != *y) finding("a year the date does not hold", date);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: lookup(body); break;
    case 1: recording(body); break;
    default: year(body); break;
  }
  return 0;
}
