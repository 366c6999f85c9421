// Sends, for every operation with a request body or query parameters, the requests a client
// driven only by the served contract builds from each schema's own bounds, against a seeded
// book: required members at their minimum (the shortest text, the fewest items, the lowest
// number), each optional member added on its own, each value of each listed member, each
// text blank and as a free text where its schema allows it, each list with one item given
// twice, each query parameter at its bound, blank and as a free text, and an optional body
// left out as generated clients leave it out (the JSON type and no bytes). Only requests the
// contract admits (read as JSON Schema 2020-12 reads it) are sent. The service may refuse for
// state (404, 409, a closed period); it may not answer 400 VALIDATION_FAILED to a request its
// contract admits, but for the named refusals below, nor refuse such a body in plain text.
// Then one step past each numeric bound and below each stated length, which it must not
// accept, and a sort field no list has, whose refusal must name the contract's sort values.
// Usage: node bounds_check.mjs <service binary>
import { randomUUID } from "node:crypto";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { parse } from "yaml";
import { Checks, contractOperations } from "./contract_files.mjs";
import { startService } from "./service.mjs";

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node bounds_check.mjs <service binary>");
  process.exit(2);
}

// Refusals a schema cannot say: a rule between members or against the book's records.
// Each names the operation, the refusal's message and why no schema can say it.
// An operation of "*" stands for every one; a message ending in "*" for every text it begins.
const beyondSchema = [
  { operation: "*", message: "posting date is outside all periods", why: "the action's date defaults to today, outside the seeded year" },
  { operation: "*", message: "only draft entries can be posted", why: "an earlier request posted the seeded draft" },
  { operation: "*", message: "dimension value must be active", why: "an earlier request set the seeded value inactive" },
  { operation: "*", message: "some ids were not found for *", why: "the ids name no record of the book" },
  { operation: "*", message: "posting_date must be on or after application_date", why: "an order between two members" },
  { operation: "POST /api/admin/cloud-sync:run", message: "cloud sync must be enabled before running a sync", why: "the saved settings" },
  { operation: "POST /v1/books/{bookId}/items", message: "* is only supported for inventory items", why: "depends on item_type" },
  { operation: "PATCH /v1/books/{bookId}/items/{itemId}", message: "* is only supported for inventory items", why: "depends on the stored item type" },
  { operation: "PATCH /v1/books/{bookId}/items/{itemId}", message: "item_type cannot be changed after creation", why: "the stored item type" },
  { operation: "POST /v1/books/{bookId}/fixed-assets", message: "residual_value must be less than cost", why: "an order between two members" },
  { operation: "POST /v1/books/{bookId}/recognition-schedules", message: "debit_account_id and credit_account_id must differ", why: "two members compared" },
  { operation: "POST /v1/books/{bookId}/settlements", message: "exchange_rate is required when currency differs from the functional currency", why: "the book's currency" },
  { operation: "POST /v1/books/{bookId}/payroll-runs", message: "deductions cannot exceed gross pay", why: "amounts of two members compared" },
  { operation: "*", message: "migration_backup_directory must be the service's migration-backups folder", why: "the folder the service keeps its migration copies in" },
  { operation: "POST /api/admin/cloud-sync", message: "remote_directory must not name the live database or a folder the service keeps its own files in", why: "the service's own folders" },
  { operation: "POST /api/admin/cloud-sync", message: "remote_directory must be outside the local runtime root", why: "the service's own folders" },
  { operation: "POST /api/admin/export-view", message: "path must name a regular file", why: "what the file system holds at the path" },
  { operation: "POST /v1/books/{bookId}/payroll-runs", message: "gross_pay is required", why: "required in the legacy model only, chosen by the component groups" },
  { operation: "*", message: "a line must have a debit or credit amount", why: "one of two members on each line" },
  { operation: "POST /v1/books/{bookId}/recurring-templates", message: "customer_id is required", why: "the template's members follow template_kind" },
  { operation: "POST /v1/books/{bookId}/recurring-templates", message: "vendor_id is required", why: "the template's members follow template_kind" },
  { operation: "*", message: "at least two lines are required", why: "an entry template needs two lines, a document template one: the count follows template_kind" },
  { operation: "*", message: "cursor payload is invalid", why: "a cursor the service never issued" },
  { operation: "*", message: "account_id must reference a statement account", why: "the stored account is no statement account" },
  { operation: "*", message: "account_id must reference a bank statement account", why: "the stored account is no bank statement account" },
  { operation: "GET /v1/books/{bookId}/reports/{reportName}", message: "basis is only supported for income-statement and balance-sheet", why: "depends on the report named in the path" },
  { operation: "*", message: "due_date must be on or after issue_date", why: "an order between two members, or a member and the stored document" },
  { operation: "*", message: "tax_override_reason requires tax_amount_override", why: "a zero or null override counts as none" },
  { operation: "*", message: "amount_due must equal the full gross * amount when creating *", why: "the gross amount the lines and their tax come to" },
  { operation: "*", message: "cannot exceed amount_total", why: "two members compared" },
  { operation: "*", message: "backup_directory must be the service's backup folder or the saved manual backup folder", why: "the service's folders and the saved settings" },
  { operation: "POST /api/admin/cloud-sync", message: "remote_directory is required when cloud sync is enabled", why: "enabled without a folder in the request, and none saved" },
  { operation: "POST /v1/books/{bookId}/payroll-runs", message: "earnings must contain at least one line", why: "the model follows which component groups the run gives" },
  { operation: "*", message: "a line must have a debit or credit functional amount", why: "an amount times its exchange rate rounds to zero" },
  { operation: "*", message: "amount exceeds the range of the ledger", across: true, why: "a sum of lines, or an amount times its exchange rate" },
  { operation: "*", message: "quantity times unit_price is out of range", why: "a product of two members" },
  { operation: "*", message: "* filters require numeric values", why: "the operator against the kind of the field it names" },
  { operation: "*", message: "* filters require numeric fields", why: "the operator against the kind of the field it names" },
  { operation: "*", message: "between filters require value_to", why: "a member that one operator needs" },
  { operation: "GET /v1/books/{bookId}/receipts", message: "unsupported receipt * operator", why: "the operators each receipt field takes" },
  { operation: "GET /v1/books/{bookId}/receipts", message: "invalid amount filter *", why: "the amount field takes numbers, the others text" },
  { operation: "GET /api/search", message: "search query must include letters or numbers", why: "letters and digits of every script, a class regex dialects spell differently" },
];

