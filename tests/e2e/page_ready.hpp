// When a test may drive a window's page. The main window says it is ready once its first
// panel is live and mounts the others right after; a test that goes to any panel waits
// for them all.
#pragma once

namespace tunevane::e2e {

// Answers "true" once the page is ready and, in the main window, every panel has mounted.
inline constexpr const char* kPageReadyScript =
    "return document.body.dataset.window === 'main' && document.body.dataset.panels !== 'mounted'"
    " ? '' : document.body.dataset.ready || ''";

}  // namespace tunevane::e2e
