// Functions that run inside web pages, injected on the user's action only.
// Each is self-contained (the browser serialises it alone) and first checks
// that the frame is still on an origin it may fill: a frame can navigate
// between the choice of frames and the injection.

// Fills the username and password fields of the first visible login form.
// Returns whether it filled a password field.
export function fillLogin(username, password, allowedOrigins) {
  if (!allowedOrigins.includes(location.origin)) return false;
  const shown = (el) => {
    if (el.disabled || el.readOnly) return false;
    if (
      el.checkVisibility &&
      !el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })
    ) {
      return false;
    }
    const style = getComputedStyle(el);
    if (style.visibility !== 'visible' || Number(style.opacity) === 0) {
      return false;
    }
    const r = el.getBoundingClientRect();
    return (
      r.width >= 4 && r.height >= 4 && r.right + scrollX > 0 && r.bottom + scrollY > 0
    );
  };
  const set = (el, value) => {
    const setter = Object.getOwnPropertyDescriptor(
      HTMLInputElement.prototype,
      'value',
    ).set;
    el.focus();
    setter.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const passwords = [...document.querySelectorAll('input[type=password]')].filter(
    shown,
  );
  const field =
    passwords.find((f) => f.autocomplete !== 'new-password') ?? passwords[0];
  if (!field) return false;
  const scope = field.form ?? document;
  const inputs = [...scope.querySelectorAll('input')].filter(shown);
  const userTypes = ['text', 'email', 'tel', 'url', ''];
  const user = inputs
    .slice(0, inputs.indexOf(field))
    .filter((i) => userTypes.includes(i.type))
    .at(-1);
  if (user && username) set(user, username);
  set(field, password);
  return true;
}

// Puts a generated password into the visible fields meant for a new one
// (autocomplete="new-password", else the empty password fields). Returns
// how many it filled.
export function fillNewPassword(password, allowedOrigins) {
  if (!allowedOrigins.includes(location.origin)) return 0;
  const shown = (el) =>
    !el.disabled &&
    !el.readOnly &&
    (!el.checkVisibility ||
      el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) &&
    el.getBoundingClientRect().width >= 4;
  const fields = [...document.querySelectorAll('input[type=password]')].filter(
    shown,
  );
  let targets = fields.filter((f) => f.autocomplete === 'new-password');
  if (targets.length === 0) targets = fields.filter((f) => f.value === '');
  const setter = Object.getOwnPropertyDescriptor(
    HTMLInputElement.prototype,
    'value',
  ).set;
  for (const f of targets) {
    setter.call(f, password);
    f.dispatchEvent(new Event('input', { bubbles: true }));
    f.dispatchEvent(new Event('change', { bubbles: true }));
  }
  return targets.length;
}
