/*
 * Pins the values and texts that line errors, singer ids, join policies and a new line show to
 * other code. The error table checks the number, message and debug form of each listed error, and
 * a second test follows an error through its conversion to a plain result, where the message is
 * compared as text. The id and policy tests go both ways between text and value, and the last test
 * fixes the starting state of a line. Each test builds its own values, so they can run in any
 * order.
 */
#include "rotation-engine/line_error.hpp"

#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line_model.hpp"

namespace tunevane::rotation {
namespace {

using testing::sid;

TEST(LineError, DisplayTextsAndDebugForms) {
  const SingerId a = SingerId(*Uuid::parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8"));
  struct Case {
    LineError error;
    int number;
    const char* text;
    const char* debug;
  };
  // The numbers are those of the kind enum, so inserting or reordering an enumerator fails here.
  // The two errors made with an id must repeat it in both of their texts.
  const Case cases[] = {
      {LineError::incoming_request_settled(), 0, "Incoming request is no longer pending", "IncomingRequestSettled"},
      {LineError::unknown_singer(), 1, "singer is not in the line", "UnknownSinger"},
      {LineError::turn_in_progress(), 2, "a turn is already in progress", "TurnInProgress"},
      {LineError::no_turn_in_progress(), 3, "no turn is in progress", "NoTurnInProgress"},
      {LineError::bad_group_size(), 4, "group songs need 2-4 distinct singers", "BadGroupSize"},
      {LineError::already_in_group(a), 5,
       "singer 6ba7b812-9dad-11d1-80b4-00c04fd430c8 already has a seat in a group block",
       "AlreadyInGroup(SingerId(6ba7b812-9dad-11d1-80b4-00c04fd430c8))"},
      {LineError::member_paused(a), 6, "singer 6ba7b812-9dad-11d1-80b4-00c04fd430c8 is in the pause queue",
       "MemberPaused(SingerId(6ba7b812-9dad-11d1-80b4-00c04fd430c8))"},
      {LineError::unknown_group(), 7, "unknown group song", "UnknownGroup"},
      {LineError::duplicate_group(), 8, "that group already has a song queued \u2014 let them sing it first",
       "DuplicateGroup"},
      {LineError::bad_position(), 9, "position is out of range", "BadPosition"},
      {LineError::circular_group_order(), 10,
       "That order would make group songs wait on each other. Move a solo song instead, or keep the shared group "
       "songs in the same order.",
       "CircularGroupOrder"},
      {LineError::already_in_line(), 11, "singer is already in the line", "AlreadyInLine"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.number) << c.debug;
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  // Counts bytes, not characters: the text has 61 characters, and its dash takes three bytes in
  // UTF-8, which makes 63.
  EXPECT_EQ(LineError::duplicate_group().message().size(), 63u);
}

TEST(LineError, ResultCarriesTheDisplayText) {
  LineResult<int> failed = LineError::unknown_group();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), LineError::unknown_group());
  // Converting from an rvalue uses up the line result, so its error is compared beforehand.
  Result<int> converted = std::move(failed).to_result();
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error(), "unknown group song");

  LineStatus status = LineError::bad_position();
  Status plain = std::move(status).to_result();
  EXPECT_EQ(plain.error(), "position is out of range");
  EXPECT_TRUE(LineResult<int>(7).to_result().ok());
}

TEST(SingerId, TextFormsRoundTrip) {
  const SingerId id = SingerId(*Uuid::parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8"));
  EXPECT_EQ(id.to_string(), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  // Case, missing hyphens, braces and the URN prefix must not matter on input, while to_string
  // gives the lower-case hyphenated form.
  for (const char* form : {"6ba7b812-9dad-11d1-80b4-00c04fd430c8", "6BA7B8129DAD11D180B400C04FD430C8",
                           "{6ba7b812-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b812-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_EQ(SingerId::parse(form), id) << form;
  }
  // One digit short, so it must be refused and not padded.
  EXPECT_FALSE(SingerId::parse("6ba7b812-9dad-11d1-80b4-00c04fd430c"));
  EXPECT_EQ(SingerId::random().uuid().version(), 4);

  // Ids order as their bytes do, first byte first.
  const SingerId low = *SingerId::parse("00ffffff-ffff-ffff-ffff-ffffffffffff");
  const SingerId high = *SingerId::parse("01000000-0000-0000-0000-000000000000");
  const SingerId high_tail = *SingerId::parse("01000000-0000-0000-0000-000000000001");
  // The first byte decides, 00 against 01, although all later bytes of low are larger. The next
  // pair differs only in the last byte, which shows that the comparison runs to the end.
  EXPECT_LT(low, high);
  EXPECT_LT(high, high_tail);
  EXPECT_EQ(low <=> high, low.uuid() <=> high.uuid());
  EXPECT_EQ(high_tail <=> high, high_tail.uuid() <=> high.uuid());
  EXPECT_NE(SingerId::random(), SingerId::random());
}

TEST(JoinPolicy, TextForms) {
  // The round trip alone would pass with different wording, so one text is also pinned literally
  // below.
  for (JoinPolicy p : {JoinPolicy::EndOfLine, JoinPolicy::EndOfLap, JoinPolicy::AlternateNewReturning})
    EXPECT_EQ(parse_join_policy(join_policy_text(p)), p);
  EXPECT_EQ(join_policy_text(JoinPolicy::AlternateNewReturning), "alternate-new-returning");
  // Parsing is case-sensitive: a capital E is enough to be refused.
  EXPECT_FALSE(parse_join_policy("End-of-line"));
}

TEST(Line, FreshLineHasTheStoredDefaults) {
  // Nothing is set before the checks, so a changed default in Line shows up here.
  Line line;
  EXPECT_EQ(line.guest_tax, 100);
  EXPECT_EQ(line.join_policy, JoinPolicy::EndOfLine);
  EXPECT_EQ(line.alternation, (Alternation{1, true}));
  EXPECT_FALSE(line.alternation_cadence);
  EXPECT_FALSE(line.auto_remove_empty);
  EXPECT_EQ(line.incoming_order.next, 0u);
  EXPECT_FALSE(line.in_progress);
}

}  // namespace
}  // namespace tunevane::rotation
