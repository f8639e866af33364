// Opening a file in the right panel's preview as a user does, from the
// panel's list of the files a conversation touched: a script (the body of an
// async function, for page.evaluate or the desktop's control channel).

/**
 * Clicks the panel's row of `path` once it can be opened (its file checked),
 * showing the list's hidden rows first; false while it cannot yet.
 */
export const clickFileRowScript = (path) => `
  const row = [...document.querySelectorAll("[data-operated-file]")].find((r) => r.getAttribute("data-operated-file") === ${JSON.stringify(path)});
  if (!row || row.getAttribute("aria-disabled") !== "false") {
    const more = [...document.querySelectorAll('[data-slot="operated-files"] button')].find((b) => /more/i.test(b.textContent));
    if (more) more.click();
    return false;
  }
  row.click();
  return true;`;
