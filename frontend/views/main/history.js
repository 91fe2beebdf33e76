// History: the show report of a night or a gig (HTML to print, or CSV), importing the
// history another karaoke program kept, exporting ours, one singer's songs, and the
// all-time figures. Paths are typed or picked with the desktop's file chooser.
import { invoke } from '../../bridge.js';
import { h } from '../../ui.js';
import { chooser as pickFile, confirmedSavePath } from './file_choice.js';

let ctx;
let els;

function today() {
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

function pathField(id, label) {
  return h('input', { id, type: 'text', autocomplete: 'off', spellcheck: 'false', placeholder: label, 'aria-label': label });
}

function chooser(input, command, options, label = 'Choose…', name = null, id = null) {
  return pickFile(ctx, input, command, options, { label, name, id });
}

function needPath(input, what) {
  const path = input.value.trim();
  if (!path) ctx.notify(`${what}: choose or type a file first.`, { kind: 'error' });
  return path;
}

async function refreshGigs() {
  const gigs = await ctx.load('The gigs of the history', () => invoke('list_history_gigs_cmd'));
  if (gigs === undefined) return;
  const keep = els.gig.value;
  els.gig.replaceChildren(h('option', { value: '' }, 'All gigs'),
    ...gigs.map((g) => h('option', { value: g.gig_id, 'data-label': g.gig_label }, g.gig_label)));
  if (gigs.some((g) => g.gig_id === keep)) els.gig.value = keep;
}

async function saveReport(html) {
  const destPath = await confirmedSavePath(ctx, els.reportPath, 'the show report');
  if (!destPath) return;
  const option = els.gig.selectedOptions[0];
  const args = { destPath, date: els.date.value || null, gigId: els.gig.value || null,
    gigLabel: els.gig.value ? option.dataset.label : null };
  const command = html ? 'export_show_report_html' : 'export_show_report_csv';
  const saved = await ctx.attempt('The show report', () => invoke(command, args));
  if (saved === undefined) return;
  els.reportResult.textContent = html ? `${saved}. Open it in a browser to print it for the venue.` : `${saved}.`;
}

async function runImport(folder) {
  const path = needPath(els.importPath, 'The history import');
  if (!path) return;
  const summary = await ctx.attempt('The history import', () => (folder
    ? invoke('import_history_folder', { dirPath: path })
    : invoke('import_history_file', { filePath: path })));
  if (summary === undefined) return;
  els.importSummary.textContent = `${summary.detail}.`;
  await Promise.all([refreshGigs(), refreshFigures(), refreshPastSingers()]);
}

async function runExport(openkj) {
  const destPath = await confirmedSavePath(ctx, els.exportPath, 'the history export');
  if (!destPath) return;
  const done = await ctx.attempt('The history export',
    () => invoke(openkj ? 'export_history_openkj' : 'export_history_csv', { destPath }));
  if (done !== undefined) els.exportResult.textContent = `${done}.`;
}

function table(headings, rows) {
  return h('table', { class: 'history-table' },
    h('tr', {}, headings.map((t) => h('th', {}, t))),
    rows.map((cells) => h('tr', {}, cells.map((c) => h('td', {}, String(c))))));
}

async function lookUpSinger(event) {
  event?.preventDefault();
  const singerName = els.singer.value.trim();
  if (!singerName) return;
  const songs = await ctx.attempt(`The history of ${singerName}`, () => invoke('get_singer_history_stats', { singerName }));
  if (songs === undefined) return;
  els.singerSongs.replaceChildren(songs.length === 0
    ? h('p', { class: 'muted' }, `No songs recorded for ${singerName}.`)
    : table(['Artist', 'Title', 'Times', 'Last sung', 'In the catalog'],
      songs.map((s) => [s.song_artist, s.song_title, s.times_sung, s.last_sung || 'unknown', s.filepath ? 'yes' : 'no'])));
}

async function refreshPastSingers() {
  const singers = await ctx.load('The past singers', () => invoke('get_past_singers'));
  if (singers === undefined) return;
  els.pastSingers.replaceChildren(...singers.map((s) => h('option', { value: s.name })));
}

async function refreshFigures() {
  const a = await ctx.load('The history figures', () => invoke('get_analytics'));
  if (a === undefined) return;
  els.figures.textContent = `${a.total_performances} performances by ${a.distinct_singers} singers `
    + `of ${a.distinct_songs} songs over ${a.nights} nights.`;
  els.topSongs.replaceChildren(table(['Artist', 'Title', 'Sung'], a.top_songs.slice(0, 10).map((s) => [s.artist, s.title, s.n])));
}

function layout() {
  els = {
    date: h('input', { id: 'report-date', type: 'date', value: today(), 'aria-label': 'Night' }),
    gig: h('select', { id: 'report-gig', 'aria-label': 'Gig' }, h('option', { value: '' }, 'All gigs')),
    reportPath: pathField('report-path', 'Report file'),
    reportResult: h('p', { class: 'muted', id: 'report-result' }),
    importPath: pathField('import-path', 'History file or folder'),
    importSummary: h('p', { class: 'muted', id: 'import-summary' }),
    exportPath: pathField('export-path', 'Export file'),
    exportResult: h('p', { class: 'muted', id: 'export-result' }),
    singer: h('input', { id: 'history-singer', type: 'text', list: 'past-singers', placeholder: 'Singer name', 'aria-label': 'Singer name' }),
    pastSingers: h('datalist', { id: 'past-singers' }),
    singerSongs: h('div', { id: 'singer-songs' }),
    figures: h('p', { id: 'history-figures' }),
    topSongs: h('div', { id: 'history-top-songs' }),
  };
  const save = { title: 'Save the show report' };
  return h('div', { class: 'columns' },
    h('section', { class: 'panel', id: 'history-report' },
      h('h2', {}, 'Show report'),
      h('p', {}, 'Night ', els.date, ' ', els.gig, ' ', h('button', { onclick: () => { els.date.value = ''; } }, 'All nights')),
      h('div', { class: 'actions' }, els.reportPath, chooser(els.reportPath, 'plugin:dialog|save', save, 'Choose…',
        () => `tunevane-show-${els.date.value || 'all-nights'}.html`, 'report-choose')),
      h('div', { class: 'actions' },
        h('button', { class: 'primary', id: 'report-html', onclick: () => saveReport(true) }, 'Save HTML report'),
        h('button', { id: 'report-csv', onclick: () => saveReport(false) }, 'Save CSV report')),
      els.reportResult),
    h('section', { class: 'panel', id: 'history-import' },
      h('h2', {}, 'Import history'),
      h('p', { class: 'muted' }, 'From OpenKJ (database or Regular Singers export), CSV or other delimited text, '
        + 'another SQLite database, or a folder of one file per singer.'),
      h('div', { class: 'actions' }, els.importPath,
        chooser(els.importPath, 'plugin:dialog|open', { title: 'Choose a history file' }, 'File…'),
        chooser(els.importPath, 'plugin:dialog|open', { title: 'Choose a history folder', directory: true }, 'Folder…')),
      h('div', { class: 'actions' },
        h('button', { class: 'primary', id: 'import-file', onclick: () => runImport(false) }, 'Import file'),
        h('button', { id: 'import-folder', onclick: () => runImport(true) }, 'Import folder')),
      els.importSummary),
    h('section', { class: 'panel', id: 'history-export' },
      h('h2', {}, 'Export history'),
      h('div', { class: 'actions' }, els.exportPath,
        chooser(els.exportPath, 'plugin:dialog|save', { title: 'Export the history' }, 'Choose…',
          () => `tunevane-history-${today()}.csv`)),
      h('div', { class: 'actions' },
        h('button', { id: 'export-csv', onclick: () => runExport(false) }, 'Export CSV'),
        h('button', { id: 'export-openkj', onclick: () => runExport(true) }, 'Export OpenKJ database')),
      els.exportResult),
    h('section', { class: 'panel', id: 'history-singer-panel' },
      h('h2', {}, 'A singer\'s history'),
      h('form', { onsubmit: lookUpSinger }, els.singer, els.pastSingers, ' ',
        h('button', { id: 'singer-lookup', type: 'submit' }, 'Look up')),
      els.singerSongs),
    h('section', { class: 'panel', id: 'history-figures-panel' },
      h('h2', {}, 'All-time figures'), els.figures, els.topSongs));
}

async function refresh() {
  await Promise.all([refreshGigs(), refreshFigures(), refreshPastSingers()]);
}

export async function mount(root, frame) {
  ctx = frame;
  root.replaceChildren(layout());
  await refresh();
  return { shown: refresh };
}
