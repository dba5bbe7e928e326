// The popup: the current site's logins, found and used by mouse or by
// keyboard (type to search, arrows to choose, Enter to fill). It holds a
// secret only on its way to the clipboard.
const api = globalThis.browser ?? globalThis.chrome;
const $ = (id) => document.getElementById(id);

let entries = [];
let shown = [];
let selected = 0;

function ask(message) {
  return api.runtime.sendMessage(message);
}

function say(text, isError = false) {
  $('message').textContent = text;
  $('message').className = isError ? 'error' : '';
}

function sayReply(reply) {
  const text = reply.hint ? `${reply.error} (${reply.hint})` : reply.error;
  say(text, true);
}

function button(label, onClick) {
  const b = document.createElement('button');
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}

async function fill(entry) {
  const reply = await ask({ op: 'fill', id: entry.id });
  if (!reply.ok) return sayReply(reply);
  window.close();
}

async function copy(entry, field) {
  const reply = await ask({ op: 'copy', id: entry.id, field });
  if (!reply.ok) return sayReply(reply);
  await navigator.clipboard.writeText(reply.value);
  say(field === 'totp' ? 'Code copied.' : 'Password copied.');
}

function render() {
  const query = $('search').value.trim().toLowerCase();
  shown = entries.filter((e) =>
    `${e.name} ${e.username} ${e.url}`.toLowerCase().includes(query),
  );
  selected = Math.min(selected, Math.max(shown.length - 1, 0));
  const list = $('entries');
  list.replaceChildren();
  shown.forEach((e, i) => {
    const li = document.createElement('li');
    li.setAttribute('role', 'option');
    li.setAttribute('aria-selected', String(i === selected));
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = e.name;
    const user = document.createElement('span');
    user.className = 'user';
    user.textContent = e.username;
    const row = document.createElement('div');
    row.className = 'row';
    const fillButton = button('Fill', () => fill(e));
    fillButton.className = 'primary';
    row.append(fillButton, button('Copy password', () => copy(e, 'password')));
    if (e.totp) row.append(button('Copy code', () => copy(e, 'totp')));
    li.append(name, user, row);
    li.addEventListener('mouseenter', () => {
      selected = i;
      markSelected();
    });
    list.append(li);
  });
  if (entries.length > 0 && shown.length === 0) say('No login matches.');
  else if (entries.length > 0) say('');
}

function markSelected() {
  [...$('entries').children].forEach((li, i) =>
    li.setAttribute('aria-selected', String(i === selected)),
  );
  $('entries').children[selected]?.scrollIntoView({ block: 'nearest' });
}

function showOffer(offer) {
  if (!offer) return;
  const who = offer.username ? ` for ${offer.username}` : '';
  $('offer-text').textContent = offer.created
    ? `Save this login${who}?`
    : `Update the saved password${who}?`;
  $('offer').hidden = false;
}

async function load() {
  const state = await ask({ op: 'state' });
  $('site').textContent = state.origin ? new URL(state.origin).host : '';
  if (!state.ok) return sayReply(state);
  showOffer(state.offer);
  if (state.locked) {
    $('locked').hidden = false;
    $('search').hidden = true;
    return;
  }
  entries = state.entries;
  if (!state.origin) say('This page has no logins.');
  else if (entries.length === 0) say('No saved login for this site.');
  render();
}

$('search').addEventListener('input', () => {
  selected = 0;
  render();
});
$('search').addEventListener('keydown', (ev) => {
  if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    ev.preventDefault();
    const step = ev.key === 'ArrowDown' ? 1 : -1;
    selected = Math.max(0, Math.min(shown.length - 1, selected + step));
    markSelected();
  } else if (ev.key === 'Enter' && shown[selected]) {
    ev.preventDefault();
    fill(shown[selected]);
  }
});
$('generate').addEventListener('click', async () => {
  const reply = await ask({ op: 'generate' });
  if (!reply.ok) return sayReply(reply);
  const copied = await navigator.clipboard.writeText(reply.password).then(
    () => true,
    () => false,
  );
  const where =
    reply.filled > 0
      ? `New password put into ${reply.filled} field(s)`
      : 'New password made';
  say(copied ? `${where} and copied.` : `${where}; it could not be copied.`);
});
$('offer-save').addEventListener('click', async () => {
  const reply = await ask({ op: 'save' });
  if (!reply.ok) return sayReply(reply);
  $('offer').hidden = true;
  await load();
  say(reply.created ? 'Login saved.' : 'Password updated.');
});
$('offer-dismiss').addEventListener('click', async () => {
  await ask({ op: 'dismiss' });
  $('offer').hidden = true;
});

$('search').focus();
load();
