// The fenced-code languages that render as live widgets; each widget is a
// chunk of its own, loaded with the first block that needs it.

import { lazy } from "react";
import { registerRenderableLanguage } from "../renderableLanguages";

registerRenderableLanguage("mermaid", lazy(() => import("./MermaidBlock")));
registerRenderableLanguage("html", lazy(() => import("./HtmlWidgetBlock")));
registerRenderableLanguage("svg", lazy(() => import("./SvgHtmlBlock")));
