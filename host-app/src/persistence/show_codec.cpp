// The live show record and the small records it keeps beside the line: the performed
// log, the duplicate policy, tip handles, phone presence and bans.
#include <functional>

#include "persistence/codec_detail.hpp"

namespace tunevane::app::persistence {
namespace {

using namespace rotation;

// Maps the live show and its small records to and from JSON. The LineShow functions at the end are
// the entry: they hand each member to the overload for its type, and an error in one stops the
// whole read. The line is not filled in field by field but rebuilt from a snapshot. Record fields
// are matched by their position in kFields, so table and switch must change together, and the
// writers spell the same keys again. Values are taken as stored; accept_session_state adjusts them
// for a restored show.
constexpr Absent R = Absent::Refuse;
constexpr Absent D = Absent::Default;

constexpr std::string_view kPolicyExpecting = "internally tagged enum DuplicatePolicy";
constexpr std::string_view kCooldownExpecting = "struct variant DuplicatePolicy::Cooldown";

// Turns a mode name into a policy. The minutes come through a callback because an object and an
// array keep them in different places. It is called for cooldown alone, so with off or session_ban
// the minutes are not looked at.
Status policy_named(const JsonNode& mode, DuplicatePolicy& out, const std::function<Status(uint32_t&)>& minutes) {
  if (!mode.is_string()) return invalid_type(mode, "the mode name, a string");
  if (mode.text == "off") {
    out = DuplicatePolicy::off();
  } else if (mode.text == "session_ban") {
    out = DuplicatePolicy::session_ban();
  } else if (mode.text == "cooldown") {
    uint32_t m = 0;
    // Read before out is assigned, so a missing or bad number returns its error and leaves the old
    // policy in out. With 30 stored, m becomes 30 and the result is cooldown(30).
    TRY(minutes(m));
    out = DuplicatePolicy::cooldown(m);
  } else {
    return unknown_variant(mode.text, {"off", "session_ban", "cooldown"}, mode.begin);
  }
  return ok_status();
}

}  // namespace

// ---- Performed songs ----

Status read_value(const JsonNode& node, PerformedSong& out) {
  // Applause may be missing, the other three may not: one entry that does not say what was sung,
  // by whom and when fails the whole log.
  static constexpr std::array<FieldRule, 4> kFields{
      {{"song_id", R, R}, {"singer_ids", R, R}, {"performed_at", R, R}, {"applause", D, D}}};
  return read_record(node, "struct PerformedSong", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.song_id);
      case 1: return read_value(v, out.singer_ids);
      case 2: return read_value(v, out.performed_at);
      default: return read_value(v, out.applause);
    }
  });
}

void write_value(JsonWriter& w, const PerformedSong& v) {
  w.begin_object();
  w.key("song_id");
  write_value(w, v.song_id);
  w.key("singer_ids");
  write_value(w, v.singer_ids);
  w.key("performed_at");
  write_value(w, v.performed_at);
  w.key("applause").uint_value(v.applause);
  w.end_object();
}

Status read_value(const JsonNode& node, PerformedSongLog& out) {
  static constexpr std::array<FieldRule, 1> kFields{{{"entries", R, R}}};
  return read_record(node, "struct PerformedSongLog", kFields,
                     [&](size_t, const JsonNode& v) { return read_value(v, out.entries); });
}

void write_value(JsonWriter& w, const PerformedSongLog& v) {
  w.begin_object().key("entries");
  write_value(w, v.entries);
  w.end_object();
}

// ---- The duplicate policy ----

