// Command-line helpers shared by the bench scripts.

/** A positive whole number from an option's text, or the script ends with a clear error. */
export function positive(text, name) {
  const n = Number(text);
  if (!Number.isInteger(n) || n <= 0) fail(`${name} must be a positive whole number, not ${JSON.stringify(text)}`);
  return n;
}

/** Ends the script: a measurement could not run. */
export function fail(message) {
  console.error(`[bench] ${message}`);
  process.exit(2);
}
