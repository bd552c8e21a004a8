function (op, args) {
  "use strict";
  // The page agent: injected whole for every step and called once. It keeps no state between
  // calls apart from the marks it leaves on elements, and it never awaits, so every answer is
  // ready when the call returns. The page can see and change all of this: nothing here is secret,
  // and the backend treats every answer as untrusted text.
  args = args && typeof args === "object" ? args : {};
  const doc = document;
  const win = window;

  const ROLES = [
    "button", "link", "checkbox", "radio", "switch", "tab", "menuitem", "menuitemcheckbox",
    "menuitemradio", "option", "combobox", "textbox", "searchbox", "slider", "spinbutton",
  ];
  const BLOCKS = new Set([
    "ADDRESS", "ARTICLE", "ASIDE", "BLOCKQUOTE", "BR", "DD", "DETAILS", "DIV", "DL", "DT",
    "FIELDSET", "FIGCAPTION", "FIGURE", "FOOTER", "FORM", "H1", "H2", "H3", "H4", "H5", "H6",
    "HEADER", "HR", "LI", "MAIN", "NAV", "OL", "P", "PRE", "SECTION", "SUMMARY", "TABLE", "TBODY",
    "THEAD", "TR", "UL",
  ]);
  const SKIPPED = new Set([
    "SCRIPT", "STYLE", "NOSCRIPT", "TEMPLATE", "HEAD", "META", "LINK", "IFRAME", "OBJECT", "EMBED",
    "CANVAS", "VIDEO", "AUDIO",
  ]);
  const CLOSE_NAMES = [
    "close", "dismiss", "×", "✕", "✖", "x", "cancel", "no thanks", "no, thanks", "not now",
    "maybe later", "skip", "stay logged out",
  ];

  // ---- helpers ----------------------------------------------------------------------------

  function clip(s, n) {
    const text = String(s == null ? "" : s).replace(/\s+/g, " ").trim();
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
    const key = (attr(el, "name") + " " + (el.id || ""))
      .replace(/([a-z])([A-Z])/g, "$1 $2")
      .toLowerCase();
    return [
      /card.?num/, /(^|[^a-z])cc.?num/, /cvc/, /cvv/, /security.?code/, /(^|[^a-z])otp([^a-z]|$)/,
    ].some((pattern) => pattern.test(key));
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
      } catch (error) {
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
      const checked =
        typeof el.checked === "boolean" ? el.checked : attr(el, "aria-checked") === "true";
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
    const candidates = deepElements(
      doc,
      "dialog[open],[role=dialog],[role=alertdialog],[aria-modal=true]",
    ).filter((el) => {
      if (!visible(el, true)) return false;
      const box = el.getBoundingClientRect();
      return box.width * box.height > area * 0.04 && box.bottom > 0 && box.top < height;
    });
    const innermost = candidates.filter(
      (el) => !candidates.some((other) => other !== el && el.contains(other)),
    );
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
        ? "Close it with " + describe(close, close.getAttribute("data-vl")) +
          " to use the page behind it."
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
  };

  const operation = Object.prototype.hasOwnProperty.call(operations, op) ? operations[op] : null;
  if (!operation) return { error: "unknown operation " + op };
  return operation();
}