// Read in two steps: first the mode, wherever it stands among the keys, then the rest
// of the record as the chosen mode's body, in which every other key is ignored.
Status read_value(const JsonNode& node, DuplicatePolicy& out) {
  if (node.is_object()) {
    const JsonNode::Member* mode = nullptr;
    // The loop goes on after a match so that a repeated key is caught:
    // {"mode":"off","mode":"cooldown"} is refused at the second mode instead of being decided by
    // the order of the two.
    for (const JsonNode::Member& m : node.members) {
      if (m.key != "mode") continue;
      if (mode) return duplicate_field("mode", m.key_pos);
      mode = &m;
    }
    if (!mode) return missing_field("mode", node.end);
    // For cooldown the callback goes over the same node again with minutes as its only listed
    // field, so {"minutes":30,"mode":"cooldown"} reads the same as the other order.
    return policy_named(mode->value, out, [&](uint32_t& minutes) {
      static constexpr std::array<FieldRule, 1> kFields{{{"minutes", R, R}}};
      return read_record(node, kCooldownExpecting, kFields,
                         [&](size_t, const JsonNode& v) { return read_value(v, minutes); });
    });
  }
  if (node.is_array()) {
    if (node.items.empty()) return missing_field("mode", node.end);
    return policy_named(node.items.front(), out, [&](uint32_t& minutes) -> Status {
      // The length is counted without the mode, as the error text speaks of the cooldown body:
      // ["cooldown"] gives 0 and ["cooldown", 30, 5] gives 2, both refused, while ["cooldown", 30]
      // gives 1 and is read as 30 minutes.
      const size_t body = node.items.size() - 1;
      if (body != 1) return invalid_length(body, with_elements(kCooldownExpecting, 1), node.end);
      return read_value(node.items[1], minutes);
    });
  }
  return invalid_type(node, kPolicyExpecting);
}

// Puts out the object form only, with mode first; the array form is accepted on reading but not
// written. Minutes appear for cooldown alone, the one mode whose reader asks for them.
void write_value(JsonWriter& w, const DuplicatePolicy& v) {
  w.begin_object().key("mode");
  if (std::holds_alternative<DuplicatePolicy::Off>(v.mode)) {
    w.string_value("off");
  } else if (std::holds_alternative<DuplicatePolicy::SessionBan>(v.mode)) {
    w.string_value("session_ban");
  } else {
    w.string_value("cooldown");
    // Reached for whatever is neither Off nor SessionBan. A new kind of mode would make std::get
    // throw here, so it needs its own branch above.
    w.key("minutes").uint_value(std::get<DuplicatePolicy::Cooldown>(v.mode).minutes);
  }
  w.end_object();
}

// ---- Tips, presence and bans ----

Status read_value(const JsonNode& node, TipConfig& out) {
  static constexpr std::array<FieldRule, 5> kFields{{{"venmo", D, D},
                                                     {"paypal", D, D},
                                                     {"cashapp", D, D},
                                                     {"custom_url", D, D},
                                                     {"custom_label", D, D}}};
  return read_record(node, "struct TipConfig", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.venmo);
      case 1: return read_value(v, out.paypal);
      case 2: return read_value(v, out.cashapp);
      case 3: return read_value(v, out.custom_url);
      default: return read_value(v, out.custom_label);
    }
  });
}

void write_value(JsonWriter& w, const TipConfig& v) {
  w.begin_object();
  w.key("venmo").string_value(v.venmo);
  w.key("paypal").string_value(v.paypal);
  w.key("cashapp").string_value(v.cashapp);
  w.key("custom_url").string_value(v.custom_url);
  w.key("custom_label").string_value(v.custom_label);
  w.end_object();
}

Status read_value(const JsonNode& node, PresenceRecord& out) {
  // All three are required: a record without alerted is refused, not taken as one that has raised
  // no alert.
  static constexpr std::array<FieldRule, 3> kFields{{{"state", R, R}, {"since", R, R}, {"alerted", R, R}}};
  return read_record(node, "struct PresenceRecord", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.state);
      case 1: return read_value(v, out.since);
      default: return read_value(v, out.alerted);
    }
  });
}

void write_value(JsonWriter& w, const PresenceRecord& v) {
  w.begin_object();
  w.key("state").string_value(v.state);
  w.key("since");
  write_value(w, v.since);
  w.key("alerted").bool_value(v.alerted);
  w.end_object();
}

Status read_value(const JsonNode& node, BannedSingerView& out) {
  // A ban needs a name, while either id may be missing, so a singer known by name alone can be
  // read. The writer still puts out both id keys each time.
  static constexpr std::array<FieldRule, 3> kFields{{{"name", R, R}, {"device_id", D, D}, {"account_id", D, D}}};
  return read_record(node, "struct BannedSingerView", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.name);
      case 1: return read_value(v, out.device_id);
      default: return read_value(v, out.account_id);
    }
  });
}

void write_value(JsonWriter& w, const BannedSingerView& v) {
  w.begin_object();
  w.key("name").string_value(v.name);
  w.key("device_id");
  write_value(w, v.device_id);
  w.key("account_id");
  write_value(w, v.account_id);
  w.end_object();
}

// ---- The live show ----

