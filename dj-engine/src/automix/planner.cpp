/*
 * Orders a list of tracks into a set, works out the transition between neighbours and writes the
 * result as JSON. plan_candidates either keeps the given order, rotated to the wanted start, or
 * has Run fill the slots one after another without going back on a choice. Each later slot is
 * drawn from the unused tracks whose tempo, key, energy and artist spacing score close to the
 * best. Track energies and slot targets both go through mid_ranks, so they can be compared on one
 * scale from 0 to 1. The draws come from the seed, so equal input and seed repeat the order.
 */
#include "dj-engine/automix/planner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "dj-engine/analysis/key.hpp"
#include "dj-engine/automix/split_mix64.hpp"

namespace tunevane::dj {
namespace {

// ---- artist key ----

// Decodes one UTF-8 sequence at `i`; an ill-formed byte stands for itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xC3 starts two bytes, while a stray
  // continuation byte such as 0x97 fits no pattern and counts as one.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, so the loop below stays
  // inside `s`.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed when a continuation byte is wrong; the next call starts again
    // at the byte after it.
    if ((b & 0xC0) != 0x80) {
      len = 1;
      cp = b0;
      break;
    }
    // Six payload bits per byte: 0xC3 0x97 gives 3, then 3 * 64 + 0x17 = 0xD7.
    cp = (cp << 6) | (b & 0x3F);
  }
  // `len` is at least 1, so a caller's loop over the text ends.
  i += len;
  return cp;
}

