/*
 * Commands that start, retry, cancel and report the identification of the tracks in the deck
 * playlists. Both starts go through one function that claims the `running` flag, lists the
 * candidates and posts the pass to the blocking pool, answering with the number of files while the
 * pass goes on by itself. The flag is shared with the pass: the start clears it on failure, and
 * the pass clears it at its end. Cancelling sets a second shared flag, which the pass reads
 * between tracks.
 */
#include <fmt/format.h>

#include <functional>
#include <memory>

#include "host-app/app.hpp"
#include "host-app/async_runtime.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/dj_host_state.hpp"
#include "identify/identify_pass.hpp"

namespace tunevane::app::identify {
namespace {

// Lets the next start in unless the pass was handed its turn: every way out of the start
// (a refusal, a failed candidate step, an exception) clears `running`.
class StartClaim {
 public:
  explicit StartClaim(std::shared_ptr<IdentifyState> state) : state_(std::move(state)) {}
  ~StartClaim() {
    if (state_) state_->running.store(false);
  }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  // Drops the pointer without writing the flag: the pass may already have finished and another
  // start may hold the flag by now.
  void hand_to_pass() { state_.reset(); }

 private:
  std::shared_ptr<IdentifyState> state_;
};

using CandidateList = std::function<Result<IdentifyCandidates>(const std::string& db_path, SecretStore& secrets)>;

Outcome start_pass(CommandCall& call, const IdentifyServices& services, const CandidateList& list) {
  auto state = call.state<IdentifyState>();
  // The exchange is atomic, so of two simultaneous starts one gets through. The claim is made
  // after this test; made before, a refused start would clear the flag of the running pass.
  if (state->running.exchange(true)) return Error{std::string(kAlreadyRunning)};
  StartClaim claim(state);
  // Clears a cancel left from an earlier pass. It has to follow the claim, or a refused start
  // would undo a cancel meant for the running pass; one that arrives during the listing below
  // still counts.
  state->cancel.store(false);
  const std::string db_path = copy_db_path(*call.state<DbState>());
  Result<IdentifyCandidates> candidates = list(db_path, call.app().secrets());
  if (!candidates.ok()) return std::move(candidates).take_error();

  IdentifyPassParts parts;
  parts.events = call.app().event_sink();
  parts.state = state;
  parts.dj = call.app().states().get<DjHostState>();
  parts.db_path = db_path;
  parts.services = services;
  // Taken before `work` is moved into the job.
  const int64_t count = static_cast<int64_t>(candidates->work.size());
  auto job = [parts = std::move(parts), key = std::move(candidates->key),
              work = std::move(candidates->work)]() mutable {
    run_identify_pass(parts, std::move(key), std::move(work));
  };
  if (!call.app().runtime().blocking().post(std::move(job)))
    return Error{blocking_failure_text(call.spec(), "no thread of the blocking pool could be started")};
  claim.hand_to_pass();
  return count;
}

}  // namespace

IdentifyServices identify_services(const SetupOptions& options) {
  IdentifyServices services;
  if (options.acoustid_base) services.acoustid_base = *options.acoustid_base;
  if (options.musicbrainz_base) services.musicbrainz_base = *options.musicbrainz_base;
  services.ca_file = options.identify_ca;
  return services;
}

void install_identify_commands(CommandBodies& bodies, const SetupOptions& options) {
  // One copy of the services is shared by both start commands and lives as long as they do.
  auto held = std::make_shared<const IdentifyServices>(identify_services(options));
  bodies.set_blocking("identify_tracks_start", [held](CommandCall& call) -> Outcome {
    return start_pass(call, *held, list_identify_candidates);
  });
  // One file looked up again, as the host asks after a failure or a wrong name.
  bodies.set_blocking("identify_track_retry", [held](CommandCall& call) -> Outcome {
    const std::string filepath = call.arg<std::string>("filepath");
    // Capturing `filepath` by reference is enough, since start_pass calls the list before it
    // returns and does not pass it on to the job.
    return start_pass(call, *held, [&filepath](const std::string& db_path, SecretStore& secrets) {
      return retry_candidate(db_path, secrets, filepath);
    });
  });
  bodies.set_blocking("identify_results", [](CommandCall& call) -> Outcome {
    Result<nlohmann::json> results = identify_results(copy_db_path(*call.state<DbState>()));
    if (!results.ok()) return std::move(results).take_error();
    return std::move(results).value();
  });
  bodies.set_now("identify_tracks_cancel", [](CommandCall& call) -> Outcome {
    // A track in progress is finished first.
    call.state<IdentifyState>()->cancel.store(true);
    return Outcome(nullptr);
  });
}

}  // namespace tunevane::app::identify
