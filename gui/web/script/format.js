// Values from the back end checked and formatted for the page: no DOM, no state.

function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

// A finite number, or null for anything else (absent, text, NaN).
function num(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function asArray(value) {
  return Array.isArray(value) ? value : [];
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// The value as text, or the fallback when it is absent or empty.
function textOr(value, fallback) {
  if (value === null || value === undefined || value === "") return fallback;
  return String(value);
}

function money(value) {
  const n = num(value);
  return n === null ? "--" : n.toFixed(2);
}

function dollars(value, decimals) {
  const n = num(value);
  return n === null ? "--" : "$" + n.toFixed(decimals);
}

const MIDDLE_DOT = " \u00b7 ";

// Locale formatting with the web view's default locale, each formatter made once: building one
// costs far more than using it, and a large account formats thousands of cells. They write
// exactly what toLocaleTimeString(), toLocaleString() and localeCompare() write.
const { timeOfDay, clockTime, groupedNumber, grouped, compareText } = (() => {
  const TIME_OF_DAY_FORMAT = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "numeric", second: "numeric" });
  const GROUPED_FORMAT = new Intl.NumberFormat();
  const COLLATOR = new Intl.Collator();
  return {
    timeOfDay(value) {
      if (value === null || value === undefined || value === "") return "--";
      const d = new Date(value);
      return Number.isNaN(d.getTime()) ? "--" : TIME_OF_DAY_FORMAT.format(d);
    },
    // The time of day of a Date.
    clockTime(date) {
      return TIME_OF_DAY_FORMAT.format(date);
    },
    groupedNumber(n) {
      return GROUPED_FORMAT.format(n);
    },
    grouped(value) {
      const n = num(value);
      return n === null ? "--" : GROUPED_FORMAT.format(n);
    },
    compareText(a, b) {
      return COLLATOR.compare(a, b);
    },
  };
})();
