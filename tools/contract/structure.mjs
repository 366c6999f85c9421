// Reads the served contract as a YAML document, without the code that wrote it, and checks
// its shape against the operation table and the conventions clients rely on.
import { parse } from "yaml";
import { Checks, contractOperations, contractPath, loadRun } from "./contract_files.mjs";

// Where two readings of the same text differ, with both values.
function differences(a, b, at = "#", found = []) {
  const kind = (v) => v === null ? "null" : Array.isArray(v) ? "array" : v instanceof Date ? "date" : typeof v;
  if (kind(a) !== kind(b)) found.push(`${at}: ${String(a)} (${kind(a)}) against ${String(b)} (${kind(b)})`);
  else if (kind(a) === "array" || kind(a) === "object") {
    const keys = [...new Set([...Object.keys(a), ...Object.keys(b)])];
    for (const k of keys) differences(a[k], b[k], `${at}/${k}`, found);
  } else if (a !== b) found.push(`${at}: ${String(a)} against ${String(b)}`);
  return found;
}

const run = loadRun(process.argv[2]);
const { doc, operations } = run;
const checks = new Checks();
const ops = [...contractOperations(doc)];
const paths = Object.keys(doc.paths);
const count = (pred) => ops.filter(pred).length;
const hasRef = (op, component) => (op.parameters ?? []).some((p) => p.$ref === `#/components/parameters/${component}`);

checks.equal("first line", run.text.split("\n")[0], "openapi: 3.1.0");
// A YAML 1.1 loader (PyYAML and the tools built on it) reads every scalar as 1.2 does: no
// unquoted off, yes, 0777 or 2024-01-31 turns into a boolean, a number or a date.
checks.equal("the same document under YAML 1.1", differences(parse(run.text, { version: "1.1" }), doc), []);
// Generated clients name a file after each component: names may not differ by letter case only.
const byLowerCase = new Map();
for (const name of Object.values(doc.components).flatMap((section) => Object.keys(section)))
  byLowerCase.set(name.toLowerCase(), [...(byLowerCase.get(name.toLowerCase()) ?? []), name]);
checks.equal("component names that differ only by letter case",
  [...byLowerCase.values()].filter((names) => names.length > 1), []);
checks.record("final line feed", run.text.endsWith("\n"));
checks.record("ASCII without tabs, carriage returns or blank lines",
  /^[\x20-\x7e\n]*$/.test(run.text) && !run.text.includes("\n\n"));
// Double quotes only around a pattern that holds characters outside ASCII, which only YAML's
// escapes of a double-quoted scalar can give as themselves.
checks.equal("double quotes outside such patterns", run.text.split("\n").filter((l) => l.includes('"') &&
  !/^ *pattern: "[^"]*\\u[0-9a-f]{4}[^"]*"$/.test(l)).slice(0, 5), []);
checks.record("no trailing spaces", !/ \n/.test(run.text));
checks.equal("top-level keys", Object.keys(doc), ["openapi", "info", "servers", "security", "tags", "paths", "components"]);
checks.equal("component sections", Object.keys(doc.components), ["securitySchemes", "parameters", "responses", "schemas"]);

checks.equal("paths", paths.length, 251);
checks.equal("paths under /v1", paths.filter((p) => p === "/v1" || p.startsWith("/v1/")).length, 224);
checks.equal("paths under /api", paths.filter((p) => p.startsWith("/api/")).length, 26);
checks.record("/health path", paths.includes("/health"));
// Action routes keep their colon suffix: as many as the operation table has.
const isAction = (p) => p.split("/").pop().includes(":");
checks.equal("action paths", paths.filter(isAction).length, [...new Set(operations.map((o) => o.path))].filter(isAction).length);
checks.equal("paths with parameters", paths.filter((p) => p.includes("{")).length, 215);
checks.equal("operations", ops.length, 302);
checks.equal("operations by method", ["get", "post", "patch"].map((m) => count((o) => o.method === m)), [121, 165, 16]);

