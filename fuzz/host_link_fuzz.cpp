// What the desktop does with the messages its host link reads from the LAN server or the
// cloud relay: one line of the input is one frame, read as the link reads it and handled
// on the program's own states (a show with two singers and their songs under fixed ids, a
// catalog file with a few songs). Any crash or sanitizer report is a finding; so is an
// answer the link sends back that the server's reader would refuse.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "catalog/schema.hpp"
#include "common/channel.hpp"
#include "common/text.hpp"
#include "host-app/app.hpp"
#include "host-app/link/host_links.hpp"
#include "host-app/link/server_messages.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/states/line_show_state.hpp"
#include "host-app/states/local_server_state.hpp"
#include "host-app/states/pending_requests_state.hpp"
#include "host-app/states/reserved_names.hpp"
#include "local-server/host_message.hpp"
#include "local-server/server_to_host_message.hpp"
#include "scratch_catalog.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane;

// The ids the corpus names: Ann's two songs and Bob's one.
constexpr std::string_view kAnnFirst = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kAnnSecond = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kBobSong = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kAnnId = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr std::string_view kBobId = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

const fuzzing::ScratchCatalog& catalog_file() {
  static const fuzzing::ScratchCatalog c("host-link", {{"Queen", "Bohemian Rhapsody", "SC1001-01 - Queen - Bohemian Rhapsody.zip"},
                                                       {"ABBA", "Waterloo", "ABBA - Waterloo.zip"},
                                                       {"Toto", "Africa", "Toto - Africa.zip"}},
                                         1000);
  return c;
}

void queue(rotation::LineShow& show, const rotation::SingerId& singer, std::string_view request, const char* artist,
           const char* title) {
  rotation::LineSong song{*rotation::RequestId::parse(request), *rotation::SongId::parse(song_key(artist, title)),
                          std::string(artist) + " - " + title};
  (void)show.line.queue_song(singer, song);
}

std::shared_ptr<app::App> make_app() {
  auto a = app::App::create({nullptr, app::make_memory_secret_store()});
  auto show = std::make_shared<app::LineShowState>();
  {
    std::lock_guard lock(show->mutex);
    const auto ann = show->show.add_singer("Ann", *rotation::SingerId::parse(kAnnId)).singer;
    const auto bob = show->show.add_singer("Bob", *rotation::SingerId::parse(kBobId)).singer;
    queue(show->show, ann, kAnnFirst, "Toto", "Africa");
    queue(show->show, ann, kAnnSecond, "ABBA", "Waterloo");
    queue(show->show, bob, kBobSong, "Queen", "Bohemian Rhapsody");
  }
  a->states().manage(show);
  a->states().manage(std::make_shared<app::PendingRequestsState>());
  auto reserved = std::make_shared<app::ReservedNames>();
  reserved->names = {"KJ Max"};
  a->states().manage(reserved);
  a->states().manage(std::make_shared<app::LocalServerState>());
  return a;
}

// The LAN server vouches for the account a phone presented and the cloud relay does not,
// so the same frames take different paths on the two links: each gets its own show.
void run_link(app::HostLinkKind link, std::string_view input) {
  const fuzzing::ScratchCatalog& cat = catalog_file();
  auto a = make_app();
  auto [own, answers] = make_bounded_channel<protocol::HostMessage>(app::kHostOutboundCapacity);

  while (!input.empty()) {
    const size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    auto message = protocol::ServerToHostMessage::from_json(line);
    if (!message.ok()) continue;
    app::handle_server_to_host_message(*a, link, cat.path(), own, std::move(*message));
    for (;;) {
      auto got = answers.try_recv();
      if (got.status != RecvStatus::Received) break;
      const std::string text = got.value->to_json();
      if (!protocol::parse_host_frame(text).ok()) {
        std::fprintf(stderr, "the server cannot read an answer:\n%s\n", text.c_str());
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  run_link(app::HostLinkKind::Lan, input);
  run_link(app::HostLinkKind::Cloud, input);
  return 0;
}
