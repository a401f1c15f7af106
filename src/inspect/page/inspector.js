'use strict';
// The inspector page. Everything that came from a webhook (bodies, headers,
// paths) is put into the page as text, never as HTML.
(() => {
  const $ = (id) => document.getElementById(id);
  // As many rows as the history keeps: older ones leave the page as new ones come.
  const ROW_CAP = 1000;
  const state = {
    rows: new Map(), order: [], selected: null, detail: null, nextBefore: null, clearArmed: null,
    // Deliveries in flight by this run's key: { p, tr, settled }; settled ones
    // by delivery ID until their history row takes their place.
    pending: new Map(), settledByDelivery: new Map(),
    online: null, locked: false, lastFresh: -Infinity, lastStatusNewest: 0, checkedNewest: 0, source: null,
  };

  function el(tag, opts = {}, children = []) {
    const node = document.createElement(tag);
    if (opts.cls) node.className = opts.cls;
    if (opts.text !== undefined) node.textContent = String(opts.text);
    for (const c of children) node.append(c);
    return node;
  }

  // The secret travels as the page's HttpOnly cookie; a change also carries
  // the page's own Origin, which the browser adds.
  async function api(method, path, body) {
    const init = { method, headers: {}, credentials: 'same-origin' };
    if (method !== 'GET') {
      init.headers['Content-Type'] = 'application/json';
      if (body !== undefined) init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch {
      throw new Error('the inspector is not reachable (is zendrova listen running?)');
    }
    if (res.status === 401) showLocked();
    const data = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(data.error || ('HTTP ' + res.status));
    return data;
  }

  // Characters that hide or reorder text (zero-width, bidirectional
  // controls) are shown as escapes, so that what is seen is what was sent.
  const INVISIBLE = /[\u200B-\u200F\u202A-\u202E\u2066-\u2069]/g;
  function visible(text) {
    return String(text).replace(INVISIBLE, (c) => '\\u' + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0'));
  }

  function banner(text) {
    $('banner').textContent = text || '';
    $('banner').hidden = !text;
  }
  function showLocked() {
    state.locked = true;
    banner("This page's secret is missing or was replaced. Run 'zendrova inspect --open' to open the page again.");
    setPill('locked', 'offline');
  }
  function setPill(text, cls, title) {
    const pill = $('conn');
    pill.textContent = text;
    pill.className = 'pill ' + cls;
    pill.title = title || text;
  }

  // ---- filter ----
  function filter() {
    return {
      status: $('f-status').value, endpoint: $('f-endpoint').value.trim(), method: $('f-method').value,
      path: $('f-path').value.trim(), q: $('f-q').value.trim(),
    };
  }
  function statusClass(d) {
    if (!d.status && (d.hold === 'held' || d.hold === 'redelivering')) return 'held';
    if (d.status === 0 || d.error) return 'failed';
    return Math.floor(d.status / 100) + 'xx';
  }
  // The server's rule (endpointMatches), for live rows: the name or its
  // slug (whole, or up to a dash), or the beginning of the ID, any case.
  function slug(text) { return text.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, ''); }
  function endpointMatches(wanted, name, id) {
    const w = wanted.trim().toLowerCase();
    if (!w) return true;
    name = name || '';
    if (name.toLowerCase() === w || (id || '').toLowerCase().startsWith(w)) return true;
    const ws = slug(w), ns = slug(name);
    return ws !== '' && (ns === ws || ns.startsWith(ws + '-'));
  }
  function filtering(f) { return Object.values(f).some((v) => v); }
  // The live stream carries summaries only, so text in bodies is checked by the server.
  function matches(d, f) {
    if (f.status && statusClass(d) !== f.status) return false;
    if (f.endpoint && !endpointMatches(f.endpoint, d.endpoint, d.endpoint_id)) return false;
    if (f.method && d.method.toUpperCase() !== f.method) return false;
    if (f.path && !d.path.toLowerCase().includes(f.path.toLowerCase())) return false;
    return true;
  }
  function query(before) {
    const p = new URLSearchParams({ limit: '1000' });
    for (const [k, v] of Object.entries(filter())) if (v) p.set(k, v);
    if (before) p.set('before', String(before));
    return '/api/deliveries?' + p.toString();
  }

  // ---- list ----
  function timeText(ms) {
    const d = new Date(ms);
    const pad = (n, w = 2) => String(n).padStart(w, '0');
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + '.' + pad(d.getMilliseconds(), 3);
  }
  // The terminal's rule too: "<1 ms", "N ms", "N.N s", then "NmNs".
  function durationText(ms) {
    if (ms < 1) return '<1 ms';
    if (ms < 1000) return Math.floor(ms) + ' ms';
    if (ms < 60000) return (Math.floor(ms / 100) / 10).toFixed(1) + ' s';
    const total = Math.floor(ms / 1000);
    return Math.floor(total / 60) + 'm' + (total % 60) + 's';
  }
  // Kept while its local server was down, not delivered yet.
  function isHeld(d) { return d.hold === 'held' || d.hold === 'redelivering'; }
  function statusText(d) {
    if (isHeld(d) && !d.status) return 'held';
    return d.status === 0 || (d.error && !d.status) ? 'failed' : String(d.status);
  }

  // Rows are copies of one empty row, filled in as text; a single click
  // handler on the table body serves them all.
  const rowTemplate = el('tr', {}, [el('td'), el('td'), el('td'), el('td', { cls: 'path' }), el('td'), el('td')]);
  function rowFor(d) {
    const tr = rowTemplate.cloneNode(true);
    const c = tr.cells;
    c[0].className = 'st-' + statusClass(d);
    c[0].textContent = statusText(d) + (d.replay ? ' ↻' : '');
    signatureBadge(c[0], d);
    c[1].textContent = timeText(d.received_ms);
    c[2].textContent = d.method;
    c[3].textContent = visible(d.path);
    c[4].textContent = visible(d.endpoint);
    c[5].textContent = durationText(d.duration_ms);
    tr.dataset.id = String(d.id);
    tr.title = visible(d.target + d.path) + (d.error ? '\n' + visible(d.error) : '');
    return tr;
  }

  // ---- deliveries in flight ----
  function pendingRowFor(p) {
    const tr = rowTemplate.cloneNode(true);
    tr.classList.add('pending');
    const c = tr.cells;
    c[0].className = 'st-pending';
    c[0].textContent = 'pending';
    c[1].textContent = timeText(p.received_ms);
    c[2].textContent = p.method;
    c[3].textContent = visible(p.path);
    c[4].textContent = visible(p.endpoint);
    c[5].textContent = durationText(Math.max(0, Date.now() - p.received_ms));
    tr.dataset.key = String(p.key);
    tr.title = visible(p.target + p.path);
    return tr;
  }
  function pendingShown(p) {
    const f = filter();
    return !f.status && !f.q && matches({ ...p, status: 1, error: '' }, f);
  }
  function addPending(p) {
    if (state.pending.has(p.key)) return;
    const entry = { p, tr: pendingRowFor(p), settled: null };
    state.pending.set(p.key, entry);
    if (pendingShown(p)) $('rows').prepend(entry.tr);
    updateEmpty();
  }
  function settle(s) {
    const entry = state.pending.get(s.key);
    if (!entry) return;
    entry.settled = s;
    const c = entry.tr.cells;
    const d = { status: s.status, error: s.error };
    c[0].className = 'st-' + statusClass(d);
    c[0].textContent = statusText(d);
    c[5].textContent = durationText(s.duration_ms);
    if (s.delivery_id) state.settledByDelivery.set(s.delivery_id, s.key);
    // Without a history no row follows: the settled one goes after a while.
    entry.timer = setTimeout(() => dropPending(s.key), 10000);
  }
  function dropPending(key) {
    const entry = state.pending.get(key);
    if (!entry) return;
    clearTimeout(entry.timer);
    entry.tr.remove();
    state.pending.delete(key);
    if (entry.settled) state.settledByDelivery.delete(entry.settled.delivery_id);
    updateEmpty();
  }
  function clearPending() { for (const key of [...state.pending.keys()]) dropPending(key); }
  setInterval(() => {
    const now = Date.now();
    for (const { p, tr, settled } of state.pending.values())
      if (!settled) tr.cells[5].textContent = durationText(Math.max(0, now - p.received_ms));
  }, 100);

  function updateEmpty() {
    const any = state.order.length > 0 || $('rows').querySelector('tr.pending');
    const f = filtering(filter());
    $('empty').hidden = !!any || f;
    $('no-match').hidden = !!any || !f;
    $('more').hidden = !state.nextBefore;
  }

  function renderList(fresh) {
    const rows = document.createDocumentFragment();
    for (const { p, tr } of state.pending.values()) if (pendingShown(p)) rows.prepend(tr);
    for (const id of state.order) {
      const tr = rowFor(state.rows.get(id));
      if (id === state.selected) tr.classList.add('selected');
      if (id === fresh) tr.classList.add('fresh');
      rows.append(tr);
    }
    $('rows').replaceChildren(rows);
    updateEmpty();
  }

  // Rows beyond the cap leave from the bottom, with their data.
  function trim() {
    while (state.order.length > ROW_CAP) {
      const id = state.order.pop();
      state.rows.delete(id);
      const last = $('rows').lastElementChild;
      if (last && last.dataset.id === String(id)) last.remove();
      else $('rows').querySelector('tr[data-id="' + id + '"]')?.remove();
      state.nextBefore = state.order[state.order.length - 1];
    }
  }

  function addRows(list, fresh) {
    // The common live case, one new delivery on top, adds one row only (in
    // place of its pending row when there is one).
    const d0 = list[0];
    if (list.length === 1 && state.order.length && !state.rows.has(d0.id) && d0.id > state.order[0]) {
      state.rows.set(d0.id, d0);
      state.order.unshift(d0.id);
      const tr = rowFor(d0);
      // One highlight at a time: at hundreds a second they would keep every frame busy.
      if (d0.id === fresh && performance.now() - state.lastFresh > 1000) {
        tr.classList.add('fresh');
        state.lastFresh = performance.now();
      }
      const key = state.settledByDelivery.get(d0.delivery_id);
      const entry = key !== undefined ? state.pending.get(key) : null;
      if (entry && entry.tr.isConnected) {
        entry.tr.replaceWith(tr);
        clearTimeout(entry.timer);
        state.pending.delete(key);
        state.settledByDelivery.delete(d0.delivery_id);
      } else {
        if (entry) dropPending(key);
        const firstReal = $('rows').querySelector('tr:not(.pending)');
        if (firstReal) firstReal.before(tr); else $('rows').append(tr);
      }
      trim();
      updateEmpty();
      return;
    }
    for (const d of list) {
      if (!state.rows.has(d.id)) state.order.push(d.id);
      state.rows.set(d.id, d);
      const key = state.settledByDelivery.get(d.delivery_id);
      if (key !== undefined) dropPending(key);
    }
    state.order.sort((a, b) => b - a);
    if (state.order.length > ROW_CAP) {
      for (const id of state.order.splice(ROW_CAP)) state.rows.delete(id);
      state.nextBefore = state.order[state.order.length - 1];
    }
    renderList(fresh);
  }

  async function reload() {
    try {
      const data = await api('GET', query());
      state.rows.clear();
      state.order = [];
      state.nextBefore = data.next_before;
      addRows(data.deliveries);
      performance.mark('zv-list-shown');  // read by the browser test's timing
    } catch (e) { notice(e.message, true); }
  }
  let reloadTimer = null;
  function reloadSoon() { clearTimeout(reloadTimer); reloadTimer = setTimeout(reload, 200); }

  // ---- live stream ----
  function connect() {
    if (state.source) state.source.close();
    const source = new EventSource('/api/events');
    state.source = source;
    // The browser retries a stream that breaks; one it gave up on (the
    // server was gone when it tried) is opened again here.
    source.onerror = () => {
      if (source.readyState === EventSource.CLOSED && state.source === source && !state.locked) setTimeout(connect, 2000);
    };
    source.addEventListener('delivery', (ev) => {
      const d = JSON.parse(ev.data);
      const f = filter();
      if (f.q) return reloadSoon();
      if (matches(d, f)) addRows([d], d.id);
      else { const key = state.settledByDelivery.get(d.delivery_id); if (key !== undefined) dropPending(key); }
    });
    source.addEventListener('pending', (ev) => addPending(JSON.parse(ev.data)));
    source.addEventListener('settled', (ev) => settle(JSON.parse(ev.data)));
    source.addEventListener('cleared', () => { clearView(); });
    source.addEventListener('reset', () => reload());
  }

  // ---- the daemon's status ----
  function pillFor(s) {
    const t = s.tunnel;
    if (t.state === 'connected') {
      return ['connected as ' + t.name + ' since ' + timeText(t.since_ms).slice(0, 8), 'connected', t.text];
    }
    if (t.state === 'reconnecting') {
      const secs = Math.ceil((t.retry_in_ms || 0) / 1000);
      return ['reconnecting in ' + secs + ' s' + (t.last_error ? ': ' + t.last_error : ''), 'reconnecting', t.text];
    }
    return [t.state, t.state.replace(' ', '-'), t.text];
  }
  async function pollStatus() {
    if (state.locked) return;
    try {
      const s = await api('GET', '/api/status');
      const [text, cls, title] = pillFor(s);
      setPill(text, cls, title + (s.in_flight ? ' · ' + s.in_flight + ' in flight' : '') +
        (s.history_drops ? ' · ' + s.history_drops + ' not recorded' : ''));
      if (state.online === false) {
        // Back after a restart: what the page holds from before may be gone.
        banner('');
        clearPending();
        reload();
        if (!state.source || state.source.readyState === EventSource.CLOSED) connect();
      }
      state.online = true;
      for (const p of s.pending) addPending(p);
      // Rows that another process added (a replay from a terminal) come
      // through no stream: a newest row unknown a second later is fetched.
      const known = state.order.length ? state.order[0] : 0;
      if (state.lastStatusNewest > Math.max(known, state.checkedNewest)) {
        state.checkedNewest = state.lastStatusNewest;
        fetchNewer();
      }
      state.lastStatusNewest = s.newest_id;
    } catch (e) {
      if (state.locked) return;
      state.online = false;
      setPill('page offline', 'offline', e.message);
      banner('The daemon is gone (zendrova listen stopped). This page reconnects by itself as soon as it is back.');
    }
    setTimeout(pollStatus, 1000);
  }
  async function fetchNewer() {
    try {
      const p = new URLSearchParams({ limit: '100' });
      for (const [k, v] of Object.entries(filter())) if (v) p.set(k, v);
      const data = await api('GET', '/api/deliveries?' + p.toString());
      const known = state.order.length ? state.order[0] : 0;
      const fresh = data.deliveries.filter((d) => d.id > known && !state.rows.has(d.id));
      if (fresh.length) addRows(fresh);
    } catch { /* the next poll tries again */ }
  }

  function clearView() {
    state.rows.clear();
    state.order = [];
    state.nextBefore = null;
    state.selected = null;
    state.detail = null;
    $('detail-body').hidden = true;
    $('pick').hidden = false;
    renderList();
  }

  // ---- detail ----
  function notice(text, isError) {
    $('notice').textContent = text;
    $('notice').classList.toggle('error', !!isError);
  }

  function decodeBase64(text) {
    const bin = atob(text);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }
  function encodeBase64(bytes) {
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(bin);
  }
  function headerValue(headers, name) {
    const h = headers.find(([n]) => n.toLowerCase() === name);
    return h ? h[1] : '';
  }
  function utf8(bytes) {
    try { return new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch { return null; }
  }

  function hexDump(bytes) {
    const lines = [];
    for (let off = 0; off < bytes.length; off += 16) {
      const chunk = bytes.subarray(off, off + 16);
      const hex = Array.from(chunk, (b) => b.toString(16).padStart(2, '0')).join(' ');
      const ascii = Array.from(chunk, (b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : '.')).join('');
      lines.push(off.toString(16).padStart(8, '0') + '  ' + hex.padEnd(47) + '  ' + ascii);
    }
    return lines.join('\n');
  }

  // Where JSON text stops being valid: the browser's own message does not
  // always say, so a small scanner finds the offset.
  function jsonErrorOffset(text) {
    let i = 0;
    const ws = () => { while (i < text.length && ' \t\n\r'.includes(text[i])) i++; };
    const fail = () => { throw i; };
    const lit = (word) => { if (text.startsWith(word, i)) i += word.length; else fail(); };
    const str = () => {
      i++;
      while (i < text.length && text[i] !== '"') {
        if (text.charCodeAt(i) < 0x20) fail();
        if (text[i] === '\\') {
          i++;
          if (text[i] === 'u') { if (!/^[0-9a-fA-F]{4}$/.test(text.slice(i + 1, i + 5))) fail(); i += 4; }
          else if (!'"\\/bfnrt'.includes(text[i] || 'x')) fail();
        }
        i++;
      }
      if (i >= text.length) fail();
      i++;
    };
    const num = () => {
      const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i));
      if (!m) fail();
      i += m[0].length;
    };
    const value = () => {
      ws();
      const c = text[i];
      if (c === '{') {
        i++; ws();
        if (text[i] === '}') { i++; return; }
        for (;;) {
          ws(); if (text[i] !== '"') fail(); str(); ws();
          if (text[i] !== ':') fail(); i++; value(); ws();
          if (text[i] === ',') { i++; continue; }
          if (text[i] === '}') { i++; return; }
          fail();
        }
      } else if (c === '[') {
        i++; ws();
        if (text[i] === ']') { i++; return; }
        for (;;) {
          value(); ws();
          if (text[i] === ',') { i++; continue; }
          if (text[i] === ']') { i++; return; }
          fail();
        }
      } else if (c === '"') str();
      else if (c === 't') lit('true');
      else if (c === 'f') lit('false');
      else if (c === 'n') lit('null');
      else num();
    };
    try { value(); ws(); if (i < text.length) fail(); } catch (at) { if (typeof at === 'number') return at; throw at; }
    return -1;
  }

  function jsonErrorPosition(text, message) {
    const pos = jsonErrorOffset(text);
    if (pos < 0) return message;
    const before = text.slice(0, pos).split('\n');
    return 'line ' + before.length + ', column ' + (before[before.length - 1].length + 1) + ' (offset ' + pos + ')';
  }

  function renderBody(container, b64, headers, size, truncated) {
    const parts = [];
    const bytes = decodeBase64(b64);
    const note = (text, isError) => parts.push(el('div', { cls: 'note' + (isError ? ' error' : ''), text }));
    if (bytes.length === 0) {
      note('no body');
      return container.replaceChildren(...parts);
    }
    note(size + ' bytes');
    if (truncated) {
      // A cut body is never valid JSON (nor a whole form): it is shown as it was kept.
      note('cut at 1 MiB; shown as text');
      parts.push(el('pre', { text: visible(new TextDecoder('utf-8').decode(bytes)) }));
      return container.replaceChildren(...parts);
    }
    const text = utf8(bytes);
    const type = headerValue(headers, 'content-type').toLowerCase();
    if (text === null) {
      note('binary, shown as hex');
      parts.push(el('pre', { text: hexDump(bytes) }));
    } else if ($('raw').checked) {
      parts.push(el('pre', { text: visible(text) }));
    } else if (type.includes('json') || /^\s*[[{]/.test(text)) {
      try {
        parts.push(el('pre', { text: visible(JSON.stringify(JSON.parse(text), null, 2)) }));
      } catch (e) {
        note('not valid JSON: ' + jsonErrorPosition(text, e.message), true);
        parts.push(el('pre', { text: visible(text) }));
      }
    } else if (type.includes('application/x-www-form-urlencoded')) {
      const rows = [];
      for (const [k, v] of new URLSearchParams(text)) rows.push(el('tr', {}, [el('td', { text: visible(k) }), el('td', { text: visible(v) })]));
      parts.push(el('table', { cls: 'fields' }, rows));
    } else {
      parts.push(el('pre', { text: visible(text) }));
    }
    container.replaceChildren(...parts);
  }

  function renderHeaders(table, headers) {
    table.replaceChildren(...headers.map(([n, v]) => el('tr', {}, [el('td', { text: visible(n) }), el('td', { text: visible(v) })])));
  }

  function renderDetail() {
    const d = state.detail;
    if (!d) return;
    $('detail-body').hidden = false;
    $('pick').hidden = true;
    $('d-title').textContent = d.method + ' ' + visible(d.path) + ' → ' + statusText(d);
    const meta = [
      ['Row', '#' + d.id + (d.replay ? ' (replay of #' + d.replay_of + ')' : '') +
        (d.redelivery_of ? ' (redelivery of #' + d.redelivery_of + ')' : '')],
      ['Held', d.hold ? d.hold.replace('_', ' ') : ''],
      ['Delivery', d.delivery_id], ['Event', d.event_id], ['Endpoint', visible(d.endpoint)], ['Rule', d.rule || 'default'],
      ['Received', new Date(d.received_ms).toISOString()], ['Duration', durationText(d.duration_ms)],
      ['Target', d.target], ['Error', visible(d.error || '')],
    ].filter(([, v]) => v !== '' && v !== undefined && v !== null);
    $('d-meta').replaceChildren(...meta.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })]));
    $('deliver-now').hidden = !isHeld(d);
    renderSignature(d);
    renderHeaders($('d-req-headers'), d.request_headers);
    renderBody($('d-req-body'), d.request_body_base64, d.request_headers, d.request_size, d.request_truncated);
    renderHeaders($('d-res-headers'), d.response_headers);
    renderBody($('d-res-body'), d.response_body_base64, d.response_headers, d.response_size, d.response_truncated);
  }

  async function select(id) {
    state.selected = id;
    for (const tr of $('rows').children) tr.classList.toggle('selected', tr.dataset.id === String(id));
    const tr = $('rows').querySelector('tr[data-id="' + id + '"]');
    if (tr) tr.scrollIntoView({ block: 'nearest' });
    $('editor').hidden = true;
    try {
      const d = await api('GET', '/api/deliveries/' + id);
      if (state.selected !== id) return;
      state.detail = d;
      notice('');
      renderDetail();
    } catch (e) { notice(e.message, true); }
  }

  function move(step) {
    if (!state.order.length) return;
    const at = state.order.indexOf(state.selected);
    const next = at < 0 ? 0 : Math.min(Math.max(at + step, 0), state.order.length - 1);
    select(state.order[next]);
  }

  // ---- signature verdicts: the check made on arrival ----
  // A badge beside the status in the list and a paragraph in the detail,
  // both plain text. A check that could not be made (no secret) has no
  // badge: the detail says which secret to set.
  const signatureBadgeText = {
    verified: 'signed', mismatch: 'bad signature', stale: 'stale signature', missing: 'no signature',
    malformed: 'malformed signature',
  };
  function signatureBadge(cell, d) {
    const s = d.signature;
    if (!s || !signatureBadgeText[s.verdict]) return;
    const badge = el('span', { cls: 'sig sig-' + s.verdict, text: signatureBadgeText[s.verdict] });
    badge.title = s.message;
    cell.append(' ', badge);
  }
  function renderSignature(d) {
    let p = $('d-signature');
    if (!p) {
      p = el('p');
      p.id = 'd-signature';
      $('d-meta').after(p);
    }
    const s = d.signature;
    p.hidden = !s;
    // Signing again needs the endpoint's secret: a check was made with it.
    $('resign-choice').hidden = !s || s.verdict === 'not_checked';
    if (!s) return;
    p.className = 'sig-detail sig-' + s.verdict;
    let hint = '';
    if (s.verdict === 'not_checked') {
      hint = " Set the endpoint's secret to check it: zendrova secrets set " + d.endpoint + ' --scheme ' + s.scheme +
        ' --secret-stdin';
    } else if (s.verdict !== 'verified') {
      hint = ' zendrova verify ' + d.id + ' explains it; Replay signs it again with a fresh timestamp.';
    }
    p.textContent = 'Signature (' + s.scheme + '): ' + s.message + '.' + hint;
  }
  function replaySigningText(r) {
    return (r.resigned ? '; ' + r.resigned : '') + (r.signing_warning ? '; warning: ' + r.signing_warning : '');
  }

  // ---- actions ----
  async function replay(overrides) {
    const d = state.detail;
    if (!d) return;
    notice('Replaying #' + d.id + '…');
    try {
      const body = Object.assign({}, overrides || {});
      // Only a delivery whose endpoint has a secret can be signed again.
      if (!$('resign-choice').hidden) body.resign = $('resign').checked;
      const r = await api('POST', '/api/deliveries/' + d.id + '/replay', body);
      addRows([r], r.id);
      notice('Replayed #' + d.id + ' as #' + r.id + ': ' + statusText(r) + (r.error ? ' (' + r.error + ')' : '') +
        replaySigningText(r), !!r.error);
      $('editor').hidden = true;
    } catch (e) { notice('Replay failed: ' + e.message, true); }
  }

  // A held delivery: its local server is tried at once; once it answers,
  // the held ones go in the order they came, this one among them.
  async function deliverNow() {
    const d = state.detail;
    if (!d) return;
    try {
      await api('POST', '/api/deliveries/' + d.id + '/deliver-now');
      notice('Trying the local server for #' + d.id + ' now');
    } catch (e) { notice('Deliver now failed: ' + e.message, true); }
  }

  function openEditor() {
    const d = state.detail;
    if (!d) return;
    $('e-method').value = d.method;
    $('e-path').value = d.path;
    $('e-to').value = d.target;
    $('e-headers').value = d.request_headers.map(([n, v]) => n + ': ' + v).join('\n');
    const text = utf8(decodeBase64(d.request_body_base64));
    $('e-body').hidden = text === null;
    $('e-binary').hidden = text !== null;
    $('e-body').value = text === null ? '' : text;
    $('editor').hidden = false;
    $('e-method').focus();
  }

  function editorOverrides() {
    const d = state.detail;
    const headers = [];
    for (const line of $('e-headers').value.split('\n')) {
      if (!line.trim()) continue;
      const colon = line.indexOf(':');
      if (colon <= 0) throw new Error('header line without a name: ' + line);
      headers.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
    }
    const out = { method: $('e-method').value.trim(), path: $('e-path').value.trim(), headers };
    if ($('e-to').value.trim() !== d.target) out.to = $('e-to').value.trim();
    if (!$('e-body').hidden) out.body_base64 = encodeBase64(new TextEncoder().encode($('e-body').value));
    return out;
  }

  function shellQuote(s) { return "'" + s.replace(/'/g, "'\\''") + "'"; }
  function curlCommand(d) {
    const parts = ['curl', '-X', shellQuote(d.method), shellQuote(d.target.replace(/\/$/, '') + d.path)];
    for (const [n, v] of d.request_headers) {
      if (['host', 'content-length', 'transfer-encoding'].includes(n.toLowerCase())) continue;
      parts.push('-H', shellQuote(n + ': ' + v));
    }
    const bytes = decodeBase64(d.request_body_base64);
    if (bytes.length) {
      const text = utf8(bytes);
      parts.push('--data-binary', text === null ? '@body.bin' : shellQuote(text));
    }
    return parts.join(' ');
  }

  async function copyCurl() {
    const d = state.detail;
    if (!d) return;
    const cmd = curlCommand(d);
    try {
      await navigator.clipboard.writeText(cmd);
      notice('Copied a curl command.');
    } catch {
      notice(cmd);
    }
  }

  function harEntry(d) {
    const bytes = (b64) => decodeBase64(b64);
    const text = (b64) => { const t = utf8(bytes(b64)); return t === null ? { text: b64, encoding: 'base64' } : { text: t }; };
    const hs = (list) => list.map(([name, value]) => ({ name, value }));
    const url = d.target.replace(/\/$/, '') + d.path;
    const reqType = headerValue(d.request_headers, 'content-type');
    return {
      startedDateTime: new Date(d.received_ms).toISOString(),
      time: d.duration_ms,
      request: {
        method: d.method, url, httpVersion: 'HTTP/1.1', cookies: [], headers: hs(d.request_headers),
        queryString: Array.from(new URL(url, location.href).searchParams, ([name, value]) => ({ name, value })),
        postData: { mimeType: reqType, ...text(d.request_body_base64) },
        headersSize: -1, bodySize: d.request_size,
      },
      response: {
        status: d.status, statusText: '', httpVersion: 'HTTP/1.1', cookies: [], headers: hs(d.response_headers),
        content: { size: d.response_size, mimeType: headerValue(d.response_headers, 'content-type'), ...text(d.response_body_base64) },
        redirectURL: '', headersSize: -1, bodySize: d.response_size,
      },
      cache: {}, timings: { send: 0, wait: d.duration_ms, receive: 0 },
      comment: d.error || '',
    };
  }

  function downloadHar() {
    const d = state.detail;
    if (!d) return;
    const har = { log: { version: '1.2', creator: { name: 'zendrova', version: '' }, entries: [harEntry(d)] } };
    const blob = new Blob([JSON.stringify(har, null, 2)], { type: 'application/json' });
    const a = el('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'delivery-' + d.id + '.har';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }

  // Clear asks for a second click instead of a dialog.
  async function clearAll() {
    const button = $('clear');
    if (!state.clearArmed) {
      button.textContent = 'Clear all?';
      state.clearArmed = setTimeout(() => { state.clearArmed = null; button.textContent = 'Clear'; }, 3000);
      return;
    }
    clearTimeout(state.clearArmed);
    state.clearArmed = null;
    button.textContent = 'Clear';
    try {
      await api('DELETE', '/api/deliveries');
      clearView();
    } catch (e) { notice(e.message, true); }
  }

  // ---- wiring ----
  $('filters').addEventListener('submit', (e) => e.preventDefault());
  $('rows').addEventListener('click', (e) => {
    const tr = e.target.closest('tr');
    if (tr && tr.dataset.id) select(Number(tr.dataset.id));
  });
  $('reset-filters').addEventListener('click', () => {
    $('filters').reset();
    reload();
  });
  for (const id of ['f-status', 'f-method']) $(id).addEventListener('change', reload);
  for (const id of ['f-endpoint', 'f-path', 'f-q']) $(id).addEventListener('input', reloadSoon);
  $('more').addEventListener('click', async () => {
    try {
      const data = await api('GET', query(state.nextBefore));
      state.nextBefore = data.next_before;
      addRows(data.deliveries);
    } catch (e) { notice(e.message, true); }
  });
  $('clear').addEventListener('click', clearAll);
  $('replay').addEventListener('click', () => replay());
  $('deliver-now').addEventListener('click', () => deliverNow());
  $('edit').addEventListener('click', openEditor);
  $('curl').addEventListener('click', copyCurl);
  $('har').addEventListener('click', downloadHar);
  $('raw').addEventListener('change', renderDetail);
  $('e-cancel').addEventListener('click', () => { $('editor').hidden = true; });
  $('editor').addEventListener('submit', (e) => {
    e.preventDefault();
    try { replay(editorOverrides()); } catch (err) { notice(err.message, true); }
  });
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.target.closest('input, textarea, select')) return;
    if (e.key === 'j') move(1);
    else if (e.key === 'k') move(-1);
    else if (e.key === 'r') replay();
  });

  // The stream first, then the list: a delivery between the two shows once.
  connect();
  reload();
  pollStatus();
})();
