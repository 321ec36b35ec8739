'use strict';

const MESSAGES = new Map([
  ['wrong_password', 'Wrong password.'],
  ['need_password', 'Type your password first.'],
  ['password_too_short', 'The password needs at least 6 characters.'],
  ['bad_site', 'That is not a website address.'],
  ['not_custom', "Built-in sites can't be removed."],
  ['no_password', 'Set a password first.'],
  ['too_many_sites', 'You can block at most 1,000 sites of your own.'],
  ['ip_address', "That is an IP address. Keldrin blocks sites by their names: an address can't " +
    'be blocked, and blocking one could lock you out of this page.'],
  ['local_name', 'That name is this PC itself. Blocking it could lock you out of this page.'],
  ['own_address', "That is this page's own address. Blocking it would lock you out of Keldrin."],
]);
// Why Keldrin keeps a name reachable, by the code the service sends.
const KEPT = new Map([
  ['local', 'it is this PC itself'],
  ['system', 'Windows needs it for updates, sign-in and Office'],
  ['safe_search', 'it forces safe search there instead'],
  ['web_parts', 'many ordinary sites load their parts from it'],
  ['sign_in', 'you sign in to many services through it'],
  ['keldrin_list', 'Keldrin fetches its own block list from it'],
  ['code', 'programs and their updates are fetched from it'],
  ['keldrin', "it is Keldrin's own site"],
  ['payments', 'many shops take payments through it'],
]);
const CATEGORIES = new Map([
  ['social', 'Social media and chat'],
  ['video', 'Videos and streaming'],
  ['games', 'Games'],
  ['adult', 'Adult sites'],
  ['around', 'Ways around the block'],
]);
// The system Keldrin runs on, named by the service in the document itself: the page must be able
// to tell how to start Keldrin or open the page again before it may ask anything.
const ON_LINUX = document.documentElement.dataset.platform === 'Linux';
const START_AGAIN = ON_LINUX
  ? 'Start it again: sudo systemctl start keldrin (or keldrin run, if you started it by hand).'
  : 'Restart the PC or reinstall Keldrin.';
const NOT_RUNNING = 'Keldrin is not running. ' + START_AGAIN;
const POLL_MS = 30000;
const WAIT_MINUTES = 1440;

// When the wait ends, in the user's own time zone and words: "today 9:05 PM", "tomorrow 8:30 AM",
// "Monday, June 3, 8:30 AM". Only an estimate: the wait counts time that goes by, not the clock.
function endTime(ms) {
  const end = new Date(ms);
  const day = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((day(end) - day(new Date())) / 86400000);
  const time = end.toLocaleTimeString(undefined, {hour: 'numeric', minute: '2-digit'});
  if (days === 0) return 'today ' + time;
  if (days === 1) return 'tomorrow ' + time;
  return end.toLocaleDateString(undefined, {weekday: 'long', month: 'long', day: 'numeric'}) +
    ', ' + time;
}

// "3 days", "5 hours", "1 minute": as the service words a span of time in its log.
function spanInWords(ms) {
  const span = Math.abs(Number(ms) || 0);
  const units = [[86400000, 'day', 'days'], [3600000, 'hour', 'hours'], [60000, 'minute', 'minutes']];
  for (const [size, one, many] of units) {
    const n = Math.floor(span / size) + (span % size >= size / 2 ? 1 : 0);
    if (n < 2 && size !== 60000) continue;
    return n + ' ' + (n === 1 ? one : many);
  }
  return '';
}

const $ = (id) => document.getElementById(id);

// What the page can say before it knows the status.
const LEAD_UNKNOWN = $('lead').textContent;
if (ON_LINUX) {
  const how = $('reopen-how');
  how.textContent = 'Close this tab and run ';
  how.appendChild(document.createElement('b')).textContent = 'keldrin open';
  how.append(' in a terminal.');
}

// The token arrives in the fragment so that it never reaches a server log or the Referer; it is
// kept per tab so that a reload still works, and taken out of the address bar and the history.
function readToken() {
  const found = /t=([0-9a-f]+)/.exec(location.hash);
  if (found) {
    try {
      sessionStorage.setItem('t', found[1]);
    } catch (e) {
      // Storage can be disabled; the token still works until the tab is reloaded.
    }
    try {
      history.replaceState(null, '', '/');
    } catch (e) {
      // Nothing to do: the address merely keeps showing the token.
    }
    return found[1];
  }
  try {
    return sessionStorage.getItem('t') || '';
  } catch (e) {
    return '';
  }
}

