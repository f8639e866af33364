// Placeholder: the page is being written.
export function PreferencesTab() {
  return null;
}
