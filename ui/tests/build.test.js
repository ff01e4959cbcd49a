// @vitest-environment node
// The build output becomes the executable's asset table as it stands, so the cross-references
// between its files (entry page, hashed bundle, video module, both video names) must hold.
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const root = fileURLToPath(new URL("..", import.meta.url));

function filesUnder(folder) {
  return readdirSync(folder, { recursive: true })
    .map((name) => join(folder, name))
    .filter((path) => statSync(path).isFile())
    .map((path) => `/${relative(folder, path).split("\\").join("/")}`)
    .sort();
}

function topLevelBoxes(bytes) {
  const boxes = [];
  for (let at = 0; at + 8 <= bytes.length; ) {
    const size = bytes.readUInt32BE(at);
    boxes.push(bytes.toString("latin1", at + 4, at + 8));
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

async function buildInto(outDir) {
  await build({ root, logLevel: "silent", build: { outDir, emptyOutDir: true } });
}

describe("page build output", () => {
  let out;
  const read = (path) => readFileSync(join(out, path));

  beforeAll(async () => {
    out = mkdtempSync(join(tmpdir(), "page-build-"));
    await buildInto(out);
  }, 60_000);

  afterAll(() => rmSync(out, { recursive: true, force: true }));

  it("keeps the specified font list unless the build names the platform's own", async () => {
    const css = () => readFileSync(join(out, filesUnder(out).find((f) => f.endsWith(".css"))), "utf8");
    expect(css()).toMatch(/body\{font-family:"?Segoe UI"?,Georgia,sans-serif;/);
    process.env.LAUNCHER_PAGE_FONTS = "sans-serif";
    try {
      await buildInto(out);
      expect(css()).not.toContain("Segoe UI");
      expect(css()).toMatch(/body\{font-family:sans-serif;/);
    } finally {
      delete process.env.LAUNCHER_PAGE_FONTS;
      await buildInto(out);
    }
  }, 60_000);

  it("holds exactly the seven files of the asset table", () => {
    const files = filesUnder(out);
    const patterns = [
      /^\/\.gitkeep$/,
      /^\/assets\/index-[\w-]{8}\.css$/,
      /^\/assets\/index-[\w-]{8}\.js$/,
      /^\/assets\/vanilla_bg-[\w-]{8}\.js$/,
      /^\/assets\/vanilla_bg-[\w-]{8}\.mp4$/,
      /^\/index\.html$/,
      /^\/vanilla_bg\.mp4$/,
    ];
    expect(files).toHaveLength(patterns.length);
    for (const pattern of patterns) {
      expect(files.filter((file) => pattern.test(file)), String(pattern)).toHaveLength(1);
    }
    expect(read("/.gitkeep").toString("utf8")).toMatch(/^[^\n]+\n$/);
  });

  it("links the entry page, the bundle, the video module and both video names", async () => {
    const files = filesUnder(out);
    const html = read("/index.html").toString("utf8");
    const bundle = files.find((f) => /^\/assets\/index-.*\.js$/.test(f));
    const sheet = files.find((f) => f.endsWith(".css"));
    const videoModule = files.find((f) => /^\/assets\/vanilla_bg-.*\.js$/.test(f));
    const hashedVideo = files.find((f) => /^\/assets\/vanilla_bg-.*\.mp4$/.test(f));

    expect(html).toContain(`<script type="module" crossorigin src="${bundle}"></script>`);
    expect(html).toContain(`<link rel="stylesheet" crossorigin href="${sheet}">`);
    expect(html).toContain('<source src="/vanilla_bg.mp4" type="video/mp4" />');
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
    expect(html).not.toContain("<style");

    expect(read(bundle).toString("utf8")).toContain(`import("./${videoModule.slice("/assets/".length)}")`);
    const moduleText = read(videoModule).toString("utf8");
    expect(moduleText.trim().split("\n")).toHaveLength(1);
    const copy = join(out, "video-module.mjs");
    copyFileSync(join(out, videoModule), copy);
    const { default: url } = await import(pathToFileURL(copy).href);
    expect(url).toBe(hashedVideo);

    expect(read(hashedVideo).equals(read("/vanilla_bg.mp4"))).toBe(true);
  });

  it("ships a video whose header comes before its media data", () => {
    const video = read("/vanilla_bg.mp4");
    expect(video.length).toBeLessThan(3 * 1024 * 1024);
    expect(video.toString("latin1", 8, 12)).toBe("mp42");
    const boxes = topLevelBoxes(video);
    expect(boxes[0]).toBe("ftyp");
    expect(boxes.indexOf("moov")).toBeGreaterThan(0);
    expect(boxes.indexOf("moov")).toBeLessThan(boxes.indexOf("mdat"));
    // Fragmented, so that it can be fed through Media Source Extensions.
    expect(boxes).toContain("moof");
  });
});

describe("link settings", () => {
  it("refuses to build with a link that is not an absolute https address", async () => {
    const saved = process.env.LAUNCHER_VOTE_URL;
    process.env.LAUNCHER_VOTE_URL = "http://vote.example/";
    const out = mkdtempSync(join(tmpdir(), "page-build-"));
    try {
      await expect(buildInto(out)).rejects.toThrow(/LAUNCHER_VOTE_URL must be an absolute https URL/);
    } finally {
      if (saved === undefined) delete process.env.LAUNCHER_VOTE_URL;
      else process.env.LAUNCHER_VOTE_URL = saved;
      rmSync(out, { recursive: true, force: true });
    }
  });
});