const token = readToken();
let last = null;        // the status most recently rendered
let actionsSent = 0;    // action requests sent so far
let actionsPending = 0; // action requests still waiting for their reply

// Shows one message at a time, next to the control it is about (`where`, a message line of a
// card), or at the top of the page.
function showMessage(text, kind, where) {
  const target = where || $('msg');
  for (const el of document.querySelectorAll('.msg[data-msg]')) {
    if (el === target) continue;
    el.textContent = '';
    el.classList.remove('ok', 'err');
  }
  target.textContent = text;
  target.classList.toggle('ok', kind === 'ok');
  target.classList.toggle('err', kind === 'err');
  if (text) reveal(target);
}

// On a small screen the message of a card low on the page would be out of sight.
function reveal(el) {
  const box = el.getBoundingClientRect();
  if (box.top < 0 || box.bottom > window.innerHeight) el.scrollIntoView({block: 'nearest'});
}

// The message line of the card that holds `el`.
function messageLineOf(el) {
  const card = el && el.closest ? el.closest('.card') : null;
  return (card && card.querySelector('.msg[data-msg]')) || $('msg');
}

const STOPPED = 'Keldrin is not running, so nothing here can be changed. ' + START_AGAIN;
let stopped = false;

// With the service gone every control would only fail: grey them out and say why in each card.
// The poll goes on, so the page comes back by itself when the service does.
function setStopped(on) {
  stopped = on;
  for (const set of document.querySelectorAll('fieldset.controls')) set.disabled = on;
  for (const note of document.querySelectorAll('.stopped-note')) {
    note.textContent = on ? STOPPED : '';
    note.hidden = !on;
  }
}

// Codes that are no failure for the user: what they asked for is in force already.
const ALREADY = new Set(['built_in']);

// The sentence for a refused action; `reply` may add what the code alone cannot say, and
// `site` is the name the user sent.
function errorSentence(code, status, reply, site) {
  const about = reply && reply.about && typeof reply.about === 'object' ? reply.about : null;
  if (code === 'never_block' && about) {
    const kept = String(about.keeps);
    const why = KEPT.get(String(about.reason)) || 'other things need it';
    const name = site ? cleanSite(site) : '';
    return 'Keldrin never blocks ' + kept + ': ' + why + '.' +
      (name && name !== kept ? ' Blocking ' + name + ' would block it too.' : '');
  }
  if (code === 'built_in' && about) {
    const category = CATEGORIES.get(String(about.category)) || String(about.category);
    return String(about.site) + ' is already blocked: it is on the built-in list (' +
      category + ').';
  }
  if (code === 'wrong_password' || code === 'need_password') {
    // The service answers "need_password" also to a wrong password (it tells nothing then);
    // the page knows whether one was typed.
    const typed = reply && reply.sentPassword;
    if (typed === '') return 'Type your password first.';
    if (typed !== undefined) return 'Wrong password.';
  }
  if (code === 'try_later') {
    const seconds = Math.max(1, Number(status && status.passwordWait) || 0);
    return 'Too many wrong passwords. Try again in ' + seconds +
      (seconds === 1 ? ' second.' : ' seconds.');
  }
  if (MESSAGES.has(code)) return MESSAGES.get(code);
  // A change that could not be saved is not made; the status carries the same text.
  if (code != null && unsavedOf(status) === String(code)) {
    return 'Keldrin could not save this change, so nothing was changed (' + String(code) + ').';
  }
  return 'Something went wrong (' + (code == null ? 'unknown' : String(code)) + ').';
}

// Why the state file could not be written lately; '' when it could.
function unsavedOf(status) {
  const health = status && status.health;
  return health && typeof health.unsaved === 'string' ? health.unsaved : '';
}

// What the start found when the settings file could not be read, in words.
function stateFileSentence(file) {
  const kept = Array.isArray(file.keptAs) && file.keptAs.length
    ? ' What could not be read was kept as ' + file.keptAs.map(String).join(' and ') + '.'
    : '';
  const problem = file.file === 'missing'
    ? "Keldrin's settings file was missing"
    : "Keldrin's settings file could not be read (" + String(file.error) + ')';
  if (file.loaded === 'backup') {
    return problem + ', so the last good copy was loaded: your password, your sites and your ' +
      'other settings are as they were last saved.' + kept;
  }
  const copy = file.backupError ? ' and neither could its copy (' + String(file.backupError) + ')'
    : ' and there was no copy';
  return problem + copy + ', so Keldrin started afresh with protection on: the password, your ' +
    'own sites and your other settings are gone. Set them again.' + kept;
}

