/*
 * Holds two scripts as raw string literals for the page, each a function called at once, so its
 * constants stay out of the page's globals. Both bind `window.fetch` as they start, so a later
 * replacement by the page doesn't reach their calls. One turns a click on a link into a post to
 * the opener command, the other turns `alert` and `confirm` into posts to the dialog command. The
 * command name is escaped into one path segment: "plugin:opener|open_url" travels as
 * "plugin%3Aopener%7Copen_url".
 */
#include "shell/page_scripts.hpp"

namespace talvoria::shell {

// Both scripts call the shell through the command scheme themselves: they run before the page
// library exists, and they keep working in a page that never loads it.

const char* const k_opener_page_script = R"((() => {
  const send = window.fetch.bind(window);
  const schemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let address;
    try {
      address = new URL(link.href);
    } catch {
      return;
    }
    if (!schemes.has(address.protocol)) return;
    event.preventDefault();
    send("ipc://localhost/" + encodeURIComponent("plugin:opener|open_url"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url: link.href }),
    })
      .then(async (response) => {
        if (!response.ok) console.error("opening " + link.href + " failed: " + (await response.text()));
      })
      .catch((error) => console.error("opening " + link.href + " failed: " + error));
  });
})();)";

// Neither replacement blocks: code after `alert` runs while the dialog is still up, and a caller
// of `confirm` has to await it, since the promise itself counts as true in a condition. The choice
// comes back as JSON text, so only a body of exactly "true" is a yes.
const char* const k_dialog_page_script = R"((() => {
  const send = window.fetch.bind(window);
  // The page's dialogs take no argument as an empty message and anything else as its text.
  const text = (message) => (message === undefined ? "" : String(message));
  const show = async (message, buttons) => {
    const response = await send("ipc://localhost/" + encodeURIComponent("plugin:dialog|message"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ message, buttons }),
    });
    const body = await response.text();
    if (!response.ok) throw new Error(body);
    return body === "true";
  };
  window.alert = (message) => {
    show(text(message), "Ok").catch((error) => console.error("showing a message failed: " + error));
  };
  // A dialog that could not be shown counts as a refusal.
  window.confirm = (message) =>
    show(text(message), "OkCancel").catch((error) => {
      console.error("asking for confirmation failed: " + error);
      return false;
    });
})();)";

}  // namespace talvoria::shell