Status read_value(const JsonNode& node, LineShow& out) {
  // The index of an entry is its case number below: on_deck_message is the eleventh entry and so
  // case 10. Inserting an entry in the middle shifts the cases after it, and blocked_songs, as the
  // last, is the default. Only the first three are required.
  static constexpr std::array<FieldRule, 19> kFields{{{"line", R, R},
                                                      {"performed_log", R, R},
                                                      {"duplicate_policy", R, R},
                                                      {"pause_deadlines", D, D},
                                                      {"pause_expired", D, D},
                                                      {"current_applause", D, D},
                                                      {"show_applause", D, D},
                                                      {"account_ids", D, D},
                                                      {"pending_account_links", D, D},
                                                      {"hidden_avatar_accounts", D, D},
                                                      {"on_deck_message", D, D},
                                                      {"singer_theme", D, D},
                                                      {"tip_config", D, D},
                                                      {"kj_name", D, D},
                                                      {"max_singers", D, D},
                                                      {"presence", D, D},
                                                      {"banned_singers", D, D},
                                                      {"device_ids_by_name", D, D},
                                                      {"blocked_songs", D, D}}};
  return read_record(node, "struct LineShow", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: {
        // The snapshot is read in full before the line is replaced, so a bad field leaves out.line
        // as it was. No Status is taken from from_snapshot, so a failure in it can reach the
        // caller only as an exception, which decode_session turns into an error.
        LineSnapshot snapshot;
        TRY(read_value(v, snapshot));
        out.line = Line::from_snapshot(std::move(snapshot));
        return ok_status();
      }
      case 1: return read_value(v, out.performed_log);
      case 2: return read_value(v, out.duplicate_policy);
      case 3: return read_value(v, out.pause_deadlines);
      case 4: return read_value(v, out.pause_expired);
      case 5: return read_value(v, out.current_applause);
      case 6: return read_value(v, out.show_applause);
      case 7: return read_value(v, out.account_ids);
      case 8: return read_value(v, out.pending_account_links);
      case 9: return read_value(v, out.hidden_avatar_accounts);
      case 10: return read_value(v, out.on_deck_message);
      case 11: return read_value(v, out.singer_theme);
      case 12: return read_value(v, out.tip_config);
      case 13: return read_value(v, out.kj_name);
      case 14: return read_value(v, out.max_singers);
      case 15: return read_value(v, out.presence);
      case 16: return read_value(v, out.banned_singers);
      case 17: return read_value(v, out.device_ids_by_name);
      // The blocked songs belong to the active gig, which is stored beside the show and not in it;
      // accept_session_state drops them when the file had no active_gig key.
      default: return read_value(v, out.blocked_songs);
    }
  });
}

// The set of always-hidden avatars belongs to every show and is never stored.
void write_value(JsonWriter& w, const LineShow& v) {
  // The sixteen keys the reader can do without are written too, whatever they hold, so a saved
  // show comes back with its own values and not with defaults.
  w.begin_object();
  w.key("line");
  // Has to give the shape of a LineSnapshot, since that is what the reader takes under this key.
  write_value(w, v.line);
  w.key("performed_log");
  write_value(w, v.performed_log);
  w.key("duplicate_policy");
  write_value(w, v.duplicate_policy);
  w.key("pause_deadlines");
  write_value(w, v.pause_deadlines);
  w.key("pause_expired");
  write_value(w, v.pause_expired);
  w.key("current_applause").uint_value(v.current_applause);
  w.key("show_applause").bool_value(v.show_applause);
  w.key("account_ids");
  write_value(w, v.account_ids);
  w.key("pending_account_links");
  write_value(w, v.pending_account_links);
  w.key("hidden_avatar_accounts");
  write_value(w, v.hidden_avatar_accounts);
  w.key("on_deck_message").string_value(v.on_deck_message);
  w.key("singer_theme").string_value(v.singer_theme);
  w.key("tip_config");
  write_value(w, v.tip_config);
  w.key("kj_name").string_value(v.kj_name);
  w.key("max_singers").uint_value(v.max_singers);
  w.key("presence");
  write_value(w, v.presence);
  w.key("banned_singers");
  write_value(w, v.banned_singers);
  w.key("device_ids_by_name");
  write_value(w, v.device_ids_by_name);
  w.key("blocked_songs");
  write_value(w, v.blocked_songs);
  w.end_object();
}

}  // namespace tunevane::app::persistence
