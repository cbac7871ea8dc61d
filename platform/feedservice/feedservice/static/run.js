// One run's page: polls the API about every second and grows the charts with the feeds that
// arrived since the last poll (fetched by offset). Every value goes into the page as text.
'use strict';

const POLL_MS = 1000;
const SHEET_MS = 5000;
const PAGE = 50;
const BATCH = 5000;
// The id as the address gives it: its JSON text, percent-encoded (7, or %227%22 for "7").
const idSegment = location.pathname.split('/')[2] || '';
const base = '/api/runs/' + idSegment;

const RISK_SHOWN = new Set(['sharpe']);
const TRADE_COLUMNS = ['calendar_dt', 'order_book_id', 'side', 'position_effect',
                       'last_quantity', 'last_price', 'transaction_cost', 'commission', 'tax',
                       'order_id', 'exec_id'];
const LOG_COLUMNS = ['datetime', 'log_tag', 'text'];
const POSITION_COLUMNS = ['order_book_id', 'type', 'quantity', 'last_price', 'avg_price',
                          'market_value', 'pnl', 'margin', 'transaction_cost'];
const ACCOUNT_COLUMNS = ['account_type', 'cash', 'market_value', 'total_value',
                         'transaction_cost', 'margin'];
const DRAWDOWN_COLUMNS = ['start', 'trough', 'recovery', 'depth', 'days'];
const DATE_CHARTS = ['equity', 'drawdown', 'risk', 'rolling', 'plots'];

const state = {portfolio: 0, risk: 0, plots: 0, peak: -Infinity, accounts: -1, positions: -1,
               sheetCount: -1, sheetAt: 0, plotTraces: new Map()};

function getJson(path) {
  return fetchJson(base + path);
}

// Charts

const LAYOUT = {margin: {l: 60, r: 20, t: 36, b: 36}, legend: {orientation: 'h'},
                xaxis: {type: 'date'}};

// Titles sit at the left: the chart's tool bar takes the right of its top edge.
function layout(title, extra) {
  return Object.assign({}, LAYOUT, {title: {text: title, x: 0.01, xanchor: 'left'}}, extra || {});
}

function line(name, extra) {
  return Object.assign({x: [], y: [], name: name, mode: 'lines', type: 'scatter'}, extra || {});
}

function setUpRiskPicks() {
  const box = document.getElementById('risk-pick');
  RISK_METRICS.forEach((metric, i) => {
    const label = element('label');
    const input = element('input');
    input.type = 'checkbox';
    input.value = metric;
    input.checked = RISK_SHOWN.has(metric);
    input.addEventListener('change', () => {
      if (charts) Plotly.restyle('risk', {visible: input.checked}, [i]);
    });
    label.append(input, ' ' + metric.replace(/_/g, ' '));
    box.append(label);
  });
}

function yearlyLayout() {
  return layout('Yearly returns', {xaxis: {type: 'category'}, yaxis: {tickformat: '.1%'}});
}

function setUpCharts() {
  setUpRiskPicks();
  if (!charts) {
    noChartLibrary(['equity', 'drawdown', 'risk', 'monthly', 'yearly', 'rolling', 'plots']);
    return;
  }
  Plotly.newPlot('equity', [line('strategy'), line('benchmark')], layout('Unit net value'),
                 CHART_CONFIG);
  Plotly.newPlot('drawdown', [line('drawdown', {fill: 'tozeroy'})],
                 layout('Drawdown', {yaxis: {tickformat: '.1%'}}), CHART_CONFIG);
  Plotly.newPlot('risk', RISK_METRICS.map((m) => line(m, {visible: RISK_SHOWN.has(m)})),
                 layout('Risk metrics (pick them above)', {showlegend: true}), CHART_CONFIG);
  Plotly.newPlot('monthly', [{type: 'heatmap', x: [], y: [], z: [], colorscale: 'RdBu',
                              zmid: 0, hovertemplate: '%{y} %{x}: %{z:.2%}<extra></extra>',
                              colorbar: {tickformat: '.1%'}}],
                 layout('Monthly returns', {xaxis: {type: 'category'},
                                            yaxis: {type: 'category', autorange: 'reversed'}}),
                 CHART_CONFIG);
  Plotly.newPlot('yearly', [], yearlyLayout(), CHART_CONFIG);
  Plotly.newPlot('rolling', [line('sharpe'), line('volatility', {yaxis: 'y2'})],
                 layout('Rolling sharpe and volatility', {
                   margin: Object.assign({}, LAYOUT.margin, {r: 60}),  // the second axis
                   yaxis: {title: {text: 'sharpe'}},
                   yaxis2: {title: {text: 'volatility'}, overlaying: 'y', side: 'right',
                            tickformat: '.2%'}}), CHART_CONFIG);
  Plotly.newPlot('plots', [], layout('Series plotted by the strategy', {showlegend: true}),
                 CHART_CONFIG);
  linkDateAxes();
}

