// The documents model-written widgets run in. Both carry the same policy:
// scripts, images, media, fonts and requests come only from the allowed
// widget origins (inline code aside), so a widget cannot reach the host,
// the window's origin or any other address. The frames that show them are
// sandboxed to scripts alone, which gives them an opaque origin of their own.

import { buildSettings, isHttpsOrigin } from "../../base/buildSettings";

/**
 * The widget documents' security policy. Only texts that are https origins
 * and nothing else are taken, so no setting can add a source or a directive
 * (or break out of the attribute that carries the policy).
 */
export function widgetPolicy(origins: readonly string[] = buildSettings().widgetScriptHosts): string {
  const allowed = origins.filter(isHttpsOrigin);
  const sources = (...fixed: string[]) => {
    const all = [...fixed, ...allowed];
    return all.length > 0 ? all.join(" ") : "'none'";
  };
  return [
    "default-src 'none'",
    `script-src ${sources("'unsafe-inline'")}`,
    "style-src 'unsafe-inline'",
    `img-src ${sources("data:", "blob:")}`,
    `media-src ${sources("data:", "blob:")}`,
    `connect-src ${sources()}`,
    `font-src ${sources()}`,
  ].join("; ");
}

const FONT = "system-ui, -apple-system, sans-serif";

/**
 * The main window's palette (styles.css) under the names the widget variables
 * refer to: the widget's document is separate and would not have them.
 */
const PALETTE = {
  "--tarnix-clay": "#00b4d8",
  "--tarnix-text-primary": "#0a1628",
  "--tarnix-text-muted": "#7c8a9e",
  "--tarnix-bg-muted": "#f1f5f9",
  "--tarnix-bg-pressed": "#e2e8ee",
} as const;

const palette = Object.entries(PALETTE)
  .map(([name, value]) => `${name}:${value};`)
  .join("");

/** Layout and the variables widget authors may use. */
const WIDGET_BASE_STYLE =
  `*{box-sizing:border-box;margin:0;padding:0;}` +
  `:root{${palette}` +
  `--tarnix-primary:var(--tarnix-clay);--tarnix-text:var(--tarnix-text-primary);` +
  `--tarnix-bg:#fff;--tarnix-bg-secondary:var(--tarnix-bg-muted);--tarnix-border:var(--tarnix-bg-pressed);` +
  `--tarnix-font:${FONT};}` +
  `html,body{height:auto!important;min-height:0!important;}` +
  `body{font-family:${FONT};font-size:14px;line-height:1.6;color:var(--tarnix-text-primary);background:#fff;padding:16px;overflow:hidden;}` +
  `button{cursor:pointer;font:inherit;border:1px solid var(--tarnix-border);border-radius:6px;padding:6px 12px;` +
  `background:var(--tarnix-bg);color:var(--tarnix-text);font-size:13px;transition:background 0.15s;}` +
  `button:hover{background:var(--tarnix-bg-secondary);}` +
  `button:active{transform:scale(0.98);}` +
  `input[type="range"]{accent-color:var(--tarnix-primary);}`;

/**
 * Runs inside the widget frame as `(BRIDGE)(window, parent)`. Plain script
 * text so the bundler leaves it alone and a test can run it in a window of
 * its own.
 *
 * While a widget streams, its markup is parsed where nothing runs and cleaned
 * before it enters the page: a half-written widget must not run code that
 * only its final form was meant to run (and then run again on every piece).
 */
