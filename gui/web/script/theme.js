// Themes: the one applied, and the t key's cycle through them, saved to the configuration.

const Theme = (() => {
  const THEMES = ["default", "terminal", "cyberpunk", "blood", "metal"];
  const THEME_LABELS = ["Default", "Terminal Green", "Neon Cyberpunk", "Blood Red", "Metal"];
  let currentIndex = 0;

  function apply(themeName) {
    const root = document.documentElement;
    if (themeName === undefined || themeName === null || themeName === "" || themeName === "default") {
      root.removeAttribute("data-theme");
    } else {
      root.setAttribute("data-theme", String(themeName));
    }
    const index = THEMES.indexOf(themeName === undefined || themeName === null ? "default" : themeName);
    currentIndex = index < 0 ? 0 : index;
  }

  function cycle() {
    currentIndex = (currentIndex + 1) % THEMES.length;
    const name = THEMES[currentIndex];
    apply(name);
    invoke("save_theme", { theme: name }).then(
      (said) => {
        if (typeof said === "string" && said !== "") Status.set(said);
      },
      (err) => {
        console.error("Failed to save theme:", errorText(err));
        Status.set("Theme not saved: " + errorText(err));
      },
    );
    Status.setOrderBar("Theme: " + THEME_LABELS[currentIndex]);
  }

  return { apply, cycle, index: () => currentIndex };
})();