function linkDateAxes() {
  // Zooming or panning one date chart moves the others with it, at once.
  let busy = false;
  for (const id of DATE_CHARTS) {
    document.getElementById(id).on('plotly_relayout', (change) => {
      if (busy) return;
      let update = null;
      if ('xaxis.range[0]' in change) {
        update = {'xaxis.range': [change['xaxis.range[0]'], change['xaxis.range[1]']]};
      } else if ('xaxis.range' in change) {
        update = {'xaxis.range': change['xaxis.range']};
      } else if (change['xaxis.autorange']) {
        update = {'xaxis.autorange': true};
      }
      if (!update) return;
      busy = true;
      Promise.all(DATE_CHARTS.filter((other) => other !== id)
        .map((other) => Plotly.relayout(other, update)))
        .finally(() => { busy = false; });
    });
  }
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

function growPlots(rows, f) {
  if (!charts) return;
  const added = new Map();
  for (const row of rows) {
    const name = shown(row[f.series_name]);
    if (!added.has(name)) added.set(name, {x: [], y: []});
    added.get(name).x.push(row[f.calendar_dt]);
    added.get(name).y.push(row[f.value]);
  }
  for (const [name, points] of added) {
    if (!state.plotTraces.has(name)) {
      state.plotTraces.set(name, state.plotTraces.size);
      Plotly.addTraces('plots', line(name));
    }
    Plotly.extendTraces('plots', {x: [points.x], y: [points.y]}, [state.plotTraces.get(name)]);
  }
}

// The tear sheet

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov',
                'Dec'];

function showTearSheet(sheet) {
  fillRows(document.getElementById('drawdowns'), DRAWDOWN_COLUMNS,
           sheet.drawdowns.map((d) => DRAWDOWN_COLUMNS.map((c) => d[c])),
           {depth: percent});
  if (!charts) return;
  const years = [...new Set(sheet.monthly_returns.map(([month]) => month.slice(0, 4)))];
  const z = years.map(() => MONTHS.map(() => null));
  for (const [month, value] of sheet.monthly_returns) {
    z[years.indexOf(month.slice(0, 4))][Number(month.slice(5, 7)) - 1] = value;
  }
  Plotly.react('monthly', [Object.assign({}, document.getElementById('monthly').data[0],
                                         {x: MONTHS, y: years, z: z})],
               document.getElementById('monthly').layout, CHART_CONFIG);
  Plotly.react('yearly', [{type: 'bar', x: sheet.yearly_returns.map((r) => r[0]),
                            y: sheet.yearly_returns.map((r) => r[1]), name: 'yearly returns',
                            hovertemplate: '%{x}: %{y:.2%}<extra></extra>'}],
               yearlyLayout(), CHART_CONFIG);
  const r = sheet.rolling;
  Plotly.restyle('rolling', {x: [r.days, r.days], y: [r.sharpe, r.volatility]}, [0, 1]);
  Plotly.relayout('rolling', {'title.text': 'Rolling sharpe and volatility over ' +
                              sheet.rolling_days + ' trading days'});
}