// A message's "*" stands for any text. An entry `across` members holds only when the refusal
// names another field than the member the request varied.
const matches = (list, operation, message, fields = [], varied = undefined) => list.find((b) =>
  (b.operation === "*" || b.operation === operation) &&
  new RegExp("^" + b.message.split("*").map((part) => part.replace(/[.?+^$()[\]{}|\\]/g, "\\$&")).join(".*") + "$").test(message) &&
  (!b.across || varied === undefined || !fields.includes(varied)));

// The texts a client tries against each pattern the contract states: every one the pattern
// admits is sent. They hold the edges of the contract's patterns: zero and signs, the largest
// whole part of ledger money and one past it, padding with its spare bits set and clear,
// blank and padded texts, a control character, a path.
const patternPool = ["0", "-1", "+1", "0.5", "-0.25", "1000000.125", "0.01", "9223372036853.99", "9223372036854",
  "7", "10", "99", "1200", "0".repeat(64), "", "AA==", "AQ==", "AB==", "AAA=", "AAE=", "AAB=", "AAAA", "aGVsbG8=",
  "00:00", "23:59", "x", " x ", "\u00e9", "!", "x\u0001y", "runtime-folder/x", "a/b.txt"];
const unknownPatterns = new Set();
// What a client sends to a text member whose schema names no rule: blank, a letter, one with
// spaces around it, a letter outside ASCII, punctuation only, a control character inside.
const freeTexts = ["", "x", " x ", "\u00e9", "!", "x\u0001y"];

const checks = new Checks();
const service = await startService(binary, "corvane-bounds-");
try {
  const doc = parse(service.contract);
  const client = makeClient(service.base, service.bootstrap);
  const ids = await seed(client);
  const caseFindings = await checkCases(doc, client, ids);
  const findings = [...caseFindings, ...await sendEveryBound(doc, client, ids)];
  checks.record("requests reached the service", client.sent > 1000, `${client.sent} sent`);
  for (const [where, problem] of findings) checks.record(where, false, problem);
  checks.finish();
} catch (error) {
  console.error(String(error?.stack ?? error).slice(0, 8000));
  process.exitCode = 1;
} finally {
  await service.stop();
}

