// The stored line: the line record itself, its slots, pending group songs and turn, the
// singers' entries and queued songs, the join policy and alternation, and the book of
// remote requests. Records are taken as they stand; the rotation engine repairs what
// does not fit together when it rebuilds the line.
#include <fmt/format.h>

#include "persistence/codec_detail.hpp"

namespace tunevane::app::persistence {
namespace {

using namespace rotation;

// Short names for the field tables below. A row with R in both places marks a field whose absence
// is refused.
constexpr Absent R = Absent::Refuse;
constexpr Absent D = Absent::Default;

// An object of exactly one key, the variant's name. The key's member, or the refusal.
Result<const JsonNode::Member*> single_key(const JsonNode& node, std::string_view expecting) {
  // The returned pointer points into node.members, so it is good only as long as the node lives.
  // An empty map and a map with two keys are both refused with their count, and a key held twice
  // counts as two members.
  if (!node.is_object()) return invalid_type(node, expecting);
  if (node.members.size() != 1) {
    return Error{fmt::format("invalid type: map with {} keys, expected {} as a map with a single key{}",
                             node.members.size(), expecting, json_at_text(node.begin))};
  }
  return &node.members.front();
}

}  // namespace

// ---- Queued songs and singers ----

Status read_value(const JsonNode& node, LineSong& out) {
  // The index handed to the callback is the row's place in this table, so the table and the switch
  // must keep the same order. The default case takes the last row: a fourth row added without a
  // case of its own would be read into label. The same holds for the other record readers here.
  static constexpr std::array<FieldRule, 3> kFields{{{"request_id", R, R}, {"song_id", R, R}, {"label", R, R}}};
  // The callback writes straight into out, so a refusal at one field can leave others already set.
  // Callers must not use out when the status is not ok.
  return read_record(node, "struct LineSong", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.request_id);
      case 1: return read_value(v, out.song_id);
      default: return read_value(v, out.label);
    }
  });
}

// The keys must be spelt as in the reader's table. All three are R there, so a key renamed on one
// side only makes the reader refuse what this writes.
void write_value(JsonWriter& w, const LineSong& v) {
  w.begin_object();
  w.key("request_id");
  write_value(w, v.request_id);
  w.key("song_id");
  write_value(w, v.song_id);
  w.key("label").string_value(v.label);
  w.end_object();
}

Status read_value(const JsonNode& node, LineEntry& out) {
  // Six of the eight rows refuse an absent field. Only last_performed_turn and had_turn_this_lap
  // have a D, and not in the same places, so their rules cannot be exchanged.
  static constexpr std::array<FieldRule, 8> kFields{{{"singer", R, R},
                                                     {"name", R, R},
                                                     {"pocket", R, R},
                                                     {"strikes", R, R},
                                                     {"flagged_no_show", R, R},
                                                     {"paused", R, R},
                                                     {"last_performed_turn", D, R},
                                                     {"had_turn_this_lap", D, D}}};
  return read_record(node, "struct LineEntry", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.singer);
      case 1: return read_value(v, out.name);
      case 2: return read_value(v, out.pocket);
      case 3: return read_value(v, out.strikes);
      case 4: return read_value(v, out.flagged_no_show);
      case 5: return read_value(v, out.paused);
      case 6: return read_value(v, out.last_performed_turn);
      default: return read_value(v, out.had_turn_this_lap);
    }
  });
}

void write_value(JsonWriter& w, const LineEntry& v) {
  w.begin_object();
  w.key("singer");
  write_value(w, v.singer);
  w.key("name").string_value(v.name);
  w.key("pocket");
  write_value(w, v.pocket);
  w.key("strikes").uint_value(v.strikes);
  w.key("flagged_no_show").bool_value(v.flagged_no_show);
  w.key("paused").bool_value(v.paused);
  w.key("last_performed_turn");
  write_value(w, v.last_performed_turn);
  w.key("had_turn_this_lap").bool_value(v.had_turn_this_lap);
  w.end_object();
}

// ---- Turns ----

