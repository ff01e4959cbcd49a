import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  escapeHtml,
  loadNews,
  parseNewsText,
  renderNewsHtml,
  routeNewsLinks,
  sanitizeNewsHtml,
} from "../src/news.js";
import { byId, installFakeBridge, loadPage, quietConsole } from "./fake-bridge.js";

describe("parseNewsText", () => {
  it.each([
    ["empty text", "", { players: null, characters: null, newsHtml: "" }],
    ["not a text", 42, { players: null, characters: null, newsHtml: "" }],
    [
      "counters anywhere, with or without a blank before the number",
      "x Real players online: 12 y\nz Characters in world:34",
      { players: "12", characters: "34", newsHtml: "" },
    ],
    [
      "leading zeros kept, any white space and letter case between the words",
      "REAL\tplayers\n online:007  characters  IN world: 0",
      { players: "007", characters: "0", newsHtml: "" },
    ],
    [
      "a counter without a number is missing",
      "Real players online: n/a",
      { players: null, characters: null, newsHtml: "" },
    ],
    [
      "title wrapped in a colour code and closed by |r",
      "|cffff8000Actu Serveur:|r\nBonjour",
      { players: null, characters: null, newsHtml: "Bonjour" },
    ],
    [
      "title without |r, body trimmed",
      "Real players online: 3\nActu Serveur :\n\n  Texte  \n\n",
      { players: "3", characters: null, newsHtml: "Texte" },
    ],
    [
      "closing code in upper case",
      "actu   SERVEUR|R  Salut",
      { players: null, characters: null, newsHtml: "Salut" },
    ],
    [
      "a later title closed by |r wins over an earlier open one",
      "Actu Serveur: a\n|cffff8000Actu Serveur :|r b",
      { players: null, characters: null, newsHtml: "b" },
    ],
    [
      "no section title",
      "Real players online: 5\nQuelques nouvelles",
      { players: "5", characters: null, newsHtml: "" },
    ],
  ])("%s", (_name, text, expected) => {
    expect(parseNewsText(text)).toEqual(expected);
  });

  // A page as large as the back end lets through, made of blanks after a title: read in one
  // pass (a backtracking pattern took minutes here and the test would time out).
  const MiB = 1024 * 1024;
  it.each([
    ["left open", "Actu Serveur" + " ".repeat(MiB - 12), ""],
    ["a colon among the blanks", "Actu Serveur" + " ".repeat(MiB / 2) + ":" + "\t".repeat(MiB / 2 - 14) + "x", "x"],
    ["many open titles", "Actu Serveur  ".repeat(Math.floor((MiB - 6) / 14)) + "|r fin", "fin"],
  ])("a 1 MiB page of blanks, %s", (_name, text, news) => {
    expect(text.length).toBeLessThanOrEqual(MiB);
    expect(parseNewsText(text).newsHtml).toBe(news);
  });
});

describe("renderNewsHtml", () => {
  it.each([
    ["empty body", "", ""],
    ["missing body", undefined, ""],
    ["colour code", "|cff00ff00mot|r", '<p><span style="color: #00ff00">mot</span></p>'],
    ["digits kept in the case written", "|c80AbCdEfx|r", '<p><span style="color: #AbCdEf">x</span></p>'],
    ["upper-case C and R left as written", "|Cff00ff00mot|R", "<p>|Cff00ff00mot|R</p>"],
    ["code without a closing |r left as written", "|cff00ff00mot", "<p>|cff00ff00mot</p>"],
    ["seven digits are no colour code", "|cff00ff0mot|r", "<p>|cff00ff0mot|r</p>"],
    ["a code that fails its digits does not hide the next one", "|c|cff00ff00x|r", '<p>|c<span style="color: #00ff00">x</span></p>'],
    ["a run ends at the first |r", "|cff00ff00a|r b|r", '<p><span style="color: #00ff00">a</span> b|r</p>'],
    ["an |r inside the digits does not close", "|cff|rff00x|r", "<p>|cff|rff00x|r</p>"],
    [
      "codes after an unclosed one",
      "|cff111111a|r |cff222222b",
      '<p><span style="color: #111111">a</span> |cff222222b</p>',
    ],
    [
      "inner code of a replaced run not scanned again",
      "|cff111111a |cff222222b|r c|r",
      '<p><span style="color: #111111">a |cff222222b</span> c|r</p>',
    ],
    [
      "coloured run across lines",
      "|cff00ff00a\nb|r",
      '<p><span style="color: #00ff00">a<br>b</span></p>',
    ],
    ["lines and paragraphs", "a\nb\n\nc", "<p>a<br>b</p><p>c</p>"],
    ["blank line of spaces ends a paragraph", "a\n \t \nb", "<p>a</p><p>b</p>"],
    ["heading between two lines", "a\n## Titre\nb", "<p>a</p><h2>Titre</h2><p>b</p>"],
    ["coloured heading", "## |cffff0000Rouge|r", '<h2><span style="color: #ff0000">Rouge</span></h2>'],
    ["no heading without the space or off the line start", "##x\n ## y", "<p>##x<br> ## y</p>"],
    ["carriage returns stay in the paragraph text", "a\r\nb\r\n\r\nc", "<p>a\r<br>b\r</p><p>c</p>"],
    ["heading with a carriage return", "## T\r\nx", "<h2>T</h2><p>x</p>"],
    ["lines emitted untrimmed", "  a  \n\n\n  b", "<p>  a  </p><p>  b</p>"],
    [
      "author markup passes to the sanitiser",
      '<a href="https://x.example/">lien</a>',
      '<p><a href="https://x.example/">lien</a></p>',
    ],
  ])("%s", (_name, body, expected) => {
    expect(renderNewsHtml(body)).toBe(expected);
  });

  it("renders a megabyte of unclosed colour codes in one pass", () => {
    // Quadratic parsing would rescan the rest of the text for each of these 100,000 codes.
    const body = "|cff00ff00x".repeat(100_000);
    expect(renderNewsHtml(body)).toBe(`<p>${body}</p>`);
  });
});