async function updateTearSheet(run) {
  const count = run.feeds.portfolio_feeds;
  const now = Date.now();
  if (count === state.sheetCount || (run.status === 'running' && now - state.sheetAt < SHEET_MS)) {
    return;
  }
  showTearSheet(await getJson('/tearsheet'));
  state.sheetCount = count;
  state.sheetAt = now;
}

// Tables

function cellText(name, value) {
  if (name === 'log_tag') return value === 1 ? 'profiler' : value === 0 ? 'log' : shown(value);
  if (typeof value === 'number') return number(value, Number.isInteger(value) ? 0 : 4);
  return shown(value, name === 'text');
}

function fillRows(table, columns, rows, formats) {
  const head = document.createElement('thead');
  const headRow = head.insertRow();
  for (const name of columns) headRow.append(element('th', name.replace(/_/g, ' ')));
  const tbody = document.createElement('tbody');
  for (const values of rows) {
    const row = tbody.insertRow();
    columns.forEach((name, i) => {
      const value = values[i];
      const td = row.insertCell();
      td.textContent = formats && formats[name] ? formats[name](value) : cellText(name, value);
      if (typeof value === 'number') td.className = 'num';
      if (name === 'text') td.className = 'text';
      if (/(_dt|datetime|start|trough|recovery)$/.test(name)) td.className = 'day';
    });
  }
  table.replaceChildren(head, tbody);
}

function fillTable(table, columns, fields, rows) {
  const f = at(fields);
  fillRows(table, columns, rows.map((feed) => columns.map((name) => feed[f[name]])));
}

class PagedTable {
  // A table of one kind's feeds (those that match its filter), PAGE at a time; follows the
  // last page until paged back.
  constructor(kind, columns, label) {
    this.kind = kind;
    this.columns = columns;
    this.label = label;
    this.table = document.getElementById(kind);
    this.pager = document.getElementById(kind + '-pager');
    this.form = document.getElementById(kind + '-filter');
    this.total = 0;
    this.all = 0;
    this.page = 0;
    this.shown = null;
    this.following = true;
    const button = (caption, go) => {
      const b = element('button', caption);
      b.type = 'button';
      b.addEventListener('click', () => { go(); this.following = false; this.show(); });
      return b;
    };
    this.info = element('span');
    this.pager.append(
      button('first', () => { this.page = 0; }),
      button('previous', () => { this.page = Math.max(0, this.page - 1); }),
      button('next', () => { this.page = Math.min(this.pages() - 1, this.page + 1); }),
      button('last', () => { this.page = this.pages() - 1; this.following = true; }),
      this.info);
    this.form.addEventListener('submit', (event) => event.preventDefault());
    this.form.addEventListener('input', () => {
      this.page = 0;
      this.following = true;
      this.shown = null;
      this.show();
    });
  }

  query() {
    const p = new URLSearchParams();
    for (const [name, value] of new FormData(this.form)) if (value) p.set(name, value);
    return p.toString();
  }

  pages() {
    return Math.max(1, Math.ceil(this.total / PAGE));
  }

  update(all) {
    if (all === this.all && this.shown !== null) return Promise.resolve();
    this.all = all;
    return this.show();
  }

  async show() {
    const filter = this.query();
    if (!filter) this.total = this.all;
    if (this.following) this.page = this.pages() - 1;
    const key = filter + '/' + this.page + '/' + this.all;
    if (this.shown === key) return;
    let doc = await getJson('/' + this.kind + '?offset=' + this.page * PAGE + '&limit=' + PAGE +
                            (filter ? '&' + filter : ''));
    this.total = doc.total;
    const last = this.pages() - 1;
    if (this.page > last || (this.following && this.page !== last)) {
      this.page = last;
      doc = await getJson('/' + this.kind + '?offset=' + this.page * PAGE + '&limit=' + PAGE +
                          (filter ? '&' + filter : ''));
      this.total = doc.total;
    }
    fillTable(this.table, this.columns, doc.fields, doc.rows);
    this.info.textContent = 'page ' + (this.page + 1) + ' of ' + this.pages() + ' (' +
      (filter ? this.total + ' of ' + this.all : this.total) + ' ' + this.label + ')';
    this.shown = key;
  }
}

