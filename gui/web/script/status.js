// The two status lines (the toolbar's and the order bar's), the whole text of a line cut in its
// place, the order bar's count of rejections shown, and the order log's banner.

const Status = (() => {
  // The status lines show what fits in their place; each holds its whole text as its title. A
  // text cut in its place is shown whole in #status-full under the line, at once and again on a
  // click on the line, until the next key or click anywhere.
  let fullOf = null;
  // Rejections shown on the order bar so far. An order's refusal can arrive before the answer to
  // its placing: the answer's "Order sent" or "Bought …" then leaves the rejection in place.
  let rejectionsShown = 0;

  function writeLine(line, text) {
    line.textContent = text;
    line.title = text;
    const cut = line.scrollWidth > line.clientWidth + 1 || line.scrollHeight > line.clientHeight + 1;
    line.classList.toggle("cut", cut);
    if (cut) showFull(line);
    else if (fullOf === line) hideFull();
  }

  function showFull(line) {
    const box = $("status-full");
    box.textContent = line.textContent;
    box.hidden = false;
    const at = line.getBoundingClientRect();
    box.style.maxWidth = Math.min(640, innerWidth - 16) + "px";
    box.style.maxHeight = Math.max(0, innerHeight - at.bottom - 12) + "px";
    box.style.top = at.bottom + 4 + "px";
    box.style.left = Math.max(8, Math.min(at.left, innerWidth - box.offsetWidth - 8)) + "px";
    fullOf = line;
  }

  function hideFull() {
    if (fullOf === null) return;
    $("status-full").hidden = true;
    fullOf = null;
  }

  function wire() {
    for (const id of ["status-text", "ob-status"]) {
      const line = $(id);
      line.addEventListener("click", () => {
        if (line.classList.contains("cut")) showFull(line);
      });
    }
    document.addEventListener("keydown", hideFull, true);
    document.addEventListener("mousedown", hideFull, true);
    window.addEventListener("resize", hideFull);
  }

  function setOrderBar(text) {
    writeLine($("ob-status"), text);
  }

  return {
    wire,
    // The toolbar's line.
    set(text) {
      writeLine($("status-text"), text);
    },
    setOrderBar,
    // An order's refusal, on the order bar.
    showRejection(reason) {
      setOrderBar("Rejected: " + reason);
      ++rejectionsShown;
    },
    rejectionsShown: () => rejectionsShown,
    // Writes an order command's success text unless a rejection was shown since `seen`.
    setOrderBarUnlessRejected(seen, text) {
      if (rejectionsShown === seen) setOrderBar(text);
    },
    // An order log that cannot write, or that let orders go, is said under the toolbar for as
    // long as that lasts, whatever the status line says meanwhile.
    showOrderLogProblem(problem) {
      const banner = $("order-log-banner");
      const text = typeof problem === "string" ? problem : "";
      banner.textContent = text;
      banner.title = text;
      banner.hidden = text === "";
    },
  };
})();
