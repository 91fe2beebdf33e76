// Field tables of the view records, shared by every family that carries them.
#pragma once

#include <tuple>

#include "codec.hpp"
#include "local-server/views.hpp"

namespace tunevane::protocol::detail {

template <>
struct Schema<LineSlotSingerView> {
  using T = LineSlotSingerView;
  // The order of the entries is the order of the written members and the position of each value in
  // the array form, so inserting one in the middle shifts those behind it. A defaulted field may
  // be left out, but paused given as null is still refused.
  static constexpr auto fields = std::tuple{
      required("names", &T::names),
      required("is_group", &T::is_group),
      defaulted("paused", &T::paused),
      defaulted("band_name", &T::band_name),
      defaulted("night_applause", &T::night_applause),
      defaulted("account_ids", &T::account_ids),
      defaulted("wait_secs", &T::wait_secs),
  };
};

template <>
struct Schema<SingerQueueEntryView> {
  using T = SingerQueueEntryView;
  // Name, request and status must be present; an entry without the group and song fields is read
  // with their defaults.
  static constexpr auto fields = std::tuple{
      required("singer_name", &T::singer_name),
      required("request_id", &T::request_id),
      required("status", &T::status),
      defaulted("is_group", &T::is_group),
      defaulted("group_ready", &T::group_ready),
      defaulted("group_waiting_on", &T::group_waiting_on),
      defaulted("song_title", &T::song_title),
      defaulted("song_artist", &T::song_artist),
  };
};

template <>
struct Schema<HostSlotView> {
  using T = HostSlotView;
  // request_id is defaulted yet stands first, so the array form must give it to reach the required
  // slot behind it.
  static constexpr auto fields = std::tuple{
      defaulted("request_id", &T::request_id),
      required("slot", &T::slot),
      required("singer_name", &T::singer_name),
      required("is_current", &T::is_current),
      defaulted("song_title", &T::song_title),
      defaulted("song_artist", &T::song_artist),
      defaulted("singer_id", &T::singer_id),
  };
};

template <>
struct Schema<TipMethodView> {
  using T = TipMethodView;
  static constexpr auto fields = std::tuple{
      required("label", &T::label),
      required("url", &T::url),
  };
};

template <>
struct Schema<SingerSongView> {
  using T = SingerSongView;
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("artist", &T::artist),
      required("title", &T::title),
      defaulted("is_taken", &T::is_taken),
  };
};

template <>
struct Schema<BannedSingerView> {
  using T = BannedSingerView;
  // In the array form ["Zed","dev-1",null] fills all three fields; a fourth element is refused,
  // not ignored.
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      defaulted("device_id", &T::device_id),
      defaulted("account_id", &T::account_id),
  };
};

}  // namespace tunevane::protocol::detail
