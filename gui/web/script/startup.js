// Start-up: every room wired in a fixed order (the order of the key handlers matters: the
// splash's key first, then the status lines', the repeats', the selector lists', the page's
// keys last), the events listened to, and what the back end holds read once.

async function init() {
  await Keys.load();
  try {
    const config = await invoke("get_config");
    if (isObject(config)) {
      if (config.theme !== null && config.theme !== undefined) Theme.apply(config.theme);
      const type = textOr(config.broker_type, "") !== "" ? String(config.broker_type) : "dxtrade";
      Config.setBroker(type);
      Session.setBroker(type);
      const connected = Session.isConnected();
      // The file is there but did not load: the line says why and where.
      if (typeof config.load_error === "string" && config.load_error !== "" && !connected) Status.set(config.load_error);
      // Start-up's other news: the key store refused the file's credentials.
      else if (typeof config.notice === "string" && config.notice !== "" && !connected) Status.set(config.notice);
    }
  } catch (err) {
    console.error("Failed to load theme:", errorText(err));
  }
  Splash.showAtStartup();
  try {
    Session.resume(await invoke("get_state"));
  } catch (err) {
    console.error("init failed:", errorText(err));
  }
}

function wire() {
  Session.wire();
  Account.wireResize();
  OrderBar.wire();
  Locate.wire();
  Config.wire();
  Status.wire();
  Keys.wireRepeats();
  SelectList.wire();
  Keys.wire();
}

async function start() {
  Splash.openAtLoad();
  wire();
  const subscriptions = [
    ["connection-status", (e) => Session.onConnectionStatus(e.payload)],
    ["state-update", (e) => Account.onStateUpdate(e.payload)],
    ["hotkeys-updated", () => Keys.load()],
    ["short-locate-destinations", (e) => Locate.updateDestinations(e.payload)],
    ["short-locate-update", (e) => Locate.onUpdate(e.payload)],
    ["order-log-status", (e) => Status.showOrderLogProblem(isObject(e.payload) ? e.payload.problem : null)],
  ];
  await Promise.all(
    subscriptions.map(([name, handler]) =>
      Promise.resolve(listen(name, handler)).catch((err) => console.error("Failed to listen to " + name + ":", errorText(err))),
    ),
  );
  await init();
}

start();
