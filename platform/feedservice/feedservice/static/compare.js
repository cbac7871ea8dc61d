// Runs side by side: equity rebased to 1 and drawdowns overlaid, their metrics, and the
// parameters in which they differ. The address (?runs=A,B,...) is the comparison's permalink.
'use strict';

const POLL_MS = 5000;
const runsParam = new URLSearchParams(location.search).get('runs') || '';

const METRICS = [
  ['status', 'status', (v) => shown(v)],
  ['first_day', 'first day', (v) => shown(v)],
  ['last_day', 'last day', (v) => shown(v)],
  ['total_value', 'total value', (v) => number(v, 2)],
  ['total_returns', 'total returns', percent],
  ['annualized_returns', 'annualised returns', percent],
  ['max_drawdown', 'max drawdown', percent],
].concat(RISK_METRICS.map((m) => ['risk.' + m, m.replace(/_/g, ' ') + ' (last day)',
                                  (v) => number(v, 4)]),
         [['trades', 'trades', (v) => number(v, 0)]]);

function valueOf(run, key) {
  return key.startsWith('risk.') ? run.risk[key.slice(5)] : run[key];
}

function label(run) {
  return 'backtest ' + shown(run.backtest_id);
}

function sideBySide(table, runs, rows) {
  const head = document.createElement('thead');
  const headRow = head.insertRow();
  headRow.append(element('th', ''));
  for (const run of runs) {
    const th = element('th');
    th.append(runLink(run));
    headRow.append(th);
  }
  const body = document.createElement('tbody');
  for (const [name, values] of rows) {
    const row = body.insertRow();
    row.append(element('th', name));
    for (const value of values) {
      const td = row.insertCell();
      td.textContent = value;
      td.className = 'num';
    }
  }
  table.replaceChildren(head, body);
}

function draw(doc) {
  const runs = doc.runs;
  if (charts) {
    const layout = (title, extra) => Object.assign({
      margin: {l: 60, r: 20, t: 36, b: 36}, legend: {orientation: 'h'},
      xaxis: {type: 'date'}, title: {text: title, x: 0.01, xanchor: 'left'}}, extra || {});
    Plotly.react('equity', runs.map((r) => ({x: r.equity.days, y: r.equity.rebased,
                                             name: label(r), mode: 'lines', type: 'scatter'})),
                 layout('Equity, rebased to 1'), CHART_CONFIG);
    Plotly.react('drawdown', runs.map((r) => ({x: r.equity.days, y: r.drawdown,
                                               name: label(r), mode: 'lines',
                                               type: 'scatter'})),
                 layout('Drawdown', {yaxis: {tickformat: '.1%'}}), CHART_CONFIG);
  }
  sideBySide(document.getElementById('metrics'), runs,
             METRICS.map(([key, name, format]) => [name, runs.map((r) => format(valueOf(r, key)))]));
  sideBySide(document.getElementById('differences'), runs,
             doc.differences.map((name) => [shown(name), runs.map((r) => {
               const v = r.parameters[name];
               return v === undefined ? DASH : typeof v === 'number' ? String(v) : shown(v);
             })]));
  document.getElementById('differences').hidden = doc.differences.length === 0;
  document.getElementById('same').hidden = doc.differences.length !== 0 || runs.length < 2;
  document.title = 'Compare ' + runs.map(label).join(', ');
  let status = runs.length + ' runs';
  if (doc.missing.length) status += ' \u00b7 not found: ' + doc.missing.map(shown).join(', ');
  if (doc.record_error) status += ' \u00b7 ' + shown(doc.record_error);
  document.getElementById('status').textContent = status;
  return runs.some((r) => r.status === 'running');
}

async function poll() {
  let again = true;
  try {
    again = draw(await fetchJson('/api/compare?runs=' + encodeURIComponent(runsParam)));
  } catch (error) {
    document.getElementById('status').textContent = 'not shown: ' + error.message;
  }
  if (again) setTimeout(poll, POLL_MS);
}

if (!charts) noChartLibrary(['equity', 'drawdown']);
poll();
