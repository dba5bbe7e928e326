// Drives Debian's Chromium, headless, with the built extension loaded, for
// one scenario of tests/test_browser_extension.py, and prints what it saw
// as one JSON line. Everything it needs comes from the environment:
//   KS_CHROMIUM      the browser (found on PATH by the caller)
//   KS_EXTENSION     the unpacked extension (build/browser/chromium)
//   KS_PROFILE       a fresh user data directory, with the host's manifest
//                    in its NativeMessagingHosts folder
//   KS_PAGE          the page to open
//   KS_SHOT          where to save the popup's screenshot (PNG)
//   KS_SCENARIO      fill-by-keyboard, fill-by-click, other-site, save,
//                    generate, or
//                    firefox-install (with KS_FIREFOX, the Firefox build)
//   KS_TYPE_USER, KS_TYPE_PASSWORD   for save: what to type into the form
import puppeteer from 'puppeteer-core';

const env = process.env;
const EXTENSION_ID = 'dgojfmkimcppkebjibocmbdggjblpnkb';

const args = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// Chromium will not start as root with its sandbox; users are never root.
if (process.getuid?.() === 0) args.push('--no-sandbox');

async function launch() {
  return puppeteer.launch({
    executablePath: env.KS_CHROMIUM,
    headless: true,
    pipe: true,
    enableExtensions: [env.KS_EXTENSION],
    userDataDir: env.KS_PROFILE,
    args,
    defaultViewport: { width: 900, height: 700 },
  });
}

async function worker(browser) {
  const target = await browser.waitForTarget(
    (t) => t.type() === 'service_worker' && t.url().includes(EXTENSION_ID),
    { timeout: 20000 },
  );
  return target.worker();
}

// Opens the popup over the active tab, as a click on the toolbar button
// does, and waits until it has shown the site's state.
async function openPopup(browser, sw) {
  await sw.evaluate(() => chrome.action.openPopup());
  const target = await browser.waitForTarget(
    (t) => t.url() === `chrome-extension://${EXTENSION_ID}/popup.html`,
    { timeout: 20000 },
  );
  const popup = await target.asPage();
  await popup.waitForFunction(
    () =>
      document.getElementById('site').textContent !== '' ||
      document.getElementById('message').textContent !== '',
    { timeout: 20000 },
  );
  return popup;
}

async function shot(popup) {
  if (!env.KS_SHOT) return;
  const body = await popup.$('body');
  await body.screenshot({ path: env.KS_SHOT });
}

function fieldValues(page) {
  return page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('input')].map((i) => [i.name, i.value]),
    ),
  );
}

async function popupText(popup) {
  return popup.evaluate(() => ({
    site: document.getElementById('site').textContent,
    message: document.getElementById('message').textContent,
    entries: [...document.querySelectorAll('#entries li .name')].map(
      (n) => n.textContent,
    ),
    offer: document.getElementById('offer').hidden
      ? ''
      : document.getElementById('offer-text').textContent,
    locked: !document.getElementById('locked').hidden,
  }));
}

async function fillByKeyboard(browser, page, sw) {
  const popup = await openPopup(browser, sw);
  await popup.waitForSelector('#entries li');
  const before = await popupText(popup);
  await shot(popup);
  await popup.keyboard.type(env.KS_SEARCH ?? '');
  await popup.keyboard.press('ArrowDown');
  await popup.keyboard.press('Enter');
  await page.waitForFunction(
    () => document.querySelector('input[type=password]').value !== '',
    { timeout: 20000 },
  );
  return { popup: before, fields: await fieldValues(page) };
}

async function fillByClick(browser, page, sw) {
  const popup = await openPopup(browser, sw);
  await popup.waitForSelector('#entries li button');
  await popup.click('#entries li button');
  await popup.waitForFunction(
    () => document.getElementById('message').textContent !== '',
    { timeout: 20000 },
  );
  const seen = await popupText(popup);
  await shot(popup);
  return { popup: seen, fields: await fieldValues(page) };
}

// A page of another site: the popup lists nothing, and even a request made
// around the popup's list, with an id of another site, is refused.
async function otherSite(browser, page, sw) {
  const popup = await openPopup(browser, sw);
  const seen = await popupText(popup);
  await shot(popup);
  const forced = await popup.evaluate(
    (id) => chrome.runtime.sendMessage({ op: 'fill', id }),
    env.KS_ENTRY_ID,
  );
  return { popup: seen, forced, fields: await fieldValues(page) };
}

async function save(browser, page, sw) {
  await page.type('input[name=username]', env.KS_TYPE_USER);
  await page.type('input[name=password]', env.KS_TYPE_PASSWORD);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  // The offer is stored by the time the badge shows it.
  await sw.evaluate(async () => {
    for (;;) {
      const [tab] = await chrome.tabs.query({ active: true });
      if ((await chrome.action.getBadgeText({ tabId: tab.id })) !== '') return;
      await new Promise((r) => setTimeout(r, 50));
    }
  });
  const popup = await openPopup(browser, sw);
  await popup.waitForSelector('#offer:not([hidden])');
  const offered = await popupText(popup);
  await shot(popup);
  await popup.click('#offer-save');
  await popup.waitForFunction(
    () =>
      /^(Login saved|Password updated)\./.test(document.getElementById('message').textContent) ||
      document.getElementById('message').className === 'error',
    { timeout: 20000 },
  );
  return { offered, after: await popupText(popup) };
}

async function generate(browser, page, sw) {
  const popup = await openPopup(browser, sw);
  await popup.click('#generate');
  await popup.waitForFunction(
    () => document.getElementById('message').textContent.startsWith('New'),
    { timeout: 20000 },
  );
  const seen = await popupText(popup);
  await shot(popup);
  return { popup: seen, fields: await fieldValues(page) };
}

const scenarios = {
  generate,
  'fill-by-keyboard': fillByKeyboard,
  'fill-by-click': fillByClick,
  'other-site': otherSite,
  save,
};

// Firefox through WebDriver BiDi: the add-on installs, but BiDi opens no
// extension page (neither the popup nor a moz-extension:// tab), so this is
// all that can be driven there.
async function firefoxInstall() {
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: env.KS_FIREFOX,
    headless: true,
    userDataDir: env.KS_PROFILE,
  });
  try {
    return { id: await browser.installExtension(env.KS_EXTENSION) };
  } finally {
    await browser.close();
  }
}

if (env.KS_SCENARIO === 'firefox-install') {
  console.log(JSON.stringify(await firefoxInstall()));
  process.exit(0);
}

const browser = await launch();
try {
  const sw = await worker(browser);
  const page = await browser.newPage();
  await page.goto(env.KS_PAGE, { waitUntil: 'load' });
  await page.bringToFront();
  const result = await scenarios[env.KS_SCENARIO](browser, page, sw);
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
