'use strict';
// The gateway's live page: the state when the stream opens, then every sample, station change
// and write outcome as it happens. Nothing here asks the gateway again on a timer; the only
// timer redraws the ages and the trends.
(function () {
  const TEXTS = {
    en: {
      title: 'Orvane gateway', point: 'Point', value: 'Value', status: 'Status', age: 'Age',
      write: 'Write', stations: 'Stations', station: 'Station', online: 'online',
      offline: 'offline', login: 'Log in', logout: 'Log out', loggedIn: 'Logged in',
      password: 'Password', writes: 'Writes', trends: 'Trend', tip: 'Tip',
      filter: 'Filter: name, device, unit', count: '{0} of {1} points',
      chooseHint: 'Tick points to draw their trend.', choose: 'Draw the trend',
      writesOf: 'Writes of {0}', noWrites: 'none kept', showWrites: 'Show its writes',
      writesUnread: 'Its writes cannot be shown: {0}',
      r300: '5 min', r3600: '1 h', r28800: '8 h', r86400: '24 h',
      danger: 'Changing the current value may endanger the running machine. Write it?',
      writeIt: 'Write', cancel: 'Cancel', written: 'written', notWritten: 'not written',
      refused: 'refused', connecting: 'Connecting…', live: 'Live',
      lost: 'Connection lost, reconnecting…', seconds: 's',
      user: 'User', reload: 'Reload the file', reloading: 'The gateway reads its file again.',
      role: 'Your role may not do this.', door_page: 'page', door_set: 'broker',
      door_modbus: 'Modbus', door_share: 'shared line', door_opcua: 'OPC UA',
      door_sparkplug: 'Sparkplug',
      reach_topic: 'Topic', reach_modbus: 'Modbus', reach_opcua: 'OPC UA',
      modbusAt: 'unit {0} {1} {2}', 'table_coil': 'coil', 'table_discrete input': 'discrete input',
      'table_input register': 'input register', 'table_holding register': 'holding register',
      wrongPassword: 'Wrong user or password. Try again in {0} s.',
      tooSoon: 'Too many wrong passwords. Try again in {0} s.',
      'no-password': 'Read-only: the gateway has no password file for writes.',
      'plain-http': 'Read-only: on this address, writes from the page need HTTPS.',
      'not-logged-in': 'Log in first.',
      confirmWhat: 'Write {0} to {1} of station {2} (line {3}).',
      st_ok: 'ok', st_timeout: 'time-out', st_refused: 'refused', 'st_bad reply': 'bad reply',
    },
    zh: {
      title: 'Orvane 网关', point: '数据点', value: '值', status: '状态', age: '时长',
      write: '写入', stations: 'PLC站', station: 'PLC站', online: '在线', offline: '离线',
      login: '登录', logout: '退出登录', loggedIn: '已登录', password: '密码',
      writes: '写入记录', trends: '趋势', tip: '提示',
      filter: '筛选：名称、软元件、单位', count: '{0} / {1} 个数据点',
      chooseHint: '勾选数据点以绘制趋势。', choose: '绘制趋势',
      writesOf: '{0} 的写入记录', noWrites: '无记录', showWrites: '显示其写入记录',
      writesUnread: '无法显示其写入记录：{0}',
      r300: '5 分钟', r3600: '1 小时', r28800: '8 小时', r86400: '24 小时',
      danger: '改变当前值可能对运行造成危险，是否写入？', writeIt: '写入', cancel: '取消',
      written: '已写入', notWritten: '未写入', refused: '已拒绝', connecting: '连接中…',
      live: '实时', lost: '连接中断，正在重新连接…', seconds: '秒',
      user: '用户', reload: '重新读取配置', reloading: '网关正在重新读取配置文件。',
      role: '您的角色不允许此操作。', door_page: '网页', door_set: '消息服务器',
      door_modbus: 'Modbus', door_share: '共享线路', door_opcua: 'OPC UA',
      door_sparkplug: 'Sparkplug',
      reach_topic: '主题', reach_modbus: 'Modbus 地址', reach_opcua: 'OPC UA 节点',
      modbusAt: '从站 {0} {1} {2}', 'table_coil': '线圈', 'table_discrete input': '离散输入',
      'table_input register': '输入寄存器', 'table_holding register': '保持寄存器',
      wrongPassword: '用户名或密码错误，请 {0} 秒后再试。',
      tooSoon: '密码错误次数过多，请 {0} 秒后再试。',
      'no-password': '只读：网关没有写入用的密码文件。',
      'plain-http': '只读：在此地址上，页面写入需要 HTTPS。',
      'not-logged-in': '请先登录。',
      confirmWhat: '将 {0} 写入 PLC站 {2} 的 {1}（线路 {3}）。',
      st_ok: '正常', st_timeout: '超时', st_refused: '拒绝', 'st_bad reply': '回复错误',
    },
  };
  const lang = (navigator.language || 'en').toLowerCase().startsWith('zh') ? 'zh' : 'en';
  const T = TEXTS[lang];
  const tr = (key, ...args) => (T[key] || key).replace(/\{(\d)\}/g, (_, i) => args[i]);
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  document.title = T.title;
  for (const el of document.querySelectorAll('[data-text]')) el.textContent = tr(el.dataset.text);
  const $ = (id) => document.getElementById(id);
  $('login-button').textContent = T.login;
  $('password').placeholder = T.password;
  $('password').setAttribute('aria-label', T.password);
  $('user').placeholder = T.user;
  $('user').setAttribute('aria-label', T.user);

  let points = new Map();   // id -> {info, row, sample, data}
  let groups = new Map();   // "line station" -> {head, rows, open}
  let offset = 0;           // gateway clock minus ours, in ms
  let token = null;
  let session = null;       // {user, right} of our session
  let reloadOffered = false;
  let writes = { allowed: false, reason: '' };
  const mayWrite = () => token !== null && session !== null &&
    (session.right === 'write' || session.right === 'reload');
  // The view is kept in the address, so that a link opens the same one: the chosen points and
  // the range in seconds.
  let chosen = [];
  let range = 3600;
  let chart = null;
  let chartDirty = false;
  (function readAddress() {
    const h = new URLSearchParams(location.hash.slice(1));
    chosen = (h.get('points') || '').split(',').filter((x) => x).map(decodeURIComponent);
    const r = Number(h.get('range'));
    if ([300, 3600, 28800, 86400].includes(r)) range = r;
  })();
  function writeAddress() {
    const h = new URLSearchParams();
    if (chosen.length) h.set('points', chosen.map(encodeURIComponent).join(','));
    if (range !== 3600) h.set('range', String(range));
    history.replaceState(null, '', '#' + h.toString());
  }

  function statusText(status) {
    const key = 'st_' + status.split(' ')[0];
    const known = T['st_' + status] || T[key];
    return known ? known + status.slice(status.split(' ')[0].length) : status;
  }

  function formatValue(p, v) {
    if (v === null || v === undefined) return '—';
    const text = Number.isInteger(v) ? String(v) : String(Math.round(v * 1e6) / 1e6);
    return p.info.unit ? text + ' ' + p.info.unit : text;
  }

  function label(info) {
    return info.name || info.station + ':' + info.device;
  }

  function makeRow(info) {
    const row = document.createElement('tr');
    row.dataset.point = info.id;
    for (const cls of ['name', 'value', 'status', 'age', 'write-column']) {
      const td = document.createElement('td');
      td.className = cls;
      row.appendChild(td);
    }
    const choose = document.createElement('input');
    choose.type = 'checkbox';
    choose.className = 'choose';
    choose.title = T.choose;
    choose.setAttribute('aria-label', T.choose + ': ' + label(info));
    choose.checked = chosen.includes(info.id);
    choose.addEventListener('change', () => {
      chosen = chosen.filter((id) => id !== info.id);
      if (choose.checked) chosen.push(info.id);
      writeAddress();
      drawChart();
    });
    const text = document.createElement('span');
    text.className = 'point-name';
    text.textContent = label(info);
    text.title = T.showWrites;
    text.addEventListener('click', () => showPointWrites(info));
    row.querySelector('.name').append(choose, ' ', text);
    // Where else the point is reached, small under its name: each door that serves it. The
    // topic and the node are names to type as they are; the Modbus address is said in words.
    const reach = document.createElement('div');
    reach.className = 'reach';
    const m = info.modbusPlace;
    const modbusText = m && tr('modbusAt', m.unit, T['table_' + m.table] || m.table, m.address);
    for (const door of ['topic', 'modbus', 'opcua']) {
      if (!info[door]) continue;
      const part = document.createElement('span');
      part.className = 'reach-' + door;
      part.textContent = T['reach_' + door] + ': ' + (door === 'modbus' && m ? modbusText : info[door]);
      reach.append(part);
    }
    if (reach.childElementCount) row.querySelector('.name').append(reach);
    row.querySelector('.name').title = info.line + ' ' + info.station + ':' + info.device +
      (info.unit ? ' (' + info.unit + ')' : '');
    if (info.writable) {
      const input = document.createElement('input');
      input.className = 'write-value';
      const button = document.createElement('button');
      button.className = 'write-button';
      button.type = 'button';
      button.textContent = T.writeIt;
      const result = document.createElement('span');
      result.className = 'write-result';
      button.addEventListener('click', () => askWrite(info, input.value.trim(), result));
      row.querySelector('.write-column').append(input, button, result);
    }
    return row;
  }

  // The chosen points on one chart over the range: one axis a unit, bits as steps on their own
  // axis. Each point's samples are its recorded ones, then the live ones as they come.
  function loadHistory(p) {
    p.data = [[], []];
    const asked = range;
    return fetch('api/history?point=' + encodeURIComponent(p.info.id) + '&seconds=' + range)
      // A recording that cannot be read (503, said in the log and /metrics) leaves the live
      // samples drawn as they are.
      .then((r) => r.ok ? r.json() : null)
      .then((h) => {
        if (!h || asked !== range || !p.data) return;
        const live = p.data;
        const since = h.t.length ? h.t[h.t.length - 1] : -Infinity;
        p.data = [h.t.slice(), h.v.slice()];
        for (let i = 0; i < live[0].length; i++) {
          if (live[0][i] > since) { p.data[0].push(live[0][i]); p.data[1].push(live[1][i]); }
        }
        chartDirty = true;
      });
  }

  function chartData() {
    const tables = chosen.map((id) => points.get(id)).filter((p) => p && p.data).map((p) => p.data);
    return tables.length ? uPlot.join(tables) : [[]];
  }

  function drawChart() {
    for (const p of points.values()) if (!chosen.includes(p.info.id)) p.data = null;
    chosen = chosen.filter((id) => points.has(id));
    const box = $('chart');
    if (chart) { chart.destroy(); chart = null; }
    box.replaceChildren();
    $('choose-hint').hidden = chosen.length > 0;
    for (const b of document.querySelectorAll('#ranges button'))
      b.classList.toggle('chosen', Number(b.dataset.seconds) === range);
    if (!chosen.length) return;
    const chosenPoints = chosen.map((id) => points.get(id));
    const units = [];
    for (const p of chosenPoints) {
      const unit = p.info.type === 'bit' ? '\u0001bit' : p.info.unit;
      if (!units.includes(unit)) units.push(unit);
    }
    const colours = ['#1f6feb', '#d4380d', '#389e0d', '#722ed1', '#c41d7f', '#08979c', '#d48806'];
    const series = [{}];
    chosenPoints.forEach((p, i) => {
      const bit = p.info.type === 'bit';
      series.push({
        label: label(p.info), scale: bit ? 'bit' : 'u' + units.indexOf(p.info.unit),
        stroke: colours[i % colours.length], spanGaps: false,
        paths: bit ? uPlot.paths.stepped({ align: 1 }) : undefined,
      });
    });
    const scales = { x: { time: true } };
    const axes = [{}];
    units.forEach((unit, i) => {
      const bit = unit === '\u0001bit';
      const key = bit ? 'bit' : 'u' + i;
      if (bit) scales.bit = { range: [-0.1, 1.1] };
      axes.push({ scale: key, side: i % 2 ? 1 : 3, size: 60, label: bit ? '0/1' : unit,
        grid: { show: i === 0 } });
    });
    for (const p of chosenPoints) loadHistory(p);
    chart = new uPlot({
      width: Math.min(1100, Math.max(480, document.body.clientWidth - 40)), height: 300,
      series, scales, axes,
    }, chartData(), box);
  }

  // A cell's text set in place: the same text (most samples of a plant do not change) is left
  // alone, and a new one changes the cell's one text node rather than making another for the
  // collector.
  function setText(el, text) {
    const n = el.firstChild;
    if (n && n.nodeType === Node.TEXT_NODE && !n.nextSibling) {
      if (n.data !== text) n.data = text;
    } else {
      el.textContent = text;
    }
  }

  function showSample(s) {
    const p = points.get(s.point);
    if (!p) return;
    if (p.sample && p.sample.t > s.t) return;
    p.sample = s;
    const row = p.row;
    setText(row.querySelector('.value'), formatValue(p, s.value));
    const st = row.querySelector('.status');
    setText(st, statusText(s.status));
    st.classList.toggle('bad', s.status !== 'ok');
    row.classList.toggle('stale', s.status !== 'ok');
    if (ageShown(p)) showAge(p);
    if (p.data) {
      const t = s.t / 1000;
      const d = p.data;
      if (!d[0].length || d[0][d[0].length - 1] < t) {
        d[0].push(t);
        d[1].push(s.value);
        let old = 0;
        while (old < d[0].length && d[0][old] < t - range) old++;
        if (old) { d[0].splice(0, old); d[1].splice(0, old); }
        chartDirty = true;
      }
    }
  }

  // Only the rows on the screen have their ages redrawn: a thousand cells changed every second
  // cost the renderer memory that grows for minutes, for rows nobody sees. A row coming into
  // view is brought up to date at once.
  const onScreen = new Set();
  const watcher = typeof IntersectionObserver === 'function' ? new IntersectionObserver((seen) => {
    for (const e of seen) {
      const p = e.target.point;
      if (!p) continue;
      if (e.isIntersecting) {
        onScreen.add(p);
        showAge(p);
      } else {
        onScreen.delete(p);
      }
    }
  }) : null;
  const ageShown = (p) => !watcher || onScreen.has(p);

  function showAge(p) {
    if (!p.sample) return;
    const age = Math.max(0, (Date.now() + offset - p.sample.t) / 1000);
    p.age ||= p.row.querySelector('.age');
    setText(p.age, age.toFixed(age < 10 ? 1 : 0) + ' ' + T.seconds);
  }

  function showStation(s) {
    const id = 'station-' + s.line + '-' + s.station;
    let li = document.getElementById(id);
    if (!li) {
      li = document.createElement('li');
      li.id = id;
      $('stations').appendChild(li);
    }
    li.textContent = s.line + ' · ' + T.station + ' ' + s.station + ': ' +
      (s.online ? T.online : T.offline);
    li.className = s.online ? 'online' : 'offline';
  }

  function showAccess() {
    $('readonly').hidden = writes.allowed;
    $('readonly').textContent = writes.allowed ? '' : tr(writes.reason);
    $('login').hidden = !writes.allowed || token !== null;
    $('session').hidden = token === null;
    $('session-user').textContent = session && session.user ? session.user : '';
    $('reload-button').hidden = !(token !== null && session && session.right === 'reload' &&
      reloadOffered);
    for (const el of document.querySelectorAll('.write-column'))
      el.hidden = !writes.allowed || !mayWrite();
  }

  // Narrows the table as one types: a point is shown when its name, device or unit holds the
  // text; a folded group shows its head only.
  function applyFilter() {
    const text = $('filter').value.trim().toLowerCase();
    let shown = 0;
    for (const g of groups.values()) {
      let matching = 0;
      for (const p of g.rows) {
        const i = p.info;
        const match = !text || [label(i), i.device, i.unit].some((x) => x.toLowerCase().includes(text));
        if (match) matching++;
        p.row.hidden = !match || !g.open;
      }
      shown += matching;
      g.head.hidden = matching === 0;
      g.fold.textContent = g.open ? '▾' : '▸';
      g.title.textContent = g.line + ' · ' + T.station + ' ' + g.station + ' (' + matching + ')';
    }
    $('count').textContent = tr('count', shown, points.size);
  }

  function showState(state) {
    offset = state.now - Date.now();
    writes = state.writes;
    const ids = state.points.map((p) => p.id).join('\n');
    if (ids !== [...points.keys()].join('\n')) {
      points = new Map();
      groups = new Map();
      if (watcher) watcher.disconnect();
      onScreen.clear();
      const body = $('points').querySelector('tbody');
      body.replaceChildren();
      // Grouped by line and station, in the order the gateway lists them.
      for (const info of state.points) {
        const key = info.line + ' ' + info.station;
        let g = groups.get(key);
        if (!g) {
          g = { rows: [], open: true, head: document.createElement('tr') };
          g.head.className = 'group';
          g.head.dataset.group = key;
          const th = document.createElement('th');
          th.colSpan = 5;
          const fold = document.createElement('button');
          fold.type = 'button';
          fold.className = 'fold';
          fold.setAttribute('aria-expanded', 'true');
          fold.addEventListener('click', () => {
            g.open = !g.open;
            fold.setAttribute('aria-expanded', String(g.open));
            applyFilter();
          });
          const title = document.createElement('span');
          title.className = 'group-title';
          th.append(fold, title);
          g.head.appendChild(th);
          g.title = title;
          g.fold = fold;
          g.line = info.line;
          g.station = info.station;
          body.appendChild(g.head);
          groups.set(key, g);
        }
        const p = { info, row: makeRow(info), group: g };
        g.rows.push(p);
        points.set(info.id, p);
        body.appendChild(p.row);
        p.row.point = p;
        if (watcher) watcher.observe(p.row);
      }
      applyFilter();
      drawChart();
    }
    for (const s of state.samples) showSample(s);
    $('stations').replaceChildren();
    for (const s of state.stations) showStation(s);
    showAccess();
  }

  // A point's own writes, as the gateway's audit keeps them, then live.
  let writesShown = null;
  function auditText(w) {
    const who = (w.who ? w.who + ' ' : '') + '(' + (T['door_' + w.door] || w.door) + ')';
    return new Date(w.t - offset).toLocaleTimeString(lang === 'zh' ? 'zh-CN' : 'en') + '  ' + who +
      ' ← ' + w.value + ': ' + statusText(w.outcome);
  }
  function addPointWrite(w) {
    const li = document.createElement('li');
    li.textContent = auditText(w);
    li.className = w.outcome === 'ok' ? 'online' : 'offline';
    const list = $('point-writes-list');
    if (list.firstChild && list.firstChild.classList.contains('none')) list.replaceChildren();
    list.prepend(li);
  }
  function showPointWrites(info) {
    writesShown = info;
    $('point-writes').hidden = false;
    $('point-writes-title').textContent = tr('writesOf', label(info));
    const list = $('point-writes-list');
    list.replaceChildren();
    // A note in the list: none kept, or why they cannot be shown.
    const note = (className, text) => {
      const li = document.createElement('li');
      li.className = className;
      li.textContent = text;
      list.appendChild(li);
    };
    fetch('api/writes?point=' + encodeURIComponent(info.id))
      .then((r) => r.json().then((body) => ({ ok: r.ok, body })))
      .catch(() => ({ ok: false, body: {} }))
      .then(({ ok, body }) => {
        if (writesShown !== info) return;
        if (!ok) {
          note('none error', tr('writesUnread', body.reason || body.message || tr('lost')));
          return;
        }
        if (!body.writes.length) note('none', T.noWrites);
        for (const w of body.writes) addPointWrite(w);
      });
  }

  function logWrite(text, ok, at) {
    const li = document.createElement('li');
    li.textContent = new Date(at === undefined ? Date.now() : at)
      .toLocaleTimeString(lang === 'zh' ? 'zh-CN' : 'en') + '  ' + text;
    li.className = ok ? 'online' : 'offline';
    $('writes').prepend(li);
    while ($('writes').children.length > 50) $('writes').lastChild.remove();
  }

  function askWrite(info, value, result) {
    result.textContent = '';
    if (!value) return;
    $('confirm-what').textContent =
      tr('confirmWhat', value, info.device, info.station, info.line) +
      (info.name ? ' (' + info.name + ')' : '');
    const dialog = $('confirm');
    dialog.returnValue = '';
    dialog.onclose = () => {
      if (dialog.returnValue === 'yes') sendWrite(info, value, result);
    };
    dialog.showModal();
  }

  function sendWrite(info, value, result) {
    result.textContent = '…';
    fetch('api/write', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': token || '' },
      body: JSON.stringify({ point: info.id, value }),
    }).then((r) => r.json().then((body) => ({ status: r.status, body }))).then(({ status, body }) => {
      if (status === 200) {
        result.textContent = body.written ? T.written : T.notWritten + ': ' + body.message;
      } else {
        result.textContent = T.refused + ': ' + (body.message || tr(body.error));
        logWrite(label(info) + ' ← ' + value + ': ' + result.textContent, false);
        if (body.error === 'not-logged-in') { token = null; session = null; showAccess(); }
      }
    });
  }

  $('login').addEventListener('submit', (e) => {
    e.preventDefault();
    const user = $('user').value.trim();
    const form = new URLSearchParams({ user, password: $('password').value });
    fetch('login', { method: 'POST', body: form }).then((r) => r.json().then((body) => {
      $('password').value = '';
      const error = $('login-error');
      error.hidden = r.status === 200;
      if (r.status === 200) {
        token = body.token;
        session = { user, right: body.right };
      } else if (body.error === 'wrong-password') {
        error.textContent = tr('wrongPassword', body.wait);
      } else if (body.error === 'too-soon') {
        error.textContent = tr('tooSoon', body.wait);
      } else {
        error.textContent = tr(body.error);
      }
      showAccess();
    }));
  });

  $('logout-button').addEventListener('click', () => {
    fetch('logout', { method: 'POST' }).then(() => { token = null; session = null; showAccess(); });
  });

  $('reload-button').addEventListener('click', () => {
    fetch('api/reload', { method: 'POST', headers: { 'X-CSRF-Token': token || '' } })
      .then((r) => r.json().then((body) => {
        logWrite(r.status === 202 ? T.reloading : T.refused + ': ' + (body.message || tr(body.error)),
          r.status === 202);
      }));
  });

  function connect() {
    $('link').textContent = T.connecting;
    const events = new EventSource('events');
    events.addEventListener('open', () => {
      $('link').textContent = T.live;
      $('link').className = 'link live';
    });
    events.addEventListener('error', () => {
      $('link').textContent = T.lost;
      $('link').className = 'link lost';
    });
    events.addEventListener('state', (e) => showState(JSON.parse(e.data)));
    events.addEventListener('samples', (e) => {
      const m = JSON.parse(e.data);
      offset = m.now - Date.now();
      for (const s of m.samples) showSample(s);
    });
    events.addEventListener('station', (e) => showStation(JSON.parse(e.data)));
    // Every door's writes, from the gateway's audit: who, what and the outcome.
    events.addEventListener('audit', (e) => {
      const w = JSON.parse(e.data);
      let name = w.line + ' ' + w.station + ':' + w.device;
      for (const p of points.values()) {
        const i = p.info;
        if (i.line === w.line && i.station === w.station && i.device === w.device) name = label(i);
      }
      const who = (w.who ? w.who + ' ' : '') + '(' + (T['door_' + w.door] || w.door) + ')';
      logWrite(who + ' ' + name + ' ← ' + w.value + ': ' + statusText(w.outcome), w.outcome === 'ok',
        w.t - offset);
      const s = writesShown;
      if (s && s.line === w.line && s.station === w.station && s.device === w.device) addPointWrite(w);
    });
    events.addEventListener('write', (e) => {
      const w = JSON.parse(e.data);
      const p = points.get(w.point);
      const name = p ? label(p.info) : w.point;
      logWrite(name + ' ← ' + w.value + ': ' + (w.written ? T.written : T.notWritten + ': ' + w.message),
        w.written);
    });
  }

  // A session that is still alive when the page is opened again keeps its token.
  fetch('api/state').then((r) => r.json()).then((state) => {
    token = state.token;
    session = state.session;
    reloadOffered = state.reload;
    showState(state);
    connect();
  });

  $('filter').placeholder = T.filter;
  $('filter').setAttribute('aria-label', T.filter);
  $('filter').addEventListener('input', applyFilter);
  for (const b of document.querySelectorAll('#ranges button')) {
    b.textContent = T['r' + b.dataset.seconds];
    b.addEventListener('click', () => {
      range = Number(b.dataset.seconds);
      writeAddress();
      drawChart();
    });
  }

  setInterval(() => {
    if (chartDirty && chart) {
      chart.setData(chartData());
      chartDirty = false;
    }
    for (const p of (watcher ? onScreen : points.values())) showAge(p);
  }, 1000);
})();