// The same operations as the table, with the contract's parameter spelling.
const key = (method, path) => `${method.toUpperCase()} ${path}`;
const fromTable = new Map(operations.map((o) => [key(o.method, contractPath(o.path)), o]));
const fromContract = new Map(ops.map((o) => [key(o.method, o.path), o]));
checks.equal("operations missing from the contract", [...fromTable.keys()].filter((k) => !fromContract.has(k)), []);
checks.equal("operations missing from the table", [...fromContract.keys()].filter((k) => !fromTable.has(k)), []);

const declared = ["Admin", "Companies", "Books", "Policies", "Accounts", "Dimensions", "Customers", "Vendors",
  "Operations", "Inventory", "Payroll", "FixedAssets", "Banking", "Taxes", "Entries", "Periods", "FX", "Reports", "Audit",
  "Approvals"];
checks.equal("declared tags", doc.tags.map((t) => t.name), declared);
// A generator groups operations by their tags: one no tag declares has no description, and
// linters name it.
const undeclaredTags = (d) => [...new Set([...contractOperations(d)].flatMap((o) => o.op.tags ?? []))]
  .filter((tag) => !(d.tags ?? []).some((t) => t.name === tag));
checks.equal("tags used but not declared", undeclaredTags(doc), []);
const withoutApprovals = structuredClone(doc);
withoutApprovals.tags = withoutApprovals.tags.filter((t) => t.name !== "Approvals");
checks.equal("a tag used but not declared is found", undeclaredTags(withoutApprovals), ["Approvals"]);
const perTag = { Admin: 35, Companies: 5, Books: 9, Policies: 5, Accounts: 6, Dimensions: 9, Customers: 5, Vendors: 5,
  Operations: 105, Inventory: 7, Payroll: 9, FixedAssets: 9, Banking: 30, Taxes: 13, Entries: 15, Periods: 10, FX: 3,
  Reports: 12, Audit: 6, Approvals: 4 };
checks.record("one tag per operation", ops.every((o) => Array.isArray(o.op.tags) && o.op.tags.length === 1));
const tagCounts = {};
for (const o of ops) tagCounts[o.op.tags[0]] = (tagCounts[o.op.tags[0]] ?? 0) + 1;
checks.equal("operations per tag", Object.fromEntries(Object.keys(perTag).map((t) => [t, tagCounts[t] ?? 0])), perTag);

checks.equal("request bodies", count((o) => o.op.requestBody), 179);
checks.equal("required request bodies", count((o) => o.op.requestBody?.required === true), 132);
checks.record("request bodies are JSON", ops.every((o) => !o.op.requestBody ||
  Object.keys(o.op.requestBody.content).join() === "application/json"));
checks.equal("'200' responses", count((o) => Object.keys(o.op.responses)[0] === "200"), 260);
checks.equal("'201' responses", count((o) => Object.keys(o.op.responses)[0] === "201"), 42);
const withoutDefault = ["/health", "/api/health", "/api/discovery", "/v1", "/v1/schemas", "/v1/openapi", "/v1/openapi.yaml"];
checks.equal("operations without the default error",
  ops.filter((o) => !o.op.responses.default).map((o) => key(o.method, o.path)), withoutDefault.map((p) => key("get", p)));
checks.record("the default is the shared Error", ops.every((o) => !o.op.responses.default ||
  o.op.responses.default.$ref === "#/components/responses/Error"));
const open = ["/health", "/api/health", "/api/discovery", "/v1", "/v1/schemas", "/v1/schemas/{schemaName}", "/v1/describe",
  "/v1/openapi", "/v1/openapi.yaml"];
checks.equal("open operations", ops.filter((o) => Array.isArray(o.op.security) && o.op.security.length === 0)
  .map((o) => o.path), open);
checks.equal("the bootstrap extension", ops.filter((o) => o.op["x-corvane-allows-local-bootstrap"] === true)
  .map((o) => key(o.method, o.path)), ["POST /api/settings/tokens"]);