// Requests that once showed the contract and the service apart, each with what the contract
// now says of it (admitted or not) and what the service answers: a refusal with its message
// where the contract refuses, no VALIDATION_FAILED where it admits. `prose`: a rule no schema
// can say, which the member's description must name.
function contractCases() {
  const hello = { content_base64: "aGVsbG8=", sha256: "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824" };
  return [
  { name: "a customer's code cannot be cleared", method: "PATCH", path: "/v1/books/{bookId}/customers/{customerId}",
    body: { code: null }, admitted: false, refusal: "code is required" },
  { name: "an empty approval id", method: "POST", path: "/v1/books/{bookId}/receipts/{receiptId}:cancel",
    body: { approval_id: "" }, admitted: false, refusal: "must not be empty" },
  { name: "a fixed asset costing nothing", method: "POST", path: "/v1/books/{bookId}/fixed-assets",
    body: { name: "Van", acquisition_date: "2024-02-01", cost: "0", useful_life_months: 12 }, admitted: false,
    refusal: "must be greater than zero" },
  { name: "a backup folder with a control character", method: "POST", path: "/api/admin/backup",
    body: { backup_directory: "a\u0001b" }, admitted: false, refusal: "backup_directory must not contain NUL or control characters" },
  { name: "a path with a C1 control character", method: "POST", path: "/api/admin/export-book",
    body: { book_id: "{bookId}", path: "a\u0085b" }, admitted: false, refusal: "path must not contain NUL or control characters" },
  { name: "base64 whose padding bits are set", method: "POST", path: "/v1/books/{bookId}/attachments",
    body: { ...hello, name: "a.txt", content_base64: "AAB=" }, admitted: false, refusal: "content_base64 must be valid base64" },
  { name: "an attachment name that is blank", method: "POST", path: "/v1/books/{bookId}/attachments",
    body: { ...hello, name: " " }, admitted: false, refusal: "name is required" },
  { name: "an attachment name of separators only, kept whole", method: "POST", path: "/v1/books/{bookId}/attachments",
    body: { ...hello, name: "/\\" }, admitted: true },
  { name: "an exchange rate as a JSON number in exponent form", method: "POST", path: "/v1/books/{bookId}/receipts",
    body: { customer_id: "{customerId}", receipt_date: "2024-02-11", currency: "USD", amount_total: "5", exchange_rate: 1e21 },
    admitted: false, refusal: "invalid decimal" },
  { name: "an exchange rate as a tiny JSON number", method: "POST", path: "/v1/books/{bookId}/receipts",
    body: { customer_id: "{customerId}", receipt_date: "2024-02-11", currency: "USD", amount_total: "5", exchange_rate: 0.000001 },
    admitted: false, refusal: "invalid decimal" },
  { name: "a receipt filter on a field the receipts have not", method: "GET", path: "/v1/books/{bookId}/receipts",
    query: { filters: JSON.stringify([{ field: "colour", operator: "is", value: "red" }]) }, admitted: false,
    refusal: "unsupported receipt filter field" },
  { name: "a customer filter on a field the customer list has not", method: "GET", path: "/v1/books/{bookId}/customers",
    query: { filters: JSON.stringify([{ field: "colour", operator: "is", value: "red" }]) }, admitted: false,
    refusal: "unsupported filter field" },
  { name: "a customer filter on a field of its table", method: "GET", path: "/v1/books/{bookId}/customers",
    query: { filters: JSON.stringify([{ field: "email", operator: "contains", value: "c" }]) }, admitted: true },
  { name: "an invoice filter on any member of its items", method: "GET", path: "/v1/books/{bookId}/invoices",
    query: { filters: JSON.stringify([{ field: "colour", operator: "is", value: "red" }]) }, admitted: true },
  { name: "a credit amount as a JSON number", method: "POST", path: "/v1/books/{bookId}/invoices/{spareInvoiceId}:credit-note",
    body: { credit_amount: 5 }, admitted: false, refusal: "credit_amount is required" },
  { name: "a credit amount as decimal text", method: "POST", path: "/v1/books/{bookId}/invoices/{spareInvoiceId}:credit-note",
    body: { credit_amount: "5" }, admitted: true },
  { name: "no entry to batch-post", method: "POST", path: "/v1/books/{bookId}/entries:batchPost",
    body: { entry_ids: [] }, admitted: false, refusal: "entry_ids must be a non-empty array" },
  { name: "a bank-line match on an empty id list", method: "POST", path: "/v1/books/{bookId}/bank-lines/{lineId}:match",
    body: { entry_ids: [] }, admitted: false },
  { name: "a deposit without lines", method: "POST", path: "/v1/books/{bookId}/bank-deposits",
    body: { deposit_date: "2024-02-12", bank_account: "{accountId}", lines: [] }, admitted: false },
  { name: "a company patch with no member", method: "PATCH", path: "/v1/companies/{companyId}", body: {}, admitted: false,
    refusal: "at least one company field is required" },
  { name: "a company patch with an unknown member only", method: "PATCH", path: "/v1/companies/{companyId}",
    body: { colour: "red" }, admitted: false, refusal: "at least one company field is required" },
  { name: "a search of punctuation only", method: "GET", path: "/api/search", query: { q: "!!!" }, admitted: true,
    refusal: "search query must include letters or numbers", prose: "punctuation alone is refused" },
  { name: "a negative tax rate", method: "POST", path: "/v1/books/{bookId}/tax-codes",
    body: { code: "NEG", name: "Negative", rate: "-1" }, admitted: false, refusal: "must not be negative" },
  { name: "a tax rule that taxes without components", method: "POST", path: "/v1/books/{bookId}/tax-codes",
    body: { code: "STD", name: "Standard", sales_rule: { treatment: "standard", components: [] } }, admitted: false,
    refusal: "components are required for this treatment" },
  { name: "an invoice amount past the ledger's range", method: "POST", path: "/v1/books/{bookId}/invoices",
    body: { customer_id: "{customerId}", issue_date: "2024-02-01", due_date: "2024-03-01", currency: "USD",
      amount_total: "9223372036855" }, admitted: false, refusal: "amount exceeds the range of the ledger" },
  { name: "an invoice amount as a JSON number", method: "POST", path: "/v1/books/{bookId}/invoices",
    body: { customer_id: "{customerId}", issue_date: "2024-02-01", due_date: "2024-03-01", currency: "USD", amount_total: 5 },
    admitted: false, refusal: "amount_total is required" },
  { name: "a recurring interval beyond 32 bits", method: "POST", path: "/v1/books/{bookId}/recognition-schedules",
    body: { name: "Rent", start_date: "2024-01-01", period_count: 2, amount_total: "10", debit_account_id: "{accountId}",
      credit_account_id: "{revenueAccountId}", interval_count: "4294967296" }, admitted: false, refusal: "must be an integer" },
  { name: "a backup id given twice", method: "POST", path: "/api/admin/backups:delete",
    body: { confirm_delete: true, backup_ids: ["missing", "missing"] }, admitted: true },
  { name: "a file cleanup with one list empty and a path twice", method: "POST", path: "/api/admin/cleanup-files",
    body: { confirm_delete: true, backup_files: [], migration_backup_files: ["missing", "missing"] }, admitted: true },
  { name: "a file cleanup with both lists empty", method: "POST", path: "/api/admin/cleanup-files",
    body: { confirm_delete: true, backup_files: [], migration_backup_files: [] }, admitted: false,
    refusal: "at least one file path must be supplied" },
  // Exchange rates: above zero, at most 12 places once trailing zeros go.
  { name: "an entry line's exchange rate of zero", method: "POST", path: "/v1/books/{bookId}/entries",
    body: entryOfRate("0"), admitted: false, code: "FX_RATE_REQUIRED",
    refusal: "lines[0].exchange_rate: exchange_rate must be greater than zero" },
  { name: "an entry line's exchange rate with 13 places", method: "POST", path: "/v1/books/{bookId}/entries",
    body: entryOfRate("1.0000000000001"), admitted: false, refusal: "exchange_rate must have at most 12 decimal places" },
  { name: "an entry line's exchange rate with 12 places and trailing zeros", method: "POST", path: "/v1/books/{bookId}/entries",
    body: entryOfRate("1.00000000000100"), admitted: true, status: 201 },
  { name: "a receipt's exchange rate below zero", method: "POST", path: "/v1/books/{bookId}/receipts",
    body: { customer_id: "{customerId}", receipt_date: "2024-02-11", currency: "USD", amount_total: "5", exchange_rate: "-1" },
    admitted: false, code: "FX_RATE_REQUIRED", refusal: "exchange_rate must be greater than zero" },
  { name: "a receipt's exchange rate of zero as a JSON number", method: "POST", path: "/v1/books/{bookId}/receipts",
    body: { customer_id: "{customerId}", receipt_date: "2024-02-11", currency: "USD", amount_total: "5", exchange_rate: 0 },
    admitted: false, code: "FX_RATE_REQUIRED", refusal: "exchange_rate must be greater than zero" },
  { name: "an applied exchange rate with 13 places", method: "POST", path: "/v1/books/{bookId}/receipts/{receiptId}:apply",
    body: { application_date: "2024-02-12", exchange_rate: "0.1234567890123",
      applications: [{ invoice_id: "{invoiceId}", amount: "1" }] },
    admitted: false, refusal: "exchange_rate must have at most 12 decimal places" },
  { name: "a settlement's exchange rate that rounds to zero", method: "POST", path: "/v1/books/{bookId}/settlements",
    body: { transaction_date: "2024-02-12", bank_account: "{accountId}", currency: "USD", gross_amount: "10",
      exchange_rate: "0.004" },
    admitted: false, refusal: "exchange_rate must be greater than zero" },
  // Cursors: base64url without padding, the bits past the last byte clear.
  { name: "a cursor that is no base64url", method: "GET", path: "/v1/books/{bookId}/customers", query: { cursor: "0" },
    admitted: false, refusal: "cursor must be a valid base64url token" },
  { name: "a cursor whose spare bits are set", method: "GET", path: "/v1/books/{bookId}/customers", query: { cursor: "AB" },
    admitted: false, refusal: "cursor must be a valid base64url token" },
  { name: "a cursor of base64url the service never issued", method: "GET", path: "/v1/books/{bookId}/customers",
    query: { cursor: "e30" }, admitted: true, refusal: "cursor payload is invalid" },
  // Texts the service requires filled.
  { name: "an application naming a blank invoice", method: "POST", path: "/v1/books/{bookId}/receipts/{receiptId}:apply",
    body: { application_date: "2024-02-12", applications: [{ invoice_id: "", amount: "1" }] }, admitted: false,
    refusal: "applications[0].invoice_id is required" },
  { name: "a recognition schedule on a blank account", method: "POST",
    path: "/v1/books/{bookId}/receipts/{receiptId}:create-recognition-schedule",
    body: { recognition_account_id: " " }, admitted: false, refusal: "recognition_account_id is required" },
  { name: "a book replaced under a blank code", method: "POST", path: "/v1/books/{bookId}:replace",
    body: { code: "", name: "Again" }, admitted: false, refusal: "code is required" },
  { name: "a credit note line of a negative quantity", method: "POST", path: "/v1/books/{bookId}/invoices/{spareInvoiceId}:credit-note",
    body: { lines: [{ description: "Back", quantity: "-1", unit_price: "5" }] }, admitted: false,
    refusal: "quantity must be greater than zero" },
  { name: "a credit note line whose amount leaves its quantity untested", method: "POST",
    path: "/v1/books/{bookId}/invoices/{spareInvoiceId}:credit-note",
    body: { lines: [{ description: "Back", amount_total: "1", quantity: "-1" }] }, admitted: true, status: 200 },
  { name: "a restore from a path with a control character", method: "POST", path: "/api/admin/restore",
    body: { backup_path: "a\u0001b" }, admitted: false, refusal: "backup_path must not contain NUL or control characters" },
  // Rules across members.
  { name: "a credit note of no lines and no amount", method: "POST", path: "/v1/books/{bookId}/invoices/{spareInvoiceId}:credit-note",
    body: { lines: [] }, admitted: false, refusal: "credit_amount is required" },
  { name: "an attachment of content without a name", method: "POST", path: "/v1/books/{bookId}/attachments",
    body: { ...hello, name: null }, admitted: false, refusal: "name is required" },
  { name: "cloud sync enabled on a blank folder", method: "POST", path: "/api/admin/cloud-sync",
    body: { enabled: true, remote_directory: "" }, admitted: false, refusal: "remote_directory is required when cloud sync is enabled" },
  { name: "cloud sync disabled with its folder cleared", method: "POST", path: "/api/admin/cloud-sync",
    body: { enabled: false, remote_directory: "" }, admitted: true, status: 200 },
  // A parameter the service reads.
  { name: "the backups of a folder named by the query", method: "GET", path: "/api/admin/backups",
    query: { backup_directory: "backups" }, admitted: true, status: 200 },
  { name: "the backups of a folder with a control character", method: "GET", path: "/api/admin/backups",
    query: { backup_directory: "a\u0001b" }, admitted: false },
  // Far date ranges on every basis: the comparison period may start before year 0.
  ...["accrual", "cash", "tax"].map((basis) => ({ name: `an income statement over far dates on the ${basis} basis`,
    method: "GET", path: "/v1/books/{bookId}/reports/income-statement",
    query: { date_from: "3113-07-07", date_to: "9602-02-02", basis }, admitted: true, status: 200 })),
  { name: "an income statement on the cash basis over four thousand years", method: "GET",
    path: "/v1/books/{bookId}/reports/income-statement", query: { date_from: "2024-01-01", date_to: "4048-01-01", basis: "cash" },
    admitted: true, status: 200 },
  ];
}

