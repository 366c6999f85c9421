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
  { operation: "GET /v1/books/{bookId}/receipts", message: "unsupported receipt filter field", why: "the fields the receipt list filters by, named inside the filter's JSON text" },
  { operation: "*", message: "migration_backup_directory must be the service's migration-backups folder", why: "the folder the service keeps its migration copies in" },
  { operation: "POST /api/admin/cloud-sync", message: "remote_directory must not name the live database or a folder the service keeps its own files in", why: "the service's own folders" },
  { operation: "POST /api/admin/cloud-sync", message: "remote_directory must be outside the local runtime root", why: "the service's own folders" },
  { operation: "POST /api/admin/export-view", message: "path must name a regular file", why: "what the file system holds at the path" },
  { operation: "*", message: "unsupported filter field", why: "the fields each list filters by, named inside the filter's JSON text" },
  { operation: "POST /v1/books/{bookId}/payroll-runs", message: "gross_pay is required", why: "required in the legacy model only, chosen by the component groups" },
  { operation: "*", message: "a line must have a debit or credit amount", why: "one of two members on each line" },
  { operation: "POST /v1/books/{bookId}/recurring-templates", message: "customer_id is required", why: "the template's members follow template_kind" },
  { operation: "POST /v1/books/{bookId}/recurring-templates", message: "vendor_id is required", why: "the template's members follow template_kind" },
  { operation: "POST /v1/books/{bookId}/recurring-templates", message: "lines must be a non-empty array", why: "the template's members follow template_kind" },
  { operation: "*", message: "cursor must be a valid base64url token", why: "a cursor the service never issued" },
  { operation: "*", message: "cursor payload is invalid", why: "a cursor the service never issued" },
  { operation: "*", message: "account_id must reference a statement account", why: "the stored account is no statement account" },
  { operation: "*", message: "account_id must reference a bank statement account", why: "the stored account is no bank statement account" },
  { operation: "GET /v1/books/{bookId}/reports/{reportName}", message: "basis is only supported for income-statement and balance-sheet", why: "depends on the report named in the path" },
];

const matches = (list, operation, message) => list.find((b) => (b.operation === "*" || b.operation === operation) &&
  (b.message.endsWith("*") ? message.startsWith(b.message.slice(0, -1)) :
   b.message.startsWith("*") ? message.endsWith(b.message.slice(1)) : message === b.message));

const checks = new Checks();
const service = await startService(binary, "corvane-bounds-");
try {
  const doc = parse(service.contract);
  const client = makeClient(service.base, service.bootstrap);
  const ids = await seed(client);
  const findings = await sendEveryBound(doc, client, ids);
  checks.record("requests reached the service", client.sent > 1000, `${client.sent} sent`);
  for (const [where, problem] of findings) checks.record(where, false, problem);
  checks.finish();
} catch (error) {
  console.error(String(error?.stack ?? error).slice(0, 8000));
  process.exitCode = 1;
} finally {
  await service.stop();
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

  // An object's members and required names, through allOf.
  function members(schema) {
    schema = resolve(schema);
    const props = { ...(schema.properties ?? {}) };
    const required = [...(schema.required ?? [])];
    for (const part of schema.allOf ?? []) {
      const m = members(part);
      Object.assign(props, m.props);
      required.push(...m.required);
    }
    // "At least one of": the first way the schema offers; "at least n members": the first ones.
    const ways = schema.anyOf?.filter((a) => a.required && !a.properties);
    if (ways?.length) required.push(...ways[0].required.filter((r) => !required.includes(r)));
    for (const name of Object.keys(props))
      if (required.length < (schema.minProperties ?? 0) && !required.includes(name)) required.push(name);
    return { props, required };
  }

  // The value a contract-driven client builds at the schema's lower bounds.
  function lowest(schema, name) {
    schema = resolve(schema);
    if (!schema) return "";
    if (schema.const !== undefined) return schema.const;
    if (schema.enum) return schema.enum.find((v) => v !== null);
    const valueAlternatives = (list) => list?.some((a) => !(a.required && !a.properties)) ? list : undefined;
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

  // Query strings per operation: the required parameters at their bounds, then each
  // parameter added on its own, at its bound, blank where its schema allows, a free text, and
  // each listed value.
  function queryVariants(op) {
    const params = (op.parameters ?? []).map(parameter).filter((p) => p.in === "query");
    if (!params.length) return [];
    // A parameter whose value is JSON text has its schema under `content`.
    const schemaOf = (p) => p.schema ?? p.content["application/json"].schema;
    const text = (p, value) => (p.schema ? value : JSON.stringify(value));
    const base = Object.fromEntries(params.filter((p) => p.required)
      .map((p) => [p.name, text(p, lowest(schemaOf(p), p.name))]));
    const out = [{ label: "required parameters at their bounds", query: base }];
    for (const p of params) {
      const s = resolve(schemaOf(p));
      const values = [];
      if (!p.required) values.push(["", lowest(s, p.name)]);
      const single = types(s).includes("array") ? resolve(s.items) : s;
      const wrap = (v) => (types(s).includes("array") ? [v] : v);
      if (!p.schema) values.push([" with one item", [lowest(single, p.name)]]);
      else if (types(single).includes("string") && !single.enum && !single.format)
        values.push([" blank", wrap("")], [" free text", wrap("x")]);
      for (const value of single?.enum ?? []) if (value !== null) values.push([` ${JSON.stringify(value)}`, wrap(value)]);
      for (const [suffix, value] of values)
        if (admits(s, value)) out.push({ label: `${p.name}${suffix}`, query: { ...base, [p.name]: text(p, value) } });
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
    .sort((a, b) => Number(last(a)) - Number(last(b)));

  return (async () => {
    const findings = [];
    for (const o of operations) {
      const operation = `${o.method.toUpperCase()} ${o.path}`;
      const withBody = o.op.requestBody ? bodyVariants(o.op) : [];
      const withQuery = queryVariants(o.op);
      const base = withBody[0] ?? {};
      const requests = [...withBody, ...withQuery.slice(withBody.length ? 1 : 0).map((q) => ({ ...base, ...q }))];
      for (const v of requests) {
        const path = concrete(o.path) + queryString(v.query ?? withQuery[0]?.query);
        const key = (o.op.parameters ?? []).some((p) => p.$ref === "#/components/parameters/IdempotencyKey");
        const r = await client.send(o.method.toUpperCase(), path, v.body, { empty: v.empty, key });
        const where = `${operation} (${v.label})`;
        if (r.status === 400 && r.type.startsWith("text/plain")) findings.push([where, `plain-text refusal: ${r.text}`]);
        const error = r.json?.error;
        if (r.status === 400 && error?.code === "VALIDATION_FAILED") {
          const fields = (error.details ?? []).map((d) => d.field_path).filter(Boolean);
          if (!matches(beyondSchema, operation, error.message))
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
  return (schema, value) => {
    const text = JSON.stringify(asDefs(schema));
    if (!compiled.has(text)) compiled.set(text, ajv.compile(JSON.parse(text)));
    return compiled.get(text)(value);
  };
}
