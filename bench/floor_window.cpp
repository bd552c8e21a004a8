// The floor of the whole-app benchmark: the least a GTK3 + WebKitGTK window can be. It shows one
// static page (a heading, a paragraph and a text box) from an ephemeral data manager and prints,
// once the page has loaded, how long after the process's start that was. The app is measured
// against it in the same run, so both figures carry the same machine, display and WebKit.
//
// With --typing it shows instead a text box whose placeholder types the message box's examples, at
// their pace (a letter every 45 ms, held 1.8 s, deleted at 18 ms a letter, 400 ms empty, read every
// 40 ms and written only when it changes): the least that typing them costs a window.
//
// It prints "main entered <ms> ms after the process started" (its libraries loaded), "page loaded
// <ms> ms after the process started" and, once the page's first frame has been drawn, "first frame
// <ms> ms after the process started" (the page notes the frame after its first one, as the app's
// automation script does, and reports it through its title); then it stays open until it is ended,
// so that its memory can be read at idle.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr const char* k_floor_page = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Floor</title></head>
<body>
<h1>A bare window</h1>
<p>The least a WebKitGTK window shows: a heading, a paragraph and a text box.</p>
<input type="text" aria-label="Text">
<script>
requestAnimationFrame(() => requestAnimationFrame(() => { document.title = "first frame"; }));
</script>
</body>
</html>
)";

constexpr const char* k_typing_page = R"page(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Floor</title>
<style>
body { font: 15px sans-serif; margin: 40px; }
textarea { display: block; width: 680px; height: 24px; resize: none; border: 0; outline: 0; font: inherit; }
</style></head>
<body>
<h1>A bare window</h1>
<textarea aria-label="Message" placeholder="Message Talvoria"></textarea>
<script>
const examples = ["Make a picture of a cat in space", "What's in this photo? (attach one with +)",
  "Check today's weather in Kolkata", "Open a website and find the cheapest flight",
  "Turn this table into an Excel sheet", "Write a one-page report as a Word document",
  "Make a 5-slide deck about our product", "Make a short video of a puppy on a beach"]
  .map((text) => text.charAt(0).toLowerCase() + text.slice(1));
const typeMs = 45, holdMs = 1800, deleteMs = 18, gapMs = 400, refreshMs = 40;
const length = (text) => text.length * typeMs + holdMs + text.length * deleteMs + gapMs;
const cycle = examples.reduce((sum, text) => sum + length(text), 0);
function shownAt(elapsed) {
  let time = elapsed % cycle;
  for (const text of examples) {
    if (time >= length(text)) { time -= length(text); continue; }
    let part = "";
    if (time < text.length * typeMs) part = text.slice(0, Math.floor(time / typeMs));
    else if (time < text.length * typeMs + holdMs) part = text;
    else part = text.slice(0, Math.max(0, text.length - Math.floor((time - text.length * typeMs - holdMs) / deleteMs)));
    return part === "" ? "Message Talvoria" : "Message Talvoria \u2014 " + part;
  }
  return "Message Talvoria";
}
const box = document.querySelector("textarea");
const started = Date.now();
let tick = 0;
function wake() {
  do tick += 1; while (tick % 256 !== 0 && shownAt(tick * refreshMs) === box.placeholder);
  setTimeout(show, Math.max(0, started + tick * refreshMs - Date.now()));
}
function show() {
  const next = shownAt(Date.now() - started);
  if (next !== box.placeholder) box.placeholder = next;
  wake();
}
wake();
</script>
</body>
</html>
)page";

// The stream page: its address comes after it, in a script of its own.
constexpr const char* k_stream_page = R"page(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Floor</title>
<style>body { font: 15px sans-serif; margin: 40px; max-width: 720px; }</style></head>
<body>
<h1>A bare window</h1>
<p id="answer"></p>
<script>
async function answers(address) {
  const paragraph = document.getElementById("answer");
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  for (;;) {
    const response = await fetch(address, { method: "POST" });
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const node = document.createTextNode("");
    paragraph.replaceChildren(node);
    let text = "";
    let partial = "";
    let drawing = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const lines = (partial + decoder.decode(value, { stream: true })).split("\n");
      partial = lines.pop();
      for (const line of lines) {
        if (!line.startsWith("data: {")) continue;
        text += JSON.parse(line.slice(6)).choices?.[0]?.delta?.content ?? "";
      }
      if (drawing === 0)
        drawing = requestAnimationFrame(() => {
          drawing = 0;
          node.appendData(text.slice(node.length));
        });
    }
    cancelAnimationFrame(drawing);
    node.appendData(text.slice(node.length));
    await frame();
    await frame();
  }
}
</script>
)page";

// Milliseconds since boot at which this process started, from /proc (clock ticks of 1/100 s);
// the same reading the benchmark takes for the app, so both start on one clock.
double process_start_ms() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // The start time is the 22nd field; the two before the parenthesised name are skipped above.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
    }
    return std::stod(field) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double since_boot_ms() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

void report(const char* what) {
    std::printf("%s %.0f ms after the process started\n", what,
                since_boot_ms() - process_start_ms());
    std::fflush(stdout);
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED)
        report("page loaded");
}

void title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(view);
    if (title != nullptr && std::string_view(title) == "first frame")
        report("first frame");
}

}  // namespace

int main(int argc, char** argv) {
    report("main entered");
    gtk_init(&argc, &argv);

    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
    g_signal_connect(view, "notify::title", G_CALLBACK(title_changed), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    std::string page = k_floor_page;
    if (argc > 1 && std::string_view(argv[1]) == "--typing")
        page = k_typing_page;
    if (argc > 2 && std::string_view(argv[1]) == "--stream") {
        // The address goes into the page's script as it is, so it may hold only what a plain
        // http address of this machine is made of.
        std::string_view address = argv[2];
        if (address.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789:/.-_") !=
            std::string_view::npos) {
            std::fprintf(stderr,
                         "The stream address may hold only lower-case letters, digits and :/.-_\n");
            return 2;
        }
        page = std::string(k_stream_page) + "<script>answers(\"" + argv[2] + "\");</script>\n";
    }
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
    gtk_widget_show_all(window);
    gtk_main();

    g_object_unref(context);
    return 0;
}