// The host name in what the user typed, as the browser's URL parser gives it: lower case, and
// a name in another script in its punycode form ("bücher.de" becomes "xn--bcher-kva.de"), which
// is the form the hosts file and the browsers' lists need. Text that is no URL goes as typed,
// for the service to judge.
function siteHost(text) {
  const typed = String(text).trim();
  if (!typed || typed.startsWith('[') || (typed.match(/:/g) || []).length >= 2) return typed;
  try {
    const host = new URL(typed.includes('://') ? typed : 'http://' + typed).hostname;
    return host || typed;
  } catch (e) {
    return typed;
  }
}

// The site name the service keeps for what was sent: the host without one trailing dot, a
// leading "*." and a leading "www.".
function cleanSite(sent) {
  return siteHost(sent).replace(/\.$/, '').replace(/^\*\./, '').replace(/^www\./, '');
}

// Sends one request and handles what every reply has in common. Resolves to the reply for the
// caller, or to null when there is none to act on (no service, or the token is not accepted).
async function request(path, body, where) {
  const isAction = body !== undefined;
  const calm = actionsPending === 0;
  const actionsBefore = actionsSent;
  if (isAction) {
    actionsSent++;
    actionsPending++;
  }
  let reply;
  try {
    const res = await fetch(path, {
      method: isAction ? 'POST' : 'GET',
      headers: {'Content-Type': 'application/json', 'X-Keldrin-Token': token},
      body: isAction ? JSON.stringify(body) : undefined,
      cache: 'no-store',
    });
    reply = await res.json();
  } catch (e) {
    reply = null;
  }
  if (isAction) actionsPending--;
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) {
    showMessage(NOT_RUNNING, 'err', where);
    if (last) setStopped(true);
    return null;
  }
  if (stopped) setStopped(false);
  if (reply.error === 'reopen') {
    // Without the key nothing can be asked, whether protection is on included.
    $('lead').textContent = LEAD_UNKNOWN;
    $('reopen').hidden = false;
    $('main').hidden = true;
    showMessage('', '');
    return null;
  }
  // A status request that left while an action was under way, or that an action followed, may
  // have been served before that action: its status is not drawn, lest it paint over the
  // action's result. The next poll draws it.
  const current = isAction || (calm && actionsSent === actionsBefore);
  if (reply.status && typeof reply.status === 'object' && current) render(reply.status);
  if (reply.ok !== true && isAction) {
    const sentPassword = 'password' in body ? body.password : 'old' in body ? body.old : undefined;
    showMessage(errorSentence(reply.error, reply.status, {...reply, sentPassword}, body.site),
      ALREADY.has(reply.error) ? 'ok' : 'err', where);
  }
  return reply;
}

// What failed in a pass, in words: the engine's texts start with what it was doing.
function failureSentence(text) {
  const t = String(text);
  const known = [
    ['read hosts: ', 'Keldrin could not read the hosts file: '],
    ['write hosts: ', 'Keldrin could not write the hosts file: '],
    ['read ', 'Keldrin could not read a browser setting: '],
    ['set ', 'Keldrin could not set a browser setting: '],
    ['restore ', 'Keldrin could not put back a browser setting: '],
    ['list ', "Keldrin could not write a browser's block list: "],
    ['delete ', "Keldrin could not remove a browser's block list: "],
    ['safe search: ', 'Keldrin did not trust an address for safe search: '],
  ];
  for (const [prefix, sentence] of known) {
    if (t.startsWith(prefix)) return sentence + t.slice(prefix.length);
  }
  return 'Keldrin could not do everything: ' + t;
}

