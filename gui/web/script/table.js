// The tables of the page (positions, orders, locate requests): one class, no state of its own.

const KeyedTable = (() => {
  // A table whose rows are kept by key and drawn only for the part of its list in view. The list
  // (`keys`, top to bottom) may hold thousands of rows: the body holds rows for the rows in view
  // and a margin of rows around them, and two spacer bodies, above and below it, stand for the
  // rows not drawn, at the fixed height every row has (the table's --row-height), so that the
  // scroll height and the scroll bar are those of the whole list. The drawn range moves in steps
  // of whole row blocks as the table scrolls, and starts on an even row, so that every second row
  // keeps its stripe.
  //
  // A row is drawn from its view (`viewOf(key)`, asked for any key of the list at any time): the
  // row's class, each cell's text, class and optional title, and the argument of its action
  // button (null: no button). An update names the keys whose view changed, or null for all of
  // them: only those rows, if drawn, are written again, and only the cells that differ; a row
  // that comes into view is made from its view then. What the rows in view show is what drawing
  // the whole list afresh shows.
  const WINDOW_MARGIN_ROWS = 10; // drawn above and below those in view, at least (or a view's height)
  const WINDOW_STEP_ROWS = 16; // the drawn range starts and ends on a multiple of it: even

  const NO_CHANGES = new Set();

  class KeyedTable {
    // countId: the count shown in the header (null: none). button: {className, text,
    // onClick(argument)}, or null for a table without an action column.
    constructor(bodyId, emptyId, countId, button, viewOf) {
      this.body = $(bodyId);
      this.empty = $(emptyId);
      this.count = countId === null ? null : $(countId);
      this.button = button;
      this.viewOf = viewOf;
      this.table = this.body.closest("table");
      this.scroller = this.table.parentElement.closest(".table-scroll, .locate-scroll");
      this.above = this.spacer(this.body);
      this.below = this.spacer(this.body.nextSibling);
      this.keys = [];
      this.rows = new Map(); // drawn rows: key -> {tr, action (its last cell, or null), view, button}
      this.start = 0; // the drawn range of keys
      this.end = 0;
      // Where the body's rows lie in the scroller, measured when first needed and again whenever
      // the scroller, the table's head or anything above the table changes size.
      this.geometry = null;
      this.scrollTop = 0; // kept from the scroll events: reading it would force a layout
      // The list the rows were last drawn from. The bridge hands over the same list again when its
      // text did not change, and the table is then left alone.
      this.source = undefined;
      // A click in the table gives the scroller the focus, and with it the keys that scroll (the
      // engine would otherwise scroll from the clicked row, which scrolling may take away).
      this.scroller.tabIndex = -1;
      this.scroller.addEventListener("scroll", () => {
        this.scrollTop = this.scroller.scrollTop;
        this.drawWindow(false, NO_CHANGES);
      }, { passive: true });
      const resized = new ResizeObserver(() => {
        this.geometry = null;
        this.drawWindow(false, NO_CHANGES);
      });
      resized.observe(this.scroller);
      resized.observe(this.table.tHead);
      for (let node = this.table; node !== this.scroller; node = node.parentElement) {
        for (let before = node.previousElementSibling; before !== null; before = before.previousElementSibling) resized.observe(before);
      }
    }

    spacer(next) {
      const body = el("tbody", "row-spacer");
      body.hidden = true;
      const row = el("tr");
      const cell = el("td");
      cell.colSpan = this.table.tHead.rows[0].cells.length;
      row.appendChild(cell);
      body.appendChild(row);
      this.table.insertBefore(body, next);
      return body;
    }

    clear() {
      this.update([], true, null);
      this.source = undefined;
    }

    // keys: the whole list, top to bottom; the table reads it until the next update, so a caller
    // that changes the array calls update before its task ends. reordered: keys were added,
    // removed or moved since the last update. changed: the keys whose view changed (null: any).
    update(keys, reordered, changed) {
      if (this.count !== null) setText(this.count, String(keys.length));
      setHidden(this.empty, keys.length !== 0);
      const moved = reordered || keys !== this.keys;
      this.keys = keys;
      this.drawWindow(moved, changed);
    }

    measure() {
      if (this.geometry === null) {
        // The table's own top: its head sticks to the top of the scroller once scrolled past.
        const scroller = this.scroller.getBoundingClientRect();
        const table = this.table.getBoundingClientRect();
        this.scrollTop = this.scroller.scrollTop;
        this.geometry = {
          rowHeight: parseFloat(getComputedStyle(this.table).getPropertyValue("--row-height")) || 26,
          top: table.top + this.table.tHead.getBoundingClientRect().height - scroller.top - this.scroller.clientTop + this.scrollTop,
          view: this.scroller.clientHeight,
        };
      }
      return this.geometry;
    }

    // The range of keys to draw: those in view, with the margin, widened to whole steps. A scroll
    // position past the end of a list that has just grown shorter is taken where the list's end
    // puts it.
    range() {
      const count = this.keys.length;
      const { rowHeight, top, view } = this.measure();
      const scrolled = Math.min(this.scrollTop, Math.max(0, top + count * rowHeight - view));
      const first = Math.floor((scrolled - top) / rowHeight);
      const last = Math.ceil((scrolled + view - top) / rowHeight);
      const margin = Math.max(WINDOW_MARGIN_ROWS, Math.ceil(view / rowHeight));
      const end = Math.min(count, Math.max(0, Math.ceil((last + margin) / WINDOW_STEP_ROWS) * WINDOW_STEP_ROWS));
      const start = Math.min(end, Math.max(0, Math.floor((first - margin) / WINDOW_STEP_ROWS) * WINDOW_STEP_ROWS));
      return [start - (start % 2), end];
    }

    drawWindow(moved, changed) {
      const [start, end] = this.range();
      if (!moved && start === this.start && end === this.end) {
        if (changed === null) {
          for (const [key, row] of this.rows) this.updateRow(row, this.viewOf(key));
        } else {
          for (const key of changed) {
            const row = this.rows.get(key);
            if (row !== undefined) this.updateRow(row, this.viewOf(key));
          }
        }
        return;
      }
      const keys = this.keys;
      const wanted = new Set();
      for (let i = start; i < end; ++i) wanted.add(keys[i]);
      for (const [key, row] of this.rows) {
        if (wanted.has(key)) continue;
        row.tr.remove();
        this.rows.delete(key);
      }
      const ordered = [];
      for (let i = start; i < end; ++i) {
        const key = keys[i];
        let row = this.rows.get(key);
        if (row === undefined) {
          row = this.makeRow(this.viewOf(key));
          this.rows.set(key, row);
        } else if (changed === null || changed.has(key)) {
          this.updateRow(row, this.viewOf(key));
        }
        ordered.push(row.tr);
      }
      // Rows already in place are passed over and any other is inserted before the first row
      // not yet placed: a new row, or one moved up (a newer order), costs one move. Whatever is
      // left after the last placed row is stale.
      let next = this.body.firstChild;
      for (const tr of ordered) {
        if (tr === next) next = next.nextSibling;
        else this.body.insertBefore(tr, next);
      }
      while (next !== null) {
        const stale = next;
        next = next.nextSibling;
        stale.remove();
      }
      const { rowHeight } = this.measure();
      this.setSpacer(this.above, start * rowHeight);
      this.setSpacer(this.below, (keys.length - end) * rowHeight);
      this.start = start;
      this.end = end;
    }

    setSpacer(body, height) {
      setHidden(body, height === 0);
      const text = height + "px";
      const cell = body.rows[0].cells[0];
      if (cell.style.height !== text) cell.style.height = text;
    }

    makeRow(view) {
      const tr = el("tr", view.className);
      for (const [text, className, title] of view.cells) {
        const td = el("td", className, text);
        if (title) td.title = title;
        tr.appendChild(td);
      }
      const row = { tr, action: null, view, button: null };
      if (this.button !== null) {
        row.action = el("td", "action");
        tr.appendChild(row.action);
        this.setAction(row, view.action);
      }
      return row;
    }

    updateRow(row, view) {
      const old = row.view;
      if (old.className !== view.className) setClassOrNone(row.tr, view.className);
      const cells = row.tr.cells;
      for (let i = 0; i < view.cells.length; ++i) {
        const [text, className, title = ""] = view.cells[i];
        if (text !== old.cells[i][0]) cells[i].textContent = text;
        if (className !== old.cells[i][1]) setClassOrNone(cells[i], className);
        if (title !== (old.cells[i][2] ?? "")) {
          if (title) cells[i].title = title;
          else cells[i].removeAttribute("title");
        }
      }
      row.view = view;
      if (this.button !== null && old.action !== view.action) this.setAction(row, view.action);
    }

    setAction(row, argument) {
      if (argument === null) {
        if (row.button !== null) row.button.remove();
        row.button = null;
        return;
      }
      if (row.button !== null) return;
      const button = el("button", this.button.className, this.button.text);
      button.type = "button";
      // The row's argument at the moment of the click: a kept row may have changed since.
      button.addEventListener("click", () => this.button.onClick(row.view.action));
      row.action.appendChild(button);
      row.button = button;
    }
  }

  return KeyedTable;
})();

// The indices at which a list differs from the one before it by identity, or null when there
// was none or the two differ in length. The bridge hands over an element whose text did not
// change as the same object as before: a list with one element changed costs a pass of
// identity checks. Anything else only makes more indices differ.
function changedIndices(list, before) {
  if (!Array.isArray(before) || before.length !== list.length) return null;
  const out = [];
  for (let i = 0; i < list.length; ++i) if (list[i] !== before[i]) out.push(i);
  return out;
}
