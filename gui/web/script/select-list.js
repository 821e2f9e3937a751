// Selector lists. The web view opens a select's options in a native pop-up that ignores the
// page's colours (a light list on the dark page), so the page draws the list itself: a press
// on a selector, or Space, Enter or Alt+Down while it has the focus, opens #select-list under it.
// Picking an option sets the selector's value and fires its change event, as the native list
// would; the selectors stay ordinary select elements for everything else.

const SelectList = (() => {
  let selectList = null; // {select, items, index, observer} while a list is open

  function openSelectList(select) {
    closeSelectList();
    const options = Array.from(select.options);
    if (options.length === 0) return;
    const list = $("select-list");
    const items = options.map((option, i) => {
      const item = el("div", "select-item" + (i === select.selectedIndex ? " current" : ""), option.textContent);
      item.setAttribute("role", "option");
      item.addEventListener("mousedown", (event) => {
        event.preventDefault();
        pickSelectItem(i);
      });
      item.addEventListener("mousemove", () => highlightSelectItem(i));
      return item;
    });
    list.replaceChildren(...items);
    list.hidden = false;
    const box = select.getBoundingClientRect();
    const below = window.innerHeight - box.bottom - 4;
    const above = box.top - 4;
    const height = Math.min(list.scrollHeight + 2, Math.max(below, above));
    list.style.minWidth = box.width + "px";
    list.style.maxHeight = height + "px";
    list.style.left = Math.max(0, Math.min(box.left, window.innerWidth - list.offsetWidth)) + "px";
    list.style.top = (below >= height || below >= above ? box.bottom + 2 : box.top - 2 - height) + "px";
    // A list whose options change under it (the account selector is rebuilt when the accounts
    // change) would pick the wrong one: it closes instead.
    const observer = new MutationObserver(closeSelectList);
    observer.observe(select, { childList: true, subtree: true, characterData: true });
    selectList = { select, items, index: -1, observer };
    highlightSelectItem(Math.max(0, select.selectedIndex));
  }

  function closeSelectList() {
    if (selectList === null) return;
    selectList.observer.disconnect();
    selectList = null;
    $("select-list").hidden = true;
    $("select-list").replaceChildren();
  }

  function highlightSelectItem(index) {
    if (selectList === null || index < 0 || index >= selectList.items.length) return;
    if (selectList.index >= 0) selectList.items[selectList.index].classList.remove("highlighted");
    selectList.index = index;
    const item = selectList.items[index];
    item.classList.add("highlighted");
    // Scrolls the list alone (scrollIntoView could move the page itself).
    const list = $("select-list");
    if (item.offsetTop < list.scrollTop) list.scrollTop = item.offsetTop;
    else if (item.offsetTop + item.offsetHeight > list.scrollTop + list.clientHeight) list.scrollTop = item.offsetTop + item.offsetHeight - list.clientHeight;
  }

  function pickSelectItem(index) {
    if (selectList === null) return;
    const select = selectList.select;
    closeSelectList();
    select.focus();
    if (index === select.selectedIndex || index < 0 || index >= select.options.length) return;
    select.selectedIndex = index;
    select.dispatchEvent(new Event("input", { bubbles: true }));
    select.dispatchEvent(new Event("change", { bubbles: true }));
  }

  function onSelectMouseDown(event) {
    const select = event.target instanceof Element ? event.target.closest("select") : null;
    if (select !== null && event.button === 0) {
      event.preventDefault();
      if (select.disabled) return;
      const open = selectList !== null && selectList.select === select;
      closeSelectList();
      select.focus();
      if (!open) openSelectList(select);
      return;
    }
    if (selectList !== null && !$("select-list").contains(event.target)) closeSelectList();
  }

  // Caught before the page's own key handler: while a list is open its keys are the list's (an
  // Escape closes the list, not the configuration form behind it).
  function onSelectKeyDown(event) {
    const picks = event.key === " " || event.key === "Enter";
    if (selectList === null) {
      const select = document.activeElement;
      if (!(select instanceof HTMLSelectElement) || select.disabled) return;
      if (picks || (event.altKey && event.key === "ArrowDown")) {
        event.preventDefault();
        event.stopImmediatePropagation();
        if (!event.repeat) openSelectList(select);
      }
      return;
    }
    if (picks && event.repeat) {
      event.preventDefault();
      event.stopImmediatePropagation();
      return;
    }
    const last = selectList.items.length - 1;
    const moves = { ArrowDown: selectList.index + 1, ArrowUp: selectList.index - 1, Home: 0, End: last, PageDown: last, PageUp: 0 };
    if (event.key in moves) highlightSelectItem(Math.max(0, Math.min(last, moves[event.key])));
    else if (event.key === "Enter" || event.key === " ") pickSelectItem(selectList.index);
    else if (event.key === "Escape" || event.key === "Tab") closeSelectList();
    else return;
    if (event.key !== "Tab") event.preventDefault();
    event.stopImmediatePropagation();
  }

  function wire() {
    document.addEventListener("mousedown", onSelectMouseDown, true);
    window.addEventListener("keydown", onSelectKeyDown, true);
    window.addEventListener("blur", closeSelectList);
    window.addEventListener("resize", closeSelectList);
    document.addEventListener("scroll", (event) => {
      if (selectList !== null && !$("select-list").contains(event.target)) closeSelectList();
    }, true);
  }

  return { close: closeSelectList, wire };
})();
