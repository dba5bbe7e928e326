// Watches for a login being submitted, so that the popup can offer to save
// it. It reads the form only when the user submits it, touches no field,
// and hands what it read to the extension alone; saving needs a click in
// the popup.
const api = globalThis.browser ?? globalThis.chrome;
let last = '';

function report(scope) {
  const passwords = [...scope.querySelectorAll('input[type=password]')].filter(
    (f) => f.value !== '',
  );
  if (passwords.length === 0) return;
  const field =
    passwords.find((f) => f.autocomplete === 'new-password') ?? passwords[0];
  const inputs = [...scope.querySelectorAll('input')];
  const userTypes = ['text', 'email', 'tel', 'url', ''];
  const user = inputs
    .slice(0, inputs.indexOf(field))
    .filter((i) => userTypes.includes(i.type) && i.value !== '')
    .at(-1);
  const username = user ? user.value : '';
  // A click on the button and the submit it causes are one login.
  const key = `${username}\n${field.value}`;
  if (key === last) return;
  last = key;
  api.runtime
    .sendMessage({ op: 'submitted', username, password: field.value })
    .catch(() => {});
}

document.addEventListener('submit', (e) => report(e.target), true);
document.addEventListener(
  'click',
  (e) => {
    const button = e.target.closest?.('button, input[type=submit]');
    if (button) report(button.form ?? document);
  },
  true,
);
document.addEventListener(
  'keydown',
  (e) => {
    const t = e.target;
    if (e.key === 'Enter' && t instanceof HTMLInputElement && t.form) {
      report(t.form);
    }
  },
  true,
);
