// Placeholder: the page is being written.
export function AiServicesPage() {
  return null;
}
