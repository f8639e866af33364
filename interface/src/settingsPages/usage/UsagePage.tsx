// Placeholder: the page is being written.
export function UsagePage() {
  return null;
}
