// The panels of the main window, in the order of the panel bar.
//
// To add a panel: write a module beside this file that exports
//   mount(root, ctx)  -> optional { shown() }
// and add one line below. `root` is the panel's own element (it scrolls on its own);
// `ctx` is the frame's help, the same for every panel:
//   ctx.attempt(what, work)     runs what the host asked for: a failure shows in the
//                               notice place as "<what>: <error>", a success clears a
//                               notice without a key; answers the value or undefined
//   ctx.load(what, work)        the same for a refresh the host did not ask for: a
//                               success leaves the notice alone
//   ctx.notify(text, options)   a notice; options.kind ('info' | 'error'), options.action
//                               ({ label, run }) adds a button, options.actions
//                               ([{ id, label, run }]) several; options.key marks a notice
//                               that only ctx.clear(key) or the host removes
//   ctx.clear(key)              removes the notice if it has that key (none: no key)
//   ctx.show(id)                brings a panel to the front
// `shown()` runs each time the panel comes to the front, after the first mount too.
export const panels = [
  { id: 'show', title: 'Show', load: () => import('./show.js') },
  { id: 'tonight', title: 'Tonight', load: () => import('./tonight.js') },
  { id: 'singers', title: 'Singers', load: () => import('./singers.js') },
  { id: 'transport', title: 'Player', load: () => import('./transport.js') },
  { id: 'dj', title: 'DJ', load: () => import('./dj.js') },
  { id: 'maintenance', title: 'Library care', load: () => import('./maintenance.js') },
  { id: 'songbook', title: 'Songbook', load: () => import('./songbook.js') },
  { id: 'djlibrary', title: 'DJ library', load: () => import('./dj_library.js') },
  { id: 'history', title: 'History', load: () => import('./history.js') },
  { id: 'lan', title: 'Phones', load: () => import('./lan.js') },
  { id: 'room', title: 'Room', load: () => import('./room.js') },
  { id: 'stems', title: 'Cloud stems', load: () => import('./stems.js') },
  { id: 'settings', title: 'Settings', load: () => import('./settings.js') },
  { id: 'backup', title: 'Backups', load: () => import('./backup.js') },
];