function render(s) {
  last = s;
  const focused = document.activeElement;
  $('main').hidden = false;

  $('lead').textContent = s.active
    ? 'Social media, videos, games and adult sites are blocked in every browser on this PC.'
    : 'Protection is off: no site is blocked and no game is closed until it is turned on again.';
  $('dot').classList.toggle('on', !!s.active);
  $('state-line').textContent = s.active ? 'Protection is on' : 'Protection is off';
  $('state-sub').textContent = s.active
    ? "Blocked sites can't be opened in any browser."
    : 'Sites are not blocked right now.';
  const health = s.health && typeof s.health === 'object' ? s.health : null;
  const failing = !!(health && Number(health.errors) > 0 && Array.isArray(health.messages) &&
    health.messages.length);
  const notes = [];
  if (health && health.stateFile && typeof health.stateFile === 'object') {
    notes.push(stateFileSentence(health.stateFile));
  }
  if (unsavedOf(s)) {
    notes.push('Keldrin cannot save its settings (' + unsavedOf(s) + '), so changes are refused ' +
      'until it can. It tries again every 10 seconds.');
  }
  if (failing) notes.push(failureSentence(health.messages[0]));
  $('health').hidden = notes.length === 0;
  $('health').textContent = notes.join(' ');

  $('box-plain-off').hidden = !(s.protectionOn && !s.hasPassword);
  $('box-on').hidden = !!s.protectionOn;
  $('box-pw-off').hidden = !(s.protectionOn && s.hasPassword && !s.waiting && !s.waitDone);
  $('box-wait').hidden = !(s.protectionOn && (s.waiting || s.waitDone));
  $('btn-off-now').hidden = !s.waitDone;
  const minutes = Math.min(WAIT_MINUTES, Math.max(0, Number(s.waitMinutes) || 0));
  $('wait-progress').hidden = !!s.waitDone;
  $('wait-progress').value = WAIT_MINUTES - minutes;
  if (s.waitDone) {
    $('wait-line').textContent = 'Your 24-hour wait is over. You can turn protection off once.';
  } else {
    const hours = Math.trunc(minutes / 60);
    const ends = Number(s.waitEnds) > 0
      ? ' It ends about ' + endTime(Number(s.waitEnds)) + ' if this PC stays on.' : '';
    $('wait-line').textContent =
      'Your wait is running: ' + hours + ' h ' + (minutes - hours * 60) + ' min left.' + ends;
  }
  // What the wait counts: changing the PC's clock never shortens it.
  $('wait-counts').hidden = !!s.waitDone;
  $('wait-counts').textContent = s.waitTimeChecked
    ? 'The wait counts the time that goes by, also while this PC is off (Keldrin checks the ' +
      "time online). Changing the PC's clock does not shorten it."
    : 'Only the time this PC is on counts for now: Keldrin could not check the time online ' +
      "yet. Changing the PC's clock does not shorten it.";

  $('games-line').textContent = !s.appsBlocked
    ? 'Games are allowed until you block them again.'
    : s.active
      ? 'Steam, Epic, Roblox, Minecraft, Discord and other games are closed when they open.'
      : 'Games are blocked, but nothing is closed while protection is off.';
  $('btn-allow-games').hidden = !s.appsBlocked;
  $('btn-block-games').hidden = !!s.appsBlocked;

  $('password-line').textContent = s.hasPassword
    ? 'A password is set. Turning protection off or uninstalling needs it (or a 24-hour wait).'
    : 'No password yet: protection can be turned off at any time. Set one to make it stick.';
  $('old-password').hidden = !s.hasPassword;
  $('btn-remove-password').hidden = !s.hasPassword;

  $('blocked-count').textContent = String(s.blockedCount);
  $('count-words').textContent = s.active
    ? 'sites are blocked.'
    : 'sites will be blocked when protection is on.';
  const leftOut = [];
  if (Number(s.remoteLeftOut) > 0) {
    leftOut.push(s.remoteLeftOut + ' sites of the downloaded list did not fit and are not blocked.');
  }
  if (Number(s.browserListLeftOut) > 0) {
    leftOut.push(s.browserListLeftOut + " sites did not fit in the browsers' own block lists; " +
      'the hosts file still blocks them.');
  }
  $('left-out').hidden = leftOut.length === 0;
  $('left-out').textContent = leftOut.join(' ');
  renderSites(s);
  loadBlocked(s);
  $('version').textContent = String(s.version);
  if (s.platform) $('platform').textContent = String(s.platform);
  // Only a folder stands in for the machine: said where the system is named.
  $('sandbox').textContent = s.sandbox === true ? ' (sandbox)' : '';
  keepFocus(focused);
}

function visible(el) {
  return el.getClientRects().length > 0;
}

