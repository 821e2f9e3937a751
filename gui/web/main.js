window.larkspan.invoke("get_version", {}).then((v) => {
  document.getElementById("version-badge").textContent = "v" + v;
});
