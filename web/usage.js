// Usage over the last 30 days per project: tokens and messages per day as bars, with totals.
import { get } from './api.js';
import { h, replace, note, basename, num, short, ago } from './dom.js';
import { loader } from './shared.js';

const W = 330, H = 64, GAP = 2;

// One row of 30 bars; each bar carries its day and value so that what is drawn can be checked.
function bars(days, value, kind, label) {
  const max = Math.max(1, ...days.map(value));
  const bw = (W - GAP * (days.length - 1)) / days.length;
  const svg = h('svg:svg', { viewBox: `0 0 ${W} ${H}`, class: `bars ${kind}`, role: 'img', 'aria-label': label, 'data-max': max });
  days.forEach((d, i) => {
    const v = value(d);
    const bh = v ? Math.max(1.5, (v / max) * (H - 2)) : 0;
    const rect = h('svg:rect', { x: (i * (bw + GAP)).toFixed(2), y: (H - bh).toFixed(2), width: bw.toFixed(2), height: bh.toFixed(2),
      rx: 1, 'data-date': d.date, 'data-value': v });
    rect.append(h('svg:title', {}, `${d.date}: ${num(v)} ${kind}`));
    svg.append(rect);
  });
  svg.append(h('svg:line', { x1: 0, x2: W, y1: H - 0.5, y2: H - 0.5, class: 'axis' }));
  return svg;
}

const tokensOf = (d) => d.inputTokens + d.outputTokens + d.cacheTokens;

// The busiest day under a chart, so that its scale reads without a hover.
function peak(days, value, kind) {
  let best = null;
  for (const d of days) if (value(d) > 0 && (!best || value(d) > value(best))) best = d;
  return best ? h('p', { class: 'peak muted' }, `Most: ${num(value(best))} ${kind} on ${best.date.slice(5)}`) : null;
}

// Every day's figures as a table, folded away under the charts.
function dayTable(days) {
  const shown = days.filter((d) => tokensOf(d) || d.messages).reverse();
  if (!shown.length) return null;
  return h('details', { class: 'days' }, h('summary', {}, `Day by day (${shown.length} ${shown.length === 1 ? 'day' : 'days'} with use)`),
    h('div', { class: 'table-scroll', tabindex: '0' }, h('table', {},
      h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Day'), h('th', { scope: 'col' }, 'Tokens'), h('th', { scope: 'col' }, 'Messages'))),
      h('tbody', {}, shown.map((d) => h('tr', {}, h('td', {}, d.date), h('td', {}, num(tokensOf(d))), h('td', {}, num(d.messages))))))));
}

function projectCard(p) {
  const days = p.days || [];
  return h('article', { class: 'card usage', 'data-project': p.projectPath },
    h('div', { class: 'item-head' }, h('strong', { class: 'grow' }, p.projectName || basename(p.projectPath)),
      p.lastActivity ? h('span', { class: 'muted' }, ago(p.lastActivity)) : null),
    h('p', { class: 'item-sub muted' }, p.projectPath),
    h('div', { class: 'legend' }, h('span', { class: 'key tokens' }), 'Tokens',
      h('strong', { class: 'total', 'data-total': 'tokens' }, num(p.totalTokens))),
    bars(days, tokensOf, 'tokens', `Tokens per day for ${p.projectName}`),
    peak(days, tokensOf, 'tokens'),
    h('div', { class: 'legend' }, h('span', { class: 'key messages' }), 'Messages',
      h('strong', { class: 'total', 'data-total': 'messages' }, num(p.totalMessages))),
    bars(days, (d) => d.messages, 'messages', `Messages per day for ${p.projectName}`),
    days.length ? h('div', { class: 'axis-labels muted' }, h('span', {}, days[0].date.slice(5)), h('span', {}, days[days.length - 1].date.slice(5))) : null,
    peak(days, (d) => d.messages, 'messages'),
    dayTable(days));
}

export function usageView(root) {
  let timer = null;
  const draw = (r) => {
    const projects = (r.projects || []).slice().sort((a, b) => b.totalTokens - a.totalTokens);
    clearTimeout(timer);
    if (r.refreshing) timer = setTimeout(l.reload, 2000);
    const counting = r.refreshing ? h('p', { class: 'muted', 'data-refreshing': '' }, 'Counting the usage logs… the figures grow until it is done.') : null;
    if (!projects.length)
      return replace(root, h('h1', {}, 'Usage'), counting,
        r.refreshing ? null : note('info', 'No usage in the last 30 days', 'Tokens and messages come from the Claude Code and Codex logs on the computer.'));
    const tokens = projects.reduce((s, p) => s + p.totalTokens, 0);
    const messages = projects.reduce((s, p) => s + p.totalMessages, 0);
    replace(root, h('h1', {}, 'Usage · 30 days'), counting,
      h('div', { class: 'totals' },
        h('div', {}, h('strong', { 'data-grand': 'tokens' }, short(tokens)), h('span', { class: 'muted' }, 'tokens')),
        h('div', {}, h('strong', { 'data-grand': 'messages' }, short(messages)), h('span', { class: 'muted' }, 'messages')),
        h('div', {}, h('strong', {}, String(projects.length)), h('span', { class: 'muted' }, projects.length === 1 ? 'project' : 'projects'))),
      projects.map(projectCard));
  };
  const l = loader(root, () => get('/project-activity'), draw);
  return { dispose() { l.stop(); clearTimeout(timer); } };
}