// Splits by code point, so white space of several bytes separates too. Tokens keep their original
// bytes, and runs of white space give no empty tokens.
std::vector<std::string> split_at_white_space(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    if (is_white_space(cp)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value; clearing it makes it surely empty for the
      // next token.
      current.clear();
    } else {
      current.append(text.substr(start, i - start));
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Compares the whole token and minds case, so it relies on artist_key having lowered the text
// first. The escaped bytes are the multiplication sign in UTF-8.
bool is_separator_word(std::string_view t) {
  static constexpr std::string_view kWords[] = {"ft", "ft.", "feat", "feat.", "featuring", "vs", "vs.", "x",
                                                "\xC3\x97", "&"};
  return std::find(std::begin(kWords), std::end(kWords), t) != std::end(kWords);
}

// ---- scoring ----

// Each value's rank among the values, 0 for the least to 1 for the greatest, equal values
// sharing the middle of the ranks they span; 0.5 for each when there are fewer than two.
std::vector<float> mid_ranks(std::span<const float> values) {
  std::vector<float> out(values.size(), 0.5f);
  // A single value would make `last` zero and divide by it below.
  if (values.size() < 2) return out;
  std::vector<float> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const float last = static_cast<float>(values.size() - 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The range spans all values equal to this one. Of 10, 20, 20, 40, each 20 spans ranks 1 to 2
    // and gets 1.5 / 3 = 0.5.
    const auto [below, above] = std::equal_range(sorted.begin(), sorted.end(), values[i]);
    const auto lo = static_cast<float>(below - sorted.begin());
    const auto hi = static_cast<float>(above - sorted.begin() - 1);
    out[i] = (lo + hi) * 0.5f / last;
  }
  return out;
}

// Artists are numbered from 0 in order of first appearance. `of_candidate` runs parallel to the
// candidates and is empty where there is no artist key; the other vectors are indexed by artist
// number. `total` stays fixed while Run::place counts `remaining` down.
struct ArtistGroups {
  std::vector<std::optional<std::size_t>> of_candidate;
  std::vector<unsigned> total;
  std::vector<unsigned> remaining;
  std::vector<std::optional<std::size_t>> last_position;
};

ArtistGroups group_artists(std::span<const AutomixCandidate> candidates) {
  ArtistGroups g;
  std::map<std::string, std::size_t> numbers;
  for (const AutomixCandidate& c : candidates) {
    std::optional<std::string> key = artist_key(c.artist);
    if (!key) {
      g.of_candidate.emplace_back();
      continue;
    }
    // An artist seen before keeps its number, since emplace leaves an existing entry alone. A new
    // one takes the next number, and its counter is pushed at once so that size and numbering stay
    // in step.
    auto [it, added] = numbers.emplace(std::move(*key), g.total.size());
    if (added) g.total.push_back(0);
    ++g.total[it->second];
    g.of_candidate.emplace_back(it->second);
  }
  g.remaining = g.total;
  g.last_position.assign(g.total.size(), std::nullopt);
  return g;
}

// Keeps the pool's candidates of least cost: a dominant artist (one that would
// otherwise be left to crowd the end of the set) costs the others, and a repeat of the
// previous artist costs one more.
void keep_least_cost(std::vector<std::size_t>& pool, const ArtistGroups& g, const std::vector<unsigned>& counts,
                     std::size_t slots, std::optional<std::size_t> prev_group) {
  std::vector<std::size_t> dominant;
  // An artist well under half of the slots can cost nothing, so it is left out; one that only just
  // passes this test may still cost 0.
  for (std::size_t k = 0; k < counts.size(); ++k)
    if (2 * static_cast<std::uint64_t>(counts[k]) + 2 >= slots) dominant.push_back(k);
  if (dominant.empty() && !prev_group) return;
  std::vector<std::int64_t> cost(pool.size(), 0);
  for (std::size_t p = 0; p < pool.size(); ++p) {
    const std::optional<std::size_t> group = g.of_candidate[pool[p]];
    for (std::size_t k : dominant) {
      // With 5 slots left and 3 tracks by one artist, choosing that artist costs 6 - 1 - 5 = 0 and
      // choosing another costs 6 - 5 = 1: the artist has to go now to keep its tracks apart. A
      // candidate without an artist counts as another.
      const std::int64_t own = group == k ? 1 : 0;
      cost[p] += std::max<std::int64_t>(0, 2 * static_cast<std::int64_t>(counts[k]) - own -
                                               static_cast<std::int64_t>(slots));
    }
    if (prev_group && group == prev_group) cost[p] += 1;
  }
  // The pool must not be empty, or this would dereference the end. Something is then always kept,
  // in the pool's order.
  const std::int64_t least = *std::min_element(cost.begin(), cost.end());
  std::vector<std::size_t> kept;
  for (std::size_t p = 0; p < pool.size(); ++p)
    if (cost[p] == least) kept.push_back(pool[p]);
  pool = std::move(kept);
}

float tempo_score(const AutomixCandidate& prev, const AutomixCandidate& c) {
  if (!prev.bpm || !c.bpm || !(*prev.bpm > 0) || !(*c.bpm > 0)) return 0;
  const double ratio = std::fabs(static_cast<double>(*prev.bpm) / static_cast<double>(*c.bpm) - 1.0);
  const double limit = static_cast<double>(0.06f);
  if (!(ratio < limit)) return 0;
  return static_cast<float>(1.0 - ratio / limit) * 0.5f;
}

// State of one planning run. place_first must run before place_rest, and `used`, `order` and
// `groups` change together in place(). `candidates` is a view, so the caller's vector has to
// outlive the run. The struct is filled by position, so reordering its fields means changing
// plan_candidates too.
struct Run {
  std::span<const AutomixCandidate> candidates;
  PlanMode mode;
  std::vector<float> energy;  // on the playlist's own scale, see energy_positions
  std::vector<float> target;  // per slot, on the same scale, see slot_energy_targets
  ArtistGroups groups;
  std::vector<bool> used;
  std::vector<std::size_t> order;
  SplitMix64 rng;

  void place(std::size_t index, std::size_t slot) {
    used[index] = true;
    order.push_back(index);
    if (const auto g = groups.of_candidate[index]) {
      --groups.remaining[*g];
      groups.last_position[*g] = slot;
    }
  }

  // A matching start track is placed without a draw; of several with the same path the first is
  // taken. A path that matches nothing falls through to the draw, which needs at least one
  // candidate.
  void place_first(const std::optional<std::string>& start_with) {
    const std::size_t n = candidates.size();
    if (start_with) {
      for (std::size_t i = 0; i < n; ++i)
        if (candidates[i].filepath == *start_with) return place(i, 0);
    }
    std::vector<std::size_t> pool(n);
    for (std::size_t i = 0; i < n; ++i) pool[i] = i;
    // Nothing is placed yet, so the full counts are weighed against all `n` slots.
    if (mode == PlanMode::spread_artists) keep_least_cost(pool, groups, groups.total, n, std::nullopt);
    // The stable sort leaves equally distant candidates in input order, which keeps the result
    // repeatable.
    std::stable_sort(pool.begin(), pool.end(), [&](std::size_t a, std::size_t b) {
      return std::fabs(energy[a] - target[0]) < std::fabs(energy[b] - target[0]);
    });
    const std::uint64_t z = rng.next();
    // Draws among the three candidates nearest to the opening energy, or fewer in a small pool.
    place(pool[z % std::min<std::size_t>(pool.size(), 3)], 0);
  }

  // Tempo gives up to 0.5, key up to 0.3 and energy up to 0.2, so 1 is a perfect fit before the
  // artist penalty.
  float score(std::size_t prev, std::size_t c, std::size_t slot, float target) const {
    const std::size_t n = candidates.size();
    const float tempo = tempo_score(candidates[prev], candidates[c]);
    const float key = key_compatibility(planning_key(candidates[prev]), planning_key(candidates[c]));
    float penalty = 0;
    if (const auto g = groups.of_candidate[c]; g && groups.total[*g] >= 2 && groups.last_position[*g]) {
      // The last position is an earlier slot than this one, so the unsigned subtraction cannot
      // wrap.
      const float gap = static_cast<float>(slot - *groups.last_position[*g]);
      const float ideal = static_cast<float>(n) / static_cast<float>(groups.total[*g]);
      const float weight = mode == PlanMode::spread_artists ? 0.6f : 0.3f;
      // The penalty grows as the artist returns sooner than an even spread. With 4 of 20 tracks
      // the ideal gap is 5; a gap of 2 costs 3 * 0.6 / 5 = 0.36 when spreading artists and 0.18
      // otherwise.
      if (ideal > gap) penalty = (ideal - gap) * weight / ideal;
    }
    return ((tempo + key) + (1.0f - std::fabs(energy[c] - target)) * 0.2f) - penalty;
  }

  // A weighted draw among the candidates that score within 0.1 of the best.
  std::size_t choose(const std::vector<std::size_t>& pool, const std::vector<float>& scores) {
    float best = -std::numeric_limits<float>::infinity();
    for (float s : scores)
      if (!std::isnan(s) && s > best) best = s;
    const float threshold = best - 0.1f;
    std::vector<std::pair<std::size_t, float>> near;
    float total = 0;
    for (std::size_t p = 0; p < pool.size(); ++p) {
      if (scores[p] >= threshold) {
        // The added 0.01 gives a candidate right at the threshold a chance too. Scores of 0.80 and
        // 0.75 weigh 0.11 and 0.06, so the better one is drawn about 65 times in 100.
        const float weight = scores[p] - threshold + 0.01f;
        near.emplace_back(pool[p], weight);
        total += weight;
      }
    }
    // This happens when every score is NaN, as NaN fails the comparison with the threshold. The
    // generator is still called once, as on the other path.
    if (near.empty()) {
      rng.skip();
      return pool.front();
    }
    const std::uint64_t z = rng.next();
    // The top 24 bits fit a float exactly, so `u` stays below 1 without rounding up.
    const float u = static_cast<float>(z >> 40) * 0x1p-24f;
    float x = u * total;
    // Walks the weights laid end to end. With 0.11 and 0.06, `u` = 0.75 gives x = 0.1275, which
    // passes the first and leaves 0.0175 inside the second.
    for (const auto& [index, weight] : near) {
      if (weight > x) return index;
      x -= weight;
    }
    // Rounding in the subtractions can carry `x` past the last weight.
    return near.back().first;
  }

  // Needs one track placed already, since each slot is judged against the one before it.
  void place_rest() {
    const std::size_t n = candidates.size();
    for (std::size_t s = 1; s < n; ++s) {
      const std::size_t prev = order.back();
      // Built in index order and never empty, as n - s candidates are still unused.
      std::vector<std::size_t> pool;
      for (std::size_t i = 0; i < n; ++i)
        if (!used[i]) pool.push_back(i);
      if (mode == PlanMode::spread_artists)
        keep_least_cost(pool, groups, groups.remaining, n - s, groups.of_candidate[prev]);
      std::vector<float> scores(pool.size());
      for (std::size_t k = 0; k < pool.size(); ++k) scores[k] = score(prev, pool[k], s, target[s]);
      place(choose(pool, scores), s);
    }
  }
};

// `write` for a value, null for none.
template <typename T, typename Write>
void write_optional(JsonWriter& w, const std::optional<T>& v, Write write) {
  if (v) {
    write(w, *v);
  } else {
    w.null_value();
  }
}

void write_optional_text(JsonWriter& w, const std::optional<std::string>& v) {
  write_optional(w, v, [](JsonWriter& out, const std::string& text) { out.string_value(text); });
}

}  // namespace

// Averages the middle half of the level bytes and scales it to 0 to 1, so intro and outro have
// little say: of 8 values, numbers 2 to 5 count. No values give the neutral 0.5.
float track_energy(std::span<const std::uint8_t> rms) {
  const std::size_t n = rms.size();
  if (n == 0) return 0.5f;
  std::size_t lo = n / 4;
  std::size_t hi = 3 * n / 4;
  // A single value leaves the middle half empty, so the whole range is used instead of dividing by
  // zero.
  if (!(lo < hi)) {
    lo = 0;
    hi = n;
  }
  double sum = 0;
  for (std::size_t i = lo; i < hi; ++i) sum += static_cast<double>(rms[i]);
  const float mean = static_cast<float>(sum / static_cast<double>(hi - lo));
  return mean / 255.0f;
}

// Ranks only the tracks that have level data; the others sit at 0.5 and do not shift the ranks.
std::vector<float> energy_positions(std::span<const AutomixCandidate> candidates) {
  std::vector<float> known;
  for (const AutomixCandidate& c : candidates)
    if (!c.rms.empty()) known.push_back(track_energy(c.rms));
  const std::vector<float> ranked = mid_ranks(known);
  std::vector<float> out(candidates.size(), 0.5f);
  // `k` moves only on tracks with level data, the same test that filled `known`, so the two stay
  // aligned.
  for (std::size_t i = 0, k = 0; i < candidates.size(); ++i)
    if (!candidates[i].rms.empty()) out[i] = ranked[k++];
  return out;
}

std::vector<float> slot_energy_targets(std::size_t slots) {
  std::vector<float> curve(slots);
  for (std::size_t s = 1; s < slots; ++s)
    curve[s] = energy_target(std::min(1.0f, static_cast<float>(s) / static_cast<float>(slots - 1)));
  // Slot 0 is set apart from the loop, so a single slot never divides by `slots - 1`.
  if (slots > 0) curve[0] = energy_target(0.0f);
  return mid_ranks(curve);
}

// Reduces an artist text to its lead artist: the lowered words before the first separator word or
// comma, joined by single spaces. Brackets turn into spaces, so "Alpha Beta (feat. Gamma)" gives
// "alpha beta".
std::optional<std::string> artist_key(std::string_view artist) {
  std::string text = to_lower(artist);
  for (char& ch : text)
    if (ch == '(' || ch == ')' || ch == '[' || ch == ']') ch = ' ';
  const std::vector<std::string> tokens = split_at_white_space(text);
  if (tokens.empty()) return std::nullopt;

  std::vector<std::string_view> taken;
  const std::string_view first = tokens[0];
  if (first == ",") return std::nullopt;
  bool stop = false;
  if (first.size() > 1 && first.back() == ',') {
    taken.push_back(first.substr(0, first.size() - 1));
    stop = true;
  } else {
    // The first token is taken even if it is a separator word, so an artist called "X" still has a
    // key.
    taken.push_back(first);
  }
  for (std::size_t i = 1; i < tokens.size() && !stop; ++i) {
    const std::string_view t = tokens[i];
    const bool last = i + 1 == tokens.size();
    // A separator word at the very end belongs to the name: "alpha x" stays whole, "alpha x beta"
    // gives "alpha".
    if (is_separator_word(t) && !last) break;
    if (t == ",") {
      if (!last) break;
      continue;
    }
    if (t.size() > 1 && t.back() == ',') {
      taken.push_back(t.substr(0, t.size() - 1));
      break;
    }
    taken.push_back(t);
  }
  std::string key;
  for (std::string_view t : taken) {
    if (!key.empty()) key += ' ';
    key += t;
  }
  if (key.empty()) return std::nullopt;
  return key;
}

// Accepts 1 to 12 and a letter A or B in either case, so "8a" and "08A" both give 8 and 'A'. The
// length limit also counts a leading plus, which rules out "+12A".
std::optional<CamelotKey> parse_camelot(std::string_view text) {
  const std::string_view t = trim_view(text);
  if (t.size() < 2 || t.size() > 3) return std::nullopt;
  char letter = t.back();
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter != 'A' && letter != 'B') return std::nullopt;
  std::string_view digits = t.substr(0, t.size() - 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value < 1 || value > 12) return std::nullopt;
  return CamelotKey{static_cast<std::uint8_t>(value), letter};
}

