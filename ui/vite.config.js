import { defineConfig } from "vite";

// The three outside links are deployment settings, given to the page build under the same
// names as the launcher's build settings.
const linkDefaults = {
  vote: ["LAUNCHER_VOTE_URL", "https://vortelund.example/vote"],
  discord: ["LAUNCHER_DISCORD_URL", "https://vortelund.example/discord"],
  donate: ["LAUNCHER_DONATE_URL", "https://vortelund.example/donate"],
};

function pageLinks() {
  const links = {};
  for (const [key, [variable, fallback]] of Object.entries(linkDefaults)) {
    const value = process.env[variable] || fallback;
    let url;
    try {
      url = new URL(value);
    } catch {
      url = null;
    }
    if (!url || url.protocol !== "https:") {
      throw new Error(`${variable} must be an absolute https URL, got "${value}"`);
    }
    links[key] = value;
  }
  return links;
}

export default defineConfig({
  define: { __LAUNCHER_LINKS__: JSON.stringify(pageLinks()) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.js"],
    restoreMocks: true,
  },
});
