// The hotkey splash: shown from the moment the page loads and on ?, dismissed by the next key
// (which does nothing else) or by itself after a while.

const Splash = (() => {
  const SPLASH_AUTO_DISMISS_MS = 4000;
  const SPLASH_ARM_MS = 50;
  const SPLASH_FADE_MS = 300;
  const APP_KEYS = [
    ["Esc", "Config"],
    ["c", "Connect"],
    ["d", "Disconnect"],
    ["b", "Buy mode"],
    ["s", "Sell mode"],
    ["l", "Locate pane"],
    ["r", "Refresh"],
    ["t", "Cycle theme"],
    ["?", "This screen"],
  ];
  let splashOpen = false;
  let autoTimer = null;
  let armTimer = null;
  let hideTimer = null;
  let keyListener = null;

  function column(id, title, rows) {
    const fragment = document.createDocumentFragment();
    fragment.appendChild(el("div", "splash-col-title", title));
    for (const [key, label] of rows) {
      const row = el("div", "splash-row");
      row.appendChild(el("span", "splash-key", key));
      row.appendChild(el("span", "splash-action", label));
      fragment.appendChild(row);
    }
    $(id).replaceChildren(fragment);
  }

  function fill() {
    column("splash-app-keys", "App", APP_KEYS);
    const trade = Keys.splashRows();
    if (trade.length === 0) {
      column("splash-trade-keys", "Trading", []);
      $("splash-trade-keys").appendChild(el("div", "splash-row splash-action", "No hotkeys configured"));
    } else {
      column("splash-trade-keys", "Trading", trade);
    }
  }

  function clearTimers() {
    for (const timer of [autoTimer, armTimer, hideTimer]) if (timer !== null) clearTimeout(timer);
    autoTimer = armTimer = hideTimer = null;
  }

  function disarmKey() {
    if (keyListener === null) return;
    window.removeEventListener("keydown", keyListener, true);
    keyListener = null;
  }

  // A splash shown over one still open (start-up showing the one displayed at load) keeps its
  // armed key: a key pressed under a splash in view always dismisses it.
  function show() {
    fill();
    clearTimers();
    const keepKey = splashOpen && keyListener !== null;
    if (!keepKey) disarmKey();
    const overlay = $("hotkey-splash");
    overlay.hidden = false;
    overlay.classList.remove("fade-out");
    splashOpen = true;
    autoTimer = setTimeout(() => {
      autoTimer = null;
      disarmKey();
      dismiss();
    }, SPLASH_AUTO_DISMISS_MS);
    if (keepKey) return;
    armTimer = setTimeout(() => {
      armTimer = null;
      armKey();
    }, SPLASH_ARM_MS);
  }

  // The next key press dismisses the splash. It is caught before the page's own key handler, so
  // the key that dismisses does nothing else.
  function armKey() {
    keyListener = (event) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      disarmKey();
      if (autoTimer !== null) clearTimeout(autoTimer);
      autoTimer = null;
      dismiss();
    };
    window.addEventListener("keydown", keyListener, true);
  }

  function dismiss() {
    if (!splashOpen) return;
    splashOpen = false;
    const overlay = $("hotkey-splash");
    overlay.classList.add("fade-out");
    hideTimer = setTimeout(() => {
      hideTimer = null;
      overlay.hidden = true;
      overlay.classList.remove("fade-out");
    }, SPLASH_FADE_MS);
  }

  return {
    isOpen: () => splashOpen,
    show,
    dismiss,
    // The splash is displayed from the moment the page loads, before start-up has read the
    // hotkeys to fill it: it is open from then on, and a key pressed under it dismisses it as it
    // says. Start-up then shows it only when it is still open.
    openAtLoad() {
      splashOpen = true;
      armKey();
    },
    showAtStartup() {
      if (splashOpen) show();
      else fill();
    },
  };
})();
