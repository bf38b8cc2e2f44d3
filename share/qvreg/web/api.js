// Requests, formatting and the small DOM helpers every view shares.
// Server strings only ever reach the page as text nodes or attribute values.

export class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

export async function api(method, path) {
  let res;
  try {
    // Against the origin, never the page's address: one opened with credentials in it
    // (https://user:password@host/) makes fetch refuse every relative address. An empty body
    // still gets a Content-Length, which the web server wants on every POST.
    res = await fetch(new URL(path, location.origin), { method, headers: { Accept: 'application/json' }, body: method === 'POST' ? '' : undefined });
  } catch (e) {
    throw new ApiError(0, 'NETWORK', `${method} ${path}: ${e.message}`);
  }
  const text = await res.text();
  let body = null;
  try { body = text ? JSON.parse(text) : null; } catch { /* judged below */ }
  if (!res.ok) {
    const first = body && Array.isArray(body.errors) ? body.errors[0] : null;
    const err = new ApiError(res.status, (first && first.code) || `HTTP ${res.status}`,
      (first && first.message) || res.statusText || 'request failed');
    err.request = `${method} ${path.split('?')[0]}, HTTP ${res.status}`;
    throw err;
  }
  if (text && body === null) throw new ApiError(res.status, 'BAD_RESPONSE', `${method} ${path}: answer is not JSON`);
  return body;
}

// Repository names go into the path one segment at a time; "." and ".." would be
// folded away by the browser and name some other resource.
export function repoPath(name) {
  const segs = String(name).split('/');
  if (segs.some(s => s === '' || s === '.' || s === '..')) throw new ApiError(0, 'NAME_INVALID', `invalid repository name "${name}"`);
  return segs.map(encodeURIComponent).join('/');
}

export const repoHref = name => '#/repo/' + encodeURIComponent(name);

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v == null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat(Infinity)) {
    if (c != null && c !== false) e.append(c instanceof Node ? c : String(c));
  }
  return e;
}

const UNITS = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
export function fmtSize(n) {
  n = Number(n) || 0;
  if (n < 1024) return `${n} B`;
  let v = n, i = -1;
  do { v /= 1024; i++; } while (v >= 1023.95 && i < UNITS.length - 1);
  return `${v.toFixed(1)} ${UNITS[i]}`;
}

export const size = n => el('span', { class: 'size', title: `${n} bytes` }, fmtSize(n));

const pad = n => String(n).padStart(2, '0');
export function fmtDate(unix) {
  const d = new Date(unix * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function fmtAge(unix) {
  const s = Math.round(Date.now() / 1000 - unix);
  if (s < 60) return s < -60 ? 'in the future' : 'just now';
  const steps = [[60, 'minute'], [3600, 'hour'], [86400, 'day'], [86400 * 30, 'month'], [86400 * 365, 'year']];
  let [div, unit] = steps[0];
  for (const st of steps) if (s >= st[0]) [div, unit] = st;
  const n = Math.floor(s / div);
  return `${n} ${unit}${n === 1 ? '' : 's'} ago`;
}

export const when = unix => el('time', { datetime: new Date(unix * 1000).toISOString() },
  fmtDate(unix), el('span', { class: 'age' }, fmtAge(unix)));

export function fmtMs(ms) {
  ms = Number(ms) || 0;
  if (ms < 60000) return `${(ms / 1000).toFixed(1)} s`;
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)} min ${s % 60} s`;
}

export const shortDigest = d => String(d).replace(/^sha256:/, '').slice(0, 12);

// Clipboard needs a secure context; on plain http we select the text so the user can copy it.
export async function copy(text, target, button) {
  const label = button.textContent;
  let msg = 'Copied';
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
  } catch {
    if (target.textContent !== text) target.textContent = text;
    const range = document.createRange();
    range.selectNodeContents(target);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    msg = 'Selected: press Ctrl+C';
  }
  button.textContent = msg;
  setTimeout(() => { button.textContent = label; }, 1500);
}

export const copyButton = (text, target) =>
  el('button', { type: 'button', class: 'copy small', onclick: e => copy(text, target, e.currentTarget) }, 'Copy');

export function showError(err) {
  const box = document.getElementById('error');
  const code = err instanceof ApiError ? err.code : 'ERROR';
  box.append(el('p', {}, el('strong', {}, code), ': ', err.message || String(err),
    err.request ? el('span', { class: 'muted small' }, ` (${err.request})`) : ''));
}

export const clearErrors = () => document.getElementById('error').replaceChildren();

let settle = null;

// One shared dialog for every confirmation; a second request, or navigation, answers the first with "no".
export function confirmAction(lines, okLabel = 'Delete') {
  const dlg = document.getElementById('confirm');
  const ok = document.getElementById('confirm-ok');
  const cancel = document.getElementById('confirm-cancel');
  closeConfirm();
  document.getElementById('confirm-text').replaceChildren(...[lines].flat().map(l => el('p', {}, l)));
  ok.textContent = okLabel;
  return new Promise(resolve => {
    settle = v => {
      settle = null;
      ok.onclick = cancel.onclick = dlg.oncancel = null;
      if (dlg.open) dlg.close();
      resolve(v);
    };
    ok.onclick = () => settle(true);
    cancel.onclick = () => settle(false);
    dlg.oncancel = () => settle && settle(false);
    dlg.showModal();
  });
}

export const closeConfirm = () => settle && settle(false);

export function busy(on) { document.body.dataset.ready = on ? '0' : '1'; }
