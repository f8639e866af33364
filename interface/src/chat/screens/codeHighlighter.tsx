// The syntax highlighter with its few grammars; loaded on first use. The
// code is tokenised into elements: nothing in it is ever run or parsed as
// markup.

/// <reference types="react-syntax-highlighter" />
import SyntaxHighlighter from "react-syntax-highlighter/dist/esm/prism-light";
import bash from "react-syntax-highlighter/dist/esm/languages/prism/bash";
import json from "react-syntax-highlighter/dist/esm/languages/prism/json";
import markdown from "react-syntax-highlighter/dist/esm/languages/prism/markdown";
import python from "react-syntax-highlighter/dist/esm/languages/prism/python";
import tsx from "react-syntax-highlighter/dist/esm/languages/prism/tsx";
import oneLight from "react-syntax-highlighter/dist/esm/styles/prism/one-light";

SyntaxHighlighter.registerLanguage("tsx", tsx);
SyntaxHighlighter.registerLanguage("typescript", tsx);
SyntaxHighlighter.registerLanguage("javascript", tsx);
SyntaxHighlighter.registerLanguage("python", python);
SyntaxHighlighter.registerLanguage("bash", bash);
SyntaxHighlighter.registerLanguage("shell", bash);
SyntaxHighlighter.registerLanguage("json", json);
SyntaxHighlighter.registerLanguage("markdown", markdown);

const MUTED = "var(--tarnix-bg-muted)";

const palette = {
  ...oneLight,
  'pre[class*="language-"]': { ...oneLight['pre[class*="language-"]'], background: MUTED },
  'code[class*="language-"]': { ...oneLight['code[class*="language-"]'], background: MUTED },
};

const frame = {
  margin: 0,
  borderRadius: 0,
  fontSize: "13px",
  padding: "12px 16px",
  overflowX: "auto",
  width: "100%",
  background: MUTED,
} as const;

export default function CodeHighlighter({ code, language, lineNumbers = false }: { code: string; language: string; lineNumbers?: boolean }) {
  return (
    <SyntaxHighlighter language={language} style={palette} customStyle={frame} wrapLongLines showLineNumbers={lineNumbers}>
      {code}
    </SyntaxHighlighter>
  );
}
