// What the fleet page needs beside the HTML, served by the program itself: no
// build step, nothing fetched from elsewhere. The script only adds to
// server-rendered pages (a record's history on a click, the kind filter applied
// on a change); every text it shows goes in through textContent.
namespace cvnfleet::web {

// A const pointer at namespace scope has internal linkage unless an earlier declaration says
// extern. These three lines give the definitions below external linkage; without them, code in
// other translation units that names the texts would fail to link.
extern const char* const kPageCss;
extern const char* const kPageJs;
extern const char* const kIconSvg;

// Class names here are a contract with the markup: Add, Update and Delete are the action texts
// themselves, put into class attributes by the pages and the script. Bars take their colour from
// fill, being SVG, and the legend squares from background, so both are set in one rule. The action
// cell is coloured by position: column 4 in the table with id changes (Received, Terminal, Kind,
// Action), column 2 in a history table (Received, Action). Moving a column means changing the
// nth-child number too.
const char* const kPageCss = R"CSS(
:root { --ink: #1d2733; --muted: #5c6b7a; --line: #d5dde5; --band: #f3f6f9; --accent: #1f5f99;
        --add: #2e8b57; --update: #3b73b9; --delete: #c0392b; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: var(--ink); background: #fff; }
header { display: flex; gap: 24px; align-items: center; padding: 10px 20px; background: var(--ink); color: #fff; }
header .brand { font-weight: 600; }
header nav a { color: #cfe0f1; margin-right: 16px; text-decoration: none; }
header nav a.active, header nav a:hover { color: #fff; text-decoration: underline; }
main { padding: 12px 20px 40px; }
h1 { font-size: 20px; margin: 8px 0 12px; }
h2 { font-size: 16px; margin: 20px 0 6px; }
h2 small { color: var(--muted); font-weight: normal; }
a { color: var(--accent); }
form.search { display: flex; flex-wrap: wrap; gap: 10px; align-items: center; margin-bottom: 10px; }
form.search input[type=search] { width: 18em; padding: 4px 6px; }
table { border-collapse: collapse; width: 100%; margin: 6px 0; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid var(--line); vertical-align: top;
         overflow-wrap: break-word; }
th { background: var(--band); font-weight: 600; }
tr.record { cursor: pointer; }
tr.record:hover { background: #eef4fb; }
tr.removed td { color: var(--muted); text-decoration: line-through; }
tr.removed td .flag { text-decoration: none; }
tr.history > td { background: #fafbfc; padding: 6px 16px 10px; }
tr.history table { width: auto; }
.flag { display: inline-block; padding: 0 6px; border-radius: 8px; font-size: 12px; background: #eef1f4; }
.flag.anomaly, .flag.gap { background: #fde8e4; color: #8a2417; }
.flag.removed { background: #eceff1; color: var(--muted); }
.cp { font-family: monospace; font-size: 12px; padding: 0 2px; border: 1px solid #e0b4ab; border-radius: 3px;
      color: #8a2417; }
dl.summary { display: grid; grid-template-columns: max-content 1fr; gap: 2px 16px; margin: 0 0 10px; }
dl.summary dt { color: var(--muted); }
dl.summary dd { margin: 0; }
.pager, .count, .hint, .legend, .more { color: var(--muted); }
.empty { color: var(--muted); font-style: italic; }
svg.timeline { width: 100%; max-width: 900px; height: auto; display: block; margin: 8px 0 0; }
svg.timeline .axis { fill: var(--muted); stroke: var(--line); font-size: 11px; }
svg.timeline text.axis { stroke: none; }
rect.bar.Add, .key.Add::before { fill: var(--add); background: var(--add); }
rect.bar.Update, .key.Update::before { fill: var(--update); background: var(--update); }
rect.bar.Delete, .key.Delete::before { fill: var(--delete); background: var(--delete); }
svg.timeline a:hover rect { opacity: 0.75; }
.key::before { content: ""; display: inline-block; width: 10px; height: 10px; margin-right: 4px; }
#changes tr.change.Add td:nth-child(4), tr.history tr.change.Add td:nth-child(2) { color: var(--add); }
#changes tr.change.Delete td:nth-child(4), tr.history tr.change.Delete td:nth-child(2) { color: var(--delete); }
)CSS";

// One click listener on the document serves the record rows; clicks on a link stay with the
// browser. showHistory toggles: if the next row is already a history row it is removed, otherwise
// one is inserted and filled from the address in data-history. A second click while loading
// removes the row, and the late answer then fills a detached cell. fetch resolves on HTTP errors
// too, so a status that is not ok is turned into a rejection to reach catch. The filter lookup
// runs at once, which works because Layout loads the script with defer.
const char* const kPageJs = R"JS('use strict';
(function () {
  function cell(row, text, tag) {
    var c = document.createElement(tag || 'td');
    c.textContent = text;
    row.appendChild(c);
  }
  function showHistory(tr) {
    var next = tr.nextElementSibling;
    if (next && next.classList.contains('history')) { next.remove(); return; }
    var holder = document.createElement('tr');
    holder.className = 'history';
    var td = document.createElement('td');
    td.colSpan = tr.children.length;
    td.textContent = 'Loading the history...';
    holder.appendChild(td);
    tr.after(holder);
    fetch(tr.dataset.history, { credentials: 'same-origin' })
      .then(function (r) { return r.ok ? r.json() : Promise.reject(new Error('HTTP ' + r.status)); })
      .then(function (h) {
        td.textContent = '';
        var table = document.createElement('table');
        var head = document.createElement('tr');
        ['Received', 'Action', 'Instance', 'Sequence', 'Detail'].forEach(function (t) { cell(head, t, 'th'); });
        table.appendChild(head);
        h.changes.forEach(function (c) {
          var row = document.createElement('tr');
          row.className = 'change ' + c.action;
          cell(row, c.received); cell(row, c.action); cell(row, c.instance); cell(row, String(c.sequence));
          cell(row, c.detail);
          table.appendChild(row);
        });
        if (h.changes.length === 0) cell(table, 'No change is recorded.');
        td.appendChild(table);
      })
      .catch(function (e) { td.textContent = 'The history could not be read: ' + e.message; });
  }
  document.addEventListener('click', function (e) {
    var tr = e.target.closest('tr.record');
    if (tr && !e.target.closest('a')) showHistory(tr);
  });
  var filter = document.getElementById('change-filter');
  if (filter) {
    var kind = filter.querySelector('select[name=kind]');
    if (kind) kind.addEventListener('change', function () { filter.submit(); });
  }
})();
)JS";

// The colours repeat the values of --ink, --add, --update and --delete, because an SVG loaded as
// an icon does not see the page's custom properties; a change of palette has to be made in both
// places. The bars share a baseline at 13: 9 + 4, 5 + 8 and 7 + 6.
const char* const kIconSvg =
    R"SVG(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" fill="#1d2733"/><rect x="3" y="9" width="2" height="4" fill="#2e8b57"/><rect x="7" y="5" width="2" height="8" fill="#3b73b9"/><rect x="11" y="7" width="2" height="6" fill="#c0392b"/></svg>)SVG";

}  // namespace cvnfleet::web
