// The extension's background: the only part that talks to ks. The popup
// asks it for what to show and what to do; content scripts only report
// submitted logins. A page's origin always comes from the browser (the
// tab's or the frame's URL), never from the page.
import { Host } from './host.js';
import { fillLogin, fillNewPassword } from './page.js';

const api = globalThis.browser ?? globalThis.chrome;
const host = new Host(api);
// An offer to save stays for this long after the login was submitted.
const OFFER_LIFE_MS = 10 * 60 * 1000;

function originOf(url) {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.origin : null;
  } catch {
    return null;
  }
}

async function activeTab() {
  const [tab] = await api.tabs.query({ active: true, currentWindow: true });
  return tab;
}

// Offers are kept in session storage, which stays in memory and out of
// the pages' reach, so that they outlive a restart of this worker.
async function offers() {
  const { offers = {} } = await api.storage.session.get('offers');
  const now = Date.now();
  for (const [tabId, o] of Object.entries(offers)) {
    if (now - o.at > OFFER_LIFE_MS) delete offers[tabId];
  }
  return offers;
}

async function setOffer(tabId, offer) {
  const all = await offers();
  if (offer) all[tabId] = offer;
  else delete all[tabId];
  await api.storage.session.set({ offers: all });
  // A closed tab has no badge to change.
  await api.action
    .setBadgeText({ tabId: Number(tabId), text: offer ? '1' : '' })
    .catch(() => {});
}

// The frames of the tab that may be filled with entry id: those on the
// tab's origin, and those of another origin that the host counts as the
// entry's site.
async function framesFor(tab, origin, id) {
  const frames = (await api.webNavigation.getAllFrames({ tabId: tab.id })) ?? [];
  const allowed = new Set([origin]);
  const frameIds = [];
  for (const f of frames) {
    const o = originOf(f.url);
    if (!o) continue;
    if (!allowed.has(o)) {
      const list = await host.ask({ type: 'list', origin: o });
      if (!list.ok || !list.entries.some((e) => e.id === id)) continue;
      allowed.add(o);
    }
    frameIds.push(f.frameId);
  }
  return { frameIds, origins: [...allowed] };
}

async function fill(tab, id) {
  const origin = originOf(tab?.url);
  if (!origin) return { ok: false, error: 'This page cannot be filled.' };
  const creds = await host.ask({ type: 'fill', origin, id });
  if (!creds.ok) return creds;
  const { frameIds, origins } = await framesFor(tab, origin, id);
  if (frameIds.length === 0) {
    return { ok: false, error: 'No visible login form on this page.' };
  }
  const results = await api.scripting.executeScript({
    target: { tabId: tab.id, frameIds },
    func: fillLogin,
    args: [creds.username, creds.password, origins],
  });
  creds.password = '';
  if (!results.some((r) => r.result === true)) {
    return { ok: false, error: 'No visible login form on this page.' };
  }
  return { ok: true };
}

async function state() {
  const tab = await activeTab();
  const origin = originOf(tab?.url);
  const status = await host.ask({ type: 'status' });
  if (!status.ok) return { origin, ...status };
  const offer = tab ? (await offers())[tab.id] : undefined;
  const shownOffer =
    offer && offer.origin === origin
      ? { username: offer.username, created: offer.created }
      : null;
  if (status.locked) {
    return { origin, locked: true, offer: shownOffer, ok: true };
  }
  if (!origin) return { origin, ok: true, entries: [], offer: shownOffer };
  const list = await host.ask({ type: 'list', origin });
  if (!list.ok) return { origin, ...list };
  return { origin, ok: true, entries: list.entries, offer: shownOffer };
}

async function secret(id, field) {
  const origin = originOf((await activeTab())?.url);
  if (!origin) return { ok: false, error: 'This page has no logins.' };
  const creds = await host.ask({ type: 'fill', origin, id });
  if (!creds.ok) return creds;
  if (field === 'totp' && !creds.totp) {
    return { ok: false, error: 'This login has no one-time code.' };
  }
  return { ok: true, value: field === 'totp' ? creds.totp : creds.password };
}

async function generate() {
  const tab = await activeTab();
  const origin = originOf(tab?.url);
  const made = await host.ask({ type: 'generate' });
  if (!made.ok || !origin) return made;
  const [result] = await api.scripting.executeScript({
    target: { tabId: tab.id, frameIds: [0] },
    func: fillNewPassword,
    args: [made.password, [origin]],
  });
  return { ok: true, password: made.password, filled: result?.result ?? 0 };
}

async function saveOffer() {
  const tab = await activeTab();
  const offer = tab ? (await offers())[tab.id] : undefined;
  if (!offer || offer.origin !== originOf(tab.url)) {
    return { ok: false, error: 'Nothing to save for this page.' };
  }
  const saved = await host.ask({
    type: 'save',
    origin: offer.origin,
    username: offer.username,
    password: offer.password,
  });
  if (saved.ok) await setOffer(tab.id, null);
  return saved;
}

// A submitted login is offered for saving unless the site already has it
// with this very password.
async function submitted(sender, username, password) {
  const origin = originOf(sender.url);
  if (!sender.tab || !origin || typeof password !== 'string' || !password) {
    return;
  }
  let created = true;
  const list = await host.ask({ type: 'list', origin });
  if (list.ok) {
    for (const e of list.entries.filter((e) => e.username === username)) {
      created = false;
      const creds = await host.ask({ type: 'fill', origin, id: e.id });
      const same = creds.ok && creds.password === password;
      creds.password = '';
      if (same) return;
    }
  }
  await setOffer(sender.tab.id, {
    origin,
    username: typeof username === 'string' ? username : '',
    password,
    created,
    at: Date.now(),
  });
}

async function fromPopup(message) {
  switch (message.op) {
    case 'state':
      return state();
    case 'fill':
      return fill(await activeTab(), message.id);
    case 'copy':
      return secret(message.id, message.field);
    case 'generate':
      return generate();
    case 'save':
      return saveOffer();
    case 'dismiss': {
      const tab = await activeTab();
      if (tab) await setOffer(tab.id, null);
      return { ok: true };
    }
    default:
      return { ok: false, error: `unknown request ${message.op}` };
  }
}

api.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (sender.id !== api.runtime.id) return false;
  // Content scripts run inside pages, which may forge any message they
  // send: they can only report a submitted login.
  if (sender.tab) {
    if (message?.op === 'submitted') {
      submitted(sender, message.username, message.password);
    }
    return false;
  }
  fromPopup(message).then(sendResponse, (e) =>
    sendResponse({ ok: false, error: String(e?.message ?? e) }),
  );
  return true;
});

api.commands.onCommand.addListener(async (command) => {
  if (command !== 'fill-best') return;
  const tab = await activeTab();
  const origin = originOf(tab?.url);
  if (!origin) return;
  const list = await host.ask({ type: 'list', origin });
  if (list.ok && list.entries.length > 0) await fill(tab, list.entries[0].id);
});

// A page that loads again after a submitted login shows the offer still.
api.tabs.onUpdated.addListener(async (tabId, change) => {
  if (change.status !== 'complete') return;
  const offer = (await offers())[tabId];
  if (offer) await api.action.setBadgeText({ tabId, text: '1' });
});
api.tabs.onRemoved.addListener((tabId) => setOffer(tabId, null));