// A balanced two-line entry whose lines take `rate`.
function entryOfRate(rate) {
  return { transaction_date: "2024-01-03", posting_date: "2024-01-03", source_type: "manual", source_ref: `bounds:rate:${rate}`,
    description: "Rate", lines: [
      { account_id: "{accountId}", source_currency: "USD", exchange_rate: rate, debit_source: "1" },
      { account_id: "{equityAccountId}", source_currency: "USD", exchange_rate: rate, credit_source: "1" }] };
}

async function checkCases(doc, client, ids) {
  const cases = contractCases();
  const admits = contractValidator(doc);
  const fill = (text) => text.replace(/\{(\w+)\}/g, (_, name) => ids[name] ?? `{${name}}`);
  const filled = (value) => JSON.parse(fill(JSON.stringify(value)));
  const findings = [];
  for (const c of cases) {
    const op = doc.paths[c.path.replace("{spareInvoiceId}", "{invoiceId}")]?.[c.method.toLowerCase()];
    if (!op) { findings.push([`case ${c.name}`, "operation not in the contract"]); continue; }
    let admitted = true;
    const body = c.body === undefined ? undefined : filled(c.body);
    if (body !== undefined) admitted &&= admits(op.requestBody.content["application/json"].schema, body);
    const parameters = (op.parameters ?? []).map((p) => (p.$ref ? doc.components.parameters[p.$ref.split("/").pop()] : p));
    for (const [name, value] of Object.entries(c.query ?? {})) {
      const p = parameters.find((q) => q.in === "query" && q.name === name);
      admitted &&= Boolean(p) && admits(p.schema, value);
      if (p?.schema.contentMediaType === "application/json") admitted &&= admits(p.schema.contentSchema, JSON.parse(value));
      if (c.prose && !String(p?.description ?? "").includes(c.prose))
        findings.push([`case ${c.name}`, `the description of ${name} does not say "${c.prose}"`]);
    }
    if (admitted !== c.admitted) findings.push([`case ${c.name}`, `the contract ${admitted ? "admits" : "refuses"} it`]);
    const path = fill(c.path) + (c.query ? `?${new URLSearchParams(c.query)}` : "");
    const r = await client.send(c.method, path, body);
    const error = r.json?.error;
    const refused = r.status === 400 && error?.code === (c.code ?? "VALIDATION_FAILED");
    if (c.status && r.status !== c.status)
      findings.push([`case ${c.name}`, `expected ${c.status}, got ${r.status} ${r.text.slice(0, 200)}`]);
    if (c.refusal && !(refused && error.message === c.refusal))
      findings.push([`case ${c.name}`, `expected the refusal "${c.refusal}", got ${r.status} ${r.text.slice(0, 200)}`]);
    if (!c.refusal && c.admitted && refused) findings.push([`case ${c.name}`, `refused: ${r.text.slice(0, 200)}`]);
    if (!c.refusal && !c.admitted && r.status < 300) findings.push([`case ${c.name}`, `accepted: ${r.text.slice(0, 200)}`]);
  }
  console.log(`${cases.length} cases of the contract and the service checked`);
  return findings;
}

