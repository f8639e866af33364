import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHeader, memoryLibrary, resetMemoryLibrary, setFakeMemories } from "./memoryLibraryFake";
import {
  auditMemories,
  looksRevealing,
  scanMemoryFolders,
  scanSensitiveText,
  suggestPrivateDescription,
} from "./memoryPrivacy";

vi.mock("../../memory", async () => (await import("./memoryLibraryFake")).memoryLibrary);

const ids = (text: string) => scanSensitiveText(text).map((match) => match.patternId);

describe("scanSensitiveText", () => {
  it.each([
    { name: "an identity number with a valid date and check character X", text: "身份证 11010519900307123X 已登记", found: ["cn_id_card", "bank_card"] },
    // Still 13 to 19 digits: a bank card, but no identity number.
    { name: "the same digits inside a longer run of digits", text: "编号 911010519900307123X0 结束", found: ["bank_card"] },
    { name: "an identity number with month 13", text: "11010519901307123X", found: ["bank_card"] },
    { name: "a bank card with blanks", text: "卡号 6222 0212 3456 7890 123", found: ["bank_card"] },
    { name: "a bank card with dashes", text: "card 6222-0212-3456-7890", found: ["bank_card"] },
    { name: "twelve digits only", text: "order 123456789012 shipped", found: [] },
    { name: "a mobile number", text: "call 13812345678 tonight", found: ["mobile_phone"] },
    { name: "a mobile number inside a longer number", text: "ref 913812345678", found: [] },
    { name: "an e-mail with a password after it", text: "login a.b@mail.example.com password: hunter22", found: ["email_with_password"] },
    { name: "an e-mail with 密码 before it", text: "密码=abcd1234 账号 me@corp.cn", found: ["email_with_password"] },
    { name: "an e-mail with a short password", text: "me@corp.cn pwd: abc", found: [] },
    { name: "an e-mail with the password too far away", text: `me@corp.cn ${"x".repeat(40)} password: hunter22`, found: [] },
    { name: "a password without an e-mail", text: "password: hunter22", found: [] },
    { name: "工资 and 15000元", text: "我的工资是 15000元", found: ["salary_keyword"] },
    { name: "salary, 工资 and 15000元", text: "salary 工资 15000元", found: ["salary_keyword"] },
    { name: "Salary (capitalised) and 15000元", text: "Salary 15000元", found: [] },
    { name: "bonus and $5000", text: "bonus $5000 this year", found: ["salary_keyword"] },
    { name: "年薪 and RMB300000", text: "年薪 RMB300000", found: ["salary_keyword"] },
    { name: "工资 with a three-digit amount", text: "工资 999元", found: [] },
    { name: "an amount without a keyword", text: "花了 15000元", found: [] },
    { name: "plain text", text: "喜欢简洁的回答", found: [] },
  ])("$name → $found", ({ text, found }) => {
    expect(ids(text)).toEqual(found);
  });

  it("reports each kind once however often it occurs", () => {
    expect(ids("13812345678 13912345678 15012345678")).toEqual(["mobile_phone"]);
  });

  // Texts on which a backtracking form of the patterns rescans a long stretch
  // from each of its positions (minutes for these sizes, past the test's own
  // time-out); scanned once, they give their findings.
  it.each([
    { name: "a long run of word characters", text: "a".repeat(200_000), found: [] },
    { name: "many @ signs, then a long word", text: `${"x@".repeat(20_000)}${"y".repeat(200_000)}`, found: [] },
    { name: "a salary word and a long run of digits", text: `工资 ${"1".repeat(200_000)}`, found: [] },
    { name: "a salary word and a long amount", text: `工资 ${"1".repeat(200_000)}元`, found: ["salary_keyword"] },
  ])("scans $name in one pass", ({ text, found }) => {
    expect(ids(text)).toEqual(found);
  });
});

describe("private descriptions", () => {
  it.each([
    { description: "身份证号 110105199003071234", revealing: true },
    { description: "家庭住址，在北京", revealing: true },
    { description: "Lives in Berlin. Works remotely", revealing: true },
    { description: "a description that is longer than twenty", revealing: true },
    { description: "证件", revealing: false },
    { description: "   ", revealing: false },
    { description: "", revealing: false },
  ])("$description looks revealing: $revealing", ({ description, revealing }) => {
    expect(looksRevealing(description)).toBe(revealing);
  });

  it.each([
    { name: "个人证件", type: "user", draft: "个人证件" },
    { name: "卡号 6222", type: "user", draft: "用户偏好" },
    { name: "", type: "feedback", draft: "用户反馈" },
    { name: "工资是15000元", type: "project", draft: "项目信息" },
    { name: "api.example.com", type: "reference", draft: "外部资源" },
  ] as const)("suggests $draft for the name $name", ({ name, type, draft }) => {
    expect(suggestPrivateDescription({ name, type })).toBe(draft);
  });
});

describe("scanning and auditing the memory folders", () => {
  beforeEach(() => {
    resetMemoryLibrary();
    setFakeMemories([
      { filename: "old.md", ageDays: 10 },
      { filename: "new.md", ageDays: 1 },
      { filename: "ws.md", workspacePath: "/work/a" },
    ]);
  });

  it("lists the global folder first, then the recent workspaces with memories, newest first, skipping a failing workspace", async () => {
    memoryLibrary.scanMemoryFiles.mockResolvedValueOnce([fakeHeader("old.md")!, fakeHeader("new.md")!]);
    memoryLibrary.scanMemoryFiles.mockRejectedValueOnce(new Error("unreadable"));
    const skipped: string[] = [];
    const folders = await scanMemoryFolders(["/work/broken", "/work/empty", "/work/a"], (path) => skipped.push(path));
    expect(folders.map((f) => [f.workspacePath, f.headers.map((h) => h.filename)])).toEqual([
      [null, ["new.md", "old.md"]],
      ["/work/a", ["ws.md"]],
    ]);
    expect(skipped).toEqual(["/work/broken"]);
  });

  it("fails as a whole when the global folder cannot be scanned", async () => {
    memoryLibrary.scanMemoryFiles.mockRejectedValueOnce(new Error("no home"));
    await expect(scanMemoryFolders(["/work/a"])).rejects.toThrow("no home");
  });

  it("audits name, description and content of the memories that are not private", async () => {
    setFakeMemories([
      { filename: "phone.md", name: "联系方式", content: "手机 13812345678" },
      { filename: "hidden.md", private: true, content: "手机 13812345678" },
      { filename: "named.md", name: "卡 6222021234567890123", content: "" },
      { filename: "clean.md", content: "喜欢简洁" },
      { filename: "unreadable.md", description: "工资 20000元", unreadable: true },
    ]);
    const [folder] = await scanMemoryFolders([]);
    const findings = await auditMemories(folder!.headers, null);
    expect(Object.fromEntries(findings.map((f) => [f.key, f.matches.map((m) => m.patternId)]))).toEqual({
      "g:phone.md": ["mobile_phone"],
      "g:named.md": ["bank_card"],
      "g:unreadable.md": ["salary_keyword"],
    });
  });
});
