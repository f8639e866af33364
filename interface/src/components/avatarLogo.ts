/** The product logo, the default avatar: an SVG picture as a data URL. */

const LOGO_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 80 80" width="256" height="256" fill="none" ' +
  'stroke="#0A1628" stroke-width="4.5" stroke-linecap="round" stroke-linejoin="round">' +
  '<path d="M14 16L66 16"/><path d="M34 38L18 64"/><path d="M46 38Q58 50 64 32"/>' +
  '<circle cx="40" cy="32" r="6.5" fill="#0A1628" stroke="none"/>' +
  '<circle cx="40" cy="32" r="2" fill="#FFFFFF" stroke="none"/>' +
  '<circle cx="64" cy="32" r="3.2" fill="#0A1628" stroke="none"/>' +
  "</svg>";

export const AVATAR_LOGO_DATA_URL = `data:image/svg+xml,${encodeURIComponent(LOGO_SVG)}`;
