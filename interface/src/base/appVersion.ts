/** The application's version as the interface shows it and compares releases against; the host carries the same. */
export const APP_VERSION = "2.0.1";
