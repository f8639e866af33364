/**
 * Splitting a text into arguments the way a shell command line is split:
 * blanks and tabs outside quotes separate arguments, single and double
 * quotes group (and are dropped), and a backslash outside single quotes takes
 * the next character literally. Nothing is expanded.
 */

export function splitShellArgs(text: string): string[] {
  const args: string[] = [];
  let current = "";
  // A quote was seen in the current argument, so it counts even when empty ("").
  let quoted = false;
  let inSingle = false;
  let inDouble = false;

  const finish = () => {
    if (current !== "" || quoted) args.push(current);
    current = "";
    quoted = false;
  };

  for (let i = 0; i < text.length; i++) {
    const ch = text[i]!;
    if (ch === "\\" && !inSingle) {
      if (i + 1 < text.length) {
        current += text[i + 1];
        i++;
      } else {
        current += ch;
      }
    } else if (ch === '"' && !inSingle) {
      inDouble = !inDouble;
      quoted = true;
    } else if (ch === "'" && !inDouble) {
      inSingle = !inSingle;
      quoted = true;
    } else if ((ch === " " || ch === "\t") && !inSingle && !inDouble) {
      finish();
    } else {
      current += ch;
    }
  }
  finish();
  return args;
}