Status read_value(const JsonNode& node, TurnKind& out) {
  // Three spellings are read: "Solo", {"Solo": null} and {"Group": {"group_id": ...}}. Strings are
  // dealt with wholly in this branch; a number or an array falls through to single_key, which
  // refuses it as no object.
  if (node.is_string()) {
    if (node.text == "Solo") {
      out = TurnKind::solo();
      return ok_status();
    }
    // Group is a known name that cannot stand alone, since it needs its group_id, so the refusal
    // speaks of the type and not of an unknown variant.
    if (node.text == "Group") return invalid_type(node, "struct variant TurnKind::Group");
    return unknown_variant(node.text, {"Solo", "Group"}, node.begin);
  }
  TRY_ASSIGN(const JsonNode::Member* m, single_key(node, "enum TurnKind"));
  if (m->key == "Solo") {
    // In the map form a variant without data must carry null: {"Solo": null} is read, {"Solo": {}}
    // is refused.
    if (!m->value.is_null()) return invalid_type(m->value, "unit variant TurnKind::Solo");
    out = TurnKind::solo();
    return ok_status();
  }
  if (m->key != "Group") return unknown_variant(m->key, {"Solo", "Group"}, m->key_pos);
  static constexpr std::array<FieldRule, 1> kFields{{{"group_id", R, R}}};
  // Read into a local first, so that out keeps its former kind unless the whole inner record was
  // read.
  RequestId group_id;
  TRY(read_record(m->value, "struct variant TurnKind::Group", kFields,
                  [&](size_t, const JsonNode& v) { return read_value(v, group_id); }));
  out = TurnKind::group(group_id);
  return ok_status();
}

void write_value(JsonWriter& w, const TurnKind& v) {
  // A kind without a group_id is solo; that is the only test. The bare string written here is what
  // the reader takes in its first branch.
  if (!v.group_id) {
    w.string_value("Solo");
    return;
  }
  w.begin_object().key("Group").begin_object().key("group_id");
  write_value(w, *v.group_id);
  w.end_object().end_object();
}

Status read_value(const JsonNode& node, Turn& out) {
  static constexpr std::array<FieldRule, 3> kFields{{{"kind", R, R}, {"song", R, R}, {"performers", R, R}}};
  return read_record(node, "struct Turn", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.kind);
      case 1: return read_value(v, out.song);
      default: return read_value(v, out.performers);
    }
  });
}

void write_value(JsonWriter& w, const Turn& v) {
  w.begin_object();
  w.key("kind");
  write_value(w, v.kind);
  w.key("song");
  write_value(w, v.song);
  w.key("performers");
  write_value(w, v.performers);
  w.end_object();
}

// ---- Group songs and slots ----

Status read_value(const JsonNode& node, PendingGroup& out) {
  // band_name has D, R here but D, D in the Block table below, so the two tables are not
  // interchangeable although their rows look alike.
  static constexpr std::array<FieldRule, 4> kFields{
      {{"id", R, R}, {"song", R, R}, {"members", R, R}, {"band_name", D, R}}};
  return read_record(node, "struct PendingGroup", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.id);
      case 1: return read_value(v, out.song);
      case 2: return read_value(v, out.members);
      default: return read_value(v, out.band_name);
    }
  });
}

void write_value(JsonWriter& w, const PendingGroup& v) {
  w.begin_object();
  w.key("id");
  write_value(w, v.id);
  w.key("song");
  write_value(w, v.song);
  w.key("members");
  write_value(w, v.members);
  w.key("band_name");
  write_value(w, v.band_name);
  w.end_object();
}

namespace {

// Reads only the inside of {"Block": ...}, after read_slot has taken off the variant name. Given a
// whole slot it would refuse, as id, song and seats do not stand at that level.
Status read_block(const JsonNode& node, Block& out) {
  static constexpr std::array<FieldRule, 4> kFields{
      {{"id", R, R}, {"song", R, R}, {"seats", R, R}, {"band_name", D, D}}};
  return read_record(node, "struct variant Slot::Block", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.id);
      case 1: return read_value(v, out.song);
      case 2: return read_value(v, out.seats);
      default: return read_value(v, out.band_name);
    }
  });
}

}  // namespace

// A slot has no bare string form: it must be {"Seat": entry} or {"Block": block}. The Slot is
// built only once its contents are read and is returned whole, so a refusal never hands the caller
// a half-read one.
Result<Slot> read_slot(const JsonNode& node) {
  TRY_ASSIGN(const JsonNode::Member* m, single_key(node, "enum Slot"));
  if (m->key == "Seat") {
    LineEntry entry;
    TRY(read_value(m->value, entry));
    return Slot::seat(std::move(entry));
  }
  if (m->key == "Block") {
    Block block;
    TRY(read_block(m->value, block));
    return Slot(std::move(block));
  }
  return unknown_variant(m->key, {"Seat", "Block"}, m->key_pos);
}

Status read_value(const JsonNode& node, std::vector<Slot>& out) {
  if (!node.is_array()) return invalid_type(node, "a sequence");
  // Emptied after the type check, so a value that is no array leaves out untouched. A bad item
  // does not: of three items with the second refused, out ends with just the first. An empty array
  // gives an empty list.
  out.clear();
  out.reserve(node.items.size());
  for (const JsonNode& item : node.items) {
    TRY_ASSIGN(Slot slot, read_slot(item));
    out.push_back(std::move(slot));
  }
  return ok_status();
}