function makeClient(base, bootstrap) {
  let token = bootstrap;
  let sent = 0;
  const send = async (method, path, body, { empty = false, key = true } = {}) => {
    const headers = { Authorization: `Bearer ${token}` };
    if (key && method !== "GET") headers["Idempotency-Key"] = randomUUID();
    if (body !== undefined || empty) headers["Content-Type"] = "application/json";
    const response = await fetch(base + path, {
      method, headers, body: empty ? "" : body === undefined ? undefined : JSON.stringify(body),
    });
    sent++;
    const text = await response.text();
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    return { status: response.status, type: response.headers.get("content-type") ?? "", text, json };
  };
  return {
    send,
    useToken: (t) => { token = t; },
    get sent() { return sent; },
    // A seeding step: its answer's id, or a note when the service refused it.
    async create(path, body, name) {
      const r = await send("POST", path, body);
      if (r.status >= 300 || !r.json?.id) throw new Error(`seeding ${name}: ${r.status} ${r.text.slice(0, 400)}`);
      return r.json.id;
    },
  };
}

// A book with a policy, a fiscal year, accounts and one record of each kind the requests
// refer to by id, so that they reach the members' checks instead of a missing record.
async function seed(client) {
  const ids = {};
  const token = await client.send("POST", "/api/settings/tokens", { label: "bounds", principal_id: "bounds", preset: "owner" });
  client.useToken(token.json.secret);
  const spare = await client.send("POST", "/api/settings/tokens", { label: "spare", principal_id: "spare", preset: "owner" });
  ids.tokenId = spare.json.id;
  ids.companyId = await client.create("/v1/companies", { name: "Bounds Co" }, "company");
  // A light book approves its own corrections: a gated action needs no approval request first.
  ids.bookId = await client.create("/v1/books",
    { company_id: ids.companyId, code: "BOUNDS", name: "Bounds", approval_level: "light" }, "book");
  const book = `/v1/books/${ids.bookId}`;
  await client.send("POST", `${book}/policies`,
    { effective_from: "2024-01-01", functional_currency: "USD", presentation_currency: "USD" });
  const year = await client.send("POST", `${book}/fiscal-years`, { start_date: "2024-01-01", end_date: "2024-12-31" });
  ids.fiscalYearId = year.json?.id;
  const account = (name, type, normal_balance, report_category) =>
    client.create(`${book}/accounts`, { name, type, normal_balance, report_category }, `account ${name}`);
  ids.accountId = await account("Bank", "asset", "debit", "current_asset");
  ids.revenueAccountId = await account("Sales", "revenue", "credit", "revenue");
  ids.expenseAccountId = await account("Costs", "expense", "debit", "operating_expense");
  ids.equityAccountId = await account("Capital", "equity", "credit", "equity");
  ids.customerId = await client.create(`${book}/customers`, { name: "Customer" }, "customer");
  ids.vendorId = await client.create(`${book}/vendors`, { name: "Vendor" }, "vendor");
  ids.employeeId = await client.create(`${book}/employees`, { display_name: "Employee" }, "employee");
  ids.dimensionId = await client.create(`${book}/dimensions`, { name: "Region" }, "dimension");
  ids.valueId = await client.create(`${book}/dimensions/${ids.dimensionId}/values`, { name: "North" }, "dimension value");
  ids.dimensionValueId = ids.valueId;
  ids.itemId = await client.create(`${book}/items`, { item_type: "service", name: "Service" }, "item");
  ids.taxCodeId = await client.create(`${book}/tax-codes`, { code: "VAT", name: "VAT", rate: "0.1" }, "tax code");
  ids.entryId = await client.create(`${book}/entries`, {
    transaction_date: "2024-01-02", posting_date: "2024-01-02", source_type: "manual", source_ref: "bounds:capital",
    description: "Capital", lines: [
      { account_id: ids.accountId, source_currency: "USD", exchange_rate: "1", debit_source: "500" },
      { account_id: ids.equityAccountId, source_currency: "USD", exchange_rate: "1", credit_source: "500" }],
  }, "entry");
  ids.invoiceId = await client.create(`${book}/invoices`, {
    customer_id: ids.customerId, issue_date: "2024-02-01", due_date: "2024-03-01", currency: "USD",
    lines: [{ description: "Work", amount_total: "120" }] }, "invoice");
  // Credited by the cases, so that the sweep finds the first invoice as the seed left it.
  ids.spareInvoiceId = await client.create(`${book}/invoices`, {
    customer_id: ids.customerId, issue_date: "2024-02-01", due_date: "2024-03-01", currency: "USD",
    lines: [{ description: "Spare", amount_total: "50" }] }, "spare invoice");
  ids.billId = await client.create(`${book}/bills`, {
    vendor_id: ids.vendorId, issue_date: "2024-02-01", due_date: "2024-03-01", currency: "USD",
    lines: [{ description: "Supplies", amount_total: "80" }] }, "bill");
  ids.receiptId = await client.create(`${book}/receipts`,
    { customer_id: ids.customerId, receipt_date: "2024-02-10", currency: "USD", amount_total: "120" }, "receipt");
  ids.paymentId = await client.create(`${book}/payments`,
    { vendor_id: ids.vendorId, payment_date: "2024-02-10", currency: "USD", amount_total: "80" }, "payment");
  return ids;
}

// The id a member or path parameter names, when the seed has one of that kind.
function seededId(ids, name) {
  const camel = name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
  if (ids[camel]) return ids[camel];
  if (/(^|_)account_id$/.test(name) || /AccountId$/.test(camel)) return ids.accountId;
  if (name.endsWith("_ids")) return seededId(ids, name.slice(0, -1));
  if (name === "id" || name === "ids") return undefined;
  return undefined;
}

