// News panel: two server counters and the news section of the server's news page, whose light
// markup (chat colour codes, "## " headings, blank-line paragraphs, plus whatever page markup
// the author wrote) is rendered here.
import createDOMPurify from "dompurify";
import { invoke } from "./launcher-api.js";

const NO_VALUE = "—";
const PLAYERS_LABEL = "Vrais joueurs : ";
const CHARACTERS_LABEL = "Personnages en jeu : ";

const PLAYERS_RE = /Real\s+players\s+online:\s*(\d+)/i;
const CHARACTERS_RE = /Characters\s+in\s+world:\s*(\d+)/i;
const TITLE_WORDS_RE = /Actu\s+Serveur/gi;
const BLANKS_RE = /\s*/y;
const ARGB_RE = /^[0-9a-fA-F]{8}$/;
const HEADING_RE = /^## (.*)$/gm;

export function parseNewsText(text) {
  const result = { players: null, characters: null, newsHtml: "" };
  if (typeof text !== "string" || text === "") return result;

  const players = PLAYERS_RE.exec(text);
  if (players) result.players = players[1];
  const characters = CHARACTERS_RE.exec(text);
  if (characters) result.characters = characters[1];

  const start = newsStart(text);
  if (start !== null) result.newsHtml = text.slice(start).trim();
  return result;
}

function skipBlanks(text, at) {
  BLANKS_RE.lastIndex = at;
  BLANKS_RE.exec(text);
  return BLANKS_RE.lastIndex;
}

// Where the news begin: after "Actu Serveur", an optional colon and an optional "|r" closing the
// title's colour code, blanks allowed between them. A title closed by "|r" anywhere wins over an
// earlier one left open. The blanks after each title are read once, forwards: a pattern with two
// runs of blanks around the colon would try every split of a long run (a page of blanks would
// freeze the window for minutes).
function newsStart(text) {
  let open = null;
  TITLE_WORDS_RE.lastIndex = 0;
  for (let title; (title = TITLE_WORDS_RE.exec(text)); ) {
    let at = skipBlanks(text, title.index + title[0].length);
    if (text[at] === ":") at = skipBlanks(text, at + 1);
    if (text.slice(at, at + 2).toLowerCase() === "|r") return skipBlanks(text, at + 2);
    open ??= at;
  }
  return open;
}

// Each "|c" and eight hexadecimal digits, up to the next "|r", becomes a coloured span; a replaced
// run is not scanned again. One pass: the next "|r" is only ever searched forward, and once none
// is left no later code can close either (a regular expression would rescan the rest of the text
// for each unclosed code).
function renderColourCodes(text) {
  let out = "";
  let copied = 0;
  let from = 0;
  let close = -1;
  for (;;) {
    const open = text.indexOf("|c", from);
    if (open < 0) break;
    const argb = text.slice(open + 2, open + 10);
    if (!ARGB_RE.test(argb)) {
      from = open + 1;
      continue;
    }
    if (close < open + 10) close = text.indexOf("|r", open + 10);
    if (close < 0) break;
    const run = text.slice(open + 10, close);
    out += `${text.slice(copied, open)}<span style="color: #${argb.slice(2)}">${run}</span>`;
    copied = from = close + 2;
  }
  return out + text.slice(copied);
}

export function renderNewsHtml(body) {
  if (!body) return "";
  const marked = renderColourCodes(body).replace(HEADING_RE, "<h2>$1</h2>");

  let html = "";
  let paragraphOpen = false;
  for (const line of marked.split("\n")) {
    const trimmed = line.trim();
    if (trimmed === "") {
      if (paragraphOpen) html += "</p>";
      paragraphOpen = false;
    } else if (trimmed.startsWith("<h2>") && trimmed.endsWith("</h2>")) {
      if (paragraphOpen) html += "</p>";
      paragraphOpen = false;
      html += trimmed;
    } else {
      html += paragraphOpen ? "<br>" : "<p>";
      paragraphOpen = true;
      html += line;
    }
  }
  if (paragraphOpen) html += "</p>";
  return html;
}

export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/\u00a0/g, "&nbsp;");
}

// The news comes from the network and the page can run launcher commands, so its markup is
// reduced to text formatting, colours and outside links before it reaches the document.
const ALLOWED_TAGS = [
  "a", "span", "p", "br", "h1", "h2", "h3", "h4", "b", "strong", "i", "em", "u", "s",
  "small", "code", "ul", "ol", "li", "hr", "blockquote",
];
const COLOUR_STYLE_RE =
  /^\s*color\s*:\s*(#[0-9a-f]{3,8}|[a-z]+|rgba?\(\s*[\d.%\s,]+\))\s*;?\s*$/i;
const OUTSIDE_LINK_RE = /^https?:\/\//i;

let purifier = null;

function newsPurifier() {
  if (purifier) return purifier;
  purifier = createDOMPurify(window);
  purifier.addHook("uponSanitizeAttribute", (_node, data) => {
    if (data.attrName === "style" && !COLOUR_STYLE_RE.test(data.attrValue)) {
      data.keepAttr = false;
    }
  });
  return purifier;
}

export function sanitizeNewsHtml(html) {
  return newsPurifier().sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR: ["href", "style", "title"],
    ALLOWED_URI_REGEXP: OUTSIDE_LINK_RE,
  });
}

// Links in the news leave the window: they go to the default browser, whatever the mouse
// button, and never navigate the launcher's own view.
export function routeNewsLinks(container, openUrl = (url) => invoke("open_url", { url })) {
  const handle = (event) => {
    const link = event.target instanceof Element ? event.target.closest("a") : null;
    if (!link || !container.contains(link)) return;
    event.preventDefault();
    if (event.type === "auxclick" && event.button !== 1) return;
    const url = link.getAttribute("href") ?? "";
    if (!OUTSIDE_LINK_RE.test(url)) return;
    Promise.resolve()
      .then(() => openUrl(url))
      .catch((error) => console.error("Erreur ouverture lien:", error));
  };
  container.addEventListener("click", handle);
  container.addEventListener("auxclick", handle);
}

function lookup(doc) {
  return {
    newsText: doc.getElementById("newsText"),
    serverPlayers: doc.getElementById("serverPlayers"),
    serverCharacters: doc.getElementById("serverCharacters"),
  };
}

export async function loadNews(elements = lookup(document)) {
  const { newsText, serverPlayers, serverCharacters } = elements;
  console.log("Chargement des actualités...");
  try {
    const parsed = parseNewsText(await invoke("read_news"));
    if (serverPlayers) serverPlayers.textContent = PLAYERS_LABEL + (parsed.players ?? NO_VALUE);
    if (serverCharacters) {
      serverCharacters.textContent = CHARACTERS_LABEL + (parsed.characters ?? NO_VALUE);
    }
    if (newsText) {
      newsText.innerHTML = parsed.newsHtml
        ? sanitizeNewsHtml(renderNewsHtml(parsed.newsHtml))
        : "<p>Aucune actualité pour le moment.</p>";
    }
  } catch (error) {
    console.error("Erreur chargement actualités:", error);
    if (serverPlayers) serverPlayers.textContent = PLAYERS_LABEL + NO_VALUE;
    if (serverCharacters) serverCharacters.textContent = CHARACTERS_LABEL + NO_VALUE;
    if (newsText) {
      newsText.innerHTML = `<p>Impossible de charger les actualités: ${escapeHtml(String(error))}</p>`;
    }
  }
}
