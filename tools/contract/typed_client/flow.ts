// A client written only from the served contract: every body it sends and every answer it
// reads has the type generated from the contract, and tsc --strict must accept it.
import type { components, paths } from "./api";

type Schemas = components["schemas"];
type Method = "get" | "post" | "patch";
type Operation<P extends keyof paths, M extends Method> = NonNullable<paths[P][M]>;
type RequestOf<O> = O extends { requestBody?: { content: { "application/json": infer B } } } ? B : never;
type AnswerOf<O> = O extends { responses: infer R }
  ? R extends { 200: { content: { "application/json": infer A } } } ? A
  : R extends { 201: { content: { "application/json": infer A } } } ? A : never
  : never;

export class Client {
  constructor(private readonly base: string, private token: string) {}
  private next = 0;

  useToken(token: string): void {
    this.token = token;
  }

  async call<P extends keyof paths, M extends Method>(method: M, path: P, params: Record<string, string>,
                                                     body?: RequestOf<Operation<P, M>>, query = ""):
      Promise<AnswerOf<Operation<P, M>>> {
    const target = String(path).replace(/\{(\w+)\}/g, (_, name: string) => encodeURIComponent(params[name] ?? ""));
    const headers: Record<string, string> = { Authorization: `Bearer ${this.token}` };
    if (method !== "get") headers["Idempotency-Key"] = `typed-client-${Date.now()}-${++this.next}`;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const response = await fetch(this.base + target + query, {
      method: method.toUpperCase(), headers, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method.toUpperCase()} ${target}: ${response.status} ${text}`);
    return JSON.parse(text) as AnswerOf<Operation<P, M>>;
  }
}

// An entry read back can be sent again to update the draft it came from.
export function asDraftUpdate(entry: Schemas["JournalEntry"]): Schemas["EntryUpdateRequest"] {
  return entry;
}

export async function flow(base: string, bootstrapToken: string): Promise<Schemas["ReportResponse"]> {
  const client = new Client(base, bootstrapToken);
  const tokenRequest: Schemas["ApiTokenCreateRequest"] = { label: "typed client", principal_id: "typed-client", preset: "owner" };
  const created = await client.call("post", "/api/settings/tokens", {}, tokenRequest);
  if (!created.secret) throw new Error("the first answer carries the secret");
  client.useToken(created.secret);

  const company = await client.call("post", "/v1/companies", {}, { name: "Typed Client Co" });
  // A light book closes a period on its own approval.
  const book = await client.call("post", "/v1/books", {},
    { company_id: company.id, code: "TYPED", name: "Typed", approval_level: "light" });
  const bookId = book.id;
  await client.call("post", "/v1/books/{bookId}/presets:apply", { bookId }, { preset_id: "smb" });
  await client.call("post", "/v1/books/{bookId}/policies", { bookId },
    { effective_from: "2024-01-01", functional_currency: "USD", presentation_currency: "USD" });
  await client.call("post", "/v1/books/{bookId}/fiscal-years", { bookId }, { start_date: "2024-01-01", end_date: "2024-12-31" });
  const bank = await client.call("post", "/v1/books/{bookId}/accounts", { bookId },
    { name: "Typed bank", type: "asset", normal_balance: "debit", report_category: "current_asset" });
  const equity = await client.call("post", "/v1/books/{bookId}/accounts", { bookId },
    { name: "Typed capital", type: "equity", normal_balance: "credit", report_category: "equity" });

  const draft = await client.call("post", "/v1/books/{bookId}/entries", { bookId }, {
    transaction_date: "2024-01-02", posting_date: "2024-01-02", source_type: "manual", source_ref: "typed:capital",
    description: "Owner's capital",
    lines: [
      { account_id: bank.id, source_currency: "USD", exchange_rate: "1", debit_source: "500" },
      { account_id: equity.id, source_currency: "USD", exchange_rate: "1", credit_source: "500" },
    ],
  });
  const readBack = await client.call("get", "/v1/books/{bookId}/entries/{entryId}", { bookId, entryId: draft.id });
  await client.call("patch", "/v1/books/{bookId}/entries/{entryId}", { bookId, entryId: draft.id }, asDraftUpdate(readBack));

  const customer = await client.call("post", "/v1/books/{bookId}/customers", { bookId }, { name: "Typed customer" });
  const invoice = await client.call("post", "/v1/books/{bookId}/invoices", { bookId }, {
    customer_id: customer.id, issue_date: "2024-02-01", due_date: "2024-03-01", currency: "USD",
    lines: [{ description: "Consulting", amount_total: "120" }],
  });
  const receipt = await client.call("post", "/v1/books/{bookId}/receipts", { bookId },
    { customer_id: customer.id, receipt_date: "2024-02-10", currency: "USD", amount_total: "120" });
  await client.call("post", "/v1/books/{bookId}/receipts/{receiptId}:apply", { bookId, receiptId: receipt.id },
    { application_date: "2024-02-10", applications: [{ invoice_id: invoice.id, amount: "120" }] });
  const report = await client.call("get", "/v1/books/{bookId}/reports/trial-balance", { bookId }, undefined,
    "?as_of=2024-12-31");

  // Open objects take members of the caller's own: a close's checklist and an exported view.
  const periods = await client.call("get", "/v1/books/{bookId}/periods", { bookId });
  const december = periods.items.find((p) => p.start_date === "2024-12-01");
  if (!december) throw new Error("the fiscal year has no December period");
  const checklist: NonNullable<RequestOf<Operation<"/v1/books/{bookId}/periods/{periodId}:close", "post">>>["checklist"] =
    { bank: "reconciled", receivables: { open: 0 } };
  await client.call("post", "/v1/books/{bookId}/periods/{periodId}:close", { bookId, periodId: december.id }, { checklist });
  const view: Schemas["DesktopViewExportRequest"] = { payload: { title: "Trial balance", rows: report.rows }, file_stem: "typed" };
  await client.call("post", "/api/admin/export-view", {}, view);
  return report;
}
