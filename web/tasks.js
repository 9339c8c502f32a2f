// The task board: create, edit, move between columns, delete.
import { get, post, patch, del } from './api.js';
import { h, replace, note, ago, toast } from './dom.js';
import { loader } from './shared.js';

const COLUMNS = [['backlog', 'Backlog'], ['in_progress', 'In progress'], ['done', 'Done']];

export function tasksView(root) {
  let tasks = [];
  const title = h('input', { type: 'text', placeholder: 'New task', 'aria-label': 'Task title', maxlength: 500 });
  const desc = h('textarea', { rows: 2, placeholder: 'Details (optional)', 'aria-label': 'Task details' });
  const create = h('form', { class: 'compose', onsubmit: async (e) => {
    e.preventDefault();
    if (!title.value.trim()) return;
    const body = { title: title.value.trim() };
    if (desc.value.trim()) body.description = desc.value.trim();
    try {
      await post('/tasks', body);
      title.value = '';
      desc.value = '';
      l.reload();
    } catch (err) { toast(`Not created: ${err.message}`); }
  } }, title, desc, h('div', { class: 'row' }, h('span', { class: 'grow' }), h('button', { type: 'submit' }, 'Add task')));

  const change = async (t, body) => {
    try { await patch(`/tasks/${encodeURIComponent(t.id)}`, body); } catch (err) { toast(`Not saved: ${err.message}`); }
    l.reload();
  };

  const editor = (t, card) => {
    const et = h('input', { type: 'text', value: t.title, 'aria-label': 'Title' });
    const ed = h('textarea', { rows: 3, 'aria-label': 'Details' });
    ed.value = t.description || '';
    replace(card, h('form', { class: 'compose', onsubmit: (e) => {
      e.preventDefault();
      change(t, { title: et.value.trim(), description: ed.value });
    } }, et, ed, h('div', { class: 'row' }, h('button', { type: 'button', class: 'secondary', onclick: () => draw() }, 'Cancel'),
      h('span', { class: 'grow' }), h('button', { type: 'submit' }, 'Save'))));
    et.focus();
  };

  const card = (t, col) => {
    const el = h('li', { class: 'item task', 'data-task': t.id, 'data-status': t.status });
    const idx = COLUMNS.findIndex(([k]) => k === col);
    const move = (to) => h('button', { class: 'secondary small', onclick: () => change(t, { status: to[0] }) }, idx >= 0 && COLUMNS.indexOf(to) < idx ? `‹ ${to[1]}` : `${to[1]} ›`);
    let confirming = false;
    const delBtn = h('button', { class: 'deny small', onclick: async () => {
      if (!confirming) { confirming = true; delBtn.textContent = 'Delete for good?'; return; }
      try { await del(`/tasks/${encodeURIComponent(t.id)}`); } catch (err) { toast(`Not deleted: ${err.message}`); }
      l.reload();
    } }, 'Delete');
    replace(el,
      h('div', { class: 'item-head' }, h('strong', { class: 'grow', dir: 'auto' }, t.title || '(untitled)'), h('span', { class: 'muted' }, ago(t.updatedAt))),
      t.description ? h('p', { class: 'item-sub', dir: 'auto' }, t.description) : null,
      h('div', { class: 'row wrap' },
        idx > 0 ? move(COLUMNS[idx - 1]) : null,
        idx < COLUMNS.length - 1 ? move(COLUMNS[idx < 0 ? 0 : idx + 1]) : null,
        h('button', { class: 'secondary small', onclick: () => editor(t, el) }, 'Edit'),
        h('span', { class: 'grow' }), delBtn));
    return el;
  };

  const draw = () => {
    const columns = [...COLUMNS];
    for (const t of tasks) if (!columns.some(([k]) => k === t.status)) columns.push([t.status, t.status]);
    replace(root, h('h1', {}, 'Tasks'), create,
      tasks.length ? columns.map(([key, label]) => {
        const mine = tasks.filter((t) => t.status === key);
        return h('section', { class: 'column', 'data-column': key },
          h('h2', {}, label, h('span', { class: 'muted' }, ` ${mine.length}`)),
          mine.length ? h('ul', { class: 'list' }, mine.map((t) => card(t, key))) : h('p', { class: 'empty small' }, 'Nothing here.'));
      }) : note('info', 'The board is empty', 'Add a task above; move it along as the work goes.'));
  };
  const l = loader(root, () => get('/tasks'), (r) => { tasks = r.tasks || []; draw(); });
  return { dispose() { l.stop(); } };
}
