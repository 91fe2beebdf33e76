// The names of the events the core emits to every window. The front end subscribes by
// these exact names; an emitter uses the constant, never a literal of its own. Eight
// further names are formed at run time for the two host links (below).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tunevane::app {

inline constexpr std::string_view kPlaybackInfoEvent = "playback-info";
inline constexpr std::string_view kCdgFrameEvent = "cdg-frame";
inline constexpr std::string_view kMeterLevelsEvent = "meter-levels";
inline constexpr std::string_view kSongCompletedEvent = "song-completed";
inline constexpr std::string_view kPreviewCdgFrameEvent = "preview-cdg-frame";
inline constexpr std::string_view kPreviewEndedEvent = "preview-ended";
inline constexpr std::string_view kPreviewErrorEvent = "preview-error";
inline constexpr std::string_view kPreviewWindowErrorEvent = "preview-window-error";
inline constexpr std::string_view kLibraryFileAddedEvent = "library-file-added";
inline constexpr std::string_view kLibraryFileRemovedEvent = "library-file-removed";
inline constexpr std::string_view kLibraryWatcherErrorEvent = "library-watcher-error";
inline constexpr std::string_view kLibraryRootMissingEvent = "library-root-missing";
// The library watcher stopped (its folder went) or watches again (the folder is back).
inline constexpr std::string_view kLibraryWatcherStatusEvent = "library-watcher-status";
inline constexpr std::string_view kScanProgressEvent = "scan-progress";
inline constexpr std::string_view kSingersPauseExpiredEvent = "singers-pause-expired";
inline constexpr std::string_view kSingerDepartureAlertEvent = "singer-departure-alert";
inline constexpr std::string_view kGroupInvitesSentEvent = "group-invites-sent";
inline constexpr std::string_view kQueueVerifyNoticeEvent = "queue-verify-notice";
// The gig's blocked-song cache did not read and was made again from its list.
inline constexpr std::string_view kGigBlocklistNoticeEvent = "gig-blocklist-notice";
inline constexpr std::string_view kLineSkipEventsEvent = "line-skip-events";
// A turn's song could not start, and the turn was taken back.
inline constexpr std::string_view kSongStartFailedEvent = "song-start-failed";
inline constexpr std::string_view kSessionResetEvent = "session-reset";
// Song lengths were measured after the waits last shown: the line's waits read anew.
inline constexpr std::string_view kSongLengthsKnownEvent = "song-lengths-known";
// The line changed, by whatever command from whichever window, phone or remote: the
// windows read it again.
inline constexpr std::string_view kLineChangedEvent = "line-changed";
inline constexpr std::string_view kApplauseCountEvent = "applause-count";
inline constexpr std::string_view kApplauseReceivedEvent = "applause-received";
inline constexpr std::string_view kBannedSingersEvent = "banned-singers";
inline constexpr std::string_view kClaimRequestEvent = "claim-request";
inline constexpr std::string_view kGroupInviteResponseEvent = "group-invite-response";
inline constexpr std::string_view kShowConnectedEvent = "show-connected";
inline constexpr std::string_view kSingerCancelledEvent = "singer-cancelled";
inline constexpr std::string_view kSingerCheckedInEvent = "singer-checked-in";
inline constexpr std::string_view kSingerConnectedEvent = "singer-connected";
inline constexpr std::string_view kSingerDisconnectedEvent = "singer-disconnected";
inline constexpr std::string_view kSingerMessageReceivedEvent = "singer-message-received";
inline constexpr std::string_view kSingerPausedEvent = "singer-paused";
inline constexpr std::string_view kSingerRenamedEvent = "singer-renamed";
inline constexpr std::string_view kSingerRequestEvent = "singer-request";
inline constexpr std::string_view kSingerUnpausedEvent = "singer-unpaused";
inline constexpr std::string_view kRemoteAddSingerEvent = "remote-add-singer";
inline constexpr std::string_view kRemoteAddSongEvent = "remote-add-song";
inline constexpr std::string_view kRemoteDeleteSingerEvent = "remote-delete-singer";
inline constexpr std::string_view kRemoteMoveSingerEvent = "remote-move-singer";
inline constexpr std::string_view kRemoteRemoveRequestEvent = "remote-remove-request";
inline constexpr std::string_view kRemoteTriggerSoundboardEvent = "remote-trigger-soundboard";
inline constexpr std::string_view kRemotePlayEvent = "remote-play";
inline constexpr std::string_view kRemoteStopEvent = "remote-stop";
inline constexpr std::string_view kRemoteNextEvent = "remote-next";
inline constexpr std::string_view kRemotePlayBreakEvent = "remote-play-break";
inline constexpr std::string_view kRemoteStopBreakEvent = "remote-stop-break";
inline constexpr std::string_view kRemoteSkipBreakEvent = "remote-skip-break";
inline constexpr std::string_view kDjStateEvent = "dj-state";
inline constexpr std::string_view kDjEngineErrorEvent = "dj-engine-error";
inline constexpr std::string_view kDjCueErrorEvent = "dj-cue-error";
inline constexpr std::string_view kDjAnalysisReadyEvent = "dj-analysis-ready";
inline constexpr std::string_view kDjAnalysisFailedEvent = "dj-analysis-failed";
inline constexpr std::string_view kDeckPlaylistUpdatedEvent = "deck-playlist-updated";
inline constexpr std::string_view kAutomixStateEvent = "automix-state";
inline constexpr std::string_view kQbQueueChangedEvent = "qb-queue-changed";
// A package's retitle failed after its download, move or rename: {jobId, path, error}.
inline constexpr std::string_view kQbRetitleFailedEvent = "qb-retitle-failed";
inline constexpr std::string_view kIdentifyProgressEvent = "identify-progress";

