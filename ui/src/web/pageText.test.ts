import { describe, expect, it } from "vitest";
import { readFetched, readHtml, type FetchedAnswer } from "./pageText";

const page = (head: string, body: string): string =>
  `<!DOCTYPE html>\n<html lang="en">\n<head>${head}</head>\n<body class="page">\n${body}\n</body>\n</html>\n`;

const bullets = (items: string[]): string => `<ul>${items.map((item) => `<li>${item}</li>`).join("")}</ul>`;

describe("reading an HTML document", () => {
  it.each<[string, string, string]>([
    [
      "without main or article, header and footer go with the menus and scripts",
      page(
        "<title>Ignored &amp; head</title><style>p { color: red }</style>",
        `<header>Site name</header><nav><a href="/">Home</a></nav>
<h1>Tides</h1><p>High water at <b>noon</b>.</p><script>var x = "</p>";</script>
<footer>Copyright</footer>`,
      ),
      "Tides\nHigh water at noon.",
    ],
    [
      "with main, only what main holds is read, its own header and footer included",
      page(
        "",
        `<header>Site name</header>
<main id="content"><header>Article heading</header><p>Body text.</p><footer>Written by Ana</footer></main>
<footer>Copyright</footer>`,
      ),
      "Article heading Body text.\nWritten by Ana",
    ],
    [
      "an article stands in for a missing main",
      page("", `<div>Teaser</div><article><p>The story.</p><aside>Related</aside></article><div>More</div>`),
      "The story.",
    ],
    [
      "attribute values may hold > inside quotes, in either kind of quote",
      page("", `<p title="a > b" data-x='c > d'>Kept</p><p data-rule="x>y" class=plain>Also kept</p>`),
      "Kept\nAlso kept",
    ],
    [
      "a table row of two cells becomes one line, also when the source breaks it across lines",
      page(
        "",
        `<table><tr><th>Name</th><th>Age</th></tr>
<tr><td>Ana</td>
    <td>34</td></tr>
<tr><td>Ben
</td><td>29</td></tr></table>`,
      ),
      "Name | Age\n\nAna | 34\n\nBen | 29",
    ],
    [
      "entities: references, the named few and unknown names as written",
      page("", "<p>&#65;&#x42;&#0;&#x110000; &LT;tag&gt; &nbsp;x&hellip; &copy; &mdash; &euro;</p>"),
      "AB <tag> x… © — &euro;",
    ],
    [
      "line breaks, bullets, inline tags without a trace and comments",
      page("", "<div>One<br>Two</div><!-- a <p>comment</p> --><p>wo<em>rd</em>s</p><ol><li>first<li>second</ol>"),
      "One\nTwo\nwords\n\n- first\n- second",
    ],
  ])("%s", (_name, html, text) => {
    expect(readHtml(html).text).toBe(text);
  });

  it("takes the first title, decoded and trimmed, and no title when there is none", () => {
    expect(readHtml(page("<title>\n  Tea &amp; cake  </title>", "<p>x</p>")).title).toBe("Tea & cake");
    expect(readHtml("<p>No head at all</p>")).toEqual({ title: "", text: "No head at all" });
  });

  it.each<[string, string[], boolean]>([
    [
      "a menu of 8 one-word bullets goes",
      ["Home", "News", "Sport", "Weather", "Video", "Radio", "Food", "Travel"],
      false,
    ],
    ["a list of 4 bullets stays", ["Flour", "Water", "Salt", "Yeast"], true],
    [
      "a list of 6 bullets stays when one line has 7 words",
      ["Flour", "Water", "Salt", "Yeast", "Sugar", "a pinch of dried herbs to finish"],
      true,
    ],
    [
      "bullets that end sentences are not a menu",
      ["Mix it.", "Knead it.", "Rest it.", "Shape it.", "Bake it.", "Eat it."],
      true,
    ],
  ])("%s", (_name, items, kept) => {
    const { text } = readHtml(page("", `<p>Before.</p>${bullets(items)}<p>After.</p>`));
    // Each item ends its own line and the next opens one, so the items stand a blank line apart.
    const list = items.map((item) => `- ${item}`).join("\n\n");
    expect(text).toBe(kept ? `Before.\n\n${list}\nAfter.` : "Before.\n\nAfter.");
  });

  it("reads a hostile page without losing the text after broken tags", () => {
    const hostile = `<p>Start</p>${'<a href="never closed>'.repeat(3)}</b></i></td><p>End of the page</p>`;
    expect(readHtml(hostile).text).toBe("Start\nEnd of the page");
    const unclosedQuote = `<p>Start</p><div class="x>Tail text`;
    expect(readHtml(unclosedQuote).text).toBe("Start\nTail text");
  });
});

describe("reading a fetched answer", () => {
  const answer = (contentType: string, text: string): FetchedAnswer => ({
    url: "https://example.org/file",
    status: 200,
    contentType,
    text,
    truncated: false,
  });

  it.each<[string, string, string, ReturnType<typeof readFetched>]>([
    ["HTML", "text/html; charset=utf-8", page("<title>T</title>", "<p>x</p>"), { title: "T", text: "x" }],
    ["JSON as plain text", " application/JSON", '{"a": 1}', { title: "", text: '{"a": 1}' }],
    ["no content type as plain text", "", "<p>as is</p>", { title: "", text: "<p>as is</p>" }],
    ["a PDF", "application/pdf", "%PDF-1.7", { note: "(https://example.org/file is a PDF, which isn't read here.)" }],
    [
      "a PNG image",
      "image/png; name=x.png",
      "\u0089PNG",
      { note: "(https://example.org/file is a image/png file, which isn't read here.)" },
    ],
  ])("%s", (_name, contentType, text, read) => {
    expect(readFetched(answer(contentType, text))).toEqual(read);
  });
});
