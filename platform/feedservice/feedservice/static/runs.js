// The list of runs: polls /api/runs and shows every value as text, never as markup.
'use strict';

const POLL_MS = 2000;
const select = document.getElementById('algorithm');
const body = document.querySelector('#runs tbody');

function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

function number(value, digits) {
  return value === null || value === undefined ? '\u2014'
    : Number(value).toLocaleString('en', {minimumFractionDigits: digits,
                                          maximumFractionDigits: digits});
}

function percent(value) {
  return value === null || value === undefined ? '\u2014' : (100 * value).toFixed(2) + ' %';
}

function chosenAlgorithm() {
  return new URLSearchParams(location.search).get('algorithm') || '';
}

function showAlgorithms(algorithms) {
  const chosen = chosenAlgorithm();
  const wanted = [''].concat(algorithms.map(String));
  if (chosen && !wanted.includes(chosen)) wanted.push(chosen);
  const shown = Array.from(select.options, (o) => o.value);
  if (shown.join('\u0000') !== wanted.join('\u0000')) {
    select.replaceChildren();
    for (const value of wanted) {
      const option = new Option(value === '' ? 'all' : value, value);
      select.add(option);
    }
  }
  select.value = chosen;
}

function showRuns(doc) {
  showAlgorithms(doc.algorithms);
  body.replaceChildren();
  for (const run of doc.runs) {
    const row = body.insertRow();
    const link = document.createElement('a');
    link.href = '/runs/' + encodeURIComponent(String(run.backtest_id));
    link.textContent = String(run.backtest_id);
    row.insertCell().append(link);
    cell(row, run.algorithm_id === null ? '\u2014' : String(run.algorithm_id));
    cell(row, run.first_day || '\u2014');
    cell(row, run.last_day || '\u2014');
    cell(row, number(run.total_value, 2), 'num');
    cell(row, percent(run.total_returns), 'num');
    cell(row, percent(run.max_drawdown), 'num');
    cell(row, number(run.sharpe, 3), 'num');
    cell(row, String(run.trades), 'num');
    cell(row, run.receiving ? 'yes' : 'no', run.receiving ? 'yes' : '');
    cell(row, run.comment === null || run.comment === undefined ? '' : String(run.comment));
  }
  document.getElementById('empty').hidden = doc.runs.length > 0;
  let status = doc.runs.length + ' runs';
  if (doc.record_error) status += ' \u00b7 ' + doc.record_error;
  document.getElementById('status').textContent = status;
}

let generation = 0;  // a changed filter starts a new polling loop and ends the old one

async function poll(own) {
  try {
    const chosen = chosenAlgorithm();
    const url = '/api/runs' + (chosen ? '?algorithm=' + encodeURIComponent(chosen) : '');
    const answer = await fetch(url, {cache: 'no-store'});
    if (!answer.ok) throw new Error('the service answered ' + answer.status);
    showRuns(await answer.json());
  } catch (error) {
    document.getElementById('status').textContent = 'not updated: ' + error.message;
  }
  if (own === generation) setTimeout(() => poll(own), POLL_MS);
}

function restart() {
  generation += 1;
  poll(generation);
}

select.addEventListener('change', () => {
  const params = new URLSearchParams(location.search);
  if (select.value) params.set('algorithm', select.value); else params.delete('algorithm');
  const query = params.toString();
  history.replaceState(null, '', location.pathname + (query ? '?' + query : ''));
  restart();
});

restart();