// A key with a confidence below the threshold, or NaN, is treated as unknown. A key without a
// confidence is used as it is.
std::optional<std::string> planning_key(const AutomixCandidate& c) {
  if (c.key_confidence && !(*c.key_confidence >= kTrustedKeyConfidence)) return std::nullopt;
  return c.key_camelot;
}

// An unknown or unreadable key gives 0.12, better than a clash at 0 but worse than a match.
float key_compatibility(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return 0.12f;
  const auto ka = parse_camelot(*a);
  const auto kb = parse_camelot(*b);
  if (!ka || !kb) return 0.12f;
  if (ka->number == kb->number) return ka->letter == kb->letter ? 0.3f : 0.24f;
  // The numbers lie on a circle of 12, and % keeps the sign in C++, hence the added 12: from 1 to
  // 12 the difference -11 becomes 1, a neighbour.
  const int step = ((ka->number - kb->number) % 12 + 12) % 12;
  if (ka->letter == kb->letter && (step == 1 || step == 11)) return 0.24f;
  return 0.0f;
}

// Straight lines between the points: 0.175 is halfway up the first and gives 0.6. Beyond 1, or for
// NaN, the result is the closing 0.25.
float energy_target(float p) {
  struct Point { float x, y; };
  static constexpr Point kCurve[] = {{0.0f, 0.35f}, {0.35f, 0.85f}, {0.7f, 0.85f}, {1.0f, 0.25f}};
  for (std::size_t k = 1; k < std::size(kCurve); ++k) {
    if (p <= kCurve[k].x) {
      const Point a = kCurve[k - 1], b = kCurve[k];
      return (p - a.x) / (b.x - a.x) * (b.y - a.y) + a.y;
    }
  }
  return 0.25f;
}

