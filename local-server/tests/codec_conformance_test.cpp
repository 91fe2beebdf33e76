// The wire form of every tag of the four families: exact written bytes, reading in the
// object and the array form, and the refusals with their error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "codec_test_support.hpp"
#include "local-server/singer_protocol.hpp"

namespace tunevane::protocol {
namespace {

using namespace codec_test;  // NOLINT: the test helpers

// ---- Sample records ----

const std::string kSoloSlot =
    R"({"names":["Ann"],"is_group":false,"paused":false,"band_name":null,"night_applause":[12],"account_ids":[null],"wait_secs":240})";
// The counterpart of the solo slot: two names, a band name and a paused group. Its account_ids
// hold one id and one null, so a mixed list is checked too, and wait_secs is null because
// group_slot() leaves it unset.
const std::string kGroupSlot =
    R"({"names":["Cy","Di"],"is_group":true,"paused":true,"band_name":"The Duo","night_applause":[1,2],"account_ids":["a1",null],"wait_secs":null})";
// is_group, group_ready and group_waiting_on appear as false, null and [] although queue_entry()
// does not set them: a written record carries its defaulted members too.
const std::string kQueueEntry =
    R"({"singer_name":"Ann","request_id":"r-1","status":"Playing","is_group":false,"group_ready":null,"group_waiting_on":[],"song_title":"Islands","song_artist":"The xx"})";
// Slot 0 is spelled out: a zero is written like other numbers and not dropped.
const std::string kHostSlot =
    R"({"request_id":"r-1","slot":0,"singer_name":"Ann","is_current":true,"song_title":"Islands","song_artist":"The xx","singer_id":"s-1"})";
// Has to stay in step with tip(), as this text is pasted into larger messages that are compared as
// a whole.
const std::string kTip = R"({"label":"Tip","url":"https://tips.example/kj"})";

// Leaves is_group, paused and band_name to their defaults, which kSoloSlot shows as false, false
// and null, so a changed default in the view fails the test. account_ids holds one empty entry,
// written as [null], which is not the same as an empty list.
LineSlotSingerView solo_slot() {
  return {.names = {"Ann"}, .night_applause = {12}, .account_ids = {std::nullopt}, .wait_secs = 240};
}
// Sets the fields that solo_slot() leaves alone and leaves out wait_secs, so between the two slots
// wait_secs is written once as a number and once as null.
LineSlotSingerView group_slot() {
  return {.names = {"Cy", "Di"},
          .is_group = true,
          .paused = true,
          .band_name = "The Duo",
          .night_applause = {1, 2},
          .account_ids = {"a1", std::nullopt}};
}
SingerQueueEntryView queue_entry() {
  return {.singer_name = "Ann", .request_id = "r-1", .status = "Playing", .song_title = "Islands", .song_artist = "The xx"};
}
// Gives each field of the view a value, so no default is involved, and a member lost in writing
// shows up as a gap against kHostSlot.
HostSlotView host_slot() {
  return {.request_id = "r-1",
          .slot = 0,
          .singer_name = "Ann",
          .is_current = true,
          .song_title = "Islands",
          .song_artist = "The xx",
          .singer_id = "s-1"};
}
TipMethodView tip() { return {.label = "Tip", .url = "https://tips.example/kj"}; }

// Carries a record of each view that a rotation update holds, so one row covers all the nested
// lists. is_break_playing, current_break_track, blocked_song_keys and max_singers are not set
// here; the expected text shows them as false, "", [] and 4. The designated initializers must
// follow the declaration order of the members, or the code does not compile.
H::RotationUpdate host_snapshot() {
  return {.line = {solo_slot()},
          .pause_queue = {group_slot()},
          .is_playing = true,
          .show_applause = true,
          .hidden_avatar_accounts = {"acc-9"},
          .taken_song_keys = {"9c829edd-44cb-5226-b3c3-c239e9ed6659"},
          .singer_queues = {queue_entry()},
          .host_slots = {host_slot()},
          .on_deck_message = "Up next",
          .tip_methods = {tip()},
          .kj_name = "KJ Max",
          .kj_tip_message = "Thanks!",
          .theme = "neon"};
}

// One row of the table: a message and the text it must turn into. The text serves in both
// directions, since the test compares it with what is written and then reads it.
struct Conformance {
  // Can hold a message of any of the four families, which lets one table and one loop serve them
  // all; family_of() tells them apart later.
  AnyMessage message;
  // The object form, byte for byte, with no white space between members. The array form is not
  // stored but derived with array_form(), so a row needs no second text.
  std::string written;
};

// Needs at least one row for each tag of each family, or the coverage check at the end of the test
// fails. A tag may have more rows: check_in_requested has one without an account and one with
// "acct-1", so both null and a string are written and read.
std::vector<Conformance> conformance_table() {
  // Put together from the sample texts in the order in which the members are written. A member
  // added to the update, or moved within it, changes the bytes and has to be changed here as well.
  // Each raw piece ends at an opening bracket and the next begins with the closing one, so a
  // sample becomes the only element of its list.
  const std::string snapshot_text =
      R"({"type":"rotation_update","line":[)" + kSoloSlot + R"(],"pause_queue":[)" + kGroupSlot +
      R"(],"is_playing":true,"is_break_playing":false,"current_break_track":"","show_applause":true,"hidden_avatar_accounts":["acc-9"],"taken_song_keys":["9c829edd-44cb-5226-b3c3-c239e9ed6659"],"blocked_song_keys":[],"singer_queues":[)" +
      kQueueEntry + R"(],"host_slots":[)" + kHostSlot + R"(],"on_deck_message":"Up next","tip_methods":[)" + kTip +
      R"(],"kj_name":"KJ Max","max_singers":4,"kj_tip_message":"Thanks!","theme":"neon"})";
  // Several rows sit at the edges of their types. The count 4294967295 is the largest unsigned
  // 32-bit value and the page INT64_MAX the largest signed 64-bit one, so a narrower type on the
  // way would change the digits. The song id -5 and the page -1 are carried as they are. An unset
  // optional is written as null, a message without fields as its type alone, and an em dash as its
  // three UTF-8 bytes E2 80 94, not as an escape.
  return {
      // ---- HostMessage ----
      {H::BanSinger{"Ann"}, R"({"type":"ban_singer","singer_name":"Ann"})"},
      {H::UnbanSinger{"Bo"}, R"({"type":"unban_singer","singer_name":"Bo"})"},
      {host_snapshot(), snapshot_text},
      {H::SongPlaying{"Ann", "Islands"}, R"({"type":"song_playing","singer_name":"Ann","song_title":"Islands"})"},
      {H::SongCompleted{{"Ann", "Bo"}, "The xx", "Islands", 7, true},
       R"({"type":"song_completed","singer_names":["Ann","Bo"],"artist":"The xx","title":"Islands","applause":7,"was_band":true})"},
      {H::ApplauseTotal{4294967295}, R"({"type":"applause_total","count":4294967295})"},
      {H::RequestConfirmed{"Ann", "r-1", 3}, R"({"type":"request_confirmed","singer_name":"Ann","request_id":"r-1","slot":3})"},
      {H::RequestRejected{"Ann", "Requests are closed"},
       R"({"type":"request_rejected","singer_name":"Ann","reason":"Requests are closed"})"},
      {H::PauseExpired{"Ann"}, R"({"type":"pause_expired","singer_name":"Ann"})"},
      {H::SingerRemoved{"Ann", "Left early"}, R"({"type":"singer_removed","singer_name":"Ann","reason":"Left early"})"},
      {H::ReleaseNameClaim{"Ann"}, R"({"type":"release_name_claim","name":"Ann"})"},
      {H::SendGroupInvites{"g-1", "Islands", "Ann", {"Bo", "Cy"}},
       R"({"type":"send_group_invites","request_id":"g-1","song_title":"Islands","requestor_name":"Ann","member_names":["Bo","Cy"]})"},
      {H::LibraryResults{"q-7", {{-5, "The xx", "Islands", true}, {42, "Queen", "Bohemian Rhapsody", false}}, 120, -1, true},
       R"({"type":"library_results","request_id":"q-7","songs":[{"id":-5,"artist":"The xx","title":"Islands","is_taken":true},{"id":42,"artist":"Queen","title":"Bohemian Rhapsody","is_taken":false}],"total_count":120,"page":-1,"has_more":true})"},
      {H::RequestsToggled{true}, R"({"type":"requests_toggled","accepting":true})"},
      {H::RemotePlay{}, R"({"type":"remote_play"})"},
      {H::RemoteStop{}, R"({"type":"remote_stop"})"},
      {H::RemoteNext{}, R"({"type":"remote_next"})"},
      {H::RemoteMoveSinger{"r-2", 4294967295}, R"({"type":"remote_move_singer","request_id":"r-2","to_slot":4294967295})"},
      {H::RemoteRemove{"r-3"}, R"({"type":"remote_remove","request_id":"r-3"})"},
      {H::RemoteTriggerSoundboard{"airhorn"}, R"({"type":"remote_trigger_soundboard","pad_id":"airhorn"})"},
      {H::RemoteSearchSongs{"queen", 1, 20, "s-1"},
       R"({"type":"remote_search_songs","query":"queen","page":1,"page_size":20,"request_id":"s-1"})"},
      {H::RemoteSearchResults{"s-1", {}, 0, INT64_MAX, false},
       R"({"type":"remote_search_results","request_id":"s-1","songs":[],"total_count":0,"page":9223372036854775807,"has_more":false})"},
      {H::RemoteAddSong{"Ann", std::nullopt, "Queen", "Bohemian Rhapsody"},
       R"({"type":"remote_add_song","singer_name":"Ann","song_id":null,"artist":"Queen","title":"Bohemian Rhapsody"})"},
      {H::RemoteAddSinger{"Eve"}, R"({"type":"remote_add_singer","singer_name":"Eve"})"},
      {H::RemoteDeleteSinger{"1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
       R"({"type":"remote_delete_singer","singer_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"})"},
      {H::RemotePlayBreak{}, R"({"type":"remote_play_break"})"},
      {H::RemoteStopBreak{}, R"({"type":"remote_stop_break"})"},
      {H::RemoteSkipBreak{}, R"({"type":"remote_skip_break"})"},
      {H::RenameResult{"Ann", "Annie", false, "That stage name is reserved by a host on this rig"},
       R"({"type":"rename_result","old_name":"Ann","new_name":"Annie","accepted":false,"reason":"That stage name is reserved by a host on this rig"})"},
      {H::ClaimVerdict{"acc-1", "Ann", true}, R"({"type":"claim_verdict","account_id":"acc-1","target_name":"Ann","accepted":true})"},
      {H::CheckInResult{"Ann", true, 2, "You're in line \u2014 #2"},
       "{\"type\":\"check_in_result\",\"singer_name\":\"Ann\",\"accepted\":true,\"slot\":2,\"message\":\"You're in line "
       "\xE2\x80\x94 #2\"}"},
      {H::SetBannedSingers{{{"Zed", "dev-1", std::nullopt}, {"Yan", std::nullopt, "acc-2"}}},
       R"({"type":"set_banned_singers","banned":[{"name":"Zed","device_id":"dev-1","account_id":null},{"name":"Yan","device_id":null,"account_id":"acc-2"}]})"},
      {H::DirectMessageToSinger{"msg-4", "Ann", "Hi \"there\"\n", true},
       R"({"type":"direct_message_to_singer","message_id":"msg-4","singer_name":"Ann","text":"Hi \"there\"\n","allow_reply":true})"},
      {H::BroadcastTipThankYou{"Ann", "$5"}, R"({"type":"broadcast_tip_thank_you","singer_name":"Ann","amount":"$5"})"},
      {H::LanJoinUrl{"http://192.168.1.20:8080/"}, R"({"type":"lan_join_url","url":"http://192.168.1.20:8080/"})"},

      // ---- ServerToHostMessage ----
      {S2H::BannedSingers{{"Zed", "Yan"}}, R"({"type":"banned_singers","singers":["Zed","Yan"]})"},
      {S2H::NewRequest{"Ann", "acc-1", -5, "Queen", "Bohemian Rhapsody", 1, {}, std::nullopt},
       R"({"type":"new_request","singer_name":"Ann","account_id":"acc-1","song_id":-5,"artist":"Queen","title":"Bohemian Rhapsody","singer_count":1,"singer_names":[],"band_name":null})"},
      {S2H::RequestCancelled{"r-1", "Ann"}, R"({"type":"request_cancelled","request_id":"r-1","singer_name":"Ann"})"},
      {S2H::SingerConnected{"Ann", std::nullopt}, R"({"type":"singer_connected","name":"Ann","account_id":null})"},
      {S2H::ClaimRequested{"acc-1", "Annie", "Ann"},
       R"({"type":"claim_requested","account_id":"acc-1","account_name":"Annie","target_name":"Ann"})"},
      {S2H::SingerDisconnected{"Ann"}, R"({"type":"singer_disconnected","name":"Ann"})"},
      {S2H::SingerPaused{"Ann"}, R"({"type":"singer_paused","name":"Ann"})"},
      {S2H::SingerUnpaused{"Ann"}, R"({"type":"singer_unpaused","name":"Ann"})"},
      {S2H::ApplauseReceived{}, R"({"type":"applause_received"})"},
      {S2H::CheckInRequested{"Ann"}, R"({"type":"check_in_requested","singer_name":"Ann","account_id":null})"},
      {S2H::CheckInRequested{"Ann", "acct-1"}, R"({"type":"check_in_requested","singer_name":"Ann","account_id":"acct-1"})"},
      {S2H::SingerPresence{"Ann", "within"}, R"({"type":"singer_presence","singer_name":"Ann","state":"within"})"},
      {S2H::GroupInviteResponse{"g-1", "Bo", false},
       R"({"type":"group_invite_response","request_id":"g-1","singer_name":"Bo","accept":false})"},
      {S2H::BrowseLibraryForwarded{"q-1", "Ann", "queen", 1, 100},
       R"({"type":"browse_library_forwarded","request_id":"q-1","singer_name":"Ann","query":"queen","page":1,"page_size":100})"},
      {S2H::ShowConnected{"show-1", "ABCD"}, R"({"type":"show_connected","show_id":"show-1","show_code":"ABCD"})"},
      {S2H::ReorderQueueRequested{"r-1", "r-2", "Ann"},
       R"({"type":"reorder_queue_requested","request_a":"r-1","request_b":"r-2","singer_name":"Ann"})"},
      {S2H::RemotePlayRequested{}, R"({"type":"remote_play_requested"})"},
      {S2H::RemoteStopRequested{}, R"({"type":"remote_stop_requested"})"},
      {S2H::RemoteNextRequested{}, R"({"type":"remote_next_requested"})"},
      {S2H::RemoteMoveSingerRequested{"r-1", 0}, R"({"type":"remote_move_singer_requested","request_id":"r-1","to_slot":0})"},
      {S2H::RemoteRemoveRequested{"r-1"}, R"({"type":"remote_remove_requested","request_id":"r-1"})"},
      {S2H::RemoteTriggerSoundboardRequested{"airhorn"},
       R"({"type":"remote_trigger_soundboard_requested","pad_id":"airhorn"})"},
      {S2H::RemoteSearchSongsRequested{"x", 0, -1, "s-2"},
       R"({"type":"remote_search_songs_requested","query":"x","page":0,"page_size":-1,"request_id":"s-2"})"},
      {S2H::RemoteSearchResults{"s-2", {{1, "A", "B", false}}, 1, 1, false},
       R"({"type":"remote_search_results","request_id":"s-2","songs":[{"id":1,"artist":"A","title":"B","is_taken":false}],"total_count":1,"page":1,"has_more":false})"},
      {S2H::RemoteAddSongRequested{"Ann", 42, "Queen", "Bohemian Rhapsody"},
       R"({"type":"remote_add_song_requested","singer_name":"Ann","song_id":42,"artist":"Queen","title":"Bohemian Rhapsody"})"},
      {S2H::RemoteAddSingerRequested{"Eve"}, R"({"type":"remote_add_singer_requested","singer_name":"Eve"})"},
      {S2H::RemoteDeleteSingerRequested{"s-9"}, R"({"type":"remote_delete_singer_requested","singer_id":"s-9"})"},
      {S2H::RemotePlayBreakRequested{}, R"({"type":"remote_play_break_requested"})"},
      {S2H::RemoteStopBreakRequested{}, R"({"type":"remote_stop_break_requested"})"},
      {S2H::RemoteSkipBreakRequested{}, R"({"type":"remote_skip_break_requested"})"},
      {S2H::SingerRenameRequested{"Ann", "Annie"}, R"({"type":"singer_rename_requested","old_name":"Ann","new_name":"Annie","account_id":null})"},
      {S2H::RotationState{{solo_slot()}, {}, true, false, "", {host_slot()}},
       R"({"type":"rotation_state","line":[)" + kSoloSlot +
           R"(],"pause_queue":[],"is_playing":true,"is_break_playing":false,"current_break_track":"","host_slots":[)" +
           kHostSlot + "]}"},
      {S2H::SingerIdentity{"Ann", "dev-1", std::nullopt},
       R"({"type":"singer_identity","name":"Ann","device_id":"dev-1","account_id":null})"},
      {S2H::SingerMessageReceived{"msg-1", "Ann", "Play more Queen", "request", std::nullopt, std::nullopt, "5.00",
                                  std::nullopt},
       R"({"type":"singer_message_received","message_id":"msg-1","singer_name":"Ann","text":"Play more Queen","kind":"request","artist":null,"title":null,"tip_amount":"5.00","reply_to_id":null})"},

      // ---- SingerMessage ----
      {SM::BrowseLibrary{"queen", 1, 20, "q-1"},
       R"({"type":"browse_library","query":"queen","page":1,"page_size":20,"request_id":"q-1"})"},
      {SM::SubmitRequest{42, "Queen", "Bohemian Rhapsody", "Ann", 2, {"Ann", "Bo"}, "The Duo"},
       R"({"type":"submit_request","song_id":42,"artist":"Queen","title":"Bohemian Rhapsody","singer_name":"Ann","singer_count":2,"singer_names":["Ann","Bo"],"band_name":"The Duo"})"},
      {SM::CancelRequest{"r-1", "Ann"}, R"({"type":"cancel_request","request_id":"r-1","singer_name":"Ann"})"},
      {SM::PauseSelf{}, R"({"type":"pause_self"})"},
      {SM::UnpauseSelf{}, R"({"type":"unpause_self"})"},
      {SM::SendApplause{}, R"({"type":"send_applause"})"},
      {SM::ConnectToShow{"Ann", "dev-1", "acc-1"},
       R"({"type":"connect_to_show","name":"Ann","device_id":"dev-1","account_id":"acc-1"})"},
      {SM::RequestClaim{"Ann"}, R"({"type":"request_claim","target_name":"Ann"})"},
      {SM::CheckIn{}, R"({"type":"check_in"})"},
      {SM::PresenceUpdate{"beyond"}, R"({"type":"presence_update","state":"beyond"})"},
      {SM::RespondToGroupInvite{"g-1", true}, R"({"type":"respond_to_group_invite","request_id":"g-1","accept":true})"},
      {SM::ProceedWithPartialGroup{"g-1"}, R"({"type":"proceed_with_partial_group","request_id":"g-1"})"},
      {SM::CreateBand{"The Duo", {"Ann", "Bo"}}, R"({"type":"create_band","name":"The Duo","members":["Ann","Bo"]})"},
      {SM::RespondToBandInvite{"b-1", false}, R"({"type":"respond_to_band_invite","band_id":"b-1","accept":false})"},
      {SM::LeaveBand{"b-1"}, R"({"type":"leave_band","band_id":"b-1"})"},
      {SM::FindDuets{"f-1"}, R"({"type":"find_duets","friend_id":"f-1"})"},
      {SM::ReorderMyQueue{"r-1", "r-2", "Ann"},
       R"({"type":"reorder_my_queue","request_a":"r-1","request_b":"r-2","singer_name":"Ann"})"},
      {SM::RenameSelf{" Annie "}, R"({"type":"rename_self","new_name":" Annie "})"},
      {SM::SendMessageToHost{"Ann", "Thanks!", "tip", std::nullopt, std::nullopt, "5"},
       R"({"type":"send_message_to_host","singer_name":"Ann","text":"Thanks!","kind":"tip","artist":null,"title":null,"tip_amount":"5"})"},
      {SM::ReplyToHostMessage{"Ann", "msg-1", "Sure"},
       R"({"type":"reply_to_host_message","singer_name":"Ann","reply_to_id":"msg-1","text":"Sure"})"},

      // ---- ServerToSingerMessage ----
      {S2S::RotationUpdate{{solo_slot()}, {group_slot()}, false, {queue_entry()}, true, {"acc-9"}, "Up next", {tip()},
                           "KJ Max", 2, "Thanks!", "neon"},
       R"({"type":"rotation_update","line":[)" + kSoloSlot + R"(],"pause_queue":[)" + kGroupSlot +
           R"(],"is_playing":false,"singer_queues":[)" + kQueueEntry +
           R"(],"show_applause":true,"hidden_avatar_accounts":["acc-9"],"on_deck_message":"Up next","tip_methods":[)" +
           kTip + R"(],"kj_name":"KJ Max","max_singers":2,"kj_tip_message":"Thanks!","theme":"neon"})"},
      {S2S::RequestConfirmed{"Ann", "r-1", 3}, R"({"type":"request_confirmed","singer_name":"Ann","request_id":"r-1","slot":3})"},
      {S2S::RequestRejected{"Ann", "Requests are closed"},
       R"({"type":"request_rejected","singer_name":"Ann","reason":"Requests are closed"})"},
      {S2S::PauseExpired{"Ann"}, R"({"type":"pause_expired","singer_name":"Ann"})"},
      {S2S::SongUnavailable{"Islands"}, R"({"type":"song_unavailable","song_title":"Islands"})"},
      {S2S::LibraryResults{"q-1", {}, 0, 1, false},
       R"({"type":"library_results","request_id":"q-1","songs":[],"total_count":0,"page":1,"has_more":false})"},
      {S2S::SongPlaying{"Ann", "Islands"}, R"({"type":"song_playing","singer_name":"Ann","song_title":"Islands"})"},
      {S2S::SongCompleted{}, R"({"type":"song_completed"})"},
      {S2S::ShowConnected{"Local Show", true, 40.7128, -74.006, std::nullopt},
       R"({"type":"show_connected","show_name":"Local Show","accepting_requests":true,"venue_lat":40.7128,"venue_lng":-74.006,"show_code":null})"},
      {S2S::RequestsToggled{false}, R"({"type":"requests_toggled","accepting":false})"},
      {S2S::ShowEnded{"The host ended the show.", false},
       R"({"type":"show_ended","reason":"The host ended the show.","host_lost":false})"},
      {S2S::PauseConfirmed{"Ann"}, R"({"type":"pause_confirmed","singer_name":"Ann"})"},
      {S2S::RemovedFromQueue{"Ann", "Removed by host"},
       R"({"type":"removed_from_queue","singer_name":"Ann","reason":"Removed by host"})"},
      {S2S::ApplauseCount{3}, R"({"type":"applause_count","count":3})"},
      {S2S::GroupInvite{"g-1", "Islands", "Ann", "Bo"},
       R"({"type":"group_invite","request_id":"g-1","song_title":"Islands","requestor_name":"Ann","singer_name":"Bo"})"},
      {S2S::GroupProceedingWithoutYou{"Islands"}, R"({"type":"group_proceeding_without_you","song_title":"Islands"})"},
      {S2S::BandInvite{"b-1", "The Duo", "Ann"},
       R"({"type":"band_invite","band_id":"b-1","band_name":"The Duo","creator_name":"Ann"})"},
      {S2S::DuetSuggestions{{}}, R"({"type":"duet_suggestions","suggestions":[]})"},
      {S2S::RenameResult{"Ann", "Annie", true, ""},
       R"({"type":"rename_result","old_name":"Ann","new_name":"Annie","accepted":true,"reason":""})"},
      {S2S::NameTaken{"Ann"}, R"({"type":"name_taken","name":"Ann"})"},
      {S2S::ClaimResult{"acc-1", "Ann", false}, R"({"type":"claim_result","account_id":"acc-1","target_name":"Ann","accepted":false})"},
      {S2S::CheckInResult{"Ann", false, 0, "Check-in failed \u2014 see the host"},
       "{\"type\":\"check_in_result\",\"singer_name\":\"Ann\",\"accepted\":false,\"slot\":0,\"message\":\"Check-in failed "
       "\xE2\x80\x94 see the host\"}"},
      {S2S::ConnectionRejected{std::nullopt, "Name too long"},
       R"({"type":"connection_rejected","singer_name":null,"reason":"Name too long"})"},
      {S2S::DirectMessageFromHost{"msg-1", "Ann", "Hi", false},
       R"({"type":"direct_message_from_host","message_id":"msg-1","singer_name":"Ann","text":"Hi","allow_reply":false})"},
      {S2S::TipThankYou{"Ann", "$5"}, R"({"type":"tip_thank_you","singer_name":"Ann","amount":"$5"})"},
      {S2S::LanJoinUrl{std::nullopt}, R"({"type":"lan_join_url","url":null})"},
  };
}

// Checks each row three ways: written and compared, read from the object form, and read from the
// array form. Afterwards it checks that the rows reached every tag, so a message type added
// without a row fails the test even though the existing rows pass.
TEST(CodecConformance, EveryTagIsWrittenExactlyAndReadInBothForms) {
  // Keyed by family and tag together, because families share tags: rotation_update and
  // request_confirmed exist both as host messages and as messages to singers. With the tag alone,
  // a row of one family would hide a missing row of the other.
  std::set<std::pair<Family, std::string>> covered;
  for (const auto& row : conformance_table()) {
    // Adds the family and the tag to each failure in this step of the loop; the line number alone
    // would be the same for all rows.
    SCOPED_TRACE(std::string(family_name(family_of(row.message))) + " " + std::string(tag_of(row.message)));
    // Recorded before the checks, so a row whose bytes are wrong fails for its bytes and not once
    // more as an uncovered tag.
    covered.emplace(family_of(row.message), std::string(tag_of(row.message)));
    // Compares text and not parsed values, so member order, nulls for unset fields and escapes all
    // count. The direct message row, for example, holds real quotes and a newline, which must come
    // out as backslash escapes.
    EXPECT_EQ(to_json(row.message), row.written);
    // Reads the expected text and not the output of to_json(), so a mistake made alike in writing
    // and reading does not cancel itself out.
    expect_reads(row.message, row.written);
    // The array form gives the tag and then the values in field order, without their names:
    // {"type":"ban_singer","singer_name":"Ann"} becomes ["ban_singer","Ann"]. Since only the
    // position tells the fields apart, two fields of the same type swapped in a table would be
    // caught here.
    expect_reads(row.message, array_form(row.written));
  }
  // Walks a family's tags by index and looks each one up among the recorded rows. The caller
  // passes the count and the function that gives the tag for an index, so one lambda serves four
  // separate message types. covered is captured by reference and must already be filled by the
  // loop above.
  auto expect_all_tags = [&](Family family, size_t count, auto tag_of_index) {
    // The check in the body is an EXPECT and not an ASSERT, so one run lists all the tags that
    // have no row.
    for (size_t i = 0; i < count; ++i)
      EXPECT_TRUE(covered.count({family, std::string(tag_of_index(i))})) << family_name(family) << " " << tag_of_index(i);
  };
  // The count is the size of the family's variant, fixed at compile time. A new alternative raises
  // it by itself, say from 20 to 21, and index 20 then asks for a tag that no row has recorded.
  // Each family needs its own call, as the lambda looks at one family at a time.
  expect_all_tags(Family::kHost, std::variant_size_v<H::Variant>, H::tag_of);
  expect_all_tags(Family::kServerToHost, std::variant_size_v<S2H::Variant>, S2H::tag_of);
  expect_all_tags(Family::kSinger, std::variant_size_v<SM::Variant>, SM::tag_of);
  expect_all_tags(Family::kServerToSinger, std::variant_size_v<S2S::Variant>, S2S::tag_of);
}

// Checks the other side: text that must be refused, with the exact error for it. The cases go from
// the envelope over strict JSON and single fields to the array form and nested records. A
// duplicate key is refused even when both values agree or the message does not know the key.
TEST(CodecConformance, RefusalsNameTheirReason) {
  struct Case {
    // Decides which tags are known: ban_singer is a good host message, yet the same text read as a
    // singer message is refused as an unknown tag.
    Family family;
    // A std::string and not a C string, since two cases hold a NUL byte. They append it with +
    // '\0', because a string built from a plain literal would stop at the NUL and the rest would
    // not be tested.
    std::string text;
    // The complete text, with path, limits and position. Columns count from 1: in
    // {"type":"pause_self",} the closing brace is character 22, and that is where the trailing
    // comma is reported.
    std::string error;
  };
  // The object around the member is the first level, so 126 brackets inside it reach level 127,
  // which is still read. The last check of the test puts them into a member that the message does
  // not know, so ignored values are held to the same limit.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  // One bracket more makes 128 levels. In its case the text before the brackets is 26 characters
  // long, so the 127th bracket stands at column 26 + 127 = 153, the position given in the error.
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  // For integers too large, the size decides the error: 9223372036854775808, one past the largest
  // signed 64-bit value, is out of range, while 100000000000000000000 does not fit an unsigned
  // 64-bit value either and is reported as a float, like 1e30. In the array form of a message the
  // tag is not counted, so ["singer_paused","Ann","Bo"] has 2 fields where 1 is allowed. In a
  // nested record all elements count, so ["Ann",null,null,"x"] has 4 where 3 are allowed.
  const Case cases[] = {
      // envelope
      {Family::kHost, R"({"type":"no_such_tag"})", R"(unknown tag "no_such_tag")"},
      {Family::kServerToHost, R"({"type":"Applause_received"})", R"(unknown tag "Applause_received")"},
      {Family::kServerToHost, R"({"type":"applause received"})", R"(unknown tag "applause received")"},
      {Family::kSinger, R"({"type":"Pause_self"})", R"(unknown tag "Pause_self")"},
      {Family::kSinger, R"({"type":" pause_self"})", R"(unknown tag " pause_self")"},
      {Family::kSinger, R"({"type":"ban_singer","singer_name":"Ann"})", R"(unknown tag "ban_singer")"},
      {Family::kHost, R"({"type":3})", R"(wrong type for "type": expected a string, got an integer)"},
      {Family::kServerToHost, R"({"type":8})", R"(wrong type for "type": expected a string, got an integer)"},
      {Family::kSinger, R"([null,"x"])", R"(wrong type for "type": expected a string, got null)"},
      {Family::kHost, "true", "wrong type: expected an object or an array, got a bool"},
      {Family::kSinger, R"("pause_self")", "wrong type: expected an object or an array, got a string"},
      {Family::kServerToHost, R"({"name":"Ann"})", R"(missing tag "type")"},
      {Family::kServerToHost, "[]", R"(missing tag "type")"},
      {Family::kServerToHost, R"({"type":"singer_paused","type":"singer_paused","name":"Ann"})", R"(duplicate key "type" at line 1 column 25)"},
      // An unknown tag is refused as soon as it is read, before the broken text behind it.
      {Family::kHost, R"({"type":"nope","x":[1,)", R"(unknown tag "nope")"},
      // strict JSON
      {Family::kServerToHost, R"({"type":"singer_paused","name":"Ann"} x)", "trailing characters at line 1 column 39"},
      {Family::kServerToHost, R"({"type":"singer_paused","name":"Ann"}{"type":"singer_paused","name":"Bo"})",
       "trailing characters at line 1 column 38"},
      // A NUL byte is no white space: neither it nor a second message behind it is let through.
      {Family::kServerToHost, std::string(R"({"type":"singer_paused","name":"Ann"})") + '\0',
       "trailing characters at line 1 column 38"},
      {Family::kHost, std::string(R"({"type":"remote_play"})") + '\0' + R"({"type":"remote_stop"})",
       "trailing characters at line 1 column 23"},
      {Family::kSinger, "\xEF\xBB\xBF{\"type\":\"pause_self\"}", "byte-order mark at line 1 column 1"},
      {Family::kSinger, R"({"type":"pause_self",})", "trailing comma at line 1 column 22"},
      {Family::kSinger, R"({"type":"pause_self","x":01})",
       "expected `,` or `}` at line 1 column 27"},
      {Family::kSinger, R"({"type":"pause_self","x":"\ud800"})",
       "lone leading surrogate in hex escape at line 1 column 27"},
      {Family::kHost, R"({"type":"remote_play","x":)" + too_deep + "}", "nesting too deep: more than 127 levels at line 1 column 153"},
      // fields
      {Family::kServerToHost, R"({"type":"singer_paused","name":"Ann","name":"Bo"})", R"(duplicate key "name" at line 1 column 38)"},
      {Family::kServerToHost, R"({"type":"singer_paused","name":"Ann","name":"Ann"})", R"(duplicate key "name" at line 1 column 38)"},
      {Family::kHost, R"({"type":"lan_join_url","url":null,"url":"x"})", R"(duplicate key "url" at line 1 column 35)"},
      {Family::kServerToHost, R"({"type":"singer_paused","extra":1,"extra":2,"name":"Ann"})", R"(duplicate key "extra" at line 1 column 35)"},
      {Family::kHost, R"({"type":"ban_singer"})", R"(missing field "singer_name")"},
      {Family::kHost, R"({"type":"ban_singer","Singer_name":"Ann"})", R"(missing field "singer_name")"},
      {Family::kHost, R"({"type":"ban_singer","singer_name":null})",
       R"(wrong type for "singer_name": expected a string, got null)"},
      {Family::kHost, R"({"type":"applause_total","count":4294967296})",
       R"(value out of range for "count": 4294967296 is not in 0..4294967295)"},
      {Family::kHost, R"({"type":"applause_total","count":-1})",
       R"(value out of range for "count": -1 is not in 0..4294967295)"},
      {Family::kHost, R"({"type":"applause_total","count":3.0})",
       R"(wrong type for "count": expected an integer, got a float)"},
      {Family::kSinger, R"({"type":"browse_library","query":"q","page":9223372036854775808,"page_size":1})",
       R"(value out of range for "page": 9223372036854775808 is not in -9223372036854775808..9223372036854775807)"},
      {Family::kHost, R"({"type":"rotation_update","line":[],"is_playing":false,"max_singers":256})",
       R"(value out of range for "max_singers": 256 is not in 0..255)"},
      {Family::kSinger, R"({"type":"submit_request","song_id":1e30,"singer_name":"A","singer_count":1,"singer_names":[]})",
       R"(wrong type for "song_id": expected an integer, got a float)"},
      {Family::kSinger, R"({"type":"submit_request","song_id":100000000000000000000,"singer_name":"A","singer_count":1,"singer_names":[]})",
       R"(wrong type for "song_id": expected an integer, got a float)"},
      // array form
      {Family::kServerToHost, R"(["singer_paused"])", R"(too few elements: "name" is required)"},
      {Family::kServerToHost, R"(["singer_paused","Ann","Bo"])", "too many elements: 2 fields given, at most 1"},
      {Family::kServerToHost, R"(["applause_received",1])", "too many elements: 1 fields given, at most 0"},
      {Family::kHost, R"(["lan_join_url"])", R"(too few elements: "url" is required)"},
      // inside view records
      {Family::kServerToHost, R"({"type":"rotation_state","line":[{"names":["Ann"],"is_group":false,"paused":null}],"is_playing":false})",
       R"(wrong type for "line[0].paused": expected a bool, got null)"},
      {Family::kHost, R"({"type":"rotation_update","line":[[["Ann"]]],"is_playing":false})",
       R"(too few elements in "line[0]": "is_group" is required)"},
      {Family::kHost, R"({"type":"rotation_update","line":[{"is_group":false}],"is_playing":false})",
       R"(missing field "line[0].names")"},
      {Family::kHost, R"({"type":"rotation_update","line":[],"is_playing":false,"host_slots":[5]})",
       R"(wrong type for "host_slots[0]": expected an object or an array, got an integer)"},
      {Family::kHost, R"({"type":"rotation_update","line":[{"names":["A",7],"is_group":false}],"is_playing":false})",
       R"(wrong type for "line[0].names[1]": expected a string, got an integer)"},
      {Family::kHost, R"(["set_banned_singers",[["Ann",null,null,"x"]]])",
       R"(too many elements in "banned[0]": 4 given, at most 3)"},
  };
  for (const auto& c : cases) {
    // decode() gives back either a message or the error text as a string, so holding a string is
    // what marks a refusal.
    auto got = decode(c.family, c.text);
    // An ASSERT, because the std::get below would throw if a message had been read. It also ends
    // the test, so the cases after a wrongly accepted text are not run, whereas a differing error
    // text, checked with EXPECT, lets them go on.
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << family_name(c.family) << " read " << c.text;
    EXPECT_EQ(std::get<std::string>(got), c.error) << family_name(c.family) << " " << c.text;
  }
  // The last level that may be opened is the 127th, also inside an ignored member.
  EXPECT_TRUE(S2H::from_json(R"({"type":"applause_received","x":)" + deep + "}").ok());
}

}  // namespace
}  // namespace tunevane::protocol
