// One run's page: polls the API about every second and grows the charts with the feeds that
// arrived since the last poll (fetched by offset). Every value goes into the page as text.
'use strict';

const POLL_MS = 1000;
const PAGE = 50;
const BATCH = 5000;
const DASH = '\u2014';
const backtestId = decodeURIComponent(location.pathname.split('/')[2] || '');
const base = '/api/runs/' + encodeURIComponent(backtestId);
const charts = typeof Plotly !== 'undefined';

const RISK_METRICS = ['sharpe', 'sortino', 'beta', 'alpha', 'information_ratio',
                      'annual_volatility', 'max_drawdown', 'annual_tracking_error',
                      'annual_downside_risk'];
const RISK_SHOWN = new Set(['sharpe', 'beta', 'annual_volatility', 'max_drawdown']);
const TRADE_COLUMNS = ['calendar_dt', 'order_book_id', 'side', 'position_effect',
                       'last_quantity', 'last_price', 'transaction_cost', 'commission', 'tax',
                       'order_id', 'exec_id'];
const LOG_COLUMNS = ['datetime', 'log_tag', 'text'];
const POSITION_COLUMNS = ['order_book_id', 'type', 'quantity', 'last_price', 'avg_price',
                          'market_value', 'pnl', 'margin', 'transaction_cost'];
const ACCOUNT_COLUMNS = ['account_type', 'cash', 'market_value', 'total_value',
                         'transaction_cost', 'margin'];

const state = {portfolio: 0, risk: 0, peak: -Infinity, accounts: -1, positions: -1};

async function getJson(path) {
  const answer = await fetch(base + path, {cache: 'no-store'});
  const doc = await answer.json();
  if (!answer.ok) throw new Error(doc.error || 'the service answered ' + answer.status);
  return doc;
}

function text(value, digits) {
  if (value === null || value === undefined) return DASH;
  if (typeof value === 'number' && digits !== undefined) {
    return value.toLocaleString('en', {minimumFractionDigits: digits,
                                       maximumFractionDigits: digits});
  }
  return String(value);
}

function percent(value) {
  return value === null || value === undefined ? DASH : (100 * value).toFixed(2) + ' %';
}

// Charts

const LAYOUT = {margin: {l: 60, r: 20, t: 36, b: 36}, legend: {orientation: 'h'},
                xaxis: {type: 'date'}};
const CONFIG = {responsive: true, displaylogo: false};

function setUpCharts() {
  if (!charts) {
    for (const id of ['equity', 'drawdown', 'risk']) {
      const note = document.createElement('p');
      note.className = 'note';
      note.textContent = 'Charts need the chart library (install the plotly package ' +
                         'next to the feed service).';
      document.getElementById(id).replaceChildren(note);
    }
    return;
  }
  const line = (name, extra) => Object.assign({x: [], y: [], name: name, mode: 'lines',
                                               type: 'scatter'}, extra || {});
  Plotly.newPlot('equity', [line('strategy'), line('benchmark')],
                 Object.assign({title: {text: 'Unit net value'}}, LAYOUT), CONFIG);
  Plotly.newPlot('drawdown', [line('drawdown', {fill: 'tozeroy'})],
                 Object.assign({title: {text: 'Drawdown'},
                                yaxis: {tickformat: '.1%'}}, LAYOUT), CONFIG);
  Plotly.newPlot('risk', RISK_METRICS.map((m) => line(m, {visible: RISK_SHOWN.has(m) ||
                                                                   'legendonly'})),
                 Object.assign({title: {text: 'Risk metrics'}}, LAYOUT), CONFIG);
}

function at(fields) {
  const index = {};
  fields.forEach((name, i) => { index[name] = i; });
  return index;
}

async function fetchNew(kind, have, total, take) {
  // Everything from offset `have` on, in batches; returns the new offset.
  while (have < total) {
    const doc = await getJson('/' + kind + '?offset=' + have + '&limit=' + BATCH);
    if (doc.rows.length === 0) break;
    take(doc.rows, at(doc.fields));
    have += doc.rows.length;
  }
  return have;
}

function growEquity(rows, f) {
  const x = [[], []];
  const y = [[], []];
  const dx = [];
  const dy = [];
  for (const row of rows) {
    const k = row[f.is_benchmark] ? 1 : 0;
    const value = row[f.unit_net_value];
    x[k].push(row[f.calendar_dt]);
    y[k].push(value);
    if (k === 0) {
      if (value !== null && value > state.peak) state.peak = value;
      dx.push(row[f.calendar_dt]);
      dy.push(value !== null && state.peak > 0 ? value / state.peak - 1 : null);
    }
  }
  if (!charts) return;
  Plotly.extendTraces('equity', {x: x, y: y}, [0, 1]);
  if (dx.length) Plotly.extendTraces('drawdown', {x: [dx], y: [dy]}, [0]);
}

function growRisk(rows, f) {
  if (!charts) return;
  const xs = RISK_METRICS.map(() => []);
  const ys = RISK_METRICS.map(() => []);
  for (const row of rows) {
    RISK_METRICS.forEach((m, i) => { xs[i].push(row[f.calendar_dt]); ys[i].push(row[f[m]]); });
  }
  Plotly.extendTraces('risk', {x: xs, y: ys}, RISK_METRICS.map((_, i) => i));
}

// Tables

