// The list of runs: polls /api/runs and shows every value as text, never as markup. Sorting,
// search and the status filter are kept in the address, so a view can be shared.
'use strict';

const POLL_MS = 2000;
const MAX_COMPARED = 16;
const body = document.querySelector('#runs tbody');
const headRow = document.querySelector('#runs thead tr');
const search = document.getElementById('search');
const statusFilter = document.getElementById('status-filter');
const compareButton = document.getElementById('compare');
const chosen = new Set();  // id texts of the runs ticked for comparing
let latest = null;

// The columns: key, heading, value of a run, text of that value, numeric.
const COLUMNS = [
  ['backtest_id', 'Backtest', (r) => r.backtest_id, null, false],
  ['algorithm_id', 'Algorithm', (r) => r.algorithm_id, (v) => shown(v), false],
  ['status', 'Status', (r) => r.status, null, false],
  ['first_day', 'First day', (r) => r.first_day, (v) => shown(v), false],
  ['last_day', 'Last day', (r) => r.last_day, (v) => shown(v), false],
  ['total_value', 'Total value', (r) => r.total_value, (v) => number(v, 2), true],
  ['total_returns', 'Returns', (r) => r.total_returns, percent, true],
  ['max_drawdown', 'Max drawdown', (r) => r.max_drawdown, percent, true],
  ['sharpe', 'Sharpe', (r) => r.sharpe, (v) => number(v, 3), true],
  ['trades', 'Trades', (r) => r.trades, (v) => number(v, 0), true],
];
const COMMENT = ['comment', 'Comment', (r) => r.comment, (v) => (v == null ? '' : shown(v)),
                 false];

function params() {
  return new URLSearchParams(location.search);
}

function setParam(name, value) {
  const p = params();
  if (value) p.set(name, value); else p.delete(name);
  const query = p.toString();
  history.replaceState(null, '', location.pathname + (query ? '?' + query : ''));
}

function columns(doc) {
  const extra = doc.parameters.map((name) => ['param:' + name, name,
    (r) => r.parameters[name], (v) => (typeof v === 'number' ? String(v) : shown(v)),
    false]);
  return COLUMNS.concat(extra, [COMMENT]);
}

function compare(a, b) {
  // Missing values last whatever the order; numbers before texts.
  const aMissing = a === null || a === undefined;
  const bMissing = b === null || b === undefined;
  if (aMissing || bMissing) return aMissing - bMissing;
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  if (typeof a === 'number') return -1;
  if (typeof b === 'number') return 1;
  return String(a).localeCompare(String(b), 'en', {numeric: true});
}

function sortedRuns(runs, cols) {
  const key = params().get('sort');
  const column = cols.find((c) => c[0] === key);
  if (!column) return runs;
  const descending = params().get('order') === 'desc';
  const out = runs.slice();
  out.sort((x, y) => {
    const a = column[2](x);
    const b = column[2](y);
    const missing = (a === null || a === undefined) - (b === null || b === undefined);
    if (missing) return missing;
    return descending ? compare(b, a) : compare(a, b);
  });
  return out;
}

function matches(run) {
  const wanted = params().get('status');
  if (wanted && run.status !== wanted) return false;
  const words = (params().get('q') || '').toLowerCase().split(/\s+/).filter(Boolean);
  const hay = [run.backtest_id, run.algorithm_id, run.comment]
    .map((v) => (v === null || v === undefined ? '' : String(v).toLowerCase())).join('\n');
  return words.every((w) => hay.includes(w));
}

function showHead(cols) {
  const key = params().get('sort');
  const descending = params().get('order') === 'desc';
  headRow.replaceChildren(element('th', '', 'pick'));
  for (const [name, heading, , , numeric] of cols) {
    const arrow = name === key ? (descending ? ' \u25bc' : ' \u25b2') : '';
    const th = element('th', heading + arrow, 'sortable' + (numeric ? ' num' : ''));
    th.dataset.sort = name;
    th.title = 'sort by ' + heading;
    th.addEventListener('click', () => {
      // A first click sorts numbers largest first, texts from A; a second turns it round.
      const again = params().get('sort') === name;
      const descending = again ? params().get('order') !== 'desc' : numeric;
      setParam('sort', name);
      setParam('order', descending ? 'desc' : '');
      if (latest) showRuns(latest);
    });
    headRow.append(th);
  }
}

function showStatuses(statuses) {
  if (statusFilter.options.length === 1) {
    for (const s of statuses) statusFilter.add(new Option(s, s));
  }
  statusFilter.value = params().get('status') || '';
}

function showRuns(doc) {
  latest = doc;
  showStatuses(doc.statuses);
  const cols = columns(doc);
  showHead(cols);
  const shownRuns = sortedRuns(doc.runs.filter(matches), cols);
  body.replaceChildren();
  for (const run of shownRuns) {
    const row = body.insertRow();
    row.dataset.id = run.id_text;
    const box = element('input');
    box.type = 'checkbox';
    box.checked = chosen.has(run.id_text);
    box.title = 'compare this run';
    box.addEventListener('change', () => {
      if (box.checked) chosen.add(run.id_text); else chosen.delete(run.id_text);
      showChosen();
    });
    row.insertCell().append(box);
    for (const [name, , value, format, numeric] of cols) {
      const td = row.insertCell();
      if (name === 'backtest_id') td.append(runLink(run));
      else if (name === 'status') td.append(statusBadge(run.status));
      else td.textContent = format(value(run));
      if (numeric) td.className = 'num';
      if (name.endsWith('_day')) td.className = 'day';
      if (name === 'comment') td.className = 'comment-cell';
    }
  }
  document.getElementById('empty').hidden = doc.runs.length > 0;
  let status = shownRuns.length === doc.runs.length ? doc.runs.length + ' runs'
    : shownRuns.length + ' of ' + doc.runs.length + ' runs';
  if (doc.record_error) status += ' \u00b7 ' + shown(doc.record_error);
  document.getElementById('status').textContent = status;
  showChosen();
}

function showChosen() {
  compareButton.disabled = chosen.size < 1 || chosen.size > MAX_COMPARED;
  compareButton.textContent = chosen.size > MAX_COMPARED
    ? 'Compare: at most ' + MAX_COMPARED + ' runs'
    : 'Compare chosen runs' + (chosen.size ? ' (' + chosen.size + ')' : '');
}

async function poll() {
  try {
    const algorithm = params().get('algorithm');
    showRuns(await fetchJson('/api/runs' + (algorithm ? '?algorithm=' +
                                            encodeURIComponent(algorithm) : '')));
  } catch (error) {
    document.getElementById('status').textContent = 'not updated: ' + error.message;
  }
  setTimeout(poll, POLL_MS);
}

search.value = params().get('q') || '';
search.addEventListener('input', () => {
  setParam('q', search.value);
  if (latest) showRuns(latest);
});
statusFilter.addEventListener('change', () => {
  setParam('status', statusFilter.value);
  if (latest) showRuns(latest);
});
compareButton.addEventListener('click', () => {
  // In the order of the table as shown.
  const ids = Array.from(body.rows, (r) => r.dataset.id).filter((id) => chosen.has(id));
  for (const id of chosen) if (!ids.includes(id)) ids.push(id);
  location.href = '/compare?runs=' + ids.join(',');
});

poll();