// Every fixed name, for checks that a name is one of them.
inline constexpr std::array<std::string_view, 61> kFixedEventNames = {{
    kPlaybackInfoEvent,
    kCdgFrameEvent,
    kMeterLevelsEvent,
    kSongCompletedEvent,
    kPreviewCdgFrameEvent,
    kPreviewEndedEvent,
    kPreviewErrorEvent,
    kPreviewWindowErrorEvent,
    kLibraryFileAddedEvent,
    kLibraryFileRemovedEvent,
    kLibraryWatcherErrorEvent,
    kLibraryRootMissingEvent,
    kLibraryWatcherStatusEvent,
    kScanProgressEvent,
    kSingersPauseExpiredEvent,
    kSingerDepartureAlertEvent,
    kGroupInvitesSentEvent,
    kQueueVerifyNoticeEvent,
    kGigBlocklistNoticeEvent,
    kLineSkipEventsEvent,
    kSongStartFailedEvent,
    kSessionResetEvent,
    kSongLengthsKnownEvent,
    kLineChangedEvent,
    kApplauseCountEvent,
    kApplauseReceivedEvent,
    kBannedSingersEvent,
    kClaimRequestEvent,
    kGroupInviteResponseEvent,
    kShowConnectedEvent,
    kSingerCancelledEvent,
    kSingerCheckedInEvent,
    kSingerConnectedEvent,
    kSingerDisconnectedEvent,
    kSingerMessageReceivedEvent,
    kSingerPausedEvent,
    kSingerRenamedEvent,
    kSingerRequestEvent,
    kSingerUnpausedEvent,
    kRemoteAddSingerEvent,
    kRemoteAddSongEvent,
    kRemoteDeleteSingerEvent,
    kRemoteMoveSingerEvent,
    kRemoteRemoveRequestEvent,
    kRemoteTriggerSoundboardEvent,
    kRemotePlayEvent,
    kRemoteStopEvent,
    kRemoteNextEvent,
    kRemotePlayBreakEvent,
    kRemoteStopBreakEvent,
    kRemoteSkipBreakEvent,
    kDjStateEvent,
    kDjEngineErrorEvent,
    kDjCueErrorEvent,
    kDjAnalysisReadyEvent,
    kDjAnalysisFailedEvent,
    kDeckPlaylistUpdatedEvent,
    kAutomixStateEvent,
    kQbQueueChangedEvent,
    kQbRetitleFailedEvent,
    kIdentifyProgressEvent,
}};

// The two host links and the statuses whose events are named after them.
enum class HostLinkKind { Lan, Cloud };
enum class HostLinkStatus { Connected, Disconnected, ConnectionFailed, ConnectionFatal };

// "local-host-" for the link to the program's own LAN server, "host-" for the link to
// the cloud relay, followed by the status: "local-host-connected", "host-connection-failed".
std::string host_link_event_name(HostLinkKind link, HostLinkStatus status);

// True for a fixed name or one of the eight host-link names.
bool is_event_name(std::string_view name);

}  // namespace tunevane::app
