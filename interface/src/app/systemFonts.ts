/**
 * The font stacks of the style sheet name the system families of macOS and
 * Windows after the web fonts. A Linux web view has none of them, and WebKit
 * asks fontconfig for every missing family, for each face and size the first
 * layout uses: about 70 ms before the first paint. Left out there, the same
 * fonts are chosen (the web fonts when they have come, else the generic
 * family), so the style sheet gives shorter stacks under
 * <html data-fonts="linux">.
 */
export function markSystemFonts(doc: Document = document, nav: Navigator = navigator): void {
  const system = `${nav.platform} ${nav.userAgent}`;
  if (/linux/i.test(system) && !/android/i.test(system)) doc.documentElement.dataset.fonts = "linux";
}