describe("escapeHtml", () => {
  it.each([
    ["a<b>&c", "a&lt;b&gt;&amp;c"],
    ["x\u00a0y", "x&nbsp;y"],
    [`"quotes' stay"`, `"quotes' stay"`],
    ["&amp;", "&amp;amp;"],
  ])("%j", (text, expected) => {
    expect(escapeHtml(text)).toBe(expected);
    // The same as the document serialising a text node.
    const div = document.createElement("div");
    div.textContent = text;
    expect(div.innerHTML).toBe(expected);
  });
});

// Everything a news text may carry once rendered and sanitised: no active content, only safe
// attributes, outside links only, colours only.
function expectInert(container) {
  const forbidden = "script,iframe,frame,form,input,img,svg,math,object,embed,base,meta,link,style";
  expect(container.querySelectorAll(forbidden)).toHaveLength(0);
  for (const element of container.querySelectorAll("*")) {
    for (const attribute of element.attributes) {
      expect(["href", "style", "title"]).toContain(attribute.name);
      if (attribute.name === "href") expect(attribute.value).toMatch(/^https?:\/\//i);
      if (attribute.name === "style") expect(attribute.value).toMatch(/^color: ?#[0-9a-f]{6};?$/i);
    }
  }
}

describe("sanitised news panel", () => {
  const sanitised = (body) => {
    const container = document.createElement("div");
    container.innerHTML = sanitizeNewsHtml(renderNewsHtml(body));
    return container;
  };

  it.each([
    ["script tag", "<script>window.__pwned = 1</script>texte"],
    ["onerror handler", '<img src="x" onerror="window.__pwned = 1">'],
    ["javascript: link", '<a href="javascript:window.__pwned=1">clic</a>'],
    ["javascript: link, mixed case and blanks", '<a href=" JaVaScRiPt:alert(1)">clic</a>'],
    ["data: link", '<a href="data:text/html,<script>alert(1)</script>">clic</a>'],
    ["relative link that would navigate the window", '<a href="/index.html">clic</a>'],
    ["frame", '<iframe src="https://x.example/"></iframe>'],
    ["form", '<form action="https://x.example/"><input name="a"><button>ok</button></form>'],
    ["handler on an allowed tag", '<p onmouseover="alert(1)">t</p><a href="https://x.example/" onclick="alert(1)">l</a>'],
    ["colour code wrapping markup", "|cff00ff00<img src=x onerror=alert(1)>|r"],
    ["nested colour codes around markup", "|cff00ff00a |cffff0000<svg onload=alert(1)>|r b|r"],
    ["colour code wrapping a script", "|cffff0000<script>alert(1)</script>|r"],
    ["style that loads something", '<span style="color:red;background:url(https://x.example/)">t</span>'],
    ["meta refresh and base", '<meta http-equiv="refresh" content="0;url=https://x.example/"><base href="https://x.example/">'],
    ["object and embed", '<object data="x.swf"></object><embed src="x.swf">'],
    ["math namespace trick", '<math><mi xlink:href="javascript:alert(1)">x</mi></math>'],
    ["style sheet", "<style>body{display:none}</style>"],
  ])("%s", (_name, body) => {
    const container = sanitised(body);
    expectInert(container);
    expect(window.__pwned).toBeUndefined();
  });

  it("keeps the formatting the news is written with", () => {
    const container = sanitised(
      "## |cffff8000Patch 2|r\n" +
        '<strong>Nouveau</strong> <em>donjon</em>, voir <a href="https://x.example/notes" title="Notes">les notes</a>\n' +
        "ligne deux\n\n" +
        "<u>fin</u>",
    );
    expectInert(container);
    expect(container.querySelector("h2 span").style.color).toBe("rgb(255, 128, 0)");
    expect(container.querySelector("a").getAttribute("href")).toBe("https://x.example/notes");
    expect(container.querySelectorAll("p")).toHaveLength(2);
    expect(container.querySelectorAll("br")).toHaveLength(1);
    expect(container.querySelectorAll("strong, em, u")).toHaveLength(3);
  });
});

describe("loadNews", () => {
  beforeEach(() => {
    loadPage();
    quietConsole();
  });

  it("fills the counters and the sanitised news", async () => {
    const bridge = installFakeBridge({
      read_news:
        "Real players online: 12\nCharacters in world:0034\n|cffff8000Actu Serveur:|r\n" +
        "## Titre\nBienvenue<script>window.__pwned = 1</script>\n\nSuite",
    });
    await loadNews();
    expect(bridge.calls).toEqual([{ name: "read_news", args: {} }]);
    expect(byId("serverPlayers").textContent).toBe("Vrais joueurs : 12");
    expect(byId("serverCharacters").textContent).toBe("Personnages en jeu : 0034");
    expect(byId("newsText").innerHTML).toBe("<h2>Titre</h2><p>Bienvenue</p><p>Suite</p>");
  });

  it("shows dashes and the empty-news paragraph for a text without counters or title", async () => {
    installFakeBridge({ read_news: "rien ici" });
    byId("serverPlayers").textContent = "Vrais joueurs : 9";
    await loadNews();
    expect(byId("serverPlayers").textContent).toBe("Vrais joueurs : —");
    expect(byId("serverCharacters").textContent).toBe("Personnages en jeu : —");
    expect(byId("newsText").innerHTML).toBe("<p>Aucune actualité pour le moment.</p>");
  });

  it("shows a failure as plain text and resets the counters", async () => {
    installFakeBridge({
      read_news: () => {
        throw "Erreur récupération actualités: <b>404</b> & co";
      },
    });
    byId("serverPlayers").textContent = "Vrais joueurs : 9";
    byId("serverCharacters").textContent = "Personnages en jeu : 9";
    await loadNews();
    expect(byId("serverPlayers").textContent).toBe("Vrais joueurs : —");
    expect(byId("serverCharacters").textContent).toBe("Personnages en jeu : —");
    const news = byId("newsText");
    expect(news.querySelector("b")).toBeNull();
    expect(news.textContent).toBe(
      "Impossible de charger les actualités: Erreur récupération actualités: <b>404</b> & co",
    );
    expect(console.error).toHaveBeenCalledWith("Erreur chargement actualités:", expect.anything());
  });

  it("writes only the elements that exist", async () => {
    installFakeBridge({ read_news: "Real players online: 1" });
    await expect(loadNews({})).resolves.toBeUndefined();
  });
});

describe("links inside the news", () => {
  function panel(html, open = async () => null) {
    const container = document.createElement("div");
    container.innerHTML = html;
    document.body.append(container);
    const openUrl = vi.fn(open);
    routeNewsLinks(container, openUrl);
    return { container, openUrl };
  }

  const click = (target, init = {}) => {
    const event = new MouseEvent(init.type ?? "click", { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event;
  };

  it("opens an outside link in the default browser, never in the window", async () => {
    const { container, openUrl } = panel('<p><a href="https://x.example/a"><b>lien</b></a></p>');
    const event = click(container.querySelector("b"));
    expect(event.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(openUrl).toHaveBeenCalledWith("https://x.example/a"));
  });

  it("opens a middle click the same way and ignores a right click", async () => {
    const { container, openUrl } = panel('<a href="https://x.example/m">m</a>');
    const link = container.querySelector("a");
    expect(click(link, { type: "auxclick", button: 2 }).defaultPrevented).toBe(true);
    expect(click(link, { type: "auxclick", button: 1 }).defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(openUrl).toHaveBeenCalledTimes(1));
    expect(openUrl).toHaveBeenCalledWith("https://x.example/m");
  });

  it("never follows a link without an outside address, and leaves other clicks alone", async () => {
    const { container, openUrl } = panel('<a href="/index.html">x</a><a>y</a><p>texte</p>');
    const [relative, bare] = container.querySelectorAll("a");
    expect(click(relative).defaultPrevented).toBe(true);
    expect(click(bare).defaultPrevented).toBe(true);
    expect(click(container.querySelector("p")).defaultPrevented).toBe(false);
    await Promise.resolve();
    expect(openUrl).not.toHaveBeenCalled();
  });

  it("logs a failure to open the browser", async () => {
    quietConsole();
    const { container } = panel('<a href="https://x.example/">x</a>', async () => {
      throw "Erreur ouverture URL: aucun navigateur";
    });
    click(container.querySelector("a"));
    await vi.waitFor(() =>
      expect(console.error).toHaveBeenCalledWith(
        "Erreur ouverture lien:",
        "Erreur ouverture URL: aucun navigateur",
      ),
    );
  });
});
