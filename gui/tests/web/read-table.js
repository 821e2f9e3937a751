// A table of the page read as the trader reads it: scrolled from its top to its end, each row
// taken while it is wholly in view under the table's head. The page draws the rows in view
// only, and spacers stand for the others: a row missing where the trader would see it is null
// in the answer, which has a place for every row the table's height stands for. The page's
// tests and the end-to-end tests run this file in the page, as it is, as one async function:
//   (bodyId) => rows, each [row class, ...cells as [text, class, title, its button's class]]
//   (bodyId, texts) => the first row whose first cells show these texts, left in view (or null)
// A table that is not displayed cannot be scrolled: its rows are read as they are drawn.
async (bodyId, find = null) => {
  const body = document.getElementById(bodyId);
  const table = body.closest("table");
  const scroller = table.parentElement.closest(".table-scroll, .locate-scroll");
  const rowHeight = parseFloat(getComputedStyle(table).getPropertyValue("--row-height"));
  const describe = (row) => [
    row.className,
    ...[...row.cells].map((c) => [c.textContent, c.className, c.title, c.querySelector("button")?.className ?? ""]),
  ];
  const matches = (row) => find !== null && find.every((text, i) => row.cells[i]?.textContent === text);
  if (!table.checkVisibility()) return find === null ? [...body.rows].map(describe) : ([...body.rows].find(matches) ?? null);
  // Resolves once the page has seen the scroll (its own listener runs first).
  const scrollTo = async (top) => {
    const before = scroller.scrollTop;
    const seen = new Promise((resolve) => scroller.addEventListener("scroll", resolve, { once: true }));
    scroller.scrollTop = top;
    if (scroller.scrollTop !== before) await seen;
  };
  const shown = new Map();
  const take = () => {
    const view = scroller.getBoundingClientRect();
    // The head's cells stick to the top of the view; the head itself stays in its place.
    const stuck = table.tHead.rows[0].cells[0].getBoundingClientRect();
    const first = table.getBoundingClientRect().top + table.tHead.getBoundingClientRect().height;
    for (const row of body.rows) {
      const box = row.getBoundingClientRect();
      if (box.top < Math.max(view.top, stuck.bottom) - 0.5 || box.bottom > view.bottom + 0.5) continue;
      if (matches(row)) return row;
      shown.set(Math.round((box.top - first) / rowHeight), describe(row));
    }
    return null;
  };
  const from = scroller.scrollTop;
  await scrollTo(0);
  for (;;) {
    const found = take();
    if (found !== null) return found;
    if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) {
      // A step may stop a pixel short of the end, where the last row is not yet whole.
      if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight) break;
      await scrollTo(scroller.scrollHeight);
      const last = take();
      if (last !== null) return last;
      break;
    }
    const step = scroller.clientHeight - table.tHead.getBoundingClientRect().height - rowHeight;
    await scrollTo(scroller.scrollTop + Math.max(rowHeight, step));
  }
  await scrollTo(from);
  if (find !== null) return null;
  const count = Math.round((table.getBoundingClientRect().height - table.tHead.getBoundingClientRect().height) / rowHeight);
  return Array.from({ length: count }, (_, i) => shown.get(i) ?? null);
}
