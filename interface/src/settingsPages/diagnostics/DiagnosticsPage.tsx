// Placeholder: the page is being written.
export function DiagnosticsPage() {
  return null;
}