export const WIDGET_BRIDGE = `function (win, host) {
  var doc = win.document;
  var lastHeight = -1;
  var reported = false;
  var prefetched = {};
  var generation = 0;

  function report() {
    var height = doc.documentElement.scrollHeight;
    if (height === lastHeight) return;
    lastHeight = height;
    host.postMessage({ type: "tarnix-widget-resize", height: height, first: !reported }, "*");
    reported = true;
  }

  function inert(html) {
    var template = doc.createElement("template");
    template.innerHTML = html;
    return template;
  }

  // A refresh would take the frame to a page of its own choosing, beyond the policy.
  var DROPPED = "script,iframe,object,embed,meta";
  var ADDRESSES = ["href", "src", "action", "formaction", "xlink:href"];

  function runsScript(value) {
    // Browsers ignore blanks and control characters inside a scheme.
    return /^javascript:/i.test(String(value).replace(/[\\u0000-\\u0020\\u007f-\\u009f]/g, ""));
  }

  function clean(fragment) {
    var dropped = fragment.querySelectorAll(DROPPED);
    for (var i = 0; i < dropped.length; i++) dropped[i].parentNode.removeChild(dropped[i]);
    var all = fragment.querySelectorAll("*");
    for (var j = 0; j < all.length; j++) {
      var element = all[j];
      for (var k = element.attributes.length - 1; k >= 0; k--) {
        var attribute = element.attributes[k];
        var name = attribute.name.toLowerCase();
        if (name.indexOf("on") === 0 || (ADDRESSES.indexOf(name) >= 0 && runsScript(attribute.value))) {
          element.removeAttributeNode(attribute);
        }
      }
      if (element.content && element.content.nodeType === 11) clean(element.content);
    }
  }

  function markupWithoutScripts(node) {
    var copy = inert("");
    copy.content.appendChild(node.cloneNode(true));
    var scripts = copy.content.querySelectorAll("script");
    for (var i = 0; i < scripts.length; i++) scripts[i].parentNode.removeChild(scripts[i]);
    return copy.innerHTML;
  }

  function update(data) {
    generation++;
    // What the body holds: the cleaned markup of a widget still arriving, or
    // (data-final) the whole code of a final render.
    doc.documentElement.removeAttribute("data-final");
    var template = inert(data.html);
    clean(template.content);
    doc.body.replaceChildren(template.content);
    var scripts = Array.isArray(data.scripts) ? data.scripts : [];
    for (var i = 0; i < scripts.length; i++) {
      var address = scripts[i];
      if (typeof address !== "string" || prefetched[address]) continue;
      prefetched[address] = true;
      var hint = doc.createElement("link");
      hint.rel = "prefetch";
      hint.as = "script";
      hint.href = address;
      doc.head.appendChild(hint);
    }
    report();
  }

  function finalize(html) {
    var run = ++generation;
    var template = inert(html);
    var found = template.content.querySelectorAll("script");
    var scripts = [];
    for (var i = 0; i < found.length; i++) {
      scripts.push({ src: found[i].getAttribute("src"), text: found[i].textContent, type: found[i].getAttribute("type") });
      found[i].parentNode.removeChild(found[i]);
    }
    // Nor does the final markup get to move the frame to another page by itself.
    var refreshes = template.content.querySelectorAll("meta");
    for (var m = 0; m < refreshes.length; m++) refreshes[m].parentNode.removeChild(refreshes[m]);
    doc.documentElement.setAttribute("data-final", "");
    var current = "";
    for (var c = 0; c < doc.body.childNodes.length; c++) current += markupWithoutScripts(doc.body.childNodes[c]);
    if (template.innerHTML !== current) doc.body.replaceChildren(template.content);

    var index = 0;
    function next() {
      if (run !== generation) return;
      if (index >= scripts.length) {
        win.dispatchEvent(new win.Event("load"));
        win.setTimeout(report, 100);
        return;
      }
      var item = scripts[index++];
      var script = doc.createElement("script");
      if (item.type) script.type = item.type;
      if (item.src) {
        script.onload = script.onerror = function () {
          report();
          next();
        };
        script.src = item.src;
        doc.body.appendChild(script);
      } else {
        script.text = item.text;
        doc.body.appendChild(script);
        report();
        next();
      }
    }
    next();
  }

  win.addEventListener("message", function (event) {
    var data = event.data;
    if (event.source !== host || !data || typeof data !== "object" || typeof data.html !== "string") return;
    if (data.type === "widget:update") update(data);
    else if (data.type === "widget:finalize") finalize(data.html);
  });

  doc.addEventListener(
    "click",
    function (event) {
      var target = event.target;
      var link = target && target.closest ? target.closest("a") : null;
      if (!link) return;
      // The frame never follows a link itself; the window decides what to offer.
      event.preventDefault();
      var url = link.getAttribute("href") || link.getAttributeNS("http://www.w3.org/1999/xlink", "href");
      if (url) host.postMessage({ type: "tarnix-widget-link", url: url }, "*");
    },
    true
  );

  new win.MutationObserver(report).observe(doc.body, { childList: true, subtree: true, attributes: true, characterData: true });
  if (win.ResizeObserver) new win.ResizeObserver(report).observe(doc.documentElement);
  win.addEventListener("load", report);
}`;

const policyMeta = () => `<meta http-equiv="Content-Security-Policy" content="${widgetPolicy()}">`;

/** The widget frame's document: empty until the window posts the widget's markup. */
export function widgetDocument(): string {
  return (
    `<!DOCTYPE html><html><head><meta charset="utf-8">${policyMeta()}` +
    `<style>${WIDGET_BASE_STYLE}</style></head>` +
    `<body><script>(${WIDGET_BRIDGE})(window, parent);</script></body></html>`
  );
}

/** The full-screen page of a widget: its code as the body, under the same policy, scrolling. */
export function fullscreenWidgetDocument(code: string): string {
  return (
    `<!DOCTYPE html><html><head><meta charset="utf-8">${policyMeta()}` +
    `<meta name="viewport" content="width=device-width, initial-scale=1">` +
    `<style>${WIDGET_BASE_STYLE}body{overflow:auto;}</style></head>` +
    `<body>${code}</body></html>`
  );
}
