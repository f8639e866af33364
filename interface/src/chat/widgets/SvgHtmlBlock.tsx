// SVG markup shown through the HTML widget, centred on a white page. The
// widget's code is the wrapped text, so copy, download and the source view
// give that text.

import { useMemo } from "react";
import { HtmlWidget } from "./HtmlWidgetBlock";
import { svgWidgetCode } from "./widgetMarkup";

export default function SvgHtmlBlock({ code }: { code: string }) {
  const wrapped = useMemo(() => svgWidgetCode(code), [code]);
  return <HtmlWidget code={wrapped} kind="svg" />;
}