// A button that pressed itself out of view (say "Turn protection on") would drop the keyboard
// focus to the top of the page: hand it to the first control still shown in the same card.
function keepFocus(focused) {
  if (!focused || focused === document.body || visible(focused) || !focused.closest) return;
  const card = focused.closest('.card');
  if (!card) return;
  const next = [...card.querySelectorAll('button, input')].find(visible);
  if (next) next.focus();
}

function renderSites(s) {
  const list = $('sites');
  const focusedSite = list.contains(document.activeElement)
    ? document.activeElement.dataset.site
    : undefined;
  const guarded = !!(s.hasPassword && s.protectionOn);
  list.replaceChildren();
  for (const site of Array.isArray(s.customSites) ? s.customSites : []) {
    const name = String(site);
    const row = document.createElement('li');
    const label = document.createElement('span');
    label.className = 'name';
    label.textContent = name;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'secondary';
    remove.textContent = 'Remove';
    remove.dataset.site = name;
    remove.setAttribute('aria-label', 'Remove ' + name);
    remove.addEventListener('click', () => removeSite(name, guarded));
    row.append(label, remove);
    list.append(row);
    // A poll must not throw the keyboard focus out of the list.
    if (name === focusedSite) remove.focus();
  }
  if (focusedSite !== undefined && !list.contains(document.activeElement)) {
    (list.querySelector('button') || $('site')).focus();
  }
}

// Runs one button's request: `send(where)` returns the reply's promise, or null when the user
// declined; messages go to `where`, the message line of the button's card. `success` is the
// message, or a function of the reply that makes it. Fields listed in `clears` are emptied
// afterwards (on success only, with `onlyOnSuccess`), unless the user has typed into them since
// the request left: a late reply never eats the next entry. A second click while the first
// request is on its way is ignored.
function action(button, send, success, clears = [], onlyOnSuccess = false) {
  button.addEventListener('click', async (event) => {
    event.preventDefault();
    if (button.dataset.busy) return;
    const where = messageLineOf(button);
    const sent = clears.map((field) => field.value);
    const pending = send(where);
    if (!pending) return;
    button.dataset.busy = '1';
    try {
      const reply = await pending;
      const ok = !!(reply && reply.ok === true);
      const text = typeof success === 'function' ? success(reply) : success;
      if (ok && Array.isArray(reply.passErrors) && reply.passErrors.length) {
        showMessage(text + ' ' + failureSentence(reply.passErrors[0]), 'err', where);
      } else if (ok) {
        showMessage(text, 'ok', where);
      }
      if (ok || !onlyOnSuccess) {
        clears.forEach((field, i) => {
          if (field.value === sent[i]) field.value = '';
        });
      }
    } finally {
      delete button.dataset.busy;
    }
  });
}

// Asks for a password in the page's own dialog; resolves to the text typed, or to null when the
// dialog is cancelled (Cancel or Escape). The field is emptied again either way.
function askPassword(text) {
  const dialog = $('ask');
  const field = $('ask-password');
  $('ask-text').textContent = text;
  field.value = '';
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      const answer = dialog.returnValue === 'ok' ? field.value : null;
      field.value = '';
      resolve(answer);
    }, {once: true});
    dialog.showModal();
    field.focus();
  });
}
$('ask-cancel').addEventListener('click', () => $('ask').close(''));

async function removeSite(site, guarded) {
  let password = '';
  if (guarded) {
    const answer = await askPassword('Password to unblock ' + site + ':');
    if (answer === null) return;
    password = answer;
  }
  const where = messageLineOf($('sites'));
  const reply = await request('/api/sites/remove', {site, password}, where);
  if (reply && reply.ok === true) showMessage('Removed ' + site + '.', 'ok', where);
}

action($('btn-plain-off'), (where) => {
  if (!confirm('Turn protection off? Blocked sites will open again.')) return null;
  return request('/api/protection/off', {}, where);
}, 'Protection is off.');

action($('btn-on'), (where) => request('/api/protection/on', {}, where), 'Protection is on.');

action($('btn-off'),
  (where) => request('/api/protection/off', {password: $('off-password').value}, where),
  'Protection is off.', [$('off-password')]);

action($('btn-wait'), (where) => request('/api/wait/start', {}, where),
  'The 24-hour wait has started. The urge usually passes long before.');