function sendEveryBound(doc, client, ids) {
  const schemas = doc.components.schemas;
  const resolve = (s) => (s?.$ref ? resolve(schemas[s.$ref.split("/").pop()]) : s);
  const types = (s) => (Array.isArray(s.type) ? s.type : s.type ? [s.type] : []);
  const admits = contractValidator(doc);

  // An object's members and required names, through allOf. "At least one of" (an anyOf of
  // alternatives that name required members, with rules of their own on them): the first way
  // the schema offers, its rules laid on its members. "At least n members": the first ones.
  function members(schema) {
    schema = resolve(schema);
    const props = { ...(schema.properties ?? {}) };
    const required = [...(schema.required ?? [])];
    const ways = [];
    for (const part of schema.allOf ?? []) {
      const m = members(part);
      Object.assign(props, m.props);
      required.push(...m.required);
      ways.push(...m.ways);
    }
    const own = schema.anyOf?.filter((a) => a.required && !a.type);
    if (own?.length) ways.push(own[0]);
    for (const way of ways) {
      required.push(...way.required.filter((r) => !required.includes(r)));
      for (const [name, rules] of Object.entries(way.properties ?? {}))
        if (props[name]) props[name] = { ...resolve(props[name]), ...rules };
    }
    for (const name of Object.keys(props))
      if (required.length < (schema.minProperties ?? 0) && !required.includes(name)) required.push(name);
    return { props, required, ways };
  }

  // The value a contract-driven client builds at the schema's lower bounds.
  function lowest(schema, name) {
    schema = resolve(schema);
    if (!schema) return "";
    if (schema.const !== undefined) return schema.const;
    if (schema.enum) return schema.enum.find((v) => v !== null);
    const valueAlternatives = (list) => list?.some((a) => !(a.required && !a.type)) ? list : undefined;
    const alternatives = valueAlternatives(schema.anyOf) ?? schema.oneOf;
    if (alternatives) return lowest(alternatives.find((a) => !types(resolve(a)).includes("null") ||
      types(resolve(a)).length > 1) ?? alternatives[0], name);
    const t = types(schema).filter((x) => x !== "null");
    const kind = t[0] ?? (schema.properties || schema.allOf || schema.anyOf ? "object" : undefined);
    if (kind === "object") {
      const { props, required } = members(schema);
      return Object.fromEntries(required.map((r) => [r, lowest(props[r] ?? {}, r)]));
    }
    if (kind === "array") return Array.from({ length: schema.minItems ?? 0 }, () => lowest(schema.items ?? {}, name));
    if (kind === "integer" || kind === "number")
      return schema.minimum ?? (schema.exclusiveMinimum !== undefined ? schema.exclusiveMinimum + 1 : 0);
    if (kind === "boolean") return false;
    if (kind === "string") {
      const id = seededId(ids, name);
      if (id) return id;
      if (schema.format === "date") return "2024-03-15";
      if (schema.format === "date-time") return "2024-03-15T10:00:00Z";
      if (schema.pattern) return patternValue(schema, name);
      return "x".repeat(schema.minLength ?? 0);
    }
    return null;
  }

  // The first of a few texts that the member's own schema admits.
  function patternValue(schema, name) {
    const length = Math.max(schema.minLength ?? 0, 1);
    const candidates = ["x".repeat(length), "1", "09:30", "0".repeat(64), "AAAA"];
    const found = candidates.find((c) => admits(schema, c));
    if (found === undefined) throw new Error(`no sample for the pattern ${schema.pattern} of ${name}`);
    return found;
  }

  const freeText = (schema) => { const r = resolve(schema) ?? {}; return types(r).includes("string") && !r.enum && !r.format && admits(schema, "x"); };
  // Whether a client may send "" for the member: its schema admits the blank text.
  const blankable = (schema) => types(resolve(schema) ?? {}).includes("string") && admits(schema, "");

  // Requests per operation: the lowest body, each optional member added, each listed value,
  // each text member blank where its schema allows it, and each list with one item twice.
  function bodyVariants(op) {
    const body = op.requestBody;
    const schema = body.content["application/json"].schema;
    const base = lowest(schema, "");
    const out = [{ label: "required members at their bounds", body: base }];
    const resolved = resolve(schema);
    if (types(resolved).includes("object") || resolved.properties || resolved.allOf) {
      const { props, required } = members(schema);
      for (const [name, member] of Object.entries(props)) {
        const m = resolve(member);
        // A member another one depends on comes with it.
        const needed = new Set([name]);
        for (const member of needed)
          for (const other of resolved.dependentRequired?.[member] ?? []) needed.add(other);
        const needs = Object.fromEntries([...needed].filter((other) => other !== name)
          .map((other) => [other, lowest(props[other] ?? {}, other)]));
        const withValue = (value) => ({ ...base, ...needs, [name]: value });
        if (!required.includes(name)) out.push({ label: `with ${name}`, body: withValue(lowest(m, name)) });
        if (blankable(member)) out.push({ label: `${name} blank`, body: withValue("") });
        if (freeText(member) && !seededId(ids, name)) out.push({ label: `${name} free text`, body: withValue("x") });
        // A list given with one item, which brings the item's own members to the test.
        if (types(m).includes("array") && m.items) {
          const item = lowest(m.items, name);
          if (!(m.minItems > 0)) out.push({ label: `with one item in ${name}`, body: withValue([item]) });
          out.push({ label: `the same item twice in ${name}`, body: withValue([item, item]) });
          const itemSchema = resolve(m.items);
          if (item && typeof item === "object" && !Array.isArray(item))
            for (const [inner, innerSchema] of Object.entries(members(itemSchema).props))
              if (blankable(innerSchema))
                out.push({ label: `${name}[0].${inner} blank`, body: withValue([{ ...item, [inner]: "" }]) });
              else if (freeText(innerSchema) && !seededId(ids, inner))
                out.push({ label: `${name}[0].${inner} free text`, body: withValue([{ ...item, [inner]: "x" }]) });
        }
        for (const value of m.enum ?? []) if (value !== null)
          out.push({ label: `${name} ${JSON.stringify(value)}`, body: { ...base, [name]: value } });
      }
    }
    // Only what the contract admits: a variant the schema refuses is no claim on the service.
    const admitted = out.filter((v) => admits(schema, v.body));
    if (!body.required) admitted.push({ label: "body left out", empty: true });
    return admitted;
  }

  const parameter = (p) => (p.$ref ? doc.components.parameters[p.$ref.split("/").pop()] : p);

  // A text whose value is JSON text: the texts of the values its content schema's rules give.
  const jsonText = (s) => s?.contentMediaType === "application/json";
  function jsonTexts(s) {
    const content = s.contentSchema ?? {};
    const base = lowest(content, "");
    return [base, ...ruleValues(content, base).map((v) => v.value)].map((v) => JSON.stringify(v));
  }

  // Values built from each rule a schema states: every listed value, null where it admits
  // null, each text of the pool its pattern admits, each bound itself and one step past it,
  // a number with a fraction, an empty list and object. Only the ones the schema admits stay.
  function ruleSamples(schema, name) {
    const s = resolve(schema) ?? {};
    const out = [];
    for (const alternative of [...(s.anyOf ?? []), ...(s.oneOf ?? [])]) out.push(...ruleSamples(alternative, name));
    const t = types(s);
    if (s.enum) out.push(...s.enum);
    if (t.includes("null")) out.push(null);
    if (t.includes("string") && !s.enum) {
      if (jsonText(s)) out.push(...(s.contentSchema ? jsonTexts(s) : ["[]"]));
      else if (s.pattern !== undefined) {
        const admitted = patternPool.filter((text) => admits({ type: "string", pattern: s.pattern }, text));
        if (!admitted.length) unknownPatterns.add(s.pattern);
        out.push(...admitted);
      } else if (!s.format) out.push(...freeTexts);
      if (s.minLength > 0) out.push("x".repeat(s.minLength));
    }
    for (const numeric of ["integer", "number"].filter((k) => t.includes(k))) {
      const ends = [s.minimum, s.maximum, s.exclusiveMinimum, s.exclusiveMaximum].filter((v) => v !== undefined);
      for (const end of ends) out.push(...[end, end + 1, end - 1].filter(Number.isSafeInteger));
      out.push(0, 1, -1, 1000000);
      if (numeric === "number") out.push(0.5, 1.25, -2.5, 123456789012345.6, 9999999999999998);
    }
    if (t.includes("boolean")) out.push(true, false);
    if (t.includes("array")) out.push([]);
    if (t.includes("object") || s.properties) out.push({});
    const unique = [];
    for (const v of out) if (!unique.some((u) => Object.is(u, v) || JSON.stringify(u) === JSON.stringify(v))) unique.push(v);
    return unique.filter((v) => admits(schema, v));
  }

  // Every member of a value, at any depth: its path of keys (an array's first item as 0), its
  // schema, the object schema it is a member of, and the value of each container on the way
  // there, for where the value has none.
  function* memberPaths(schema, value, path = [], chain = [], depth = 0) {
    const s = resolve(schema);
    if (!s || depth > 4) return;
    if (types(s).includes("array") && s.items) {
      const item = Array.isArray(value) && value.length ? value[0] : lowest(s.items, path.at(-1) ?? "");
      const at = [...path, 0];
      const next = [...chain, [at, item]];
      yield { path: at, schema: s.items, chain: next };
      yield* memberPaths(s.items, item, at, next, depth + 1);
      return;
    }
    if (!(types(s).includes("object") || s.properties || s.allOf)) return;
    for (const [name, member] of Object.entries(members(s).props)) {
      const current = value && typeof value === "object" && name in value ? value[name] : lowest(member, name);
      const at = [...path, name];
      const next = [...chain, [at, current]];
      yield { path: at, schema: member, chain: next, parent: s };
      yield* memberPaths(member, current, at, next, depth + 1);
    }
  }

  const getAt = (root, path) => path.reduce((node, key) => (node == null ? undefined : node[key]), root);
  function setAt(root, path, value) {
    let node = root;
    for (const key of path.slice(0, -1)) node = node[key];
    node[path.at(-1)] = value;
  }

  // The lowest value with the member at `path` set to each value its rules give: the
  // containers on the way are filled with their lowest values where it has none, and the
  // members the member depends on come with it.
  function ruleValues(schema, base) {
    const out = [];
    for (const { path, schema: member, chain, parent } of memberPaths(schema, base)) {
      const name = String(path.at(-1));
      if (seededId(ids, name)) continue;
      for (const sample of ruleSamples(member, name)) {
        const value = structuredClone(base);
        for (const [at, filler] of chain.slice(0, -1)) {
          const present = getAt(value, at);
          if (present === undefined || present === null) setAt(value, at, structuredClone(filler));
        }
        const container = getAt(value, path.slice(0, -1));
        const needed = new Set([name]);
        for (const key of needed) for (const other of parent?.dependentRequired?.[key] ?? []) needed.add(other);
        const props = parent ? members(parent).props : {};
        for (const other of needed)
          if (other !== name && !(other in container)) container[other] = lowest(props[other] ?? {}, other);
        setAt(value, path, sample);
        const varied = path.map((key, i) => (typeof key === "number" ? `[${key}]` : i ? `.${key}` : key)).join("");
        out.push({ label: `${path.join(".")} ${JSON.stringify(sample)}`, value, varied });
      }
    }
    return out.filter((v) => admits(schema, v.value));
  }

  // The lowest body with each member at each value its rules give.
  function ruleVariants(op, base) {
    if (!base || typeof base !== "object" || Array.isArray(base)) return [];
    return ruleValues(op.requestBody.content["application/json"].schema, base)
      .map(({ label, value, varied }) => ({ label, body: value, varied }));
  }

  // Query strings per operation: the required parameters at their bounds, then each
  // parameter added on its own, at its bound, blank where its schema allows, a free text, and
  // each listed value.
  function queryVariants(op) {
    const params = (op.parameters ?? []).map(parameter).filter((p) => p.in === "query");
    if (!params.length) return [];
    const base = Object.fromEntries(params.filter((p) => p.required).map((p) => [p.name, lowest(p.schema, p.name)]));
    const out = [{ label: "required parameters at their bounds", query: base }];
    for (const p of params) {
      const s = resolve(p.schema);
      const values = [];
      if (!p.required) values.push(["", lowest(s, p.name)]);
      const single = types(s).includes("array") ? resolve(s.items) : s;
      const wrap = (v) => (types(s).includes("array") ? [v] : v);
      if (jsonText(single)) for (const text of jsonTexts(single)) values.push([` ${text}`, wrap(text)]);
      else {
        if (types(single).includes("string") && !single.enum && !single.format)
          values.push([" blank", wrap("")], [" free text", wrap("x")]);
        for (const value of ruleSamples(single, p.name)) if (value !== null) values.push([` ${JSON.stringify(value)}`, wrap(value)]);
      }
      const sent = new Set();
      for (const [suffix, value] of values) {
        const text = JSON.stringify(value);
        if (sent.has(text) || !admits(s, value)) continue;
        sent.add(text);
        out.push({ label: `${p.name}${suffix}`, query: { ...base, [p.name]: value } });
      }
    }
    return out;
  }

  // Requests one step past a numeric bound the contract states, on a body member or a query
  // parameter: the service must not accept one.
  function pastBounds(op, base, baseQuery) {
    const out = [];
    const steps = (schema) => {
      const s = resolve(schema) ?? {};
      if (!types(s).some((t) => t === "integer" || t === "number")) return [];
      const found = [];
      if (Number.isSafeInteger(s.maximum)) found.push(["above its maximum", s.maximum + 1]);
      if (Number.isSafeInteger(s.minimum)) found.push(["below its minimum", s.minimum - 1]);
      return found;
    };
    // A text below its stated length.
    const shorter = (schema) => {
      const s = resolve(schema) ?? {};
      return types(s).includes("string") && s.minLength > 0 ? [["shorter than its minLength", ""]] : [];
    };
    const schema = op.requestBody?.content["application/json"].schema;
    if (schema && base && typeof base === "object") {
      const { props } = members(schema);
      const dependent = resolve(schema).dependentRequired ?? {};
      for (const [name, member] of Object.entries(props)) {
        // What the member brings with it, so that only the bound is broken.
        const needs = Object.fromEntries((dependent[name] ?? []).map((other) => [other, lowest(props[other] ?? {}, other)]));
        for (const [label, value] of [...steps(member), ...shorter(member)])
          out.push({ label: `${name} ${label}`, field: name, body: { ...base, ...needs, [name]: value }, query: baseQuery });
      }
    }
    for (const p of (op.parameters ?? []).map(parameter).filter((p) => p.in === "query" && p.schema))
      for (const [label, value] of steps(p.schema))
        out.push({ label: `${p.name} ${label}`, field: p.name, body: base, query: { ...baseQuery, [p.name]: value } });
    return out;
  }

  const queryString = (query) => {
    const search = new URLSearchParams();
    for (const [name, value] of Object.entries(query ?? {}))
      for (const v of Array.isArray(value) ? value : [value]) search.append(name, String(v));
    const text = search.toString();
    return text ? `?${text}` : "";
  };

  const concrete = (path) => path.replace(/\{(\w+)\}/g, (_, name) => encodeURIComponent(seededId(ids, name) ??
    seededId(ids, name.replace(/Id$/, "") + "Id") ?? randomUUID()));

  // Operations that end the seeded book's life or replace the database run last.
  const last = (o) => /:replace$|\/status$|restore|:batchDelete|cleanup|revoke|import-book$|:close|:delete/.test(o.path);
  const operations = [...contractOperations(doc)]
    .filter((o) => o.op.requestBody || (o.op.parameters ?? []).map(parameter).some((p) => p.in === "query"))
    // Reads first, while the seeded book holds only its seed: a book the writes filled answers
    // its workspaces slowly.
    .sort((a, b) => Number(last(a)) - Number(last(b)) || Number(a.method !== "get") - Number(b.method !== "get"));

  return (async () => {
    const findings = [];
    for (const o of operations) {
      const operation = `${o.method.toUpperCase()} ${o.path}`;
      const withBody = o.op.requestBody ? bodyVariants(o.op) : [];
      const withQuery = queryVariants(o.op);
      const base = withBody[0] ?? {};
      const byRule = o.op.requestBody && withBody[0] && !withBody[0].empty ? ruleVariants(o.op, withBody[0].body) : [];
      const requests = [...withBody, ...byRule, ...withQuery.slice(withBody.length ? 1 : 0).map((q) => ({ ...base, ...q }))];
      for (const v of requests) {
        const path = concrete(o.path) + queryString(v.query ?? withQuery[0]?.query);
        const key = (o.op.parameters ?? []).some((p) => p.$ref === "#/components/parameters/IdempotencyKey");
        const r = await client.send(o.method.toUpperCase(), path, v.body, { empty: v.empty, key });
        const where = `${operation} (${v.label})`;
        if (r.status === 400 && r.type.startsWith("text/plain")) findings.push([where, `plain-text refusal: ${r.text}`]);
        const error = r.json?.error;
        if (r.status === 400 && error?.code === "VALIDATION_FAILED") {
          const fields = (error.details ?? []).map((d) => d.field_path).filter(Boolean);
          if (!matches(beyondSchema, operation, error.message, fields, v.varied))
            findings.push([where, `${error.message} [${fields}] for ${JSON.stringify(v.body)} ${queryString(v.query)}`]);
        }
        if (r.status >= 500) findings.push([where, `${r.status} ${r.text.slice(0, 300)}`]);
      }
      for (const v of pastBounds(o.op, withBody[0]?.body, withQuery[0]?.query)) {
        const r = await client.send(o.method.toUpperCase(), concrete(o.path) + queryString(v.query), v.body, { key: true });
        // Another refusal (a missing record, a rule between members) says nothing of the bound;
        // a validation route answers its findings with 200.
        if (r.status < 300 && r.json?.ok !== false) findings.push([`${operation} (${v.label})`, `accepted: ${r.status} ${r.text.slice(0, 200)}`]);
      }
      // The sort fields the contract lists are the ones the service names when it refuses one.
      const sortBy = (o.op.parameters ?? []).map(parameter).find((p) => p.in === "query" && p.name === "sort_by");
      if (sortBy?.schema?.enum) {
        const r = await client.send("GET", concrete(o.path) + queryString({ ...withQuery[0]?.query, sort_by: "no_such_field" }));
        const named = r.json?.error?.message?.match(/^sort_by must be (?:one of )?(.*)$/)?.[1].split(", ");
        if (JSON.stringify(named) !== JSON.stringify(sortBy.schema.enum))
          findings.push([`${operation} (sort_by outside the contract)`, `the service names ${named}, the contract ${sortBy.schema.enum}`]);
      }
    }
    for (const pattern of unknownPatterns) findings.push([`pattern ${pattern}`, "no text of the pool matches it: add its edges"]);
    console.log(`${client.sent} requests sent over ${operations.length} operations with a request body or query`);
    return findings;
  })();
}