const noKey = ["/api/admin/cleanup:preview", "/api/admin/import-book:preview", "/api/admin/restore:preview",
  "/v1/books/{bookId}/tax-postings:preview", "/v1/books/{bookId}/entries:validate",
  "/v1/books/{bookId}/entries:batchValidate", "/v1/books/{bookId}/fx-remeasurements:preview"];
checks.equal("writes without an Idempotency-Key",
  ops.filter((o) => o.method !== "get" && !hasRef(o.op, "IdempotencyKey")).map((o) => o.path), noKey);
checks.equal("reads with an Idempotency-Key", count((o) => o.method === "get" && hasRef(o.op, "IdempotencyKey")), 0);
checks.equal("RequestId and AgentId", ops.filter((o) => hasRef(o.op, "RequestId") || hasRef(o.op, "AgentId"))
  .map((o) => key(o.method, o.path)), ["POST /v1/books/{bookId}/entries"]);
checks.equal("ListLimit", count((o) => hasRef(o.op, "ListLimit")), 41);
checks.equal("CursorToken", count((o) => hasRef(o.op, "CursorToken")), 41);
checks.equal("list search and sort", ["ResourceListSearch", "ResourceListSortDir"]
  .map((c) => count((o) => hasRef(o.op, c))), [37, 37]);
// Each list names the fields it sorts by.
checks.equal("lists whose sort_by lists its fields", count((o) => (o.op.parameters ?? [])
  .some((p) => p.in === "query" && p.name === "sort_by" && p.schema?.enum?.length)), 38);
// Lists that refuse a filter on a field of their own table's name theirs inline; the others
// share one parameter, the receipts another.
const inlineFilters = (o) => (o.op.parameters ?? []).find((p) => p.in === "query" && p.name === "filters");
checks.equal("list filters", [count((o) => hasRef(o.op, "ResourceListFilters")), count((o) => hasRef(o.op, "ReceiptListFilters")),
  count((o) => inlineFilters(o))], [28, 1, 8]);
checks.record("inline filters name their list's fields", ops.filter(inlineFilters).every((o) =>
  inlineFilters(o).schema?.contentSchema?.items?.properties?.field?.enum?.length > 0));

// Every parameter has a schema: a generator drops an operation whose parameter has only
// content. A parameter whose value is JSON text is a string naming its media type and the
// schema of what it holds.
const parametersOf = (d) => [
  ...Object.entries(d.components.parameters).map(([name, p]) => [`#/components/parameters/${name}`, p]),
  ...[...contractOperations(d)].flatMap((o) => (o.op.parameters ?? []).filter((p) => !p.$ref)
    .map((p) => [`${key(o.method, o.path)} ${p.name}`, p]))];
const withoutSchema = (d) => parametersOf(d).filter(([, p]) => !p.schema || p.content).map(([at]) => at);
const allParameters = parametersOf(doc);
checks.equal("parameters without a schema", withoutSchema(doc), []);
// The check finds one: the shared filters as an earlier contract wrote them, under content.
const contentOnly = structuredClone(doc);
const filters = contentOnly.components.parameters.ResourceListFilters;
filters.content = { "application/json": { schema: filters.schema.contentSchema } };
delete filters.schema;
checks.equal("a content-only parameter is found", withoutSchema(contentOnly), ["#/components/parameters/ResourceListFilters"]);
checks.equal("JSON text parameters", allParameters.filter(([, p]) => p.schema?.contentMediaType)
  .filter(([, p]) => p.schema.type !== "string" || p.schema.contentMediaType !== "application/json" || !p.schema.contentSchema)
  .map(([at]) => at), []);

// Every path parameter of the template is declared, inline or through a shared parameter.
const parameter = (p) => p.$ref ? doc.components.parameters[p.$ref.split("/").pop()] : p;
const undeclared = ops.filter((o) => {
  const names = [...o.path.matchAll(/\{([^}]+)\}/g)].map((m) => m[1]);
  const declaredNames = (o.op.parameters ?? []).map(parameter).filter((p) => p?.in === "path").map((p) => p.name);
  return JSON.stringify(names) !== JSON.stringify(declaredNames);
});
checks.equal("path parameters follow the template", undeclared.map((o) => key(o.method, o.path)), []);

