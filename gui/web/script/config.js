// The configuration form: opened by Escape once the back end has answered get_config, saved
// through save_config. The stored password never comes to the page.

const Config = (() => {
  const PASSWORD_STORED_HINT = "stored (leave empty to keep)";
  let modalOpen = false;
  // The opening that waits for get_config, or null. The form shows only once the answer came,
  // so an Escape meanwhile (the form is opening as far as the trader knows) cancels the opening.
  let opening = null;

  function setBroker(type) {
    $("cfg-broker").value = type;
  }

  function updateBrokerFields() {
    const dxtrade = $("cfg-broker").value === "dxtrade";
    $("cfg-dxtrade-fields").hidden = !dxtrade;
    $("cfg-ibkr-fields").hidden = dxtrade;
  }

  // The stored password never comes to the page: the field starts empty, and an empty field
  // keeps the stored one. A user name is only answered when both credentials could be read.
  function fill(config) {
    setBroker(textOr(config.broker_type, "dxtrade"));
    updateBrokerFields();
    $("cfg-url").value = textOr(config.base_url, "");
    $("cfg-user").value = textOr(config.username, "");
    $("cfg-pass").value = "";
    $("cfg-pass").placeholder = textOr(config.username, "") !== "" ? PASSWORD_STORED_HINT : "password";
    $("cfg-gateway").value = textOr(config.gateway_address, "");
    $("cfg-client-id").value = config.client_id === null || config.client_id === undefined ? "" : String(config.client_id);
    $("cfg-account").value = textOr(config.account_id, "");
    $("cfg-allow-live").checked = config.allow_live === true;
  }

  async function open() {
    const mine = {};
    opening = mine;
    try {
      const config = await invoke("get_config");
      if (opening !== mine) return;
      if (isObject(config)) fill(config);
    } catch (err) {
      if (opening !== mine) return;
      console.error("Failed to load config:", errorText(err));
    }
    opening = null;
    $("config-modal").hidden = false;
    modalOpen = true;
    $("cfg-url").focus();
  }

  function close() {
    opening = null;
    blurInside($("config-modal"));
    $("config-modal").hidden = true;
    modalOpen = false;
    $("cfg-pass").value = "";
  }

  function togglePasswordShown() {
    const field = $("cfg-pass");
    field.type = field.type === "password" ? "text" : "password";
  }

  async function onSubmit(event) {
    event.preventDefault();
    const clientText = $("cfg-client-id").value;
    const clientId = parseInt(clientText, 10);
    const config = {
      broker_type: $("cfg-broker").value,
      base_url: $("cfg-url").value.trim(),
      username: $("cfg-user").value.trim(),
      password: $("cfg-pass").value,
      gateway_address: $("cfg-gateway").value.trim(),
      client_id: clientText === "" || !Number.isSafeInteger(clientId) ? null : clientId,
      account_id: $("cfg-account").value.trim(),
      allow_live: $("cfg-allow-live").checked,
    };
    // The DXtrade login would send the user name and password to it: never as plain HTTP.
    if (config.broker_type !== "ibkr" && config.base_url !== "" && !/^https?:\/\//i.test(config.base_url)) {
      Status.set("Save failed: Broker URL must start with http:// or https://");
      return;
    }
    try {
      // A save that kept a copy of a file that did not load answers the line that says where.
      const said = await invoke("save_config", { config });
      close();
      Status.set(typeof said === "string" && said !== "" ? said : "Config saved");
    } catch (err) {
      Status.set("Save failed: " + errorText(err));
    }
  }

  return {
    open,
    close,
    isOpen: () => modalOpen,
    shownOrOpening: () => modalOpen || opening !== null,
    // The form's broker selector.
    setBroker,
    wire() {
      $("cfg-broker").addEventListener("change", updateBrokerFields);
      $("cfg-pass-toggle").addEventListener("click", togglePasswordShown);
      $("cfg-cancel").addEventListener("click", close);
      $("config-form").addEventListener("submit", onSubmit);
    },
  };
})();
