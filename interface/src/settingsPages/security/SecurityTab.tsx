// Placeholder: the page is being written.
export function SecurityTab() {
  return null;
}