// Filled by position, so the order must match PlanTrack's fields. The energy is the absolute one,
// not the rank used for planning, and the key is given even if planning_key would reject it.
PlanTrack plan_track_from_candidate(const AutomixCandidate& c) {
  return PlanTrack{c.filepath, c.title,       c.artist,      c.duration_secs,
                   c.bpm,      c.key_camelot, c.grid_usable, track_energy(c.rms)};
}

// `order` holds indices into `candidates`. One transition comes out per neighbouring pair, so none
// for fewer than two tracks.
std::vector<PlannedTransition> plan_transitions(std::span<const AutomixCandidate> candidates,
                                                std::span<const std::size_t> order) {
  std::vector<PlannedTransition> out;
  for (std::size_t i = 1; i < order.size(); ++i) {
    const AutomixCandidate& from = candidates[order[i - 1]];
    const AutomixCandidate& to = candidates[order[i]];
    const PairTransition t = plan_transition(from, to);
    out.push_back(PlannedTransition{from.filepath, to.filepath, t.start_at_secs, t.duration_secs, t.duration_beats,
                                    t.kind, t.eq_bass_swap});
  }
  return out;
}

PlanOutcome plan_candidates(std::span<const AutomixCandidate> input, std::vector<std::string> skipped,
                            const std::optional<std::string>& start_with, std::uint64_t seed, PlanMode mode) {
  std::vector<AutomixCandidate> candidates(input.begin(), input.end());
  std::vector<std::size_t> order;
  if (mode == PlanMode::keep_order) {
    if (start_with) {
      const auto it = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const AutomixCandidate& c) { return c.filepath == *start_with; });
      // Tracks before the start move to the end: a b c d started at c becomes c d a b. An unknown
      // path leaves the order alone.
      std::rotate(candidates.begin(), it == candidates.end() ? candidates.begin() : it, candidates.end());
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) order.push_back(i);
  } else if (!candidates.empty()) {
    Run run{candidates,
            mode,
            energy_positions(candidates),
            slot_energy_targets(candidates.size()),
            group_artists(candidates),
            std::vector<bool>(candidates.size(), false),
            {},
            SplitMix64(seed)};
    run.place_first(start_with);
    run.place_rest();
    order = std::move(run.order);
  }

  PlanOutcome out;
  // The indices refer to the local copy, which may have been rotated, and not to `input`.
  out.plan.transitions = plan_transitions(candidates, order);
  for (std::size_t i : order) {
    out.plan.tracks.push_back(plan_track_from_candidate(candidates[i]));
    out.order.push_back(candidates[i]);
  }
  out.plan.skipped = std::move(skipped);
  if (mode != PlanMode::keep_order) out.plan.seed = seed_text(seed);
  return out;
}

