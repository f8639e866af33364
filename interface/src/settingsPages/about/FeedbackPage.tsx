// Placeholder: the page is being written.
export function FeedbackPage() {
  return null;
}