action($('btn-cancel-wait'), (where) => request('/api/wait/cancel', {}, where),
  'Wait cancelled. Well done.');

// Sent without a password: the button only shows once the wait is over, when none is needed.
action($('btn-off-now'), (where) => request('/api/protection/off', {}, where),
  'Protection is off.');

// A typo in a password that is typed once costs a 24-hour wait: it is typed twice.
action($('btn-save-password'), (where) => {
  const fresh = $('new-password').value;
  if (fresh !== $('new-password-again').value) {
    showMessage('The two new passwords are not the same. Type the same password twice.', 'err',
      where);
    return null;
  }
  return request('/api/password/set', {old: $('old-password').value, new: fresh}, where);
}, 'Password saved.', [$('old-password'), $('new-password'), $('new-password-again')]);

$('show-passwords').addEventListener('change', () => {
  const type = $('show-passwords').checked ? 'text' : 'password';
  for (const id of ['old-password', 'new-password', 'new-password-again']) $(id).type = type;
});

action($('btn-remove-password'),
  (where) => request('/api/password/remove', {password: $('old-password').value}, where),
  'Password removed.', [$('old-password')]);

action($('btn-allow-games'), async (where) => {
  let password = '';
  if (last && last.hasPassword && last.protectionOn) {
    const answer = await askPassword('Password to allow games:');
    if (answer === null) return null;
    password = answer;
  }
  return request('/api/apps/allow', {password}, where);
}, 'Games are allowed. Game web sites stay blocked.');

action($('btn-block-games'), (where) => request('/api/apps/block', {}, where),
  'Games are blocked again.');

let siteSent = '';
let siteKnown = false;  // the site sent was on the user's own list already
action($('btn-block'), (where) => {
  siteSent = siteHost($('site').value);
  if (!siteSent) {
    showMessage('Type a site first.', 'err', where);
    $('site').focus();
    return null;
  }
  const own = last && Array.isArray(last.customSites) ? last.customSites.map(String) : [];
  siteKnown = own.includes(cleanSite(siteSent));
  return request('/api/sites/add', {site: siteSent}, where);
}, () => siteKnown
  ? cleanSite(siteSent) + ' is already on your list: it stays blocked.'
  : 'Blocked ' + cleanSite(siteSent) + '.', [$('site')], true);

// The "What is blocked" and "What happened" cards, drawn from /api/overview: fetched again when
// the lists change or something happened.
let blockedKey = null;
async function loadBlocked(s) {
  const key = JSON.stringify([s.blockedCount, s.customSites, s.eventCount]);
  if (key === blockedKey) return;
  blockedKey = key;
  const reply = await request('/api/overview');
  if (!reply || reply.ok !== true) {
    blockedKey = null;
    return;
  }
  renderBlocked(reply);
  renderActivity(Array.isArray(reply.events) ? reply.events : []);
}

function plural(n, one, many) {
  return n + ' ' + (Number(n) === 1 ? one : many);
}

// One event in words.
function eventSentence(e) {
  const n = Number(e.detail) || 0;
  switch (e.kind) {
    case 'closed':
      return 'Closed ' + String(e.detail) + '.';
    case 'hosts_section':
      return 'Someone took the blocked sites out of the hosts file. Keldrin put them back.';
    case 'hosts_overrides':
      return 'Someone added ' + plural(n, 'line', 'lines') + ' to the hosts file that undid ' +
        'the blocking. Keldrin removed ' + (n === 1 ? 'it.' : 'them.');
    case 'policies_restored':
      return "Someone changed the browsers' blocking settings. Keldrin put them back.";
    case 'wrong_password':
      return 'A wrong password was typed (' + n + ' in a row).';
    case 'wait_started':
      return 'The 24-hour wait started.';
    case 'wait_finished':
      return 'The 24-hour wait is over.';
    case 'protection_off':
      return 'Protection was turned off.';
    case 'uninstall_refused':
      return 'Someone tried to uninstall Keldrin. It stayed, because a password guards it.';
    case 'clock_moved':
      return 'The clock was moved ' + (Number(e.detail) < 0 ? 'back' : 'forward') + ' by ' +
        spanInWords(e.detail) + '; the wait does not count it.';
    case 'wait_time_added':
      return 'Keldrin checked the time online: ' + spanInWords(e.detail) +
        ' while this PC was off now count for the wait.';
    default:
      return String(e.kind);
  }
}