void write_value(JsonWriter& w, const Slot& v) {
  w.begin_object();
  // The variant name is the outer object's one key, as single_key demands on reading. A seat puts
  // the entry's own object under it; a block's fields are written out here, so their names must
  // match the table in read_block.
  if (v.is_seat()) {
    w.key("Seat");
    write_value(w, v.as_seat().entry);
  } else {
    const Block& b = v.as_block();
    w.key("Block").begin_object();
    w.key("id");
    write_value(w, b.id);
    w.key("song");
    write_value(w, b.song);
    w.key("seats");
    write_value(w, b.seats);
    w.key("band_name");
    write_value(w, b.band_name);
    w.end_object();
  }
  w.end_object();
}

// ---- Join policy and alternation ----

Status read_value(const JsonNode& node, JoinPolicy& out) {
  auto named = [&](const std::string& text, JsonTextPos at) -> Status {
    auto policy = parse_join_policy(text);
    // parse_join_policy alone decides what is accepted. The names listed here only serve the
    // refusal, so a new policy must be added to them as well for the message to stay complete.
    if (!policy) return unknown_variant(text, {"end-of-line", "end-of-lap", "alternate-new-returning"}, at);
    out = *policy;
    return ok_status();
  };
  if (node.is_string()) return named(node.text, node.begin);
  TRY_ASSIGN(const JsonNode::Member* m, single_key(node, "enum JoinPolicy"));
  // out is set as soon as the name is known, before the value is looked at. {"end-of-lap": 1}
  // therefore sets the policy and is then refused for not being null, so callers must go by the
  // status.
  TRY(named(m->key, m->key_pos));
  if (!m->value.is_null()) return invalid_type(m->value, "unit variant");
  return ok_status();
}

// Written in the bare string form. The text must be one that parse_join_policy knows, or the
// stored line could not be read back.
void write_value(JsonWriter& w, JoinPolicy v) { w.string_value(join_policy_text(v)); }

Status read_value(const JsonNode& node, Alternation& out) {
  static constexpr std::array<FieldRule, 2> kFields{{{"ratio", R, R}, {"new_per_returning", R, R}}};
  // With two rows the index is 0 or 1, so a plain choice does for a switch. A third row would be
  // read into new_per_returning until it got a branch of its own.
  return read_record(node, "struct Alternation", kFields, [&](size_t i, const JsonNode& v) -> Status {
    return i == 0 ? read_value(v, out.ratio) : read_value(v, out.new_per_returning);
  });
}

void write_value(JsonWriter& w, const Alternation& v) {
  w.begin_object();
  w.key("ratio").uint_value(v.ratio);
  w.key("new_per_returning").bool_value(v.new_per_returning);
  w.end_object();
}

Status read_value(const JsonNode& node, AlternationCadence& out) {
  // The stored key is "new", a reserved word in C++, while the member is is_new. The writer below
  // must use the stored name too.
  static constexpr std::array<FieldRule, 2> kFields{{{"new", R, R}, {"run", R, R}}};
  return read_record(node, "struct AlternationCadence", kFields, [&](size_t i, const JsonNode& v) -> Status {
    return i == 0 ? read_value(v, out.is_new) : read_value(v, out.run);
  });
}

void write_value(JsonWriter& w, const AlternationCadence& v) {
  w.begin_object();
  w.key("new").bool_value(v.is_new);
  w.key("run").uint_value(v.run);
  w.end_object();
}

// ---- The book of remote requests ----

Status read_value(const JsonNode& node, OrderedDelivery& out) {
  static constexpr std::array<FieldRule, 3> kFields{{{"sequence", R, R}, {"request_id", R, R}, {"approved", R, R}}};
  return read_record(node, "struct OrderedDelivery", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.sequence);
      case 1: return read_value(v, out.request_id);
      default: return read_value(v, out.approved);
    }
  });
}

void write_value(JsonWriter& w, const OrderedDelivery& v) {
  w.begin_object();
  w.key("sequence").uint_value(v.sequence);
  w.key("request_id");
  write_value(w, v.request_id);
  w.key("approved").bool_value(v.approved);
  w.end_object();
}

Status read_value(const JsonNode& node, ManualOrder& out) {
  static constexpr std::array<FieldRule, 2> kFields{{{"through", R, R}, {"anchors", R, R}}};
  return read_record(node, "struct ManualOrder", kFields, [&](size_t i, const JsonNode& v) -> Status {
    return i == 0 ? read_value(v, out.through) : read_value(v, out.anchors);
  });
}

void write_value(JsonWriter& w, const ManualOrder& v) {
  w.begin_object();
  w.key("through").uint_value(v.through);
  w.key("anchors");
  write_value(w, v.anchors);
  w.end_object();
}