function fillTable(table, columns, fields, rows, numeric) {
  const f = at(fields);
  const head = document.createElement('thead');
  const headRow = head.insertRow();
  for (const name of columns) {
    const th = document.createElement('th');
    th.textContent = name.replace(/_/g, ' ');
    headRow.append(th);
  }
  const tbody = document.createElement('tbody');
  for (const feed of rows) {
    const row = tbody.insertRow();
    for (const name of columns) {
      const td = row.insertCell();
      const value = feed[f[name]];
      td.textContent = name === 'log_tag' ? (value === 1 ? 'profiler' : value === 0 ? 'log'
                                             : text(value))
        : typeof value === 'number' && numeric ? text(value, Number.isInteger(value) ? 0 : 4)
          : text(value);
      if (typeof value === 'number') td.className = 'num';
      if (name === 'text') td.className = 'text';
    }
  }
  table.replaceChildren(head, tbody);
}

class PagedTable {
  // A table of one kind's feeds, PAGE at a time; follows the last page until paged back.
  constructor(kind, columns, label) {
    this.kind = kind;
    this.columns = columns;
    this.label = label;
    this.table = document.getElementById(kind);
    this.pager = document.getElementById(kind + '-pager');
    this.total = 0;
    this.page = 0;
    this.shown = null;
    const button = (caption, go) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = caption;
      b.addEventListener('click', () => { go(); this.show(); });
      return b;
    };
    this.info = document.createElement('span');
    this.pager.append(
      button('first', () => { this.page = 0; }),
      button('previous', () => { this.page = Math.max(0, this.page - 1); }),
      button('next', () => { this.page = Math.min(this.pages() - 1, this.page + 1); }),
      button('last', () => { this.page = this.pages() - 1; }),
      this.info);
  }

  pages() {
    return Math.max(1, Math.ceil(this.total / PAGE));
  }

  update(total) {
    const atEnd = this.page >= this.pages() - 1;
    this.total = total;
    if (atEnd) this.page = this.pages() - 1;
    return this.show();
  }

  async show() {
    this.info.textContent = 'page ' + (this.page + 1) + ' of ' + this.pages() + ' (' +
                            this.total + ' ' + this.label + ')';
    // A full page never changes: it is fetched once; the last one again as it grows.
    const full = (this.page + 1) * PAGE <= this.total;
    const key = this.page + (full ? '/full' : '/' + this.total);
    if (this.shown === key) return;
    const doc = await getJson('/' + this.kind + '?offset=' + this.page * PAGE +
                              '&limit=' + PAGE);
    fillTable(this.table, this.columns, doc.fields, doc.rows, true);
    this.shown = key;
  }
}

const trades = new PagedTable('trades', TRADE_COLUMNS, 'trades');
const logs = new PagedTable('logs', LOG_COLUMNS, 'lines');

// The run's facts

function fact(list, name, value) {
  const div = document.createElement('div');
  const dt = document.createElement('dt');
  const dd = document.createElement('dd');
  dt.textContent = name;
  dd.textContent = value;
  div.append(dt, dd);
  list.append(div);
}

function showSummary(run) {
  document.title = 'Run ' + String(run.backtest_id);
  document.getElementById('title').textContent = 'Backtest ' + String(run.backtest_id);
  const live = document.getElementById('live');
  live.textContent = run.receiving ? 'receiving feeds' : 'not receiving';
  live.className = 'badge' + (run.receiving ? ' live' : '');
  const facts = document.getElementById('facts');
  facts.replaceChildren();
  fact(facts, 'algorithm', text(run.algorithm_id));
  fact(facts, 'first day', text(run.first_day));
  fact(facts, 'last day', text(run.last_day));
  fact(facts, 'total value', text(run.total_value, 2));
  fact(facts, 'total returns', percent(run.total_returns));
  fact(facts, 'max drawdown', percent(run.max_drawdown));
  fact(facts, 'sharpe', text(run.sharpe, 3));
  fact(facts, 'trades', String(run.trades));
  const record = run.record;
  if (record) fact(facts, 'state', text(record.state));
  const comment = document.getElementById('comment');
  comment.textContent = record ? 'Comment: ' + text(record.comment)
    : run.record_error ? run.record_error
      : run.run_records ? 'No run record for this backtest.' : '';
  const exception = document.getElementById('exception');
  exception.hidden = !(record && record.exception);
  exception.textContent = record && record.exception ? String(record.exception) : '';
}

async function showLastDay(run) {
  const counts = run.feeds;
  if (counts.account_feeds === state.accounts && counts.position_feeds === state.positions) {
    return;
  }
  const doc = await getJson('/last_day');
  document.getElementById('day').textContent = doc.day ? 'on ' + doc.day : '';
  fillTable(document.getElementById('positions'), POSITION_COLUMNS, doc.positions.fields,
            doc.positions.rows, true);
  fillTable(document.getElementById('accounts'), ACCOUNT_COLUMNS, doc.accounts.fields,
            doc.accounts.rows, true);
  state.accounts = counts.account_feeds;
  state.positions = counts.position_feeds;
}

async function poll() {
  const status = document.getElementById('status');
  try {
    const run = await getJson('');
    showSummary(run);
    state.portfolio = await fetchNew('portfolio', state.portfolio, run.feeds.portfolio_feeds,
                                     growEquity);
    state.risk = await fetchNew('risk', state.risk, run.feeds.risk_feeds, growRisk);
    await showLastDay(run);
    await trades.update(run.feeds.trade_feeds);
    await logs.update(run.feeds.log_feeds);
    status.textContent = 'updated ' + new Date().toLocaleTimeString();
  } catch (error) {
    status.textContent = 'not updated: ' + error.message;
  }
  setTimeout(poll, POLL_MS);
}

setUpCharts();
poll();
