// Keeps a running automix set in step with the break playlist after every deck-playlist
// edit: the plan undo is dropped, and a running set's upcoming order is rebuilt from the
// new playlist while the played tracks, the current one and a mix under way stay. Runs
// on the editing command's thread; the slow reads come before any runner lock.
#pragma once

namespace tunevane::app {

class App;

// Reports nothing; every failure leaves the running set as it was.
void refresh_automix_plan(App& app);

}  // namespace tunevane::app