checks.equal("shared parameters", Object.keys(doc.components.parameters), ["CompanyId", "BookId", "AccountId", "DimensionId",
  "DimensionValueId", "CustomerId", "VendorId", "FixedAssetId", "EntryId", "PeriodId", "IdempotencyKey", "RequestId", "AgentId",
  "DateFrom", "DateTo", "ListLimit", "CursorToken", "ResourceListSearch", "ResourceListFilters",
  "ResourceListSortDir", "StatementAccountScope", "ReceiptListFilters"]);
checks.equal("shared parameter names", Object.values(doc.components.parameters).map((p) => `${p.in}:${p.name}`).join(),
  "path:companyId,path:bookId,path:accountId,path:dimensionId,path:valueId,path:customerId,path:vendorId,path:assetId," +
  "path:entryId,path:periodId,header:Idempotency-Key,header:X-Request-Id,header:X-Agent-Id,query:date_from,query:date_to," +
  "query:limit,query:cursor,query:search,query:filters,query:sort_dir,query:account_id,query:filters");
checks.equal("schemas", Object.keys(doc.components.schemas).length, 319);

// Every $ref names a component the document defines.
const broken = [];
(function walk(node) {
  if (Array.isArray(node)) return node.forEach(walk);
  if (!node || typeof node !== "object") return;
  if (typeof node.$ref === "string") {
    const [, section, name] = node.$ref.match(/^#\/components\/(\w+)\/(\w+)$/) ?? [];
    if (!section || !doc.components[section]?.[name]) broken.push(node.$ref);
  }
  Object.values(node).forEach(walk);
})(doc);
checks.equal("unresolved $ref", [...new Set(broken)], []);

// An object schema says what it holds: its members, or that it is open to any. A bare
// `type: object` is typed by generators as an object that holds nothing (openapi-typescript
// writes Record<string, never>), so an answer's members cannot be read and a request's
// members cannot be sent. Only a request body that takes nothing is one.
const saysWhatItHolds = (n) => ["properties", "additionalProperties", "patternProperties", "unevaluatedProperties",
  "propertyNames", "$ref", "allOf", "anyOf", "oneOf"].some((k) => k in n);
function bareObjects(d) {
  const found = [];
  const emptyBodies = new Set([...contractOperations(d)].map((o) => o.op.requestBody?.content?.["application/json"]?.schema)
    .filter(Boolean));
  (function walk(node, at) {
    if (Array.isArray(node)) return node.forEach((n, i) => walk(n, `${at}/${i}`));
    if (!node || typeof node !== "object") return;
    const objectType = node.type === "object" || (Array.isArray(node.type) && node.type.includes("object"));
    if (objectType && !saysWhatItHolds(node) && !emptyBodies.has(node)) found.push(at);
    for (const [k, v] of Object.entries(node)) walk(v, `${at}/${k}`);
  })({ paths: d.paths, components: d.components }, "#");
  return found;
}
checks.equal("objects that do not say what they hold", bareObjects(doc), []);
// The check finds one: the tax return's adjustments as an earlier contract wrote them.
const bare = structuredClone(doc);
bare.components.schemas.TaxReturn.properties.adjustments.items = { type: "object" };
checks.equal("a bare object is found", bareObjects(bare), ["#/components/schemas/TaxReturn/properties/adjustments/items"]);
checks.equal("request bodies that take nothing", [...contractOperations(doc)]
  .filter((o) => { const s = o.op.requestBody?.content?.["application/json"]?.schema; return s && !saysWhatItHolds(s) && s.type === "object"; })
  .map((o) => key(o.method, o.path)), ["POST /v1/books/{bookId}/recurring-templates/{templateId}:pause",
  "POST /v1/books/{bookId}/recurring-templates/{templateId}:resume", "POST /v1/books/{bookId}/recurring-templates/{templateId}:run",
  "POST /v1/books/{bookId}/fiscal-years/{fiscalYearId}:delete"]);

// Every body a built operation takes or answers is typed: a schema with no type (or $ref,
// alternatives, enum or members) and an object open to any member say why in a description.
const untyped = new Set();
// A part that only names required members constrains the object around it; so does one that
// lays rules on members the object declares (a way of an either-or, an if/then).
const typed = (n) => ["type", "$ref", "oneOf", "anyOf", "allOf", "enum", "const", "properties"].some((k) => k in n) ||
  Object.keys(n).join() === "required";
const ruleOnMembers = (n) => Object.keys(n).length > 0 &&
  Object.keys(n).every((k) => ["required", "properties", "if", "then", "else", "description"].includes(k));
function typedSchema(node, at, seen, part = false) {
  if (!node || typeof node !== "object") return;
  if (part && ruleOnMembers(node)) return;
  if (node.$ref) {
    const name = node.$ref.split("/").pop();
    if (!seen.has(name)) { seen.add(name); typedSchema(doc.components.schemas[name], name, seen); }
    return;
  }
  if (!node.description && (!typed(node) || node.additionalProperties === true && !node.properties)) untyped.add(at);
  for (const [k, v] of Object.entries(node.properties ?? {})) typedSchema(v, `${at}.${k}`, seen);
  if (node.items) typedSchema(node.items, `${at}[]`, seen);
  for (const k of ["oneOf", "anyOf", "allOf"]) (node[k] ?? []).forEach((s, i) => typedSchema(s, `${at}.${k}[${i}]`, seen, true));
  if (typeof node.additionalProperties === "object") typedSchema(node.additionalProperties, `${at}{}`, seen);
}
for (const o of operations) {
  const op = fromContract.get(key(o.method, contractPath(o.path)))?.op;
  const seen = new Set();
  typedSchema(op?.requestBody?.content?.["application/json"]?.schema, `${key(o.method, o.path)} request`, seen);
  for (const [code, r] of Object.entries(op?.responses ?? {}))
    typedSchema(r.content?.["application/json"]?.schema, `${key(o.method, o.path)} ${code}`, seen);
}
checks.equal("untyped schemas of built operations", [...untyped].sort(), []);

// Summaries and descriptions read back as the table's texts.
const textMismatches = [];
for (const [k, source] of fromTable) {
  const o = fromContract.get(k);
  if (!o) continue;
  if (o.op.summary !== source.summary) textMismatches.push(`${k} summary`);
  if ((o.op.description ?? null) !== (source.description ?? null)) textMismatches.push(`${k} description`);
}
checks.equal("summaries and descriptions read back", textMismatches, []);

// The schema routes cut each named block out of the served text.
const lines = run.text.split("\n");
const catalog = JSON.parse(run.exchanges.find((e) => e.path === "/v1/schemas").body).items;
checks.equal("schema catalog size", catalog.length, 295);
checks.equal("schema entry keys", [...new Set(catalog.map((i) => Object.keys(i).join()))], ["description,name,path"]);
const fragmentProblems = [];
for (const { name } of catalog) {
  const exchange = run.exchanges.find((e) => e.path === `/v1/schemas/${name}`);
  if (!exchange || exchange.status !== 200) { fragmentProblems.push(`${name}: not served`); continue; }
  const d = JSON.parse(exchange.body);
  const yamlLines = d.schema_yaml.split("\n");
  const at = lines.indexOf(yamlLines[0]);
  const contiguous = at >= 0 && yamlLines.every((l, i) => lines[at + i] === l);
  const parsed = parse(d.schema_yaml);
  if (Object.keys(d).join() !== "canonical_contract,description,name,openapi_ref,schema_format,schema_yaml" ||
      d.openapi_ref !== `#/components/schemas/${name}` || yamlLines[0] !== `    ${name}:` ||
      d.schema_yaml.endsWith("\n") || !contiguous ||
      JSON.stringify(parsed) !== JSON.stringify({ [name]: doc.components.schemas[name] }))
    fragmentProblems.push(name);
}
checks.equal("schema descriptors", fragmentProblems, []);

checks.finish();
