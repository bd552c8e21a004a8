// The backend wraps this function in parentheses and calls it with the operation and its
// arguments; nothing here calls it by its name.
/* exported pageAgent */
function pageAgent(op, args) {
  "use strict";
  // The page agent: injected whole for every step and called once. It keeps no state between
  // calls apart from the marks it leaves on elements, and it never awaits, so every answer is
  // ready when the call returns. The page can see and change all of this: nothing here is secret,
  // and the backend treats every answer as untrusted text.
  args = args && typeof args === "object" ? args : {};
  const doc = document;
  const win = window;

  const ROLES = [
    "button",
    "link",
    "checkbox",
    "radio",
    "switch",
    "tab",
    "menuitem",
    "menuitemcheckbox",
    "menuitemradio",
    "option",
    "combobox",
    "textbox",
    "searchbox",
    "slider",
    "spinbutton",
  ];
  const BLOCKS = new Set([
    "ADDRESS",
    "ARTICLE",
    "ASIDE",
    "BLOCKQUOTE",
    "BR",
    "DD",
    "DETAILS",
    "DIV",
    "DL",
    "DT",
    "FIELDSET",
    "FIGCAPTION",
    "FIGURE",
    "FOOTER",
    "FORM",
    "H1",
    "H2",
    "H3",
    "H4",
    "H5",
    "H6",
    "HEADER",
    "HR",
    "LI",
    "MAIN",
    "NAV",
    "OL",
    "P",
    "PRE",
    "SECTION",
    "SUMMARY",
    "TABLE",
    "TBODY",
    "THEAD",
    "TR",
    "UL",
  ]);
  const SKIPPED = new Set([
    "SCRIPT",
    "STYLE",
    "NOSCRIPT",
    "TEMPLATE",
    "HEAD",
    "META",
    "LINK",
    "IFRAME",
    "OBJECT",
    "EMBED",
    "CANVAS",
    "VIDEO",
    "AUDIO",
  ]);
  const CLOSE_NAMES = [
    "close",
    "dismiss",
    "×",
    "✕",
    "✖",
    "x",
    "cancel",
    "no thanks",
    "no, thanks",
    "not now",
    "maybe later",
    "skip",
    "stay logged out",
  ];

  // ---- helpers ----------------------------------------------------------------------------

  function clip(s, n) {
    const text = String(s == null ? "" : s)
      .replace(/\s+/g, " ")
      .trim();
    return text.length > n ? text.slice(0, n - 1) + "…" : text;
  }

  function attr(el, name) {
    const value = el.getAttribute ? el.getAttribute(name) : null;
    return value == null ? "" : value;
  }

  function viewportHeight() {
    return win.innerHeight || doc.documentElement.clientHeight || 0;
  }

  function viewportWidth() {
    return win.innerWidth || doc.documentElement.clientWidth || 0;
  }

  // Every element of the document, including those inside open shadow roots, in tree order.
  function deepElements(root, selector) {
    const found = [];
    const visit = (node) => {
      for (const el of node.querySelectorAll("*")) {
        if (el.matches(selector)) found.push(el);
        if (el.shadowRoot) visit(el.shadowRoot);
      }
    };
    visit(root);
    return found;
  }

  function visible(el, checkOpacity) {
    if (!el || el.nodeType !== 1) return false;
    if (attr(el, "aria-hidden") === "true") return false;
    if (typeof el.checkVisibility === "function") {
      if (el.checkVisibility({ checkOpacity: checkOpacity !== false, checkVisibilityCSS: true })) {
        return true;
      }
      // A layout-only wrapper has no box of its own, yet its children render.
      return getComputedStyle(el).display === "contents";
    }
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  }

  function isSecret(el) {
    if (attr(el, "type").toLowerCase() === "password") return true;
    const complete = attr(el, "autocomplete").toLowerCase();
    if (
      /(^|\s)cc-/.test(complete) ||
      complete.includes("one-time-code") ||
      complete.includes("current-password") ||
      complete.includes("new-password")
    ) {
      return true;
    }
    const key = (attr(el, "name") + " " + (el.id || "")).replace(/([a-z])([A-Z])/g, "$1 $2").toLowerCase();
    return [/card.?num/, /(^|[^a-z])cc.?num/, /cvc/, /cvv/, /security.?code/, /(^|[^a-z])otp([^a-z]|$)/].some(
      (pattern) => pattern.test(key),
    );
  }

  function isEditable(el) {
    return !!el.isContentEditable && el.hasAttribute("contenteditable");
  }

  function isTextInput(el) {
    if (!el || el.nodeType !== 1) return false;
    if (el.tagName === "TEXTAREA") return true;
    if (el.tagName === "INPUT") {
      const type = attr(el, "type").toLowerCase();
      return ["text", "search", "email", "url", "tel", "number", ""].includes(type);
    }
    return isEditable(el);
  }

  function searchLike(el) {
    if (attr(el, "role").toLowerCase() === "searchbox") return true;
    if (attr(el, "type").toLowerCase() === "search") return true;
    const words = [attr(el, "name"), attr(el, "placeholder"), attr(el, "aria-label"), el.id || ""]
      .join(" ")
      .toLowerCase();
    if (/search|query|\bq\b|\bfind\b/.test(words)) return true;
    if (el.closest("[role=search]")) return true;
    const form = el.closest("form");
    return !!form && attr(form, "action").includes("search");
  }

  function roleOf(el) {
    const tag = el.tagName;
    const role = attr(el, "role").toLowerCase();
    const type = attr(el, "type").toLowerCase();
    if (isTextInput(el)) {
      return role === "searchbox" || type === "search" || searchLike(el) ? "searchbox" : "textbox";
    }
    if (role && ROLES.includes(role)) return role;
    if (tag === "A" && el.hasAttribute("href")) return "link";
    if (tag === "BUTTON" || tag === "SUMMARY") return "button";
    if (tag === "SELECT") return "select";
    if (tag === "TEXTAREA") return "textbox";
    if (tag === "INPUT") {
      const kind = type || "text";
      if (kind === "hidden") return "";
      if (["submit", "button", "reset", "image"].includes(kind)) return "button";
      if (kind === "checkbox" || kind === "radio") return kind;
      if (kind === "password") return "password";
      if (kind === "search") return "searchbox";
      return "textbox";
    }
    if (isEditable(el)) return "textbox";
    return "";
  }

  function textOf(el) {
    return el.innerText || el.textContent || "";
  }

  function nameOf(el) {
    const label = attr(el, "aria-label");
    if (label.trim()) return clip(label, 80);
    const labelledBy = attr(el, "aria-labelledby").trim();
    if (labelledBy) {
      const text = labelledBy
        .split(/\s+/)
        .map((id) => {
          const named = doc.getElementById(id);
          return named ? textOf(named) : "";
        })
        .join(" ");
      if (text.trim()) return clip(text, 80);
    }
    if (el.labels && el.labels.length > 0) return clip(textOf(el.labels[0]), 80);
    const tag = el.tagName;
    if (tag === "INPUT" && ["submit", "button", "reset"].includes(attr(el, "type").toLowerCase())) {
      return clip(el.value, 80);
    }
    if (tag !== "INPUT" && tag !== "TEXTAREA" && tag !== "SELECT") {
      const text = clip(el.innerText || "", 80);
      if (text) return text;
      const image = el.querySelector("img[alt]");
      if (image && attr(image, "alt").trim()) return clip(attr(image, "alt"), 80);
    }
    return clip(attr(el, "title") || attr(el, "placeholder") || attr(el, "name"), 80);
  }

  function fieldContent(el) {
    if (isEditable(el)) return el.innerText || "";
    return el.value == null ? "" : String(el.value);
  }

  function describe(el, number) {
    const role = roleOf(el);
    const name = nameOf(el);
    let label = "[" + number + "] " + role;
    if (name) label += ' "' + name + '"';
    if (role === "link" && !name) {
      try {
        const target = new URL(attr(el, "href"), doc.baseURI);
        label += " " + target.host + target.pathname;
      } catch {
        // An address that does not parse has no host to show.
      }
    }
    if (role === "textbox" || role === "searchbox") {
      const placeholder = attr(el, "placeholder");
      if (placeholder.trim() && clip(placeholder, 80) !== name) {
        label += " (" + clip(placeholder, 40) + ")";
      }
      const content = fieldContent(el);
      if (content.trim()) {
        label += isSecret(el) ? " (filled)" : ' value="' + clip(content, 60) + '"';
      }
    }
    if (role === "password") label += " (the user must type this)";
    if (role === "checkbox" || role === "radio" || role === "switch") {
      const checked = typeof el.checked === "boolean" ? el.checked : attr(el, "aria-checked") === "true";
      label += checked ? " (checked)" : " (not checked)";
    }
    if (role === "select") {
      const options = Array.from(el.options || []);
      const chosen = el.selectedIndex >= 0 ? options[el.selectedIndex] : null;
      label += ' = "' + clip(chosen ? chosen.text : "", 40) + '"';
      label +=
        " (options: " +
        options
          .slice(0, 8)
          .map((option) => clip(option.text, 30))
          .join(", ") +
        (options.length > 8 ? ", …" : "") +
        ")";
    }
    if (el.disabled === true || attr(el, "aria-disabled") === "true") label += " (disabled)";
    return label;
  }

  function clock(seconds) {
    if (!isFinite(seconds)) return "live";
    const whole = Math.floor(seconds);
    const hours = Math.floor(whole / 3600);
    const minutes = Math.floor((whole % 3600) / 60);
    const rest = whole % 60;
    const two = (value) => String(value).padStart(2, "0");
    return hours > 0 ? hours + ":" + two(minutes) + ":" + two(rest) : minutes + ":" + two(rest);
  }

  function mediaState(el) {
    let text = (el.tagName === "VIDEO" ? "video" : "audio") + " (";
    text += el.ended ? "ended" : el.paused ? "paused" : "playing";
    const duration = el.duration;
    if (typeof duration === "number" && !isNaN(duration) && duration !== 0) {
      text += ", " + clock(el.currentTime) + " of " + clock(duration);
    }
    text += el.muted ? ", muted" : ", volume " + Math.round(el.volume * 100) + "%";
    return text + ")";
  }

  function countsAsMedia(el, checkOpacity) {
    if (el.tagName === "AUDIO") {
      return !!(el.currentSrc || attr(el, "src") || el.querySelector("source[src]"));
    }
    return visible(el, checkOpacity) && el.getBoundingClientRect().width > 80;
  }

  // ---- reading ----------------------------------------------------------------------------

  function coveringDialog() {
    const height = viewportHeight();
    const area = viewportWidth() * height;
    const candidates = deepElements(doc, "dialog[open],[role=dialog],[role=alertdialog],[aria-modal=true]").filter(
      (el) => {
        if (!visible(el, true)) return false;
        const box = el.getBoundingClientRect();
        return box.width * box.height > area * 0.04 && box.bottom > 0 && box.top < height;
      },
    );
    const innermost = candidates.filter((el) => !candidates.some((other) => other !== el && el.contains(other)));
    return innermost.length > 0 ? innermost[innermost.length - 1] : null;
  }

  function dialogTitle(dialog) {
    const labelledBy = attr(dialog, "aria-labelledby").trim();
    if (labelledBy) {
      const named = doc.getElementById(labelledBy.split(/\s+/)[0]);
      if (named) return clip(textOf(named), 80);
    }
    if (attr(dialog, "aria-label").trim()) return clip(attr(dialog, "aria-label"), 80);
    const heading = dialog.querySelector("h1,h2,h3,h4,[role=heading]");
    return heading ? clip(textOf(heading), 80) : "";
  }

  function closeButton(dialog) {
    for (const el of deepElements(dialog, "[data-vl]")) {
      const role = roleOf(el);
      if (role !== "button" && role !== "link") continue;
      const name = nameOf(el).trim().toLowerCase();
      if (CLOSE_NAMES.includes(name) || /\bclose\b/i.test(attr(el, "aria-label"))) return el;
    }
    return null;
  }

  function newWalk(plain, skip, counter) {
    return { plain, skip, counter, lines: [], text: "", top: 0 };
  }

  function topOf(el) {
    return el ? el.getBoundingClientRect().top + win.scrollY : 0;
  }

  function append(walk, el, text) {
    if (!walk.text) walk.top = topOf(el);
    walk.text += text;
  }

  function endLine(walk) {
    const text = walk.text.replace(/[ \t]+/g, " ").trim();
    if (text) walk.lines.push({ text, top: walk.top });
    walk.text = "";
  }

  function number(walk, el) {
    walk.counter += 1;
    el.setAttribute("data-vl", String(walk.counter));
    return walk.counter;
  }

  function walkNode(walk, node) {
    if (node.nodeType === 3) {
      const text = node.nodeValue || "";
      if (text.trim()) {
        append(walk, node.parentElement, text.replace(/\s/g, " "));
      } else if (walk.text && text) {
        // Blank text between two inline elements still separates their words.
        walk.text += " ";
      }
      return;
    }
    if (node.nodeType !== 1) return;
    const el = node;
    if (el === walk.skip) return;
    const tag = el.tagName;
    if ((tag === "VIDEO" || tag === "AUDIO") && countsAsMedia(el, !walk.plain)) {
      const n = number(walk, el);
      append(walk, el, " [" + n + "] " + mediaState(el) + " ");
      return;
    }
    if (SKIPPED.has(tag) || !visible(el, !walk.plain)) return;
    if (!walk.plain) {
      if (roleOf(el)) {
        const n = number(walk, el);
        append(walk, el, " " + describe(el, n) + " ");
        return;
      }
    }
    const block = BLOCKS.has(tag);
    if (block) endLine(walk);
    if (/^H[1-6]$/.test(tag)) {
      append(walk, el, "#".repeat(Number(tag[1])) + " ");
    } else if (tag === "LI") {
      append(walk, el, "- ");
    } else if (!walk.plain && tag === "IMG") {
      const alt = attr(el, "alt");
      if (alt.trim() && el.getBoundingClientRect().width > 40) {
        append(walk, el, " [image: " + clip(alt, 60) + "] ");
      }
    }
    let children = el.shadowRoot ? el.shadowRoot.childNodes : el.childNodes;
    if (tag === "SLOT" && typeof el.assignedNodes === "function") {
      const assigned = el.assignedNodes({ flatten: true });
      if (assigned.length > 0) children = assigned;
    }
    for (const child of Array.from(children)) {
      walkNode(walk, child);
      if (tag === "TR" && child.nodeType === 1 && (child.tagName === "TD" || child.tagName === "TH")) {
        walk.text += " | ";
      }
    }
    if (block) endLine(walk);
  }

  function read(plain) {
    let maxChars = Number(args.maxChars);
    if (!maxChars || isNaN(maxChars)) maxChars = 3000;
    maxChars = Math.max(500, maxChars);

    for (const el of deepElements(doc, "[data-vl]")) el.removeAttribute("data-vl");
    const dialog = coveringDialog();
    let head = "";
    let counter = 0;
    if (dialog && !plain) {
      const inside = newWalk(false, null, 0);
      walkNode(inside, dialog);
      endLine(inside);
      counter = inside.counter;
      const title = dialogTitle(dialog);
      const close = closeButton(dialog);
      head = "A dialog is covering the page";
      if (title) head += ': "' + title + '"';
      head += ". ";
      head += close
        ? "Close it with " + describe(close, close.getAttribute("data-vl")) + " to use the page behind it."
        : "Use one of its buttons to close it.";
      head += "\n";
      head += inside.lines
        .map((line) => line.text)
        .join("\n")
        .slice(0, Math.floor(maxChars * 0.5));
      head += "\n--- Page behind the dialog ---\n";
    }

    const walk = newWalk(plain, dialog, counter);
    const root = doc.body || doc.documentElement;
    if (root) walkNode(walk, root);
    endLine(walk);
    const lines = walk.lines;

    const budget = Math.max(300, maxChars - head.length);
    let start = 0;
    if (!plain) {
      const from = win.scrollY - 40;
      start = lines.findIndex((line) => line.top >= from);
      if (start < 0) start = Math.max(0, lines.length - 20);
    }
    let text = "";
    let index = start;
    for (; index < lines.length; index += 1) {
      const line = lines[index].text;
      if (plain && (line === "-" || line === "|")) continue;
      if (text.length + line.length + 1 > budget) break;
      text += line + "\n";
    }
    return {
      url: location.href,
      title: doc.title,
      text: head + text,
      above: start > 0,
      below: index < lines.length,
    };
  }

  // ---- acting on elements -----------------------------------------------------------------

  const REFUSED = "This is a password or payment field. Ask the user to type it themselves in the browser.";
  const NO_MEDIA = "There is no video or audio on this page.";

  function numbered(id) {
    return deepElements(doc, '[data-vl="' + String(Number(id)) + '"]')[0] || null;
  }

  // The focused element, looking inside open shadow roots.
  function deepActive() {
    let active = doc.activeElement;
    while (active && active.shadowRoot && active.shadowRoot.activeElement) {
      active = active.shadowRoot.activeElement;
    }
    return active;
  }

  function deepElementAt(x, y) {
    let found = doc.elementFromPoint(x, y);
    while (found && found.shadowRoot) {
      const inner = found.shadowRoot.elementFromPoint(x, y);
      if (!inner || inner === found) break;
      found = inner;
    }
    return found;
  }

  // Whether `ancestor` contains `el`, across shadow-root boundaries.
  function holds(ancestor, el) {
    for (let node = el; node;) {
      if (node === ancestor) return true;
      node = node.parentNode || (node.host ? node.host : null);
    }
    return false;
  }

  function closestAcross(el, selector) {
    for (let node = el; node;) {
      const hit = node.closest ? node.closest(selector) : null;
      if (hit) return hit;
      const root = node.getRootNode();
      node = root && root.host ? root.host : null;
    }
    return null;
  }

  function forgetField() {
    for (const el of deepElements(doc, "[data-vl-field]")) el.removeAttribute("data-vl-field");
  }

  function markField(el) {
    forgetField();
    el.setAttribute("data-vl-field", "1");
  }

  function markedField() {
    return deepElements(doc, "[data-vl-field]")[0] || null;
  }

  function selectContent(el) {
    if (isEditable(el)) {
      const range = doc.createRange();
      range.selectNodeContents(el);
      const selection = win.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    } else if (typeof el.select === "function") {
      el.select();
    }
  }

  function fire(el, type) {
    el.dispatchEvent(new Event(type, { bubbles: true }));
  }

  function labelOf(el) {
    return describe(el, el.hasAttribute("data-vl") ? el.getAttribute("data-vl") : "?");
  }

  function highlight(box) {
    const previous = doc.getElementById("vl-highlight");
    if (previous) previous.remove();
    const mark = doc.createElement("div");
    mark.id = "vl-highlight";
    mark.style.cssText =
      "position:fixed;box-sizing:border-box;margin:0;padding:0;" +
      "left:" +
      (box.left - 3) +
      "px;top:" +
      (box.top - 3) +
      "px;" +
      "width:" +
      (box.width + 6) +
      "px;height:" +
      (box.height + 6) +
      "px;" +
      "border:2px solid #3b7cf6;border-radius:6px;box-shadow:0 0 4px rgba(59,124,246,0.25);" +
      "z-index:2147483647;pointer-events:none;opacity:1;transition:opacity 500ms linear";
    (doc.body || doc.documentElement).appendChild(mark);
    setTimeout(() => {
      mark.style.opacity = "0";
    }, 900);
    setTimeout(() => {
      mark.remove();
    }, 1400);
  }

  function pointAt(el) {
    el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" });
    const box = el.getBoundingClientRect();
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    const top = deepElementAt(x, y);
    const covered = !!top && !holds(el, top) && !holds(top, el);
    highlight(box);
    return { x, y, label: labelOf(el), covered };
  }

  function target() {
    forgetField();
    const el = numbered(args.id);
    if (!el) {
      return {
        error:
          "Element [" +
          args.id +
          "] is not on the page any more. Read the page again " +
          "(browser_read) and use the new numbers.",
      };
    }
    return pointAt(el);
  }

  function focusElement() {
    const el = numbered(args.id);
    if (!el) {
      return {
        error:
          "Element [" + args.id + "] is not on the page any more. Read the page again and use " + "the new numbers.",
      };
    }
    if (isSecret(el)) return { refused: REFUSED };
    const point = pointAt(el);
    if (el.tagName === "SELECT") {
      const wanted = String(args.text == null ? "" : args.text);
      const option = Array.from(el.options).find((candidate) =>
        candidate.text.toLowerCase().includes(wanted.toLowerCase()),
      );
      if (!option) return { error: 'No option matching "' + wanted + '" in ' + point.label };
      el.selectedIndex = option.index;
      fire(el, "input");
      fire(el, "change");
      return { selected: option.text, label: labelOf(el) };
    }
    const role = roleOf(el);
    if (role !== "textbox" && role !== "searchbox") {
      const fields = deepElements(doc, "[data-vl]").filter(
        (field) => isTextInput(field) && visible(field, true) && !isSecret(field),
      );
      if (fields.length > 0) {
        return {
          error:
            point.label +
            " is not a text field. Text fields on this page: " +
            fields.slice(0, 6).map(labelOf).join("; ") +
            ".",
        };
      }
      return { notText: true, x: point.x, y: point.y, label: point.label };
    }
    markField(el);
    el.focus();
    selectContent(el);
    return { x: point.x, y: point.y, label: point.label, search: searchLike(el) };
  }

  function activeText() {
    const el = deepActive();
    const role = el && el.nodeType === 1 ? roleOf(el) : "";
    if (role !== "textbox" && role !== "searchbox") {
      return { error: "There is no text field to type into here. Read the page and pick a text field." };
    }
    if (isSecret(el)) return { refused: REFUSED };
    markField(el);
    selectContent(el);
    return { label: labelOf(el), search: searchLike(el) };
  }

  // ---- media ------------------------------------------------------------------------------

  function allMedia() {
    return deepElements(doc, "video,audio");
  }

  function pickMedia(id) {
    if (id != null && id !== "") {
      const el = numbered(id);
      if (el && (el.tagName === "VIDEO" || el.tagName === "AUDIO")) return el;
    }
    const media = allMedia();
    const playing = media.find((el) => !el.paused && !el.ended);
    if (playing) return playing;
    let largest = null;
    let largestArea = -1;
    for (const el of media) {
      const box = el.getBoundingClientRect();
      if (box.width * box.height > largestArea) {
        largest = el;
        largestArea = box.width * box.height;
      }
    }
    return largest;
  }

  function finiteValue(value) {
    if (typeof value === "number") return value;
    if (typeof value === "string" && value.trim() !== "") return Number(value);
    return NaN;
  }

  function media() {
    const el = pickMedia(args.id);
    if (!el) return { error: NO_MEDIA };
    const action = args.action;
    const value = finiteValue(args.value);
    if (action === "pause") {
      el.pause();
    } else if (action === "play") {
      try {
        const started = el.play();
        if (started && typeof started.catch === "function") started.catch(() => {});
      } catch {
        // The page may refuse playback; the state text tells what happened.
      }
    } else if (action === "mute" || action === "unmute") {
      el.muted = action === "mute";
    } else if (action === "volume") {
      if (!isFinite(value)) return { error: 'volume needs a "value" from 0 to 100.' };
      el.volume = Math.min(1, Math.max(0, value / 100));
      if (value > 0) el.muted = false;
    } else if (action === "seek") {
      if (!isFinite(value)) return { error: 'seek needs a "value" in seconds from the start.' };
      const duration = el.duration;
      el.currentTime = Math.max(0, isFinite(duration) ? Math.min(value, duration) : value);
    } else {
      return {
        error: "Unknown media action " + action + " (use play, pause, mute, unmute, volume or seek).",
      };
    }
    if (!el.hasAttribute("data-vl")) el.setAttribute("data-vl", String(90000 + allMedia().length));
    const box = el.getBoundingClientRect();
    const height = viewportHeight();
    const onScreen = box.width > 0 && box.bottom > 0 && box.top < height;
    return {
      ok: true,
      id: Number(el.getAttribute("data-vl")),
      x: onScreen ? box.left + box.width / 2 : null,
      y: onScreen ? box.top + Math.min(box.height / 2, height / 2) : null,
    };
  }

  function sliderNumbers(el) {
    const read = (aria, property, fallback) => {
      let value = NaN;
      if (el.hasAttribute(aria)) {
        value = Number(el.getAttribute(aria));
      } else if (el.tagName === "INPUT" && el[property] !== "") {
        value = Number(el[property]);
      }
      return isFinite(value) ? value : fallback;
    };
    return {
      min: read("aria-valuemin", "min", 0),
      max: read("aria-valuemax", "max", 100),
      now: read("aria-valuenow", "value", 0),
    };
  }

  function volumeSlider() {
    const el = deepElements(doc, "[role=slider],input[type=range]").find((slider) =>
      (nameOf(slider) + " " + attr(slider, "class")).toLowerCase().includes("volume"),
    );
    if (!el) return { found: false };
    for (const other of deepElements(doc, "[data-vl-volume]")) {
      other.removeAttribute("data-vl-volume");
    }
    el.setAttribute("data-vl-volume", "1");
    forgetField();
    el.focus();
    const numbers = sliderNumbers(el);
    return { found: true, focused: deepActive() === el, min: numbers.min, max: numbers.max, now: numbers.now };
  }

  function sliderValue() {
    const el = deepElements(doc, "[data-vl-volume]")[0];
    if (!el) return { error: "gone" };
    if (deepActive() !== el) el.focus();
    return { now: sliderNumbers(el).now };
  }

  // ---- input made inside the page ---------------------------------------------------------

  function submitForm(form) {
    if (typeof form.requestSubmit === "function") form.requestSubmit();
    else form.submit();
  }

  function synthClick() {
    const x = Number(args.x);
    const y = Number(args.y);
    const el = deepElementAt(x, y);
    if (!el) return { error: "Nothing to click there." };
    const base = {
      bubbles: true,
      cancelable: true,
      composed: true,
      view: win,
      clientX: x,
      clientY: y,
      button: 0,
    };
    const pointer = (type, buttons) =>
      typeof PointerEvent === "function"
        ? new PointerEvent(type, Object.assign({ pointerId: 1, pointerType: "mouse", isPrimary: true, buttons }, base))
        : new MouseEvent(type, Object.assign({ buttons }, base));
    const mouse = (type, buttons) => new MouseEvent(type, Object.assign({ buttons }, base));
    el.dispatchEvent(pointer("pointerover", 0));
    el.dispatchEvent(mouse("mouseover", 0));
    el.dispatchEvent(pointer("pointerdown", 1));
    el.dispatchEvent(mouse("mousedown", 1));
    const focusable = closestAcross(el, "a[href],button,input,select,textarea,[tabindex],[contenteditable]");
    if (focusable && typeof focusable.focus === "function") focusable.focus();
    el.dispatchEvent(pointer("pointerup", 0));
    el.dispatchEvent(mouse("mouseup", 0));
    const clickable =
      closestAcross(
        el,
        "a[href],button,input,select,textarea,label,summary,[role=button],[role=link]," +
          "[role=tab],[role=menuitem],[role=option],[onclick]",
      ) || el;
    if (typeof clickable.click === "function") clickable.click();
    else clickable.dispatchEvent(mouse("click", 0));
    return { ok: true };
  }

  function synthText() {
    const text = String(args.text == null ? "" : args.text);
    const field = markedField() || deepActive();
    if (!field || !isTextInput(field)) return { error: "No text field has focus." };
    if (deepActive() !== field) {
      field.focus();
      selectContent(field);
    }
    const before = fieldContent(field);
    let inserted = false;
    if (deepActive() === field) {
      try {
        inserted = doc.execCommand("insertText", false, text);
      } catch {
        inserted = false;
      }
    }
    if (!inserted || fieldContent(field) === before) {
      // Pages that keep their own copy of a field's value watch the native setter, not a
      // property of the element, so the value goes in through the prototype's setter.
      if (isEditable(field)) {
        field.textContent = text;
      } else {
        const prototype = field.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(prototype, "value").set.call(field, text);
      }
      field.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: text }));
      fire(field, "change");
    }
    return { ok: true };
  }

  function synthKey() {
    const el = markedField() || deepActive() || doc.body || doc.documentElement;
    if (!el) return { ok: true };
    const key = String(args.key == null ? "" : args.key);
    const keyCode = Number(args.keyCode) || 0;
    const make = (type) => {
      const event = new KeyboardEvent(type, {
        key,
        code: String(args.code == null ? "" : args.code),
        bubbles: true,
        cancelable: true,
        composed: true,
      });
      Object.defineProperty(event, "keyCode", { get: () => keyCode });
      Object.defineProperty(event, "which", { get: () => keyCode });
      return event;
    };
    if (args.type === "up") {
      el.dispatchEvent(make("keyup"));
      return { ok: true };
    }
    const downKept = el.dispatchEvent(make("keydown"));
    if (key === "Enter") {
      const pressKept = el.dispatchEvent(make("keypress"));
      if (downKept && pressKept && el.tagName === "INPUT" && el.form) submitForm(el.form);
    } else if (
      downKept &&
      key.startsWith("Arrow") &&
      el.tagName === "INPUT" &&
      attr(el, "type").toLowerCase() === "range"
    ) {
      if (key === "ArrowLeft" || key === "ArrowDown") el.stepDown();
      else el.stepUp();
      fire(el, "input");
      fire(el, "change");
    }
    return { ok: true };
  }

  function synth() {
    if (args.kind === "click") return synthClick();
    if (args.kind === "text") return synthText();
    if (args.kind === "key") return synthKey();
    return { error: "unknown input " + args.kind };
  }

  // ---- search result pages ----------------------------------------------------------------

  const MONTHS = [
    "January",
    "February",
    "March",
    "April",
    "May",
    "June",
    "July",
    "August",
    "September",
    "October",
    "November",
    "December",
  ];
  const WRITTEN_DATE = new RegExp(
    "\\b(" +
      MONTHS.join("|") +
      "|Jan|Feb|Mar|Apr|Jun|Jul|Aug|Sept|Sep|Oct|Nov|Dec)\\.? " +
      "(\\d{1,2}),? (20\\d\\d)\\b",
  );
  const ISO_STAMP = /20\d\d-\d\d-\d\dT\d\d:\d\d(?::\d\d(?:\.\d+)?)?(?:Z|[+-]\d\d:?\d\d)?/;
  const AD_WORD = /(^|[\s_-])(ad|ads|advert|advertisement|sponsored|b_ad|result--ad)(?=$|[\s_-])/i;
  const BLOCK_WORDS = [
    "captcha",
    "unusual traffic",
    "are you a robot",
    "not a robot",
    "anomaly",
    "verify you are human",
    "too many requests",
  ];

  function day(year, month, date) {
    const last = new Date(Date.UTC(year, month + 1, 0)).getUTCDate();
    if (date < 1 || date > last) return undefined;
    const two = (value) => String(value).padStart(2, "0");
    return year + "-" + two(month + 1) + "-" + two(date);
  }

  function serp() {
    const bare = (host) => host.toLowerCase().replace(/^www\./, "");
    const engine = bare(location.hostname);
    const own = (host) => {
      const name = bare(host);
      return name === engine || name.endsWith("." + engine) || engine.endsWith("." + name);
    };
    const web = (address) => /^https?:\/\//i.test(address);
    const unwrap = (link) => {
      let address;
      try {
        address = new URL(attr(link, "href"), location.href);
      } catch {
        return null;
      }
      if (!own(address.hostname)) return web(address.href) ? address.href : null;
      for (const key of ["uddg", "url", "u", "q", "target"]) {
        const value = address.searchParams.get(key);
        if (!value) continue;
        if (web(value)) return value;
        if (value.startsWith("a1")) {
          try {
            const decoded = atob(value.slice(2).replace(/-/g, "+").replace(/_/g, "/"));
            if (web(decoded)) return decoded;
          } catch {
            // Not Base64 after all: try the next key.
          }
        }
      }
      return null;
    };
    const advertisement = (link) => {
      let node = link;
      for (let depth = 0; node && node.nodeType === 1 && depth <= 6; depth += 1) {
        const words = [attr(node, "class"), node.id || "", attr(node, "data-type")].join(" ");
        if (AD_WORD.test(words)) return true;
        node = node.parentElement;
      }
      return false;
    };

    const results = [];
    const taken = new Set();
    for (const link of deepElements(doc, "a[href]")) {
      if (results.length >= 10) break;
      const address = unwrap(link);
      if (!address) continue;
      const key = address.split("#")[0];
      if (taken.has(key) || !visible(link, true) || advertisement(link)) continue;
      const heading = link.querySelector("h1,h2,h3,h4") || link.closest("h1,h2,h3,h4");
      const title = clip(textOf(heading || link), 140);
      if (title.length < 10 || web(title)) continue;
      taken.add(key);

      let snippet = "";
      let node = link.parentElement;
      for (let depth = 0; node && depth < 6; depth += 1, node = node.parentElement) {
        const text = (node.innerText || node.textContent || "").replace(/\s+/g, " ").trim();
        if (text.length > title.length + 40) {
          snippet = clip(text.replace(title, ""), 320);
          break;
        }
      }
      let published;
      const stamp = snippet.match(ISO_STAMP);
      if (stamp) {
        const zoned = /(Z|[+-]\d\d:?\d\d)$/.test(stamp[0]) ? stamp[0] : stamp[0] + "Z";
        const time = new Date(zoned);
        if (!isNaN(time.getTime())) {
          published = day(time.getUTCFullYear(), time.getUTCMonth(), time.getUTCDate());
        }
        snippet = clip(snippet.replace(stamp[0], ""), 320);
      } else {
        const written = snippet.match(WRITTEN_DATE);
        if (written) {
          const month = MONTHS.findIndex((name) => name.startsWith(written[1].slice(0, 3)));
          published = day(Number(written[3]), month, Number(written[2]));
        }
      }
      if (results.some((result) => result.snippet === snippet)) snippet = "";
      const result = { title, url: address, snippet };
      if (published) result.published = published;
      results.push(result);
    }
    const sample = ((doc.body ? doc.body.innerText || "" : "").slice(0, 4000) + " " + doc.title).toLowerCase();
    const blocked = results.length === 0 && BLOCK_WORDS.some((word) => sample.includes(word));
    return { results, blocked };
  }

  function scroll() {
    const step = Math.round(viewportHeight() * 0.8);
    win.scrollBy({ top: args.direction === "up" ? -step : step, left: 0, behavior: "instant" });
    const root = doc.scrollingElement || doc.documentElement;
    return { y: win.scrollY, max: root.scrollHeight - viewportHeight() };
  }

  function refocus() {
    const el = markedField();
    if (!el) return { ok: false };
    if (deepActive() !== el) {
      el.focus();
      selectContent(el);
    }
    return { ok: deepActive() === el };
  }

  function submit() {
    const el = deepActive();
    if (!el || !el.form) return { ok: false };
    submitForm(el.form);
    return { ok: true };
  }

  // ---- operations -------------------------------------------------------------------------

  const operations = {
    state: () => ({ url: location.href, title: doc.title, ready: doc.readyState }),
    sig: () => ({
      url: location.href,
      ready: doc.readyState,
      n: doc.getElementsByTagName("*").length,
      t: doc.body ? (doc.body.innerText || "").length : 0,
    }),
    read: () => read(false),
    text: () => read(true),
    target,
    jsclick: () => {
      const el = numbered(args.id);
      if (!el) return { error: "Element [" + args.id + "] is not on the page any more." };
      if (typeof el.click === "function") el.click();
      else el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, view: win }));
      return { ok: true };
    },
    focus: focusElement,
    activeText,
    media,
    volumeSlider,
    sliderValue,
    mediaState: () => {
      const el = pickMedia(args.id);
      return el ? { label: mediaState(el) } : { error: NO_MEDIA };
    },
    serp,
    refocus,
    synth,
    submit,
    scroll,
  };

  const operation = Object.prototype.hasOwnProperty.call(operations, op) ? operations[op] : null;
  if (!operation) return { error: "unknown operation " + op };
  return operation();
}
