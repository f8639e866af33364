import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { cleanupRendered, renderForTest } from "../../testRender";
import { setLocaleSetting } from "../../i18n";
import { DataTable, columnName } from "./DataTable";

beforeAll(() => setLocaleSetting("en-US"));
afterEach(cleanupRendered);

const texts = (root: ParentNode, selector: string) => Array.from(root.querySelectorAll(selector), (e) => e.textContent);

describe("DataTable", () => {
  it.each([
    [0, "A"],
    [2, "C"],
    [25, "Z"],
    [26, "AA"],
    [27, "AB"],
    [701, "ZZ"],
    [702, "AAA"],
    [16383, "XFD"],
  ])("names column %i %s", (index, name) => {
    expect(columnName(index)).toBe(name);
  });

  it("shows an empty header as its column's letters and fills missing cells", () => {
    const headers = Array.from({ length: 28 }, (_, i) => (i === 2 || i === 27 ? "" : `h${i}`));
    const { container } = renderForTest(<DataTable headers={headers} rows={[["x"], ["y", "z"]]} />);
    const shown = texts(container, "th");
    expect([shown[2], shown[27], shown[0]]).toEqual(["C", "AB", "h0"]);
    const rows = Array.from(container.querySelectorAll("tbody tr"), (tr) => texts(tr, "td"));
    expect(rows.map((r) => r.length)).toEqual([28, 28]);
    expect(rows[1]!.slice(0, 3)).toEqual(["y", "z", ""]);
    expect(container.querySelector('[data-slot="data-table-notice"]')).toBeNull();
  });

  it("says how many rows it shows of a larger total", () => {
    const { container } = renderForTest(<DataTable headers={["a"]} rows={[["1"], ["2"]]} totalRows={1500} />);
    expect(container.querySelector('[data-slot="data-table-notice"]')!.textContent).toBe("Showing 2 of 1500 rows");
  });

  it("shows No data with neither headers nor rows", () => {
    const { container } = renderForTest(<DataTable headers={[]} rows={[]} />);
    expect(container.textContent).toBe("No data");
    expect(container.querySelector("table")).toBeNull();
  });
});