Status read_value(const JsonNode& node, IncomingOrder& out) {
  // All four rows are R, so an order that is present must be complete. The line record may lack
  // the order as a whole, since incoming_order is D in both places there.
  static constexpr std::array<FieldRule, 4> kFields{
      {{"next", R, R}, {"deliveries", R, R}, {"songs", R, R}, {"manual_barriers", R, R}}};
  return read_record(node, "struct IncomingOrder", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.next);
      case 1: return read_value(v, out.deliveries);
      case 2: return read_value(v, out.songs);
      default: return read_value(v, out.manual_barriers);
    }
  });
}

void write_value(JsonWriter& w, const IncomingOrder& v) {
  w.begin_object();
  w.key("next").uint_value(v.next);
  w.key("deliveries");
  write_value(w, v.deliveries);
  w.key("songs");
  write_value(w, v.songs);
  w.key("manual_barriers");
  write_value(w, v.manual_barriers);
  w.end_object();
}

// ---- The line ----

Status read_value(const JsonNode& node, LineSnapshot& out) {
  // Only slots is R in both places, so it is the one field that no stored line may lack. The next
  // three rows are D, R and the other fifteen D, D. A field added with R, R would make lines
  // stored before it unreadable. Row 18 is read by the default case, so a row appended after it
  // needs waiting_successors to get a case of its own first.
  static constexpr std::array<FieldRule, 19> kFields{{{"slots", R, R},
                                                      {"pause_queue", D, R},
                                                      {"pending_groups", D, R},
                                                      {"in_progress", D, R},
                                                      {"guest_tax", D, D},
                                                      {"turns_completed", D, D},
                                                      {"performed_turns", D, D},
                                                      {"restored_from_pause", D, D},
                                                      {"join_policy", D, D},
                                                      {"alternation", D, D},
                                                      {"alternation_cadence", D, D},
                                                      {"auto_remove_empty", D, D},
                                                      {"idle_singers", D, D},
                                                      {"incoming_reservations", D, D},
                                                      {"incoming_identities", D, D},
                                                      {"settled_reservations", D, D},
                                                      {"incoming_order", D, D},
                                                      {"group_solo_turns", D, D},
                                                      {"waiting_successors", D, D}}};
  return read_record(node, "struct LineSnapshot", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.slots);
      case 1: return read_value(v, out.pause_queue);
      case 2: return read_value(v, out.pending_groups);
      case 3: return read_value(v, out.in_progress);
      case 4: return read_value(v, out.guest_tax);
      case 5: return read_value(v, out.turns_completed);
      case 6: return read_value(v, out.performed_turns);
      case 7: return read_value(v, out.restored_from_pause);
      case 8: return read_value(v, out.join_policy);
      case 9: return read_value(v, out.alternation);
      case 10: return read_value(v, out.alternation_cadence);
      case 11: return read_value(v, out.auto_remove_empty);
      case 12: return read_value(v, out.idle_singers);
      case 13: return read_value(v, out.incoming_reservations);
      case 14: return read_value(v, out.incoming_identities);
      case 15: return read_value(v, out.settled_reservations);
      case 16: return read_value(v, out.incoming_order);
      case 17: return read_value(v, out.group_solo_turns);
      default: return read_value(v, out.waiting_successors);
    }
  });
}

// Written from a Line but read back as a LineSnapshot, so both types need a member for the same 19
// keys. They are written in the table's order, and none is left out when its value is empty or
// zero.
void write_value(JsonWriter& w, const Line& v) {
  w.begin_object();
  w.key("slots");
  write_value(w, v.slots);
  w.key("pause_queue");
  write_value(w, v.pause_queue);
  w.key("pending_groups");
  write_value(w, v.pending_groups);
  w.key("in_progress");
  write_value(w, v.in_progress);
  w.key("guest_tax").uint_value(v.guest_tax);
  w.key("turns_completed").uint_value(v.turns_completed);
  w.key("performed_turns");
  write_value(w, v.performed_turns);
  w.key("restored_from_pause");
  write_value(w, v.restored_from_pause);
  w.key("join_policy");
  write_value(w, v.join_policy);
  w.key("alternation");
  write_value(w, v.alternation);
  w.key("alternation_cadence");
  write_value(w, v.alternation_cadence);
  w.key("auto_remove_empty").bool_value(v.auto_remove_empty);
  w.key("idle_singers");
  write_value(w, v.idle_singers);
  w.key("incoming_reservations");
  write_value(w, v.incoming_reservations);
  w.key("incoming_identities");
  write_value(w, v.incoming_identities);
  w.key("settled_reservations");
  write_value(w, v.settled_reservations);
  w.key("incoming_order");
  write_value(w, v.incoming_order);
  w.key("group_solo_turns");
  write_value(w, v.group_solo_turns);
  w.key("waiting_successors");
  write_value(w, v.waiting_successors);
  w.end_object();
}

}  // namespace tunevane::app::persistence