function renderActivity(events) {
  const items = events.map((e) => {
    const item = document.createElement('li');
    const at = new Date(Number(e.at));
    const time = document.createElement('time');
    time.dateTime = at.toISOString();
    time.textContent = at.toLocaleString(undefined,
      {weekday: 'short', hour: 'numeric', minute: '2-digit'});
    const what = document.createElement('span');
    what.className = 'what';
    what.textContent = eventSentence(e);
    item.append(time, what);
    return item;
  });
  $('activity').replaceChildren(...items);
  $('activity-empty').hidden = items.length > 0;
}

function group(title, names) {
  const details = document.createElement('details');
  const summary = document.createElement('summary');
  summary.textContent = title + ' (' + names.length + ')';
  const list = document.createElement('ul');
  for (const name of names) {
    const item = document.createElement('li');
    item.textContent = String(name);
    list.append(item);
  }
  details.append(summary, list);
  return details;
}

function renderBlocked(b) {
  const groups = [];
  for (const c of Array.isArray(b.builtIn) ? b.builtIn : []) {
    const sites = Array.isArray(c.sites) ? c.sites : [];
    groups.push(group(CATEGORIES.get(c.category) || String(c.category), sites));
  }
  const custom = Array.isArray(b.custom) ? b.custom : [];
  if (custom.length) groups.push(group('Your own sites', custom));
  const hostsOnly = Array.isArray(b.hostsOnly) ? b.hostsOnly : [];
  if (hostsOnly.length) {
    groups.push(group('Your own sites blocked by the hosts file only', hostsOnly));
  }
  $('groups').replaceChildren(...groups);
  $('hosts-only').hidden = hostsOnly.length === 0;
  $('hosts-only').textContent = hostsOnly.length
    ? plural(hostsOnly.length, 'of your own sites is', 'of your own sites are') +
      " blocked by the hosts file only: the browsers' own block lists are full with the " +
      'built-in sites and your first ones. A browser that skips the hosts file can still open ' +
      (hostsOnly.length === 1 ? 'it.' : 'them.')
    : '';
  const remote = b.remote && typeof b.remote === 'object' ? b.remote : {};
  $('remote-line').textContent = Number(remote.fetchedAt) > 0
    ? "Keldrin's online list: " + (Number(remote.count) || 0) + ' sites, updated ' +
      new Date(Number(remote.fetchedAt)).toLocaleDateString(undefined,
        {year: 'numeric', month: 'long', day: 'numeric'}) + '.'
    : "Keldrin's online list has not been downloaded yet. It adds more sites once it is.";
}

// Whether and why a name is blocked, in words.
function verdictSentence(v) {
  const name = String(v.name);
  const under = v.site && v.site !== name ? ' (as part of ' + v.site + ')' : '';
  const off = last && !last.active ? ' Right now nothing is blocked: protection is off.' : '';
  switch (v.why) {
    case 'built_in':
      return name + ' is blocked: it is on the built-in list, ' +
        (CATEGORIES.get(v.category) || v.category) + under + '.' + off;
    case 'custom':
      return name + ' is blocked: it is on your own list' + under + '.' + off;
    case 'remote':
      return name + " is blocked: it is on Keldrin's online list" + under + '.' + off;
    case 'never_block':
      return errorSentence('never_block', null, {about: v}, name);
    case 'not_blocked':
      return name + ' is not blocked. You can block it under "Block more sites".';
    default:
      return errorSentence(v.why, null, null, name);
  }
}

action($('btn-check'), (where) => {
  const name = siteHost($('check-site').value);
  return request('/api/overview?check=' + encodeURIComponent(name), undefined, where);
}, (reply) => (reply && reply.check ? verdictSentence(reply.check) : ''));

// Enter in a field presses the form's first button; the buttons above do the work.
for (const id of ['box-pw-off', 'password-form', 'site-form', 'check-form']) {
  $(id).addEventListener('submit', (event) => event.preventDefault());
}

const STOPPED_POLL_MS = 5000;
// Polls once a status has been rendered; more often while the service is gone, to notice its
// return soon.
async function poll() {
  if (last) await request('/api/status');
  setTimeout(poll, stopped ? STOPPED_POLL_MS : POLL_MS);
}
request('/api/status').then(() => setTimeout(poll, stopped ? STOPPED_POLL_MS : POLL_MS));
