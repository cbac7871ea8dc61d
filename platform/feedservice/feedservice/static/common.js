// What the pages share: fetching the API, and writing values as text for people.
'use strict';

const DASH = '\u2014';

// Characters that could hide or disguise text: control characters, bidirectional controls,
// format characters, separators other than the blank, surrogates and unassigned code points.
// They are shown as escapes (\x1b, \u202e, \U0001f000), as the `runs` command shows them.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Cs}\p{Co}\p{Cn}\p{Zl}\p{Zp}]|(?! )\p{Zs}/gu;
const HIDDEN_KEEPING_LINES = /(?![\n\t])[\p{Cc}\p{Cf}\p{Cs}\p{Co}\p{Cn}\p{Zl}\p{Zp}]|(?! )\p{Zs}/gu;
const NAMED = {'\n': '\\n', '\r': '\\r', '\t': '\\t'};

function escapeChar(c) {
  if (NAMED[c]) return NAMED[c];
  const code = c.codePointAt(0);
  const hex = code.toString(16);
  if (code < 0x100) return '\\x' + hex.padStart(2, '0');
  if (code < 0x10000) return '\\u' + hex.padStart(4, '0');
  return '\\U' + hex.padStart(8, '0');
}

// A value as one line of text; lines: true keeps line breaks and tabs (a log line, a
// traceback), shown in a box of its own where they cannot pass for another row.
function shown(value, lines) {
  if (value === null || value === undefined) return DASH;
  return String(value).replace(lines ? HIDDEN_KEEPING_LINES : HIDDEN, escapeChar);
}

function number(value, digits) {
  if (value === null || value === undefined) return DASH;
  if (typeof value !== 'number') return shown(value);
  return value.toLocaleString('en', {minimumFractionDigits: digits,
                                     maximumFractionDigits: digits});
}

function percent(value) {
  return typeof value === 'number' ? (100 * value).toFixed(2) + ' %' : DASH;
}

async function fetchJson(url) {
  const answer = await fetch(url, {cache: 'no-store'});
  let doc = null;
  try { doc = await answer.json(); } catch (error) { doc = null; }
  if (!answer.ok) {
    throw new Error((doc && doc.error) || 'the service answered ' + answer.status);
  }
  return doc;
}

function element(tag, text, cls) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = text;
  if (cls) node.className = cls;
  return node;
}

function runLink(run) {
  const link = element('a', shown(run.backtest_id));
  link.href = '/runs/' + run.id_text;
  return link;
}

function statusBadge(status) {
  return element('span', status, 'badge status-' + String(status).replace(/[^a-z]+/g, '-'));
}

// Seconds as "12 s", "3 min", "2 h 5 min".
function age(seconds) {
  if (typeof seconds !== 'number') return DASH;
  if (seconds < 90) return Math.round(seconds) + ' s';
  if (seconds < 5400) return Math.round(seconds / 60) + ' min';
  const hours = Math.floor(seconds / 3600);
  return hours + ' h ' + Math.round((seconds - hours * 3600) / 60) + ' min';
}

const RISK_METRICS = ['sharpe', 'sortino', 'beta', 'alpha', 'information_ratio',
                      'annual_volatility', 'max_drawdown', 'annual_tracking_error',
                      'annual_downside_risk'];
const charts = typeof Plotly !== 'undefined';
const CHART_CONFIG = {responsive: true, displaylogo: false};

function noChartLibrary(ids) {
  for (const id of ids) {
    const note = element('p', 'Charts need the chart library: pip install ' +
                         '"kelvane-feedservice[pages]" (or plotly) next to the feed service.',
                         'note');
    document.getElementById(id).replaceChildren(note);
  }
}