const trades = new PagedTable('trades', TRADE_COLUMNS, 'trades');
const logs = new PagedTable('logs', LOG_COLUMNS, 'lines');

// CSV downloads, from the same API with format=csv

function setUpDownloads() {
  for (const p of document.querySelectorAll('p.downloads')) {
    const link = element('a', 'CSV');
    link.download = '';
    const kind = p.dataset.kind;
    const table = p.dataset.table;
    const address = () => base + (kind ? '/' + kind + '?format=csv'
      : '/tearsheet?format=csv&table=' + table);
    link.href = address();
    if (kind === 'trades' || kind === 'logs') {
      // The download follows the table's filter.
      link.addEventListener('click', () => {
        const filter = (kind === 'trades' ? trades : logs).query();
        link.href = address() + (filter ? '&' + filter : '');
      });
    }
    p.append('Download ', link);
  }
}

// The run's facts

function fact(list, name, value) {
  const div = element('div');
  div.append(element('dt', name), element('dd', value));
  list.append(div);
}

function liveText(run) {
  const since = 'last feed ' + age(run.seconds_since_last_feed) + ' ago';
  if (run.status !== 'running') return since;
  const p = run.progress;
  return (p ? 'day ' + p.day + ' of ' + p.of + ' \u00b7 ' : '') + since;
}

function showSummary(run) {
  document.title = 'Run ' + shown(run.backtest_id);
  document.getElementById('title').textContent = 'Backtest ' + shown(run.backtest_id);
  const badge = document.getElementById('run-status');
  badge.replaceWith(Object.assign(statusBadge(run.status), {id: 'run-status'}));
  document.getElementById('live').textContent = liveText(run);
  const facts = document.getElementById('facts');
  facts.replaceChildren();
  fact(facts, 'algorithm', shown(run.algorithm_id));
  fact(facts, 'first day', shown(run.first_day));
  fact(facts, 'last day', shown(run.last_day));
  fact(facts, 'total value', number(run.total_value, 2));
  fact(facts, 'total returns', percent(run.total_returns));
  fact(facts, 'annualised returns', percent(run.annualized_returns));
  fact(facts, 'max drawdown', percent(run.max_drawdown));
  fact(facts, 'sharpe', number(run.sharpe, 3));
  fact(facts, 'trades', String(run.trades));
  for (const [name, value] of Object.entries(run.parameters)) {
    fact(facts, shown(name), typeof value === 'number' ? String(value) : shown(value));
  }
  const record = run.record;
  const comment = document.getElementById('comment');
  comment.textContent = record ? 'Comment: ' + shown(record.comment, true)
    : run.record_error ? shown(run.record_error)
      : run.run_records ? 'No run record for this backtest.'
        : 'Comments come from the run-record database (the service\'s --run-db).';
  const exception = document.getElementById('exception');
  exception.hidden = !(record && record.exception);
  exception.textContent = record && record.exception ? shown(record.exception, true) : '';
}

async function showLastDay(run) {
  const counts = run.feeds;
  if (counts.account_feeds === state.accounts && counts.position_feeds === state.positions) {
    return;
  }
  const doc = await getJson('/last_day');
  document.getElementById('day').textContent = doc.day ? 'on ' + shown(doc.day) : '';
  fillTable(document.getElementById('positions'), POSITION_COLUMNS, doc.positions.fields,
            doc.positions.rows);
  fillTable(document.getElementById('accounts'), ACCOUNT_COLUMNS, doc.accounts.fields,
            doc.accounts.rows);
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
    state.plots = await fetchNew('plots', state.plots, run.feeds.plot_feeds, growPlots);
    await updateTearSheet(run);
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
setUpDownloads();
poll();