void write_plan_track_json(JsonWriter& w, const PlanTrack& t) {
  w.begin_object();
  w.key("filepath").string_value(t.filepath).key("title").string_value(t.title);
  w.key("artist").string_value(t.artist).key("duration_secs").double_value(t.duration_secs);
  w.key("bpm");
  write_optional(w, t.bpm, [](JsonWriter& out, auto bpm) { out.float_value(bpm); });
  w.key("key_camelot");
  write_optional_text(w, t.key_camelot);
  w.key("grid_usable").bool_value(t.grid_usable).key("energy").float_value(t.energy);
  w.end_object();
}

void write_planned_transition_json(JsonWriter& w, const PlannedTransition& t) {
  w.begin_object();
  w.key("from_filepath").string_value(t.from_filepath).key("to_filepath").string_value(t.to_filepath);
  w.key("start_at_secs").double_value(t.start_at_secs).key("duration_secs").double_value(t.duration_secs);
  w.key("duration_beats");
  write_optional(w, t.duration_beats, [](JsonWriter& out, auto beats) { out.uint_value(beats); });
  w.key("transition").string_value(transition_kind_name(t.transition)).key("eq_bass_swap").bool_value(t.eq_bass_swap);
  w.end_object();
}

std::string automix_plan_json(const AutomixPlan& plan) {
  JsonWriter w(256 + 256 * plan.tracks.size());
  w.begin_object().key("tracks").begin_array();
  for (const PlanTrack& t : plan.tracks) write_plan_track_json(w, t);
  w.end_array().key("transitions").begin_array();
  for (const PlannedTransition& t : plan.transitions) write_planned_transition_json(w, t);
  w.end_array().key("skipped").begin_array();
  for (const std::string& s : plan.skipped) w.string_value(s);
  // As text, the seed keeps all 64 bits even in readers that hold JSON numbers as doubles.
  w.end_array().key("seed").string_value(plan.seed).key("skipped_reasons").begin_array();
  // Writes one reason per skipped entry, empty where none was given, so the two arrays pair up by
  // index.
  for (std::size_t i = 0; i < plan.skipped.size(); ++i)
    w.string_value(i < plan.skipped_reasons.size() ? plan.skipped_reasons[i] : std::string());
  w.end_array().end_object();
  return w.take();
}

}  // namespace tunevane::dj
