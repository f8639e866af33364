// Placeholder: the page is being written.
export function AboutPage() {
  return null;
}