// Whether a value satisfies a schema of the contract, read as JSON Schema 2020-12 reads it.
function contractValidator(doc) {
  const ajv = new Ajv2020({ strict: false, allErrors: false });
  addFormats(ajv);
  const asDefs = (node) => Array.isArray(node) ? node.map(asDefs) : !node || typeof node !== "object" ? node :
    Object.fromEntries(Object.entries(node).map(([k, v]) =>
      [k, k === "$ref" ? v.replace("#/components/schemas/", "contract.json#/$defs/") : asDefs(v)]));
  ajv.addSchema({ $id: "contract.json", $defs: Object.fromEntries(Object.entries(asDefs(doc.components.schemas))
    .map(([name, schema]) => [name, JSON.parse(JSON.stringify(schema).replaceAll('"contract.json#/$defs/', '"#/$defs/'))])) });
  const compiled = new Map();
  const byObject = new WeakMap();
  return (schema, value) => {
    let validate = schema && typeof schema === "object" ? byObject.get(schema) : undefined;
    if (!validate) {
      const text = JSON.stringify(asDefs(schema));
      if (!compiled.has(text)) compiled.set(text, ajv.compile(JSON.parse(text)));
      validate = compiled.get(text);
      if (schema && typeof schema === "object") byObject.set(schema, validate);
    }
    return validate(value);
  };
}
